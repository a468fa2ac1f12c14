// The JSON API of the real server on port 10001 against the test database:
// parameters and their refusals, bodies, headers, routing and limits.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Starts the real server as a child process, puts rows straight into the test database and checks
// the exact answers that come back over HTTP. One server is shared by the fixture's tests while
// the table is emptied before each one, so the stored rows are fresh but the server's log and its
// list of seen peers keep growing. Expected JSON is written out by hand and compared as text, so
// number formatting and member order are part of what is checked. The last two tests start servers
// of their own on the same port, which works only because the shared one is deleted when its suite
// ends.
constexpr int kHttp = 10001;
constexpr int kTcp = 10002;

class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The assertions below leave only this function when they fail and the pointer stays set, so
    // SetUp checks again that the process is running.
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // Ends the server process and so frees both ports for the later suites in this file, which
    // need port 10001 themselves.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // A server that died in an earlier test is reported here, instead of as a row of puzzling
    // empty replies.
    ASSERT_TRUE(server_->running());
    ASSERT_TRUE(db_.connected());
    db_.Truncate();
  }

  // Coordinates are stored as whole thousandths: 123 here is 0.123 in the API's JSON. The row
  // bypasses the device port, so the test picks its timestamp; `at` goes into the statement
  // unescaped and must be a plain "YYYY-MM-DD hh:mm:ss".
  void Insert(int64_t sensor, int64_t x, int64_t y, int64_t z, const std::string& at) {
    db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
             std::to_string(sensor) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
             std::to_string(z) + ",'" + at + "')");
  }
  // Call it only after an insert: MAX over an empty table is NULL, which leaves no value to
  // dereference.
  int64_t LastId() { return std::stoll(*db_.Query("SELECT MAX(id) FROM sensor_data")[0][0]); }

  // Waits until the server log holds `line` (a whole line's end).
  static bool Logged(const std::string& line) {
    // Polls, because a line may reach the log after the reply was read. The search covers the
    // whole log since the server started, so a line that an earlier test also caused would match
    // too. The added newline pins the end of the message but not its start, which leaves room for
    // a prefix.
    return WaitUntil([&] { return server_->ServerLog().find(line + "\n") != std::string::npos; },
                     std::chrono::seconds(5));
  }

  // Pass the body without its final newline, which is added here. Successful answers must carry no
  // nosniff header, while the plain text errors below must.
  static void ExpectJson(const HttpReply& r, const std::string& body) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "");
    EXPECT_EQ(r.body, body + "\n");
  }
  static void ExpectError(const HttpReply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, message + "\n");
  }

  static ServerProcess* server_;
  TestDb db_;
};
ServerProcess* HttpApiTest::server_ = nullptr;

// One reading's JSON as the API writes it.
std::string Reading(int64_t id, int sensor, const std::string& x, const std::string& y,
                    const std::string& z, const std::string& ts) {
  // The coordinates are inserted as given, so the caller writes them in the API's shortest form:
  // "-1.5" and not "-1.500". `sensor` is an int; a larger id has to be spelled out by hand, as the
  // test of /api/latest does.
  return "{\"id\":" + std::to_string(id) + ",\"sensor_id\":" + std::to_string(sensor) +
         ",\"x\":" + x + ",\"y\":" + y + ",\"z\":" + z + ",\"timestamp\":\"" + ts + "\"}";
}

TEST_F(HttpApiTest, StartLineComesFirstOnStandardOutput) {
  EXPECT_THAT(server_->Stdout(), HasSubstr("HTTP服务器已启动，正在监听 :10001\n"));
}

TEST_F(HttpApiTest, NothingStoredGivesNull) {
  // An empty result is the JSON value null and not an empty array.
  ExpectJson(HttpGet(kHttp, "/api/data"), "null");
  ExpectJson(HttpGet(kHttp, "/api/sensors"), "null");
  EXPECT_TRUE(Logged("成功获取到 0 条数据记录"));
  EXPECT_TRUE(Logged("成功获取到 0 个传感器ID"));
}

