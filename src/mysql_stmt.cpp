/*
 * Carries SQL statements through the MariaDB client on a connection the caller holds. Arguments
 * are laid out in a binder, the statement comes from the connection's cache or is prepared afresh,
 * execution binds and sends it, and FetchValues turns the stored result into typed cells. Errors
 * travel two ways: the returned Status has the text, while the caller's Failure has the error
 * number and the unsent flag by which ConnectionPool::Run decides on another attempt. A cache slot
 * stays marked in use from Take until the Statement handle is destroyed, so nested uses cannot
 * share one statement.
 */
#include "mysql_stmt.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "civil_time.h"
#include "statement_limit.h"

namespace sql {

// ---- the binder ----

Binder::Binder(size_t capacity) {
  // Both vectors get their full size now because binds hold raw pointers into the slots. A later
  // reallocation would move the slots and leave those pointers dangling.
  binds_.reserve(capacity);
  slots_.reserve(capacity);
}

// Adds a bind and a slot at the same index, so right after this call slots_.back() is the storage
// for the returned bind. The capacity check is an assert and vanishes under NDEBUG; callers must
// size the binder correctly themselves.
MYSQL_BIND& Binder::Next(enum_field_types type) {
  assert(binds_.size() < binds_.capacity());
  slots_.emplace_back();
  MYSQL_BIND& b = binds_.emplace_back();
  b = MYSQL_BIND{};
  b.buffer_type = type;
  return b;
}

void Binder::Null() { Next(MYSQL_TYPE_NULL); }

void Binder::Int(long long v) {
  MYSQL_BIND& b = Next(MYSQL_TYPE_LONGLONG);
  slots_.back().i = v;
  b.buffer = &slots_.back().i;
}

void Binder::Double(double v) {
  MYSQL_BIND& b = Next(MYSQL_TYPE_DOUBLE);
  slots_.back().d = v;
  b.buffer = &slots_.back().d;
}

void Binder::Text(std::string text) {
  MYSQL_BIND& b = Next(MYSQL_TYPE_STRING);
  Slot& s = slots_.back();
  // The move comes before data() is taken: a short string keeps its characters inside the object,
  // so its address changes when it is moved.
  s.text = std::move(text);
  s.length = s.text.size();
  b.buffer = s.text.data();
  b.buffer_length = s.text.size();
  b.length = &s.length;
}

void Binder::Blob(const uint8_t* data, size_t size) {
  MYSQL_BIND& b = Next(MYSQL_TYPE_BLOB);
  Slot& s = slots_.back();
  s.length = size;
  // MYSQL_BIND has one non-const pointer for input and output alike; a parameter's buffer is only
  // read. The bytes are not copied into the slot.
  b.buffer = const_cast<uint8_t*>(data);
  b.buffer_length = size;
  b.length = &s.length;
}

void Binder::TimeFromMicros(int64_t micros) {
  MYSQL_BIND& b = Next(MYSQL_TYPE_DATETIME);
  const DateTime d = civil::ClockReadingFromMicros(micros);
  MYSQL_TIME& t = slots_.back().time;
  t.year = static_cast<unsigned>(d.year);
  t.month = static_cast<unsigned>(d.month);
  t.day = static_cast<unsigned>(d.day);
  t.hour = static_cast<unsigned>(d.hour);
  t.minute = static_cast<unsigned>(d.minute);
  t.second = static_cast<unsigned>(d.second);
  // The column keeps whole seconds and cuts the fraction off, like its own
  // default does.
  t.second_part = 0;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  b.buffer = &t;
}

// Picks the bind type from the alternative held. When a date-time is refused nothing is bound, so
// the binder is one argument short and must not be executed. An alternative added to SqlValue
// without a branch here would reach std::get at the end and throw std::bad_variant_access.
Status Binder::Add(const store::SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    Null();
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    Int(*i);
  } else if (const double* d = std::get_if<double>(&v)) {
    Double(*d);
  } else if (const DateTime* t = std::get_if<DateTime>(&v)) {
    Result<std::string> text = store::DateTimeArgument(*t);
    if (!text.ok()) return text.status();
    Text(std::move(text.value()));
  } else {
    Text(std::get<std::string>(v));
  }
  return Status::Ok();
}

