// The JSON API's handlers, their parameter parsers and the route table, with
// the store and the registry replaced by a backend of the test's own.
#include "api.h"
#include "statement_limit.h"
#include "cli.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "test_support.h"
#include "unused_backends.h"
#include "status_matchers.h"

namespace {

// Pins the grammar for numeric parameters: one optional sign, then ASCII decimal digits. Leading
// zeros do not count towards overflow, so 27 digits ending in 1 still give 1. Both ends of the
// int64 range are reached, and INT64_MIN needs care because its magnitude, 9223372036854775808,
// does not fit a positive int64.
TEST(ParseDecimalInt64, AcceptedTexts) {
  struct Row {
    const char* text;
    int64_t want;
  };
  const Row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"7", 7},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"000000000000000000000000001", 1},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1000000", 1000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<int64_t> r = ParseDecimalInt64(row.text);
    // Stops the test on an error, because the next line reads the value and an error result has
    // none.
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r.value(), row.want);
  }
}

// Near misses of the accepted grammar: no digits at all, blanks on either side, a second sign,
// other bases, separators, exponents, fractions and non-ASCII bytes. The last three numbers lie
// outside int64 and must be an error, not a value clamped to the nearest limit. The word "all" is
// refused here too, so a handler that accepts it has to test for it before parsing.
TEST(ParseDecimalInt64, RefusedTexts) {
  for (const char* text : {"", "+", "-", " 5", "5 ", "5x", "7a", "0x10", "1_000", "1e3", "1.0",
                           "+-5", "-+5", "--5", "++5", "all", "ALL", "\xef\xbc\x91",
                           "9223372036854775808", "-9223372036854775809",
                           "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDecimalInt64(text).ok());
  }
}

// The hour may have one or two digits, while the other fields have a fixed width. The February
// rows cover the leap year rule: 2024 divides by 4, 2000 divides by 400, and year 0 counts as a
// leap year as well. Year 0 is accepted here and is left for the store to refuse.
TEST(ParseMinuteDateTime, AcceptedTexts) {
  struct Row {
    const char* text;
    int year, month, day, hour, minute;
  };
  const Row rows[] = {
      {"2025-05-01T10:20", 2025, 5, 1, 10, 20},
      {"2025-05-01T7:05", 2025, 5, 1, 7, 5},
      {"2025-05-01T07:05", 2025, 5, 1, 7, 5},
      {"2025-05-01T0:00", 2025, 5, 1, 0, 0},
      {"2024-02-29T00:00", 2024, 2, 29, 0, 0},
      {"2000-02-29T23:59", 2000, 2, 29, 23, 59},
      {"9999-12-31T23:59", 9999, 12, 31, 23, 59},
      {"0000-02-29T12:00", 0, 2, 29, 12, 0},
      {"2025-04-30T12:00", 2025, 4, 30, 12, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<DateTime> r = ParseMinuteDateTime(row.text);
    ASSERT_THAT(r, IsOk());
    // The fields not set below keep their defaults, so the comparison also requires the parser to
    // leave the seconds, the nanoseconds and the offset untouched.
    DateTime want;
    want.year = row.year;
    want.month = row.month;
    want.day = row.day;
    want.hour = row.hour;
    want.minute = row.minute;
    EXPECT_EQ(r.value(), want);
  }
  // The first minute of year 1 is the empty date-time: no bound.
  EXPECT_TRUE(ParseMinuteDateTime("0001-01-01T00:00").value().IsZero());
}

// The text is read from left to right and the first fault is reported. In "20250-01-01T10:20" the
// first four digits are the year and the fifth stands where "-" belongs. In "T100:20" the hour
// takes two digits and the third stands where ":" belongs. The day is checked against the length
// of its month, so 1900-02-29 is refused because 1900 divides by 100 but not by 400.
TEST(ParseMinuteDateTime, RefusedTextsNameTheTextAndTheFault) {
  struct Row {
    const char* text;
    const char* fault;
  };
  const Row rows[] = {
      {"2025-05-01T10:20:30", "分钟后有多余的内容 \":30\""},
      {"2025-05-01T10:20Z", "分钟后有多余的内容 \"Z\""},
      {"2025-05-01T10:20+08:00", "分钟后有多余的内容 \"+08:00\""},
      {"2025-05-01T10:20 ", "分钟后有多余的内容 \" \""},
      {"2025-05-01t10:20", "日期后应为大写字母 \"T\""},
      {"2025-05-01 10:20", "日期后应为大写字母 \"T\""},
      {"2025-05-01", "日期后应为大写字母 \"T\""},
      {"2025-5-01T10:20", "月份应为两位数字"},
      {"2025-05-1T10:20", "日应为两位数字"},
      {"2025-02-30T10:20", "2025-02 没有第 30 天"},
      {"2023-02-29T10:20", "2023-02 没有第 29 天"},
      {"1900-02-29T10:20", "1900-02 没有第 29 天"},
      {"2025-04-31T10:20", "2025-04 没有第 31 天"},
      {"2025-01-00T10:20", "2025-01 没有第 0 天"},
      {"2025-13-01T10:20", "月份超出范围 01-12"},
      {"2025-00-01T10:20", "月份超出范围 01-12"},
      {"2025-01-01T24:00", "小时超出范围 0-23"},
      {"2025-01-01T10:60", "分钟超出范围 00-59"},
      {"2025-01-01T10:5", "分钟应为两位数字"},
      {"2025-01-01T:20", "小时应为一位或两位数字"},
      {"2025-01-01T100:20", "小时后应为 \":\""},
      {"2025-01-01T", "小时应为一位或两位数字"},
      {"25-01-01T10:20", "年份应为四位数字"},
      {"+025-01-01T10:20", "年份应为四位数字"},
      {" 2025-01-01T10:20", "年份应为四位数字"},
      {"20250-01-01T10:20", "年份后应为 \"-\""},
      {"", "年份应为四位数字"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<DateTime> r = ParseMinuteDateTime(row.text);
    ASSERT_FALSE(r.ok());
    // The whole message is compared, since the handlers append it unchanged to their log line for
    // a refused date.
    EXPECT_EQ(r.status().message(),
              std::string("无法解析时间 \"") + row.text + "\": " + row.fault);
  }
}

// --- refusals (no store call happens) --------------------------------------

struct Answer {
  // As the handler left it. A streamed body has not run yet at this point, so `body` is empty and
  // `stream` is still to be called.
  HttpResponse response;
  // What went to stderr during the handler call. Lines that a streamed body logs come later and
  // have to be captured separately.
  std::string log;
};

// One static object serves as the default argument of Call, so the reference stays valid for as
// long as the tests run.
ApiBackend& NoStore() {
  static NoStoreBackend backend;
  return backend;
}

// Runs a handler directly, without the router. Anything the router adds, such as the UTC offset
// header, is therefore absent, and the tests can compare exact header counts. The target is split
// into path and query here because the router is not there to do it.
Answer Call(ApiHandler handler, const std::string& target,
            ApiBackend& backend = NoStore()) {
  HttpRequest r;
  r.method = "GET";
  r.target = target;
  Result<RequestTarget> t = ParseRequestTarget(target);
  // EXPECT rather than ASSERT, because the ASSERT macros contain a plain return and do not compile
  // in a function that returns a value.
  EXPECT_TRUE(t.ok());
  r.rawPath = t->rawPath;
  r.path = t->path;
  r.rawQuery = t->rawQuery;
  Answer a;
  // GoogleTest allows one stderr capture at a time, so a caller must not have one open around
  // Call. The capture covers the handler alone, which lets tests count log lines exactly.
  testing::internal::CaptureStderr();
  handler(backend, a.response, r);
  a.log = testing::internal::GetCapturedStderr();
  return a;
}

// The parameters are checked in the order sensor, limit, start date, end date, and the first
// refusal ends the request: "sensor_id=x&limit=0" names only the sensor. Values are URL-decoded
// before parsing, so "+" becomes a space. That is why "limit=+5" is refused and logged as " 5",
// although ParseDecimalInt64 itself accepts "+5". The client gets the short message, while the log
// also holds the value and, for dates, the parser's fault.
TEST(HandleGetData, RefusedParametersAnswer400WithTheirLogLine) {
  struct Row {
    std::string query;
    std::string message;
    std::string logLine;
  };
  const std::string date = "无法解析时间 ";
  const Row rows[] = {
      {"sensor_id=ALL", "无效的传感器ID", "错误: 无效的传感器ID: ALL"},
      {"sensor_id=+all", "无效的传感器ID", "错误: 无效的传感器ID:  all"},
      {"sensor_id=%20all", "无效的传感器ID", "错误: 无效的传感器ID:  all"},
      {"sensor_id=7a", "无效的传感器ID", "错误: 无效的传感器ID: 7a"},
      {"sensor_id=9223372036854775808", "无效的传感器ID",
       "错误: 无效的传感器ID: 9223372036854775808"},
      {"sensor_id=x&limit=0", "无效的传感器ID", "错误: 无效的传感器ID: x"},
      {"limit=0", "无效的记录数限制", "错误: 无效的记录数限制: 0"},
      {"limit=-5", "无效的记录数限制", "错误: 无效的记录数限制: -5"},
      {"limit=+5", "无效的记录数限制", "错误: 无效的记录数限制:  5"},
      {"limit=99999999999999999999", "无效的记录数限制",
       "错误: 无效的记录数限制: 99999999999999999999"},
      {"sensor_id=all&limit=1.5&start_date=bad", "无效的记录数限制", "错误: 无效的记录数限制: 1.5"},
      {"start_date=2025-05-01T10:20:30", "无效的开始日期",
       "错误: 无效的开始日期: 2025-05-01T10:20:30, 无法解析时间 \"2025-05-01T10:20:30\": "
       "分钟后有多余的内容 \":30\""},
      {"start_date=2025-02-30T10:20&end_date=x", "无效的开始日期",
       "错误: 无效的开始日期: 2025-02-30T10:20, 无法解析时间 \"2025-02-30T10:20\": "
       "2025-02 没有第 30 天"},
      {"end_date=2025-05-01t10:20", "无效的结束日期",
       "错误: 无效的结束日期: 2025-05-01t10:20, 无法解析时间 \"2025-05-01t10:20\": "
       "日期后应为大写字母 \"T\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const std::string target = "/api/data?" + row.query;
    Answer a = Call(handleGetData, target);
    EXPECT_EQ(a.response.status, 400);
    EXPECT_EQ(a.response.body, row.message + "\n");
    ASSERT_NE(a.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*a.response.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(a.response.Header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*a.response.Header("X-Content-Type-Options"), "nosniff");
    // Exactly the two headers checked above, so a further header on refusals has to be added here
    // as well.
    EXPECT_EQ(a.response.headers.size(), 2u);
    // The request line, then only the first refusal.
    const std::string want = "接收到获取数据请求: " + target + "\n";
    EXPECT_NE(a.log.find(want), std::string::npos) << a.log;
    EXPECT_NE(a.log.find(row.logLine + "\n"), std::string::npos) << a.log;
    // Two newlines mean two complete lines, which shows that no second refusal and no success
    // count followed.
    EXPECT_EQ(std::count(a.log.begin(), a.log.end(), '\n'), 2) << a.log;
  }
}

// An empty registry is written as "[]", unlike the reading, series and latest lists, which are
// written as "null" when the backend has no list. This handler logs nothing on success.
TEST(HandleGetClients, AnEmptyRegistryIsAnEmptyArray) {
  Answer a = Call(handleGetClients, "/api/clients");
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(a.response.body, "[]\n");
  ASSERT_EQ(a.response.headers.size(), 1u);
  EXPECT_EQ(a.response.headers[0].first, "Content-Type");
  EXPECT_EQ(a.response.headers[0].second, "application/json");
  EXPECT_EQ(a.log, "");
}

// --- answers from the backend -----------------------------------------------

// Hands out what the test puts in and records how it was asked.
class FakeBackend final : public ApiBackend {
 public:
  // Used for Readings and for Series, so one vector type can record both. An empty sensorID stands
  // for all sensors, and a zero date for no bound on that side.
  struct ReadingsCall {
    std::optional<int64_t> sensorID;
    int64_t limit;
    DateTime startDate, endDate;
  };

  // Returns a copy of the prepared result whatever the limit or dates are, so repeated calls give
  // the same rows. Tests that need real filtering or paging use TableBackend instead.
  Result<SensorDataList> Readings(std::optional<int64_t> sensorID, int64_t limit,
                                  const DateTime& startDate, const DateTime& endDate) override {
    calls.push_back("readings");
    readingsCalls.push_back({sensorID, limit, startDate, endDate});
    return readings;
  }
  Result<SensorIDList> SensorIDs() override {
    calls.push_back("sensors");
    return sensorIDs;
  }
  std::vector<ClientSnapshotEntry> Clients() override {
    calls.push_back("clients");
    return clients;
  }
  Health CheckHealth() override {
    calls.push_back("health");
    return health;
  }
  std::string MetricsPage() override {
    calls.push_back("metrics");
    return "vantrel_chunks_received_total 3\n";
  }
  Result<SeriesBucketList> Series(int64_t sensorID, int64_t buckets, const DateTime& startDate,
                                  const DateTime& endDate) override {
    calls.push_back("series");
    seriesCalls.push_back({sensorID, buckets, startDate, endDate});
    return series;
  }
  Result<SensorDataList> Latest() override {
    calls.push_back("latest");
    return latest;
  }
  // Lets a test claim a registry size without building the entries. It leaves no mark in `calls`,
  // because the heavy read test expects that list to stay empty for a refused request, even though
  // the size has to be known to refuse it.
  size_t ClientCount() override { return clientCount ? *clientCount : clients.size(); }
  HeavyReadGate& HeavyReadAdmission() override { return gate; }

  Result<SensorDataList> readings = SensorDataList();
  Result<SeriesBucketList> series = SeriesBucketList();
  // Recorded in its own vector instead of in `calls`: the router test expects /api/series to leave
  // exactly one entry, "series", there.
  std::optional<Baseline> SensorBaseline(int64_t sensorID) override {
    baselineCalls.push_back(sensorID);
    return baseline;
  }

  // A default-constructed list is the "nothing matched" case and is written as null. Assigning a
  // Status instead makes the call fail.
  Result<SensorDataList> latest = SensorDataList();
  // While this is empty, the series answer carries null for "change" and "axis".
  std::optional<Baseline> baseline;
  std::vector<int64_t> baselineCalls;
  std::vector<ReadingsCall> seriesCalls;  // `limit` holds the bucket count
  Result<SensorIDList> sensorIDs = SensorIDList();
  std::vector<ClientSnapshotEntry> clients;
  Health health;
  std::vector<std::string> calls;
  std::vector<ReadingsCall> readingsCalls;
  // When unset, the size of `clients` is reported instead.
  std::optional<size_t> clientCount;
  // One heavy read at a time, and a short wait, so that a test holding the
  // place sees the refusal at once.
  HeavyReadGate gate{HeavyReadSettings{1, std::chrono::milliseconds(50)}};
};

// Checks for a plain 200 with exactly one header. The ASSERT in it returns from this helper only,
// so the calling test carries on after a failure.
void ExpectJson(const Answer& a, const std::string& body) {
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(a.response.body, body);
  ASSERT_EQ(a.response.headers.size(), 1u);
  EXPECT_EQ(a.response.headers[0].first, "Content-Type");
  EXPECT_EQ(a.response.headers[0].second, "application/json");
}

size_t Lines(const std::string& log) { return std::count(log.begin(), log.end(), '\n'); }

// Seconds east of UTC for the local zone at this moment, with daylight saving included. The router
// test turns it into the text it expects in the offset header.
int64_t LocalOffset() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

TEST(HandleGetData, PassesTheParametersAndWritesTheRows) {
  FakeBackend backend;
  // The members are in the order id, sensor, x, y, z, timestamp. The values show how numbers are
  // written: 2 without a fraction, -0.001 in full and 1e-7 with an exponent.
  SensorData a{42, 7, 0.123, -1.5, 2, MakeDateTime(2025, 5, 1, 10, 20, 30)};
  SensorData b{41, 7, 0, -0.001, 1e-7, MakeDateTime(2025, 5, 1, 10, 20, 29)};
  // A quarter of a second, expected as ".25": trailing zeros of the fraction are dropped, and a
  // whole second, as in the first row, has no fraction at all.
  b.Timestamp.nanosecond = 250'000'000;
  backend.readings = SensorDataList(std::vector<SensorData>{a, b});

  const std::string target =
      "/api/data?sensor_id=7&limit=2&start_date=2025-05-01T9:05&end_date=2025-05-01T10:21";
  Answer got = Call(handleGetData, target, backend);
  ExpectJson(got,
             R"([{"id":42,"sensor_id":7,"x":0.123,"y":-1.5,"z":2,"timestamp":"2025-05-01T10:20:30Z"},)"
             R"({"id":41,"sensor_id":7,"x":0,"y":-0.001,"z":1e-7,"timestamp":"2025-05-01T10:20:29.25Z"}])"
             "\n");
  ASSERT_EQ(backend.readingsCalls.size(), 1u);
  const FakeBackend::ReadingsCall& call = backend.readingsCalls[0];
  EXPECT_EQ(call.sensorID, std::optional<int64_t>(7));
  EXPECT_EQ(call.limit, 2);
  EXPECT_EQ(call.startDate, MakeDateTime(2025, 5, 1, 9, 5));
  EXPECT_EQ(call.endDate, MakeDateTime(2025, 5, 1, 10, 21));
  // The response carries a prepared log line for later use. Its text still contains the literal
  // "%v" here, and the count of two log lines below shows that it was not written during the call.
  ASSERT_TRUE(got.response.writeFailureLog.has_value());
  EXPECT_EQ(got.response.writeFailureLog->text(), "错误: 编码JSON失败: %v");
  EXPECT_NE(got.log.find("接收到获取数据请求: " + target + "\n"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("成功获取到 2 条数据记录\n"), std::string::npos) << got.log;
  EXPECT_EQ(Lines(got.log), 2u) << got.log;
}

TEST(HandleGetData, AllSensorsByDefaultAndNoRowsIsNull) {
  // A parameter that is present but empty counts as absent, so the last target gets the same
  // defaults as the first: all sensors, 500 rows and no date bounds.
  for (const char* target : {"/api/data", "/api/data?sensor_id=all", "/api/data?sensor_id=&limit="}) {
    SCOPED_TRACE(target);
    FakeBackend backend;  // no list: nothing matched
    Answer got = Call(handleGetData, target, backend);
    ExpectJson(got, "null\n");
    ASSERT_EQ(backend.readingsCalls.size(), 1u);
    EXPECT_EQ(backend.readingsCalls[0].sensorID, std::nullopt);
    EXPECT_EQ(backend.readingsCalls[0].limit, 500);
    EXPECT_TRUE(backend.readingsCalls[0].startDate.IsZero());
    EXPECT_TRUE(backend.readingsCalls[0].endDate.IsZero());
    EXPECT_NE(got.log.find("成功获取到 0 条数据记录\n"), std::string::npos) << got.log;
  }
}

TEST(HandleGetData, AStoreErrorAnswers500WithItsText) {
  FakeBackend backend;
  backend.readings = Status::Error("连接被拒绝");
  Answer got = Call(handleGetData, "/api/data?sensor_id=3", backend);
  EXPECT_EQ(got.response.status, 500);
  // The body has a full-width colon before the store's text while the log line below has an ASCII
  // colon and a space, so the two strings cannot be shared.
  EXPECT_EQ(got.response.body, "获取数据失败：连接被拒绝\n");
  EXPECT_NE(got.log.find("错误: 获取数据失败: 连接被拒绝\n"), std::string::npos) << got.log;
}

TEST(HandleGetSensors, WritesTheIdsOrTheStoreError) {
  FakeBackend backend;
  backend.sensorIDs = SensorIDList(std::vector<int64_t>{1, 5, 9});
  Answer got = Call(handleGetSensors, "/api/sensors", backend);
  ExpectJson(got, "[1,5,9]\n");
  EXPECT_NE(got.log.find("接收到获取传感器列表请求\n"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("成功获取到 3 个传感器ID\n"), std::string::npos) << got.log;
  EXPECT_EQ(Lines(got.log), 2u) << got.log;

  // The same backend is asked again with an error in place of the list, so the handler has to
  // consult the store on each request.
  backend.sensorIDs = Status::Error("no database");
  got = Call(handleGetSensors, "/api/sensors", backend);
  EXPECT_EQ(got.response.status, 500);
  EXPECT_EQ(got.response.body, "获取传感器ID失败：no database\n");
  EXPECT_NE(got.log.find("错误: 获取传感器ID失败: no database\n"), std::string::npos) << got.log;
}

// The members come out in alphabetical order, from "address" to "port". `open` is not set here and
// appears as false, so default values are written and not left out. A non-zero offset is written
// as "+08:00" where a zero one gives "Z".
TEST(HandleGetClients, WritesTheEntriesMembersByName) {
  FakeBackend backend;
  ClientSnapshotEntry e;
  e.address = "[2001:db8::1]:501";
  e.ip = "2001:db8::1";
  e.port = "501";
  e.lastSeen = MakeDateTime(2024, 5, 1, 8, 30, 0);
  e.lastSeen.utcOffsetSeconds = 8 * 3600;
  e.isOnline = true;
  e.lastSeenFormatted = "刚刚";
  backend.clients = {e};
  Answer got = Call(handleGetClients, "/api/clients", backend);
  ExpectJson(got,
             R"([{"address":"[2001:db8::1]:501","ip":"2001:db8::1","isOnline":true,)"
             R"("lastSeen":"2024-05-01T08:30:00+08:00","lastSeenFormatted":"刚刚","open":false,"port":"501"}])"
             "\n");
  EXPECT_EQ(got.log, "");
  EXPECT_EQ(backend.calls, std::vector<std::string>{"clients"});
}

TEST(MakeRouter, EachApiPathReachesItsHandlerAndTheBackend) {
  FakeBackend backend;
  NoAlarmsBackend alarms;
  // The router calls into this same backend object later, as the recorded calls show, so the
  // backend has to outlive it.
  const Router router = MakeRouter(backend, alarms);
  struct Row {
    const char* target;
    const char* call;
  };
  const Row rows[] = {
      {"/api/data?limit=1", "readings"},
      {"/api/sensors", "sensors"},
      {"/api/clients", "clients"},
      {"/healthz", "health"},
      {"/metrics", "metrics"},
      {"/api/series?sensor_id=1", "series"},
      {"/api/latest", "latest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    backend.calls.clear();
    // Only the method and the target are filled in, unlike in Call: Serve has to split the path
    // and query itself.
    HttpRequest r;
    r.method = "GET";
    r.target = row.target;
    HttpResponse w;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(router.Serve(w, r));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(backend.calls, std::vector<std::string>{row.call});
    // The route is the target without its query: "/api/data?limit=1" gives "/api/data". Without a
    // "?" find returns npos and substr keeps the whole text.
    EXPECT_EQ(w.route, std::string_view(row.target).substr(0, std::string_view(row.target).find('?')));
    ASSERT_NE(w.Header(kUtcOffsetHeader), nullptr);
    EXPECT_EQ(*w.Header(kUtcOffsetHeader), UtcOffsetText(LocalOffset()));
  }
  // The page and the redirect, as the HTTP figures file them.
  HttpRequest page;
  // No route has this path, so it falls to "/" and is counted there, which keeps unknown paths
  // from creating entries of their own.
  page.target = "/favicon.ico";
  HttpResponse w;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(router.Serve(w, page));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.route, "/");
  HttpRequest redirect;
  // The doubled slash makes the path unclean, so the answer is a redirect. It reaches no handler
  // and therefore has an empty route.
  redirect.target = "//healthz";
  HttpResponse moved;
  EXPECT_TRUE(router.Serve(moved, redirect));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.route, "");
  // The HTTP figures are kept by these patterns (more routes follow them).
  const std::vector<std::string> patterns = router.Patterns();
  // Guards the `begin() + 6` below, which would run past the end of a shorter list.
  ASSERT_GE(patterns.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.begin() + 6),
            (std::vector<std::string>{"/", "/api/data", "/api/sensors", "/api/clients",
                                      "/healthz", "/metrics"}));
  // Refusals carry the offset too.
  HttpRequest bad;
  bad.method = "GET";
  bad.target = "/api/series?sensor_id=all";
  HttpResponse refused;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(router.Serve(refused, bad));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.Header(kUtcOffsetHeader), nullptr);
}

// The sign belongs to the whole offset, and the hours and minutes come from its magnitude. For -(9
// h 30 min) = -34200 seconds, 34200 / 3600 gives 9 and the remaining 1800 seconds give 30, hence
// "-09:30".
TEST(UtcOffsetText, SignHoursAndMinutes) {
  EXPECT_EQ(UtcOffsetText(0), "+00:00");
  EXPECT_EQ(UtcOffsetText(8 * 3600), "+08:00");
  EXPECT_EQ(UtcOffsetText(13 * 3600), "+13:00");
  EXPECT_EQ(UtcOffsetText(-5 * 3600), "-05:00");
  EXPECT_EQ(UtcOffsetText(-(9 * 3600 + 30 * 60)), "-09:30");
  EXPECT_EQ(UtcOffsetText(5 * 3600 + 45 * 60), "+05:45");
}

// /api/series refuses what /api/data refuses, with the same texts, and
// besides a missing or "all" sensor and a bucket count outside 1..10000.
TEST(HandleGetSeries, RefusedParametersAnswer400WithTheirLogLine) {
  struct Row {
    std::string query;
    std::string message;
    std::string logLine;
  };
  // The order of checks is sensor, bucket count, start date, end date: "sensor_id=7a&buckets=0"
  // names the sensor, and "buckets=-3&start_date=bad" names the count. An empty query is refused
  // for its missing sensor, with nothing after the colon in the log line.
  const Row rows[] = {
      {"", "无效的传感器ID", "错误: 无效的传感器ID: "},
      {"sensor_id=all", "无效的传感器ID", "错误: 无效的传感器ID: all"},
      {"sensor_id=7a&buckets=0", "无效的传感器ID", "错误: 无效的传感器ID: 7a"},
      {"sensor_id=9223372036854775808", "无效的传感器ID",
       "错误: 无效的传感器ID: 9223372036854775808"},
      {"sensor_id=1&buckets=0", "无效的分组数", "错误: 无效的分组数: 0"},
      {"sensor_id=1&buckets=10001", "无效的分组数", "错误: 无效的分组数: 10001"},
      {"sensor_id=1&buckets=-3&start_date=bad", "无效的分组数", "错误: 无效的分组数: -3"},
      {"sensor_id=1&buckets=1e3", "无效的分组数", "错误: 无效的分组数: 1e3"},
      {"sensor_id=1&start_date=2025-05-01T10:20:30", "无效的开始日期",
       "错误: 无效的开始日期: 2025-05-01T10:20:30, 无法解析时间 \"2025-05-01T10:20:30\": "
       "分钟后有多余的内容 \":30\""},
      {"sensor_id=1&end_date=2025-13-01T10:20", "无效的结束日期",
       "错误: 无效的结束日期: 2025-13-01T10:20, 无法解析时间 \"2025-13-01T10:20\": "
       "月份超出范围 01-12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    FakeBackend backend;
    const std::string target = "/api/series?" + row.query;
    Answer a = Call(handleGetSeries, target, backend);
    EXPECT_EQ(a.response.status, 400);
    EXPECT_EQ(a.response.body, row.message + "\n");
    ASSERT_NE(a.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*a.response.Header("Content-Type"), "text/plain; charset=utf-8");
    // The parameters must be settled before the store is asked, so a refused request costs no
    // query.
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_NE(a.log.find("接收到获取曲线数据请求: " + target + "\n"), std::string::npos) << a.log;
    EXPECT_NE(a.log.find(row.logLine + "\n"), std::string::npos) << a.log;
    EXPECT_EQ(Lines(a.log), 2u) << a.log;
  }
}

TEST(HandleHealthz, OkAnswers200AndAFailure503WithTheReason) {
  FakeBackend backend;
  backend.health.uptimeSeconds = 42;
  Answer got = Call(handleHealthz, "/healthz", backend);
  EXPECT_EQ(got.response.status, 200);
  ASSERT_NE(got.response.Header("Content-Type"), nullptr);
  EXPECT_EQ(*got.response.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.response.body, R"({"status":"ok","database":"ok","uptime_seconds":42,"version":")" +
                                   std::string(Version()) + "\"}\n");
  EXPECT_EQ(got.log, "");

  backend.health.store = Status::Error("Can't connect to server on '127.0.0.1' (115) <x>");
  got = Call(handleHealthz, "/healthz", backend);
  EXPECT_EQ(got.response.status, 503);
  EXPECT_EQ(*got.response.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.response.body,
            R"({"status":"fail","database":"fail","database_error":"Can't connect to server on )"
            R"('127.0.0.1' (115) \u003cx\u003e","uptime_seconds":42,"version":")" +
                std::string(Version()) + "\"}\n");
  EXPECT_EQ(got.log, "");
}

TEST(HandleHealthz, WithASpoolItsLengthAndAFailingSpoolIs503) {
  FakeBackend backend;
  backend.health.uptimeSeconds = 7;
  // Setting the length is what brings the spool fields into the answer. The test above leaves it
  // unset and its body has none of them.
  backend.health.spoolLength = 12;
  Answer got = Call(handleHealthz, "/healthz", backend);
  EXPECT_EQ(got.response.status, 200);
  EXPECT_EQ(got.response.body,
            R"({"status":"ok","database":"ok","spool":"ok","spool_readings":12,"uptime_seconds":7,)"
            R"("version":")" + std::string(Version()) + "\"}\n");

  // The database answers, but readings that fail to store cannot be kept.
  backend.health.spool = Status::Error("暂存文件无法写入，读数正在丢失");
  got = Call(handleHealthz, "/healthz", backend);
  EXPECT_EQ(got.response.status, 503);
  EXPECT_EQ(got.response.body,
            R"({"status":"fail","database":"ok","spool":"fail","spool_error":"暂存文件无法写入，)"
            R"(读数正在丢失","spool_readings":12,"uptime_seconds":7,"version":")" +
                std::string(Version()) + "\"}\n");
}

TEST(HandleMetrics, ThePageInTheTextFormat) {
  FakeBackend backend;
  Answer got = Call(handleMetrics, "/metrics", backend);
  EXPECT_EQ(got.response.status, 200);
  ASSERT_NE(got.response.Header("Content-Type"), nullptr);
  EXPECT_EQ(*got.response.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(got.response.body, "vantrel_chunks_received_total 3\n");
  EXPECT_EQ(got.log, "");
}

TEST(HandleGetSeries, PassesTheParametersAndWritesTheBuckets) {
  FakeBackend backend;
  SeriesBucket b;
  b.start = MakeDateTime(2025, 5, 1, 10, 0);
  b.end = MakeDateTime(2025, 5, 1, 10, 0, 3);
  b.end.nanosecond = 600'000'000;
  b.count = 4;
  // The order is first, min, max, last, avg, as the expected text below shows.
  b.x = {0.123, -1.5, 2, 1.004, 0.40675};
  b.y = {0, 0, 0, 0, 0};
  b.z = {-0.001, -0.002, 1e-7, 7, 1.74925};
  backend.series = SeriesBucketList(std::vector<SeriesBucket>{b});
  // The smallest int64 as sensor and the largest bucket count allowed, to show that both limits
  // pass through to the backend unchanged.
  Answer got = Call(handleGetSeries,
                    "/api/series?sensor_id=-9223372036854775808&buckets=10000"
                    "&start_date=2025-05-01T10:00&end_date=2025-05-01T11:00",
                    backend);
  ExpectJson(got,
             R"([{"start":"2025-05-01T10:00:00Z","end":"2025-05-01T10:00:03.6Z","count":4,)"
             R"("x":{"first":0.123,"min":-1.5,"max":2,"last":1.004,"avg":0.40675},)"
             R"("y":{"first":0,"min":0,"max":0,"last":0,"avg":0},)"
             R"("z":{"first":-0.001,"min":-0.002,"max":1e-7,"last":7,"avg":1.74925},)"
             R"("change":null,"axis":null,"rate_per_day":null}])"
             "\n");
  ASSERT_EQ(backend.seriesCalls.size(), 1u);
  EXPECT_EQ(backend.seriesCalls[0].sensorID, std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(backend.seriesCalls[0].limit, 10000);
  EXPECT_EQ(backend.seriesCalls[0].startDate, MakeDateTime(2025, 5, 1, 10, 0));
  EXPECT_EQ(backend.seriesCalls[0].endDate, MakeDateTime(2025, 5, 1, 11, 0));
  EXPECT_NE(got.log.find("成功获取到 1 个数据分组\n"), std::string::npos) << got.log;
  // The baseline is asked for once per request, for the same sensor, even when there turns out to
  // be none.
  EXPECT_EQ(backend.baselineCalls, std::vector<int64_t>{INT64_MIN});

  // With a baseline each bucket says how far each axis moved and which most.
  backend.baseline = Baseline{1000, 5, 0};
  got = Call(handleGetSeries, "/api/series?sensor_id=4", backend);
  ExpectJson(got,
             R"([{"start":"2025-05-01T10:00:00Z","end":"2025-05-01T10:00:03.6Z","count":4,)"
             R"("x":{"first":0.123,"min":-1.5,"max":2,"last":1.004,"avg":0.40675},)"
             R"("y":{"first":0,"min":0,"max":0,"last":0,"avg":0},)"
             R"("z":{"first":-0.001,"min":-0.002,"max":1e-7,"last":7,"avg":1.74925},)"
             R"("change":{"x":0.004,"y":-0.005,"z":7},"axis":"z","rate_per_day":null}])"
             "\n");

  // Defaults: 1000 buckets over the whole history; nothing is null.
  FakeBackend empty;
  got = Call(handleGetSeries, "/api/series?sensor_id=3&buckets=&start_date=", empty);
  ExpectJson(got, "null\n");
  ASSERT_EQ(empty.seriesCalls.size(), 1u);
  EXPECT_EQ(empty.seriesCalls[0].limit, 1000);
  EXPECT_TRUE(empty.seriesCalls[0].startDate.IsZero());
  EXPECT_TRUE(empty.seriesCalls[0].endDate.IsZero());

  empty.series = Status::Error("year is not in the range [1, 9999]: 0");
  // The parser accepts year 0, so this request passes the parameter checks and the refusal comes
  // from the store. It is therefore a 500 with the store's text and not a 400.
  got = Call(handleGetSeries, "/api/series?sensor_id=3&start_date=0000-01-01T00:00", empty);
  EXPECT_EQ(got.response.status, 500);
  EXPECT_EQ(got.response.body, "获取数据失败：year is not in the range [1, 9999]: 0\n");
}

TEST(HandleGetLatest, WritesTheReadingsOrTheStoreError) {
  FakeBackend backend;
  // The largest int64 as sensor id has to come out digit for digit; passing through a double would
  // round it.
  backend.latest = SensorDataList(std::vector<SensorData>{
      {9, INT64_MAX, 1.25, 0, 1, MakeDateTime(2025, 5, 1, 10, 20, 30)}});
  Answer got = Call(handleGetLatest, "/api/latest", backend);
  ExpectJson(got,
             R"([{"id":9,"sensor_id":9223372036854775807,"x":1.25,"y":0,"z":1,)"
             R"("timestamp":"2025-05-01T10:20:30Z"}])"
             "\n");
  EXPECT_NE(got.log.find("接收到获取最新读数请求\n"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("成功获取到 1 个传感器的最新读数\n"), std::string::npos) << got.log;

  backend.latest = SensorDataList();
  ExpectJson(Call(handleGetLatest, "/api/latest", backend), "null\n");

  backend.latest = Status::Error("Table 'sensor_data' doesn't exist");
  got = Call(handleGetLatest, "/api/latest", backend);
  EXPECT_EQ(got.response.status, 500);
  EXPECT_EQ(got.response.body, "获取最新读数失败：Table 'sensor_data' doesn't exist\n");
  EXPECT_NE(got.log.find("错误: 获取最新读数失败: Table 'sensor_data' doesn't exist\n"),
            std::string::npos)
      << got.log;
}

}  // namespace

// --- /api/data in pages ------------------------------------------------------

namespace {

// Compares field by field from the year down, as std::tie orders tuples. The UTC offset is left
// out, so both values must be in the same offset, as the rows and bounds here are.
bool Before(const DateTime& a, const DateTime& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second, a.nanosecond) <
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second, b.nanosecond);
}

// A table of readings as the store reads it: newest first, the rows of one
// second in an order of its own each time (shuffled, or by id descending),
// the upper bound inclusive. Fails from its `failFrom`th call on.
class TableBackend final : public ApiBackend {
 public:
  // Ids and times rise together, `perSecond` ids to a second, starting at 10:00:00. With 2800 rows
  // and 7 per second, id 2800 gives s = 2799 / 7 = 399, which is 10:06:39, and that second holds
  // the ids 2794 to 2800.
  TableBackend(int rows, int perSecond, bool shuffleTies) : shuffle_(shuffleTies) {
    for (int id = 1; id <= rows; ++id) {
      const int s = (id - 1) / perSecond;
      rows_.push_back({id, 7, id / 1000.0, 0, 0, MakeDateTime(2025, 5, 1, 10 + s / 3600, s / 60 % 60, s % 60)});
    }
  }
  // The sensor is ignored, since all rows belong to sensor 7.
  Result<SensorDataList> Readings(std::optional<int64_t>, int64_t limit, const DateTime& startDate,
                                  const DateTime& endDate) override {
    // The counter is raised before the comparison, so failFrom = 1 fails the very first call and
    // the default 0 matches none.
    if (++calls == failFrom) return Status::Error("Lost connection to server during query");
    std::vector<SensorData> out;
    // The rows are stored oldest first, so walking backwards gives newest first and, within a
    // second, the highest id first. Both bounds keep a row that lies exactly on them, and a zero
    // bound is skipped.
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      if (!store::IsZeroInstant(endDate) && Before(endDate, it->Timestamp)) continue;
      if (!store::IsZeroInstant(startDate) && Before(it->Timestamp, startDate)) continue;
      out.push_back(*it);
    }
    // Rows of one second: newest id first, or shuffled.
    for (auto first = out.begin(); first != out.end();) {
      auto last = std::find_if(first, out.end(),
                               [&](const SensorData& d) { return !(d.Timestamp == first->Timestamp); });
      // The generator keeps its state between calls, so the same second comes back in another
      // order each time. Paging that relied on the order of ties would then repeat or lose rows.
      if (shuffle_) std::shuffle(first, last, random_);
      first = last;
    }
    // Cut after shuffling, so a page can end inside a second with a varying choice of its rows.
    // With 7 rows per second, a page of 500 holds 71 whole seconds (497 rows) and 3 of the next
    // one.
    if (static_cast<int64_t>(out.size()) > limit) out.resize(limit);
    if (out.empty()) return SensorDataList();
    return SensorDataList(std::move(out));
  }
  Result<SensorIDList> SensorIDs() override { return SensorIDList(); }
  std::vector<ClientSnapshotEntry> Clients() override { return {}; }
  Health CheckHealth() override { return {}; }
  std::string MetricsPage() override { return ""; }
  Result<SeriesBucketList> Series(int64_t, int64_t, const DateTime&, const DateTime&) override {
    return SeriesBucketList();
  }
  Result<SensorDataList> Latest() override { return SensorDataList(); }

  // Counts the Readings calls, so that a test can bound how often the store is asked.
  int calls = 0;
  int failFrom = 0;

 private:
  std::vector<SensorData> rows_;
  bool shuffle_;
  // A fixed seed makes a failing order come back on the next run.
  std::mt19937 random_{12345};
};

// The body a streamed response sends, and whether it ended complete.
std::pair<std::string, bool> StreamedBody(const HttpResponse& w) {
  std::string body;
  // Callers assert first that `stream` is set. The sink copies each piece, as a string_view need
  // not stay valid after the call, and returns true to ask for more. The result is false when the
  // body had to end early.
  const bool complete = w.stream([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  return {body, complete};
}

// Uses a pattern and not a JSON parser, so it also works on a body that breaks off in the middle.
// The brace in the pattern keeps "sensor_id" from matching. The ids are returned in the order they
// were sent.
std::vector<int64_t> IdsIn(const std::string& body) {
  std::vector<int64_t> ids;
  const std::regex id("\\{\"id\":([0-9]+),");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it)
    ids.push_back(std::stoll((*it)[1]));
  return ids;
}

}  // namespace

// A limit beyond one page streams the rows page by page, every row once,
// newest first, also where a page ends inside a second shared by many rows;
// the bytes are those of the whole answer, and the count is logged at the end.
TEST(HandleGetData, LargeLimitsStreamEveryRowOnceInPages) {
  struct Case {
    std::string limit;
    bool shuffle;
    int64_t rows;
  };
  // 2002 rows are exactly 286 seconds of 7, so the expected set of ids is the same however ties
  // are shuffled. 501 ends inside a second and is therefore tried without shuffling only; it is
  // the first limit beyond one page. The largest int64 as limit returns the 2800 rows there are.
  for (const Case& c : {Case{"2002", false, 2002}, Case{"2002", true, 2002},
                        Case{"9223372036854775807", true, 2800}, Case{"501", false, 501}}) {
    SCOPED_TRACE(c.limit + (c.shuffle ? " shuffled" : ""));
    TableBackend backend(2800, 7, c.shuffle);
    Answer got = Call(handleGetData, "/api/data?limit=" + c.limit, backend);
    ASSERT_TRUE(got.response.stream) << "not streamed";
    EXPECT_EQ(got.response.status, 200);
    EXPECT_EQ(got.response.body, "");
    // The stream logs its count while it runs, after Call has closed its own capture, so a second
    // one is needed.
    testing::internal::CaptureStderr();
    auto [body, complete] = StreamedBody(got.response);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(complete);
    EXPECT_NE(log.find("成功获取到 " + std::to_string(c.rows) + " 条数据记录\n"), std::string::npos) << log;
    std::vector<int64_t> ids = IdsIn(body);
    ASSERT_EQ(static_cast<int64_t>(ids.size()), c.rows);
    if (!c.shuffle) {
      // Ties by id descending: the whole answer is the ids 2800 down.
      TableBackend all(2800, 7, false);
      // One call for all the rows, encoded in one go, gives the bytes the pages must add up to.
      // This works without shuffling only, where ties have a fixed order.
      Result<SensorDataList> whole = all.Readings(std::nullopt, c.rows, {}, {});
      EXPECT_EQ(body, EncodeSensorDataJSON(whole.value()).value());
    }
    // Sorting puts equal ids next to each other for the check below. With the right number of ids,
    // no duplicates and the right first and last one, no id in the range can be missing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a row sent twice";
    // The newest c.rows rows, whole seconds here: ids 2800 - rows + 1 .. 2800.
    EXPECT_EQ(ids.front(), 2800 - c.rows + 1);
    EXPECT_EQ(ids.back(), 2800);
    // Per page at most two store calls: the rest of a second, then a page.
    EXPECT_LE(backend.calls, 2 * (c.rows / 500 + 2));
  }
}

// A failure before any row is still the whole 500; one after rows were sent
// ends the body broken (no closing bracket) with the failure's log line.
TEST(HandleGetData, AFailureAfterRowsWereSentEndsTheBodyBroken) {
  TableBackend before(2800, 7, false);
  before.failFrom = 1;
  Answer early = Call(handleGetData, "/api/data?limit=2000", before);
  // The first page is read before the response is decided, so a failure there can still choose the
  // status.
  EXPECT_FALSE(early.response.stream);
  EXPECT_EQ(early.response.status, 500);

  TableBackend after(2800, 7, false);
  // By the third call the first page and the rows of the second call have been sent, hence more
  // than 500 ids but fewer than the 2000 asked for.
  after.failFrom = 3;
  Answer got = Call(handleGetData, "/api/data?limit=2000", after);
  ASSERT_TRUE(got.response.stream);
  testing::internal::CaptureStderr();
  auto [body, complete] = StreamedBody(got.response);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(complete);
  EXPECT_GT(IdsIn(body).size(), 500u);
  EXPECT_LT(IdsIn(body).size(), 2000u);
  // The missing bracket leaves the JSON unfinished, so a client cannot take the rows it got for
  // the whole answer.
  EXPECT_EQ(body.find("]"), std::string::npos);
  EXPECT_NE(log.find("错误: 获取数据失败: Lost connection to server during query\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("成功获取到"), std::string::npos);
}

// --- heavy reads and statement time limits ---------------------------------

TEST(HeavyReads, WhileThePlaceIsTakenHeavyReadsAre503AndLightOnesAnswer) {
  FakeBackend backend;
  // The current minute in UTC, in the form ParseMinuteDateTime reads. With no end date the range
  // runs until now, so a start this recent makes a short range and a light read.
  const std::string today = [] {
    char buf[32];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M", &utc);
    return std::string(buf);
  }();
  struct Case {
    ApiHandler handler;
    std::string target;
    // The registry size to claim through FakeBackend::clientCount, without building the entries.
    size_t clients;
    bool heavy;
  } cases[] = {
      {handleGetData, "/api/data?limit=501", 0, true},
      {handleGetData, "/api/data?sensor_id=3&limit=1000000", 0, true},
      {handleGetData, "/api/data?limit=500", 0, false},
      {handleGetData, "/api/data", 0, false},
      {handleGetSeries, "/api/series?sensor_id=3", 0, true},  // from the first reading
      {handleGetSeries, "/api/series?sensor_id=3&start_date=2024-01-01T00:00&end_date=2025-01-01T00:00",
       0, true},
      {handleGetSeries, "/api/series?sensor_id=3&start_date=2025-01-01T00:00&end_date=2025-01-08T00:00",
       0, false},  // exactly seven days
      {handleGetSeries, "/api/series?sensor_id=3&start_date=2025-01-01T00:00&end_date=2025-01-08T00:01",
       0, true},
      {handleGetSeries, "/api/series?sensor_id=3&start_date=" + today, 0, false},  // until now
      {handleGetClients, "/api/clients", kHeavyRegistryEntries + 1, true},
      {handleGetClients, "/api/clients", kHeavyRegistryEntries, false},
      {handleGetSensors, "/api/sensors", 0, false},
      {handleGetLatest, "/api/latest", 0, false},
      {handleHealthz, "/healthz", 0, false},
      {handleMetrics, "/metrics", 0, false},
  };
  // Takes the gate's single place for the loop below. The ticket holds it until it is reset, so
  // `held` has to stay alive that long.
  HeavyReadGate::Ticket held = backend.gate.Enter();
  ASSERT_NE(held, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    backend.calls.clear();
    backend.clientCount = c.clients;
    Answer a = Call(c.handler, c.target, backend);
    if (c.heavy) {
      EXPECT_EQ(a.response.status, 503);
      EXPECT_EQ(a.response.body, "服务器繁忙，请稍后重试\n");
      ASSERT_NE(a.response.Header("Retry-After"), nullptr);
      EXPECT_EQ(*a.response.Header("Retry-After"), "1");
      EXPECT_EQ(*a.response.Header("Content-Type"), "text/plain; charset=utf-8");
      // The gate is passed before the store is touched, so a refused request adds no load to it.
      EXPECT_TRUE(backend.calls.empty()) << "the store was asked";
      // Compares addresses to find the first case, which works because the loop variable is a
      // reference to the array's element and not a copy.
      if (&c == &cases[0]) {  // the first refusal of the second is logged
        EXPECT_NE(a.log.find("错误: 服务器繁忙，重型查询等待 0.050 秒后被拒绝: " + c.target),
                  std::string::npos)
            << a.log;
      }
    } else {
      EXPECT_EQ(a.response.status, 200);
      EXPECT_FALSE(backend.calls.empty());
    }
  }
  const HeavyReadGate::Figures f = backend.gate.GetFigures();
  // One for each of the six cases marked heavy. The light ones do not pass through the gate, so
  // they appear in neither figure.
  EXPECT_EQ(f.refused, 6u);
  EXPECT_EQ(f.admitted, 1u);  // the test's own place
  EXPECT_EQ(f.waiting, 0);

  // Once the place is free, the same heavy reads are answered.
  held.reset();
  for (const Case& c : cases) {
    if (!c.heavy) continue;
    SCOPED_TRACE(c.target);
    backend.clientCount = c.clients;
    Answer a = Call(c.handler, c.target, backend);
    EXPECT_EQ(a.response.status, 200);
  }
  EXPECT_EQ(backend.gate.GetFigures().running, 0);  // each gave its place back
}


// A streamed answer keeps its place until its body is done with.
TEST(HeavyReads, AStreamedAnswerHoldsItsPlaceToTheEnd) {
  FakeBackend backend;
  // A page of exactly 500 rows with a limit of 1000, so the handler has a full first page and
  // answers with a stream. The stream is not run here; only the life of its place in the gate
  // matters.
  std::vector<SensorData> page(500);
  for (size_t i = 0; i < page.size(); ++i) {
    page[i].ID = static_cast<int64_t>(1000 - i);
    page[i].SensorID = 3;
    page[i].Timestamp = MakeDateTime(2025, 5, 1, 10, 0, static_cast<int>(59 - i % 60));
  }
  backend.readings = SensorDataList(page);
  // On the heap so that the response can be destroyed at a chosen point, while the test goes on to
  // look at the gate.
  auto answer = std::make_unique<Answer>(Call(handleGetData, "/api/data?limit=1000", backend));
  ASSERT_EQ(answer->response.status, 200);
  ASSERT_TRUE(answer->response.stream);
  // The handler has returned, yet the place is still taken: the response owns it and not the call.
  EXPECT_EQ(backend.gate.GetFigures().running, 1);
  Answer refused = Call(handleGetData, "/api/data?limit=1000", backend);
  EXPECT_EQ(refused.response.status, 503);
  // Destroying the response gives the place back even though its body was never sent, as happens
  // when a client goes away.
  answer.reset();
  EXPECT_EQ(backend.gate.GetFigures().running, 0);
}

// A timeout is told apart from other store errors: 503 rather than 500, a body with the limit
// alone, and the limit in seconds as Retry-After. The log line still says which read it was. A
// refusal by the heavy read gate is a 503 too, but its Retry-After is 1.
TEST(StatementTimeouts, AReadPastItsLimitAnswers503WithTheLimit) {
  struct Case {
    ApiHandler handler;
    const char* target;
    const char* logLine;
  } cases[] = {
      {handleGetData, "/api/data?sensor_id=3", "错误: 获取数据失败: 查询超时：超过 4 秒"},
      {handleGetSeries, "/api/series?sensor_id=3&start_date=2025-01-01T00:00&end_date=2025-01-02T00:00",
       "错误: 获取数据失败: 查询超时：超过 4 秒"},
      {handleGetSensors, "/api/sensors", "错误: 获取传感器ID失败: 查询超时：超过 4 秒"},
      {handleGetLatest, "/api/latest", "错误: 获取最新读数失败: 查询超时：超过 4 秒"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeBackend backend;
    // Every result is set to the timeout so that one setup serves all four handlers.
    backend.readings = store::StatementTimeoutError();
    backend.series = store::StatementTimeoutError();
    backend.sensorIDs = store::StatementTimeoutError();
    backend.latest = store::StatementTimeoutError();
    Answer a = Call(c.handler, c.target, backend);
    EXPECT_EQ(a.response.status, 503);
    EXPECT_EQ(a.response.body, "查询超时：超过 4 秒\n");
    ASSERT_NE(a.response.Header("Retry-After"), nullptr);
    EXPECT_EQ(*a.response.Header("Retry-After"), "4");
    EXPECT_EQ(*a.response.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(a.log.find(c.logLine), std::string::npos) << a.log;
  }
  // Any other store error stays a 500 without Retry-After.
  FakeBackend backend;
  backend.readings = Status::Error("Lost connection to server during query");
  Answer a = Call(handleGetData, "/api/data", backend);
  EXPECT_EQ(a.response.status, 500);
  EXPECT_EQ(a.response.Header("Retry-After"), nullptr);
}

namespace {

// The registry in pieces of `perPiece` entries, an empty piece (a stretch of
// free slots) after each.
class PiecedClients final : public ApiBackend {
 public:
  // The port rises with each entry, so the addresses stay distinct although the last part of the
  // IP repeats after 250 entries.
  PiecedClients(int entries, size_t perPiece) : perPiece_(perPiece) {
    for (int i = 0; i < entries; ++i) {
      ClientSnapshotEntry e;
      e.address = "192.0.2." + std::to_string(i % 250) + ":" + std::to_string(1000 + i);
      e.ip = "192.0.2." + std::to_string(i % 250);
      e.port = std::to_string(1000 + i);
      e.lastSeen = MakeDateTime(2024, 5, 1, 8, 30, i % 60);
      e.lastSeenFormatted = "刚刚";
      all.push_back(e);
    }
  }
  Result<SensorDataList> Readings(std::optional<int64_t>, int64_t, const DateTime&,
                                  const DateTime&) override {
    return SensorDataList();
  }
  Result<SensorIDList> SensorIDs() override { return SensorIDList(); }
  std::vector<ClientSnapshotEntry> Clients() override { return all; }
  void ClientsPiece(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) override {
    ++pieces;
    // Even steps hand out the next perPiece entries, odd ones nothing.
    if (walk.nextSlot % 2 == 0) {
      // `nextSlot` serves as a step counter here. With 10 entries per piece, step 4 gives begin =
      // 4 / 2 * 10 = 20 and end = 30, or the size of the list if that is smaller. A caller has to
      // stop once `done` is set, or begin would run past the end.
      const size_t begin = walk.nextSlot / 2 * perPiece_;
      const size_t end = std::min(all.size(), begin + perPiece_);
      out.insert(out.end(), all.begin() + static_cast<long>(begin),
                 all.begin() + static_cast<long>(end));
      // Set together with the last entries and not one step later, so a registry that just fits
      // one piece is known to be complete at once.
      walk.done = end == all.size();
    }
    // The position lives in the caller's walk and not in the backend, so a walk can pause between
    // pieces and others can run beside it.
    ++walk.nextSlot;
  }
  Health CheckHealth() override { return {}; }
  std::string MetricsPage() override { return ""; }
  Result<SeriesBucketList> Series(int64_t, int64_t, const DateTime&, const DateTime&) override {
    return SeriesBucketList();
  }
  Result<SensorDataList> Latest() override { return SensorDataList(); }

  // Public so that a test can change an entry after construction, and can encode the whole list as
  // the expected answer.
  std::vector<ClientSnapshotEntry> all;
  // Counts the empty pieces as well as the filled ones.
  int pieces = 0;

 private:
  size_t perPiece_;
};

}  // namespace

// A registry beyond one piece is streamed piece by piece, with the bytes of
// the whole answer; one that fits a piece is answered whole, as before.
TEST(HandleGetClients, ALargeRegistryIsStreamedInPieces) {
  // 10 entries fill one piece exactly and must still be answered whole. 2500 entries make 250
  // filled pieces with empty ones in between, which must not leave stray commas or end the walk
  // early.
  for (int entries : {1, 7, 10, 2500}) {
    SCOPED_TRACE(entries);
    PiecedClients backend(entries, 10);
    Answer got = Call(handleGetClients, "/api/clients", backend);
    EXPECT_EQ(got.response.status, 200);
    const std::string whole = EncodeClientsJSON(backend.all).value();
    if (entries <= 10) {
      EXPECT_FALSE(got.response.stream);
      EXPECT_EQ(got.response.body, whole);
      continue;
    }
    ASSERT_TRUE(got.response.stream) << "not streamed";
    EXPECT_EQ(backend.pieces, 1);  // only the first piece before the status line
    auto [body, complete] = StreamedBody(got.response);
    EXPECT_TRUE(complete);
    EXPECT_EQ(body, whole);
  }
}

// An entry that cannot be encoded in a later piece ends the body broken,
// with the failure's log line.
TEST(HandleGetClients, AnEntryThatCannotBeEncodedLaterEndsTheBodyBroken) {
  PiecedClients backend(30, 10);
  // With 10 entries per piece, entry 25 falls in the third, so the first piece encodes and the
  // response has become a stream before the failure is met. The year 10000 does not fit the
  // four-digit year of the timestamp.
  backend.all[25].lastSeen.year = 10000;
  Answer got = Call(handleGetClients, "/api/clients", backend);
  ASSERT_TRUE(got.response.stream);
  testing::internal::CaptureStderr();
  auto [body, complete] = StreamedBody(got.response);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(complete);
  // A usable test because the addresses here are IPv4; an IPv6 address would bring its own "]"
  // into the body.
  EXPECT_EQ(body.find("]"), std::string::npos);
  // Entry 19 is the last of the second piece, so what was encoded before the failure has been
  // sent.
  EXPECT_NE(body.find(backend.all[19].address), std::string::npos);
  EXPECT_NE(log.find("错误: 编码客户端信息JSON失败: "), std::string::npos) << log;
}
