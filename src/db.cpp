#include "db.h"

#include <errmsg.h>
#include <mysql.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "logger.h"
#include "mutex.h"

std::unique_ptr<ConnectionPool> db;

namespace {

using Failure = ConnectionPool::Failure;

using store::kInsertText;
using store::kKeyedInsertText;
using store::kSensorIDsText;
constexpr std::string_view kOneSensorText =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE sensor_id = ?";
constexpr std::string_view kAllSensorsText =
    "SELECT id, sensor_id, x_value, y_value, z_value, \n"
    "             timestamp as timestamp \n"
    "             FROM sensor_data \n"
    "             WHERE 1=1";
// The texts reach the database byte for byte (its query log and statement
// digests show them so, line feeds and blanks included): the lengths catch an
// editor that trims the trailing blanks or re-indents the lines.
static_assert(kOneSensorText.size() == 150 && kAllSensorsText.size() == 140);
// A window bound the caller left open: the sensor's oldest and newest
// timestamps, two dives into idx_sensor_time.
constexpr std::string_view kSeriesBoundsText =
    "SELECT MIN(timestamp), MAX(timestamp) FROM sensor_data WHERE sensor_id = ?";
// The buckets of one sensor's window, from a range scan of idx_sensor_time
// alone (it covers every column used). A reading's bucket is its whole
// seconds since the window's start times the bucket count, divided by the
// window's length; the window's end falls into the last bucket. The first
// and last reading of a bucket are the least and greatest of a text that
// sorts by time, then row id, and carries the three values.
// Arguments: count - 1, start, count, span seconds, sensor, start, end.
constexpr std::string_view kSeriesText =
    "SELECT LEAST(?, TIMESTAMPDIFF(SECOND, ?, timestamp) * ? DIV ?) AS bucket, COUNT(*), "
    "MIN(x_value), MAX(x_value), MIN(y_value), MAX(y_value), MIN(z_value), MAX(z_value), "
    "MIN(CONCAT_WS(' ', DATE_FORMAT(timestamp, '%Y%m%d%H%i%s%f'), LPAD(id, 20, '0'), "
    "x_value, y_value, z_value)), "
    "MAX(CONCAT_WS(' ', DATE_FORMAT(timestamp, '%Y%m%d%H%i%s%f'), LPAD(id, 20, '0'), "
    "x_value, y_value, z_value)) "
    "FROM sensor_data WHERE sensor_id = ? AND timestamp >= ? AND timestamp <= ? "
    "GROUP BY bucket ORDER BY bucket";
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
constexpr std::string_view kSchemaAdvice =
    "数据表 sensor_data 缺失或不完整，请执行 schema/sensor_data.sql: ";

// Time-outs of the service's database connections, in seconds. A hung
// database turns into failed inserts (and spooled readings) after at most
// about these, instead of stalled devices.
constexpr unsigned kConnectTimeoutSeconds = 3;
constexpr unsigned kReadTimeoutSeconds = 5;
constexpr unsigned kWriteTimeoutSeconds = 5;
// A failed attempt that took this long is not tried again.
constexpr auto kSlowFailure = std::chrono::seconds(1);

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

Status NotOpen() { return Status::Error("数据库未初始化"); }

// Set by InitDB before the first connection, only read afterwards.
store::FailureContext failureContext;

// The settings the health check logs in with; set by InitDB.
PoolOptions healthOptions;

// A failure of a statement or a connection, with the server's address.
Status Described(Status s) {
  if (s.ok()) return s;
  return Status::Error(store::DescribeFailure(s.message(), failureContext));
}

// ---- settings ----

std::string EnvOr(const std::function<const char*(const char*)>& getenv, const char* name,
                  const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

// A password file that group or others may read is used, but named in the
// server log with its mode, so that the operator can tighten it.
void WarnIfReadableByOthers(const std::string& path, FILE* f) {
  struct stat st{};
  if (fstat(fileno(f), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::shared_ptr<Log> log = Logger.load();
  (log ? *log : DefaultLogger())
      .Printf("警告: 数据库密码文件 %s 的权限为 %s，组或其他用户可以读取它", path, mode);
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f) return Status::FromErrno(path, errno).Wrap("读取数据库密码文件失败: ");
  WarnIfReadableByOthers(path, f.get());
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) content.append(buf, n);
  if (ferror(f.get())) return Status::FromErrno(path, errno).Wrap("读取数据库密码文件失败: ");
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// ---- date-times ----

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

struct UtcFields {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
};

UtcFields ToUtc(const DateTime& t) {
  int64_t secs = DaysFromCivil(t.year, t.month, t.day) * 86400 + int64_t{t.hour} * 3600 +
                 int64_t{t.minute} * 60 + t.second - t.utcOffsetSeconds;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rest = secs - days * 86400;
  UtcFields u{};
  CivilFromDays(days, u.year, u.month, u.day);
  u.hour = static_cast<int>(rest / 3600);
  u.minute = static_cast<int>(rest / 60 % 60);
  u.second = static_cast<int>(rest % 60);
  u.nanosecond = t.nanosecond;
  return u;
}

int64_t EpochSeconds(const DateTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + int64_t{t.hour} * 3600 +
         int64_t{t.minute} * 60 + t.second - t.utcOffsetSeconds;
}

DateTime FromEpoch(int64_t seconds, int32_t nanosecond) {
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  DateTime d;
  int64_t year = 0;
  CivilFromDays(days, year, d.month, d.day);
  d.year = static_cast<int>(year);
  d.hour = static_cast<int>(rest / 3600);
  d.minute = static_cast<int>(rest / 60 % 60);
  d.second = static_cast<int>(rest % 60);
  d.nanosecond = nanosecond;
  return d;
}

// ---- statements ----

// The statement's error; some failures of the connection under a statement
// (a result stream cut short) are recorded on the connection only.
Status StmtError(MYSQL* m, MYSQL_STMT* st, Failure& failure) {
  failure.code = mysql_stmt_errno(st);
  if (failure.code != 0) return Status::Error(mysql_stmt_error(st));
  if (mysql_errno(m) != 0) {
    failure.code = mysql_errno(m);
    return Status::Error(mysql_error(m));
  }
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
    Status err = StmtError(m, st.get(), failure);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR || failure.code == CR_SERVER_LOST ||
                     failure.code == CR_SERVER_LOST_EXTENDED;
    return err;
  }
  return st;
}

// Sends a plain statement (no arguments) and takes its result set, read
// whole or row by row.
Result<ResultPtr> PlainQuery(MYSQL* m, std::string_view text, bool whole, Failure& failure) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    failure.code = mysql_errno(m);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR;
    return Status::Error(mysql_error(m));
  }
  ResultPtr res(whole ? mysql_store_result(m) : mysql_use_result(m));
  if (!res) {
    failure.code = mysql_errno(m);
    if (failure.code != 0) return Status::Error(mysql_error(m));
    return Status::Error("查询没有返回结果集");
  }
  return res;
}