TEST_F(HttpApiTest, ReadingsNewestFirstWithLimitAndInclusiveBounds) {
  // The rows are inserted out of time order on purpose, so that sorting by id would not pass for
  // sorting by timestamp. Each insert adds one row, which is why the ids below are counted up from
  // `first`.
  Insert(7, 123, -1500, 2000, "2025-05-01 10:20:30");
  const int64_t first = LastId();
  Insert(8, 1, 0, -1, "2025-05-01 10:20:00");
  Insert(7, 12345, 1004, -1004, "2025-05-01 10:21:00");
  Insert(7, 0, 0, 0, "2025-05-01 10:21:30");
  Insert(-3, 5, 5, 5, "2025-05-01 09:00:00");

  const std::string r1 = Reading(first, 7, "0.123", "-1.5", "2", "2025-05-01T10:20:30Z");
  const std::string r2 = Reading(first + 1, 8, "0.001", "0", "-0.001", "2025-05-01T10:20:00Z");
  const std::string r3 = Reading(first + 2, 7, "12.345", "1.004", "-1.004", "2025-05-01T10:21:00Z");
  const std::string r4 = Reading(first + 3, 7, "0", "0", "0", "2025-05-01T10:21:30Z");
  const std::string r5 = Reading(first + 4, -3, "0.005", "0.005", "0.005", "2025-05-01T09:00:00Z");

  struct Row {
    std::string query;
    std::string body;
  };
  // "007" is read as 7, "%2B2" decodes to "+2" and is accepted, and of two sensor_id values the
  // first counts. A bound stands for the first second of its minute: an end of 10:20 keeps the row
  // at 10:20:00 but drops the one at 10:20:30.
  const Row rows[] = {
      {"", "[" + r4 + "," + r3 + "," + r1 + "," + r2 + "," + r5 + "]"},
      {"?sensor_id=all", "[" + r4 + "," + r3 + "," + r1 + "," + r2 + "," + r5 + "]"},
      {"?sensor_id=7", "[" + r4 + "," + r3 + "," + r1 + "]"},
      {"?sensor_id=007&limit=2", "[" + r4 + "," + r3 + "]"},
      {"?limit=1", "[" + r4 + "]"},
      {"?limit=%2B2", "[" + r4 + "," + r3 + "]"},
      {"?limit=1000000&sensor_id=-3", "[" + r5 + "]"},
      {"?sensor_id=8&sensor_id=7", "[" + r2 + "]"},
      {"?sensor_id=0", "null"},
      // Both bounds inclusive; a bound is a whole minute.
      {"?start_date=2025-05-01T10:20&end_date=2025-05-01T10:21", "[" + r3 + "," + r1 + "," + r2 + "]"},
      {"?sensor_id=7&end_date=2025-05-01T10:20", "null"},
      {"?end_date=2025-05-01T10:20", "[" + r2 + "," + r5 + "]"},
      {"?start_date=2025-05-01T9:00&end_date=2025-05-01T9:59", "[" + r5 + "]"},
      {"?start_date=2025-05-01T10:22", "null"},
      {"?start_date=2025-05-01T10:21&end_date=2025-05-01T10:20", "null"},
      // The first minute of year 1 is no bound at all.
      {"?end_date=0001-01-01T00:00&limit=1", "[" + r4 + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    ExpectJson(HttpGet(kHttp, "/api/data" + row.query), row.body);
  }
  // The request is logged with the query as it was sent, so "007" has not become 7 here.
  EXPECT_TRUE(Logged("接收到获取数据请求: /api/data?sensor_id=007&limit=2"));
  EXPECT_TRUE(Logged("成功获取到 2 条数据记录"));

  ExpectJson(HttpGet(kHttp, "/api/sensors"), "[-3,7,8]");
  EXPECT_TRUE(Logged("接收到获取传感器列表请求"));
  EXPECT_TRUE(Logged("成功获取到 3 个传感器ID"));
}

// A limit beyond one page of the store: the rows come in pages, chunked for
// HTTP/1.1 and up to the close for HTTP/1.0; the body is the very one a
// single query gives, every row once, newest first, also where many rows
// share a second across a page's end.
TEST_F(HttpApiTest, LargeLimitsAreStreamedWithTheSameRows) {
  std::string values;
  // Integer division gives 97 consecutive rows the same minute: i = 0 to 96 fall on 10:10, and the
  // last row, 1299 / 97 = 13, on 10:23. Ties this long are bound to lie across the end of a page.
  for (int i = 0; i < 1300; ++i) {
    values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(i % 5) + "," +
              std::to_string(i) + ",0,0,'2025-05-01 10:" + std::to_string(10 + i / 97) + ":00')";
  }
  db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES " + values);
  const auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    const std::regex id("\\{\"id\":([0-9]+),");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  };
  // The first limit cuts the 1300 rows short; the second is the largest signed 64-bit number, so
  // the rows run out first.
  for (const std::string limit : {"1250", "9223372036854775807"}) {
    SCOPED_TRACE(limit);
    const size_t want = limit == "1250" ? 1250 : 1300;
    HttpReply http11 = HttpGet(kHttp, "/api/data?limit=" + limit);
    EXPECT_EQ(http11.status, 200);
    EXPECT_EQ(http11.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(http11.Header("Content-Type"), "application/json");
    // HTTP/1.0 has no chunked encoding, so the end of the body is marked by the closed connection.
    // The comparison below relies on HttpGet returning the body with the chunk framing removed.
    HttpReply http10 = HttpRaw(kHttp, "GET /api/data?limit=" + limit + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(http10.Header("Transfer-Encoding"), "");
    EXPECT_EQ(http10.body, http11.body);
    std::vector<std::string> got = ids(http11.body);
    // Fatal, since the substr below would throw on a body shorter than two bytes.
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), want) << "a row sent twice";
    EXPECT_EQ(http11.body.substr(http11.body.size() - 2), "]\n");
    // Newest first: the minutes never rise along the body.
    std::vector<std::string> minutes;
    const std::regex minute("T10:([0-9]{2}):00Z");
    for (auto it = std::sregex_iterator(http11.body.begin(), http11.body.end(), minute);
         it != std::sregex_iterator(); ++it)
      minutes.push_back((*it)[1]);
    // Read from the back the minutes must rise or stay equal, which is newest first from the
    // front. Rows sharing a minute are equal here, so their order among themselves is only covered
    // by the comparison of the two bodies.
    EXPECT_TRUE(std::is_sorted(minutes.rbegin(), minutes.rend()));
  }
  EXPECT_TRUE(Logged("成功获取到 1250 条数据记录"));
  EXPECT_TRUE(Logged("成功获取到 1300 条数据记录"));
}

