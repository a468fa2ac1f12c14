// The series' rollups against the test database: over random windows and
// bucket counts, the answer from the rollups equals the answer from the rows
// (the store's own query) and a count made here from the rows themselves,
// also while rows are above the watermark, after a late reading, rows written
// by another client, a retention cut, a changed value and an emptied table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "rollups.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

// 2025-01-01 00:00:00 of the database's clock, in seconds since 1970.
constexpr int64_t kBase = 1735689600;

std::string Text(int64_t seconds) {
  const DateTime d = store::ClockReadingFromMicros(seconds * 1000000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return buf;
}

DateTime At(int64_t seconds) { return store::ClockReadingFromMicros(seconds * 1000000); }

struct Row {
  int64_t id, at, v[3];
};

class RollupsTest : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
    for (const char* t : {"DELETE FROM sensor_rollup_minute", "DELETE FROM sensor_rollup_hour",
                          "DELETE FROM sensor_rollup_dirty", "DELETE FROM sensor_rollup_gaps",
                          "UPDATE sensor_rollup_state SET watermark = 0, watermark_sum = 0"}) {
      testDb().Exec(t);
    }
  }

  // `n` readings of `sensor` from kBase + offset, `step` seconds apart with
  // every seventh one a second later and every thirteenth sharing the
  // second of the one before; values that wander up and down.
  void Fill(int64_t sensor, int64_t offset, int64_t n, int64_t step, int64_t salt = 0) {
    testDb().Exec(
        "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) "
        "SELECT " + std::to_string(sensor) +
        ", CAST((seq * 7919) % 20001 AS SIGNED) - 10000 + " + std::to_string(salt) + ", CAST((seq * 104729) % 999 AS SIGNED) - 499, "
        "CAST(seq % 17 AS SIGNED) - 8, "
        "TIMESTAMP'" + Text(kBase + offset) + "' + INTERVAL (seq * " + std::to_string(step) +
        " + (seq % 7 = 0) - (seq % 13 = 0) * " + std::to_string(step) + ") SECOND "
        "FROM seq_1_to_" + std::to_string(n));
  }
  void Insert(int64_t sensor, int64_t at, int64_t x, int64_t y, int64_t z) {
    testDb().Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
                  std::to_string(sensor) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
                  std::to_string(z) + ",'" + Text(at) + "')");
  }

  // Passes until the upkeep has nothing left to do.
  rollup::PassFigures CatchUp() {
    rollup::PassFigures total;
    for (int i = 0; i < 100; ++i) {
      Result<rollup::PassFigures> pass = rollup::RunPass(20000, std::chrono::seconds(0));
      EXPECT_THAT(pass, IsOk());
      if (!pass.ok()) break;
      total.rowsRolledUp += pass->rowsRolledUp;
      total.minutesRecomputed += pass->minutesRecomputed;
      total.reset = total.reset || pass->reset;
      if (pass->caughtUp) break;
    }
    return total;
  }

  std::vector<Row> Rows(int64_t sensor) {
    std::vector<Row> rows;
    for (const auto& r : testDb().Query(
             "SELECT id, TIMESTAMPDIFF(SECOND, '1970-01-01', timestamp), x_value, y_value, z_value "
             "FROM sensor_data WHERE sensor_id = " + std::to_string(sensor))) {
      rows.push_back({std::stoll(*r[0]), std::stoll(*r[1]),
                      {std::stoll(*r[2]), std::stoll(*r[3]), std::stoll(*r[4])}});
    }
    return rows;
  }

  // The buckets counted here from the rows, by the store's plan.
  std::vector<SeriesBucket> Counted(const std::vector<Row>& rows, int64_t start, int64_t end,
                                    int64_t buckets) {
    const store::SeriesPlan plan = store::PlanSeries(At(start), At(end), buckets);
    std::map<int64_t, rollup::Aggregate> in;
    for (const Row& r : rows) {
      if (r.at < start || r.at > end) continue;
      int64_t i = 0;
      if (plan.widthSeconds > 0) {
        i = std::min(plan.count - 1, (r.at - (start - plan.alignBack)) / plan.widthSeconds);
      } else if (plan.spanSeconds > 0) {
        i = std::min(plan.count - 1, (r.at - start) * plan.count / plan.spanSeconds);
      }
      in[i].Add(r.id, r.at, r.v);
    }
    std::vector<SeriesBucket> out;
    for (const auto& [i, a] : in) out.push_back(rollup::ToBucket(plan, start, end, i, a));
    return out;
  }

  static void ExpectSame(const std::vector<SeriesBucket>& want, const SeriesBucketList& got,
                         const std::string& what) {
    SCOPED_TRACE(what);
    if (want.empty()) {
      EXPECT_FALSE(got.has_value());
      return;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(want.size(), got->size());
    for (size_t i = 0; i < want.size(); ++i) {
      const SeriesBucket &w = want[i], &g = (*got)[i];
      SCOPED_TRACE("bucket " + std::to_string(i));
      EXPECT_EQ(w.start, g.start);
      EXPECT_EQ(w.end, g.end);
      EXPECT_EQ(w.count, g.count);
      const AxisSummary* wa[3] = {&w.x, &w.y, &w.z};
      const AxisSummary* ga[3] = {&g.x, &g.y, &g.z};
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(wa[a]->first, ga[a]->first) << "axis " << a;
        EXPECT_EQ(wa[a]->min, ga[a]->min) << "axis " << a;
        EXPECT_EQ(wa[a]->max, ga[a]->max) << "axis " << a;
        EXPECT_EQ(wa[a]->last, ga[a]->last) << "axis " << a;
        EXPECT_NEAR(wa[a]->avg, ga[a]->avg, 0.0005) << "axis " << a;
      }
    }
  }

  // Random windows of sensor 7: the rollups' answer, the rows' answer and
  // the count made here agree.
  void CheckWindows(int windows, std::mt19937& random, int64_t from, int64_t to,
                    const std::string& when) {
    const std::vector<Row> rows = Rows(7);
    int64_t oldest = INT64_MAX, newest = INT64_MIN;
    for (const Row& r : rows) {
      oldest = std::min(oldest, r.at);
      newest = std::max(newest, r.at);
    }
    for (int k = 0; k < windows; ++k) {
      std::uniform_int_distribution<int64_t> minute(from / 60, to / 60);
      int64_t a = minute(random) * 60, b = minute(random) * 60;
      if (a > b) std::swap(a, b);
      const bool openStart = k % 7 == 3, openEnd = k % 11 == 5;
      const int64_t start = openStart ? oldest : a, end = openEnd ? newest : b;
      if (rows.empty() && (openStart || openEnd)) continue;
      const int64_t span = std::max<int64_t>(1, end - start);
      // Mostly buckets of a minute or more (the rollups' case), some shorter.
      std::uniform_int_distribution<int64_t> count(1, k % 5 == 0 ? 1000 : std::max<int64_t>(1, span / 60));
      const int64_t buckets = std::min<int64_t>(10000, count(random));
      const DateTime s = openStart ? DateTime() : At(start), e = openEnd ? DateTime() : At(end);
      const std::string what = when + ": " + Text(start) + " .. " + Text(end) + ", " +
                               std::to_string(buckets) + " buckets";
      const std::vector<SeriesBucket> want = Counted(rows, start, end, buckets);
      Result<SeriesBucketList> rolled = GetSensorSeries(7, buckets, s, e);
      Result<SeriesBucketList> raw = GetSensorSeries(7, buckets, s, e, SeriesSource::kRows);
      ASSERT_THAT(rolled, IsOk()) << what;
      ASSERT_THAT(raw, IsOk()) << what;
      ExpectSame(want, rolled.value(), what + " (rollups)");
      ExpectSame(want, raw.value(), what + " (rows)");
      if (HasFailure()) return;
    }
  }

  int64_t Count(const std::string& sql) { return std::stoll(*testDb().Query(sql)[0][0]); }
};

