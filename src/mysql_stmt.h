// The store's private MariaDB client helpers: prepared statements with one
// binder for every kind of argument and result fetching. Included only by the store's own .cpp
// files; each call works on the connection it is given and keeps no state, so any thread may use
// them on a connection it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
