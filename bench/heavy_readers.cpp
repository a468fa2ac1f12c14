// Devices beside heavy readers against a running server (bench/heavy-reads
// runs it): ten devices send readings in lock step, first alone, then while
// series readers ask a year of one sensor and data readers ask a million
// rows. Prints the devices' rate and round trips in both phases and their
// ratios, what the readers got (answers, refusals and how fast refusals
// came), the longest statement seen running in the database, and whether
// every reading answered "OK" was stored.
//
//   vantrel-bench-heavy SECONDS SERIES_READERS DATA_READERS
// The database settings come from VANTREL_DB_* as for the server.
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 10;
constexpr int kFirstDeviceSensor = 900000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Connect(int port) {
  return bench::ConnectLoopback(port, {.noDelay = true, .receiveTimeoutSeconds = 30});
}

using bench::SendAll;

// One GET with Connection: close: the status and the first bytes of the
// body; the rest is read and dropped.
struct Reply {
  int status = 0;
  std::string head;
};
Reply Get(const std::string& target) {
  Reply r;
  int fd = Connect(10001);
  if (fd < 0) return r;
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (r.head.size() < 4096) r.head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
  }
  close(fd);
  if (r.head.size() > 12 && r.head.compare(0, 5, "HTTP/") == 0) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

struct Phase {
  int answered = 0;
  double seconds = 0;
  std::vector<double> trips;
  bool broken = false;
};

Phase RunDevices(int firstSensor, double seconds) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  Phase p;
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, sensor = firstSensor + i] {
      int fd = Connect(10002);
      std::vector<double> trips;
      bool broken = fd < 0;
      for (int seq = 1; !broken && !stop; ++seq) {
        const std::string line = std::to_string(sensor) + ":" + std::to_string(seq) + ".000,0.5,-0.25\n";
        const Clock::time_point t0 = Clock::now();
        char ok[3];
        size_t got = 0;
        if (!SendAll(fd, line)) broken = true;
        while (!broken && got < 3) {
          ssize_t n = recv(fd, ok + got, 3 - got, 0);
          if (n <= 0) broken = true;
          else got += static_cast<size_t>(n);
        }
        if (!broken) trips.push_back(Seconds(Clock::now() - t0));
      }
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> lock(mu);
      p.answered += static_cast<int>(trips.size());
      p.trips.insert(p.trips.end(), trips.begin(), trips.end());
      p.broken = p.broken || broken;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  p.seconds = Seconds(Clock::now() - start);
  std::sort(p.trips.begin(), p.trips.end());
  return p;
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * q))];
}