TEST_F(RollupsTest, AnswersEqualTheRowsOverRandomWindows) {
  // 20 days of sensor 7 every 30 s, sensor 8 beside it, a second stretch of
  // sensor 7 after a pause.
  Fill(7, 0, 57600, 30);
  Fill(8, 0, 20000, 45);
  Fill(7, 25 * 86400 + 17, 5000, 10);
  std::mt19937 random(20250101);
  const int64_t from = kBase - 3600, to = kBase + 27 * 86400;

  // Nothing rolled up yet: everything is above the watermark.
  CheckWindows(15, random, from, to, "before any pass");
  const rollup::PassFigures first = CatchUp();
  EXPECT_EQ(first.rowsRolledUp, 57600 + 20000 + 5000);
  EXPECT_GT(Count("SELECT COUNT(*) FROM sensor_rollup_hour WHERE sensor_id = 7"), 480);
  CheckWindows(60, random, from, to, "rolled up");

  // A late reading (a replay after an outage) and rows another client wrote
  // with times of its own, some sharing seconds with stored rows.
  Insert(7, kBase + 3 * 86400 + 1234, 55555, -55555, 1);
  Insert(7, kBase + 10 * 86400 + 30, -99999, 99999, 2);
  Insert(7, kBase + 10 * 86400 + 30, 12345, 0, 3);
  Insert(7, kBase + 20 * 86400 - 1, 7, 7, 7);
  CheckWindows(30, random, from, to, "late rows above the watermark");
  EXPECT_EQ(CatchUp().rowsRolledUp, 4);
  CheckWindows(30, random, from, to, "late rows rolled up");

  // A retention cut and an operator's fix of one value: the minutes are
  // marked, read from the rows until recomputed, then recomputed.
  testDb().Exec("DELETE FROM sensor_data WHERE timestamp < '" + Text(kBase + 5 * 86400 + 1234) + "'");
  testDb().Exec("UPDATE sensor_data SET x_value = 999999 WHERE sensor_id = 7 AND timestamp = '" +
                Text(kBase + 12 * 86400 + 30 * 100) + "'");
  testDb().Exec("DELETE FROM sensor_data WHERE sensor_id = 7 AND timestamp BETWEEN '" +
                Text(kBase + 15 * 86400) + "' AND '" + Text(kBase + 15 * 86400 + 7200) + "'");
  EXPECT_GT(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 7000);
  CheckWindows(30, random, from, to, "rows removed, not yet recomputed");
  const rollup::PassFigures cut = CatchUp();
  EXPECT_GT(cut.minutesRecomputed, 7000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_minute WHERE bucket_at < " +
                  std::to_string(kBase + 5 * 86400)),
            0);
  CheckWindows(40, random, from, to, "recomputed");
}

