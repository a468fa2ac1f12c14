// The store's private MariaDB client helpers: prepared statements with one
// binder for every kind of argument and result fetching, and the statements
// a pooled connection keeps prepared. Included only by the store's own .cpp
// files; each call works on the connection it is given, so any thread may
// use them on a connection it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "mysql_handles.h"
#include "pool.h"
#include "status.h"
#include "types.h"

namespace sql {

using Failure = ConnectionPool::Failure;

// The arguments of one execution, bound in the order added. Holds the
// values itself (a text or a blob given as a view must outlive the binder);
// `capacity` is the number of arguments and must not be exceeded.
class Binder {
 public:
  explicit Binder(size_t capacity);
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  void Null();
  void Int(long long v);
  void Double(double v);
  void Text(std::string text);
  void Blob(const uint8_t* data, size_t size);
  // Whole seconds of a clock reading (see civil::ClockReadingFromMicros).
  void TimeFromMicros(int64_t micros);
  // A date-time goes as its UTC text; fails outside the years 1 to 9999.
  Status Add(const store::SqlValue& v);
  void Add(const store::QueryArgument& v);

  MYSQL_BIND* binds() { return binds_.data(); }
  size_t size() const { return binds_.size(); }

 private:
  struct Slot {
    long long i = 0;
    double d = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
    std::string text;
  };
  MYSQL_BIND& Next(enum_field_types type);

  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;  // reserved up front: the binds point into it
};

// The statement's error; some failures of the connection under a statement
// (a result stream cut short) are recorded on the connection only.
Status StmtError(MYSQL* m, MYSQL_STMT* st, Failure& failure);
// Prepares `text`; a connection lost meanwhile leaves it unsent.
Result<StmtPtr> Prepare(MYSQL* m, std::string_view text, Failure& failure);
// Prepares a read with the database's time limit on it (statement_limit.h);
// any other statement is prepared as it is.
Result<StmtPtr> PrepareRead(MYSQL* m, std::string_view text, Failure& failure);

// The statements one pooled connection keeps prepared, by their text, so
// that running one again costs a single round trip (no prepare, no close).
// Owned by the connection and used only by the thread that holds it; the
// statements go when the connection is closed (the server forgets them
// then too). Holds at most kMaxKept; the one used longest ago leaves first.
class StatementCache {
 public:
  static constexpr size_t kMaxKept = 16;
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The slot of `text` (`limited`: prepared as a time-limited read), with
  // its statement taken out of the cache (null when it has none yet or it
  // is in use). kNoSlot when the text has no slot and none is free.
  size_t Take(std::string_view text, bool limited, StmtPtr& st);
  // Gives `st` (null: none) back to `slot`.
  void Put(size_t slot, StmtPtr st);
  // Statements kept now (not those in use).
  size_t size() const;

 private:
  struct Slot {
    std::string text;
    bool limited = false;
    bool inUse = false;
    StmtPtr st;
    uint64_t lastUse = 0;
  };
  std::vector<Slot> slots_;
  uint64_t uses_ = 0;
};

// A prepared statement: one kept on its pooled connection, or one of its
// own. Done() says the statement was used to its end (executed and its
// result, if any, read whole); only then does it stay prepared for the next
// use when the handle is destroyed. Without Done(), after any failure or an
// early return, it is closed, which also reads away an unread result.
// Must not outlive the attempt it was prepared in.
class Statement {
 public:
  Statement(StmtPtr st, StatementCache* cache, size_t slot, bool reused)
      : st_(std::move(st)), cache_(cache), slot_(slot), reused_(reused) {}
  Statement(Statement&& other) noexcept
      : st_(std::move(other.st_)),
        cache_(std::exchange(other.cache_, nullptr)),
        slot_(other.slot_),
        reused_(other.reused_),
        done_(other.done_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  MYSQL_STMT* get() const { return st_.get(); }
  void Done() { done_ = true; }
  // Prepared by an earlier use: its execution is the first command on the
  // connection since the connection was idle.
  bool reused() const { return reused_; }

 private:
  StmtPtr st_;
  StatementCache* cache_;  // null: not kept
  size_t slot_;
  bool reused_;
  bool done_ = false;
};

// The statement for `text` kept on `m`, prepared on first use, when `m` is
// the pooled connection an attempt of ConnectionPool::Run is running on
// (pool.h KeptStatements); otherwise a statement of its own, as Prepare.
// Fails as Prepare does.
Result<Statement> PrepareKept(MYSQL* m, std::string_view text, Failure& failure);
// The same for a read with the database's time limit on it (PrepareRead).
Result<Statement> PrepareKeptRead(MYSQL* m, std::string_view text, Failure& failure);
// Executes a read (a statement that may run twice without harm) with
// `args`, as Execute. A kept statement meets a connection that died while
// idle at its execution, where a new one met it at its prepare: when such a
// statement loses its connection before any answer, within a second, the
// failure counts as unsent, so the pool tries the read again.
Status ExecuteRead(MYSQL* m, const Statement& st, const std::vector<store::QueryArgument>& args,
                   Failure& failure);
// Binds `args` (none: nothing bound) and executes. "Server has gone away"
// comes from a failed write of the command, so the statement did not reach
// the server; a connection lost later (waiting for the answer) may have run it.
Status Execute(MYSQL* m, MYSQL_STMT* st, Binder& args, Failure& failure);
// The same for arguments of the reading queries.
Status Execute(MYSQL* m, MYSQL_STMT* st, const std::vector<store::QueryArgument>& args,
               Failure& failure);
// The same for the wider value set of RunStatement.
Status Execute(MYSQL* m, MYSQL_STMT* st, const std::vector<store::SqlValue>& args,
               Failure& failure);

// Sends a plain statement (no arguments) and takes its result set, read
// whole or row by row.
Result<ResultPtr> PlainQuery(MYSQL* m, std::string_view text, bool whole, Failure& failure);
// Runs a plain statement and gives its first row's first column as text
// (nullopt when there is no row or the value is null).
Result<std::optional<std::string>> QueryFirstValue(MYSQL* m, std::string_view text,
                                                   Failure& failure);

// "读取第 N 列 "name" 失败: what".
Status ColumnError(unsigned index, const char* name, std::string_view what);
bool IsDateTimeType(enum_field_types t);
bool IsIntegerType(enum_field_types t);
// A zero MYSQL_TIME is the zero DateTime.
DateTime FromMysqlTime(const MYSQL_TIME& t);
// Reads every row of an executed statement, each cell by its column's type
// (see store::RunStatement); none for a statement without a result set.
Result<std::vector<store::SqlRow>> FetchValues(MYSQL* m, MYSQL_STMT* st, Failure& failure);

}  // namespace sql
