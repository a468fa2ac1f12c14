// The store's reads against the test database under their time limit: a
// statement held back on purpose stops in the database at the limit with
// the store's time-out error, and its connection goes on serving.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <string>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "db.h"
#include "rollups.h"
#include "statement_limit.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class StoreTimeLimitTest : public StoreFixture {};

// The server's id of the pooled connection that runs the next statement.
int64_t PooledConnectionId() {
  Result<store::StatementResult> r = store::RunStatement("SELECT CONNECTION_ID()", {});
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 1) return -1;
  const int64_t* id = std::get_if<int64_t>(&r->rows[0][0]);
  return id ? *id : -1;
}

TEST_F(StoreTimeLimitTest, AReadPastItsLimitStopsThereAndItsConnectionStays) {
  // One pooled connection: every statement below runs on it.
  const int64_t connection = PooledConnectionId();
  ASSERT_GT(connection, 0);
  ASSERT_EQ(db->GetStats().open, 1);
  const int64_t openedBefore = db->GetStats().opened;
  const Clock::time_point started = Clock::now();
  Result<store::StatementResult> r = store::RunStatement("SELECT SLEEP(30)", {});
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "查询超时：超过 4 秒");
  EXPECT_TRUE(store::IsStatementTimeout(r.status()));
  EXPECT_GE(took, store::kReadStatementLimit - milliseconds(100));
  EXPECT_LT(took, store::kClientReadTimeout) << "the client gave up first";

  // The same connection serves the next statement (none was opened anew),
  // so the stopped one has ended in the database: nothing of it runs on,
  // not for the 26 s its SLEEP had left.
  EXPECT_EQ(PooledConnectionId(), connection);
  EXPECT_EQ(db->GetStats().opened, openedBefore);
  auto running = testDb().Query(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SLEEP(30)%' "
      "AND ID <> CONNECTION_ID()");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0][0].value_or("?"), "0");
  EXPECT_THAT(GetAllSensorIDs(), IsOk());
}

// The readings' queries carry the limit too: each read waiting for a table
// lock held by another session ends at the limit, and they all work again
// once the lock is gone.
TEST_F(StoreTimeLimitTest, ReadingQueriesHeldBehindALockEndAtTheLimit) {
  testDb().Truncate();
  ASSERT_TRUE(SaveSensorData(3, 1, 2, 3).ok());
  TestDb locker;
  locker.Exec("LOCK TABLES sensor_data WRITE");
  struct Case {
    const char* name;
    std::function<Status()> read;
  } cases[] = {
      {"GetSensorData", [] { return GetSensorData(3, 10, DateTime{}, DateTime{}).status(); }},
      {"GetAllSensorData", [] { return GetAllSensorData(10, DateTime{}, DateTime{}).status(); }},
      {"GetAllSensorIDs", [] { return GetAllSensorIDs().status(); }},
      {"GetLatestSensorData", [] { return GetLatestSensorData().status(); }},
      {"GetSensorSeries", [] { return GetSensorSeries(3, 10, DateTime{}, DateTime{}).status(); }},
  };
  std::vector<std::thread> threads;
  std::vector<Status> results(std::size(cases));
  std::vector<double> took(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      const Clock::time_point t0 = Clock::now();
      results[i] = cases[i].read();
      took[i] = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  locker.Exec("UNLOCK TABLES");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].message(), "查询超时：超过 4 秒");
    EXPECT_GE(took[i], 3.9);
    EXPECT_LT(took[i], 5.0);
  }
  Result<SensorDataList> after = GetSensorData(3, 10, DateTime{}, DateTime{});
  ASSERT_THAT(after, IsOk());
  ASSERT_TRUE(after.value().has_value());
  EXPECT_EQ(after.value()->size(), 1u);
}

// A series answered from the rollups runs several plain statements on one
// connection: held behind a lock on a rollup table, it ends at the limit
// too, and the connection is given back without the limit on it.
TEST_F(StoreTimeLimitTest, ASeriesFromTheRollupsEndsAtTheLimitAndLeavesNoLimitBehind) {
  testDb().Truncate();
  for (const char* t : {"DELETE FROM sensor_rollup_minute", "DELETE FROM sensor_rollup_hour",
                        "DELETE FROM sensor_rollup_dirty",
                        "UPDATE sensor_rollup_state SET watermark = 0, watermark_sum = 0"}) {
    testDb().Exec(t);
  }
  // Four days of one sensor, a reading a minute.
  testDb().Exec(
      "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) "
      "SELECT 5, seq, -seq, 1, TIMESTAMP'2025-01-01 00:00:00' + INTERVAL seq MINUTE "
      "FROM seq_1_to_5760");
  for (int i = 0; i < 100; ++i) {
    Result<rollup::PassFigures> pass = rollup::RunPass(20000, seconds(0));
    ASSERT_THAT(pass, IsOk());
    if (pass->caughtUp) break;
  }
  const DateTime start = MakeDateTime(2025, 1, 1), end = MakeDateTime(2025, 1, 4);
  Result<SeriesBucketList> before = GetSensorSeries(5, 72, start, end);
  ASSERT_THAT(before, IsOk());
  ASSERT_TRUE(before.value().has_value());

  TestDb locker;
  locker.Exec("LOCK TABLES sensor_rollup_hour WRITE, sensor_rollup_minute WRITE");
  const Clock::time_point t0 = Clock::now();
  Result<SeriesBucketList> held = GetSensorSeries(5, 72, start, end);
  const auto took = Clock::now() - t0;
  locker.Exec("UNLOCK TABLES");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.status().message(), "查询超时：超过 4 秒");
  EXPECT_GE(took, store::kReadStatementLimit - milliseconds(100));
  EXPECT_LT(took, store::kClientReadTimeout);

  // Every idle connection is back at the server's default (no limit).
  std::vector<ConnectionLease> leases;
  for (int i = 0; i < db->GetStats().idle + 1; ++i) {
    Result<ConnectionLease> l = db->Acquire();
    ASSERT_THAT(l, IsOk());
    leases.push_back(std::move(l.value()));
  }
  for (ConnectionLease& l : leases) {
    SCOPED_TRACE(l.ServerThreadID());
    ASSERT_EQ(mysql_query(l.get(), "SELECT @@session.max_statement_time"), 0);
    MYSQL_RES* res = mysql_store_result(l.get());
    ASSERT_NE(res, nullptr);
    MYSQL_ROW row = mysql_fetch_row(res);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::stod(row[0]), 0.0);
    mysql_free_result(res);
  }
  leases.clear();
  Result<SeriesBucketList> after = GetSensorSeries(5, 72, start, end);
  ASSERT_THAT(after, IsOk());
  ASSERT_TRUE(after.value().has_value());
  EXPECT_EQ(after.value()->size(), before.value()->size());
}

}  // namespace
