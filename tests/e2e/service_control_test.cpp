// The real binary under a stand-in service manager: readiness only once both
// ports listen, status lines, the watchdog's keep-alive, a graceful stop on
// SIGTERM that waits for the reading being stored (within its limit), SIGHUP
// reopening the log files, the listen-address settings, and the keep-alive
// stopping while an accept loop hangs.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "notify_socket.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


ServerProcess::Options WithNotifySocket(const NotifySocket& notify,
                                        const std::string& watchdogUsec = "") {
  ServerProcess::Options o;
  o.env["NOTIFY_SOCKET"] = notify.path();
  o.env["WATCHDOG_USEC"] = watchdogUsec;  // "" unsets
  o.env["WATCHDOG_PID"] = "";
  return o;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(direct.connected());
    direct.Truncate();
  }
  TestDb direct;
};

TEST_F(ServiceControl, ReadyOnceBothPortsListenThenKeepAliveStatusAndAStopOnTerm) {
  NotifySocket notify;
  ServerProcess server(WithNotifySocket(notify, "1000000"));  // keep-alive every 0.5 s
  ASSERT_TRUE(server.Start());
  std::string seen;
  const std::optional<std::string> ready = notify.WaitFor("READY=1", 30s, &seen);
  ASSERT_TRUE(ready) << seen << server.Stdout() << server.Stderr();
  // Nothing is announced before both ports take connections.
  EXPECT_TRUE(PortOpen(10001));
  EXPECT_TRUE(PortOpen(10002));
  EXPECT_NE(ready->find("STATUS=数据库正常，暂存中 0 条读数"), std::string::npos) << *ready;
  EXPECT_EQ(Count(seen, "READY=1"), 1) << seen;

  // Keep-alives every half of WATCHDOG_USEC, and a fresh status line.
  std::string after;
  ASSERT_TRUE(notify.WaitFor("STATUS=", 12s, &after)) << after;
  EXPECT_GE(Count(after, "WATCHDOG=1"), 4) << after;

  server.Signal(SIGTERM);
  std::string stopping;
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s, &stopping)) << stopping;
  EXPECT_EQ(server.Wait(15s), 0);
  const std::string log = server.ServerLog();
  EXPECT_NE(log.find("收到 SIGTERM，正在停止服务"), std::string::npos) << log;
  EXPECT_NE(log.find("服务已停止"), std::string::npos) << log;
  EXPECT_EQ(log.find("停止服务超时"), std::string::npos) << log;
}

TEST_F(ServiceControl, WithoutWatchdogNoKeepAliveIsSent) {
  NotifySocket notify;
  ServerProcess server(WithNotifySocket(notify));
  ASSERT_TRUE(server.Start());
  std::string seen;
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &seen)) << seen << server.Stdout();
  ASSERT_TRUE(notify.WaitFor("STATUS=", 12s, &seen)) << seen;
  EXPECT_EQ(Count(seen, "WATCHDOG=1"), 0) << seen;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

// Messages that come within `span`, with the time each came (from `start`).
std::vector<std::pair<std::chrono::milliseconds, std::string>> Collect(
    NotifySocket& notify, std::chrono::steady_clock::time_point start,
    std::chrono::milliseconds span) {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> seen;
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    std::optional<std::string> m =
        notify.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!m) break;
    seen.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start),
                      *m);
  }
  return seen;
}

std::string Describe(const std::vector<std::pair<std::chrono::milliseconds, std::string>>& seen) {
  std::string text;
  for (const auto& [at, m] : seen) text += std::to_string(at.count()) + " ms: " + m + "\n";
  return text;
}

