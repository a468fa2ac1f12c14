// The store's insert and three queries against the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include "db.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Gives the form in which the database prints a timestamp, so the result serves both as a literal
// in the INSERT below and as the expected text of a column. Nanoseconds and the UTC offset are
// left out; a test that cares checks them separately.
std::string Text(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Serves as a limit that cuts nothing off and as the highest sensor number.
constexpr int64_t kMaxLimit = std::numeric_limits<int64_t>::max();

// Each test starts from an empty table, so row counts and whole result lists can be compared
// exactly. Rows come in either through the store, which scales the values, or through Insert,
// which writes the columns directly and lets the test choose the timestamp.
class StoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
  }
  // Goes past the store: x, y and z are the stored thousandths, so 1000 here reads back as 1.0.
  // Row ids follow the order of the calls, which the tests on equal timestamps rely on.
  void Insert(int64_t sensor, int64_t x, int64_t y, int64_t z, const DateTime& at) {
    testDb().Exec(
        "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) "
        "VALUES (" +
        std::to_string(sensor) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
        std::to_string(z) + ",'" + Text(at) + "')");
  }
  // The sensor numbers and timestamps of a result, in order.
  static std::vector<std::string> Keys(const SensorDataList& list) {
    // No list and an empty list both give an empty vector here, so tests about that difference
    // look at has_value() themselves.
    std::vector<std::string> keys;
    if (list)
      for (const SensorData& r : *list)
        keys.push_back(std::to_string(r.SensorID) + "@" + Text(r.Timestamp));
    return keys;
  }

};

TEST_F(StoreTest, InsertStoresThousandthsAndReadsBackTheRow) {
  ASSERT_TRUE(SaveSensorData(7, 0.123, -1.5, 2.0).ok());
  auto rows =
      testDb().Query("SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data");
  ASSERT_EQ(rows.size(), 1u);
  // The columns hold thousandths: 0.123 is stored as 123 and -1.5 as -1500.
  EXPECT_EQ(rows[0][1], "7");
  EXPECT_EQ(rows[0][2], "123");
  EXPECT_EQ(rows[0][3], "-1500");
  EXPECT_EQ(rows[0][4], "2000");

  Result<SensorDataList> got = GetSensorData(7, 500, {}, {});
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got.value().has_value());
  ASSERT_EQ(got.value()->size(), 1u);
  const SensorData& r = got.value()->front();
  EXPECT_EQ(std::to_string(r.ID), rows[0][0]);
  EXPECT_EQ(r.SensorID, 7);
  // Compared exactly, not nearly: 123 thousandths must come back as the same double as the literal
  // 0.123.
  EXPECT_EQ(r.X, 0.123);
  EXPECT_EQ(r.Y, -1.5);
  EXPECT_EQ(r.Z, 2.0);
  EXPECT_EQ(Text(r.Timestamp), rows[0][5]);
  EXPECT_EQ(r.Timestamp.utcOffsetSeconds, 0);
  EXPECT_EQ(r.Timestamp.nanosecond, 0);
}

TEST_F(StoreTest, ValuesAreRoundedToThousandths) {
  struct Case {
    double value;
    const char* stored;
    double readBack;
  };
  // Rounding goes to the nearest thousandth, away from cutting off: 0.0009 is 0.9 thousandths and
  // becomes 1, 0.0004 is 0.4 and becomes 0, 1.0044 is 1004.4 and becomes 1004. A value such as
  // 1.005 has no exact double, so a plain cut after scaling could lose its last thousandth.
  const Case cases[] = {
      {1.001, "1001", 1.001},    {1.005, "1005", 1.005},  {-1.005, "-1005", -1.005},
      {12.345, "12345", 12.345}, {0.0009, "1", 0.001},    {-0.0009, "-1", -0.001},
      {0.0004, "0", 0.0},        {1.0044, "1004", 1.004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testDb().Truncate();
    // y takes the opposite sign, so each case also runs through the rounding mirrored.
    ASSERT_TRUE(SaveSensorData(0, c.value, -c.value, c.value).ok());
    auto rows = testDb().Query("SELECT sensor_id, x_value, y_value, z_value FROM sensor_data");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][1], c.stored);
    EXPECT_EQ(rows[0][3], c.stored);
    Result<SensorDataList> got = GetAllSensorData(10, {}, {});
    ASSERT_TRUE(got.ok() && got.value());
    EXPECT_EQ(got.value()->front().X, c.readBack);
    EXPECT_EQ(got.value()->front().Y, c.readBack == 0 ? 0.0 : -c.readBack);
  }
}