TEST_F(HttpApiTest, RefusedParametersAnswer400AndLogTheirText) {
  Insert(7, 1, 1, 1, "2025-05-01 10:20:30");
  struct Row {
    std::string query;
    std::string message;
    std::string logLine;
  };
  // A bare "+" in a query decodes to a space, so "limit=+5" is refused and logged with two spaces
  // before the 5, unlike "%2B2" above. 9223372036854775808 is one more than a signed 64-bit number
  // holds. With both parameters bad, the sensor id is the one reported.
  const Row rows[] = {
      {"sensor_id=ALL", "无效的传感器ID", "错误: 无效的传感器ID: ALL"},
      {"sensor_id=%20all", "无效的传感器ID", "错误: 无效的传感器ID:  all"},
      {"sensor_id=7a&limit=0", "无效的传感器ID", "错误: 无效的传感器ID: 7a"},
      {"limit=0", "无效的记录数限制", "错误: 无效的记录数限制: 0"},
      {"limit=-5", "无效的记录数限制", "错误: 无效的记录数限制: -5"},
      {"limit=+5", "无效的记录数限制", "错误: 无效的记录数限制:  5"},
      {"limit=9223372036854775808", "无效的记录数限制",
       "错误: 无效的记录数限制: 9223372036854775808"},
      {"start_date=2025-05-01T10:20:00", "无效的开始日期",
       "错误: 无效的开始日期: 2025-05-01T10:20:00, 无法解析时间 \"2025-05-01T10:20:00\": "
       "分钟后有多余的内容 \":00\""},
      {"start_date=2025-5-01T10:20", "无效的开始日期",
       "错误: 无效的开始日期: 2025-5-01T10:20, 无法解析时间 \"2025-5-01T10:20\": 月份应为两位数字"},
      {"start_date=2025-02-30T10:20", "无效的开始日期",
       "错误: 无效的开始日期: 2025-02-30T10:20, 无法解析时间 \"2025-02-30T10:20\": "
       "2025-02 没有第 30 天"},
      {"end_date=2025-05-01T10:20Z", "无效的结束日期",
       "错误: 无效的结束日期: 2025-05-01T10:20Z, 无法解析时间 \"2025-05-01T10:20Z\": "
       "分钟后有多余的内容 \"Z\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    HttpReply r = HttpGet(kHttp, "/api/data?" + row.query);
    ExpectError(r, 400, row.message);
    // The length counts bytes, as size() does; the messages are UTF-8 with several bytes to a
    // character.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(Logged("接收到获取数据请求: /api/data?" + row.query));
    EXPECT_TRUE(Logged(row.logLine));
  }
}

TEST_F(HttpApiTest, AYearTheStoreCannotTakeIsAServerError) {
  // Year 0 passes the parameter check and fails only at the store, hence 500 and not 400. The
  // reply has a full-width colon after the Chinese text where the log line has an ASCII one.
  HttpReply r = HttpGet(kHttp, "/api/data?start_date=0000-06-01T00:00");
  ExpectError(r, 500, "获取数据失败：year is not in the range [1, 9999]: 0");
  EXPECT_TRUE(Logged("错误: 获取数据失败: year is not in the range [1, 9999]: 0"));
}

TEST_F(HttpApiTest, PostFormBodyIsIgnored) {
  Insert(7, 1, 1, 1, "2025-05-01 10:20:30");
  Insert(8, 2, 2, 2, "2025-05-01 10:20:31");
  const std::string body = "sensor_id=7&limit=1";
  // Had the form body been read, sensor 7 alone would come back; seeing both sensors shows that
  // neither its filter nor its limit was applied.
  HttpReply r = HttpRaw(kHttp,
                        "POST /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith("[{\"id\":"));
  EXPECT_THAT(r.body, HasSubstr("\"sensor_id\":7"));
  EXPECT_THAT(r.body, HasSubstr("\"sensor_id\":8"));
}

TEST_F(HttpApiTest, RoutingOfOtherPaths) {
  // The dashboard answers every other clean path.
  for (const char* target : {"/api/data/", "/api/data/x", "/API/DATA", "/favicon.ico", "/"}) {
    SCOPED_TRACE(target);
    HttpReply r = HttpGet(kHttp, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  }
  // A path that is not in clean form is redirected to the clean one with its query kept. The 301
  // itself is checked, so HttpGet must not follow it.
  HttpReply r = HttpGet(kHttp, "//api/data?sensor_id=7&limit=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/data?sensor_id=7&limit=1");
  r = HttpGet(kHttp, "/api/./sensors");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/sensors");
  // Escapes in a segment are decoded before matching.
  ExpectJson(HttpGet(kHttp, "/api/%73ensors"), "null");
}

TEST_F(HttpApiTest, HeaderOverOneMebibyteGets431) {
  std::string request = "GET /api/data HTTP/1.1\r\nHost: x\r\n";
  // Pads to at least 1,048,576 + 8,192 bytes, clearly past one mebibyte. The blank line that ends
  // the header is added only when sending.
  for (int i = 0; request.size() < (1u << 20) + 8192; ++i)
    request += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  HttpReply r = HttpRaw(kHttp, request + "\r\n");
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.Header("Connection"), "close");
  ExpectJson(HttpGet(kHttp, "/api/sensors"), "null");  // still serving
}

// A device on the TCP port shows up in /api/clients, members in name order.
TEST_F(HttpApiTest, ClientsListsConnectedDevices) {
  TcpClient v4, v6;
  ASSERT_TRUE(v4.Connect(kTcp, "127.0.0.1"));
  ASSERT_TRUE(v6.Connect(kTcp, "::1"));
  // Waiting for each OK makes sure the server has handled both devices before the list is
  // requested.
  ASSERT_TRUE(v4.Send("7:0.123,-1.500,2.000\n"));
  ASSERT_EQ(v4.Read(3), "OK\n");
  ASSERT_TRUE(v6.Send("8:1.0,2.0,3.0\n"));
  ASSERT_EQ(v6.Read(3), "OK\n");

  // The client's own port is the peer port the server sees, which tells these two entries from the
  // others. sockaddr_storage has room for either address family.
  auto localPort = [](const TcpClient& c) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &n);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  };
  const std::string p4 = std::to_string(localPort(v4)), p6 = std::to_string(localPort(v6));
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. A fraction of a second is optional and may not end in zero.
  const std::string time =
      R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})")re";
  const std::string e4 = R"(\{"address":"127\.0\.0\.1:)" + p4 + R"(","ip":"127\.0\.0\.1","isOnline":true,"lastSeen":)" +
                         time + R"(,"lastSeenFormatted":"刚刚","open":true,"port":")" + p4 + R"("\})";
  const std::string e6 = R"(\{"address":"\[::1\]:)" + p6 + R"(","ip":"::1","isOnline":true,"lastSeen":)" + time +
                         R"(,"lastSeenFormatted":"刚刚","open":true,"port":")" + p6 + R"("\})";

  HttpReply r = HttpGet(kHttp, "/api/clients");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Every peer seen so far is listed (also the readiness probes of the test
  // harness); each entry has the six members in name order.
  const std::string any = R"(\{"address":"[^"]+","ip":"[^"]+","isOnline":(true|false),"lastSeen":)" +
                          time + R"(,"lastSeenFormatted":"[^"]+","open":(true|false),"port":"[0-9]+"\})";
  // The whole body is matched first for its shape, then searched for the two devices, so the test
  // does not depend on the order of the entries.
  ASSERT_TRUE(std::regex_match(r.body, std::regex("\\[" + any + "(," + any + ")*\\]\n"))) << r.body;
  EXPECT_TRUE(std::regex_search(r.body, std::regex("(\\[|,)" + e4 + "(,|\\])"))) << r.body;
  EXPECT_TRUE(std::regex_search(r.body, std::regex("(\\[|,)" + e6 + "(,|\\])"))) << r.body;
}

