// The device port of the real server against the test database: what is
// stored, what is answered and what is logged, including peers that vanish
// and a database that goes away and comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "prometheus_check.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevicePort = 10002;

// The peer address text the server sees for our end of the connection.
std::string LocalAddress(const TcpClient& c) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&s), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Log text without the date, time and source headers of its lines.
std::string StripHeaders(const std::string& log) {
  static const std::regex header(
      "(^|\n)(TCP_DATA: )?[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "([a-z_]+\\.cpp:[0-9]+: )?");
  return std::regex_replace(log, header, "$1$2");
}

class IngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(WaitUntil([] { return !server_->running() || PortOpen(kDevicePort); }, 20s));
    ASSERT_TRUE(server_->running()) << server_->Stderr() << server_->Stdout();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->running());
    serverLogStart_ = server_->ServerLog().size();
    tcpLogStart_ = server_->TcpDataLog().size();
  }
  // Lets the lines of this test's last connections land before the next test
  // takes its starting offsets: waits until both logs stop growing.
  void TearDown() override {
    size_t last = 0;
    WaitUntil(
        [&] {
          size_t now = server_->ServerLog().size() + server_->TcpDataLog().size();
          bool quiet = now == last;
          last = now;
          if (!quiet) std::this_thread::sleep_for(200ms);
          return quiet;
        },
        5s);
  }

  // What the loggers wrote since the test began, headers removed.
  std::string NewServerLog() const {
    return StripHeaders(server_->ServerLog().substr(serverLogStart_));
  }
  std::string NewTcpLog() const { return StripHeaders(server_->TcpDataLog().substr(tcpLogStart_)); }

  bool ServerLogShows(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return NewServerLog().find(text) != std::string::npos; }, timeout);
  }

  static TcpClient Connect(const std::string& host = "127.0.0.1") {
    TcpClient c;
    EXPECT_TRUE(c.Connect(kDevicePort, host)) << host;
    return c;
  }

  static ServerProcess* server_;
  size_t serverLogStart_ = 0, tcpLogStart_ = 0;
};

ServerProcess* IngestTest::server_ = nullptr;

TEST_F(IngestTest, StoresReadingsAsThousandthsAndAnswersEveryChunk) {
  TestDb db;
  ASSERT_TRUE(db.connected());
  db.Exec("DELETE FROM sensor_data WHERE sensor_id BETWEEN 7000 AND 7099");
  struct Case {
    std::string chunk;
    std::vector<std::string> row;  // empty: nothing stored
  };
  const Case cases[] = {
      {"7001:0.123,-1.500,2.000\n", {"7001", "123", "-1500", "2000"}},
      {"7002:1.5, 2.5,\r\n\t3.5\n", {"7002", "1500", "2500", "3500"}},
      {"\n", {}},
      {"7003 : 1.0,2.0,3.0\n", {}},
      {"id-7004:-0.001,0.999,-1234.567;end\n", {"7004", "-1", "999", "-1234567"}},
      {"7005:1.0,2.0,3.0\n7006:4.0,5.0,6.0\n", {"7005", "1000", "2000", "3000"}},
      {"7007:-0.0,0.0,0.0", {"7007", "0", "0", "0"}},
      {std::string("\0\xFF", 2) + "7008:9.5,8.25,7.125\0", {"7008", "9500", "8250", "7125"}},
  };
  TcpClient c = Connect();
  std::vector<std::vector<std::string>> want;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.chunk);
    ASSERT_TRUE(c.Send(k.chunk));
    ASSERT_EQ("OK\n", c.Read(3));  // one answer per chunk, also when nothing parsed
    if (!k.row.empty()) want.push_back(k.row);
  }
  std::vector<std::vector<std::string>> got;
  for (const auto& row : db.Query("SELECT sensor_id, x_value, y_value, z_value FROM sensor_data "
                                  "WHERE sensor_id BETWEEN 7000 AND 7099 ORDER BY id")) {
    std::vector<std::string> values;
    for (const auto& v : row) values.push_back(v.value_or("NULL"));
    got.push_back(values);
  }
  EXPECT_EQ(want, got);

  // Both records of the two-record chunk are in its raw line; only the first parsed.
  const std::string a = LocalAddress(c);
  const std::string tcp = NewTcpLog();
  EXPECT_NE(std::string::npos,
            tcp.find("从客户端 " + a + " 接收到原始数据: 7005:1.0,2.0,3.0\n7006:4.0,5.0,6.0\n"));
  EXPECT_NE(std::string::npos, tcp.find("传感器ID: 7005, 值: X=1.000, Y=2.000, Z=3.000\n"));
  EXPECT_EQ(std::string::npos, tcp.find("传感器ID: 7006"));
  // NULs and other bytes reach the log as they came.
  EXPECT_NE(std::string::npos,
            tcp.find("接收到原始数据: " + cases[7].chunk + "\nTCP_DATA: 解析成功 - 客户端: " + a +
                     ", 传感器ID: 7008, 值: X=9.500, Y=8.250, Z=7.125\n"));
}

