// The database killed (SIGKILL) for about five seconds and started again
// while 50 devices stream readings. Proves: the service stays up and answers
// every chunk with "OK\n" throughout; once the spool has drained, every
// answered reading is stored exactly once, those answered during the outage
// with a timestamp inside it (their receipt time on the database's clock);
// and the HTTP API, failing while the database is down, answers again once
// it is back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fault_test::TestDatabase;

namespace {

constexpr int kDevices = 50;
constexpr int kFirstSensor = 50000;
constexpr auto kPause = 20ms;  // between a device's answer and its next reading

struct Sent {
  int sensor;
  int seq;
  Clock::time_point sentAt;
  Clock::time_point answeredAt;  // == sentAt when no answer came
  bool answered;
};

}  // namespace

TEST(FaultDbRestart, FiftyDevicesStreamThroughADatabaseKill) {
  TestDatabase database;
  ASSERT_TRUE(database.configured()) << "VANTREL_TEST_DB_DIR is not set (run through scripts/test.sh)";
  ASSERT_TRUE(database.Running());
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sent> sent;  // guarded by mu
  std::atomic<int> connectFailures{0};
  std::vector<std::thread> devices;
  // On every way out, a failed assertion too, the devices stop and are
  // joined first, so that the server and the database are put back by their
  // destructors instead of a joinable thread ending the process.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      stop = true;
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAtExit{stop, devices};
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, sensor = kFirstSensor + d] {
      TcpClient c;
      if (!c.Connect(10002)) {
        ++connectFailures;
        return;
      }
      std::vector<Sent> mine;
      for (int seq = 1; !stop; ++seq) {
        Sent s{sensor, seq, Clock::now(), {}, false};
        std::string record = std::to_string(sensor) + ":" + std::to_string(seq) + ".000,0.000,0.000\n";
        if (!c.Send(record)) break;
        s.answered = c.Read(3, 10s) == "OK\n";
        s.answeredAt = Clock::now();
        mine.push_back(s);
        if (!s.answered) break;
        std::this_thread::sleep_for(kPause);
      }
      std::lock_guard lock(mu);
      sent.insert(sent.end(), mine.begin(), mine.end());
    });
  }

  // The database's clock. Right after a restart the server may still be
  // finishing its recovery on a loaded machine: try for a bounded time.
  auto databaseNow = [] {
    std::string now;
    WaitUntil(
        [&] {
          TestDb db{TestDb::MayBeDown{}};
          if (!db.connected()) return false;
          auto rows = db.Query("SELECT NOW()");
          now = rows.empty() ? std::string() : rows[0][0].value_or("");
          return !now.empty();
        },
        30s);
    return now;
  };
  std::this_thread::sleep_for(2s);
  const std::string dbBeforeKill = databaseNow();
  const Clock::time_point killedAt = Clock::now();
  ASSERT_TRUE(database.Kill());
  std::this_thread::sleep_for(500ms);
  HttpReply whileDown = HttpGet(10001, "/api/sensors");
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(database.Start());
  const Clock::time_point backAt = Clock::now();
  const std::string dbAfterBack = databaseNow();
  // The devices stream on for a while after the restart; the API answers
  // again as soon as the server reaches the database once more.
  std::this_thread::sleep_for(3s);
  HttpReply afterBack;
  const Clock::time_point askedAt = Clock::now();
  WaitUntil(
      [&] {
        afterBack = HttpGet(10001, "/api/sensors");
        return afterBack.status == 200;
      },
      30s);
  const double apiBackSeconds = std::chrono::duration<double>(Clock::now() - askedAt).count();
  stop = true;
  for (auto& t : devices) t.join();
  ASSERT_FALSE(dbBeforeKill.empty());
  ASSERT_FALSE(dbAfterBack.empty());

  int answeredTotal = 0;
  for (const Sent& s : sent) answeredTotal += s.answered;
  // The backlog drains: every answered reading arrives.
  EXPECT_TRUE(WaitUntil(
      [&] {
        TestDb db{TestDb::MayBeDown{}};
        return db.connected() && db.CountRows() >= answeredTotal;
      },
      60s));
  EXPECT_TRUE(WaitUntil(
      [&] { return server.ServerLog().find("暂存读数补存完成: ") != std::string::npos; }, 30s))
      << "no replay was logged";

  EXPECT_EQ(connectFailures.load(), 0);
  EXPECT_TRUE(server.running()) << "the server ended: " << server.Stderr();
  EXPECT_EQ(whileDown.status, 500);
  EXPECT_NE(whileDown.body.find("获取传感器ID失败："), std::string::npos) << whileDown.body;
  EXPECT_EQ(afterBack.status, 200) << afterBack.body;
  std::printf("the API answered again %.1f s after the first request past the restart's 3 s\n",
              apiBackSeconds);

  std::map<std::pair<int, int>, int> stored;  // (sensor, seq) -> rows
  std::map<std::pair<int, int>, std::string> stamp;  // the first row's timestamp
  {
    TestDb db;
    ASSERT_TRUE(db.connected());
    for (const auto& row : db.Query("SELECT sensor_id, x_value, COUNT(*), MIN(timestamp) "
                                    "FROM sensor_data GROUP BY sensor_id, x_value")) {
      stored[{std::stoi(*row[0]), std::stoi(*row[1]) / 1000}] = std::stoi(*row[2]);
      stamp[{std::stoi(*row[0]), std::stoi(*row[1]) / 1000}] = row[3].value_or("");
    }
  }

  int total = 0, answered = 0, beforeKill = 0, beforeKillStored = 0, down = 0, downStored = 0,
      afterBackSent = 0, afterBackStored = 0, twice = 0, rowsTotal = 0;
  for (const auto& [key, rows] : stored) {
    rowsTotal += rows;
    if (rows > 1) ++twice;
  }
  std::vector<std::string> lost;
  for (const Sent& s : sent) {
    ++total;
    answered += s.answered;
    auto it = stored.find({s.sensor, s.seq});
    int rows = it == stored.end() ? 0 : it->second;
    if (s.answered && s.answeredAt < killedAt) {
      ++beforeKill;
      beforeKillStored += rows == 1;
      if (rows != 1 && lost.size() < 10)
        lost.push_back("answered before the kill: " + std::to_string(s.sensor) + "/" + std::to_string(s.seq));
    } else if (s.sentAt > backAt) {
      ++afterBackSent;
      afterBackStored += rows == 1;
      if (rows != 1 && lost.size() < 10)
        lost.push_back("sent after the restart: " + std::to_string(s.sensor) + "/" + std::to_string(s.seq) +
                       " rows=" + std::to_string(rows));
    } else {
      ++down;
      downStored += rows == 1;
      if (rows != 1 && lost.size() < 10)
        lost.push_back("answered around the outage: " + std::to_string(s.sensor) + "/" +
                       std::to_string(s.seq) + " rows=" + std::to_string(rows));
      // Received and answered while the database was dead: spooled, and
      // stamped with its receipt time (whole seconds, as text they sort).
      const std::string& t = stamp[{s.sensor, s.seq}];
      if (s.answered && s.sentAt > killedAt && s.answeredAt < backAt &&
          (t < dbBeforeKill || t > dbAfterBack) && lost.size() < 10)
        lost.push_back("answered during the outage but stamped " + t + ", outside " +
                       dbBeforeKill + " .. " + dbAfterBack);
    }
  }
  std::printf(
      "readings sent %d, answered OK %d, rows stored %d\n"
      "  answered before the kill: %d, stored once %d\n"
      "  sent around the outage (%.1f s): %d, stored once %d\n"
      "  sent after the restart: %d, stored once %d\n"
      "  readings stored twice: %d\n",
      total, answered, rowsTotal, beforeKill, beforeKillStored,
      std::chrono::duration<double>(backAt - killedAt).count(), down, downStored, afterBackSent,
      afterBackStored, twice);
  RecordProperty("readings_sent", total);
  RecordProperty("readings_answered", answered);
  RecordProperty("rows_stored", rowsTotal);

  EXPECT_EQ(answered, total) << "a chunk went unanswered";
  EXPECT_GT(beforeKill, kDevices);
  EXPECT_GT(afterBackSent, kDevices);
  EXPECT_EQ(beforeKillStored, beforeKill);
  EXPECT_EQ(afterBackStored, afterBackSent);
  EXPECT_GT(down, kDevices);
  EXPECT_EQ(downStored, down);
  EXPECT_EQ(rowsTotal, total);
  EXPECT_EQ(twice, 0);
  for (const std::string& l : lost) ADD_FAILURE() << l;
  EXPECT_NE(server.ServerLog().find("保存传感器数据失败: "), std::string::npos)
      << "no store failure was logged while the database was down";
}