// One accept loop hung in accept4 (a preloaded library holds the call on one
// port while a file exists), the rest of the server working: the keep-alives
// stop once the loop's beat is older than 5 s, while the status lines go on
// and the other port serves; when the loop takes its connection again the
// keep-alives come back.
TEST_F(ServiceControl, KeepAlivesStopWhileAnAcceptLoopHangsAndComeBackAfter) {
  const struct {
    const char* name;
    int port;       // the hung loop's
    int otherPort;  // still served meanwhile
  } cases[] = {{"device port", 10002, 10001}, {"HTTP port", 10001, 10002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/vantrel-accept-stall-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string hold = std::string(dir) + "/hold";
    NotifySocket notify;
    ServerProcess::Options o = WithNotifySocket(notify, "1000000");  // keep-alive every 0.5 s
    o.env["LD_PRELOAD"] = VANTREL_ACCEPT_STALL_LIBRARY;
    o.env["VANTREL_STALL_ACCEPT_PORT"] = std::to_string(c.port);
    o.env["VANTREL_STALL_ACCEPT_WHILE"] = hold;
    ServerProcess server(o);
    ASSERT_TRUE(server.Start());
    std::string seen;
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &seen)) << seen << server.Stdout() << server.Stderr();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s, &seen)) << seen;

    std::ofstream(hold).put('\n');
    const auto hung = std::chrono::steady_clock::now();
    TcpClient client;
    ASSERT_TRUE(client.Connect(c.port));  // the kernel completes it; the loop hangs taking it
    ASSERT_TRUE(client.Send(c.port == 10002 ? "41:1.000,2.000,3.000\n"
                                            : "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The beat was last set before the hung call, so from 5 s on (plus one
    // keep-alive interval) none is sent.
    const auto early = Collect(notify, hung, 6500ms);
    const auto late = Collect(notify, hung, 6000ms);
    int keepAlives = 0, statusLines = 0;
    for (const auto& [at, m] : late) {
      keepAlives += Count(m, "WATCHDOG=1");
      statusLines += Count(m, "STATUS=");
    }
    EXPECT_EQ(keepAlives, 0) << Describe(late);
    EXPECT_GE(statusLines, 1) << "the keep-alive thread itself goes on\n" << Describe(late);
    int earlyKeepAlives = 0;
    for (const auto& [at, m] : early) earlyKeepAlives += Count(m, "WATCHDOG=1");
    EXPECT_GE(earlyKeepAlives, 1) << "sent while the beat was fresh\n" << Describe(early);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(client.Read(1, 100ms), "") << "answered while its loop hung";
    // The other port is served all along.
    if (c.otherPort == 10001) {
      EXPECT_EQ(HttpGet(10001, "/healthz").status, 200);
    } else {
      TcpClient device;
      ASSERT_TRUE(device.Connect(10002));
      ASSERT_TRUE(device.Send("42:1.000,2.000,3.000\n"));
      EXPECT_EQ(device.Read(3), "OK\n");
    }

    std::filesystem::remove(hold);
    if (c.port == 10002) {
      EXPECT_EQ(client.Read(3, 5s), "OK\n");
    } else {
      EXPECT_EQ(client.Read(12, 5s), "HTTP/1.1 200");
    }
    std::string back;
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 3s, &back)) << back;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(15s), 0);
    std::filesystem::remove_all(dir);
  }
}

// The database's state on /metrics and in the status line follows the
// database by itself, every 5 s, with nothing else happening.
TEST_F(ServiceControl, DatabaseUpFollowsTheDatabaseWithoutTraffic) {
  NotifySocket notify;
  ServerProcess server(WithNotifySocket(notify));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout();
  auto databaseUp = [] {
    const std::string page = HttpGet(10001, "/metrics").body;
    const size_t at = page.find("\nvantrel_database_up ");
    return at == std::string::npos ? -1 : std::stoi(page.substr(at + 21));
  };
  EXPECT_EQ(databaseUp(), 1);
  {
    FrozenDatabase frozen(TestDatabasePid());
    ASSERT_TRUE(frozen.frozen()) << "cannot stop the test database";
    // A check every 5 s, each step bounded by 2 s.
    EXPECT_TRUE(WaitUntil([&] { return databaseUp() == 0; }, 12s));
    std::string seen;
    EXPECT_TRUE(notify.WaitFor("STATUS=数据库不可用", 12s, &seen)) << seen;
  }
  EXPECT_TRUE(WaitUntil([&] { return databaseUp() == 1; }, 12s));
  std::string seen;
  EXPECT_TRUE(notify.WaitFor("STATUS=数据库正常", 12s, &seen)) << seen;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

// A device whose insert is held up by a frozen database: the stop stops
// accepting at once, waits for that reading to be stored and answered, and
// exits 0; the reading is in the table.
TEST_F(ServiceControl, TermWaitsForTheReadingBeingStoredAndAnswered) {
  NotifySocket notify;
  ServerProcess server(WithNotifySocket(notify));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout();
  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  {
    FrozenDatabase frozen(TestDatabasePid());
    ASSERT_TRUE(frozen.frozen()) << "cannot stop the test database";
    ASSERT_TRUE(device.Send("31:1.000,2.000,3.000\n"));
    std::this_thread::sleep_for(500ms);  // the handler is in its insert
    server.Signal(SIGTERM);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 10s));
    // Accepting has stopped while the store goes on.
    EXPECT_TRUE(WaitUntil([] { return !PortOpen(10002) && !PortOpen(10001); }, 5s));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(device.Read(3, 500ms), "");
    frozen.Thaw();
  }
  EXPECT_EQ(device.Read(3, 8s), "OK\n");
  EXPECT_EQ(server.Wait(12s), 0) << server.Stdout();
  EXPECT_EQ(direct.CountRows(), 1);
  EXPECT_NE(server.ServerLog().find("服务已停止"), std::string::npos);
}