// Binds the `n` values of `binds` and executes. "Server has gone away" comes
// from a failed write of the command, so the statement did not reach the
// server; a connection lost later (waiting for the answer) may have run it.
Status ExecuteBound(MYSQL* m, MYSQL_STMT* st, MYSQL_BIND* binds, size_t n, Failure& failure) {
  if (n > 0 && mysql_stmt_bind_param(st, binds) != 0) return StmtError(m, st, failure);
  if (mysql_stmt_execute(st) != 0) {
    Status err = StmtError(m, st, failure);
    failure.unsent = failure.code == CR_SERVER_GONE_ERROR;
    return err;
  }
  return Status::Ok();
}

// Binds `args` and executes (see ExecuteBound).
Status Execute(MYSQL* m, MYSQL_STMT* st, const std::vector<store::QueryArgument>& args,
               Failure& failure) {
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<long long> ints(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    if (const int64_t* v = std::get_if<int64_t>(&args[i])) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else {
      const std::string& s = std::get<std::string>(args[i]);
      lengths[i] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths[i];
    }
  }
  return ExecuteBound(m, st, binds.data(), binds.size(), failure);
}

Status ColumnError(unsigned index, const char* name, std::string_view what) {
  return Status::Error("读取第 " + std::to_string(index + 1) + " 列 \"" + name +
                       "\" 失败: " + std::string(what));
}

bool IsDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE ||
         t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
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
  d.nanosecond = static_cast<int32_t>(t.second_part * 1000);
  return d;
}

// Reads every row of an executed reading query. Any failure, including one
// that cuts the stream short, drops the rows gathered so far.
Result<SensorDataList> FetchReadings(MYSQL* m, MYSQL_STMT* st, Failure& failure) {
  ResultPtr meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return StmtError(m, st, failure);
    return Status::Error("查询没有返回结果集");
  }
  constexpr unsigned kColumns = 6;
  if (mysql_num_fields(meta.get()) != kColumns) return Status::Error("查询返回的列数不是 6");
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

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
  if (mysql_stmt_bind_result(st, binds) != 0) return StmtError(m, st, failure);
  const bool stampIsDateTime = IsDateTimeType(fields[kColumns - 1].type);

  std::vector<SensorData> rows;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return StmtError(m, st, failure);
    for (unsigned i = 0; i < kColumns; ++i) {
      if (isNull[i]) return ColumnError(i, fields[i].name, "值为 NULL");
      if (i < kColumns - 1 && error[i]) {
        return ColumnError(i, fields[i].name, "值不能转换为64位有符号整数");
      }
    }
    if (!stampIsDateTime || error[kColumns - 1]) {
      return ColumnError(kColumns - 1, fields[kColumns - 1].name, "值不是日期时间");
    }
    SensorData& r = rows.emplace_back();
    r.ID = ints[0];
    r.SensorID = ints[1];
    r.X = static_cast<double>(ints[2]) / store::SCALING_FACTOR;
    r.Y = static_cast<double>(ints[3]) / store::SCALING_FACTOR;
    r.Z = static_cast<double>(ints[4]) / store::SCALING_FACTOR;
    r.Timestamp = FromMysqlTime(stamp);
  }
  if (rows.empty()) return SensorDataList();
  return SensorDataList(std::move(rows));
}

