#include "router.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, Table) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/data", "/api/data"},
      {"/api/data/", "/api/data/"},
      {"//api/data", "/api/data"},
      {"/api//data", "/api/data"},
      {"/api/data//", "/api/data/"},
      {"//", "/"},
      {"/./", "/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../../b/", "/b/"},
      {"/...", "/..."},
      {"/.a/b.", "/.a/b."},
      {"a/b", "/a/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.want);
  }
}

TEST(RequestTarget, OriginAndAbsoluteForms) {
  struct Row {
    const char* target;
    const char* rawPath;
    const char* path;
    const char* rawQuery;
  };
  const Row rows[] = {
      {"/api/data?sensor_id=7&limit=%2B5", "/api/data", "/api/data", "sensor_id=7&limit=%2B5"},
      {"/api/%64ata", "/api/%64ata", "/api/data", ""},
      {"/a%2Fb+c", "/a%2Fb+c", "/a/b+c", ""},
      {"/x?", "/x", "/x", ""},
      {"/x?a?b", "/x", "/x", "a?b"},
      {"http://h/abs?q=1", "/abs", "/abs", "q=1"},
      {"http://h:8080", "", "", ""},
      {"https://h?q", "", "", "q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Result<RequestTarget> t = ParseRequestTarget(row.target);
    ASSERT_TRUE(t.ok()) << t.status().message();
    EXPECT_EQ(t->rawPath, row.rawPath);
    EXPECT_EQ(t->path, row.path);
    EXPECT_EQ(t->rawQuery, row.rawQuery);
  }
  for (const char* bad : {"*", "", "example.com:443", "/a%zz", "/a%4", "/%", "1http://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequestTarget(bad).ok());
  }
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/data"), "/api/data");
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/\r\n/x"), "/%0D%0A/x");
  EXPECT_EQ(EscapePath("/中"), "/%E4%B8%AD");
  EXPECT_EQ(EscapePath("/-._~$&+,:;=@"), "/-._~$&+,:;=@");
}

TEST(DecodeQuery, FormDecoding) {
  struct Row {
    const char* query;
    const char* name;
    bool present;
    const char* value;
  };
  const Row rows[] = {
      {"limit=+5", "limit", true, " 5"},
      {"limit=%2B5", "limit", true, "+5"},
      {"limit=5;x=1&limit=7", "limit", true, "7"},
      {"a=%zz&limit=9", "limit", true, "9"},
      {"limit=%4", "limit", false, ""},
      {"limit=%zz&limit=3", "limit", true, "3"},
      {"limit=1&limit=2", "limit", true, "1"},
      {"limit=&limit=2", "limit", true, ""},
      {"limit", "limit", true, ""},
      {"&&limit=3&", "limit", true, "3"},
      {"li%6Dit=4", "limit", true, "4"},
      {"lim+it=4", "lim it", true, "4"},
      {"a=b=c", "a", true, "b=c"},
      {"sensor_id=%E4%B8%AD", "sensor_id", true, "中"},
      {"sensor_id=a%26b&x=1", "sensor_id", true, "a&b"},
      {"=5", "", true, "5"},
      {"LIMIT=5", "limit", false, ""},
      {"", "limit", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    QueryValues q = DecodeQuery(row.query);
    EXPECT_EQ(q.Has(row.name), row.present);
    EXPECT_EQ(q.Get(row.name), row.value);
  }
}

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
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value(), row.want);
  }
}

TEST(ParseDecimalInt64, RefusedTexts) {
  for (const char* text : {"", "+", "-", " 5", "5 ", "5x", "7a", "0x10", "1_000", "1e3", "1.0",
                           "+-5", "-+5", "--5", "++5", "all", "ALL", "\xef\xbc\x91",
                           "9223372036854775808", "-9223372036854775809",
                           "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDecimalInt64(text).ok());
  }
}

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
    ASSERT_TRUE(r.ok()) << r.status().message();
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
    EXPECT_EQ(r.status().message(),
              std::string("无法解析时间 \"") + row.text + "\": " + row.fault);
  }
}

// Handlers that record which route answered.
std::string lastRoute;
void Index(HttpResponse& w, const HttpRequest&) { lastRoute = "index", w.body = "page"; }
void Data(HttpResponse&, const HttpRequest&) { lastRoute = "data"; }
void Sensors(HttpResponse&, const HttpRequest&) { lastRoute = "sensors"; }

Router TestRouter() {
  Router r;
  r.Handle("/", Index);
  r.Handle("/api/data", Data);
  r.Handle("/api/sensors", Sensors);
  return r;
}

HttpRequest Request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  Result<RequestTarget> t = ParseRequestTarget(r.target);
  if (t.ok()) {
    r.path = t->path;
    r.rawQuery = t->rawQuery;
  }
  return r;
}

TEST(Router, ExactPathsAndTheCatchAll) {
  const Router router = TestRouter();
  struct Row {
    const char* method;
    const char* target;
    const char* route;
  };
  const Row rows[] = {
      {"GET", "/api/data", "data"},
      {"GET", "/api/data?sensor_id=7", "data"},
      {"POST", "/api/data", "data"},
      {"DELETE", "/api/sensors", "sensors"},
      {"GET", "/api/%64ata", "data"},
      {"GET", "/api/data%3F", "index"},
      {"GET", "/api%2Fdata", "index"},
      {"GET", "http://example.com/api/data?x=1", "data"},
      {"GET", "/", "index"},
      {"GET", "/api/data/", "index"},
      {"GET", "/api/data/x", "index"},
      {"GET", "/API/DATA", "index"},
      {"GET", "/Api/data", "index"},
      {"GET", "/api", "index"},
      {"GET", "/favicon.ico", "index"},
      {"PUT", "/anything", "index"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    lastRoute.clear();
    HttpResponse w;
    router.Serve(w, Request(row.method, row.target));
    EXPECT_EQ(lastRoute, row.route);
    EXPECT_EQ(w.status, 200);
  }
}

TEST(Router, UncleanPathsRedirectWithTheQuery) {
  const Router router = TestRouter();
  struct Row {
    const char* target;
    const char* location;
  };
  const Row rows[] = {
      {"//api/data?sensor_id=7&limit=5", "/api/data?sensor_id=7&limit=5"},
      {"//api/data", "/api/data"},
      {"/api//data/", "/api/data/"},
      {"/api/./data", "/api/data"},
      {"/x/../api/sensors?a=%20", "/api/sensors?a=%20"},
      {"/a%2F%2Fb", "/a/b"},
      {"/%2e%2e/api/data", "/api/data"},
      {"/a%20b//c", "/a%20b/c"},
      {"/%0d%0a//x", "/%0D%0A/x"},
      {"http://h", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    lastRoute.clear();
    HttpResponse w;
    router.Serve(w, Request("GET", row.target));
    EXPECT_EQ(lastRoute, "");
    EXPECT_EQ(w.status, 301);
    ASSERT_NE(w.Header("Location"), nullptr);
    EXPECT_EQ(*w.Header("Location"), row.location);
  }
}

TEST(Router, TargetsThatAreNotPathsAreBadRequests) {
  const Router router = TestRouter();
  for (const char* target : {"*", "example.com:443", "/a%zz"}) {
    SCOPED_TRACE(target);
    lastRoute.clear();
    HttpResponse w;
    router.Serve(w, Request("OPTIONS", target));
    EXPECT_EQ(lastRoute, "");
    EXPECT_EQ(w.status, 400);
  }
}

}  // namespace
