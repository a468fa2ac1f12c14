/*
 * Writes sensor readings to the sensor_data table and reads them back over the store's
 * connections. The builders in namespace store pair a statement's text with its arguments in
 * placeholder order; a method then hands Run or RunRead an attempt, which may be run again, so
 * each attempt sets its results afresh instead of adding to them. Coordinates are stored as whole
 * thousandths in 64-bit integers and turned back when rows are read. The free functions at the end
 * forward to the process's store, or return an error when none is open.
 */
#include "readings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "civil_time.h"
#include "db.h"
#include "mysql_stmt.h"
#include "statement_limit.h"

namespace {

using sql::Failure;
using sql::StmtPtr;

using store::kInsertText;
using store::kKeyedInsertText;
using store::kSensorIDsText;
constexpr std::string_view kOneSensorText =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE sensor_id = ?";
// The condition that is true for every row lets the builders append " AND ..." to either text
// without asking which one they hold.
constexpr std::string_view kAllSensorsText =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE 1=1";
// The texts reach the database byte for byte (its query log and statement
// digests show them so, line feeds and blanks included): the lengths catch an
// editor that trims the trailing blanks or re-indents the lines.
static_assert(kOneSensorText.size() == 150 && kAllSensorsText.size() == 140);

// Rows reserved up front for a query of at least as many: a page of the API.
constexpr int64_t kReservedRows = 1000;

// A failed attempt that took this long is not tried again.
constexpr auto kSlowFailure = std::chrono::seconds(1);

// The sensor and its three values, in the columns' order.
void BindValues(sql::Binder& args, const KeyedReading& r) {
  // These four must fill the first placeholders of a row; the callers add the key, or the time and
  // the key, after them.
  args.Int(r.sensorID);
  args.Int(r.x);
  args.Int(r.y);
  args.Int(r.z);
}

// Reads every row of an executed reading query. Any failure, including one
// that cuts the stream short, drops the rows gathered so far.
// `expected`: the rows the query may give at most, reserved for up to a page.
Result<SensorDataList> FetchReadings(MYSQL* m, MYSQL_STMT* st, Failure& failure,
                                     int64_t expected = 0) {
  // No metadata means one of two things: the call failed, which the statement's error number
  // tells, or the statement yields no result set.
  sql::ResultPtr meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return sql::StmtError(m, st, failure);
    return Status::Error("查询没有返回结果集");
  }
  constexpr unsigned kColumns = 6;
  if (mysql_num_fields(meta.get()) != kColumns) return Status::Error("查询返回的列数不是 6");
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

  // One set of buffers serves the whole result: each fetch overwrites them, so the loop copies the
  // values out before fetching again. The first five columns are integers, the sixth is the time.
  long long ints[kColumns - 1] = {};
  MYSQL_TIME stamp{};
  my_bool isNull[kColumns] = {};
  my_bool error[kColumns] = {};
  MYSQL_BIND binds[kColumns] = {};
  for (unsigned i = 0; i < kColumns; ++i) {
    binds[i].is_null = &isNull[i];
    binds[i].error = &error[i];
    if (i < kColumns - 1) {
      binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
      binds[i].buffer = &ints[i];
    } else {
      binds[i].buffer_type = MYSQL_TYPE_DATETIME;
      binds[i].buffer = &stamp;
    }
  }
  if (mysql_stmt_bind_result(st, binds) != 0) return sql::StmtError(m, st, failure);
  // Judged once from the column's type but reported only inside the loop, so a result without rows
  // passes whatever the type is.
  const bool stampIsDateTime = sql::IsDateTimeType(fields[kColumns - 1].type);