TEST_F(RollupsTest, AnEmptiedTableIsNoticedAndTheRollupsRebuilt) {
  std::mt19937 random(7);
  const int64_t from = kBase, to = kBase + 2 * 86400;
  // Refilled with other rows, and with the same ids, times and sensors but
  // other values (the row under the watermark's id differs only in them).
  for (const auto& [offset, salt] : {std::pair<int64_t, int64_t>{3600, 0}, {0, 1}}) {
    SCOPED_TRACE("refill at +" + std::to_string(offset) + " s, values +" + std::to_string(salt));
    testDb().Truncate();
    Fill(7, 0, 3000, 30);
    CatchUp();
    testDb().Truncate();  // no trigger fires
    Fill(7, offset, offset ? 2000 : 3000, offset ? 20 : 30, salt);
    CheckWindows(10, random, from, to, "emptied and refilled, not yet rebuilt");
    const rollup::PassFigures rebuilt = CatchUp();
    EXPECT_TRUE(rebuilt.reset);
    EXPECT_EQ(rebuilt.rowsRolledUp, offset ? 2000 : 3000);
    CheckWindows(20, random, from, to, "rebuilt");
  }
}

// The shipped retention over rolled-up readings: old minutes and hours
// leave the rollups with their rows instead of being marked one by one, and
// the answers stay those of the rows, before and after the server has
// recomputed what the cut left partial.
TEST_F(RollupsTest, RetentionRemovesWholeRollupRowsAndAnswersStayExact) {
  // Five days of sensors 7 and 8 ending two days before the database's now;
  // the cut-off (eight days back) falls inside them at no whole minute.
  const int64_t now = Count("SELECT TIMESTAMPDIFF(SECOND, '1970-01-01', NOW())");
  const int64_t start = (now - 10 * 86400) / 86400 * 86400 + 7;
  const auto fillFrom = [&](int64_t sensor, int64_t n, int64_t step) {
    testDb().Exec(
        "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) SELECT " +
        std::to_string(sensor) +
        ", CAST((seq * 7919) % 20001 AS SIGNED) - 10000, CAST(seq % 999 AS SIGNED) - 499, seq % 17, "
        "TIMESTAMP'" + Text(start) + "' + INTERVAL (seq * " + std::to_string(step) + ") SECOND "
        "FROM seq_0_to_" + std::to_string(n - 1));
  };
  fillFrom(7, 5 * 86400 / 20, 20);
  fillFrom(8, 5 * 86400 / 45, 45);
  CatchUp();
  // One late row above the watermark in the old stretch, one in the kept part.
  Insert(7, start + 3600 + 5, 777, 777, 777);
  Insert(7, start + 4 * 86400 + 5, 888, 888, 888);

  const std::string command = "env VANTREL_RETENTION_DAYS=8 VANTREL_RETENTION_BATCH=3000 " +
                              std::string(VANTREL_SOURCE_DIR) + "/scripts/retention.sh 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, pipe)) output += buf;
  ASSERT_EQ(pclose(pipe), 0) << output;
  const int64_t cutoff = now - 8 * 86400;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_data WHERE TIMESTAMPDIFF(SECOND, '1970-01-01', "
                  "timestamp) < " + std::to_string(cutoff - 5)),
            0)
      << output;
  EXPECT_GT(Count("SELECT COUNT(*) FROM sensor_data"), 0);
  // Nothing of the old minutes is left in the rollups, and at most the
  // hour the stretches ended in and the cut-off's minute are marked for
  // each sensor (the old code marked every deleted minute: about 8,000).
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_minute WHERE bucket_at < " +
                  std::to_string(cutoff / 60 * 60 - 60)),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_hour WHERE bucket_at < " +
                  std::to_string(cutoff / 3600 * 3600 - 3600)),
            0);
  EXPECT_LE(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 4) << output;
  std::mt19937 random(13);
  CheckWindows(40, random, start - 3600, start + 5 * 86400 + 3600, "after retention");
  CatchUp();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 0);
  CheckWindows(40, random, start - 3600, start + 5 * 86400 + 3600, "after retention, recomputed");
}

