// Devices beside heavy readers, end to end: the real server over a year of
// one sensor's readings (a million rows), ten devices sending in lock step,
// and readers asking year-long series and long /api/data answers as fast as
// they are answered. The devices lose nothing and never wait beyond the
// insert's start bound plus the spool's sync; heavy reads beyond the limit
// are refused quickly; light reads keep answering; no statement runs in the
// database past the read limit. A read held in the database by a lock stops
// at its limit and answers 503, and its connection stays in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHttpPort = 10001;
constexpr int kDevicePort = 10002;
constexpr int kDevices = 10;
constexpr int kFirstDeviceSensor = 100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest time, in seconds, any statement of another connection of the
// test database has been running (this connection and its own query aside).
double LongestStatementSeconds(TestDb& db) {
  auto rows = db.Query(
      "SELECT COALESCE(MAX(TIME_MS), 0) FROM information_schema.PROCESSLIST "
      "WHERE ID <> CONNECTION_ID() AND COMMAND IN ('Query', 'Execute')");
  return rows.empty() || !rows[0][0] ? -1 : std::stod(*rows[0][0]) / 1000.0;
}

class HeavyReadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Truncate();
    // A reading every 30 s through 2025 (and a little beyond), in one statement.
    db.Exec(
        "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) "
        "SELECT 1, seq, -seq, seq % 1000, TIMESTAMP'2025-01-01 00:00:00' + INTERVAL seq * 30 "
        "SECOND FROM seq_1_to_1100000");
    ASSERT_GE(db.CountRows(), 1100000);
  }
  void SetUp() override {
    TestDb db;
    db.Exec("DELETE FROM sensor_data WHERE sensor_id >= " + std::to_string(kFirstDeviceSensor));
  }
};

// A device that sends a reading, waits for its "OK\n", and goes on until
// told to stop; every round trip is kept.
struct Device {
  int sensor = 0;
  std::vector<double> roundTrips;
  int sent = 0;
  int answered = 0;
  bool broken = false;

  void Run(const std::atomic<bool>& stop) {
    TcpClient c;
    if (!c.Connect(kDevicePort)) {
      broken = true;
      return;
    }
    while (!stop) {
      const std::string line =
          std::to_string(sensor) + ":" + std::to_string(sent + 1) + ".000,0.500,-0.250\n";
      const Clock::time_point t0 = Clock::now();
      if (!c.Send(line)) {
        broken = true;
        return;
      }
      ++sent;
      if (c.Read(3, 20s) != "OK\n") {
        broken = true;
        return;
      }
      roundTrips.push_back(Seconds(Clock::now() - t0));
      ++answered;
    }
  }
};

struct Phase {
  int answered = 0;
  double seconds = 0;
  double p99 = 0;
  double worst = 0;
};

Phase RunDevices(std::vector<Device>& devices, Clock::duration length) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (Device& d : devices) threads.emplace_back([&d, &stop] { d.Run(stop); });
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  Phase p;
  p.seconds = Seconds(Clock::now() - start);
  std::vector<double> all;
  for (const Device& d : devices) {
    p.answered += d.answered;
    all.insert(all.end(), d.roundTrips.begin(), d.roundTrips.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    p.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    p.worst = all.back();
  }
  return p;
}