  std::vector<SensorData> rows;
  // An expected 50 reserves 50 rows, 100000 reserves 1000, and zero or a negative limit reserves
  // none. The vector still grows past the reservation if more rows come.
  rows.reserve(static_cast<size_t>(std::clamp<int64_t>(expected, 0, kReservedRows)));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated fetch still delivers its row. It goes on to the checks below, which can name the
    // column that did not fit.
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return sql::StmtError(m, st, failure);
    for (unsigned i = 0; i < kColumns; ++i) {
      // Must come before the value is used: a NULL column leaves its buffer unwritten, so the
      // number there would be the previous row's.
      if (isNull[i]) return sql::ColumnError(i, fields[i].name, "值为 NULL");
      if (i < kColumns - 1 && error[i]) {
        return sql::ColumnError(i, fields[i].name, "值不能转换为64位有符号整数");
      }
    }
    if (!stampIsDateTime || error[kColumns - 1]) {
      return sql::ColumnError(kColumns - 1, fields[kColumns - 1].name, "值不是日期时间");
    }
    SensorData& r = rows.emplace_back();
    r.ID = ints[0];
    r.SensorID = ints[1];
    r.X = store::FromThousandths(ints[2]);
    r.Y = store::FromThousandths(ints[3]);
    r.Z = store::FromThousandths(ints[4]);
    r.Timestamp = sql::FromMysqlTime(stamp);
  }
  // No rows give the default list rather than one holding an empty vector; GetLatestSensorData
  // tests for this before it dereferences the list.
  if (rows.empty()) return SensorDataList();
  return SensorDataList(std::move(rows));
}

// Takes the builder's Result as it is, so that an argument that could not be formatted ends the
// call before a connection is used. The rows are handed out only when the final status is good; an
// attempt that failed leaves only its error.
Result<SensorDataList> RunReadingsQuery(Store& store, Result<store::Query> query,
                                        int64_t limit) {
  if (!query.ok()) return query.status();
  Result<SensorDataList> result = SensorDataList();
  Status status = store.RunRead([&](MYSQL* m, Failure& failure) -> Status {
    Result<sql::Statement> st = sql::PrepareKeptRead(m, query->text, failure);
    if (!st.ok()) return st.status();
    if (Status s = sql::ExecuteRead(m, st.value(), query->args, failure); !s.ok()) return s;
    result = FetchReadings(m, st->get(), failure, limit);
    // Reached only when every row has been read. On the other paths the statement goes out of
    // scope without Done.
    if (result.ok()) st->Done();
    return result.status();
  });
  if (!status.ok()) return status;
  return result;
}

}  // namespace

namespace store {

// Rounds to the nearest thousandth, halves away from zero, so 2.5 becomes 2500. Infinities, NaN
// and values too large for int64_t give an error, never a clamped number.
Result<int64_t> ToThousandths(double value) {
  const double p = std::round(value * SCALING_FACTOR);
  // Written as a negated range because NaN fails both comparisons and so lands in the error
  // branch. The upper bound is exclusive: 2^63 itself does not fit, and casting a double outside
  // the range is undefined behaviour.
  if (!(p >= -0x1p63 && p < 0x1p63)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text = ec == std::errc() ? std::string(buf, end) : "?";
    return Status::Error("数值超出范围: " + text + " 的千分之一数不能用64位有符号整数表示");
  }
  return static_cast<int64_t>(p);
}

// The first instant of year 1 in UTC stands for "no bound" in BuildReadingsQuery. One nanosecond
// later is already a real bound.
bool IsZeroInstant(const DateTime& t) {
  civil::UtcFields u = civil::ToUtc(t);
  return u.year == 1 && u.month == 1 && u.day == 1 && u.hour == 0 && u.minute == 0 &&
         u.second == 0 && u.nanosecond == 0;
}

// Formats the instant in UTC, leaving out what is zero at the end: midnight on 5 March 2024
// becomes "2024-03-05", and a quarter second past 14:07:09 that day becomes "2024-03-05
// 14:07:09.25".
Result<std::string> DateTimeArgument(const DateTime& t) {
  civil::UtcFields u = civil::ToUtc(t);
  // Also keeps the year at four digits, so the date below is ten characters long and fits the
  // buffer.
  if (u.year < 1 || u.year > 9999) {
    return Status::Error("year is not in the range [1, 9999]: " + std::to_string(u.year));
  }
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(u.year), u.month, u.day);
  std::string text(buf, n);
  if (u.hour == 0 && u.minute == 0 && u.second == 0 && u.nanosecond == 0) return text;
  n = std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", u.hour, u.minute, u.second);
  text.append(buf, n);
  if (u.nanosecond != 0) {
    // Nine digits are printed and the zeros at the end cut off: 250000000 gives ".250000000", then
    // ".25". Since the nanoseconds are not zero, the cutting stops at a digit before it reaches
    // the point.
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(u.nanosecond));
    while (n > 1 && buf[n - 1] == '0') --n;
    text.append(buf, n);
  }
  return text;
}