Result<SensorDataList> RunReadingsQuery(Result<store::Query> query) {
  if (!db) return NotOpen();
  if (!query.ok()) return query.status();
  Result<SensorDataList> result = SensorDataList();
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = Prepare(m, query->text, failure);
    if (!st.ok()) return st.status();
    if (Status s = Execute(m, st->get(), query->args, failure); !s.ok()) return s;
    result = FetchReadings(m, st->get(), failure);
    return result.status();
  });
  if (!status.ok()) return Described(status);
  return result;
}

bool IsConnectionError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CR_MARIADB_LAST_ERROR);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

MYSQL_TIME ToMysqlTime(int64_t micros) {
  const DateTime d = store::ClockReadingFromMicros(micros);
  MYSQL_TIME t{};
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
  return t;
}

// Runs a plain statement and gives its first row's first column as text
// (nullopt when there is no row or the value is null).
Result<std::optional<std::string>> QueryFirstValue(MYSQL* m, std::string_view text,
                                                   Failure& failure) {
  Result<ResultPtr> result = PlainQuery(m, text, /*whole=*/true, failure);
  if (!result.ok()) return result.status();
  ResultPtr res = std::move(result.value());
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (!row || mysql_num_fields(res.get()) == 0 || !row[0]) return std::optional<std::string>();
  return std::optional<std::string>(std::string(row[0], mysql_fetch_lengths(res.get())[0]));
}

std::atomic<int64_t> clockOffsetMicros{0};
std::atomic<bool> clockOffsetKnown{false};

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A summary text "time id x y z" of the series query: the three values.
bool ParseSummary(std::string_view text, int64_t (&values)[3]) {
  for (int skip = 0; skip < 2; ++skip) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return false;
    text.remove_prefix(blank + 1);
  }
  for (int64_t& v : values) {
    size_t blank = text.find(' ');
    std::string_view field = text.substr(0, blank);
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return false;
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  }
  return true;
}

double FromThousandths(long long v) { return static_cast<double>(v) / store::SCALING_FACTOR; }

// Reads the rows of the executed series query into buckets of `plan`.
Result<SeriesBucketList> FetchSeries(MYSQL* m, MYSQL_STMT* st, const DateTime& start,
                                     const store::SeriesPlan& plan, Failure& failure) {
  constexpr unsigned kInts = 8, kTexts = 2, kColumns = kInts + kTexts;
  constexpr unsigned long kTextSize = 160;
  long long ints[kInts] = {};
  char texts[kTexts][kTextSize] = {};
  unsigned long lengths[kTexts] = {};
  my_bool isNull[kColumns] = {};
  my_bool error[kColumns] = {};
  MYSQL_BIND binds[kColumns] = {};
  for (unsigned i = 0; i < kColumns; ++i) {
    binds[i].is_null = &isNull[i];
    binds[i].error = &error[i];
    if (i < kInts) {
      binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
      binds[i].buffer = &ints[i];
    } else {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = texts[i - kInts];
      binds[i].buffer_length = kTextSize;
      binds[i].length = &lengths[i - kInts];
    }
  }
  if (mysql_stmt_bind_result(st, binds) != 0) return StmtError(m, st, failure);
  std::vector<SeriesBucket> buckets;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return StmtError(m, st, failure);
    int64_t first[3], last[3];
    bool fine = rc == 0;
    for (unsigned i = 0; i < kColumns; ++i) fine = fine && !isNull[i] && !error[i];
    fine = fine && ParseSummary(std::string_view(texts[0], lengths[0]), first) &&
           ParseSummary(std::string_view(texts[1], lengths[1]), last);
    if (!fine || ints[0] < 0 || ints[0] >= plan.count) {
      return Status::Error("读取分组结果失败: 第 " + std::to_string(buckets.size() + 1) + " 行无效");
    }
    SeriesBucket& b = buckets.emplace_back();
    std::tie(b.start, b.end) = store::BucketBounds(start, plan, ints[0]);
    b.count = ints[1];
    AxisSummary* axes[3] = {&b.x, &b.y, &b.z};
    for (int a = 0; a < 3; ++a) {
      axes[a]->first = FromThousandths(first[a]);
      axes[a]->min = FromThousandths(ints[2 + 2 * a]);
      axes[a]->max = FromThousandths(ints[3 + 2 * a]);
      axes[a]->last = FromThousandths(last[a]);
    }
  }
  if (buckets.empty()) return SeriesBucketList();
  return SeriesBucketList(std::move(buckets));
}

// The oldest and newest timestamps of one sensor; false when it has none.
Result<bool> SeriesBounds(MYSQL* m, int64_t sensorID, DateTime& oldest, DateTime& newest,
                          Failure& failure) {
  Result<StmtPtr> st = Prepare(m, kSeriesBoundsText, failure);
  if (!st.ok()) return st.status();
  if (Status s = Execute(m, st->get(), {sensorID}, failure); !s.ok()) return s;
  MYSQL_TIME t[2] = {};
  my_bool isNull[2] = {};
  MYSQL_BIND binds[2] = {};
  for (int i = 0; i < 2; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_DATETIME;
    binds[i].buffer = &t[i];
    binds[i].is_null = &isNull[i];
  }
  if (mysql_stmt_bind_result(st->get(), binds) != 0) return StmtError(m, st->get(), failure);
  int rc = mysql_stmt_fetch(st->get());
  if (rc == MYSQL_NO_DATA) return false;
  if (rc != 0) return StmtError(m, st->get(), failure);
  if (isNull[0] || isNull[1]) return false;
  oldest = FromMysqlTime(t[0]);
  newest = FromMysqlTime(t[1]);
  return true;
}

}  // namespace