struct Db {
  MYSQL* m = nullptr;
  Db() {
    m = mysql_init(nullptr);
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
    auto env = [](const char* n, const char* d) {
      const char* v = std::getenv(n);
      return std::string(v && *v ? v : d);
    };
    std::string password = env("VANTREL_DB_PASSWORD", "");
    if (const char* f = std::getenv("VANTREL_DB_PASSWORD_FILE"); f && password.empty()) {
      std::ifstream in(f);
      std::getline(in, password);
    }
    if (!mysql_real_connect(m, env("VANTREL_DB_HOST", "127.0.0.1").c_str(),
                            env("VANTREL_DB_USER", "root").c_str(), password.c_str(),
                            env("VANTREL_DB_NAME", "vantrel_db").c_str(),
                            static_cast<unsigned>(std::atoi(env("VANTREL_DB_PORT", "3306").c_str())),
                            nullptr, 0)) {
      std::fprintf(stderr, "database: %s\n", mysql_error(m));
      std::exit(1);
    }
  }
  ~Db() { mysql_close(m); }
  double Number(const std::string& q) {
    if (mysql_query(m, q.c_str()) != 0) return -1;
    MYSQL_RES* res = mysql_store_result(m);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    double v = row && row[0] ? std::atof(row[0]) : -1;
    if (res) mysql_free_result(res);
    return v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vantrel-bench-heavy SECONDS SERIES_READERS DATA_READERS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const int seriesReaders = std::atoi(argv[2]), dataReaders = std::atoi(argv[3]);
  mysql_library_init(0, nullptr, nullptr);
  Db db;

  const Phase quiet = RunDevices(kFirstDeviceSensor, seconds);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::map<std::string, int>> statuses;  // by kind of reader
  std::vector<double> refusals, answers;
  double longest = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < seriesReaders + dataReaders; ++i) {
    const bool series = i < seriesReaders;
    readers.emplace_back([&, series] {
      const std::string target =
          series ? "/api/series?sensor_id=1&start_date=2025-01-01T00:00&end_date=2026-01-01T00:00"
                 : "/api/data?sensor_id=1&limit=1000000";
      while (!stop) {
        const Clock::time_point t0 = Clock::now();
        Reply r = Get(target);
        const double took = Seconds(Clock::now() - t0);
        std::lock_guard<std::mutex> lock(mu);
        const bool busy = r.status == 503 && r.head.find("Retry-After: 1\r\n") != std::string::npos;
        const bool timedOut = r.status == 503 && r.head.find("查询超时") != std::string::npos;
        const std::string label = busy ? "503 busy" : timedOut ? "503 time limit" : std::to_string(r.status);
        auto& byLabel = statuses[series ? "series (365 days)" : "data (limit 1000000)"];
        ++byLabel[label];
        if (r.status == 200) byLabel["200, seconds in all"] += static_cast<int>(took);
        (busy ? refusals : answers).push_back(took);
        if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  readers.emplace_back([&] {
    Db watch;
    while (!stop) {
      const double ms = watch.Number(
          "SELECT COALESCE(MAX(TIME_MS), 0) FROM information_schema.PROCESSLIST "
          "WHERE ID <> CONNECTION_ID() AND COMMAND IN ('Query', 'Execute')");
      {
        std::lock_guard<std::mutex> lock(mu);
        longest = std::max(longest, ms / 1000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Phase busy = RunDevices(kFirstDeviceSensor + kDevices, seconds);
  // A light read and a 7-day series while the heavy readers are still at it.
  const Clock::time_point l0 = Clock::now();
  const int latest = Get("/api/latest").status;
  const double latestSeconds = Seconds(Clock::now() - l0);
  const Clock::time_point w0 = Clock::now();
  const int week =
      Get("/api/series?sensor_id=1&start_date=2025-06-01T00:00&end_date=2025-06-08T00:00").status;
  const double weekSeconds = Seconds(Clock::now() - w0);
  stop = true;
  for (auto& t : readers) t.join();

  std::sort(refusals.begin(), refusals.end());
  const double quietRate = quiet.answered / quiet.seconds, busyRate = busy.answered / busy.seconds;
  std::printf("devices alone:        %8d readings in %.1f s = %8.0f/s, p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
              quiet.answered, quiet.seconds, quietRate, Quantile(quiet.trips, 0.5) * 1000,
              Quantile(quiet.trips, 0.99) * 1000, Quantile(quiet.trips, 1.0) * 1000);
  std::printf("with heavy readers:   %8d readings in %.1f s = %8.0f/s, p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
              busy.answered, busy.seconds, busyRate, Quantile(busy.trips, 0.5) * 1000,
              Quantile(busy.trips, 0.99) * 1000, Quantile(busy.trips, 1.0) * 1000);
  std::printf("rate ratio %.2f (goal >= 0.9), p99 ratio %.2f (goal <= 2)\n", busyRate / quietRate,
              Quantile(busy.trips, 0.99) / std::max(1e-9, Quantile(quiet.trips, 0.99)));
  for (const auto& [kind, byStatus] : statuses) {
    std::printf("%s readers:", kind.c_str());
    for (const auto& [label, n] : byStatus) std::printf(" %s: %d;", label.c_str(), n);
    std::printf("\n");
  }
  std::printf("refusals (503, Retry-After: 1): %zu, p50 %.2f s, p99 %.2f s, max %.2f s\n",
              refusals.size(), Quantile(refusals, 0.5), Quantile(refusals, 0.99),
              Quantile(refusals, 1.0));
  std::printf("meanwhile /api/latest: %d in %.3f s; 7-day series: %d in %.3f s\n", latest,
              latestSeconds, week, weekSeconds);
  std::printf("longest statement seen in the database: %.2f s (read limit 4 s)\n", longest);

  // Nothing lost: every answered reading is stored (the spool replays some
  // a moment later).
  const int answered = quiet.answered + busy.answered;
  double stored = -1;
  for (int i = 0; i < 100; ++i) {
    stored = db.Number("SELECT COUNT(*) FROM sensor_data WHERE sensor_id >= " +
                       std::to_string(kFirstDeviceSensor));
    if (stored >= answered) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("readings answered OK: %d, stored: %.0f, lost: %.0f%s\n", answered, stored,
              std::max(0.0, answered - stored), quiet.broken || busy.broken ? " (a device was cut off)" : "");
  return 0;
}