// Sums past 64 bits (values another tool wrote near the largest
// thousandths) come out of the rollups as they do from the rows.
TEST_F(RollupsTest, SumsBeyondSixtyFourBitsStayExact) {
  const int64_t big = INT64_MAX - 5, low = INT64_MIN + 5;
  for (int i = 0; i < 6; ++i) Insert(7, kBase + 10 * i, big - i, low + i, i % 2 ? big : low);
  Insert(7, kBase + 3700, -1, 1, 0);
  CatchUp();
  std::mt19937 random(14);
  CheckWindows(15, random, kBase - 60, kBase + 7200, "sums past 64 bits");
  Result<SeriesBucketList> got = GetSensorSeries(7, 2, At(kBase), At(kBase + 7199));
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value()->front().count, 6);
  EXPECT_DOUBLE_EQ(got.value()->front().x.avg, (static_cast<double>(big) - 2.5) / 1000);
}

// Ids missing when the watermark passes them (a transaction that has not
// committed yet, an insert that failed) are kept as gaps: a row that comes
// under such an id later is in every answer at once and folded in by the
// next pass; a gap missing for long enough is forgotten.
TEST_F(RollupsTest, AMissingIdIsAGapWhoseRowCountsWhenItComes) {
  std::mt19937 random(11);
  const int64_t from = kBase, to = kBase + 600;
  const auto total = [&]() {
    Result<SeriesBucketList> got = GetSensorSeries(7, 5, At(kBase), At(kBase + 300));
    EXPECT_THAT(got, IsOk());
    int64_t n = 0;
    if (got.ok() && got.value()) {
      for (const SeriesBucket& b : *got.value()) n += b.count;
    }
    return n;
  };
  Insert(7, kBase, 1, 1, 1);
  const int64_t first = Count("SELECT MAX(id) FROM sensor_data");
  const auto insertAt = [&](int64_t id, int64_t at, int64_t v) {
    testDb().Exec("INSERT INTO sensor_data (id, sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
                  std::to_string(id) + ", 7, " + std::to_string(v) + ", " + std::to_string(-v) +
                  ", 0, '" + Text(at) + "')");
  };
  insertAt(first + 3, kBase + 130, 2);
  Result<rollup::PassFigures> pass = rollup::RunPass(100, std::chrono::seconds(3600));
  ASSERT_THAT(pass, IsOk());
  EXPECT_EQ(pass->rowsRolledUp, 2);
  EXPECT_EQ(pass->gaps, 1);
  EXPECT_EQ(Count("SELECT watermark FROM sensor_rollup_state WHERE id = 1"), first + 3);
  EXPECT_EQ(total(), 2);

  // The missing rows come, one into a minute of its own, one beside a
  // rolled-up row, and are answered before any pass.
  insertAt(first + 1, kBase + 70, 30);
  insertAt(first + 2, kBase + 135, -40);
  EXPECT_EQ(total(), 4);
  CheckWindows(10, random, from, to, "rows in a gap, not yet folded");
  pass = rollup::RunPass(100, std::chrono::seconds(3600));
  ASSERT_THAT(pass, IsOk());
  EXPECT_EQ(pass->rowsRolledUp, 2);
  EXPECT_EQ(pass->gaps, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_gaps"), 0);
  EXPECT_EQ(total(), 4);
  CheckWindows(10, random, from, to, "rows of the gap folded");

  // A gap whose minute is also marked changed (a deletion there): the
  // recomputed minute leaves the gap's row to the gap, counted once.
  insertAt(first + 6, kBase + 200, 5);
  insertAt(first + 7, kBase + 250, 7);
  ASSERT_THAT(rollup::RunPass(100, std::chrono::seconds(3600)), IsOk());
  insertAt(first + 5, kBase + 190, 6);
  testDb().Exec("DELETE FROM sensor_data WHERE id = " + std::to_string(first + 6));
  CheckWindows(10, random, from, to, "a gap's row in a changed minute");
  pass = rollup::RunPass(100, std::chrono::seconds(3600));
  ASSERT_THAT(pass, IsOk());
  EXPECT_FALSE(pass->reset);
  EXPECT_EQ(pass->minutesRecomputed, 1);
  EXPECT_EQ(total(), 6);
  CheckWindows(10, random, from, to, "a gap's row in a recomputed minute");

  // Forgotten after the patience: the range leaves the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_gaps"), 1);  // first + 4
  ASSERT_THAT(rollup::RunPass(100, std::chrono::seconds(0)), IsOk());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_gaps"), 0);
}

// A row inserted with an id of its own at or below the watermark, outside
// any gap (a row put back under its old id, another tool's ids): its minute
// is marked by the insert, read from the rows, then recomputed. Rows whose
// ids the table hands out mark nothing.
TEST_F(RollupsTest, ARowInsertedBelowTheWatermarkIsCounted) {
  std::mt19937 random(12);
  Fill(7, 0, 600, 30);
  CatchUp();
  const int64_t from = kBase, to = kBase + 600 * 30;
  const std::vector<Row> before = Rows(7);
  const Row kept = before[before.size() / 2], other = before[100];
  testDb().Exec("DELETE FROM sensor_data WHERE id IN (" + std::to_string(kept.id) + ", " +
                std::to_string(other.id) + ")");
  CatchUp();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 0);
  // One put back as it was, another row under the other's id elsewhere.
  testDb().Exec("INSERT INTO sensor_data (id, sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
                std::to_string(kept.id) + ", 7, " + std::to_string(kept.v[0]) + ", " +
                std::to_string(kept.v[1]) + ", " + std::to_string(kept.v[2]) + ", '" + Text(kept.at) +
                "'), (" + std::to_string(other.id) + ", 7, 424242, 0, 0, '" + Text(kBase + 777) + "')");
  EXPECT_GE(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 1);
  CheckWindows(20, random, from, to, "rows below the watermark, not yet recomputed");
  CatchUp();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 0);
  CheckWindows(20, random, from, to, "rows below the watermark, recomputed");
  Insert(7, kBase + 900, 1, 2, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_dirty"), 0);
}

}  // namespace

