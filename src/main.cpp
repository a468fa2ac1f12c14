// The process entry: brings logging, log rotation and the store up in order,
// prints the banner, runs the TCP and HTTP servers on threads of their own
// and waits for both. Any start-up failure ends the process with status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api.h"
#include "alarm_api.h"
#include "alarms.h"
#include "cli.h"
#include "db.h"
#include "http_server.h"
#include "log_rotation.h"
#include "logger.h"
#include "spool.h"
#include "tcp_server.h"

namespace {

// Counts server threads whose server operation has not yet returned.
class CompletionCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Banner lines go straight to standard output: no date, no log file.
void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteStandardOutput(line);
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Devices beyond the usual 1,024 open files must not be refused.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

template <typename Server>
void StartServerThread(CompletionCounter& counter, Server server, std::string address,
                       LogFormatText<Status> fatalFormat) {
  counter.Add();
  std::thread([&counter, server, address = std::move(address), fatalFormat] {
    Status err = server(address);
    if (!err.ok()) DefaultLogger().Fatalf(fatalFormat, err);
    counter.Done();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are answered before anything (log files, the pool) is created.
  if (CommandLine cl = ParseCommandLine(argc, argv); !cl.run) {
    if (!cl.out.empty()) WriteStandardOutput(cl.out);
    if (!cl.err.empty()) fputs(cl.err.c_str(), stderr);
    return cl.exitStatus;
  }
  // A reader of standard output that goes away must not end the server: the
  // write fails instead and the loggers stop copying there (sockets send with
  // MSG_NOSIGNAL anyway).
  signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: a log or spool write fails instead.
  signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();

  if (Status err = InitLogger(); !err.ok()) {
    DefaultLogger().Fatalf("初始化日志系统失败: %v", err);
  }
  StartLogRotation();
  if (Status err = InitDB(); !err.ok()) {
    DefaultLogger().Fatalf("初始化数据库失败: %v", err);
  }
  if (Status err = InitSpool(); !err.ok()) {
    DefaultLogger().Fatalf("初始化暂存失败: %v", err);
  }
  // Settings and alarms need their tables; without them the server runs on
  // without alarms (logged once).
  StartAlarms();
  InitAdminToken();

  PrintLine("Vantrel 斜侧仪监控系统启动中...");

  CompletionCounter servers;
  StartServerThread(servers, StartTCPServer, ":10002", "TCP服务器启动失败: %v");
  StartServerThread(
      servers, [](const std::string& address) { return StartHTTPServer(address, HTTPRouter()); },
      ":10001", "HTTP服务器启动失败: %v");

  const std::string host = HostName();
  PrintLine("服务器已启动成功");
  PrintLine("- HTTP接口: http://" + host + ":10001");
  PrintLine("- TCP接口: " + host + ":10002");

  servers.Wait();
  CloseDB();
  CloseLogger();
  return 0;
}