TEST_F(HttpApiTest, SeriesAndLatestFromTheDatabase) {
  ExpectJson(HttpGet(kHttp, "/api/latest"), "null");
  ExpectJson(HttpGet(kHttp, "/api/series?sensor_id=7"), "null");
  // The three readings span 60 seconds, so two buckets are 30 seconds each. The reading at
  // 10:00:40 falls into the second, as does the one at 10:01:00, because the last bucket includes
  // its end: x averages (3 + 2) / 2 = 2.5.
  Insert(7, 1000, 0, -5, "2025-05-01 10:00:00");
  Insert(7, 3000, 2, -5, "2025-05-01 10:00:40");
  Insert(7, 2000, 1, -5, "2025-05-01 10:01:00");
  // The largest signed 64-bit sensor id would come back changed if it passed through a double on
  // its way.
  Insert(9223372036854775807, 1250, 0, 1000, "2025-05-01 09:00:00");
  const int64_t big = LastId();
  ExpectJson(HttpGet(kHttp, "/api/series?sensor_id=7&buckets=2"),
             R"([{"start":"2025-05-01T10:00:00Z","end":"2025-05-01T10:00:30Z","count":1,)"
             R"("x":{"first":1,"min":1,"max":1,"last":1,"avg":1},"y":{"first":0,"min":0,"max":0,"last":0,"avg":0},)"
             R"("z":{"first":-0.005,"min":-0.005,"max":-0.005,"last":-0.005,"avg":-0.005},"change":null,"axis":null,"rate_per_day":null},)"
             R"({"start":"2025-05-01T10:00:30Z","end":"2025-05-01T10:01:00Z","count":2,)"
             R"("x":{"first":3,"min":2,"max":3,"last":2,"avg":2.5},"y":{"first":0.002,"min":0.001,"max":0.002,"last":0.001,"avg":0.0015},)"
             R"("z":{"first":-0.005,"min":-0.005,"max":-0.005,"last":-0.005,"avg":-0.005},"change":null,"axis":null,"rate_per_day":null}])");
  // Equal bounds give one bucket of zero length, holding just the reading at that very second.
  ExpectJson(HttpGet(kHttp, "/api/series?sensor_id=7&start_date=2025-05-01T10:01&end_date=2025-05-01T10:01"),
             R"([{"start":"2025-05-01T10:01:00Z","end":"2025-05-01T10:01:00Z","count":1,)"
             R"("x":{"first":2,"min":2,"max":2,"last":2,"avg":2},"y":{"first":0.001,"min":0.001,"max":0.001,"last":0.001,"avg":0.001},)"
             R"("z":{"first":-0.005,"min":-0.005,"max":-0.005,"last":-0.005,"avg":-0.005},"change":null,"axis":null,"rate_per_day":null}])");
  EXPECT_TRUE(Logged("成功获取到 2 个数据分组"));
  ExpectError(HttpGet(kHttp, "/api/series?sensor_id=all"), 400, "无效的传感器ID");
  ExpectError(HttpGet(kHttp, "/api/series?sensor_id=7&buckets=10001"), 400, "无效的分组数");
  ExpectError(HttpGet(kHttp, "/api/series?sensor_id=7&start_date=2025-05-01"), 400, "无效的开始日期");
  ExpectError(HttpGet(kHttp, "/api/series?sensor_id=7&start_date=0000-01-01T00:00"), 500,
              "获取数据失败：year is not in the range [1, 9999]: 0");

  // Sensor 7's latest reading is the row inserted just before the big one, hence big - 1.
  ExpectJson(HttpGet(kHttp, "/api/latest"),
             "[" + Reading(big - 1, 7, "2", "0.001", "-0.005", "2025-05-01T10:01:00Z") + "," +
                 R"({"id":)" + std::to_string(big) +
                 R"(,"sensor_id":9223372036854775807,"x":1.25,"y":0,"z":1,"timestamp":"2025-05-01T09:00:00Z"}])");
  EXPECT_TRUE(Logged("成功获取到 2 个传感器的最新读数"));
}

