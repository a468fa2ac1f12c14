// The sensor data store: `Store` owns the connection pool, the settings it
// logged in with, the database clock's last reading and the health check's
// connection; its operations live in rooms of their own (readings.cpp,
// series.cpp, store_health.cpp, db.cpp). A Store is safe from any thread once
// opened. The process's store (the one Services opened, or InitDB for tools
// and tests) is also reached through the free functions of readings.h,
// series.h and store_health.h, thin forwards that answer "数据库未初始化"
// while none is open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "civil_time.h"
#include "db_settings.h"
#include "mutex.h"
#include "pool.h"
#include "readings.h"
#include "series.h"
#include "status.h"
#include "store_health.h"
#include "types.h"

namespace store {

// "数据库未初始化": what the forwards answer while no store is open.
Status NotOpen();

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

class Store {
 public:
  // Reads the VANTREL_DB_* settings through `getenv` and makes the pool
  // (nothing is connected yet). Fails on a settings error; a missing
  // password is an error naming both password variables.
  static Result<std::unique_ptr<Store>> Create(
      const std::function<const char*(const char*)>& getenv);
  // Checks one connection and the table (CheckSensorTable); the error names
  // the database server.
  Status Check();
  // Reads the settings, makes the pool and checks it.
  static Result<std::unique_ptr<Store>> Open(const std::function<const char*(const char*)>& getenv);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ConnectionPool& pool() { return *pool_; }
  // A failure of a statement or a connection, with the server's address.
  Status Describe(Status s) const;
  // The one runner of every statement: `attempt` on a pooled connection,
  // a failure described with the server's address.
  Status Run(const ConnectionPool::Attempt& attempt, const ConnectionPool::RunOptions& run = {});
  // Run for reads: a statement the database stopped at its time limit fails
  // with store::StatementTimeoutError() (its connection is sound and stays in
  // the pool), which Describe leaves as it is.
  Status RunRead(const ConnectionPool::Attempt& attempt);

  // readings.h
  Status SaveSensorData(int64_t sensorID, double x, double y, double z, StoredReading* stored);
  Result<SensorDataList> GetSensorData(int64_t sensorID, int64_t limit, const DateTime& startDate,
                                       const DateTime& endDate);
  Result<SensorDataList> GetAllSensorData(int64_t limit, const DateTime& startDate,
                                          const DateTime& endDate);
  Result<SensorDataList> GetReadingsAtBefore(std::optional<int64_t> sensorID, const DateTime& at,
                                             int64_t beforeID, int64_t limit);
  Result<SensorIDList> GetAllSensorIDs();
  Result<std::optional<SensorData>> GetSensorDataByID(int64_t id);
  Result<SensorDataList> GetLatestSensorData();
  Status InsertReading(const KeyedReading& reading, const std::atomic<bool>* giveUp,
                       bool* connectionFailed, StoredReading* stored,
                       std::optional<std::chrono::steady_clock::time_point> startBy,
                       bool* waitTimedOut);
  Status InsertReadings(const std::vector<const KeyedReading*>& readings,
                        const std::atomic<bool>* giveUp, bool* connectionFailed,
                        std::vector<int64_t>* ids,
                        std::optional<std::chrono::steady_clock::time_point> startBy,
                        bool* waitTimedOut);
  Result<int64_t> InsertSpooledReadings(const std::vector<KeyedReading>& batch);
  // series.h
  Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                           const DateTime& startDate, const DateTime& endDate,
                                           SeriesSource source = SeriesSource::kRollups);
  // store_health.h
  Status CheckHealth(std::chrono::milliseconds timeout);
  // Below: db.cpp.
  Result<store::StatementResult> RunStatement(std::string_view text,
                                              const std::vector<store::SqlValue>& args);
  Status Ping();
  Status CheckSensorTable();
  // The database's clock minus the system clock in microseconds, from the
  // last reading of the database's clock; nullopt before the first.
  std::optional<int64_t> ClockOffset() const;
  // The database's clock now: its last reading plus the monotonic time
  // since, so that a step of the system clock changes nothing; nullopt
  // before the first reading.
  std::optional<int64_t> DatabaseNowMicros() const;
  // The same for the moment `at` of the monotonic clock.
  std::optional<int64_t> DatabaseMicrosAt(std::chrono::steady_clock::time_point at) const;
  // Reads the database's clock on `conn` and keeps the reading.
  Status MeasureClock(MYSQL* conn);

 private:
  explicit Store(PoolOptions options, store::FailureContext failure);

  // Constant after construction.
  const store::FailureContext failure_;
  const PoolOptions login_;  // what the health check logs in with

  // The last reading of the database's clock.
  mutable Mutex clockMu_;
  bool clockKnown_ GUARDED_BY(clockMu_) = false;
  int64_t clockOffset_ GUARDED_BY(clockMu_) = 0;   // database minus system clock
  int64_t clockReading_ GUARDED_BY(clockMu_) = 0;  // the database's clock then
  std::chrono::steady_clock::time_point clockReadAt_ GUARDED_BY(clockMu_);

  StoreHealth health_;

  // Last, so that it goes first: no connection opens while the rest goes.
  std::unique_ptr<ConnectionPool> pool_;
};

// ---- The process's store, and the names its callers know ----

// The store the free functions forward to; null while none is open. Set on
// the main thread before other threads use the store.
Store* ProcessStore();
void SetProcessStore(Store* store);
// The process store's pool (a view of ProcessStore()->pool()); null while
// no store is open.
extern ConnectionPool* db;

// For tools and tests: opens a store of its own as the process's store
// (Store::Create, then Check). Returns the error naming the server on
// failure; the store then stays the process's store until CloseDB.
Status InitDB();
// Closes the store InitDB opened, if any. No call of it may be in progress.
void CloseDB();

// Whether the database answers: a ping on a pooled or new connection, in
// the places kept for inserts.
Status PingDatabase();
// The process store's ClockOffset().
std::optional<int64_t> DatabaseClockOffset();
// Checks the schema: with a schema_version table, that every step of
// schema/migrations/ this server was built with is recorded (else the error
// names the first missing file); then that sensor_data has every column the
// service writes or reads and a unique key on receipt_key. InitDB runs it
// after the connection check.
Status CheckSensorTable();