namespace store {

SeriesPlan PlanSeries(const DateTime& start, const DateTime& end, int64_t buckets) {
  const int64_t span = EpochSeconds(end) - EpochSeconds(start);
  if (span < 1) return {0, 1};
  return {span, std::max<int64_t>(1, std::min(buckets, span))};
}

Result<Query> BuildSeriesQuery(int64_t sensorID, const DateTime& start, const DateTime& end,
                               const SeriesPlan& plan) {
  Result<std::string> startArg = DateTimeArgument(start);
  if (!startArg.ok()) return startArg.status();
  Result<std::string> endArg = DateTimeArgument(end);
  if (!endArg.ok()) return endArg.status();
  Query q;
  q.text = kSeriesText;
  // A window of one instant divides by 1: every reading is in bucket 0.
  q.args = {plan.count - 1, startArg.value(), plan.count, std::max<int64_t>(1, plan.spanSeconds),
            sensorID,       startArg.value(), endArg.value()};
  return q;
}

std::pair<DateTime, DateTime> BucketBounds(const DateTime& start, const SeriesPlan& plan,
                                           int64_t index) {
  const int64_t origin = EpochSeconds(start);
  // index * span * 1e9 can pass 2^63 for long windows: 128-bit arithmetic.
  const auto at = [&](int64_t i) {
    const __int128 ns = static_cast<__int128>(i) * plan.spanSeconds * 1'000'000'000 / plan.count;
    const int64_t whole = static_cast<int64_t>(ns / 1'000'000'000);
    return FromEpoch(origin + whole, static_cast<int32_t>(ns % 1'000'000'000));
  };
  return {at(index), at(index + 1)};
}


std::string SpooledInsertText(size_t rows) {
  std::string text =
      "INSERT IGNORE INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp, "
      "receipt_key) VALUES ";
  text.reserve(text.size() + rows * 21 + 40);
  for (size_t i = 0; i < rows; ++i) text += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
  return text;
}

std::optional<int64_t> ParseClockReading(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS, then an optional fraction of up to six digits.
  auto number = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && end == text.data() + pos + len;
  };
  int y, mo, d, h, mi, sec;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || !number(0, 4, y) || !number(5, 2, mo) ||
      !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) || !number(17, 2, sec)) {
    return std::nullopt;
  }
  int64_t micros = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20 || text.size() > 26) return std::nullopt;
    for (size_t i = 20; i < 26; ++i) {
      const char c = i < text.size() ? text[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      micros = micros * 10 + (c - '0');
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return ((DaysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + sec) *
          1000000) +
         micros;
}

DateTime ClockReadingFromMicros(int64_t micros) {
  const int64_t secs = FloorDiv(micros, 1000000);
  return FromEpoch(secs, static_cast<int32_t>((micros - secs * 1000000) * 1000));
}

Result<PoolOptions> LoadSettings(const std::function<const char*(const char*)>& getenv) {
  PoolOptions o;
  o.user = EnvOr(getenv, "VANTREL_DB_USER", kDefaultUser);
  o.host = EnvOr(getenv, "VANTREL_DB_HOST", kDefaultHost);
  o.database = EnvOr(getenv, "VANTREL_DB_NAME", kDefaultDatabase);
  const std::string port = EnvOr(getenv, "VANTREL_DB_PORT", kDefaultPort);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Status::Error("VANTREL_DB_PORT 不是有效的端口号: \"" + port + "\"");
  }
  o.port = value;
  if (Result<DbHosts> hosts = DbHosts::Parse(o.host, o.port); !hosts.ok()) return hosts.status();
  if (const char* password = getenv("VANTREL_DB_PASSWORD")) {
    o.password = password;
  } else if (const char* file = getenv("VANTREL_DB_PASSWORD_FILE")) {
    Result<std::string> content = ReadPasswordFile(file);
    if (!content.ok()) return content.status();
    o.password = std::move(content.value());
  } else {
    return Status::Error(
        "未配置数据库密码: 请设置环境变量 VANTREL_DB_PASSWORD 或 VANTREL_DB_PASSWORD_FILE");
  }
  return o;
}

Result<int64_t> ToThousandths(double value) {
  const double p = std::round(value * SCALING_FACTOR);
  if (!(p >= -0x1p63 && p < 0x1p63)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text = ec == std::errc() ? std::string(buf, end) : "?";
    return Status::Error("数值超出范围: " + text + " 的千分之一数不能用64位有符号整数表示");
  }
  return static_cast<int64_t>(p);
}

bool IsZeroInstant(const DateTime& t) {
  UtcFields u = ToUtc(t);
  return u.year == 1 && u.month == 1 && u.day == 1 && u.hour == 0 && u.minute == 0 &&
         u.second == 0 && u.nanosecond == 0;
}

Result<std::string> DateTimeArgument(const DateTime& t) {
  UtcFields u = ToUtc(t);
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
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(u.nanosecond));
    while (n > 1 && buf[n - 1] == '0') --n;
    text.append(buf, n);
  }
  return text;
}