namespace {

// The reading query of one sensor or of all, before its conditions.
Query ReadingsOf(std::optional<int64_t> sensorID) {
  Query q;
  if (sensorID) {
    q.text = kOneSensorText;
    // The sensor's placeholder is the first in the text, so its argument has to go in before those
    // of the conditions.
    q.args.emplace_back(*sensorID);
  } else {
    q.text = kAllSensorsText;
  }
  return q;
}

}  // namespace

// Each condition adds its placeholder and its argument together, which keeps the two in step.
// Sensor 7 with a start, no end and limit 50 gives the conditions sensor_id = ? AND timestamp >= ?
// and the arguments 7, start, 50. Both bounds are inclusive.
Result<Query> BuildReadingsQuery(std::optional<int64_t> sensorID, int64_t limit,
                                 const DateTime& startDate, const DateTime& endDate) {
  Query q = ReadingsOf(sensorID);
  if (!IsZeroInstant(startDate)) {
    Result<std::string> arg = DateTimeArgument(startDate);
    if (!arg.ok()) return arg.status();
    q.text += " AND timestamp >= ?";
    q.args.emplace_back(std::move(arg.value()));
  }
  if (!IsZeroInstant(endDate)) {
    Result<std::string> arg = DateTimeArgument(endDate);
    if (!arg.ok()) return arg.status();
    q.text += " AND timestamp <= ?";
    q.args.emplace_back(std::move(arg.value()));
  }
  // Newest first, so the limit cuts off the oldest rows. Readings with equal timestamps have no
  // set order among themselves here; BuildReadingsAtQuery orders those by id.
  q.text += " ORDER BY timestamp DESC LIMIT ?";
  q.args.emplace_back(limit);
  return q;
}

// Reads the rows of one exact instant by falling id, starting below beforeID. Passing the last id
// received as the next beforeID goes on without repeating a row: with ids 12, 11 and 9 at one
// instant, beforeID 12 and limit 1 give 11, then beforeID 11 gives 9. Unlike the bounds above, a
// zero instant is matched like any other.
Result<Query> BuildReadingsAtQuery(std::optional<int64_t> sensorID, const DateTime& at,
                                   int64_t beforeID, int64_t limit) {
  Result<std::string> arg = DateTimeArgument(at);
  if (!arg.ok()) return arg.status();
  Query q = ReadingsOf(sensorID);
  q.text += " AND timestamp = ? AND id < ? ORDER BY id DESC LIMIT ?";
  q.args.emplace_back(std::move(arg.value()));
  q.args.emplace_back(beforeID);
  q.args.emplace_back(limit);
  return q;
}

// The constant already holds the first row's placeholders, so three rows append two more groups.
// Zero rows would give the text for one, which is why InsertReadings returns early on an empty
// list.
std::string KeyedInsertText(size_t rows) {
  std::string text(kKeyedInsertText);
  constexpr std::string_view kMore = ", (?, ?, ?, ?, ?)";
  // The test for more than one row keeps the unsigned subtraction from wrapping round at zero.
  text.reserve(text.size() + (rows > 1 ? rows - 1 : 0) * kMore.size());
  for (size_t i = 1; i < rows; ++i) text += kMore;
  return text;
}

// IGNORE makes the server pass over a row whose key is already stored instead of failing the whole
// statement, so a batch can be sent again after an unclear outcome. The timestamp is a parameter
// here, so a row keeps the time carried by its reading. Needs at least one row to be a complete
// statement.
std::string SpooledInsertText(size_t rows) {
  std::string text =
      "INSERT IGNORE INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp, "
      "receipt_key) VALUES ";
  // A row adds at most 20 characters with its separator, so the loop stays within the reservation.
  text.reserve(text.size() + rows * 21 + 40);
  for (size_t i = 0; i < rows; ++i) text += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
  return text;
}

}  // namespace store