// A hundred devices send at once, each waiting for its answer: readings
// that arrive together share insert statements, and still every reading is
// stored once, in its device's order, counted once, and logged raw line then
// parsed line, in order, for each connection.
TEST_F(IngestTest, ManyDevicesAtOnceShareStatementsAndEachReadingIsStoredOnceInOrder) {
  constexpr int kDevices = 100, kEach = 20, kFirst = 7200;
  // x carries the reading's place in its device's sequence: 0.000 to 0.019.
  auto XText = [](int i) { return std::string(i < 10 ? "0.00" : "0.0") + std::to_string(i); };
  TestDb db;
  ASSERT_TRUE(db.connected());
  db.Exec("DELETE FROM sensor_data WHERE sensor_id BETWEEN 7200 AND 7299");
  const ParsedMetrics before = ParsePrometheusText(HttpGet(10001, "/metrics").body);
  ASSERT_EQ(before.error, "");

  std::vector<std::string> addresses(kDevices);
  std::atomic<int> unanswered{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      TcpClient c;
      if (!c.Connect(kDevicePort)) {
        ++unanswered;
        return;
      }
      addresses[d] = LocalAddress(c);
      for (int i = 0; i < kEach; ++i) {
        const std::string record = std::to_string(kFirst + d) + ":" + XText(i) + ",1.0,-1.0\n";
        if (!c.Send(record) || c.Read(3) != "OK\n") ++unanswered;
      }
    });
  }
  for (auto& t : devices) t.join();
  ASSERT_EQ(unanswered, 0);

  // Stored once each, and for each device in the order it sent them.
  std::map<int, std::vector<int>> sequences;
  for (const auto& row : db.Query("SELECT sensor_id, x_value FROM sensor_data "
                                  "WHERE sensor_id BETWEEN 7200 AND 7299 ORDER BY id")) {
    sequences[std::stoi(row[0].value_or("0"))].push_back(std::stoi(row[1].value_or("-1")));
  }
  std::vector<int> want(kEach);
  for (int i = 0; i < kEach; ++i) want[i] = i;
  ASSERT_EQ(sequences.size(), size_t{kDevices});
  for (const auto& [sensor, xs] : sequences) EXPECT_EQ(xs, want) << sensor;

  const ParsedMetrics after = ParsePrometheusText(HttpGet(10001, "/metrics").body);
  ASSERT_EQ(after.error, "");
  const double stored =
      after.Get("vantrel_readings_stored_total") - before.Get("vantrel_readings_stored_total");
  const double statements =
      after.Get("vantrel_insert_statements_total") - before.Get("vantrel_insert_statements_total");
  EXPECT_EQ(stored, kDevices * kEach);
  EXPECT_EQ(after.Get("vantrel_store_failures_total"), before.Get("vantrel_store_failures_total"));
  // Fewer statements than readings: some were shared.
  EXPECT_GT(statements, 0);
  EXPECT_LT(statements, stored);

  // Each connection's lines: raw, then parsed, reading after reading.
  const std::string tcp = NewTcpLog();
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE(addresses[d]);
    const std::string a = addresses[d];
    std::string mine;
    size_t at = 0;
    while (at < tcp.size()) {
      size_t end = tcp.find('\n', at);
      if (end == std::string::npos) end = tcp.size();
      const std::string line = tcp.substr(at, end - at);
      if (line.find("客户端 " + a + " ") != std::string::npos ||
          line.find("客户端: " + a + ",") != std::string::npos) {
        mine += line + "\n";
      }
      at = end + 1;
    }
    std::string expected;
    for (int i = 0; i < kEach; ++i) {
      expected += "TCP_DATA: 从客户端 " + a + " 接收到原始数据: " + std::to_string(kFirst + d) +
                  ":" + XText(i) + ",1.0,-1.0\n";
      expected += "TCP_DATA: 解析成功 - 客户端: " + a + ", 传感器ID: " +
                  std::to_string(kFirst + d) + ", 值: X=" + XText(i) + ", Y=1.000, Z=-1.000\n";
    }
    EXPECT_EQ(mine, expected);
  }
}

