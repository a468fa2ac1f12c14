// HTTP clients that send their request bodies too slowly. Proves: bodies that
// move less than the lowest rate are answered 408 and closed after one rate
// window; with more such clients than places, each new connection makes room
// by shutting the longest waiting body, so /healthz answers 200 throughout
// and every device's reading is answered and stored.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCap = 16;
constexpr int kFirstSensor = 70200;
constexpr int kDevices = 4;

// One client that POSTs a body of 100 MB one byte a second, until the
// server answers or closes; then, after a pause, again. Counts the answers.
class SlowBody {
 public:
  explicit SlowBody(Clock::time_point until) : until_(until) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowBody() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int timeouts() const { return timeouts_; }   // answered 408
  int shut() const { return shut_; }           // closed without an answer
  int others() const { return others_; }       // any other answer
  double firstTimeoutAfter() const { return firstTimeoutAfter_; }

 private:
  void Run() {
    while (Clock::now() < until_) {
      TcpClient c;
      if (!c.Connect(10001)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const auto began = Clock::now();
      c.Send("POST /api/data HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n");
      std::string got;
      bool closed = false;
      while (!closed && Clock::now() < until_) {
        c.Send("x");
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[512];
        const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) closed = true;
        else got.append(buf, static_cast<size_t>(n));
        if (got.size() >= 12) closed = true;
      }
      if (got.rfind("HTTP/1.1 408", 0) == 0) {
        if (timeouts_++ == 0)
          firstTimeoutAfter_ = std::chrono::duration<double>(Clock::now() - began).count();
      } else if (!got.empty()) {
        ++others_;
      } else if (closed) {
        ++shut_;
      }
      std::this_thread::sleep_for(1s);
    }
  }

  const Clock::time_point until_;
  std::atomic<int> timeouts_{0}, shut_{0}, others_{0};
  std::atomic<double> firstTimeoutAfter_{-1};
  std::thread thread_;
};

// Joins every client of `clients` and sums what they saw.
struct Seen {
  int timeouts = 0, shut = 0, others = 0;
  double firstTimeoutAfter = 1e9;
};
Seen JoinAll(std::vector<std::unique_ptr<SlowBody>>& clients) {
  Seen seen;
  for (auto& c : clients) {
    c->Join();
    seen.timeouts += c->timeouts();
    seen.shut += c->shut();
    seen.others += c->others();
    if (c->timeouts() > 0) seen.firstTimeoutAfter = std::min(seen.firstTimeoutAfter, c->firstTimeoutAfter());
  }
  return seen;
}

TEST(FaultHttpBodies, SlowBodiesGet408AndCannotKeepProbesOrDevicesOut) {
  ServerProcess::Options options;
  options.env = {{"VANTREL_HTTP_MAX_CONNECTIONS", std::to_string(kCap)}};
  ServerProcess server(options);
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));

  std::atomic<bool> stop{false};
  // /healthz every 200 ms, the whole time.
  std::mutex mu;
  std::vector<int> probeStatuses;  // guarded by mu
  std::thread prober([&] {
    while (!stop) {
      const int status = HttpGet(10001, "/healthz").status;
      {
        std::lock_guard lock(mu);
        probeStatuses.push_back(status);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // Devices, one reading every 500 ms each, each answered.
  std::atomic<int> answered{0}, sent{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      TcpClient c;
      if (!c.Connect(10002)) return;
      while (!stop) {
        ++sent;
        if (!c.Send(std::to_string(kFirstSensor + d) + ":1.250,2.500,3.750\n")) return;
        if (c.Read(3) == "OK\n") ++answered;
        std::this_thread::sleep_for(500ms);
      }
    });
  }

  {
    // Fewer slow bodies than places: each is answered 408 once its first
    // window of 10 s has passed with 10 of the 1,020 bytes it needs.
    SCOPED_TRACE("fewer slow bodies than places");
    std::vector<std::unique_ptr<SlowBody>> slow;
    for (int i = 0; i < kCap / 2; ++i)
      slow.push_back(std::make_unique<SlowBody>(Clock::now() + 13s));
    const Seen seen = JoinAll(slow);
    EXPECT_EQ(seen.timeouts, kCap / 2);
    EXPECT_EQ(seen.shut + seen.others, 0);
    EXPECT_GE(seen.firstTimeoutAfter, 9.5);
    EXPECT_LT(seen.firstTimeoutAfter, 12.5);
  }
  {
    // Twice as many as places: each new connection shuts the body that
    // has waited longest.
    SCOPED_TRACE("more slow bodies than places");
    std::vector<std::unique_ptr<SlowBody>> slow;
    for (int i = 0; i < 2 * kCap; ++i)
      slow.push_back(std::make_unique<SlowBody>(Clock::now() + 12s));
    const Seen seen = JoinAll(slow);
    std::printf("more slow bodies than places: %d shut to make room, %d answered 408\n", seen.shut,
                seen.timeouts);
    EXPECT_GT(seen.shut, 0);
    EXPECT_EQ(seen.others, 0);
  }
  stop = true;
  prober.join();
  for (std::thread& t : devices) t.join();

  {
    std::lock_guard lock(mu);
    ASSERT_GT(probeStatuses.size(), 50u);
    int notOk = 0;
    for (int status : probeStatuses) notOk += status != 200;
    EXPECT_EQ(notOk, 0) << "of " << probeStatuses.size() << " probes";
  }
  EXPECT_GT(sent.load(), 4 * kDevices);
  EXPECT_EQ(answered.load(), sent.load());
  TestDb db;
  const auto rows = db.Query("SELECT COUNT(*) FROM sensor_data WHERE sensor_id BETWEEN " +
                             std::to_string(kFirstSensor) + " AND " +
                             std::to_string(kFirstSensor + kDevices - 1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].value_or(""), std::to_string(answered.load()));
  const std::string metrics = HttpGet(10001, "/metrics").body;
  const std::string sample = "\nvantrel_http_timeouts_total{kind=\"body\"} ";
  const size_t at = metrics.find(sample);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GE(std::stol(metrics.substr(at + sample.size())), kCap / 2) << metrics;
  EXPECT_TRUE(server.running());
}

}  // namespace