TEST_F(StoreTest, ValueBeyondSixtyFourBitsIsRefusedUnstored) {
  // Scaled to thousandths, 1e19 would be 1e22, while 64 signed bits end near 9.2e18. Only y is out
  // of range, yet the whole reading is refused, and the message names the value as it was given,
  // not as scaled.
  Status s = SaveSensorData(1, 0.5, 1e19, 0.5);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("1e+19"));
  EXPECT_EQ(testDb().CountRows(), 0);
}

TEST_F(StoreTest, NoRowsGivesNoListNotAnEmptyOne) {
  // A result has two layers: the status says whether the query worked, and the optional inside
  // says whether there were rows. Finding nothing is a success with the optional empty.
  for (const auto& [name, result] : {std::pair{"one sensor", GetSensorData(1, 500, {}, {})},
                                     std::pair{"all sensors", GetAllSensorData(500, {}, {})}}) {
    SCOPED_TRACE(name);
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result.value().has_value());
  }
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_THAT(ids, IsOk());
  EXPECT_FALSE(ids.value().has_value());

  // With a row of sensor 1 in the table, the missing list for sensor 2 comes from the filter and
  // not from an empty table.
  Insert(1, 1, 2, 3, MakeDateTime(2025, 5, 1, 12));
  Result<SensorDataList> other = GetSensorData(2, 500, {}, {});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value().has_value());
  // A start after the end is no error either; it simply matches nothing.
  Result<SensorDataList> reversed = GetAllSensorData(500, MakeDateTime(2025, 5, 2), MakeDateTime(2025, 5, 1));
  ASSERT_TRUE(reversed.ok());
  EXPECT_FALSE(reversed.value().has_value());
}

TEST_F(StoreTest, BoundsAreInclusiveAndLimitsCount) {
  // The first two rows are one second apart across midnight, which shows on which side a date
  // given without a time falls. The two sensors are interleaved so that a result without a sensor
  // filter has to mix them by time.
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 1, 23, 59, 59));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 0, 0, 0));
  Insert(2, 0, 0, 0, MakeDateTime(2025, 5, 2, 10, 0, 0));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 11, 0, 0));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 12, 0, 0));
  Insert(2, 0, 0, 0, MakeDateTime(2025, 5, 3, 0, 0, 1));

  struct Case {
    const char* name;
    // Unset asks for all sensors, through the other query function.
    std::optional<int64_t> sensor;
    int64_t limit;
    DateTime start, end;
    std::vector<std::string> keys;
  };
  // A default DateTime leaves that side open. With an end of May 2, sensor 1 keeps its rows at
  // 23:59:59 and 00:00:00 but loses those at 11:00 and 12:00; if the end meant the whole day, all
  // four would come back. Limits keep the newest rows, since the order is newest first.
  const Case cases[] = {
      {"all, no bounds, newest first",
       std::nullopt,
       kMaxLimit,
       {},
       {},
       {"2@2025-05-03 00:00:01", "1@2025-05-02 12:00:00", "1@2025-05-02 11:00:00",
        "2@2025-05-02 10:00:00", "1@2025-05-02 00:00:00", "1@2025-05-01 23:59:59"}},
      {"all, limit 2", std::nullopt, 2, {}, {}, {"2@2025-05-03 00:00:01", "1@2025-05-02 12:00:00"}},
      {"one sensor, limit above the count",
       2,
       100,
       {},
       {},
       {"2@2025-05-03 00:00:01", "2@2025-05-02 10:00:00"}},
      {"both bounds hit rows exactly",
       1,
       500,
       MakeDateTime(2025, 5, 2, 11),
       MakeDateTime(2025, 5, 2, 12),
       {"1@2025-05-02 12:00:00", "1@2025-05-02 11:00:00"}},
      {"midnight start is the date at 00:00:00",
       1,
       500,
       MakeDateTime(2025, 5, 2),
       {},
       {"1@2025-05-02 12:00:00", "1@2025-05-02 11:00:00", "1@2025-05-02 00:00:00"}},
      {"midnight end is the date at 00:00:00",
       1,
       500,
       {},
       MakeDateTime(2025, 5, 2),
       {"1@2025-05-02 00:00:00", "1@2025-05-01 23:59:59"}},
      {"end only, all",
       std::nullopt,
       500,
       {},
       MakeDateTime(2025, 5, 2, 10),
       {"2@2025-05-02 10:00:00", "1@2025-05-02 00:00:00", "1@2025-05-01 23:59:59"}},
      {"start only with limit", std::nullopt, 1, MakeDateTime(2025, 5, 2, 10), {}, {"2@2025-05-03 00:00:01"}},
      {"the zero end is no bound", 1, 1, {}, DateTime{}, {"1@2025-05-02 12:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SensorDataList> got = c.sensor ? GetSensorData(*c.sensor, c.limit, c.start, c.end)
                                          : GetAllSensorData(c.limit, c.start, c.end);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Keys(got.value()), c.keys);
  }

  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_TRUE(ids.ok() && ids.value());
  // Six rows, but each sensor number is listed once.
  EXPECT_EQ(*ids.value(), (std::vector<int64_t>{1, 2}));
}

