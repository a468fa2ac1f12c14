// vantrel-dbloop: the bare database limit for ingestion. N threads, each with
// its own connection, insert rows in a loop exactly as the server stores one
// reading (prepare, execute, close per row) for a number of seconds, then the
// rows per second are printed. Connection settings: the VANTREL_DB_* variables,
// read as the server reads them.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db.h"

namespace {

// Measures insert throughput with one thread and one connection per worker, all running until the
// same deadline. Each thread writes only its own Worker, and main reads them after the joins, so
// the counts need no lock. Only the flag for failed connections is shared, and it is atomic. main
// then adds up the rows and divides by the time that really passed.
struct Worker {
  long rows = 0;
  long errors = 0;
  std::string firstError;
};

void Run(const PoolOptions& s, int index, std::chrono::steady_clock::time_point end,
         std::atomic<bool>* failed, Worker* w) {
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would use a Unix socket for the host name "localhost" instead
  // of TCP. It has to be set before connecting.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                          s.port, nullptr, 0)) {
    // The message belongs to the handle, so it is copied before mysql_close. A failed connection
    // does not add to errors; the flag makes main report it.
    w->firstError = mysql_error(m);
    failed->store(true);
    mysql_close(m);
    return;
  }
  // The binds point into this array, so changing the values in place is enough for each new row.
  // The first value differs per thread: index 3 gives 1003.
  long long values[4] = {1000 + index, 0, 0, 0};
  MYSQL_BIND bind[4];
  std::memset(bind, 0, sizeof bind);
  for (int i = 0; i < 4; ++i) {
    bind[i].buffer_type = MYSQL_TYPE_LONGLONG;
    bind[i].buffer = &values[i];
  }
  long seq = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Each value stays within -1000 to 999. Row 0 has -1000 three times, row 1 has -999, -993 and
    // -987.
    values[1] = seq % 2000 - 1000;
    values[2] = (seq * 7) % 2000 - 1000;
    values[3] = (seq * 13) % 2000 - 1000;
    ++seq;
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    bool ok = stmt &&
              mysql_stmt_prepare(stmt, store::kInsertText.data(), store::kInsertText.size()) == 0 &&
              mysql_stmt_bind_param(stmt, bind) == 0 && mysql_stmt_execute(stmt) == 0;
    if (ok) {
      ++w->rows;
    } else {
      // Only the first message is kept, and it is read before the statement is closed. Without a
      // statement the error is on the connection.
      if (w->errors++ == 0) w->firstError = stmt ? mysql_stmt_error(stmt) : mysql_error(m);
    }
    if (stmt) mysql_stmt_close(stmt);
  }
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 1;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--connections")
      connections = std::atoi(argv[i + 1]);
    else if (a == "--duration")
      seconds = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: vantrel-dbloop [--connections N] [--duration S]\n");
      return 2;
    }
  }
  // atoi and atof give 0 for text that is not a number, so such values end here too.
  if (connections <= 0 || seconds <= 0) return 2;
  Result<PoolOptions> settings = store::LoadSettings(std::getenv);
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.status().message().c_str());
    return 2;
  }
  const PoolOptions& s = settings.value();
  // Called before any thread starts, because the library's global initialisation is not
  // thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  // Sized once up front: the threads hold pointers to the elements, which a later growth would
  // invalidate.
  std::vector<Worker> workers(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i)
    threads.emplace_back(Run, std::cref(s), i, end, &failed, &workers[static_cast<size_t>(i)]);
  for (auto& t : threads) t.join();
  // Taken after the joins, so inserts that ran past the deadline count in both the rows and the
  // time.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long rows = 0, errors = 0;
  for (const auto& w : workers) {
    rows += w.rows;
    errors += w.errors;
    if (!w.firstError.empty()) std::fprintf(stderr, "error: %s\n", w.firstError.c_str());
  }
  std::printf("connections: %d%s\n", connections, failed ? " (some failed to connect)" : "");
  std::printf("rows: %ld, errors: %ld\n", rows, errors);
  std::printf("elapsed: %.3f s\n", elapsed);
  std::printf("rows/s: %.1f\n", double(rows) / elapsed);
  mysql_library_end();
  return failed || errors ? 1 : 0;
}