TEST_F(IngestTest, LogsEachStepInOrderInBothFiles) {
  std::string a;
  {
    TcpClient c = Connect();
    a = LocalAddress(c);
    ASSERT_TRUE(c.Send("7101:1.000,-2.5,0.0004\n"));
    ASSERT_EQ("OK\n", c.Read(3));
    ASSERT_TRUE(c.Send("hello\n"));
    ASSERT_EQ("OK\n", c.Read(3));
  }  // closed: end of stream
  ASSERT_TRUE(ServerLogShows("客户端标记为断开连接: " + a));
  EXPECT_EQ("新的客户端连接: " + a + "\n添加新客户端: " + a + "\n客户端断开连接 " + a +
                "\n客户端标记为断开连接: " + a + "\n",
            NewServerLog());
  EXPECT_EQ("TCP_DATA: 从客户端 " + a + " 接收到原始数据: 7101:1.000,-2.5,0.0004\n" +
                "TCP_DATA: 解析成功 - 客户端: " + a +
                ", 传感器ID: 7101, 值: X=1.000, Y=-2.500, Z=0.000\n" + "TCP_DATA: 从客户端 " + a +
                " 接收到原始数据: hello\n" + "TCP_DATA: 无法解析从客户端 " + a +
                " 接收到的数据: hello\n, 错误: 数据格式不正确: hello\n",
            NewTcpLog());
  // Every line is also on standard output, which is written on a thread of
  // its own and may come a moment after the files.
  EXPECT_TRUE(WaitUntil([&] {
    return server_->Stdout().find("解析成功 - 客户端: " + a) != std::string::npos;
  })) << server_->Stdout();
}

TEST_F(IngestTest, QuietConnectionWaitsWithoutATimeLimit) {
  TcpClient c = Connect();
  const std::string a = LocalAddress(c);
  ASSERT_TRUE(c.Send("7151:1.0,1.0,1.0\n"));
  ASSERT_EQ("OK\n", c.Read(3));
  std::this_thread::sleep_for(2500ms);  // quiet past the handler's stack trim, twice
  ASSERT_TRUE(c.Send("7152:1.0,1.0,1.0\n"));
  ASSERT_EQ("OK\n", c.Read(3));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.Send("7153:1.0,1.0,1.0\n"));
  ASSERT_EQ("OK\n", c.Read(3));
  EXPECT_EQ("新的客户端连接: " + a + "\n添加新客户端: " + a + "\n", NewServerLog());
}

TEST_F(IngestTest, ServesIpv4AndIpv6PeersAtOnce) {
  TcpClient v4 = Connect("127.0.0.1");
  TcpClient v6 = Connect("::1");
  const std::string a4 = LocalAddress(v4), a6 = LocalAddress(v6);
  ASSERT_EQ('[', a6.front());
  ASSERT_TRUE(v6.Send("7201:1.0,1.0,1.0\n"));
  ASSERT_TRUE(v4.Send("7202:2.0,2.0,2.0\n"));
  EXPECT_EQ("OK\n", v4.Read(3));
  EXPECT_EQ("OK\n", v6.Read(3));
  const std::string log = NewServerLog();
  EXPECT_NE(std::string::npos, log.find("新的客户端连接: " + a4 + "\n"));
  EXPECT_NE(std::string::npos, log.find("新的客户端连接: " + a6 + "\n"));
  EXPECT_NE(std::string::npos, NewTcpLog().find("解析成功 - 客户端: " + a6 + ", 传感器ID: 7201"));
  EXPECT_EQ(std::string::npos, log.find("解析客户端地址失败"));
}

