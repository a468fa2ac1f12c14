// The store's pure pieces: settings, thousandths, date-time arguments and the
// reading statements with their arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status_matchers.h"
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "db.h"

using store::QueryArgument;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Compared byte for byte with the built text, so the indents, the spaces before the line feeds and
// the missing space at the end all count. The pieces appended later begin with their own space.
const std::string kOneSensor =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE sensor_id = ?";
// The condition that is true for every row lets a bound be appended as " AND ..." in the same way
// as after the sensor condition, whether or not a sensor was named.
const std::string kAllSensors =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE 1=1";

// Each bound adds its condition and its argument together, so the arguments follow the order of
// the question marks: sensor, start, end, and the limit last. With all sensors and a start only,
// that leaves two arguments, the start's text and 500.
TEST(ReadingsQueryTest, TextsAndArgumentsForEveryBoundCombination) {
  // The lengths pin the two base texts themselves. An edit or a reformatting that changes the
  // number of blanks in these strings stops the test here, before any case is compared.
  ASSERT_EQ(kOneSensor.size(), 150u);
  ASSERT_EQ(kAllSensors.size(), 140u);
  // A default DateTime is the zero instant, which the builder takes as "no bound": it adds neither
  // a condition nor an argument.
  const DateTime none;
  // This bound has a time of day and is expected as "2025-05-01 10:20:30", while the end below
  // falls on midnight and is expected as the bare date "2025-05-02".
  const DateTime start = MakeDateTime(2025, 5, 1, 10, 20, 30);
  const DateTime end = MakeDateTime(2025, 5, 2);
  struct Case {
    const char* name;
    // Only an empty optional means all sensors. Sensor 0 is an id like others, and the "both" case
    // uses it so that a test for zero in place of has_value would show up.
    std::optional<int64_t> sensor;
    DateTime start, end;
    std::string text;
    std::vector<QueryArgument> args;
  };
  const std::string order = " ORDER BY timestamp DESC LIMIT ?";
  const Case cases[] = {
      {"one sensor, no bounds", 7, none, none, kOneSensor + order, {int64_t{7}, int64_t{500}}},
      {"one sensor, end only",
       7,
       none,
       end,
       kOneSensor + " AND timestamp <= ?" + order,
       {int64_t{7}, std::string("2025-05-02"), int64_t{500}}},
      {"one sensor, both",
       0,
       start,
       end,
       kOneSensor + " AND timestamp >= ? AND timestamp <= ?" + order,
       {int64_t{0}, std::string("2025-05-01 10:20:30"), std::string("2025-05-02"), int64_t{500}}},
      {"all sensors, no bounds", std::nullopt, none, none, kAllSensors + order, {int64_t{500}}},
      {"all sensors, start only",
       std::nullopt,
       start,
       none,
       kAllSensors + " AND timestamp >= ?" + order,
       {std::string("2025-05-01 10:20:30"), int64_t{500}}},
      {"all sensors, both",
       std::nullopt,
       start,
       end,
       kAllSensors + " AND timestamp >= ? AND timestamp <= ?" + order,
       {std::string("2025-05-01 10:20:30"), std::string("2025-05-02"), int64_t{500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<store::Query> q = store::BuildReadingsQuery(c.sensor, 500, c.start, c.end);
    ASSERT_THAT(q, IsOk());
    EXPECT_EQ(q->text, c.text);
    EXPECT_EQ(q->args, c.args);
  }
}

// The builder neither clamps nor refuses a limit: 0, -5 and the largest int64 come out as they
// went in. A caller that needs a sensible range has to see to it before this call.
TEST(ReadingsQueryTest, LimitPassedUnchanged) {
  for (int64_t limit : {int64_t{1}, int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(limit);
    Result<store::Query> q = store::BuildReadingsQuery(std::nullopt, limit, {}, {});
    ASSERT_TRUE(q.ok());
    // The braces make a list of one argument, the limit. It is the only one because there is no
    // sensor and both bounds are the zero instant.
    EXPECT_EQ(q->args, std::vector<QueryArgument>{limit});
  }
}

// The year is checked after the offset is taken off, so a local year within 1 to 9999 can still
// fail. Either bound fails the whole query, and the message gives the UTC year without saying
// which bound it was.
TEST(ReadingsQueryTest, YearOutsideRangeFailsTheQuery) {
  struct Case {
    DateTime start, end;
    std::string error;
  };
  const Case cases[] = {
      {MakeDateTime(10000, 1, 1), {}, "year is not in the range [1, 9999]: 10000"},
      {{}, MakeDateTime(10000, 1, 1), "year is not in the range [1, 9999]: 10000"},
      // 0001-01-01 00:30 at +01:00 is half an hour before the earliest instant.
      {MakeDateTime(1, 1, 1, 0, 30, 0, 0, 3600), {}, "year is not in the range [1, 9999]: 0"},
      // 9999-12-31 23:30 at -01:00 is already in year 10000 in UTC.
      {{}, MakeDateTime(9999, 12, 31, 23, 30, 0, 0, -3600), "year is not in the range [1, 9999]: 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<store::Query> q = store::BuildReadingsQuery(3, 10, c.start, c.end);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.status().message(), c.error);
  }
}

// The text is as short as the UTC instant allows: midnight gives the date alone, whole seconds
// have no fraction, and a fraction loses its trailing zeros, so 500000000 ns becomes ".5" and 1000
// ns ".000001". The form is chosen after the offset is removed: 01:30 at 5400 s east is midnight
// in UTC and yields only "2025-01-01".
TEST(DateTimeArgumentTest, UtcTextForms) {
  struct Case {
    DateTime t;
    const char* text;
  };
  const Case cases[] = {
      {MakeDateTime(2025, 5, 1), "2025-05-01"},
      {MakeDateTime(2025, 5, 1, 0, 0, 1), "2025-05-01 00:00:01"},
      {MakeDateTime(2025, 5, 1, 23, 59, 59), "2025-05-01 23:59:59"},
      {MakeDateTime(2025, 5, 1, 0, 0, 0, 500000000), "2025-05-01 00:00:00.5"},
      {MakeDateTime(2025, 5, 1, 8, 9, 10, 123456789), "2025-05-01 08:09:10.123456789"},
      {MakeDateTime(2025, 5, 1, 8, 9, 10, 1000), "2025-05-01 08:09:10.000001"},
      {MakeDateTime(1, 1, 1, 0, 1), "0001-01-01 00:01:00"},
      {MakeDateTime(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"},
      // Offsets are taken off: these are the same instants in UTC.
      {MakeDateTime(2025, 1, 1, 1, 30, 0, 0, 5400), "2025-01-01"},
      {MakeDateTime(2024, 2, 28, 23, 0, 0, 0, -3600), "2024-02-29"},
      {MakeDateTime(2025, 3, 1, 0, 0, 0, 0, 28800), "2025-02-28 16:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> text = store::DateTimeArgument(c.t);
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(text.value(), c.text);
  }
}

// The instant decides, not the fields as written: 01:00 at one hour east is the zero instant,
// while 00:00 at the same offset lies an hour before it and is not. A single nanosecond or minute
// past it already counts as a real bound.
TEST(DateTimeArgumentTest, ZeroInstantIsNoBound) {
  EXPECT_TRUE(store::IsZeroInstant(DateTime{}));
  EXPECT_TRUE(store::IsZeroInstant(MakeDateTime(1, 1, 1, 1, 0, 0, 0, 3600)));
  EXPECT_FALSE(store::IsZeroInstant(MakeDateTime(1, 1, 1, 0, 0, 0, 1)));
  EXPECT_FALSE(store::IsZeroInstant(MakeDateTime(1, 1, 1, 0, 1)));
  EXPECT_FALSE(store::IsZeroInstant(MakeDateTime(1, 1, 1, 0, 0, 0, 0, 3600)));
}

// Doubles hold most decimal fractions inexactly, so the product with 1000 may land a hair off, as
// for 1.005; rounding to the nearest integer still gives 1005, where cutting off could give 1004.
// Exact halves go outwards: 0.0005 becomes 1 and -0.0005 becomes -1.
TEST(ThousandthsTest, RoundsHalfAwayFromZero) {
  struct Case {
    double value;
    int64_t thousandths;
  };
  const Case cases[] = {
      {1.001, 1001},
      {1.005, 1005},
      {-1.005, -1005},
      {12.345, 12345},
      {0.0009, 1},
      {-0.0009, -1},
      {0.0004, 0},
      {-0.0004, 0},
      {0.0005, 1},
      {-0.0005, -1},
      {0.123, 123},
      {-1.5, -1500},
      {2.0, 2000},
      {0.0, 0},
      {-0.0, 0},
      {9.999, 9999},
      {1e-300, 0},
      {123456789.123, 123456789123},
      {9007199254740992.0, 9007199254740992000},
      {-9007199254740992.0, -9007199254740992000},
      // The product rounds to exactly -2^63, which still fits.
      {-9223372036854776.0, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<int64_t> t = store::ToThousandths(c.value);
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t.value(), c.thousandths);
  }
}

// The range is lopsided, as int64 is: a product of -2^63 is accepted, but +2^63 is one more than
// the largest int64 and is refused. Infinities and NaN have no integer value and fail in the same
// way, as an error and not as some number.
TEST(ThousandthsTest, RefusesWhatDoesNotFitAndNamesTheValue) {
  struct Case {
    double value;
    const char* shown;
  };
  const Case cases[] = {
      {9223372036854775.808, "9223372036854776"},  // the product rounds to 2^63
      {-9223372036854780.0, "-9223372036854780"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Result<int64_t> t = store::ToThousandths(c.value);
    // The streamed value is evaluated only when the assertion fails, that is, when a result does
    // hold a value, so reading it here is in order.
    ASSERT_FALSE(t.ok()) << t.value();
    EXPECT_THAT(t.status().message(), HasSubstr(c.shown));
  }
}

// Settings are loaded through a lookup function, so these tests supply a map and leave the process
// environment alone. GoogleTest builds a new fixture for each test, so the map starts empty every
// time.
class SettingsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env_;
  Result<PoolOptions> Load() {
    // A null pointer means the variable is not set, which differs from one set to the empty
    // string. The returned pointer belongs to the string in env_ and holds only until that entry
    // is changed or removed.
    return store::LoadSettings([this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
  }
  std::string WriteTemp(const std::string& content) {
    // The test's name is part of the path, so tests running side by side do not overwrite each
    // other's file. Within one test each call reuses the same path and replaces the earlier
    // content.
    std::string path = ::testing::TempDir() + "/db_password_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Binary mode keeps line endings as given, which the line feed cases rely on. The unnamed
    // stream is destroyed at the end of this statement, so the content is flushed and the file
    // closed before the path is handed back.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// A password set to the empty string is a valid choice and loading succeeds; with neither password
// variable set it fails, as the "no password" case shows. The other values are what applies when
// their variables are absent.
TEST_F(SettingsTest, DefaultsWithAnExplicitlyEmptyPassword) {
  env_["VANTREL_DB_PASSWORD"] = "";
  Result<PoolOptions> o = Load();
  ASSERT_THAT(o, IsOk());
  EXPECT_EQ(o->user, "root");
  EXPECT_EQ(o->password, "");
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 3306u);
  EXPECT_EQ(o->database, "vantrel_db");
  EXPECT_EQ(o->maxOpen, 10);
  EXPECT_EQ(o->maxIdle, 5);
  EXPECT_EQ(o->lifetime, std::chrono::seconds(300));
}

TEST_F(SettingsTest, EveryVariableIsRead) {
  env_ = {{"VANTREL_DB_USER", "u"},
          {"VANTREL_DB_PASSWORD", "p w"},
          {"VANTREL_DB_HOST", "db.lan"},
          {"VANTREL_DB_PORT", "3307"},
          {"VANTREL_DB_NAME", "other"}};
  Result<PoolOptions> o = Load();
  ASSERT_THAT(o, IsOk());
  EXPECT_EQ(o->user, "u");
  EXPECT_EQ(o->password, "p w");
  EXPECT_EQ(o->host, "db.lan");
  EXPECT_EQ(o->port, 3307u);
  EXPECT_EQ(o->database, "other");
}

// Editors and echo end a file with one line feed, which is not part of the password. Nothing else
// is trimmed: of two line feeds one stays, and blanks and a carriage return stay too. An empty
// file gives an empty password, not an error.
TEST_F(SettingsTest, PasswordFileLosesOneTrailingLineFeedOnly) {
  struct Case {
    const char* content;
    const char* password;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {"secret\n\n", "secret\n"},
      {"", ""},
      {"\n", ""},
      {" se cret \r\n", " se cret \r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    env_ = {{"VANTREL_DB_PASSWORD_FILE", WriteTemp(c.content)}};
    Result<PoolOptions> o = Load();
    ASSERT_THAT(o, IsOk());
    EXPECT_EQ(o->password, c.password);
  }
}

TEST_F(SettingsTest, PasswordVariableWinsOverTheFile) {
  env_ = {{"VANTREL_DB_PASSWORD", "direct"}, {"VANTREL_DB_PASSWORD_FILE", WriteTemp("file\n")}};
  Result<PoolOptions> o = Load();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->password, "direct");
}

// Each message has to name the variable or file at fault along with the offending value, and yet
// must not show the password. "33o6" has a letter in it and is refused whole, not read as 33;
// 65536 is one above the highest port.
TEST_F(SettingsTest, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"no password", {}, {"VANTREL_DB_PASSWORD", "VANTREL_DB_PASSWORD_FILE"}},
      {"password file missing",
       {{"VANTREL_DB_PASSWORD_FILE", "/nonexistent/pw"}},
       {"/nonexistent/pw", "No such file"}},
      {"port not a number",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_PORT", "33o6"}},
       {"VANTREL_DB_PORT", "33o6"}},
      {"port out of range",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_PORT", "65536"}},
       {"VANTREL_DB_PORT", "65536"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port cases carry a password as well, so that the port is the only thing wrong and the
    // check for a leaked password has something to find.
    env_ = c.env;
    Result<PoolOptions> o = Load();
    ASSERT_FALSE(o.ok());
    for (const std::string& m : c.mentions) EXPECT_THAT(o.status().message(), HasSubstr(m));
    EXPECT_THAT(o.status().message(), Not(HasSubstr("hunter2")));
  }
}

// The client's message decides what is added. A plain refusal of the user names where the password
// came from; a message about the database leads with the database's name instead; others get just
// the server. A host without its own port is shown with the configured one, so "db1,db2:3307"
// becomes "db1:3306,db2:3307", and an IPv6 literal gets brackets.
TEST_F(SettingsTest, FailureTextsNameTheServerAndWhereThePasswordCameFrom) {
  // Written once, before the table, because the expected text of the file case contains this very
  // path.
  const std::string file = WriteTemp("hunter2\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* message;  // the client's text
    std::string want;
  };
  const Case cases[] = {
      {"refused, defaults",
       {{"VANTREL_DB_PASSWORD", "hunter2"}},
       "Can't connect to server on '127.0.0.1' (115)",
       "Can't connect to server on '127.0.0.1' (115) (数据库服务器 127.0.0.1:3306)"},
      {"denied, password from the variable",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_HOST", "db.lan"},
        {"VANTREL_DB_PORT", "3307"}},
       "Access denied for user 'u'@'h' (using password: YES)",
       "Access denied for user 'u'@'h' (using password: YES) (数据库服务器 db.lan:3307; "
       "密码取自环境变量 VANTREL_DB_PASSWORD)"},
      {"denied, password from the file",
       {{"VANTREL_DB_PASSWORD_FILE", file}},
       "Access denied for user 'u'@'h' (using password: YES)",
       "Access denied for user 'u'@'h' (using password: YES) (数据库服务器 127.0.0.1:3306; "
       "密码取自文件 " + file + " (VANTREL_DB_PASSWORD_FILE))"},
      {"unknown database",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_NAME", "nodb"}},
       "Unknown database 'nodb'",
       "数据库 \"nodb\" 不存在 (数据库服务器 127.0.0.1:3306): Unknown database 'nodb'"},
      {"database closed to the user, or missing",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_NAME", "nodb"}},
       "Access denied for user 'u'@'h' to database 'nodb'",
       "数据库 \"nodb\" 不存在或此用户无权访问 (数据库服务器 127.0.0.1:3306): "
       "Access denied for user 'u'@'h' to database 'nodb'"},
      {"a host list",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_HOST", "db1,db2:3307"}},
       "Can't connect to server on 'db1' (115)",
       "Can't connect to server on 'db1' (115) (数据库服务器 db1:3306,db2:3307)"},
      {"IPv6 literal",
       {{"VANTREL_DB_PASSWORD", "hunter2"}, {"VANTREL_DB_HOST", "::1"}},
       "Lost connection to server during query",
       "Lost connection to server during query (数据库服务器 [::1]:3306)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    Result<PoolOptions> o = Load();
    ASSERT_TRUE(o.ok()) << o.status().message();
    // The context is built from the loaded settings and a lookup over the same env_, so env_ must
    // not change between the two calls, or the named source might not match the settings.
    const store::FailureContext context =
        store::FailureContextOf(o.value(), [this](const char* name) -> const char* {
          auto it = env_.find(name);
          return it == env_.end() ? nullptr : it->second.c_str();
        });
    const std::string text = store::DescribeFailure(c.message, context);
    EXPECT_EQ(text, c.want);
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
}

}  // namespace

TEST(SeriesPlanTest, EqualBucketsOfAtLeastASecondEndingAtTheWindowsEnd) {
  const DateTime start = MakeDateTime(2026, 3, 1);
  const DateTime end = MakeDateTime(2026, 3, 1, 0, 0, 10);
  // 10 s in 3 buckets: 3.333... s each, the last ending exactly at the end.
  store::SeriesPlan plan = store::PlanSeries(start, end, 3);
  EXPECT_EQ(plan.spanSeconds, 10);
  EXPECT_EQ(plan.count, 3);
  // Buckets count from 0, so this is the middle one, from 10/3 s to 20/3 s after the start. The
  // fractions are cut, not rounded: the end shows 666'666'666 ns, not 667.
  auto [s1, e1] = store::BucketBounds(start, plan, 1);
  EXPECT_EQ(s1.second, 3);
  EXPECT_EQ(s1.nanosecond, 333'333'333);
  EXPECT_EQ(e1.second, 6);
  EXPECT_EQ(e1.nanosecond, 666'666'666);
  EXPECT_EQ(store::BucketBounds(start, plan, 2).second, end);
  // More buckets than seconds: one a second.
  EXPECT_EQ(store::PlanSeries(start, end, 1000).count, 10);
  // One instant, and an end before the start: a single empty-width bucket.
  for (const DateTime& e : {start, DateTime{}}) {
    // The default DateTime is in year 1, long before the start. Such a window is treated like one
    // of no length, so callers still get one bucket and no division by a zero or negative span.
    plan = store::PlanSeries(start, e, 1000);
    EXPECT_EQ(plan.count, 1);
    EXPECT_EQ(store::BucketBounds(start, plan, 0), std::pair(start, start));
  }
  // Ten thousand years in 10,000 buckets: no overflow, the last ends on time.
  const DateTime first;  // 0001-01-01
  // The window is about 3.2e11 seconds. In nanoseconds that would be about 3.2e20, beyond the
  // int64 limit of about 9.2e18, so the bounds cannot be worked out in plain 64-bit nanoseconds.
  const DateTime last = MakeDateTime(9999, 12, 31);
  plan = store::PlanSeries(first, last, 10000);
  EXPECT_EQ(plan.count, 10000);
  EXPECT_EQ(store::BucketBounds(first, plan, 9999).second, last);
  EXPECT_EQ(store::BucketBounds(first, plan, 5000).first.year, 5000);
}

// Widths are rounded up, so the count can only shrink and stays within what was asked for. For the
// 7 days, 604,800 s in 1,000 buckets is 604.8 s each, rounded to 660 s; 916 of those fall 240 s
// short of the window, hence 917.
TEST(SeriesPlanTest, BucketsOfHalfAnHourOrMoreOverLongWindowsAreWholeHours) {
  struct Case {
    DateTime start, end;
    int64_t buckets, count, width;
  };
  const Case cases[] = {
      // 30 days in 1,000: 43.2 minutes become an hour, 720 buckets.
      {MakeDateTime(2025, 6, 1), MakeDateTime(2025, 7, 1), 1000, 720, 3600},
      // 7 days in 1,000: 10.08 minutes become 11.
      {MakeDateTime(2025, 6, 1), MakeDateTime(2025, 6, 8), 1000, 917, 660},
      // An hour in 2: two half hours (a short window stays in minutes).
      {MakeDateTime(2026, 3, 1, 8), MakeDateTime(2026, 3, 1, 9), 2, 2, 1800},
      // A year in 1,000: 8.76 hours become 9.
      {MakeDateTime(2025, 1, 1), MakeDateTime(2026, 1, 1), 1000, 974, 32400},
      // 5,001 minutes in 100: 50 minutes become an hour; in 200, 26 minutes stay.
      {MakeDateTime(2025, 1, 1), MakeDateTime(2025, 1, 4, 11, 21), 100, 84, 3600},
      {MakeDateTime(2025, 1, 1), MakeDateTime(2025, 1, 4, 11, 21), 200, 193, 1560},
  };
  for (const Case& c : cases) {
    const store::SeriesPlan plan = store::PlanSeries(c.start, c.end, c.buckets);
    EXPECT_EQ(plan.count, c.count) << c.buckets << " buckets from " << c.start.day;
    EXPECT_EQ(plan.widthSeconds, c.width) << c.buckets << " buckets from " << c.start.day;
    EXPECT_LE(plan.count, c.buckets);
  }
}

// Question marks are bound by position, so the start is passed twice, once for the bucket
// arithmetic and once as the lower bound. For an hour in 100 buckets the arguments are the last
// bucket's index 99, the start, the count 100, the span 3600, the sensor, then both bounds. A
// negative sensor id passes through unchanged.
TEST(SeriesPlanTest, QueryArgumentsInOrder) {
  const DateTime start = MakeDateTime(2026, 3, 1);
  const DateTime end = MakeDateTime(2026, 3, 1, 1);
  Result<store::Query> q = store::BuildSeriesQuery(-7, start, end, store::PlanSeries(start, end, 100));
  ASSERT_TRUE(q.ok());
  const std::vector<store::QueryArgument> want{int64_t{99}, std::string("2026-03-01"), int64_t{100},
                                               int64_t{3600}, int64_t{-7}, std::string("2026-03-01"),
                                               std::string("2026-03-01 01:00:00")};
  EXPECT_EQ(q->args, want);
  // The number of question marks must equal the number of arguments; an added condition has to
  // bring its argument at the matching place in the list.
  EXPECT_EQ(std::count(q->text.begin(), q->text.end(), '?'), 7);
}