// Every API answer, refusals included, carries the server's offset from UTC.
TEST(HttpApiZone, EveryApiAnswerNamesTheServersOffset) {
  ServerProcess::Options o;
  // An offset with odd minutes also shows up code that handles whole hours only.
  o.env["TZ"] = "Asia/Kathmandu";  // +05:45 all year
  ServerProcess server(o);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  for (const char* target : {"/api/data", "/api/data?limit=0", "/api/sensors", "/api/clients",
                             "/api/series?sensor_id=1", "/api/series", "/api/latest"}) {
    SCOPED_TRACE(target);
    HttpReply r = HttpGet(kHttp, target);
    // The status differs between these targets, as refusals are among them; it only has to show
    // that a reply came.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.Header("X-Vantrel-Utc-Offset"), "+05:45");
  }
}

// The HTTP port is taken: the start line still comes, then the fatal line.
TEST(HttpPortTaken, EndsTheProcessWithTheListenError) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1, zero = 0;
  // SO_REUSEADDR lets the bind succeed although connections of earlier servers may linger on the
  // port. With IPV6_V6ONLY off the socket takes the port for IPv4 as well.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kHttp);
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux two sockets that both set SO_REUSEADDR can share a port as long as neither listens,
  // so listening is what makes the conflict certain.
  ASSERT_EQ(listen(fd, 4), 0);

  ServerProcess server;
  ASSERT_TRUE(server.Start());
  std::optional<int> status = server.Wait();
  // Closed before the first assertion on the outcome, so that a failure there does not leave the
  // port taken.
  close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(server.Stdout(), HasSubstr("HTTP服务器已启动，正在监听 :10001\n"));
  EXPECT_THAT(server.ServerLog(),
              HasSubstr("HTTP服务器启动失败: 监听 :10001 失败: bind: Address already in use\n"));
}

}  // namespace
