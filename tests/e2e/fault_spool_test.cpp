// The spool end to end, with the real server and the test database: a frozen
// database (SIGSTOP), the table renamed away and back, the server killed
// while readings wait, inserts whose outcome the server cannot learn (a
// proxy cuts the connection before or after the database's answer), a spool
// on a full file system, and start-up refused for a table without what the
// service needs. In every case each reading answered "OK\n" ends up stored
// exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fault = FaultProxy::Fault;
using fault_test::TestDatabase;
namespace fs = std::filesystem;

namespace {

// The readings table renamed away (inserts fail with 1146) until Back().
class TableAway {
 public:
  TableAway() {
    TestDb db;
    db.Exec("RENAME TABLE sensor_data TO sensor_data_away");
    away_ = db.connected();
  }
  ~TableAway() { Back(); }
  void Back() {
    if (!away_) return;
    TestDb db;
    db.Exec("RENAME TABLE sensor_data_away TO sensor_data");
    away_ = false;
  }

 private:
  bool away_ = false;
};

// Sends readings sensor:seq.000,0.000,0.000 for seq in [first, last] on one
// connection, each after the answer to the one before; returns how many were
// answered "OK\n".
int SendReadings(TcpClient& c, int sensor, int first, int last,
                 std::chrono::milliseconds timeout = 10s) {
  int answered = 0;
  for (int seq = first; seq <= last; ++seq) {
    if (!c.Send(std::to_string(sensor) + ":" + std::to_string(seq) + ".000,0.000,0.000\n")) break;
    if (c.Read(3, timeout) != "OK\n") break;
    ++answered;
  }
  return answered;
}

// Rows per reading (x_value / 1000) of one sensor.
std::map<int, int> RowsBySeq(int sensor) {
  std::map<int, int> rows;
  TestDb db;
  for (const auto& row : db.Query("SELECT x_value, COUNT(*) FROM sensor_data WHERE sensor_id = " +
                                  std::to_string(sensor) + " GROUP BY x_value")) {
    rows[std::stoi(*row[0]) / 1000] = std::stoi(*row[1]);
  }
  return rows;
}

int64_t RowsOf(int sensor) {
  TestDb db;
  auto rows =
      db.Query("SELECT COUNT(*) FROM sensor_data WHERE sensor_id = " + std::to_string(sensor));
  return rows.empty() ? -1 : std::stoll(rows[0][0].value_or("-1"));
}

// Every seq in [first, last] stored exactly once.
void ExpectEachOnce(int sensor, int first, int last) {
  std::map<int, int> rows = RowsBySeq(sensor);
  int wrong = 0;
  for (int seq = first; seq <= last; ++seq) {
    if (rows[seq] != 1 && ++wrong <= 5) {
      ADD_FAILURE() << "sensor " << sensor << " reading " << seq << ": " << rows[seq] << " rows";
    }
  }
  EXPECT_EQ(rows.size(), size_t(last - first + 1));
  EXPECT_EQ(wrong, 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server started again in an earlier one's folder, which holds its spool.
ServerProcess::Options InFolderOf(const std::string& workDir) {
  ServerProcess::Options options;
  options.workDir = workDir;
  options.copyTemplates = false;
  return options;
}

class FaultSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.configured())
        << "VANTREL_TEST_DB_DIR is not set (run through scripts/test.sh)";
    ASSERT_TRUE(database_.Running());
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Truncate();
    // Sensors with settings would give the alarm timer statements of its own,
    // which the fault proxy would take for the readings' inserts.
    db.Exec("TRUNCATE TABLE sensor_settings");
  }
  TestDatabase database_;
};