namespace {

// A cluster's nodes hand out ids of their own residue modulo
// auto_increment_increment: the ids of residues no node uses are no gaps,
// and a gap of one node's residue holds no id of another's.
class RollupsOnAClusterTest : public RollupsTest {
 protected:
  // The global setting needs the test server's root (over its socket).
  static void SetIncrement(int step) {
    const char* dir = std::getenv("VANTREL_TEST_DB_DIR");
    ASSERT_NE(dir, nullptr) << "VANTREL_TEST_DB_DIR is not set (run through scripts/test.sh)";
    const std::string command = "mariadb --no-defaults --protocol=socket --socket='" + std::string(dir) +
                                "/mysqld.sock' -uroot -e 'SET GLOBAL auto_increment_increment = " +
                                std::to_string(step) + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void SetUpTestSuite() {
    SetIncrement(3);
    RollupsTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RollupsTest::TearDownTestSuite();
    SetIncrement(1);
  }
};

TEST_F(RollupsOnAClusterTest, GapsFollowEachNodesResidue) {
  std::mt19937 random(15);
  Fill(7, 0, 300, 20);  // ids 1, 4, 7, ...
  const int64_t last = Count("SELECT MAX(id) FROM sensor_data");
  ASSERT_EQ(last % 3, 1) << "the test connection does not step by 3";
  rollup::PassFigures pass = CatchUp();
  EXPECT_EQ(pass.rowsRolledUp, 300);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_gaps"), 0);
  // A second node (residue 2) writes beside the first. Missing when the
  // pass comes: last + 6 of the first node, last + 7 and last + 10 of the
  // second, a range that spans the first node's last + 9 without holding it.
  const auto insertAt = [&](int64_t id, int64_t at) {
    testDb().Exec("INSERT INTO sensor_data (id, sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
                  std::to_string(id) + ", 7, " + std::to_string(id) + ", 1, 2, '" + Text(kBase + at) + "')");
  };
  for (int64_t id : {last + 1, last + 3, last + 4, last + 9, last + 12, last + 13}) insertAt(id, 7000 + id % 50);
  Result<rollup::PassFigures> one = rollup::RunPass(1000, std::chrono::seconds(3600));
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->rowsRolledUp, 6);
  EXPECT_EQ(one->gaps, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sensor_rollup_gaps WHERE step = 3"), 2);
  CheckWindows(10, random, kBase, kBase + 7200, "two nodes, ids of each missing");
  // The missing ids come: each is found in its own node's gap.
  insertAt(last + 6, 7100);
  insertAt(last + 10, 7101);
  CheckWindows(10, random, kBase, kBase + 7200, "missing ids come, not yet folded");
  one = rollup::RunPass(1000, std::chrono::seconds(3600));
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->rowsRolledUp, 2);
  EXPECT_EQ(one->gaps, 1);  // last + 7
  CheckWindows(10, random, kBase, kBase + 7200, "a missing id folded");
}

}  // namespace
