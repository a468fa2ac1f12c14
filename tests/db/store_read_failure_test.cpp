// Rows the store cannot read: a null, an integer beyond 64 bits, a timestamp
// that is no date-time. The real table is set aside while a looser one with
// the same name stands in for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "db.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

class StoreReadFailureTest : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Exec("RENAME TABLE sensor_data TO sensor_data_kept");
  }
  void TearDown() override {
    testDb().Exec("DROP TABLE IF EXISTS sensor_data");
    testDb().Exec("RENAME TABLE sensor_data_kept TO sensor_data");
  }
  // A stand-in table whose columns have the given types, holding `rows`
  // (each a parenthesised value list for the six columns).
  void StandIn(const std::string& idType, const std::string& sensorType,
               const std::string& valueType, const std::string& stampType,
               const std::vector<std::string>& rows) {
    testDb().Exec("CREATE TABLE sensor_data (id " + idType + ", sensor_id " + sensorType +
                 ", x_value " + valueType + ", y_value BIGINT, z_value BIGINT, timestamp " +
                 stampType + ")");
    for (const std::string& r : rows) testDb().Exec("INSERT INTO sensor_data VALUES " + r);
  }
};

TEST_F(StoreReadFailureTest, UnreadableRowFailsTheWholeReadNamingTheColumn) {
  // `column` is the part of the error text that names the column: its position counted from 1,
  // then its name. The timestamp, last of six, is therefore number 6.
  struct Case {
    const char* name;
    std::string idType, sensorType, valueType, stampType;
    std::vector<std::string> rows;
    std::string column;
  };
  // An hour newer than the null row in the first case. Results come newest first, so this row is
  // read before the bad one and must still not be returned.
  const std::string good = "(1, 1, 1, 2, 3, '2025-05-01 10:00:00')";
  // The large numbers fit their column types but not int64_t, which ends at 9223372036854775807:
  // the id is 2^64 - 1 and x is 10^20.
  const Case cases[] = {
      {"null x after a good row",
       "BIGINT",
       "BIGINT",
       "BIGINT NULL",
       "DATETIME",
       {good, "(2, 1, NULL, 2, 3, '2025-05-01 09:00:00')"},
       "第 3 列 \"x_value\""},
      {"null timestamp",
       "BIGINT",
       "BIGINT",
       "BIGINT",
       "DATETIME NULL",
       {"(2, 1, 1, 2, 3, NULL)"},
       "第 6 列 \"timestamp\""},
      {"id beyond 64 bits",
       "BIGINT UNSIGNED",
       "BIGINT",
       "BIGINT",
       "DATETIME",
       {"(18446744073709551615, 1, 1, 2, 3, '2025-05-01 10:00:00')"},
       "第 1 列 \"id\""},
      {"x beyond 64 bits",
       "BIGINT",
       "BIGINT",
       "DECIMAL(25,0)",
       "DATETIME",
       {"(1, 1, 100000000000000000000, 2, 3, '2025-05-01 10:00:00')"},
       "第 3 列 \"x_value\""},
      {"x not a number",
       "BIGINT",
       "BIGINT",
       "VARCHAR(10)",
       "DATETIME",
       {"(1, 1, 'abc', 2, 3, '2025-05-01 10:00:00')"},
       "第 3 列 \"x_value\""},
      {"timestamp not a date-time",
       "BIGINT",
       "BIGINT",
       "BIGINT",
       "VARCHAR(30)",
       {"(1, 1, 1, 2, 3, 'soon')"},
       "第 6 列 \"timestamp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testDb().Exec("DROP TABLE IF EXISTS sensor_data");
    StandIn(c.idType, c.sensorType, c.valueType, c.stampType, c.rows);
    // Every row belongs to sensor 1, so both read functions meet the same bad row.
    for (bool all : {false, true}) {
      SCOPED_TRACE(all ? "all sensors" : "one sensor");
      Result<SensorDataList> got =
          all ? GetAllSensorData(500, {}, {}) : GetSensorData(1, 500, {}, {});
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.status().message(), HasSubstr(c.column));
    }
  }
  // The pool is still usable afterwards.
  testDb().Exec("DROP TABLE IF EXISTS sensor_data");
  // Only the good row this time: a failed read must not leave anything behind that spoils the next
  // one.
  StandIn("BIGINT", "BIGINT", "BIGINT", "DATETIME", {good});
  Result<SensorDataList> got = GetSensorData(1, 500, {}, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got.value()->size(), 1u);
}

TEST_F(StoreReadFailureTest, ZeroDateTimeReadsAsTheZeroValue) {
  // A session variable holds for one connection, so it is set on testDb() before StandIn inserts
  // the zero date there.
  testDb().Exec("SET SESSION sql_mode = ''");
  StandIn("BIGINT", "BIGINT", "BIGINT", "DATETIME", {"(1, 1, 1, 2, 3, '0000-00-00 00:00:00')"});
  Result<SensorDataList> got = GetSensorData(1, 500, {}, {});
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got.value());
  EXPECT_TRUE(got.value()->front().Timestamp == DateTime{});
}

TEST_F(StoreReadFailureTest, SensorListFailsOnANullOrAnOversizedNumber) {
  for (const std::string& value : {std::string("NULL"), std::string("99999999999999999999")}) {
    SCOPED_TRACE(value);
    testDb().Exec("DROP TABLE IF EXISTS sensor_data");
    // Sensor 5 is readable, so one bad row among good ones is enough to fail the list. The message
    // says column 1 because the list query returns sensor_id first, although it is second in the
    // table.
    StandIn("BIGINT", "DECIMAL(25,0) NULL", "BIGINT", "DATETIME",
            {"(1, 5, 1, 2, 3, NOW())", "(2, " + value + ", 1, 2, 3, NOW())"});
    Result<SensorIDList> ids = GetAllSensorIDs();
    ASSERT_FALSE(ids.ok());
    EXPECT_THAT(ids.status().message(), HasSubstr("第 1 列 \"sensor_id\""));
  }
}

TEST_F(StoreReadFailureTest, MissingTableIsTheServersError) {
  Status s = SaveSensorData(1, 1, 2, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("sensor_data' doesn't exist"));
  Result<SensorDataList> got = GetAllSensorData(10, {}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), HasSubstr("sensor_data' doesn't exist"));
  Result<SensorIDList> ids = GetAllSensorIDs();
  ASSERT_FALSE(ids.ok());
  EXPECT_THAT(ids.status().message(), HasSubstr("sensor_data' doesn't exist"));
}

}  // namespace
