// 1,000 devices connecting and disconnecting in a loop for a bounded time:
// each round opens 1,000 connections at once, a third of them send a reading
// and wait for the answer, and all close again (half with a FIN, half with a
// reset). Proves: no descriptor and no thread is left behind (counted in
// /proc before and after, once the handlers have finished; every device
// socket of the server is gone), every reading is stored, and the service
// still answers on both ports afterwards.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fault_test::CountConnectionsOnPort;
using fault_test::ProcStats;
using fault_test::ReadProcStats;

namespace {

constexpr int kDevices = 1000;
constexpr auto kTimeBound = 20s;
constexpr int kMaxRounds = 30;
constexpr int kSensor = 60000;

// One device reading and its answer on a new connection.
bool SendReading(int seq) {
  TcpClient c;
  return c.Connect(10002) &&
         c.Send(std::to_string(kSensor) + ":" + std::to_string(seq) + ".000,1.000,2.000\n") &&
         c.Read(3) == "OK\n";
}

}  // namespace

TEST(FaultChurn, ThousandDevicesConnectAndDisconnectWithoutLeaks) {
  ASSERT_GE(fault_test::RaiseOpenFileLimit(kDevices + 200), static_cast<rlim_t>(kDevices + 200));
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));

  // Warm-up: the pool grows to its idle maximum under 20 concurrent
  // devices, and the HTTP side has served once, so that what is counted
  // below is the steady state.
  int seq = 0;
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 20; ++i) warm.emplace_back([i] { SendReading(1000000 + i); });
    for (auto& t : warm) t.join();
    EXPECT_EQ(HttpGet(10001, "/api/sensors").status, 200);
  }
  ASSERT_TRUE(WaitUntil([&] { return CountConnectionsOnPort(server.pid(), 10002) == 0; }, 10s));
  const ProcStats before = ReadProcStats(server.pid());
  ASSERT_GT(before.fds, 0);
  ASSERT_GT(before.threads, 0);

  const Clock::time_point start = Clock::now();
  int rounds = 0, connections = 0, readings = 0, failures = 0;
  while (Clock::now() - start < kTimeBound && rounds < kMaxRounds) {
    std::vector<TcpClient> devices(kDevices);
    for (int i = 0; i < kDevices; ++i) {
      if (devices[i].Connect(10002))
        ++connections;
      else
        ++failures;
    }
    for (int i = 0; i < kDevices; i += 3) {
      ++seq;
      if (devices[i].fd() >= 0 &&
          devices[i].Send(std::to_string(kSensor) + ":" + std::to_string(seq) + ".000,1.000,2.000\n") &&
          devices[i].Read(3) == "OK\n")
        ++readings;
      else
        ++failures;
    }
    for (int i = 0; i < kDevices; ++i) {
      if (i % 2) devices[i].Reset();
      else devices[i].Close();
    }
    ++rounds;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The handlers end once they have read the end of their stream.
  ASSERT_TRUE(WaitUntil([&] { return CountConnectionsOnPort(server.pid(), 10002) == 0; }, 30s))
      << CountConnectionsOnPort(server.pid(), 10002) << " device connections still open";
  WaitUntil([&] { return ReadProcStats(server.pid()).threads <= before.threads; }, 30s);
  const ProcStats after = ReadProcStats(server.pid());

  std::printf(
      "%d rounds of %d devices in %.1f s: %d connections, %d readings answered, %d failures\n"
      "server descriptors before %d, after %d; threads before %d, after %d; "
      "VmRSS before %ld kB, after %ld kB\n",
      rounds, kDevices, seconds, connections, readings, failures, before.fds, after.fds,
      before.threads, after.threads, before.rssKb, after.rssKb);
  RecordProperty("connections", connections);
  RecordProperty("fds_before", before.fds);
  RecordProperty("fds_after", after.fds);
  RecordProperty("threads_before", before.threads);
  RecordProperty("threads_after", after.threads);

  EXPECT_EQ(failures, 0);
  EXPECT_GE(rounds, 2);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_TRUE(server.running());

  // Still serving, and every reading of the loop is in the table.
  EXPECT_TRUE(SendReading(++seq));
  EXPECT_EQ(HttpGet(10001, "/api/sensors").status, 200);
  TestDb db;
  ASSERT_TRUE(db.connected());
  auto rows = db.Query("SELECT COUNT(*) FROM sensor_data WHERE sensor_id = " + std::to_string(kSensor) +
                       " AND x_value < 1000000000");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::stoi(*rows[0][0]), readings + 1);
}