void Binder::Add(const store::QueryArgument& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    Int(*i);
  } else {
    Text(std::get<std::string>(v));
  }
}

// ---- statements ----

Status StmtError(MYSQL* m, MYSQL_STMT* st, Failure& failure) {
  failure.code = mysql_stmt_errno(st);
  if (failure.code != 0) return Status::Error(mysql_stmt_error(st));
  if (mysql_errno(m) != 0) {
    failure.code = mysql_errno(m);
    return Status::Error(mysql_error(m));
  }
  // Neither handle recorded an error, yet the caller is failing. A client error number makes
  // IsConnectionError true, so Run gives up the connection instead of pooling it again.
  failure.code = CR_UNKNOWN_ERROR;
  return Status::Error("读取查询结果失败: 未知错误");
}

// A prepare executes nothing, so a connection lost during it leaves the
// statement unsent whatever the client saw.
Result<StmtPtr> Prepare(MYSQL* m, std::string_view text, Failure& failure) {
  StmtPtr st(mysql_stmt_init(m));
  if (!st) {
    failure.code = CR_OUT_OF_MEMORY;
    return Status::Error("mysql_stmt_init: out of memory");
  }
  if (mysql_stmt_prepare(st.get(), text.data(), text.size()) != 0) {
    // StmtError fills failure.code, which the next line tests, so it has to run first.
    Status err = StmtError(m, st.get(), failure);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR || failure.code == CR_SERVER_LOST ||
                     failure.code == CR_SERVER_LOST_EXTENDED;
    return err;
  }
  return st;
}

Result<StmtPtr> PrepareRead(MYSQL* m, std::string_view text, Failure& failure) {
  return Prepare(m, store::LimitedReadText(m, text), failure);
}

// ---- statements kept on their connection ----

size_t StatementCache::Take(std::string_view text, bool limited, StmtPtr& st) {
  // Serves as a logical clock: a smaller lastUse means used longer ago, with no need to read the
  // time.
  ++uses_;
  size_t oldest = kNoSlot;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    // The flag is part of the key, since the same text with and without the time limit makes two
    // different statements.
    if (slot.limited == limited && slot.text == text) {
      if (slot.inUse) return kNoSlot;  // taken by an outer use: one of its own
      slot.inUse = true;
      slot.lastUse = uses_;
      st = std::move(slot.st);
      return i;
    }
    // Slots in use are passed over: their statement is out with a Statement that will Put it back
    // at this index.
    if (!slot.inUse && (oldest == kNoSlot || slot.lastUse < slots_[oldest].lastUse)) oldest = i;
  }
  // Grows to kMaxKept slots before any is evicted. With 16 free slots last used at 1 to 16, a new
  // text takes the one marked 1. Slots are never erased, so an index handed out stays valid even
  // when the vector reallocates.
  if (slots_.size() < kMaxKept) {
    oldest = slots_.size();
    slots_.emplace_back();
  } else if (oldest == kNoSlot) {
    return kNoSlot;
  }
  Slot& slot = slots_[oldest];
  slot.st.reset();  // the statement used longest ago is closed
  slot.text.assign(text);
  slot.limited = limited;
  slot.inUse = true;
  slot.lastUse = uses_;
  return oldest;
}

// The slot keeps its text even when `st` is null, so the next Take of that text finds it again and
// the caller prepares into the same slot.
void StatementCache::Put(size_t slot, StmtPtr st) {
  slots_[slot].st = std::move(st);
  slots_[slot].inUse = false;
}

size_t StatementCache::size() const {
  size_t n = 0;
  for (const Slot& slot : slots_) n += slot.st != nullptr;
  return n;
}

Statement::~Statement() {
  // True for a moved-from handle, and for a statement of its own, which st_ then closes.
  if (!cache_) return;
  if (done_ && st_) {
    // Local only: the result was read to its end.
    mysql_stmt_free_result(st_.get());
    cache_->Put(slot_, std::move(st_));
  } else {
    st_.reset();
    cache_->Put(slot_, nullptr);
  }
}