TEST_F(FaultSpoolTest, FrozenDatabaseStillGetsDevicesAnsweredWithinTheTimeOut) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  constexpr int kDevices = 20, kFirstSensor = 61000;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> answered;  // sensor -> readings answered, guarded by mu
  std::atomic<int64_t> slowestMs{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, sensor = kFirstSensor + d] {
      TcpClient c;
      if (!c.Connect(10002)) {
        ++unanswered;
        return;
      }
      int seq = 0;
      while (!stop) {
        const auto sent = Clock::now();
        if (SendReadings(c, sensor, seq + 1, seq + 1, 30s) != 1) {
          ++unanswered;
          break;
        }
        ++seq;
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        int64_t prev = slowestMs.load();
        while (ms > prev && !slowestMs.compare_exchange_weak(prev, ms)) {
        }
        std::this_thread::sleep_for(20ms);
      }
      std::lock_guard lock(mu);
      answered[sensor] = seq;
    });
  }
  std::this_thread::sleep_for(1s);
  const int pid = database_.Pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(9s);  // longer than the 5 s read time-out
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : devices) t.join();
  std::printf("slowest answer while the database was frozen: %lld ms\n",
              static_cast<long long>(slowestMs.load()));
  EXPECT_EQ(unanswered, 0);
  // The 5 s read time-out, plus the spool's sync.
  EXPECT_LT(slowestMs.load(), 7000);

  int64_t total = 0;
  for (const auto& [sensor, n] : answered) total += n;
  EXPECT_TRUE(WaitUntil(
      [&] {
        TestDb db;
        return db.connected() && db.CountRows() >= total;
      },
      60s));
  for (const auto& [sensor, n] : answered) {
    SCOPED_TRACE(sensor);
    ExpectEachOnce(sensor, 1, n);
  }
  const std::string log = server.ServerLog();
  EXPECT_NE(log.find("数据库连接失败，新读数将直接暂存"), std::string::npos) << log;
  EXPECT_NE(log.find("暂存读数补存完成: "), std::string::npos);
  EXPECT_TRUE(server.running());
}

TEST_F(FaultSpoolTest, TableRenamedAwayAndBackIsSpooledThenReplayed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  TcpClient c;
  ASSERT_TRUE(c.Connect(10002));
  constexpr int kSensor = 62000;
  ASSERT_EQ(SendReadings(c, kSensor, 1, 5), 5);
  {
    TableAway away;
    ASSERT_EQ(SendReadings(c, kSensor, 6, 25), 20);
    const std::string log = server.ServerLog();
    EXPECT_EQ(Count(log, "保存传感器数据失败: "), 20u) << log;
    EXPECT_NE(log.find("doesn't exist"), std::string::npos);
    EXPECT_NE(log.find("读数已暂存 - 传感器ID: 62000, 暂存队列长度: 20"), std::string::npos) << log;
    std::this_thread::sleep_for(1500ms);  // replay keeps failing meanwhile
    const std::string later = server.ServerLog();
    const size_t retry = later.find("补存暂存读数失败，稍后重试 (暂存队列长度: ");
    EXPECT_NE(retry, std::string::npos) << later;
    EXPECT_NE(later.find("doesn't exist", retry), std::string::npos);
    EXPECT_EQ(Count(later, "补存暂存读数失败"), 1u) << "logged once while it keeps failing";
  }
  // New readings go straight in while the backlog drains.
  ASSERT_EQ(SendReadings(c, kSensor, 26, 30), 5);
  ASSERT_TRUE(WaitUntil([&] { return RowsOf(kSensor) >= 30; }, 30s));
  ExpectEachOnce(kSensor, 1, 30);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.ServerLog().find("暂存读数补存完成: 20 条, 其中 0 条此前已入库") !=
               std::string::npos;
      },
      10s))
      << server.ServerLog();
  // The history reads in receipt order.
  TestDb db;
  auto rows = db.Query(
      "SELECT x_value FROM sensor_data WHERE sensor_id = 62000 "
      "ORDER BY timestamp, x_value");
  int64_t previous = 0;
  for (const auto& row : rows) {
    const int64_t x = std::stoll(*row[0]);
    EXPECT_LT(previous, x);
    previous = x;
  }
}

