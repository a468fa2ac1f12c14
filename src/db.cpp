#include "db.h"

#include <mysql.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "mysql_stmt.h"
#include "schema_version.h"
#include "statement_limit.h"

std::unique_ptr<ConnectionPool> db;

namespace {

using sql::Failure;
using sql::StmtPtr;

constexpr std::string_view kClockText = "SELECT NOW(6)";
// Every column the service writes or reads; fails with 1146 or 1054 otherwise.
constexpr std::string_view kColumnsCheckText =
    "SELECT id, sensor_id, x_value, y_value, z_value, timestamp, receipt_key "
    "FROM sensor_data LIMIT 0";
// A unique index made of receipt_key alone.
constexpr std::string_view kReceiptKeyIndexText =
    "SELECT INDEX_NAME FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sensor_data' "
    "GROUP BY INDEX_NAME HAVING COUNT(*) = 1 AND MAX(NON_UNIQUE) = 0 "
    "AND MAX(COLUMN_NAME) = 'receipt_key' AND MAX(SUB_PART) IS NULL";
// The recorded schema steps, when the database records them: no row without
// the table, else one text (empty when the table is).
constexpr std::string_view kVersionTableText =
    "SELECT COUNT(*) FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'schema_version'";
constexpr std::string_view kVersionsText =
    "SELECT COALESCE(GROUP_CONCAT(version ORDER BY version SEPARATOR ','), '') "
    "FROM schema_version";
constexpr std::string_view kSchemaAdvice =
    "数据表 sensor_data 缺失或不完整，请执行 schema/sensor_data.sql: ";

// Time-outs of the service's database connections, in seconds. A hung
// database turns into failed inserts (and spooled readings) after at most
// about these, instead of stalled devices.
constexpr unsigned kConnectTimeoutSeconds = 3;
constexpr unsigned kReadTimeoutSeconds = store::kClientReadTimeout.count();
constexpr unsigned kWriteTimeoutSeconds = 5;

// Set by InitDB before the first connection, only read afterwards.
store::FailureContext failureContext;

// The settings the health check logs in with; set by InitDB.
PoolOptions healthOptions;

std::atomic<int64_t> clockOffsetMicros{0};
std::atomic<bool> clockOffsetKnown{false};

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace sql {

Status NotOpen() { return Status::Error("数据库未初始化"); }

Status RunOnPool(const ConnectionPool::Attempt& attempt) {
  if (!db) return NotOpen();
  return db->Run(attempt);
}

Status RunOnPool(const ConnectionPool::Attempt& attempt, const ConnectionPool::RunOptions& run) {
  if (!db) return NotOpen();
  return db->Run(attempt, run);
}

Status RunRead(const ConnectionPool::Attempt& attempt) {
  return RunOnPool([&](MYSQL* m, Failure& failure) -> Status {
    Status s = attempt(m, failure);
    if (!s.ok() && store::IsStatementTimeoutCode(failure.code)) {
      return store::StatementTimeoutError();
    }
    return s;
  });
}

// A failure of a statement or a connection, with the server's address.
Status Describe(Status s) {
  if (s.ok() || store::IsStatementTimeout(s)) return s;
  return Status::Error(store::DescribeFailure(s.message(), failureContext));
}

const PoolOptions& LoginOptions() { return healthOptions; }

}  // namespace sql

Status InitDB() {
  InitClientLibrary();
  Result<PoolOptions> options = store::LoadSettings(std::getenv);
  if (!options.ok()) return options.status();
  // The password now lives in this process's memory: no core dump, and no
  // other process of the same user may read that memory (ptrace, /proc).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  failureContext = store::FailureContextOf(options.value(), std::getenv);
  healthOptions = options.value();
  options->connectTimeoutSeconds = kConnectTimeoutSeconds;
  options->readTimeoutSeconds = kReadTimeoutSeconds;
  options->writeTimeoutSeconds = kWriteTimeoutSeconds;
  // Half of the connections are kept for the inserts of readings (devices,
  // the spool's replay): reads, however many and however slow, hold at most
  // the other half, and a device never waits behind them.
  options->insertReserve = options->maxOpen / 2;
  // A connection that cannot answer its first query is no use; any other
  // trouble with the clock reading leaves the last offset in place.
  options->onOpen = [](MYSQL* m) {
    Status s = MeasureDatabaseClock(m);
    return s.ok() || !sql::IsConnectionError(mysql_errno(m)) ? Status::Ok() : s;
  };
  db = std::make_unique<ConnectionPool>(std::move(options.value()));
  if (Status s = sql::Describe(db->Ping()); !s.ok()) return s;
  return CheckSensorTable();
}

void CloseDB() { db.reset(); }

namespace store {

Result<StatementResult> RunStatement(std::string_view text, const std::vector<SqlValue>& args) {
  StatementResult result;
  Status status = sql::RunRead([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = sql::PrepareRead(m, text, failure);
    if (!st.ok()) return st.status();
    if (Status s = sql::Execute(m, st->get(), args, failure); !s.ok()) return s;
    Result<std::vector<SqlRow>> rows = sql::FetchValues(m, st->get(), failure);
    if (!rows.ok()) return rows.status();
    result.rows = std::move(rows.value());
    result.affectedRows = mysql_stmt_affected_rows(st->get());
    result.insertID = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return result;
}

}  // namespace store

Status PingDatabase() {
  if (!db) return sql::NotOpen();
  return db->Ping(PoolUse::kInsert);
}

std::optional<int64_t> DatabaseClockOffset() {
  if (!clockOffsetKnown.load(std::memory_order_acquire)) return std::nullopt;
  return clockOffsetMicros.load(std::memory_order_relaxed);
}

Status MeasureDatabaseClock(MYSQL* m) {
  Failure failure;
  const int64_t before = SystemMicros();
  Result<std::optional<std::string>> now = sql::QueryFirstValue(m, kClockText, failure);
  const int64_t after = SystemMicros();
  if (!now.ok()) return now.status();
  std::optional<int64_t> reading =
      now.value() ? civil::ParseClockReading(*now.value()) : std::nullopt;
  if (!reading) return Status::Error("数据库时钟读数无法解析");
  clockOffsetMicros.store(*reading - (before + (after - before) / 2), std::memory_order_relaxed);
  clockOffsetKnown.store(true, std::memory_order_release);
  return Status::Ok();
}

Status CheckSensorTable() {
  return sql::RunOnPool([&](MYSQL* m, Failure& failure) -> Status {
    // A database that records its steps must have every one this server was
    // built with; one set up by hand is checked by its columns alone.
    Result<std::optional<std::string>> hasVersions =
        sql::QueryFirstValue(m, kVersionTableText, failure);
    if (!hasVersions.ok()) return hasVersions.status();
    if (hasVersions.value() == std::optional<std::string>("1")) {
      Result<std::optional<std::string>> recorded = sql::QueryFirstValue(m, kVersionsText, failure);
      if (!recorded.ok()) return recorded.status();
      std::optional<std::vector<int>> versions =
          schema::ParseVersionList(recorded.value().value_or(""));
      if (!versions) return Status::Error("schema_version 的内容无法读取: " + *recorded.value());
      if (std::optional<schema::Migration> missing =
              schema::FirstMissing(*versions, schema::BuiltWith())) {
        return Status::Error(schema::MissingMessage(*missing));
      }
    }
    Result<std::optional<std::string>> columns =
        sql::QueryFirstValue(m, kColumnsCheckText, failure);
    if (!columns.ok()) {
      // Only the server's refusal is about the table; a lost connection is not.
      if (sql::IsConnectionError(failure.code)) return columns.status();
      return columns.status().Wrap(kSchemaAdvice);
    }
    Result<std::optional<std::string>> index =
        sql::QueryFirstValue(m, kReceiptKeyIndexText, failure);
    if (!index.ok()) return index.status();
    if (!index.value()) {
      return Status::Error(std::string(kSchemaAdvice) + "列 receipt_key 没有唯一索引");
    }
    return Status::Ok();
  });
}