// Stores one reading without a receipt key. `stored` is written only on success and holds the
// thousandths as they were sent, not the doubles passed in.
Status Store::SaveSensorData(int64_t sensorID, double x, double y, double z,
                             StoredReading* stored) {
  // All three values are converted before Run, so one out of range fails the call without touching
  // the database.
  int64_t values[3];
  int i = 0;
  for (double v : {x, y, z}) {
    Result<int64_t> t = store::ToThousandths(v);
    if (!t.ok()) return t.status();
    values[i++] = t.value();
  }
  int64_t insertID = 0;
  Status status = Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = sql::Prepare(m, kInsertText, failure);
    if (!st.ok()) return st.status();
    sql::Binder args(4);
    args.Int(sensorID);
    for (int64_t v : values) args.Int(v);
    Status s = sql::Execute(m, st->get(), args, failure);
    // Read while the statement is still open; it is released when the attempt returns.
    if (s.ok()) insertID = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
    return s;
  });
  if (status.ok() && stored) {
    *stored = StoredReading{insertID, sensorID, values[0], values[1], values[2]};
  }
  return status;
}

Result<SensorDataList> Store::GetSensorData(int64_t sensorID, int64_t limit,
                                            const DateTime& startDate, const DateTime& endDate) {
  return RunReadingsQuery(*this, store::BuildReadingsQuery(sensorID, limit, startDate, endDate),
                          limit);
}

Result<SensorDataList> Store::GetAllSensorData(int64_t limit, const DateTime& startDate,
                                               const DateTime& endDate) {
  return RunReadingsQuery(*this,
                          store::BuildReadingsQuery(std::nullopt, limit, startDate, endDate), limit);
}

Result<SensorDataList> Store::GetReadingsAtBefore(std::optional<int64_t> sensorID,
                                                  const DateTime& at, int64_t beforeID,
                                                  int64_t limit) {
  return RunReadingsQuery(*this, store::BuildReadingsAtQuery(sensorID, at, beforeID, limit), limit);
}