TEST_F(StoreTest, SensorNumbersAscendingAcrossTheWholeRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Saved out of order and with 5 twice. An order by unsigned value would put the negative numbers
  // last, and an order by text would put -3 before the minimum.
  for (int64_t id : {int64_t{5}, kMaxLimit, int64_t{0}, kMin, int64_t{-3}, int64_t{5}}) {
    ASSERT_TRUE(SaveSensorData(id, 1, 2, 3).ok());
  }
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_THAT(ids, IsOk());
  ASSERT_TRUE(ids.value());
  EXPECT_EQ(*ids.value(), (std::vector<int64_t>{kMin, -3, 0, 5, kMaxLimit}));
}

TEST_F(StoreTest, YearOutOfRangeFailsBeforeReading) {
  // A row is present, so a query that ran despite the bad year could return a list.
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 1));
  DateTime late = MakeDateTime(10000, 1, 1);
  // The bad year is the end here and the start in the call for all sensors, so both bounds are
  // covered.
  Result<SensorDataList> one = GetSensorData(1, 500, {}, late);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message(), "year is not in the range [1, 9999]: 10000");
  Result<SensorDataList> all = GetAllSensorData(500, late, {});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().message(), "year is not in the range [1, 9999]: 10000");
}

TEST_F(StoreTest, ConcurrentCallersShareTenConnections) {
  // More than three times as many threads as connections, so callers have to wait for one another.
  constexpr int kThreads = 32, kEach = 25;
  std::atomic<int> failures{0}, peakOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!SaveSensorData(t, i * 0.001, 0, 0).ok()) ++failures;
        // Each thread reads the sensor it has just written, so a missing list is a failure and not
        // a matter of timing.
        Result<SensorDataList> got = GetSensorData(t, 5, {}, {});
        if (!got.ok() || !got.value()) ++failures;
        // Raises peakOpen to the largest count seen by any thread. A failed exchange reloads p
        // with the current peak and the condition is tested again: with open at 7 and p at 5, a
        // peak of 6 set meanwhile leads to another try, while a peak of 8 ends the loop.
        for (int open = db->GetStats().open, p = peakOpen;
             open > p && !peakOpen.compare_exchange_weak(p, open);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peakOpen, 10);
  // 32 threads with 25 inserts each: 800 rows, none lost or doubled.
  EXPECT_EQ(testDb().CountRows(), kThreads * kEach);
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_TRUE(ids.ok() && ids.value());
  EXPECT_EQ(ids.value()->size(), static_cast<size_t>(kThreads));
}

}  // namespace

// ---- the series of one sensor and every sensor's newest reading ----

