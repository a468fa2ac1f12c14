// /healthz and /metrics of the real binary against the real database:
// health in both states (a missing table, a frozen database under a busy
// pool), and the figures after a known number of readings, parse failures
// and store failures, read by promtool and by the Python client's parser.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prometheus_check.h"
#include "test_support.h"

namespace {


// Past the health check's reuse of a result younger than a second.
void AfterTheCachedResult() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

struct TimedReply {
  HttpReply reply;
  double seconds = 0;
};
TimedReply TimedGet(const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  TimedReply t;
  t.reply = HttpGet(10001, target);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

// The real server against an emptied table.
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(direct.connected());
    direct.Truncate();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  }
  TestDb direct;
  ServerProcess server;
};

TEST_F(ServedTest, HealthOkWhileReadingsCanBeStoredAndFailWhenNot) {

  HttpReply ok = HttpGet(10001, "/healthz");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body.rfind("{\"status\":\"ok\",\"database\":\"ok\",\"spool\":\"ok\","
                          "\"spool_readings\":0,\"uptime_seconds\":",
                          0),
            0u)
      << ok.body;
  EXPECT_NE(ok.body.find("\"version\":\""), std::string::npos) << ok.body;

  // The table gone: 503 with the same object and the database's reason.
  direct.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  AfterTheCachedResult();
  HttpReply gone = HttpGet(10001, "/healthz");
  direct.Exec("RENAME TABLE sensor_data_away TO sensor_data");
  EXPECT_EQ(gone.status, 503) << gone.body;
  EXPECT_EQ(gone.Header("Content-Type"), "application/json");
  EXPECT_EQ(gone.body.rfind("{\"status\":\"fail\",\"database\":\"fail\",\"database_error\":", 0), 0u)
      << gone.body;
  EXPECT_NE(gone.body.find("sensor_data' doesn't exist"), std::string::npos) << gone.body;

  AfterTheCachedResult();
  EXPECT_EQ(HttpGet(10001, "/healthz").status, 200);

  // The database frozen while twelve devices wait on their inserts, so that
  // every pooled connection is busy: the check answers within its own time
  // limit all the same.
  {
    FrozenDatabase frozen(TestDatabasePid());
    ASSERT_TRUE(frozen.frozen()) << "cannot stop the test database";
    std::vector<std::unique_ptr<TcpClient>> devices;
    for (int i = 0; i < 12; ++i) {
      auto d = std::make_unique<TcpClient>();
      ASSERT_TRUE(d->Connect(10002));
      ASSERT_TRUE(d->Send(std::to_string(900 + i) + ":1.000,2.000,3.000\n"));
      devices.push_back(std::move(d));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AfterTheCachedResult();
    const TimedReply stuck = TimedGet("/healthz");
    EXPECT_EQ(stuck.reply.status, 503) << stuck.reply.body;
    EXPECT_EQ(stuck.reply.body.rfind("{\"status\":\"fail\"", 0), 0u) << stuck.reply.body;
    EXPECT_LT(stuck.seconds, 7.0);
    std::printf("/healthz with the database frozen and the pool busy: %d after %.2f s\n",
                stuck.reply.status, stuck.seconds);
    frozen.Thaw();
    for (auto& d : devices) EXPECT_EQ(d->Read(3, std::chrono::seconds(30)), "OK\n");
  }
  AfterTheCachedResult();
  const TimedReply back = TimedGet("/healthz");
  EXPECT_EQ(back.reply.status, 200) << back.reply.body;
  // Health probes write no log lines.
  EXPECT_EQ(server.ServerLog().find("healthz"), std::string::npos);
}

