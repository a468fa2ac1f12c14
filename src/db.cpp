#include "db.h"

#include <mysql.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "mysql_stmt.h"
#include "schema_version.h"
#include "statement_limit.h"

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

// Set on the main thread while no other thread uses the store.
Store* processStore = nullptr;
// The store InitDB opened.
std::unique_ptr<Store> initStore;

}  // namespace

ConnectionPool* db = nullptr;

namespace store {

Status NotOpen() { return Status::Error("数据库未初始化"); }

}  // namespace store

// ---- Store ----

Store::Store(PoolOptions options, store::FailureContext failure)
    : failure_(std::move(failure)), login_(options) {
  options.connectTimeoutSeconds = kConnectTimeoutSeconds;
  options.readTimeoutSeconds = kReadTimeoutSeconds;
  options.writeTimeoutSeconds = kWriteTimeoutSeconds;
  // Half of the connections are kept for the inserts of readings (devices,
  // the spool's replay): reads, however many and however slow, hold at most
  // the other half, and a device never waits behind them.
  options.insertReserve = options.maxOpen / 2;
  // A connection that cannot answer its first query is no use; any other
  // trouble with the clock reading leaves the last one in place.
  options.onOpen = [this](MYSQL* m) {
    Status s = MeasureClock(m);
    return s.ok() || !sql::IsConnectionError(mysql_errno(m)) ? Status::Ok() : s;
  };
  pool_ = std::make_unique<ConnectionPool>(std::move(options));
}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Create(
    const std::function<const char*(const char*)>& getenv) {
  InitClientLibrary();
  Result<PoolOptions> options = store::LoadSettings(getenv);
  if (!options.ok()) return options.status();
  // The password now lives in this process's memory: no core dump, and no
  // other process of the same user may read that memory (ptrace, /proc).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  store::FailureContext failure = store::FailureContextOf(options.value(), getenv);
  return std::unique_ptr<Store>(new Store(std::move(options.value()), std::move(failure)));
}

Status Store::Check() {
  if (Status s = Describe(pool_->Ping()); !s.ok()) return s;
  return CheckSensorTable();
}

Result<std::unique_ptr<Store>> Store::Open(const std::function<const char*(const char*)>& getenv) {
  Result<std::unique_ptr<Store>> s = Create(getenv);
  if (!s.ok()) return s.status();
  if (Status err = s.value()->Check(); !err.ok()) return err;
  return s;
}

Status Store::Run(const ConnectionPool::Attempt& attempt, const ConnectionPool::RunOptions& run) {
  return Describe(pool_->Run(attempt, run));
}

Status Store::RunRead(const ConnectionPool::Attempt& attempt) {
  return Run([&](MYSQL* m, Failure& failure) -> Status {
    Status s = attempt(m, failure);
    if (!s.ok() && store::IsStatementTimeoutCode(failure.code)) {
      return store::StatementTimeoutError();
    }
    return s;
  });
}

Status Store::Describe(Status s) const {
  if (s.ok() || store::IsStatementTimeout(s)) return s;
  return Status::Error(store::DescribeFailure(s.message(), failure_));
}