DateTime At(int hour, int minute, int second = 0) {
  DateTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 1;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// The four figures of an axis are first, lowest, highest and last; of z only the last is shown. %g
// keeps six significant digits, which is exact for the small values here but shortens the 64-bit
// extremes.
std::string Summary(const SeriesBucket& b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s-%s n%lld x%g/%g/%g/%g y%g/%g/%g/%g z%g", Text(b.start).c_str(),
                Text(b.end).c_str(), static_cast<long long>(b.count), b.x.first, b.x.min, b.x.max,
                b.x.last, b.y.first, b.y.min, b.y.max, b.y.last, b.z.last);
  return buf;
}

std::vector<std::string> Summaries(const Result<SeriesBucketList>& got) {
  // A failed query is reported here but does not stop the test, which gets an empty vector; that
  // is why callers assert the size before they index. No list gives an empty vector too.
  EXPECT_TRUE(got.ok()) << got.status().message();
  std::vector<std::string> out;
  if (got.ok() && got.value())
    for (const SeriesBucket& b : *got.value()) out.push_back(Summary(b));
  return out;
}

TEST_F(StoreTest, SeriesBucketsHoldFirstLowestHighestAndLast) {
  // Sensor 5 every 10 s from 10:00:00 to 10:10:00 inclusive; x climbs, y has
  // one spike in the third minute; sensor 6 and readings outside the window
  // stay out.
  for (int k = 0; k <= 60; ++k) {
    // Six readings a minute: k = 15 falls at 10:02:30 and k = 60 at 10:10:00. In thousandths, x
    // climbs by 1.0 a step and y falls by 0.001, except for the spike of 9.0.
    Insert(5, k * 1000, k == 15 ? 9000 : -k, 2000, At(10, k / 6, k % 6 * 10));
  }
  Insert(6, 1, 1, 1, At(10, 5));
  // One second before the window, and the next row one second after it: either one would show as a
  // wrong count or a 0.077 among the figures.
  Insert(5, 77, 77, 77, At(9, 59, 59));
  Insert(5, 77, 77, 77, At(10, 10, 1));
  auto got = Summaries(GetSensorSeries(5, 10, At(10, 0), At(10, 10)));
  ASSERT_EQ(got.size(), 10u);
  // Ten buckets over 600 seconds are a minute each. This one holds k = 0 to 5; k = 6, at exactly
  // 10:01:00, already belongs to the next, so a bucket includes its start but not its end.
  EXPECT_EQ(got[0], "2026-03-01 10:00:00-2026-03-01 10:01:00 n6 x0/0/5/5 y0/-0.005/0/-0.005 z2");
  // k = 12 to 17: the spike appears only as the highest y, while first, lowest and last come from
  // the falling line.
  EXPECT_EQ(got[2], "2026-03-01 10:02:00-2026-03-01 10:03:00 n6 x12/12/17/17 y-0.012/-0.017/9/-0.017 z2");
  // The window's end belongs to the last bucket.
  EXPECT_EQ(got[9], "2026-03-01 10:09:00-2026-03-01 10:10:00 n7 x54/54/60/60 y-0.054/-0.06/-0.054/-0.06 z2");

  // Empty buckets are left out; bounds are inclusive.
  testDb().Truncate();
  Insert(5, 1000, 0, 0, At(10, 0));
  Insert(5, 2000, 0, 0, At(10, 10));
  got = Summaries(GetSensorSeries(5, 10, At(10, 0), At(10, 10)));
  ASSERT_EQ(got.size(), 2u);
  // 44 characters cover both times, the count and the x that follows, so the bounds and the count
  // are compared but not the values.
  EXPECT_EQ(got[0].substr(0, 44), "2026-03-01 10:00:00-2026-03-01 10:01:00 n1 x");
  EXPECT_EQ(got[1].substr(0, 44), "2026-03-01 10:09:00-2026-03-01 10:10:00 n1 x");
}