TEST_F(ServedTest, MetricsCountKnownReadingsParseFailuresAndStoreFailures) {
  const double startedAround = static_cast<double>(time(nullptr));
  // Waiting for the ports opened (and closed) one device connection; its
  // handler counts it a moment later.
  ParsedMetrics before;
  ASSERT_TRUE(WaitUntil([&] {
    before = ParsePrometheusText(HttpGet(10001, "/metrics").body);
    return before.Get("vantrel_device_connections_accepted_total") == 1 &&
           before.Get("vantrel_registry_entries") == 1 &&
           before.Get("vantrel_device_connections") == 0;
  }));
  const double accepted = before.Get("vantrel_device_connections_accepted_total");
  const double entries = before.Get("vantrel_registry_entries");
  EXPECT_EQ(before.Get("vantrel_chunks_received_total"), 0);
  EXPECT_EQ(before.Get("vantrel_device_connections"), 0);

  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  auto send = [&](const std::string& chunk) {
    ASSERT_TRUE(device.Send(chunk));
    ASSERT_EQ(device.Read(3), "OK\n") << chunk;
  };
  for (int i = 0; i < 5; ++i) send("7:0." + std::to_string(100 + i) + ",-1.500,2.000\n");
  for (const char* noise : {"hello\n", "7:1,2,3\n", "x:0.1,0.2,0.3"}) send(noise);
  // Two readings while the table is away: two failed stores, both spooled
  // and replayed once the table is back.
  direct.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  send("8:1.000,1.000,1.000\n");
  send("8:2.000,2.000,2.000\n");

  HttpGet(10001, "/api/sensors");  // 500: the table is away
  const ParsedMetrics away = ParsePrometheusText(HttpGet(10001, "/metrics").body);
  EXPECT_EQ(away.Get("vantrel_store_failures_total"), 2);
  EXPECT_EQ(away.Get("vantrel_readings_spooled_total"), 2);
  EXPECT_EQ(away.Get("vantrel_readings_stored_total"), 5);
  direct.Exec("RENAME TABLE sensor_data_away TO sensor_data");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ParsePrometheusText(HttpGet(10001, "/metrics").body)
                   .Get("vantrel_readings_replayed_total") == 2;
      },
      std::chrono::seconds(30)));
  HttpGet(10001, "/api/sensors");  // 200
  HttpGet(10001, "//api/data");    // 301, answered by no route

  const double scrapes =
      ParsePrometheusText(HttpGet(10001, "/metrics").body)
          .Get("vantrel_http_requests_total{code=\"200\",path=\"/metrics\"}");
  const HttpReply first = HttpGet(10001, "/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4");
  const PromtoolResult lint = PromtoolCheckMetrics(first.body);
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  const ParsedMetrics m = ParsePrometheusText(first.body);
  ASSERT_EQ(m.error, "") << first.body;
  struct Want {
    const char* key;
    double value;
  } wants[] = {
      {"vantrel_chunks_received_total", 10},
      {"vantrel_readings_parsed_total", 7},
      {"vantrel_parse_failures_total", 3},
      {"vantrel_readings_stored_total", 7},
      {"vantrel_store_failures_total", 2},
      {"vantrel_readings_spooled_total", 2},
      {"vantrel_readings_replayed_total", 2},
      {"vantrel_spool_readings", 0},
      {"vantrel_device_connections", 1},
      {"vantrel_device_connections_accepted_total", accepted + 1},
      {"vantrel_registry_entries", entries + 1},
      {"vantrel_http_requests_total{code=\"500\",path=\"/api/sensors\"}", 1},
      {"vantrel_http_requests_total{code=\"200\",path=\"/api/sensors\"}", 1},
      {"vantrel_http_requests_total{code=\"301\",path=\"other\"}", 1},
      {"vantrel_http_requests_total{code=\"200\",path=\"/metrics\"}", scrapes + 1},
      {"vantrel_http_request_duration_seconds_count{path=\"/api/sensors\"}", 2},
      {"vantrel_db_pool_connections_max", 10},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(m.Get(w.key), w.value);
  }
  EXPECT_EQ(direct.CountRows(), 7);
  EXPECT_GE(m.Get("vantrel_db_pool_connections_open"), 1);
  EXPECT_EQ(m.Get("vantrel_db_pool_connections_open"),
            m.Get("vantrel_db_pool_connections_in_use") + m.Get("vantrel_db_pool_connections_idle"));
  EXPECT_GT(m.Get("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(m.Get("process_open_fds"), 3);
  EXPECT_GT(m.Get("process_threads"), 3);
  EXPECT_NEAR(m.Get("process_start_time_seconds"), startedAround, 30);

  // The scrape itself is counted once it was answered; the device's end shows.
  device.Close();
  ASSERT_TRUE(WaitUntil([&] {
    return ParsePrometheusText(HttpGet(10001, "/metrics").body).Get("vantrel_device_connections") ==
           0;
  }));
  const ParsedMetrics later = ParsePrometheusText(HttpGet(10001, "/metrics").body);
  EXPECT_GE(later.Get("vantrel_http_requests_total{code=\"200\",path=\"/metrics\"}"),
            m.Get("vantrel_http_requests_total{code=\"200\",path=\"/metrics\"}") + 2);
  EXPECT_EQ(later.Get("vantrel_device_connections_accepted_total"), accepted + 1);
}

}  // namespace