TEST_F(FaultSpoolTest, ServerKilledWhileReadingsWaitReplaysThemAtTheNextStart) {
  constexpr int kSensor = 63000;
  std::string workDir;
  {
    ServerProcess first;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitReady()) << first.Stderr();
    workDir = first.workDir();
    TableAway away;
    TcpClient c;
    ASSERT_TRUE(c.Connect(10002));
    ASSERT_EQ(SendReadings(c, kSensor, 1, 12), 12);
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(fs::file_size(workDir + "/spool/readings.spool"), 12u * 64);
  EXPECT_EQ(RowsOf(kSensor), 0);

  ServerProcess second(InFolderOf(workDir));
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return RowsOf(kSensor) >= 12; }, 30s));
  ExpectEachOnce(kSensor, 1, 12);
  EXPECT_TRUE(
      WaitUntil([&] { return fs::file_size(workDir + "/spool/readings.spool") == 0; }, 10s));
  const std::string log = second.ServerLog();
  EXPECT_NE(log.find("中有 12 条上次运行留下的读数，开始补存"), std::string::npos) << log;
  EXPECT_NE(log.find("暂存读数补存完成: 12 条, 其中 0 条此前已入库"), std::string::npos) << log;
}

// SIGTERM while the replay inserts a batch of a backlog: the stop waits for
// that batch, leaves the rest in the spool and exits 0 within its bound; the
// next start replays what is left, and every reading is stored exactly once.
TEST_F(FaultSpoolTest, TermDuringTheReplayStopsAfterItsBatchAndTheNextStartReplaysTheRest) {
  constexpr int kDevices = 10, kEach = 250, kFirstSensor = 65000;
  constexpr int64_t kTotal = kDevices * kEach;  // more than one replay batch
  const std::string rowsOfTheTest = "SELECT COUNT(*) FROM sensor_data WHERE sensor_id BETWEEN " +
                                    std::to_string(kFirstSensor) + " AND " +
                                    std::to_string(kFirstSensor + kDevices - 1);
  auto storedRows = [&] {
    TestDb db;
    auto rows = db.Query(rowsOfTheTest);
    return rows.empty() ? int64_t{-1} : std::stoll(rows[0][0].value_or("-1"));
  };
  std::string workDir;
  int64_t storedAtStop = 0;
  {
    ServerProcess first;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitReady()) << first.Stderr();
    workDir = first.workDir();
    TableAway away;
    std::atomic<int> answered{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d) {
      devices.emplace_back([&, sensor = kFirstSensor + d] {
        TcpClient c;
        if (c.Connect(10002)) answered += SendReadings(c, sensor, 1, kEach);
      });
    }
    for (auto& t : devices) t.join();
    ASSERT_EQ(answered, kTotal);
    ASSERT_EQ(fs::file_size(workDir + "/spool/readings.spool"), uint64_t(kTotal) * 64);

    // The table comes back under a write lock of this connection, so the
    // replay's next insert waits for it.
    TestDb locker;
    away.Back();
    locker.Exec("LOCK TABLES sensor_data WRITE");
    ASSERT_TRUE(WaitUntil(
        [] {
          TestDb db;
          auto rows = db.Query(
              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT%' "
              "AND STATE LIKE '%lock%'");
          return !rows.empty() && rows[0][0].value_or("0") != "0";
        },
        10s))
        << first.ServerLog();
    first.Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil(
        [&] { return first.ServerLog().find("收到 SIGTERM，正在停止服务") != std::string::npos; },
        5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(first.running()) << "the stop waits for the batch being inserted";
    locker.Exec("UNLOCK TABLES");
    EXPECT_EQ(first.Wait(12s), 0);
    const std::string log = first.ServerLog();
    EXPECT_NE(log.find("服务已停止"), std::string::npos) << log;
    EXPECT_EQ(log.find("停止服务超时"), std::string::npos) << log;
    EXPECT_EQ(log.find("暂存读数补存完成"), std::string::npos) << "the backlog was not drained";
    storedAtStop = storedRows();
    EXPECT_GT(storedAtStop, 0) << "the batch in flight was committed";
    EXPECT_LT(storedAtStop, kTotal) << "no batch after it was replayed";
  }

  ServerProcess second(InFolderOf(workDir));
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  ASSERT_TRUE(WaitUntil(
      [&] { return second.ServerLog().find("暂存读数补存完成: ") != std::string::npos; }, 30s))
      << second.ServerLog();
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE(kFirstSensor + d);
    ExpectEachOnce(kFirstSensor + d, 1, kEach);
  }
  const std::string log = second.ServerLog();
  // The file kept every record of the backlog; those of the committed batch
  // are found stored by their keys.
  EXPECT_NE(log.find("中有 " + std::to_string(kTotal) + " 条上次运行留下的读数，开始补存"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("暂存读数补存完成: " + std::to_string(kTotal) + " 条, 其中 " +
                     std::to_string(storedAtStop) + " 条此前已入库"),
            std::string::npos)
      << log;
}

