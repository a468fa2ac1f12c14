// The process entry: brings logging, log rotation and the store up in order,
// prints the banner and runs the TCP and HTTP servers on threads of their own
// for the life of the process. Any start-up failure ends the process with
// status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "api.h"
#include "alarm_api.h"
#include "alarms.h"
#include "cli.h"
#include "client_registry.h"
#include "db.h"
#include "http_server.h"
#include "log_rotation.h"
#include "logger.h"
#include "read_admission.h"
#include "spool.h"
#include "tcp_server.h"

namespace {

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

// Runs `server` on a thread of its own. A server returns only when it has
// failed; the process then ends with its fatal line.
template <typename Server>
void StartServerThread(Server server, std::string address, LogFormatText<Status> fatalFormat) {
  std::thread([server, address = std::move(address), fatalFormat] {
    DefaultLogger().Fatalf(fatalFormat, server(address));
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
  // Heavy reads share the places the pool leaves to reads.
  Result<HeavyReadSettings> heavyReads =
      LoadHeavyReadSettings(std::getenv, db->GetStats().queryLimit);
  if (!heavyReads.ok()) {
    DefaultLogger().Fatalf("初始化HTTP服务器失败: %v", heavyReads.status());
  }
  ConfigureHeavyReads(heavyReads.value());
  // Settings and alarms need their tables; without them the server runs on
  // without alarms (logged once). They start before the spool, whose replay
  // thread hands every replayed reading to them.
  StartAlarms();
  if (Status err = InitSpool(); !err.ok()) {
    DefaultLogger().Fatalf("初始化暂存失败: %v", err);
  }
  InitAdminToken();
  rlimit files{};
  const int64_t openFileLimit =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? static_cast<int64_t>(files.rlim_cur)
          : 1 << 20;
  Result<HttpLimits> httpLimits = LoadHttpLimits(std::getenv, openFileLimit);
  if (!httpLimits.ok()) {
    DefaultLogger().Fatalf("初始化HTTP服务器失败: %v", httpLimits.status());
  }

  Result<size_t> registryLimit = LoadClientRegistryLimit(std::getenv);
  if (!registryLimit.ok()) {
    DefaultLogger().Fatalf("初始化设备登记表失败: %v", registryLimit.status());
  }
  SetClientRegistryLimit(registryLimit.value());

  PrintLine("Vantrel 斜侧仪监控系统启动中...");

  StartServerThread(StartTCPServer, ":10002", "TCP服务器启动失败: %v");
  StartServerThread(
      [limits = httpLimits.value()](const std::string& address) {
        return StartHTTPServer(address, HTTPRouter(), limits);
      },
      ":10001",
      "HTTP服务器启动失败: %v");

  const std::string host = HostName();
  PrintLine("服务器已启动成功");
  PrintLine("- HTTP接口: http://" + host + ":10001");
  PrintLine("- TCP接口: " + host + ":10002");

  // Serving has no end of its own: the process ends by a signal, or by a
  // server's fatal line.
  for (;;) pause();
}
