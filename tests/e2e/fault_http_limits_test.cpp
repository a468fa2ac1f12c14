// HTTP clients that hold connections. Proves: with the connection cap taken
// by connections that ask nothing, a new client is served (the one that
// waited longest is shut) while devices go on being answered and stored;
// connections idle for the idle time are closed by the server, and a header
// that trickles in gets 408 after the header time; /metrics counts what
// happened. (503 beyond the cap, when every place is busy, is shown by the
// HTTP server's unit test, whose handlers can be held busy.)
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "notify_socket.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCap = 8;
constexpr int kSensor = 70100;

// The value of one sample line of the metrics page, or -1.
long Sample(const std::string& page, const std::string& sample) {
  std::smatch m;
  const std::regex line("\n" + std::regex_replace(sample, std::regex(R"([{}"])"), R"(\$&)") +
                        " ([0-9]+)\n");
  return std::regex_search(page, m, line) ? std::stol(m[1]) : -1;
}

TEST(FaultHttpLimits, HeldConnectionsMakeRoomAndAreTimedOutWhileDevicesAreStored) {
  // Readiness comes from the service manager's socket, not from a probe of
  // the HTTP port: a probe's connection keeps its place a moment after its
  // socket closes, and still counted it would make the last idle connection
  // below shut the first one.
  NotifySocket notify;
  ServerProcess::Options options;
  options.env = {{"VANTREL_HTTP_MAX_CONNECTIONS", std::to_string(kCap)},
                 {"VANTREL_HTTP_IDLE_TIMEOUT", "2"},
                 {"VANTREL_HTTP_HEADER_TIMEOUT", "2"},
                 {"NOTIFY_SOCKET", notify.path()}};
  ServerProcess server(options);
  {
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Truncate();
  }
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout() << server.Stderr();
  ASSERT_EQ(fault_test::CountConnectionsOnPort(server.pid(), 10001), 0);

  // kCap connections that send nothing hold every place.
  std::vector<TcpClient> idle(kCap);
  for (TcpClient& c : idle) ASSERT_TRUE(c.Connect(10001));
  const Clock::time_point heldAt = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] { return fault_test::CountConnectionsOnPort(server.pid(), 10001) == kCap; }, 10s))
      << fault_test::CountConnectionsOnPort(server.pid(), 10001);
  {
    TcpClient device;
    ASSERT_TRUE(device.Connect(10002));
    ASSERT_TRUE(device.Send(std::to_string(kSensor) + ":1.250,2.500,3.750\n"));
    EXPECT_EQ(device.Read(3), "OK\n");
  }
  // A client that asks is served: the connection that waited longest (the
  // first) is shut to make room, long before the idle time.
  const HttpReply data = HttpGet(10001, "/api/data?sensor_id=" + std::to_string(kSensor));
  EXPECT_EQ(data.status, 200);
  EXPECT_NE(data.body.find("\"x\":1.25,\"y\":2.5,\"z\":3.75"), std::string::npos) << data.body;
  EXPECT_EQ(idle[0].Read(1, 1s), "") << "the longest waiting connection got data";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - heldAt).count(), 1.5)
      << "the first connection was not shut to make room";

  // The server closes the others after the idle time.
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i].Read(1, 10s), "") << i;
  const double closedAfter = std::chrono::duration<double>(Clock::now() - heldAt).count();
  EXPECT_GE(closedAfter, 1.5);
  EXPECT_LT(closedAfter, 10.0);
  idle.clear();

  // A header line every 300 ms: never idle, but the header is too slow.
  TcpClient slow;
  ASSERT_TRUE(slow.Connect(10001));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    slow.Send("GET /api/sensors HTTP/1.1\r\n");
    for (int i = 0; i < 20 && !stop; ++i) {
      std::this_thread::sleep_for(300ms);
      slow.Send("X-Slow: " + std::to_string(i) + "\r\n");
    }
  });
  const std::string answer = slow.Read(28, 10s);
  stop = true;
  trickle.join();
  EXPECT_EQ(answer, "HTTP/1.1 408 Request Timeout");

  const HttpReply page = HttpGet(10001, "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Sample(page.body, "vantrel_http_connections_evicted_total"), 1) << page.body;
  EXPECT_EQ(Sample(page.body, "vantrel_http_connections_refused_total"), 0) << page.body;
  EXPECT_GE(Sample(page.body, "vantrel_http_timeouts_total{kind=\"idle\"}"), kCap - 1) << page.body;
  EXPECT_EQ(Sample(page.body, "vantrel_http_timeouts_total{kind=\"header\"}"), 1) << page.body;
  EXPECT_TRUE(server.running());
}

}  // namespace
