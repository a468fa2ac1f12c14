// A 2 MiB stream of random bytes on the device port, read by the server in
// chunks of at most 1024 bytes. Proves: the handler answers every chunk with
// "OK\n" and nothing else, stays connected, and stores a real reading sent
// on the same connection afterwards; the raw bytes reach the TCP data log;
// the server's memory does not grow with the stream; the server stays up.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using fault_test::ReadProcStats;

TEST(FaultDeviceNoise, TwoMebibytesOfRandomBytes) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));
  const long rssBefore = ReadProcStats(server.pid()).rssKb;
  const size_t logBefore = server.TcpDataLog().size();

  std::mt19937_64 random(20261220);
  std::string noise(2 << 20, '\0');
  for (char& b : noise) b = static_cast<char>(random());

  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  // The answers are read while the noise is still going out.
  std::atomic<size_t> answerBytes{0};
  std::atomic<bool> onlyOk{true}, done{false};
  std::thread reader([&] {
    size_t phase = 0;  // position in "OK\n"
    while (!done || answerBytes % 3 != 0) {
      std::string part = device.Read(65536, 300ms);
      if (part.empty()) {
        if (done) break;
        continue;
      }
      for (char c : part) {
        if (c != "OK\n"[phase]) onlyOk = false;
        phase = (phase + 1) % 3;
      }
      answerBytes += part.size();
    }
  });
  ASSERT_TRUE(device.Send(noise));
  // Every chunk answered: the answers stop growing.
  size_t last = 0;
  WaitUntil(
      [&] {
        size_t now = answerBytes;
        bool still = now == last && now > 0;
        last = now;
        std::this_thread::sleep_for(500ms);
        return still;
      },
      60s);
  const size_t chunks = answerBytes / 3;
  const bool okBeforeRecord = onlyOk;
  ASSERT_TRUE(device.Send("\n424242:1.000,2.000,3.000\n"));
  EXPECT_TRUE(WaitUntil([&] { return answerBytes / 3 > chunks; }, 10s));
  done = true;
  reader.join();
  const long rssAfter = ReadProcStats(server.pid()).rssKb;

  std::printf("%zu bytes sent, %zu chunks answered with OK; TCP data log grew by %zu bytes; "
              "VmRSS %ld kB before, %ld kB after\n",
              noise.size(), chunks, server.TcpDataLog().size() - logBefore, rssBefore, rssAfter);
  EXPECT_TRUE(okBeforeRecord) << "an answer other than OK\\n";
  EXPECT_TRUE(onlyOk);
  EXPECT_GE(chunks, noise.size() / 1024);
  EXPECT_LE(chunks, noise.size());
  EXPECT_GE(server.TcpDataLog().size() - logBefore, noise.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Under a sanitizer the server's freed memory sits in quarantine.)
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "memory grew with the stream";
#endif
  EXPECT_TRUE(server.running());

  TestDb db;
  ASSERT_TRUE(db.connected());
  auto rows = db.Query("SELECT x_value, y_value, z_value FROM sensor_data WHERE sensor_id = 424242");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "1000");
  EXPECT_EQ(*rows[0][1], "2000");
  EXPECT_EQ(*rows[0][2], "3000");
}