// The server's database connections pass through a proxy that breaks the
// connection of the next statement executions: dropping the statement (it
// never ran) or losing the answer (it ran and committed).
TEST_F(FaultSpoolTest, InsertsWithAnUnknownOutcomeAreStoredExactlyOnce) {
  TestDbSettings settings = TestDbSettings::FromEnv();
  FaultProxy proxy(settings.host, settings.port);
  ServerProcess::Options options;
  options.env["VANTREL_DB_PORT"] = std::to_string(proxy.port());
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  TcpClient c;
  ASSERT_TRUE(c.Connect(10002));
  ASSERT_EQ(SendReadings(c, 64000, 1, 3), 3);  // warm: idle connections in the pool

  struct Case {
    const char* name;
    Fault fault;
    int times;  // 1: the device's insert; 2: also the replay's first try
    int alreadyStored;
  } cases[] = {
      {"insert never reached the database", Fault::kDropCommand, 1, 0},
      {"insert committed, answer lost", Fault::kLoseAnswer, 1, 1},
      {"insert and first replay never ran", Fault::kDropCommand, 2, 0},
      {"insert committed, replay's answer lost too", Fault::kLoseAnswer, 2, 1},
  };
  int sensor = 64100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++sensor;
    const size_t donesBefore = Count(server.ServerLog(), "暂存读数补存完成: ");
    const int fired = proxy.fired();
    proxy.Arm(FaultProxy::kStmtExecute, k.fault, 0, k.times);
    ASSERT_EQ(SendReadings(c, sensor, 1, 1), 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(server.ServerLog(), "暂存读数补存完成: ") > donesBefore; }, 20s))
        << server.ServerLog();
    EXPECT_EQ(proxy.fired() - fired, k.times);
    const std::string log = server.ServerLog();
    EXPECT_NE(log.find("读数已暂存 - 传感器ID: " + std::to_string(sensor)), std::string::npos);
    EXPECT_NE(log.find("暂存读数补存完成: 1 条, 其中 " + std::to_string(k.alreadyStored) +
                       " 条此前已入库"),
              std::string::npos)
        << log;
    EXPECT_EQ(RowsOf(sensor), 1);
    // Later readings go straight in again.
    ASSERT_EQ(SendReadings(c, sensor, 2, 3), 2);
    EXPECT_TRUE(WaitUntil([&] { return RowsOf(sensor) == 3; }, 10s));
    ExpectEachOnce(sensor, 1, 3);
  }
}