// Runs as plain text without parameters, so each id arrives as characters and is parsed here. Rows
// are read one at a time, and any error drops the ids gathered so far.
Result<SensorIDList> Store::GetAllSensorIDs() {
  Result<SensorIDList> result = SensorIDList();
  Status status = RunRead([&](MYSQL* m, Failure& failure) -> Status {
    Result<sql::ResultPtr> query =
        sql::PlainQuery(m, store::LimitedReadText(m, kSensorIDsText), /*whole=*/false, failure);
    if (!query.ok()) return query.status();
    sql::ResultPtr res = std::move(query.value());
    const char* name = mysql_fetch_fields(res.get())[0].name;
    std::vector<int64_t> ids;
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      if (!row[0]) return sql::ColumnError(0, name, "值为 NULL");
      // The lengths belong to the row fetched last, so they are asked for again with each row.
      const unsigned long len = mysql_fetch_lengths(res.get())[0];
      int64_t id = 0;
      auto [end, ec] = std::from_chars(row[0], row[0] + len, id);
      // The whole text has to be a number: "12x" stops early and is refused, and a value above the
      // signed 64-bit range shows in ec.
      if (ec != std::errc() || end != row[0] + len) {
        return sql::ColumnError(0, name, "值不能转换为64位有符号整数");
      }
      ids.push_back(id);
    }
    // A null row ends the stream both at its end and when it was cut short.
    if (mysql_errno(m) != 0) {
      // The fetch reports its error only on the connection, so the number is copied into `failure`
      // here, where the caller of the attempt looks for it.
      failure.code = mysql_errno(m);
      return Status::Error(mysql_error(m));
    }
    result = ids.empty() ? SensorIDList() : SensorIDList(std::move(ids));
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return result;
}

// Three outcomes: an error, an empty optional when no row has this id, or the reading. The
// positions read below follow the SELECT list, five integers and then the time, so the two must
// change together.
Result<std::optional<SensorData>> Store::GetSensorDataByID(int64_t id) {
  Result<store::StatementResult> r = RunStatement(
      "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data WHERE id = ?",
      {id});
  if (!r.ok()) return r.status();
  if (r->rows.empty()) return std::optional<SensorData>();
  const store::SqlRow& row = r->rows.front();
  const int64_t* ints[5];
  for (int i = 0; i < 5; ++i) {
    // Yields null when the column holds another type, which turns an unexpected value into an
    // error instead of a wrong reading.
    ints[i] = std::get_if<int64_t>(&row[i]);
    if (!ints[i]) return Status::Error("读取读数失败: 第 " + std::to_string(i + 1) + " 列不是整数");
  }
  const DateTime* stamp = std::get_if<DateTime>(&row[5]);
  if (!stamp) return Status::Error("读取读数失败: timestamp 不是日期时间");
  SensorData d;
  d.ID = *ints[0];
  d.SensorID = *ints[1];
  d.X = store::FromThousandths(*ints[2]);
  d.Y = store::FromThousandths(*ints[3]);
  d.Z = store::FromThousandths(*ints[4]);
  d.Timestamp = *stamp;
  return std::optional<SensorData>(d);
}

// A list of one for InsertReadings. The ids are asked for only when the caller wants the stored
// row; success then leaves exactly one in the vector, so front() is valid.
Status Store::InsertReading(const KeyedReading& reading, const std::atomic<bool>* giveUp,
                            bool* connectionFailed, StoredReading* stored,
                            std::optional<std::chrono::steady_clock::time_point> startBy,
                            bool* waitTimedOut) {
  std::vector<int64_t> ids;
  Status status = InsertReadings({&reading}, giveUp, connectionFailed, stored ? &ids : nullptr,
                                 startBy, waitTimedOut);
  if (status.ok() && stored) {
    *stored = StoredReading{ids.front(), reading.sensorID, reading.x, reading.y, reading.z};
  }
  return status;
}

// Sends all readings in one statement, which Run may try again on another connection while
// failures are unsent. `*ids` follows the order of `readings`, is changed only on success, and
// holds 0 where an id could not be worked out. `*connectionFailed` separates a database that could
// not be reached from a statement it rejected.
Status Store::InsertReadings(const std::vector<const KeyedReading*>& readings,
                             const std::atomic<bool>* giveUp, bool* connectionFailed,
                             std::vector<int64_t>* ids,
                             std::optional<std::chrono::steady_clock::time_point> startBy,
                             bool* waitTimedOut) {
  if (connectionFailed) *connectionFailed = false;
  if (waitTimedOut) *waitTimedOut = false;
  if (readings.empty()) {
    if (ids) ids->clear();
    return Status::Ok();
  }
  const std::string text = store::KeyedInsertText(readings.size());
  bool timedOut = false;
  bool attempted = false;
  unsigned lastCode = 0;
  int64_t firstID = 0;
  int64_t step = 0;  // between the ids of consecutive rows; 0: not known
  Status status = Run(
      [&](MYSQL* m, Failure& failure) -> Status {
        // The first attempt goes ahead even if `giveUp` is already set; only a repeat is stopped.
        // This return comes before `lastCode` is assigned, so the code of the attempt that really
        // failed still decides `*connectionFailed`.
        if (attempted && giveUp && giveUp->load()) {
          return Status::Error("数据库不可用，不再重试");  // not unsent: no further attempt
        }
        attempted = true;
        const auto started = std::chrono::steady_clock::now();
        auto insert = [&](MYSQL_STMT* st) -> Status {
          // Five arguments a row: the sensor, the three values and the key.
          sql::Binder args(readings.size() * 5);
          for (const KeyedReading* r : readings) {
            BindValues(args, *r);
            args.Blob(r->key.data(), r->key.size());
          }
          if (Status e = sql::Execute(m, st, args, failure); !e.ok()) return e;
          // For several rows the server reports the id generated for the first of them; the others
          // are counted up from it at the end.
          firstID = static_cast<int64_t>(mysql_stmt_insert_id(st));
          step = 1;
          return Status::Ok();
        };
        // Called on the spot, so that both ways of preparing the statement come back to the same
        // timing and error handling below.
        Status s = [&]() -> Status {
          if (readings.size() == 1) {
            // A device's usual insert stays prepared on its connection.
            Result<sql::Statement> st = sql::PrepareKept(m, text, failure);
            if (!st.ok()) return st.status();
            Status e = insert(st->get());
            if (e.ok()) st->Done();
            return e;
          }
          // A multi-row text differs with its row count: prepared for this use.
          Result<StmtPtr> st = sql::Prepare(m, text, failure);
          if (!st.ok()) return st.status();
          return insert(st->get());
        }();
        lastCode = s.ok() ? 0 : failure.code;
        // A connection that failed only after a wait timed out: the database is
        // not answering, and the next connection would wait as long again.
        if (!s.ok() && std::chrono::steady_clock::now() - started >= kSlowFailure) {
          // Run repeats only unsent failures, so clearing the flag makes this attempt the last. A
          // dead connection noticed after 0.2 seconds keeps its flag, one noticed after 1.2
          // seconds loses it.
          failure.unsent = false;
        }
        if (s.ok() && readings.size() > 1) {
          // The rows of one multi-row insert take consecutive ids, each
          // auto_increment_increment above the one before (more than 1 on a
          // cluster that hands ids out by member). The rows are committed
          // already: a failure here only leaves their ids unknown.
          Failure ignored;
          // Has to be asked on `m` itself, because the increment is a session variable and another
          // connection may have a different one.
          Result<std::optional<std::string>> v =
              sql::QueryFirstValue(m, "SELECT @@auto_increment_increment", ignored);
          // Unknown until a whole number of at least 1 has been parsed: an unreadable answer then
          // gives ids of 0 rather than wrong ones.
          step = 0;
          if (v.ok() && v.value()) {
            const std::string& t = *v.value();
            int64_t parsed = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
            if (ec == std::errc() && end == t.data() + t.size() && parsed >= 1) step = parsed;
          }
        }
        return s;
      },
      ConnectionPool::RunOptions{PoolUse::kInsert, startBy, &timedOut});
  if (waitTimedOut) *waitTimedOut = timedOut;
  // When an attempt did run, the error number of the last one decides, so a rejected statement
  // does not count as a failed connection.
  if (!status.ok() && connectionFailed) {
    // No attempt ran: no connection could be opened (a wait for a place in
    // the pool that ran out is no failure of the database).
    *connectionFailed = timedOut ? false : !attempted || sql::IsConnectionError(lastCode);
  }
  if (status.ok() && ids) {
    // With a first id of 101 and a step of 3, three readings get 101, 104 and 107; with a step of
    // 0 each gets 0.
    ids->resize(readings.size());
    for (size_t i = 0; i < readings.size(); ++i) {
      (*ids)[i] = step > 0 && firstID > 0 ? firstID + static_cast<int64_t>(i) * step : 0;
    }
  }
  return status;
}

// Returns how many rows were newly stored, which may be fewer than the batch holds. It has no
// limit on waiting for a connection and no `giveUp`, so a call may block while the places for
// inserts are taken.
Result<int64_t> Store::InsertSpooledReadings(const std::vector<KeyedReading>& batch) {
  if (batch.empty()) return int64_t{0};
  const std::string text = store::SpooledInsertText(batch.size());
  int64_t stored = 0;
  Status status = Run(
      [&](MYSQL* m, Failure& failure) -> Status {
        Result<StmtPtr> st = sql::Prepare(m, text, failure);
        if (!st.ok()) return st.status();
        sql::Binder args(batch.size() * 6);
        for (const KeyedReading& r : batch) {
          // The order follows the column list of SpooledInsertText: sensor and values, then time,
          // then key. Six arguments a row in all.
          BindValues(args, r);
          args.TimeFromMicros(r.stampMicros);
          args.Blob(r.key.data(), r.key.size());
        }
        if (Status e = sql::Execute(m, st->get(), args, failure); !e.ok()) return e;
        // Rows whose key was already there are skipped and not counted.
        stored = static_cast<int64_t>(mysql_stmt_affected_rows(st->get()));
        return Status::Ok();
      },
      ConnectionPool::RunOptions{PoolUse::kInsert, std::nullopt, nullptr});
  if (!status.ok()) return status;
  return stored;
}

// Gives at most one reading for a sensor out of a run of its rows, for instance when several share
// the latest time.
Result<SensorDataList> Store::GetLatestSensorData() {
  Result<SensorDataList> result = SensorDataList();
  Status status = RunRead([&](MYSQL* m, Failure& failure) -> Status {
    Result<sql::Statement> st = sql::PrepareKeptRead(m, store::kLatestText, failure);
    if (!st.ok()) return st.status();
    if (Status s = sql::ExecuteRead(m, st.value(), {}, failure); !s.ok()) return s;
    // No row count is known beforehand, so nothing is reserved.
    result = FetchReadings(m, st->get(), failure);
    if (result.ok()) st->Done();
    return result.status();
  });
  if (!status.ok()) return status;
  if (result.value()) {
    std::vector<SensorData>& rows = *result.value();
    // std::unique compares neighbours only and keeps the first of each run, so this relies on the
    // query returning a sensor's rows next to each other, with the one to keep in front.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const SensorData& a, const SensorData& b) {
                             return a.SensorID == b.SensorID;
                           }),
               rows.end());
  }
  return result;
}