FailureContext FailureContextOf(const PoolOptions& options,
                                const std::function<const char*(const char*)>& getenv) {
  FailureContext c;
  c.host = options.host;
  c.port = options.port;
  c.database = options.database;
  if (getenv("VANTREL_DB_PASSWORD")) {
    c.passwordSource = "环境变量 VANTREL_DB_PASSWORD";
  } else if (const char* file = getenv("VANTREL_DB_PASSWORD_FILE")) {
    c.passwordSource = std::string("文件 ") + file + " (VANTREL_DB_PASSWORD_FILE)";
  }
  return c;
}

std::string DescribeFailure(std::string_view message, const FailureContext& c) {
  // Every host entry with its port ("[v6]:port" for IPv6).
  Result<DbHosts> hosts = DbHosts::Parse(c.host, c.port);
  const std::string server = "数据库服务器 " + (hosts.ok() ? hosts->DescribeAll()
                                                          : c.host + ":" + std::to_string(c.port));
  const std::string msg(message);
  if (msg.rfind("Unknown database ", 0) == 0) {
    return "数据库 \"" + c.database + "\" 不存在 (" + server + "): " + msg;
  }
  // The login worked, but this user may not use the database, and the server
  // does not tell such a user whether it exists.
  if (msg.rfind("Access denied for user ", 0) == 0 &&
      msg.find(" to database '") != std::string::npos) {
    return "数据库 \"" + c.database + "\" 不存在或此用户无权访问 (" + server + "): " + msg;
  }
  if (msg.rfind("Access denied for user ", 0) == 0 && !c.passwordSource.empty()) {
    return msg + " (" + server + "; 密码取自" + c.passwordSource + ")";
  }
  return msg + " (" + server + ")";
}

Result<Query> BuildReadingsQuery(std::optional<int64_t> sensorID, int64_t limit,
                                 const DateTime& startDate, const DateTime& endDate) {
  Query q;
  if (sensorID) {
    q.text = kOneSensorText;
    q.args.emplace_back(*sensorID);
  } else {
    q.text = kAllSensorsText;
  }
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
  q.text += " ORDER BY timestamp DESC LIMIT ?";
  q.args.emplace_back(limit);
  return q;
}

Result<Query> BuildReadingsAtQuery(std::optional<int64_t> sensorID, const DateTime& at,
                                   int64_t beforeID, int64_t limit) {
  Result<std::string> arg = DateTimeArgument(at);
  if (!arg.ok()) return arg.status();
  Query q;
  if (sensorID) {
    q.text = kOneSensorText;
    q.args.emplace_back(*sensorID);
  } else {
    q.text = kAllSensorsText;
  }
  q.text += " AND timestamp = ? AND id < ? ORDER BY id DESC LIMIT ?";
  q.args.emplace_back(std::move(arg.value()));
  q.args.emplace_back(beforeID);
  q.args.emplace_back(limit);
  return q;
}

}  // namespace store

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
    return s.ok() || !IsConnectionError(mysql_errno(m)) ? Status::Ok() : s;
  };
  db = std::make_unique<ConnectionPool>(std::move(options.value()));
  if (Status s = Described(db->Ping()); !s.ok()) return s;
  return CheckSensorTable();
}

void CloseDB() { db.reset(); }

Status SaveSensorData(int64_t sensorID, double x, double y, double z, StoredReading* stored) {
  if (!db) return NotOpen();
  std::vector<store::QueryArgument> args{sensorID};
  for (double v : {x, y, z}) {
    Result<int64_t> t = store::ToThousandths(v);
    if (!t.ok()) return t.status();
    args.emplace_back(t.value());
  }
  int64_t insertID = 0;
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = Prepare(m, kInsertText, failure);
    if (!st.ok()) return st.status();
    Status s = Execute(m, st->get(), args, failure);
    if (s.ok()) insertID = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
    return s;
  });
  if (status.ok() && stored) {
    *stored = StoredReading{insertID, sensorID, std::get<int64_t>(args[1]),
                            std::get<int64_t>(args[2]), std::get<int64_t>(args[3])};
  }
  return Described(status);
}

Result<SensorDataList> GetSensorData(int64_t sensorID, int64_t limit, const DateTime& startDate,
                                     const DateTime& endDate) {
  return RunReadingsQuery(store::BuildReadingsQuery(sensorID, limit, startDate, endDate));
}

Result<SensorDataList> GetAllSensorData(int64_t limit, const DateTime& startDate,
                                        const DateTime& endDate) {
  return RunReadingsQuery(store::BuildReadingsQuery(std::nullopt, limit, startDate, endDate));
}

Result<SensorDataList> GetReadingsAtBefore(std::optional<int64_t> sensorID, const DateTime& at,
                                           int64_t beforeID, int64_t limit) {
  return RunReadingsQuery(store::BuildReadingsAtQuery(sensorID, at, beforeID, limit));
}