// The spool folder on a 16 KiB tmpfs (256 records) in a mount namespace of
// the server's own.
TEST_F(FaultSpoolTest, FullSpoolLosesReadingsWithALineAndTheServerGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  char tmpl[] = "/tmp/vantrel-spool-full.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string spoolDir = tmpl;
  const std::string wrapper = spoolDir + ".sh";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "exec unshare -m --propagation private sh -c '"
                         << "mount -t tmpfs -o size=16k tmpfs \"$1\" && exec \"$2\"' sh '"
                         << spoolDir << "' '" << VANTREL_BINARY_DIR << "/vantrel-server'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  setenv("VANTREL_SERVER_BINARY", wrapper.c_str(), 1);
  ServerProcess::Options options;
  options.env["VANTREL_SPOOL_DIR"] = spoolDir;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  unsetenv("VANTREL_SERVER_BINARY");
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  constexpr int kSensor = 65000, kSent = 300;
  TcpClient c;
  ASSERT_TRUE(c.Connect(10002));
  {
    TableAway away;
    ASSERT_EQ(SendReadings(c, kSensor, 1, kSent), kSent);
    // Health names the spool that loses readings.
    const HttpReply health = HttpGet(10001, "/healthz");
    EXPECT_EQ(health.status, 503) << health.body;
    EXPECT_NE(health.body.find("\"spool\":\"fail\",\"spool_error\":"), std::string::npos)
        << health.body;
  }
  const std::string log = server.ServerLog();
  const size_t lost = Count(log, "读数无法暂存，已丢失 - 传感器ID: 65000");
  const size_t spooled = Count(log, "读数已暂存 - 传感器ID: 65000");
  std::printf("spooled %zu, lost %zu\n", spooled, lost);
  EXPECT_EQ(spooled + lost, size_t{kSent});
  EXPECT_GT(lost, 0u);
  EXPECT_GT(spooled, 200u);
  EXPECT_NE(log.find("No space left on device"), std::string::npos);
  EXPECT_TRUE(server.running());
  ASSERT_TRUE(WaitUntil([&] { return RowsOf(kSensor) >= int64_t(spooled); }, 30s));
  EXPECT_EQ(RowsOf(kSensor), int64_t(spooled));
  // The readings that made it into the spool are the first ones.
  ExpectEachOnce(kSensor, 1, int(spooled));

  // Once drained the spool takes readings again, and says so.
  ASSERT_TRUE(WaitUntil(
      [&] { return server.ServerLog().find("暂存读数补存完成: ") != std::string::npos; }, 10s));
  {
    TableAway away;
    ASSERT_EQ(SendReadings(c, kSensor, kSent + 1, kSent + 1), 1);
  }
  EXPECT_NE(server.ServerLog().find("暂存恢复写入 - 此前 " + std::to_string(lost) +
                                    " 条读数无法暂存而丢失, 暂存队列长度: 1"),
            std::string::npos)
      << server.ServerLog();
  ASSERT_TRUE(WaitUntil([&] { return RowsOf(kSensor) == int64_t(spooled) + 1; }, 30s));
  server.Signal(SIGKILL);
  server.Wait();
  std::error_code ec;
  fs::remove(wrapper, ec);
  fs::remove_all(spoolDir, ec);
}

// Start-up refuses a table that lacks what the service writes or reads.
TEST_F(FaultSpoolTest, StartUpRefusesATableWithoutWhatTheServiceNeeds) {
  struct Case {
    const char* name;
    std::string replacement;  // the table put in place of sensor_data, or none
    std::string wantCause;    // pattern after the advice
  } cases[] = {
      {"no table", "", "Table '.*sensor_data' doesn't exist"},
      {"no receipt_key column",
       "CREATE TABLE sensor_data (id BIGINT AUTO_INCREMENT PRIMARY KEY, sensor_id BIGINT, "
       "x_value BIGINT, y_value BIGINT, z_value BIGINT, timestamp DATETIME DEFAULT "
       "CURRENT_TIMESTAMP)",
       "Unknown column 'receipt_key'.*"},
      {"no z_value column",
       "CREATE TABLE sensor_data (id BIGINT AUTO_INCREMENT PRIMARY KEY, sensor_id BIGINT, "
       "x_value BIGINT, y_value BIGINT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, "
       "receipt_key BINARY(16) UNIQUE)",
       "Unknown column 'z_value'.*"},
      {"receipt_key not unique",
       "CREATE TABLE sensor_data (id BIGINT AUTO_INCREMENT PRIMARY KEY, sensor_id BIGINT, "
       "x_value BIGINT, y_value BIGINT, z_value BIGINT, timestamp DATETIME DEFAULT "
       "CURRENT_TIMESTAMP, receipt_key BINARY(16), KEY (receipt_key))",
       "列 receipt_key 没有唯一索引"},
  };
  const std::string kDateTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableAway away;
    if (!k.replacement.empty()) {
      TestDb db;
      db.Exec(k.replacement);
    }
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(30s), 1);
    const std::regex fatal(kDateTime +
                           "main\\.cpp:[0-9]+: 初始化数据库失败: 数据表 sensor_data "
                           "缺失或不完整，请执行 schema/sensor_data\\.sql: " +
                           k.wantCause + "\n");
    EXPECT_TRUE(std::regex_search(server.Stdout(), fatal)) << server.Stdout();
    EXPECT_FALSE(PortOpen(10002));
    if (!k.replacement.empty()) {
      TestDb db;
      db.Exec("DROP TABLE sensor_data");
    }
  }
}

}  // namespace