TEST_F(IngestTest, PeerThatResetsEndsWithAReadFailure) {
  TcpClient c = Connect();
  const std::string a = LocalAddress(c);
  ASSERT_TRUE(c.Send("7251:1.0,1.0,1.0\n"));
  ASSERT_EQ("OK\n", c.Read(3));
  c.Reset();
  ASSERT_TRUE(ServerLogShows("客户端标记为断开连接: " + a));
  const std::string log = NewServerLog();
  EXPECT_NE(std::string::npos,
            log.find("从客户端读取失败 " + a +
                     ": read: Connection reset by peer\n客户端标记为断开连接: " + a + "\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("客户端断开连接 " + a));
}

TEST_F(IngestTest, PeerGoneBeforeItsAnswerCostsOnlyThatConnection) {
  TcpClient c = Connect();
  const std::string a = LocalAddress(c);
  ASSERT_TRUE(c.Send("7261:1.0,1.0,1.0\n"));
  c.Reset();  // gone before the answer can be written
  ASSERT_TRUE(ServerLogShows("客户端标记为断开连接: " + a));
  const std::string log = NewServerLog();
  // Depending on when the reset arrives, the answer or the next read fails.
  const bool writeFailed =
      log.find("发送响应到客户端 " + a + " 失败: write: ") != std::string::npos;
  const bool readFailed = log.find("从客户端读取失败 " + a + ": read: ") != std::string::npos;
  EXPECT_TRUE(writeFailed || readFailed) << log;

  // No broken-pipe signal: the server lives and serves the next device.
  ASSERT_TRUE(server_->running());
  TcpClient next = Connect();
  ASSERT_TRUE(next.Send("7262:1.0,1.0,1.0\n"));
  EXPECT_EQ("OK\n", next.Read(3));
}

TEST_F(IngestTest, LargeSendArrivesInChunksOfAtMost1024Bytes) {
  TcpClient c = Connect();
  const std::string a = LocalAddress(c);
  const std::string payload(3000, 'x');  // no record, no line break
  ASSERT_TRUE(c.Send(payload));
  const std::string rawPrefix = "TCP_DATA: 从客户端 " + a + " 接收到原始数据: ";
  std::vector<size_t> chunks;
  ASSERT_TRUE(WaitUntil([&] {
    chunks.clear();
    size_t total = 0;
    const std::string log = NewTcpLog();
    for (size_t at = log.find(rawPrefix); at != std::string::npos;
         at = log.find(rawPrefix, at + 1)) {
      const size_t begin = at + rawPrefix.size();
      chunks.push_back(log.find('\n', begin) - begin);
      total += chunks.back();
    }
    return total == payload.size();
  }));
  EXPECT_GE(chunks.size(), 3u);
  for (size_t n : chunks) EXPECT_LE(n, 1024u);
  std::string answers;
  for (size_t i = 0; i < chunks.size(); ++i) answers += "OK\n";
  EXPECT_EQ(answers, c.Read(answers.size()));
  EXPECT_EQ("", c.Read(1, 300ms));  // exactly one answer per chunk
}

// Stops the test database, and starts it again when it goes out of scope,
// whatever happened in between.
class StoppedDatabase {
 public:
  StoppedDatabase() {
    const char* dir = std::getenv("VANTREL_TEST_DB_DIR");
    if (!dir) {
      ADD_FAILURE() << "VANTREL_TEST_DB_DIR is not set (run through scripts/test.sh)";
      return;
    }
    dir_ = dir;
    stopped_ = Script("stop") == 0;
    EXPECT_TRUE(stopped_);
  }
  ~StoppedDatabase() { Start(); }
  bool stopped() const { return stopped_; }
  bool Start() {
    if (!stopped_) return true;
    stopped_ = Script("start") != 0;
    EXPECT_FALSE(stopped_) << "the test database did not start again";
    return !stopped_;
  }

 private:
  int Script(const char* command) const {
    const std::string cmd = std::string(VANTREL_SOURCE_DIR) + "/scripts/mariadb.sh " + command +
                            " '" + dir_ + "' >/dev/null";
    return std::system(cmd.c_str());
  }
  std::string dir_;
  bool stopped_ = false;
};

TEST_F(IngestTest, DatabaseStoppedMidStreamThenBack) {
  {
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Exec("DELETE FROM sensor_data WHERE sensor_id BETWEEN 7300 AND 7399");
  }
  TcpClient c = Connect();
  ASSERT_TRUE(c.Send("7301:1.0,2.0,3.0\n"));
  ASSERT_EQ("OK\n", c.Read(3));
  const int pid = server_->pid();
  {
    StoppedDatabase down;
    ASSERT_TRUE(down.stopped());
    ASSERT_TRUE(c.Send("7302:1.0,2.0,3.0\n"));
    ASSERT_EQ("OK\n", c.Read(3, 60s));
    // The failure and the spooling were logged before the answer left.
    const std::string log = NewServerLog();
    const size_t failed = log.find("保存传感器数据失败: ");
    EXPECT_NE(std::string::npos, failed) << log;
    EXPECT_NE(std::string::npos, log.find("读数已暂存 - 传感器ID: 7302, 暂存队列长度: 1", failed))
        << log;
    ASSERT_TRUE(down.Start());
  }
  // Back without a restart of the service: readings are stored again.
  bool stored = WaitUntil(
      [&] {
        if (!c.Send("7303:1.0,2.0,3.0\n") || c.Read(3) != "OK\n") return false;
        TestDb db;
        return db.connected() &&
               !db.Query("SELECT id FROM sensor_data WHERE sensor_id = 7303").empty();
      },
      30s);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(pid, server_->pid());
  // The reading answered while the database was down was spooled, and is
  // replayed once it is back.
  EXPECT_TRUE(WaitUntil(
      [&] {
        TestDb db;
        return db.connected() &&
               !db.Query("SELECT id FROM sensor_data WHERE sensor_id = 7302").empty();
      },
      30s));
  TestDb db;
  auto rows = db.Query(
      "SELECT sensor_id, COUNT(*) FROM sensor_data WHERE sensor_id IN (7301, 7302) "
      "GROUP BY sensor_id ORDER BY sensor_id");
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("7301", rows[0][0].value_or(""));
  EXPECT_EQ("1", rows[0][1].value_or(""));
  EXPECT_EQ("7302", rows[1][0].value_or(""));
  EXPECT_EQ("1", rows[1][1].value_or(""));
}

}  // namespace