Result<SensorIDList> GetAllSensorIDs() {
  if (!db) return NotOpen();
  Result<SensorIDList> result = SensorIDList();
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<ResultPtr> query = PlainQuery(m, kSensorIDsText, /*whole=*/false, failure);
    if (!query.ok()) return query.status();
    ResultPtr res = std::move(query.value());
    const char* name = mysql_fetch_fields(res.get())[0].name;
    std::vector<int64_t> ids;
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      if (!row[0]) return ColumnError(0, name, "值为 NULL");
      const unsigned long len = mysql_fetch_lengths(res.get())[0];
      int64_t id = 0;
      auto [end, ec] = std::from_chars(row[0], row[0] + len, id);
      if (ec != std::errc() || end != row[0] + len) {
        return ColumnError(0, name, "值不能转换为64位有符号整数");
      }
      ids.push_back(id);
    }
    // A null row ends the stream both at its end and when it was cut short.
    if (mysql_errno(m) != 0) {
      failure.code = mysql_errno(m);
      return Status::Error(mysql_error(m));
    }
    result = ids.empty() ? SensorIDList() : SensorIDList(std::move(ids));
    return Status::Ok();
  });
  if (!status.ok()) return Described(status);
  return result;
}

// ---- statements of the other tables ----

namespace {

// Binds and executes `args` (the wider value set of RunStatement).
Status ExecuteValues(MYSQL* m, MYSQL_STMT* st, const std::vector<store::SqlValue>& args,
                     Failure& failure) {
  const size_t n = args.size();
  std::vector<MYSQL_BIND> binds(n);
  std::vector<long long> ints(n);
  std::vector<double> doubles(n);
  std::vector<std::string> texts(n);
  std::vector<unsigned long> lengths(n);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    const store::SqlValue& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const int64_t* iv = std::get_if<int64_t>(&v)) {
      ints[i] = *iv;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const double* dv = std::get_if<double>(&v)) {
      doubles[i] = *dv;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else {
      if (const DateTime* t = std::get_if<DateTime>(&v)) {
        Result<std::string> text = store::DateTimeArgument(*t);
        if (!text.ok()) return text.status();
        texts[i] = std::move(text.value());
      } else {
        texts[i] = std::get<std::string>(v);
      }
      lengths[i] = texts[i].size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
      b.length = &lengths[i];
    }
  }
  return ExecuteBound(m, st, binds.data(), n, failure);
}

bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// Reads every row of an executed query, each cell by its column's type.
Result<std::vector<store::SqlRow>> FetchValues(MYSQL* m, MYSQL_STMT* st, Failure& failure) {
  ResultPtr meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return StmtError(m, st, failure);
    return std::vector<store::SqlRow>();  // a statement without a result set
  }
  my_bool updateMax = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_store_result(st) != 0) return StmtError(m, st, failure);

  const unsigned columns = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  enum class Kind { kInt, kDouble, kTime, kText };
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
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return StmtError(m, st, failure);
    store::SqlRow& row = rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (isNull[i]) continue;
      if (error[i]) return ColumnError(i, fields[i].name, "值不能转换");
      switch (kinds[i]) {
        case Kind::kInt: row[i] = static_cast<int64_t>(ints[i]); break;
        case Kind::kDouble: row[i] = doubles[i]; break;
        case Kind::kTime: row[i] = FromMysqlTime(times[i]); break;
        case Kind::kText: row[i] = std::string(texts[i].data(), lengths[i]); break;
      }
    }
  }
  return rows;
}

}  // namespace

