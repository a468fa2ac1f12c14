// The JSON API's queries in a bare loop, for comparison with the HTTP rate:
//
//   vantrel-http-dbloop MODE QUERY THREADS SECONDS
//
// MODE raw:   each thread owns one client connection and runs the statement
//             as the store does (prepared once on the connection, then
//             executed and every row fetched; the sensor list as a plain
//             statement), nothing else.
// MODE store: THREADS threads call the store itself (its pool of at most 10
//             connections, 5 of them for reads), without HTTP or JSON: the
//             pooled query loop.
// QUERY data (all sensors, newest 500), sensor (sensor 3, newest 500) or
// sensors (the distinct sensor numbers). Database settings come from the
// VANTREL_DB_* variables, as for the server. Prints one line:
//   <queries per second> <p99 latency in ms> <rows per query> <CPU us per query>
// the last being this process's own user and system time over the run.
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSensor = 3;
constexpr int64_t kLimit = 500;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vantrel-http-dbloop: %s\n", what.c_str());
  std::exit(1);
}

MYSQL* Connect(const PoolOptions& o) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.c_str(), o.port, nullptr, 0))
    Die(std::string("connect: ") + mysql_error(m));
  return m;
}

// One reading query as the store runs it, with the store's own text, on the
// statement the thread keeps prepared on its connection; returns the rows
// fetched.
int64_t RawReadings(MYSQL* m, MYSQL_STMT*& st, bool oneSensor) {
  if (!st) {
    Result<store::Query> query = store::BuildReadingsQuery(
        oneSensor ? std::optional<int64_t>(kSensor) : std::nullopt, kLimit, {}, {});
    if (!query.ok()) Die(query.status().message());
    st = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st, query->text.data(), query->text.size()) != 0)
      Die(mysql_stmt_error(st));
  }
  int64_t sensor = kSensor, limit = kLimit;
  MYSQL_BIND params[2] = {};
  int n = 0;
  if (oneSensor) {
    params[n].buffer_type = MYSQL_TYPE_LONGLONG;
    params[n++].buffer = &sensor;
  }
  params[n].buffer_type = MYSQL_TYPE_LONGLONG;
  params[n++].buffer = &limit;
  if (mysql_stmt_bind_param(st, params) != 0 || mysql_stmt_execute(st) != 0)
    Die(mysql_stmt_error(st));
  int64_t ints[5];
  MYSQL_TIME ts;
  my_bool isNull[6], error[6];
  MYSQL_BIND out[6] = {};
  for (int i = 0; i < 5; ++i) {
    out[i].buffer_type = MYSQL_TYPE_LONGLONG;
    out[i].buffer = &ints[i];
    out[i].is_null = &isNull[i];
    out[i].error = &error[i];
  }
  out[5].buffer_type = MYSQL_TYPE_DATETIME;
  out[5].buffer = &ts;
  out[5].is_null = &isNull[5];
  out[5].error = &error[5];
  if (mysql_stmt_bind_result(st, out) != 0) Die(mysql_stmt_error(st));
  int64_t rows = 0;
  while (mysql_stmt_fetch(st) == 0) ++rows;
  mysql_stmt_free_result(st);
  return rows;
}

// This process's user and system time so far, in microseconds.
double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

int64_t RawSensorIDs(MYSQL* m) {
  if (mysql_real_query(m, store::kSensorIDsText.data(), store::kSensorIDsText.size()) != 0)
    Die(mysql_error(m));
  MYSQL_RES* res = mysql_use_result(m);
  int64_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    (void)std::strtoll(row[0], nullptr, 10);
    ++rows;
  }
  mysql_free_result(res);
  return rows;
}

int64_t StoreQuery(const std::string& query) {
  if (query == "sensors") {
    Result<SensorIDList> r = GetAllSensorIDs();
    if (!r.ok()) Die(r.status().message());
    return r.value() ? r.value()->size() : 0;
  }
  Result<SensorDataList> r = query == "sensor" ? GetSensorData(kSensor, kLimit, {}, {})
                                               : GetAllSensorData(kLimit, {}, {});
  if (!r.ok()) Die(r.status().message());
  return r.value() ? r.value()->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: vantrel-http-dbloop raw|store data|sensor|sensors THREADS SECONDS");
  const std::string mode = argv[1], query = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  if ((mode != "raw" && mode != "store") || (query != "data" && query != "sensor" && query != "sensors") ||
      threads < 1 || seconds <= 0)
    Die("bad arguments");

  InitClientLibrary();
  Result<PoolOptions> settings = store::LoadSettings(std::getenv);
  if (!settings.ok()) Die(settings.status().message());
  if (mode == "store") {
    if (Status s = InitDB(); !s.ok()) Die(s.message());
  }

  std::vector<std::vector<double>> latencies(threads);
  std::vector<int64_t> rows(threads, 0);
  std::atomic<bool> go{false};
  const auto deadline = [&] {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  };
  Clock::time_point end;
  std::vector<std::thread> pool;
  std::vector<MYSQL*> conns(threads, nullptr);
  std::vector<MYSQL_STMT*> stmts(threads, nullptr);
  if (mode == "raw")
    for (int i = 0; i < threads; ++i) conns[i] = Connect(settings.value());
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto& lat = latencies[i];
      lat.reserve(1 << 20);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        int64_t n;
        if (mode == "store")
          n = StoreQuery(query);
        else if (query == "sensors")
          n = RawSensorIDs(conns[i]);
        else
          n = RawReadings(conns[i], stmts[i], query == "sensor");
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        rows[i] = n;
      }
    });
  }
  const double cpu0 = CpuMicros();
  const auto start = Clock::now();
  end = deadline();
  go.store(true);
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuMicros() - cpu0;
  for (MYSQL_STMT* st : stmts)
    if (st) mysql_stmt_close(st);
  for (MYSQL* m : conns)
    if (m) mysql_close(m);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) Die("no query finished");
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
  std::printf("%.0f %.2f %lld %.1f\n", all.size() / elapsed, p99, static_cast<long long>(rows[0]),
              cpu / static_cast<double>(all.size()));
  if (mode == "store") CloseDB();
  return 0;
}