// ---- The process store's operations ----

namespace {

// The process's store, or the error that none is open.
Result<Store*> OpenStore() {
  // Looked up anew for each call; the functions below keep no pointer between calls.
  Store* s = ProcessStore();
  if (!s) return store::NotOpen();
  return s;
}

}  // namespace

Status SaveSensorData(int64_t sensorID, double x, double y, double z, StoredReading* stored) {
  Result<Store*> s = OpenStore();
  return s.ok() ? s.value()->SaveSensorData(sensorID, x, y, z, stored) : s.status();
}

Result<SensorDataList> GetSensorData(int64_t sensorID, int64_t limit, const DateTime& startDate,
                                     const DateTime& endDate) {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetSensorData(sensorID, limit, startDate, endDate);
}

Result<SensorDataList> GetAllSensorData(int64_t limit, const DateTime& startDate,
                                        const DateTime& endDate) {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetAllSensorData(limit, startDate, endDate);
}

Result<SensorDataList> GetReadingsAtBefore(std::optional<int64_t> sensorID, const DateTime& at,
                                           int64_t beforeID, int64_t limit) {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetReadingsAtBefore(sensorID, at, beforeID, limit);
}

Result<SensorIDList> GetAllSensorIDs() {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetAllSensorIDs();
}

Result<std::optional<SensorData>> GetSensorDataByID(int64_t id) {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetSensorDataByID(id);
}