namespace store {

Result<StatementResult> RunStatement(std::string_view text, const std::vector<SqlValue>& args) {
  if (!db) return NotOpen();
  StatementResult result;
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = Prepare(m, text, failure);
    if (!st.ok()) return st.status();
    if (Status s = ExecuteValues(m, st->get(), args, failure); !s.ok()) return s;
    Result<std::vector<SqlRow>> rows = FetchValues(m, st->get(), failure);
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

Result<std::optional<SensorData>> GetSensorDataByID(int64_t id) {
  Result<store::StatementResult> r = store::RunStatement(
      "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data WHERE id = ?",
      {id});
  if (!r.ok()) return r.status();
  if (r->rows.empty()) return std::optional<SensorData>();
  const store::SqlRow& row = r->rows.front();
  const int64_t* ints[5];
  for (int i = 0; i < 5; ++i) {
    ints[i] = std::get_if<int64_t>(&row[i]);
    if (!ints[i]) return Status::Error("读取读数失败: 第 " + std::to_string(i + 1) + " 列不是整数");
  }
  const DateTime* stamp = std::get_if<DateTime>(&row[5]);
  if (!stamp) return Status::Error("读取读数失败: timestamp 不是日期时间");
  SensorData d;
  d.ID = *ints[0];
  d.SensorID = *ints[1];
  d.X = static_cast<double>(*ints[2]) / store::SCALING_FACTOR;
  d.Y = static_cast<double>(*ints[3]) / store::SCALING_FACTOR;
  d.Z = static_cast<double>(*ints[4]) / store::SCALING_FACTOR;
  d.Timestamp = *stamp;
  return std::optional<SensorData>(d);
}

Status InsertReading(const KeyedReading& reading, const std::atomic<bool>* giveUp,
                     bool* connectionFailed, StoredReading* stored,
                     std::optional<std::chrono::steady_clock::time_point> startBy,
                     bool* waitTimedOut) {
  if (connectionFailed) *connectionFailed = false;
  bool timedOut = false;
  if (!db) return NotOpen();
  long long ints[4] = {reading.sensorID, reading.x, reading.y, reading.z};
  unsigned long keyLength = reading.key.size();
  MYSQL_BIND binds[5] = {};
  for (int i = 0; i < 4; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
    binds[i].buffer = &ints[i];
  }
  binds[4].buffer_type = MYSQL_TYPE_BLOB;
  binds[4].buffer = const_cast<uint8_t*>(reading.key.data());
  binds[4].buffer_length = keyLength;
  binds[4].length = &keyLength;

  bool attempted = false;
  unsigned lastCode = 0;
  int64_t insertID = 0;
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    if (attempted && giveUp && giveUp->load()) {
      return Status::Error("数据库不可用，不再重试");  // not unsent: no further attempt
    }
    attempted = true;
    const auto started = std::chrono::steady_clock::now();
    Status s = [&]() -> Status {
      Result<StmtPtr> st = Prepare(m, kKeyedInsertText, failure);
      if (!st.ok()) return st.status();
      if (Status e = ExecuteBound(m, st->get(), binds, 5, failure); !e.ok()) return e;
      insertID = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
      return Status::Ok();
    }();
    lastCode = s.ok() ? 0 : failure.code;
    // A connection that failed only after a wait timed out: the database is
    // not answering, and the next connection would wait as long again.
    if (!s.ok() && std::chrono::steady_clock::now() - started >= kSlowFailure) {
      failure.unsent = false;
    }
    return s;
  }, ConnectionPool::RunOptions{PoolUse::kInsert, startBy, &timedOut});
  if (waitTimedOut) *waitTimedOut = timedOut;
  if (!status.ok() && connectionFailed) {
    // No attempt ran: no connection could be opened (a wait for a place in
    // the pool that ran out is no failure of the database).
    *connectionFailed = timedOut ? false : !attempted || IsConnectionError(lastCode);
  }
  if (status.ok() && stored) {
    *stored = StoredReading{insertID, reading.sensorID, reading.x, reading.y, reading.z};
  }
  return status;
}

Result<int64_t> InsertSpooledReadings(const std::vector<KeyedReading>& batch) {
  if (!db) return NotOpen();
  if (batch.empty()) return int64_t{0};
  const std::string text = store::SpooledInsertText(batch.size());
  constexpr int kPerRow = 6;
  std::vector<MYSQL_BIND> binds(batch.size() * kPerRow);
  std::vector<long long> ints(batch.size() * 4);
  std::vector<MYSQL_TIME> stamps(batch.size());
  std::vector<unsigned long> keyLengths(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const KeyedReading& r = batch[i];
    long long* v = &ints[i * 4];
    v[0] = r.sensorID;
    v[1] = r.x;
    v[2] = r.y;
    v[3] = r.z;
    MYSQL_BIND* b = &binds[i * kPerRow];
    for (int c = 0; c < 4; ++c) {
      b[c] = MYSQL_BIND{};
      b[c].buffer_type = MYSQL_TYPE_LONGLONG;
      b[c].buffer = &v[c];
    }
    stamps[i] = ToMysqlTime(r.stampMicros);
    b[4] = MYSQL_BIND{};
    b[4].buffer_type = MYSQL_TYPE_DATETIME;
    b[4].buffer = &stamps[i];
    keyLengths[i] = r.key.size();
    b[5] = MYSQL_BIND{};
    b[5].buffer_type = MYSQL_TYPE_BLOB;
    b[5].buffer = const_cast<uint8_t*>(r.key.data());
    b[5].buffer_length = keyLengths[i];
    b[5].length = &keyLengths[i];
  }
  int64_t stored = 0;
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = Prepare(m, text, failure);
    if (!st.ok()) return st.status();
    if (Status e = ExecuteBound(m, st->get(), binds.data(), binds.size(), failure); !e.ok()) {
      return e;
    }
    // Rows whose key was already there are skipped and not counted.
    stored = static_cast<int64_t>(mysql_stmt_affected_rows(st->get()));
    return Status::Ok();
  }, ConnectionPool::RunOptions{PoolUse::kInsert, std::nullopt, nullptr});
  if (!status.ok()) return status;
  return stored;
}

Status PingDatabase() {
  if (!db) return NotOpen();
  return db->Ping(PoolUse::kInsert);
}

std::optional<int64_t> DatabaseClockOffset() {
  if (!clockOffsetKnown.load(std::memory_order_acquire)) return std::nullopt;
  return clockOffsetMicros.load(std::memory_order_relaxed);
}

Status MeasureDatabaseClock(MYSQL* m) {
  Failure failure;
  const int64_t before = SystemMicros();
  Result<std::optional<std::string>> now = QueryFirstValue(m, kClockText, failure);
  const int64_t after = SystemMicros();
  if (!now.ok()) return now.status();
  std::optional<int64_t> reading =
      now.value() ? store::ParseClockReading(*now.value()) : std::nullopt;
  if (!reading) return Status::Error("数据库时钟读数无法解析");
  clockOffsetMicros.store(*reading - (before + (after - before) / 2), std::memory_order_relaxed);
  clockOffsetKnown.store(true, std::memory_order_release);
  return Status::Ok();
}

