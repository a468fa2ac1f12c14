// The process entry: brings logging, log rotation and the store up in order,
// opens both ports, prints the banner, runs the TCP and HTTP servers on
// threads of their own and tells the service manager it is ready. SIGHUP and
// SIGTERM are taken by the control thread (service_control.h). Any start-up
// failure ends the process with status 1.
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
#include "database_probe.h"
#include "db.h"
#include "heap_trim.h"
#include "http_server.h"
#include "ingest.h"
#include "http_tls.h"
#include "listener.h"
#include "log_rotation.h"
#include "rollups.h"
#include "logger.h"
#include "read_admission.h"
#include "service_control.h"
#include "service_manager.h"
#include "services.h"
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

// A listen address as the banner shows it: the machine's name for every
// address, else the address as given.
std::string BannerAddress(const std::string& address) {
  return address.front() == ':' ? HostName() + address : address;
}

// The status line for the service manager.
std::string StatusLine() {
  std::string line = DatabaseUp() ? "数据库正常" : "数据库不可用";
  if (std::optional<SpoolCounters> spool = GetSpoolCounters()) {
    line += "，暂存中 " + std::to_string(spool->length) + " 条读数";
  }
  return line;
}

// Both accept loops went round within the last few seconds.
bool AcceptLoopsAlive(const AcceptBeat& tcp, const AcceptBeat& http) {
  constexpr int64_t kStaleMillis = 5000;
  const int64_t now = SteadyMillis();
  for (const AcceptBeat& beat : {tcp, http}) {
    const int64_t last = beat->load();
    if (last == 0 || now - last > kStaleMillis) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are answered before anything (log files, the pool) is created.
  if (CommandLine cl = ParseCommandLine(argc, argv); !cl.run) {
    if (!cl.out.empty()) WriteStandardOutput(cl.out);
    if (!cl.err.empty()) fputs(cl.err.c_str(), stderr);
    (void)FlushStandardOutput();
    return cl.exitStatus;
  }
  // Few allocator arenas, so that what connections free can go back (heap_trim.h).
  heap::LimitArenas();
  // A reader of standard output that goes away must not end the server: the
  // write fails instead and the loggers stop copying there (sockets send with
  // MSG_NOSIGNAL anyway).
  signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: a log or spool write fails instead.
  signal(SIGXFSZ, SIG_IGN);
  // SIGHUP and SIGTERM wait for the control thread; every thread started
  // from here on keeps them blocked.
  service::BlockControlSignals();
  RaiseOpenFileLimit();

  Result<StdoutCopy> stdoutCopy = ParseStdoutCopy(std::getenv("VANTREL_LOG_STDOUT"));
  if (!stdoutCopy.ok()) DefaultLogger.Fatalf("初始化日志系统失败: %v", stdoutCopy.status());
  SetStdoutCopy(stdoutCopy.value());
  if (Status err = InitLogger(); !err.ok()) {
    DefaultLogger.Fatalf("初始化日志系统失败: %v", err);
  }
  StartLogRotation();
  Result<std::string> tcpAddress =
      ListenAddressSetting("VANTREL_TCP_LISTEN", std::getenv("VANTREL_TCP_LISTEN"), ":10002");
  if (!tcpAddress.ok()) DefaultLogger.Fatalf("初始化TCP服务器失败: %v", tcpAddress.status());
  Result<std::string> httpAddress =
      ListenAddressSetting("VANTREL_HTTP_LISTEN", std::getenv("VANTREL_HTTP_LISTEN"), ":10001");
  if (!httpAddress.ok()) DefaultLogger.Fatalf("初始化HTTP服务器失败: %v", httpAddress.status());
  // The registry, the store, the alarms, the spool, the ingest, the admin
  // tokens and the HTTP routes, in that order (services.h).
  Result<std::unique_ptr<Services>> services = Services::Open(std::getenv);
  if (!services.ok()) DefaultLogger.Fatalf("%v", services.status());
  // Heavy reads share the places the pool leaves to reads.
  Result<HeavyReadSettings> heavyReads = LoadHeavyReadSettings(
      std::getenv, services.value()->store().pool().GetStats().queryLimit);
  if (!heavyReads.ok()) {
    DefaultLogger.Fatalf("初始化HTTP服务器失败: %v", heavyReads.status());
  }
  ConfigureHeavyReads(heavyReads.value());
  // Folds stored readings into the series' rollups on a thread of its own.
  rollup::StartRollupUpkeep();
  rlimit files{};
  const int64_t openFileLimit =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? static_cast<int64_t>(files.rlim_cur)
          : 1 << 20;
  Result<HttpLimits> httpLimits = LoadHttpLimits(std::getenv, openFileLimit);
  if (!httpLimits.ok()) {
    DefaultLogger.Fatalf("初始化HTTP服务器失败: %v", httpLimits.status());
  }
  Result<std::optional<std::shared_ptr<HttpTls>>> tls = LoadHttpTls(std::getenv);
  if (!tls.ok()) DefaultLogger.Fatalf("初始化HTTP服务器失败: %v", tls.status());
  const std::shared_ptr<HttpTls> httpTls = tls.value().value_or(nullptr);

  Result<size_t> registryLimit = LoadClientRegistryLimit(std::getenv);
  if (!registryLimit.ok()) {
    DefaultLogger.Fatalf("初始化设备登记表失败: %v", registryLimit.status());
  }
  services.value()->registry().SetLimit(registryLimit.value());
  service::AddReloadStep("日志文件", ReopenLogger);
  service::AddReloadStep("管理令牌",
                         [&tokens = services.value()->adminTokens()] { return tokens.Reload(); });
  if (Services* s = services.value().get(); s->webhooks()) {
    service::AddReloadStep("报警通知", [s] { return s->ReloadWebhooks(); });
  }
  if (httpTls) service::AddReloadStep("TLS 证书", [httpTls] { return httpTls->Reload(); });
  StartDatabaseProbe();
  // Freed memory goes back to the system once connections have closed.
  heap::StartHeapTrim();

  PrintLine("Vantrel 斜侧仪监控系统启动中...");
  // The alarms judge the stored history beside the ports, from here on.
  if (AlarmService* alarms = services.value()->alarms()) alarms->BeginWork();

  // Both ports listen before anything is announced.
  Result<Listener> tcp = ListenTCP(tcpAddress.value());
  if (!tcp.ok()) DefaultLogger.Fatalf("TCP服务器启动失败: %v", tcp.status());
  WriteStandardOutput("HTTP服务器已启动，正在监听 " + httpAddress.value() + "\n");
  Result<HttpListener> http = HttpListener::Listen(httpAddress.value());
  if (!http.ok()) DefaultLogger.Fatalf("HTTP服务器启动失败: %v", http.status());
  const AcceptBeat tcpBeat = tcp.value().beat(), httpBeat = http.value().beat();

  std::thread([listener = std::move(tcp.value()), address = tcpAddress.value(),
               &sink = services.value()->ingest(), &registry = services.value()->registry()] {
    RunTCPServer(listener, address, sink, registry);  // returns only for a graceful stop
  }).detach();
  std::thread([listener = std::move(http.value()), limits = httpLimits.value(), httpTls,
               &router = services.value()->router()]() mutable {
    const Status end = ServeHTTP(listener, router, limits, httpTls);
    if (!service::Stopping()) DefaultLogger.Fatalf("HTTP服务器启动失败: %v", end);
  }).detach();

  PrintLine("服务器已启动成功");
  PrintLine(std::string("- HTTP接口: ") + (httpTls ? "https://" : "http://") +
            BannerAddress(httpAddress.value()));
  PrintLine("- TCP接口: " + BannerAddress(tcpAddress.value()));

  service::StopOptions stop;
  stop.beforeStop = [] { service_manager::NotifyStopping(); };
  stop.afterStores = [] { StopSpoolReplay(); };
  stop.beforeExit = [] { (void)FlushStandardOutput(); };
  service::StartControlThread(std::move(stop));
  service_manager::NotifyReady(StatusLine());
  service_manager::StartKeepAlive(
      [tcpBeat, httpBeat] { return AcceptLoopsAlive(tcpBeat, httpBeat); }, StatusLine);

  // Serving has no end of its own: the process ends by a signal, or by a
  // server's fatal line.
  for (;;) pause();
}