Result<store::StatementResult> Store::RunStatement(std::string_view text,
                                                   const std::vector<store::SqlValue>& args) {
  store::StatementResult result;
  Status status = RunRead([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = sql::PrepareRead(m, text, failure);
    if (!st.ok()) return st.status();
    if (Status s = sql::Execute(m, st->get(), args, failure); !s.ok()) return s;
    Result<std::vector<store::SqlRow>> rows = sql::FetchValues(m, st->get(), failure);
    if (!rows.ok()) return rows.status();
    result.rows = std::move(rows.value());
    result.affectedRows = mysql_stmt_affected_rows(st->get());
    result.insertID = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return result;
}

Status Store::Ping() { return Describe(pool_->Ping(PoolUse::kInsert)); }

std::optional<int64_t> Store::ClockOffset() const {
  MutexLock lock(clockMu_);
  if (!clockKnown_) return std::nullopt;
  return clockOffset_;
}

std::optional<int64_t> Store::DatabaseNowMicros() const {
  return DatabaseMicrosAt(std::chrono::steady_clock::now());
}

std::optional<int64_t> Store::DatabaseMicrosAt(std::chrono::steady_clock::time_point at) const {
  MutexLock lock(clockMu_);
  if (!clockKnown_) return std::nullopt;
  return clockReading_ +
         std::chrono::duration_cast<std::chrono::microseconds>(at - clockReadAt_).count();
}

Status Store::MeasureClock(MYSQL* m) {
  Failure failure;
  const int64_t before = SystemMicros();
  const auto steadyBefore = std::chrono::steady_clock::now();
  Result<std::optional<std::string>> now = sql::QueryFirstValue(m, kClockText, failure);
  const int64_t after = SystemMicros();
  const auto steadyAfter = std::chrono::steady_clock::now();
  if (!now.ok()) return now.status();
  std::optional<int64_t> reading =
      now.value() ? civil::ParseClockReading(*now.value()) : std::nullopt;
  if (!reading) return Status::Error("数据库时钟读数无法解析");
  MutexLock lock(clockMu_);
  clockOffset_ = *reading - (before + (after - before) / 2);
  clockReading_ = *reading;
  clockReadAt_ = steadyBefore + (steadyAfter - steadyBefore) / 2;
  clockKnown_ = true;
  return Status::Ok();
}

Status Store::CheckSensorTable() {
  // The advice about the table is the whole message; every other failure
  // names the server.
  bool aboutTable = false;
  Status status = pool_->Run([&](MYSQL* m, Failure& failure) -> Status {
    aboutTable = false;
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
      aboutTable = true;
      if (!versions) return Status::Error("schema_version 的内容无法读取: " + *recorded.value());
      if (std::optional<schema::Migration> missing =
              schema::FirstMissing(*versions, schema::BuiltWith())) {
        return Status::Error(schema::MissingMessage(*missing));
      }
      aboutTable = false;
    }
    Result<std::optional<std::string>> columns =
        sql::QueryFirstValue(m, kColumnsCheckText, failure);
    if (!columns.ok()) {
      // Only the server's refusal is about the table; a lost connection is not.
      if (sql::IsConnectionError(failure.code)) return columns.status();
      aboutTable = true;
      return columns.status().Wrap(kSchemaAdvice);
    }
    Result<std::optional<std::string>> index =
        sql::QueryFirstValue(m, kReceiptKeyIndexText, failure);
    if (!index.ok()) return index.status();
    if (!index.value()) {
      aboutTable = true;
      return Status::Error(std::string(kSchemaAdvice) + "列 receipt_key 没有唯一索引");
    }
    return Status::Ok();
  });
  return aboutTable ? status : Describe(status);
}

// ---- The process's store ----

Store* ProcessStore() { return processStore; }

void SetProcessStore(Store* s) {
  processStore = s;
  db = s ? &s->pool() : nullptr;
}

Status InitDB() {
  CloseDB();
  Result<std::unique_ptr<Store>> s = Store::Create(std::getenv);
  if (!s.ok()) return s.status();
  initStore = std::move(s.value());
  SetProcessStore(initStore.get());
  return initStore->Check();
}

void CloseDB() {
  if (initStore && processStore == initStore.get()) SetProcessStore(nullptr);
  initStore.reset();
}

Status PingDatabase() {
  Store* s = ProcessStore();
  return s ? s->Ping() : store::NotOpen();
}

std::optional<int64_t> DatabaseClockOffset() {
  Store* s = ProcessStore();
  return s ? s->ClockOffset() : std::nullopt;
}

Status CheckSensorTable() {
  Store* s = ProcessStore();
  return s ? s->CheckSensorTable() : store::NotOpen();
}

namespace store {

Result<StatementResult> RunStatement(std::string_view text, const std::vector<SqlValue>& args) {
  Store* s = ProcessStore();
  if (!s) return NotOpen();
  return s->RunStatement(text, args);
}

}  // namespace store