Status CheckSensorTable() {
  if (!db) return NotOpen();
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<std::optional<std::string>> columns = QueryFirstValue(m, kColumnsCheckText, failure);
    if (!columns.ok()) {
      // Only the server's refusal is about the table; a lost connection is not.
      if (IsConnectionError(failure.code)) return columns.status();
      return columns.status().Wrap(kSchemaAdvice);
    }
    Result<std::optional<std::string>> index = QueryFirstValue(m, kReceiptKeyIndexText, failure);
    if (!index.ok()) return index.status();
    if (!index.value()) {
      return Status::Error(std::string(kSchemaAdvice) + "列 receipt_key 没有唯一索引");
    }
    return Status::Ok();
  });
  return status;
}

namespace {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// The health check's own connection and its last result.
struct HealthCheck {
  Mutex mu;
  std::unique_ptr<MYSQL, MysqlCloser> conn GUARDED_BY(mu);
  std::chrono::steady_clock::time_point checkedAt GUARDED_BY(mu);
  Status last GUARDED_BY(mu);
  bool checked GUARDED_BY(mu) = false;
};

HealthCheck& Health() {
  static HealthCheck* const check = new HealthCheck;
  return *check;
}

// Every column the store writes or reads, so that a table without one fails.
constexpr std::string_view kHealthQuery =
    "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data LIMIT 0";

Status RunHealthCheck(HealthCheck& h, std::chrono::milliseconds timeout) REQUIRES(h.mu) {
  if (!db) return NotOpen();
  if (!h.conn) {
    std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
    if (!m) return Status::Error("mysql_init: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    const unsigned seconds =
        static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    const PoolOptions& o = healthOptions;
    if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.c_str(), o.port, nullptr, 0)) {
      return Described(Status::Error(mysql_error(m.get())));
    }
    h.conn = std::move(m);
  }
  MYSQL* m = h.conn.get();
  if (mysql_real_query(m, kHealthQuery.data(), kHealthQuery.size()) != 0) {
    Status err = Described(Status::Error(mysql_error(m)));
    h.conn.reset();  // the next check logs in afresh
    return err;
  }
  ResultPtr res(mysql_store_result(m));
  if (!res && mysql_errno(m) != 0) {
    Status err = Described(Status::Error(mysql_error(m)));
    h.conn.reset();
    return err;
  }
  return Status::Ok();
}

}  // namespace

Status CheckStore(std::chrono::milliseconds timeout) {
  HealthCheck& h = Health();
  MutexLock lock(h.mu);
  const auto now = std::chrono::steady_clock::now();
  if (h.checked && now - h.checkedAt < std::chrono::seconds(1)) return h.last;
  h.last = RunHealthCheck(h, timeout);
  h.checkedAt = std::chrono::steady_clock::now();
  h.checked = true;
  return h.last;
}

Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                         const DateTime& startDate, const DateTime& endDate) {
  if (!db) return NotOpen();
  const bool openStart = store::IsZeroInstant(startDate), openEnd = store::IsZeroInstant(endDate);
  // The bounds the caller gave are checked before anything is asked.
  for (const DateTime* bound : {&startDate, &endDate}) {
    if (store::IsZeroInstant(*bound)) continue;
    if (Result<std::string> arg = store::DateTimeArgument(*bound); !arg.ok()) return arg.status();
  }
  Result<SeriesBucketList> result = SeriesBucketList();
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    result = SeriesBucketList();
    DateTime start = startDate, end = endDate;
    if (openStart || openEnd) {
      DateTime oldest, newest;
      Result<bool> any = SeriesBounds(m, sensorID, oldest, newest, failure);
      if (!any.ok()) return any.status();
      if (!any.value()) return Status::Ok();
      if (openStart) start = oldest;
      if (openEnd) end = newest;
    }
    if (EpochSeconds(end) < EpochSeconds(start)) return Status::Ok();
    const store::SeriesPlan plan = store::PlanSeries(start, end, buckets);
    Result<store::Query> query = store::BuildSeriesQuery(sensorID, start, end, plan);
    if (!query.ok()) return query.status();
    Result<StmtPtr> st = Prepare(m, query->text, failure);
    if (!st.ok()) return st.status();
    if (Status s = Execute(m, st->get(), query->args, failure); !s.ok()) return s;
    result = FetchSeries(m, st->get(), start, plan, failure);
    return result.status();
  });
  if (!status.ok()) return status;
  return result;
}

Result<SensorDataList> GetLatestSensorData() {
  if (!db) return NotOpen();
  Result<SensorDataList> result = SensorDataList();
  Status status = db->Run([&](MYSQL* m, Failure& failure) -> Status {
    Result<StmtPtr> st = Prepare(m, store::kLatestText, failure);
    if (!st.ok()) return st.status();
    if (Status s = Execute(m, st->get(), {}, failure); !s.ok()) return s;
    result = FetchReadings(m, st->get(), failure);
    return result.status();
  });
  if (!status.ok()) return status;
  if (result.value()) {
    std::vector<SensorData>& rows = *result.value();
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const SensorData& a, const SensorData& b) {
                             return a.SensorID == b.SensorID;
                           }),
               rows.end());
  }
  return result;
}