// After the day's files were moved away (as log rotation tools do), SIGHUP
// makes the server write to fresh files of the same names; it keeps serving.
TEST_F(ServiceControl, HupReopensTheLogFilesAndTheServerServesOn) {
  NotifySocket notify;
  ServerProcess server(WithNotifySocket(notify));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout();
  const std::string logs = server.workDir() + "/logs/";
  const std::string day = TodayLocal();
  fs::rename(logs + "server_" + day + ".log", logs + "server_" + day + ".log.1");
  fs::rename(logs + "tcp_data_" + day + ".log", logs + "tcp_data_" + day + ".log.1");

  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return server.ServerLog().find("收到 SIGHUP，已重新加载: 日志文件") != std::string::npos;
  }, 10s)) << server.Stdout();
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.ServerLog().find("日志系统初始化完成"), std::string::npos);

  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  ASSERT_TRUE(device.Send("33:1.000,2.000,3.000\n"));
  EXPECT_EQ(device.Read(3), "OK\n");
  EXPECT_TRUE(WaitUntil([&] {
    return server.TcpDataLog().find("33:1.000,2.000,3.000") != std::string::npos;
  }));
  EXPECT_EQ(ReadFile(logs + "tcp_data_" + day + ".log.1").find("33:1.000"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

// Listen addresses: a loopback address binds that address only, and the
// banner names it.
TEST_F(ServiceControl, ListenAddressesBindTheAddressGiven) {
  NotifySocket notify;
  ServerProcess::Options o = WithNotifySocket(notify);
  o.env["VANTREL_HTTP_LISTEN"] = "127.0.0.1:10001";
  o.env["VANTREL_TCP_LISTEN"] = "[::1]:10002";
  ServerProcess server(o);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout() << server.Stderr();
  EXPECT_TRUE(PortOpen(10001, "127.0.0.1"));
  EXPECT_FALSE(PortOpen(10001, "::1"));
  EXPECT_TRUE(PortOpen(10002, "::1"));
  EXPECT_FALSE(PortOpen(10002, "127.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] {
    return server.Stdout().find("- TCP接口: [::1]:10002\n") != std::string::npos;
  })) << server.Stdout();
  EXPECT_NE(server.Stdout().find("- HTTP接口: http://127.0.0.1:10001\n"), std::string::npos);
  EXPECT_NE(server.Stdout().find("HTTP服务器已启动，正在监听 127.0.0.1:10001\n"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

TEST_F(ServiceControl, AnUnusableListenAddressEndsStartUpNamingTheSetting) {
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"VANTREL_HTTP_LISTEN", "127.0.0.1",
       "初始化HTTP服务器失败: VANTREL_HTTP_LISTEN 不是有效的监听地址: \"127.0.0.1\" (缺少端口)"},
      {"VANTREL_TCP_LISTEN", ":70000",
       "初始化TCP服务器失败: VANTREL_TCP_LISTEN 不是有效的监听地址: \":70000\" (端口应是 1 至 "
       "65535 的整数)"},
      {"VANTREL_TCP_LISTEN", "[::1:10002",
       "初始化TCP服务器失败: VANTREL_TCP_LISTEN 不是有效的监听地址: \"[::1:10002\" (缺少 ']')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServerProcess::Options o;
    o.env[c.name] = c.value;
    ServerProcess server(o);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Stdout().find(c.line), std::string::npos) << server.Stdout();
    EXPECT_EQ(server.Stdout().find("Vantrel 斜侧仪监控系统启动中..."), std::string::npos);
  }
}

}  // namespace
