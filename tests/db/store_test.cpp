// The store's insert and three queries against the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "db.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

std::string Text(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

constexpr int64_t kMaxLimit = std::numeric_limits<int64_t>::max();

class StoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
  }
  void Insert(int64_t sensor, int64_t x, int64_t y, int64_t z, const DateTime& at) {
    testDb().Exec(
        "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) "
        "VALUES (" +
        std::to_string(sensor) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
        std::to_string(z) + ",'" + Text(at) + "')");
  }
  // The sensor numbers and timestamps of a result, in order.
  static std::vector<std::string> Keys(const SensorDataList& list) {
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
  const Case cases[] = {
      {1.001, "1001", 1.001},    {1.005, "1005", 1.005},  {-1.005, "-1005", -1.005},
      {12.345, "12345", 12.345}, {0.0009, "1", 0.001},    {-0.0009, "-1", -0.001},
      {0.0004, "0", 0.0},        {1.0044, "1004", 1.004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testDb().Truncate();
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
  Status s = SaveSensorData(1, 0.5, 1e19, 0.5);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("1e+19"));
  EXPECT_EQ(testDb().CountRows(), 0);
}

TEST_F(StoreTest, NoRowsGivesNoListNotAnEmptyOne) {
  for (const auto& [name, result] : {std::pair{"one sensor", GetSensorData(1, 500, {}, {})},
                                     std::pair{"all sensors", GetAllSensorData(500, {}, {})}}) {
    SCOPED_TRACE(name);
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result.value().has_value());
  }
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_THAT(ids, IsOk());
  EXPECT_FALSE(ids.value().has_value());

  Insert(1, 1, 2, 3, MakeDateTime(2025, 5, 1, 12));
  Result<SensorDataList> other = GetSensorData(2, 500, {}, {});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value().has_value());
  Result<SensorDataList> reversed = GetAllSensorData(500, MakeDateTime(2025, 5, 2), MakeDateTime(2025, 5, 1));
  ASSERT_TRUE(reversed.ok());
  EXPECT_FALSE(reversed.value().has_value());
}

TEST_F(StoreTest, BoundsAreInclusiveAndLimitsCount) {
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 1, 23, 59, 59));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 0, 0, 0));
  Insert(2, 0, 0, 0, MakeDateTime(2025, 5, 2, 10, 0, 0));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 11, 0, 0));
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 2, 12, 0, 0));
  Insert(2, 0, 0, 0, MakeDateTime(2025, 5, 3, 0, 0, 1));

  struct Case {
    const char* name;
    std::optional<int64_t> sensor;
    int64_t limit;
    DateTime start, end;
    std::vector<std::string> keys;
  };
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
  EXPECT_EQ(*ids.value(), (std::vector<int64_t>{1, 2}));
}

TEST_F(StoreTest, SensorNumbersAscendingAcrossTheWholeRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t id : {int64_t{5}, kMaxLimit, int64_t{0}, kMin, int64_t{-3}, int64_t{5}}) {
    ASSERT_TRUE(SaveSensorData(id, 1, 2, 3).ok());
  }
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_THAT(ids, IsOk());
  ASSERT_TRUE(ids.value());
  EXPECT_EQ(*ids.value(), (std::vector<int64_t>{kMin, -3, 0, 5, kMaxLimit}));
}

TEST_F(StoreTest, YearOutOfRangeFailsBeforeReading) {
  Insert(1, 0, 0, 0, MakeDateTime(2025, 5, 1));
  DateTime late = MakeDateTime(10000, 1, 1);
  Result<SensorDataList> one = GetSensorData(1, 500, {}, late);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message(), "year is not in the range [1, 9999]: 10000");
  Result<SensorDataList> all = GetAllSensorData(500, late, {});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().message(), "year is not in the range [1, 9999]: 10000");
}

TEST_F(StoreTest, ConcurrentCallersShareTenConnections) {
  constexpr int kThreads = 32, kEach = 25;
  std::atomic<int> failures{0}, peakOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!SaveSensorData(t, i * 0.001, 0, 0).ok()) ++failures;
        Result<SensorDataList> got = GetSensorData(t, 5, {}, {});
        if (!got.ok() || !got.value()) ++failures;
        for (int open = db->GetStats().open, p = peakOpen;
             open > p && !peakOpen.compare_exchange_weak(p, open);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peakOpen, 10);
  EXPECT_EQ(testDb().CountRows(), kThreads * kEach);
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_TRUE(ids.ok() && ids.value());
  EXPECT_EQ(ids.value()->size(), static_cast<size_t>(kThreads));
}

}  // namespace