TEST_F(HeavyReadsTest, DevicesKeepGoingBesideHeavyReaders) {
  ServerProcess::Options options;
  options.env["VANTREL_HEAVY_READ_WAIT"] = "1";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  // The server has rolled the year up, so its series come from the rollups.
  {
    TestDb db;
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto rows = db.Query(
              "SELECT watermark >= (SELECT MAX(id) FROM sensor_data) FROM sensor_rollup_state");
          return !rows.empty() && rows[0][0] && *rows[0][0] == "1";
        },
        90s));
  }

  std::vector<Device> quiet(kDevices), loaded(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    quiet[i].sensor = kFirstDeviceSensor + i;
    loaded[i].sensor = kFirstDeviceSensor + kDevices + i;
  }
  const Phase calm = RunDevices(quiet, 4s);

  // Heavy readers, light readers and a watch on the database's statements,
  // all until the devices' second phase ends.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> heavyStatuses;
  int timeLimited = 0;
  std::vector<double> refusalSeconds;
  std::map<int, int> lightStatuses;
  double longestStatement = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 14; ++i) {
    const std::string target =
        i < 6 ? "/api/series?sensor_id=1&start_date=2025-01-01T00:00&end_date=2026-01-01T00:00"
              : "/api/data?sensor_id=1&limit=300000";
    readers.emplace_back([&, target] {
      while (!stop) {
        const Clock::time_point t0 = Clock::now();
        HttpReply r = HttpGet(kHttpPort, target);
        const double took = Seconds(Clock::now() - t0);
        std::lock_guard<std::mutex> lock(mu);
        // A 503 is a refusal at the gate, or (on a slow machine, where a
        // year-long series can take longer than the limit) a read the
        // database stopped at its limit; anything else is a fault.
        if (r.status == 503 && r.body == "查询超时：超过 4 秒\n") {
          ++timeLimited;
          EXPECT_EQ(r.Header("Retry-After"), "4");
          EXPECT_LT(took, 5.0);
          continue;
        }
        ++heavyStatuses[r.status];
        if (r.status == 503) {
          refusalSeconds.push_back(took);
          EXPECT_EQ(r.body, "服务器繁忙，请稍后重试\n");
          EXPECT_EQ(r.Header("Retry-After"), "1");
        }
      }
    });
  }
  for (const char* target :
       {"/api/latest", "/api/data?sensor_id=1", "/healthz",
        "/api/series?sensor_id=1&start_date=2025-06-01T00:00&end_date=2025-06-08T00:00"}) {
    readers.emplace_back([&, target = std::string(target)] {
      while (!stop) {
        HttpReply r = HttpGet(kHttpPort, target);
        std::lock_guard<std::mutex> lock(mu);
        ++lightStatuses[r.status];
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  readers.emplace_back([&] {
    TestDb db;
    while (!stop) {
      const double s = LongestStatementSeconds(db);
      {
        std::lock_guard<std::mutex> lock(mu);
        longestStatement = std::max(longestStatement, s);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the readers are at it
  const Phase busy = RunDevices(loaded, 6s);
  stop = true;
  for (auto& t : readers) t.join();

  std::printf("quiet: %d readings in %.1f s (%.0f/s), p99 %.1f ms\n", calm.answered, calm.seconds,
              calm.answered / calm.seconds, calm.p99 * 1000);
  std::printf("with heavy readers: %d readings in %.1f s (%.0f/s), p99 %.1f ms, worst %.1f ms\n",
              busy.answered, busy.seconds, busy.answered / busy.seconds, busy.p99 * 1000,
              busy.worst * 1000);
  std::printf("heavy reads: %d answered, %d refused, %d stopped at the time limit; longest "
              "statement %.2f s\n",
              heavyStatuses[200], heavyStatuses[503], timeLimited, longestStatement);

  // Nothing lost: every reading answered is stored once (directly or by the
  // spool's replay), and no device was cut off.
  for (const auto* set : {&quiet, &loaded}) {
    for (const Device& d : *set) {
      SCOPED_TRACE(d.sensor);
      EXPECT_FALSE(d.broken);
      EXPECT_GT(d.answered, 0);
    }
  }
  TestDb db;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = db.Query("SELECT COUNT(*), COUNT(DISTINCT sensor_id, x_value) FROM sensor_data "
                             "WHERE sensor_id >= " + std::to_string(kFirstDeviceSensor));
        return !rows.empty() && rows[0][0] && rows[0][1] &&
               std::stoi(*rows[0][0]) == calm.answered + busy.answered &&
               std::stoi(*rows[0][1]) == calm.answered + busy.answered;
      },
      20s))
      << "readings answered OK are missing or stored twice";

  // No device waited beyond the insert's start bound and a sync.
  EXPECT_LT(busy.worst, 1.5);
  // Heavy reads got in, and beyond the limit were refused after their wait.
  EXPECT_GT(heavyStatuses[200], 0);
  EXPECT_GT(heavyStatuses[503], 0);
  EXPECT_EQ(heavyStatuses[500], 0);
  for (double s : refusalSeconds) EXPECT_LT(s, 1 + 1.5) << "a refusal took " << s << " s";
  // Light reads were answered, none refused.
  EXPECT_GT(lightStatuses[200], 0);
  std::string seen;
  for (const auto& [status, n] : lightStatuses) seen += " " + std::to_string(n) + " x " + std::to_string(status);
  for (const auto& [status, n] : heavyStatuses) seen += "; heavy " + std::to_string(n) + " x " + std::to_string(status);
  EXPECT_EQ(lightStatuses.size(), 1u) << "a light read got a status other than 200:" << seen;
  // No statement outlived the read limit (4 s) by more than the watch's step.
  EXPECT_LT(longestStatement, 4.5);

  const std::string metrics = HttpGet(kHttpPort, "/metrics").body;
  EXPECT_NE(metrics.find("vantrel_heavy_reads_refused_total " +
                         std::to_string(heavyStatuses[503])),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("vantrel_heavy_reads_waiting 0"), std::string::npos);
}

// A read that the database cannot finish (its table locked by another
// session) stops there at its limit: 503 with the limit, no statement left
// running, and the connection it ran on still open and usable.
TEST_F(HeavyReadsTest, AReadHeldInTheDatabaseStopsAtItsLimit) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  ASSERT_EQ(HttpGet(kHttpPort, "/api/alarms").status, 200);

  TestDb locker;
  locker.Exec("LOCK TABLES alarm_events WRITE");
  HttpReply answer;
  Clock::duration took{};
  std::thread request([&] {
    const Clock::time_point t0 = Clock::now();
    answer = HttpGet(kHttpPort, "/api/alarms");
    took = Clock::now() - t0;
  });
  // Joined on every way out, a failed assertion too (the request ends at
  // the read limit), so that the server is stopped by its destructor instead
  // of a joinable thread ending the process.
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() {
      if (thread.joinable()) thread.join();
    }
  } joinRequest{request};
  // The statement that waits for the lock, and its connection.
  TestDb watch;
  std::string waitingID;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = watch.Query(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
            "AND INFO LIKE '%FROM alarm_events%'");
        if (rows.empty() || !rows[0][0]) return false;
        waitingID = *rows[0][0];
        return true;
      },
      5s));
  // Devices are not held up meanwhile.
  TcpClient device;
  ASSERT_TRUE(device.Connect(kDevicePort));
  ASSERT_TRUE(device.Send(std::to_string(kFirstDeviceSensor) + ":1.000,2.000,3.000\n"));
  EXPECT_EQ(device.Read(3, 2s), "OK\n");

  request.join();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "查询超时：超过 4 秒\n");
  EXPECT_EQ(answer.Header("Retry-After"), "4");
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 5s) << "the client's read time-out ended it, not the database";

  // The statement is gone from the database while the lock is still held
  // (a statement still waiting would stay in its Execute for ever): the
  // database sends the error before its thread has wound the statement
  // up, so the list may show it a moment longer. Its connection stays,
  // idle, and the next read answers.
  std::string command;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto rows = watch.Query("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " +
                                waitingID);
        command = rows.size() == 1 ? rows[0][0].value_or("") : "(closed)";
        return command != "Execute" && command != "Query";
      },
      5s))
      << command;
  EXPECT_EQ(command, "Sleep") << "the connection was closed";
  locker.Exec("UNLOCK TABLES");
  EXPECT_EQ(HttpGet(kHttpPort, "/api/alarms").status, 200);
  EXPECT_EQ(server.ServerLog().find("Lost connection"), std::string::npos) << server.ServerLog();
}

}  // namespace

namespace {

// A setting the gate cannot work with ends start-up, naming it.
TEST(HeavyReadSettingsTest, AnImpossibleSettingEndsStartUp) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"VANTREL_HEAVY_READS", "0",
       "初始化HTTP服务器失败: VANTREL_HEAVY_READS 不是有效的数量 (至少为 1 的整数): \"0\""},
      {"VANTREL_HEAVY_READ_WAIT", "2s",
       "初始化HTTP服务器失败: VANTREL_HEAVY_READ_WAIT 不是有效的秒数 (0 至 3600): \"2s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess::Options options;
    options.env[c.name] = c.value;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Stdout().find(c.line), std::string::npos) << server.Stdout() << server.Stderr();
    EXPECT_FALSE(PortOpen(kHttpPort));
  }
}

}  // namespace