TEST_F(StoreTest, SeriesWindowDefaultsToTheHistoryAndIsNeverWiderThanASecondABucket) {
  // Inserted out of time order, so a series that followed the row ids would take 2 instead of 3 as
  // the last value.
  Insert(8, 1000, 0, 0, At(8, 0));
  Insert(8, 3000, 0, 0, At(9, 0));
  Insert(8, 2000, 0, 0, At(8, 40));
  // No bounds: from the oldest to the newest reading.
  auto got = Summaries(GetSensorSeries(8, 2, {}, {}));
  ASSERT_EQ(got.size(), 2u);
  // The history spans one hour, so two buckets are 30 minutes each. The readings at 08:40 and
  // 09:00 share the second one, the latter because it lies on the window's end.
  EXPECT_EQ(got[0], "2026-03-01 08:00:00-2026-03-01 08:30:00 n1 x1/1/1/1 y0/0/0/0 z0");
  EXPECT_EQ(got[1], "2026-03-01 08:30:00-2026-03-01 09:00:00 n2 x2/2/3/3 y0/0/0/0 z0");
  // Only a start: up to the newest reading.
  got = Summaries(GetSensorSeries(8, 1, At(8, 30), {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "2026-03-01 08:30:00-2026-03-01 09:00:00 n2 x2/2/3/3 y0/0/0/0 z0");
  // 10,000 buckets over 60 seconds: 60 buckets of one second.
  Result<SeriesBucketList> fine = GetSensorSeries(8, 10000, At(8, 59), At(9, 0));
  ASSERT_TRUE(fine.ok() && fine.value());
  // The only reading in the window is at its end, 09:00:00, so it falls into the last one-second
  // bucket; the other 59 are empty and left out.
  ASSERT_EQ(fine.value()->size(), 1u);
  EXPECT_EQ(Text(fine.value()->front().start), "2026-03-01 08:59:59");
  // A window of one instant is one bucket.
  got = Summaries(GetSensorSeries(8, 1000, At(9, 0), At(9, 0)));
  // Start and end are equal, and the bucket reports them so instead of being widened to a second.
  EXPECT_EQ(got, std::vector<std::string>{
                     "2026-03-01 09:00:00-2026-03-01 09:00:00 n1 x3/3/3/3 y0/0/0/0 z0"});
}

TEST_F(StoreTest, SeriesWithNothingToShowIsNoList) {
  Insert(8, 1000, 0, 0, At(8, 0));
  // In turn: a sensor without readings, a start after the end, and a window that opens a minute
  // after the only reading.
  for (auto [sensor, start, end] : {std::tuple{9, DateTime{}, DateTime{}},
                                    std::tuple{8, At(9, 0), At(8, 0)},
                                    std::tuple{8, At(8, 1), At(9, 0)}}) {
    Result<SeriesBucketList> got = GetSensorSeries(sensor, 1000, start, end);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_FALSE(got.value().has_value());
  }
  // The other fields stay set, so this is not the default DateTime that stands for an open bound,
  // and it is refused instead of being ignored.
  DateTime yearZero = At(8, 0);
  yearZero.year = 0;
  Result<SeriesBucketList> bad = GetSensorSeries(8, 1000, yearZero, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "year is not in the range [1, 9999]: 0");
}

TEST_F(StoreTest, SeriesFirstAndLastFollowTimeThenRowId) {
  // One second, inserted 3 then 1 then 2: the first is the lowest row id, the last the highest.
  Insert(4, 3000, 0, 0, At(12, 0));
  Insert(4, 1000, 0, 0, At(12, 0));
  Insert(4, 2000, 0, 0, At(12, 0));
  auto got = Summaries(GetSensorSeries(4, 1, At(12, 0), At(12, 0)));
  ASSERT_EQ(got.size(), 1u);
  // First 3 and last 2 follow the insert order, lowest 1 and highest 3 the values. The space at
  // the end of the pattern closes the last number, so 2.5 would not match.
  EXPECT_THAT(got[0], HasSubstr("n3 x3/1/3/2 "));
  // The extremes of 64 bits pass through the summary texts.
  Insert(4, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0,
         At(11, 59));
  // The window now takes in the row at 11:59 and, as a single bucket, all four readings. The
  // extreme row is the oldest, so it supplies the first values as well as the lowest x and the
  // highest y.
  got = Summaries(GetSensorSeries(4, 1, At(11, 59), At(12, 0)));
  ASSERT_EQ(got.size(), 1u);
  // The lowest 64-bit integer, about -9.22337e18 thousandths, reads as -9.22337e+15.
  EXPECT_THAT(got[0], HasSubstr("n4 x-9.22337e+15/-9.22337e+15/3/2 y9.22337e+15/0/9.22337e+15/0"));
}

TEST_F(StoreTest, LatestIsTheNewestReadingOfEverySensorInOrder) {
  Result<SensorDataList> none = GetLatestSensorData();
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(none.value().has_value());

  const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = kMaxLimit;
  // Inserted neither by sensor nor by time. Sensor 2 gets its 09:00 row before its 08:30 row, so
  // the newest timestamp has to win over the highest row id.
  Insert(kMax, 1, 0, 0, At(8, 0));
  Insert(2, 1, 0, 0, At(8, 0));
  Insert(2, 2, 0, 0, At(9, 0));
  Insert(2, 3, 0, 0, At(8, 30));
  Insert(kMin, 1, 0, 0, At(7, 0));
  Insert(3, 1, 0, 0, At(9, 0));  // two readings in the newest second: the later row wins
  Insert(3, 2, 0, 0, At(9, 0));
  Result<SensorDataList> got = GetLatestSensorData();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(Keys(got.value()),
            (std::vector<std::string>{std::to_string(kMin) + "@2026-03-01 07:00:00",
                                      "2@2026-03-01 09:00:00", "3@2026-03-01 09:00:00",
                                      std::to_string(kMax) + "@2026-03-01 08:00:00"}));
  // Index 1 is sensor 2: 0.002 is its 09:00 row, where picking by row id would give 0.003. Sensor
  // 3, at index 2, shows the later of its two equal timestamps, which Keys alone cannot tell
  // apart.
  EXPECT_EQ(got.value()->at(1).X, 0.002);
  EXPECT_EQ(got.value()->at(2).X, 0.002);
}

// Both reads stay inside idx_sensor_time: no row of the table is read.
TEST_F(StoreTest, SeriesAndLatestReadOnlyTheCoveringIndex) {
  // 20 sensors reporting in the same seconds, as devices do: a timestamp
  // alone is 20 times less selective than a sensor's. (With a timestamp
  // of its own per row the two indexes would tie, and which one the plan
  // takes would hang on the statistics of the moment.)
  for (int k = 0; k < 2000; ++k) {
    // Integer division first, so 20 consecutive rows, one for each sensor, share a second. The 100
    // groups are 7 seconds apart and end at 00:11:33, well inside the three-hour window queried
    // below.
    const int t = k / 20 * 7;
    Insert(k % 20, k, -k, k, At(t / 3600, t / 60 % 60, t % 60));
  }
  // The plan from statistics of these rows, not of whatever the database's
  // background update had counted so far.
  testDb().Query("ANALYZE TABLE sensor_data");
  // The text and arguments come from the store's own builder, so the plan examined is that of the
  // real statement and not of a copy that could drift from it.
  Result<store::Query> series =
      store::BuildSeriesQuery(7, At(0, 0), At(3, 0), store::PlanSeries(At(0, 0), At(3, 0), 1000));
  ASSERT_TRUE(series.ok());
  std::string text;
  size_t arg = 0;
  // EXPLAIN is sent as plain text, so each placeholder is replaced by its argument in order:
  // integers bare, texts in quotes. at() throws if there are more placeholders than arguments.
  for (char c : series->text) {
    if (c != '?') {
      text += c;
      continue;
    }
    const store::QueryArgument& a = series->args.at(arg++);
    if (const int64_t* v = std::get_if<int64_t>(&a)) text += std::to_string(*v);
    else text += "'" + std::get<std::string>(a) + "'";
  }
  for (const std::string& q : {text, std::string(store::kLatestText)}) {
    SCOPED_TRACE(q);
    for (const TestDb::Row& row : testDb().Query("EXPLAIN " + q)) {
      // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
      ASSERT_EQ(row.size(), 10u);
      std::string line;
      for (const auto& f : row) line += (f ? *f : "NULL") + " | ";
      std::printf("plan: %s\n", line.c_str());
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test. Such a row reads the result of an inner query, which has plan rows of its
      // own.
      if (row[2] && row[2]->rfind("<derived", 0) == 0) continue;  // the derived table itself
      // Asked of each remaining step, since a single one outside the index would be enough to read
      // rows of the table.
      EXPECT_EQ(row[5].value_or(""), "idx_sensor_time") << line;
      EXPECT_THAT(row[9].value_or(""), HasSubstr("Using index")) << line;
    }
  }
}
