// 5,000 idle device connections held open (one handler thread each, no idle
// time limit). Proves: all 5,000 are accepted and stay open; while they are
// held the API answers every route (the client list with all 5,000 peers),
// the page is served and another device still gets its reading stored; the
// resident memory it costs is printed; once they close, the threads and
// descriptors go back to where they were.
#include <chrono>
#include <cstdio>
#include <string>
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

constexpr int kIdle = 5000;
// The query and the expected bodies below spell out 70000, so a change here must be made there
// too.
constexpr int kSensor = 70000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(FaultIdle, FiveThousandIdleDevicesWhileTheApiAnswers) {
  // This process needs a descriptor for each of its 5,000 client sockets; the other 500 leave room
  // for the remaining calls. The limit is raised before the server starts because child processes
  // inherit it.
  ASSERT_GE(fault_test::RaiseOpenFileLimit(kIdle + 500), static_cast<rlim_t>(kIdle + 500));
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));
  EXPECT_EQ(HttpGet(10001, "/api/sensors").status, 200);
  // A handler still ending would inflate the baseline, and the later wait for 5,000 threads on top
  // of it could then never be met.
  ASSERT_TRUE(WaitUntil([&] { return CountConnectionsOnPort(server.pid(), 10002) == 0; }, 10s));
  const ProcStats before = ReadProcStats(server.pid());

  const Clock::time_point t0 = Clock::now();
  std::vector<TcpClient> idle(kIdle);
  int connected = 0;
  for (TcpClient& c : idle) connected += c.Connect(10002);
  ASSERT_EQ(connected, kIdle);
  // A connect can succeed as soon as the kernel has queued the connection, before the server
  // accepts it. The thread count shows that the handlers are really running, so the time taken
  // below includes their start.
  ASSERT_TRUE(WaitUntil([&] { return ReadProcStats(server.pid()).threads >= before.threads + kIdle; },
                        60s))
      << "handler threads: " << ReadProcStats(server.pid()).threads - before.threads;
  const double acceptSeconds = Seconds(Clock::now() - t0);
  const ProcStats held = ReadProcStats(server.pid());
  EXPECT_EQ(CountConnectionsOnPort(server.pid(), 10002), kIdle);

  // The API and the page while they are held.
  struct Call {
    const char* target;
    int status;
    double seconds;
    size_t bytes;
  };
  std::vector<Call> calls;
  // Only records the status, so that a failing route does not keep the later ones from being
  // tried; the loop below checks them all and names the target.
  auto call = [&](const char* target) {
    Clock::time_point t = Clock::now();
    HttpReply r = HttpGet(10001, target);
    calls.push_back({target, r.status, Seconds(Clock::now() - t), r.body.size()});
    return r;
  };
  {
    TcpClient device;
    ASSERT_TRUE(device.Connect(10002));
    ASSERT_TRUE(device.Send(std::to_string(kSensor) + ":1.500,2.500,3.500\n"));
    EXPECT_EQ(device.Read(3), "OK\n");
  }
  HttpReply data = call("/api/data?sensor_id=70000");
  EXPECT_NE(data.body.find("\"sensor_id\":70000,\"x\":1.5,\"y\":2.5,\"z\":3.5"), std::string::npos)
      << data.body;
  // The table was emptied at the start, so the one reading just stored makes this the whole list.
  EXPECT_EQ(call("/api/sensors").body, "[70000]\n");
  HttpReply clients = call("/api/clients");
  size_t entries = 0;
  // Counts one key per client entry. The device above may still be listed, giving 5,001, hence a
  // lower bound.
  for (size_t at = clients.body.find("\"address\":"); at != std::string::npos;
       at = clients.body.find("\"address\":", at + 1))
    ++entries;
  EXPECT_GE(entries, static_cast<size_t>(kIdle));
  call("/");
  for (const Call& c : calls) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.status, 200);
  }

  // The cast keeps the fraction: a growth of 52,000 kB over 5,000 devices prints as 10.4 kB each.
  std::printf("%d idle device connections accepted in %.2f s; server threads %d -> %d, "
              "descriptors %d -> %d\n"
              "VmRSS %ld kB without them, %ld kB with them (%.1f kB per idle device)\n",
              kIdle, acceptSeconds, before.threads, held.threads, before.fds, held.fds, before.rssKb,
              held.rssKb, static_cast<double>(held.rssKb - before.rssKb) / kIdle);
  for (const Call& c : calls)
    std::printf("  GET %-26s %d, %zu bytes in %.3f s\n", c.target, c.status, c.bytes, c.seconds);
  RecordProperty("rss_kb_idle_5000", static_cast<int>(held.rssKb));
  RecordProperty("rss_kb_before", static_cast<int>(before.rssKb));

  for (TcpClient& c : idle) c.Close();
  ASSERT_TRUE(WaitUntil([&] { return CountConnectionsOnPort(server.pid(), 10002) == 0; }, 60s));
  // A thread can outlive its socket briefly. A timeout here is not checked, as the comparison
  // below fails with both counts.
  WaitUntil([&] { return ReadProcStats(server.pid()).threads <= before.threads; }, 30s);
  const ProcStats after = ReadProcStats(server.pid());
  std::printf("after closing: threads %d, descriptors %d, VmRSS %ld kB\n", after.threads, after.fds,
              after.rssKb);
  EXPECT_EQ(after.threads, before.threads);
  // Starting from 20 descriptors, 24 would pass and 25 fail, while threads must match exactly.
  EXPECT_LE(after.fds, before.fds + 4) << "more than the pool's idle connections were left open";
  EXPECT_TRUE(server.running());
}