namespace {

Result<Statement> PrepareKeptAs(MYSQL* m, std::string_view text, bool limited, Failure& failure) {
  StatementCache* cache = KeptStatements(m);
  StmtPtr st;
  const size_t slot = cache ? cache->Take(text, limited, st) : StatementCache::kNoSlot;
  // Without a slot the statement must not look kept, or its destructor would call Put with
  // kNoSlot, far outside the vector.
  if (slot == StatementCache::kNoSlot) cache = nullptr;
  if (st) return Statement(std::move(st), cache, slot, true);
  Result<StmtPtr> fresh = limited ? PrepareRead(m, text, failure) : Prepare(m, text, failure);
  if (!fresh.ok()) {
    // Take marked the slot in use and no Statement exists to give it back; without this it would
    // stay taken as long as the connection lives.
    if (cache) cache->Put(slot, nullptr);
    return fresh.status();
  }
  return Statement(std::move(fresh.value()), cache, slot, false);
}

}  // namespace

Result<Statement> PrepareKept(MYSQL* m, std::string_view text, Failure& failure) {
  return PrepareKeptAs(m, text, false, failure);
}

Result<Statement> PrepareKeptRead(MYSQL* m, std::string_view text, Failure& failure) {
  return PrepareKeptAs(m, text, true, failure);
}

// The client reads the values through the bound pointers during mysql_stmt_execute, so `args` must
// stay alive and unchanged until then.
Status Execute(MYSQL* m, MYSQL_STMT* st, Binder& args, Failure& failure) {
  if (args.size() > 0 && mysql_stmt_bind_param(st, args.binds()) != 0) {
    return StmtError(m, st, failure);
  }
  if (mysql_stmt_execute(st) != 0) {
    Status err = StmtError(m, st, failure);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR;
    return err;
  }
  return Status::Ok();
}

Status Execute(MYSQL* m, MYSQL_STMT* st, const std::vector<store::QueryArgument>& args,
               Failure& failure) {
  Binder binder(args.size());
  for (const store::QueryArgument& a : args) binder.Add(a);
  return Execute(m, st, binder, failure);
}

Status Execute(MYSQL* m, MYSQL_STMT* st, const std::vector<store::SqlValue>& args,
               Failure& failure) {
  Binder binder(args.size());
  for (const store::SqlValue& a : args) {
    // An argument that cannot be bound leaves `failure` untouched: the connection had no part in
    // it.
    if (Status s = binder.Add(a); !s.ok()) return s;
  }
  return Execute(m, st, binder, failure);
}

Status ExecuteRead(MYSQL* m, const Statement& st, const std::vector<store::QueryArgument>& args,
                   Failure& failure) {
  const auto started = std::chrono::steady_clock::now();
  Status s = Execute(m, st.get(), args, failure);
  // Overrides the stricter rule of Execute, which is acceptable only because a read may run twice.
  // A reused statement failing with a client error after 0.2 s counts as unsent; after 5 s the
  // server may have been working on it, and the flag stays as Execute set it.
  if (!s.ok() && st.reused() && IsConnectionError(failure.code) &&
      std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
    failure.unsent = true;
  }
  return s;
}

Result<ResultPtr> PlainQuery(MYSQL* m, std::string_view text, bool whole, Failure& failure) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    failure.code = mysql_errno(m);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR;
    return Status::Error(mysql_error(m));
  }
  // With `whole` false the rows are still on the wire, and the connection takes no other command
  // until they are read or the result is freed.
  ResultPtr res(whole ? mysql_store_result(m) : mysql_use_result(m));
  if (!res) {
    failure.code = mysql_errno(m);
    // Error number 0 with no result means the statement succeeded but returns no rows by nature,
    // such as an UPDATE.
    if (failure.code != 0) return Status::Error(mysql_error(m));
    return Status::Error("查询没有返回结果集");
  }
  return res;
}

Result<std::optional<std::string>> QueryFirstValue(MYSQL* m, std::string_view text,
                                                   Failure& failure) {
  Result<ResultPtr> result = PlainQuery(m, text, /*whole=*/true, failure);
  if (!result.ok()) return result.status();
  ResultPtr res = std::move(result.value());
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (!row || mysql_num_fields(res.get()) == 0 || !row[0]) return std::optional<std::string>();
  // The length comes from the client, not from a terminator, so a value containing zero bytes is
  // kept whole.
  return std::optional<std::string>(std::string(row[0], mysql_fetch_lengths(res.get())[0]));
}