Result<SensorDataList> GetLatestSensorData() {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->GetLatestSensorData();
}

Status InsertReading(const KeyedReading& reading, const std::atomic<bool>* giveUp,
                     bool* connectionFailed, StoredReading* stored,
                     std::optional<std::chrono::steady_clock::time_point> startBy,
                     bool* waitTimedOut) {
  // Cleared before the store is looked up, so that the error for no open store is not taken for a
  // failed connection.
  if (connectionFailed) *connectionFailed = false;
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->InsertReading(reading, giveUp, connectionFailed, stored, startBy, waitTimedOut);
}

Status InsertReadings(const std::vector<const KeyedReading*>& readings,
                      const std::atomic<bool>* giveUp, bool* connectionFailed,
                      std::vector<int64_t>* ids,
                      std::optional<std::chrono::steady_clock::time_point> startBy,
                      bool* waitTimedOut) {
  // As in InsertReading above, the flag has a definite value even when no store is open.
  if (connectionFailed) *connectionFailed = false;
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->InsertReadings(readings, giveUp, connectionFailed, ids, startBy,
                                   waitTimedOut);
}

Result<int64_t> InsertSpooledReadings(const std::vector<KeyedReading>& batch) {
  Result<Store*> s = OpenStore();
  if (!s.ok()) return s.status();
  return s.value()->InsertSpooledReadings(batch);
}
