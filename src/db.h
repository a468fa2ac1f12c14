// The sensor data store: the connection pool `db`, opening and closing it,
// the statement runner of the other tables, the database's clock and the
// table check. Its operations live in rooms of their own, included here:
// readings.h (sensor_data), series.h (bucketed windows), store_health.h
// (/healthz), db_settings.h (settings, secrets, failure texts). InitDB runs
// once on the main thread before any other thread uses the store; afterwards
// every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "civil_time.h"
#include "db_settings.h"
#include "pool.h"
#include "readings.h"
#include "series.h"
#include "status.h"
#include "store_health.h"
#include "types.h"

// The pool handle: null until InitDB sets it, only read afterwards.
extern std::unique_ptr<ConnectionPool> db;

// Reads the VANTREL_DB_* settings, opens the pool and checks one connection.
// Returns the client's error text unchanged on failure (the pool then stays
// in `db`). A missing password is an error naming both password variables.
Status InitDB();
// Closes the pool, if open. No call of the store may be in progress.
void CloseDB();

// Whether the database answers: a ping on a pooled or new connection, in
// the places kept for inserts.
Status PingDatabase();
// The database's clock minus the system clock in microseconds, measured
// with "SELECT NOW(6)" on every newly opened connection; nullopt until the
// first measurement.
std::optional<int64_t> DatabaseClockOffset();
// The same without the pool: measures on `conn` (a MYSQL*) and publishes it.
// Returns the failed query's error.
Status MeasureDatabaseClock(MYSQL* conn);
// Checks the schema: with a schema_version table, that every step of
// schema/migrations/ this server was built with is recorded (else the error
// names the first missing file); then that sensor_data has every column the
// service writes or reads and a unique key on receipt_key. InitDB runs it
// after the connection check.
Status CheckSensorTable();

namespace store {

using civil::ClockReadingFromMicros;
using civil::ParseClockReading;

// Statements of the other tables (settings, alarm history). Arguments and
// cells: null, an integer, a double, a text, or a date-time (sent as UTC
// text, read from DATETIME columns as UTC).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, DateTime>;
using SqlRow = std::vector<SqlValue>;
// An optional argument: null when unset.
template <typename T>
SqlValue OrNull(const std::optional<T>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
// A cell of type T, or nullopt (NULL, or another type).
template <typename T>
std::optional<T> Cell(const SqlValue& v) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return std::nullopt;
}
struct StatementResult {
  std::vector<SqlRow> rows;  // a query's rows, whole
  uint64_t affectedRows = 0;
  int64_t insertID = 0;
};
// Prepares `text`, binds `args` and executes it on a pooled connection (an
// unsent attempt is retried as for every statement); a query's rows are read
// whole. Integer columns come back as int64_t, floating ones as double,
// date-times as DateTime, everything else as text. Any failure, also one that
// cuts the rows short, returns the client's error and no rows.
Result<StatementResult> RunStatement(std::string_view text, const std::vector<SqlValue>& args);
// RunStatement for a query whose rows `fromRow` turns into values.
template <typename T, typename FromRow>
Result<std::vector<T>> QueryRows(std::string_view text, const std::vector<SqlValue>& args,
                                 FromRow fromRow) {
  Result<StatementResult> r = RunStatement(text, args);
  if (!r.ok()) return r.status();
  std::vector<T> out;
  out.reserve(r->rows.size());
  for (const SqlRow& row : r->rows) out.push_back(fromRow(row));
  return out;
}

}  // namespace store