// ---- results ----

Status ColumnError(unsigned index, const char* name, std::string_view what) {
  return Status::Error("读取第 " + std::to_string(index + 1) + " 列 \"" + name +
                       "\" 失败: " + std::string(what));
}

// MYSQL_TYPE_TIME is absent, so FetchValues delivers a TIME column as text.
bool IsDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE ||
         t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// DECIMAL is neither here nor among the floating types; it is fetched as text and keeps its exact
// digits.
bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

DateTime FromMysqlTime(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    return DateTime{};
  }
  DateTime d;
  d.year = static_cast<int>(t.year);
  d.month = static_cast<int>(t.month);
  d.day = static_cast<int>(t.day);
  d.hour = static_cast<int>(t.hour);
  d.minute = static_cast<int>(t.minute);
  d.second = static_cast<int>(t.second);
  // Microseconds to nanoseconds: 250000 becomes 250000000. The largest fraction, 999999, gives
  // 999999000, which fits an int32_t.
  d.nanosecond = static_cast<int32_t>(t.second_part * 1000);
  return d;
}

Result<std::vector<store::SqlRow>> FetchValues(MYSQL* m, MYSQL_STMT* st, Failure& failure) {
  ResultPtr meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return StmtError(m, st, failure);
    return std::vector<store::SqlRow>();  // a statement without a result set
  }
  my_bool updateMax = 1;
  // Has to precede mysql_stmt_store_result, which only then works out each column's max_length;
  // the text buffers below are sized from it.
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_store_result(st) != 0) return StmtError(m, st, failure);

  const unsigned columns = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  enum class Kind { kInt, kDouble, kTime, kText };
  // One element per column, reused for each row. The binds point into these vectors, so none may
  // be resized after binding, apart from the text buffers sized just before their address is
  // taken.
  std::vector<Kind> kinds(columns);
  std::vector<long long> ints(columns);
  std::vector<double> doubles(columns);
  std::vector<MYSQL_TIME> times(columns);
  std::vector<std::string> texts(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> isNull(columns), error(columns);
  std::vector<MYSQL_BIND> binds(columns);
  for (unsigned i = 0; i < columns; ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    b.is_null = &isNull[i];
    b.error = &error[i];
    b.length = &lengths[i];
    const enum_field_types t = fields[i].type;
    if (IsIntegerType(t)) {
      kinds[i] = Kind::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (t == MYSQL_TYPE_DOUBLE || t == MYSQL_TYPE_FLOAT) {
      kinds[i] = Kind::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (IsDateTimeType(t)) {
      kinds[i] = Kind::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
    } else {
      kinds[i] = Kind::kText;
      // Sized for the column's longest value: "ab" and "hello" need 5 bytes. At least 1 keeps the
      // buffer non-empty when all values are empty or null.
      texts[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
    }
  }
  if (columns > 0 && mysql_stmt_bind_result(st, binds.data()) != 0) {
    return StmtError(m, st, failure);
  }
  std::vector<store::SqlRow> rows;
  for (;;) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Truncation does not end the read here; the error flag of each column tells below which value
    // did not fit its type.
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return StmtError(m, st, failure);
    store::SqlRow& row = rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // Tested before the value, because the buffer may still hold an earlier row's data. The cell
      // stays default-constructed.
      if (isNull[i]) continue;
      if (error[i]) return ColumnError(i, fields[i].name, "值不能转换");
      switch (kinds[i]) {
        case Kind::kInt:
          row[i] = static_cast<int64_t>(ints[i]);
          break;
        case Kind::kDouble:
          row[i] = doubles[i];
          break;
        case Kind::kTime:
          row[i] = FromMysqlTime(times[i]);
          break;
        case Kind::kText:
          // The buffer may keep the tail of a longer earlier value: after "hello", "ab" has length
          // 2 and only those bytes are copied.
          row[i] = std::string(texts[i].data(), lengths[i]);
          break;
      }
    }
  }
  return rows;
}

}  // namespace sql
