#include "rollups.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "civil_time.h"
#include "db.h"
#include "logger.h"
#include "mysql_stmt.h"
#include "readings.h"
#include "statement_limit.h"

namespace rollup {

void Aggregate::Add(int64_t id, int64_t at, const int64_t v[3]) {
  if (n == 0) {
    for (int a = 0; a < 3; ++a) min[a] = max[a] = v[a];
    firstAt = lastAt = at;
    firstID = lastID = id;
    std::copy(v, v + 3, first);
    std::copy(v, v + 3, last);
  } else {
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], v[a]);
      max[a] = std::max(max[a], v[a]);
    }
    if (at < firstAt || (at == firstAt && id < firstID)) {
      firstAt = at;
      firstID = id;
      std::copy(v, v + 3, first);
    }
    if (at > lastAt || (at == lastAt && id > lastID)) {
      lastAt = at;
      lastID = id;
      std::copy(v, v + 3, last);
    }
  }
  for (int a = 0; a < 3; ++a) sum[a] += v[a];
  ++n;
}

void Aggregate::Merge(const Aggregate& o) {
  if (o.n == 0) return;
  if (n == 0) {
    *this = o;
    return;
  }
  for (int a = 0; a < 3; ++a) {
    min[a] = std::min(min[a], o.min[a]);
    max[a] = std::max(max[a], o.max[a]);
    sum[a] += o.sum[a];
  }
  if (o.firstAt < firstAt || (o.firstAt == firstAt && o.firstID < firstID)) {
    firstAt = o.firstAt;
    firstID = o.firstID;
    std::copy(o.first, o.first + 3, first);
  }
  if (o.lastAt > lastAt || (o.lastAt == lastAt && o.lastID > lastID)) {
    lastAt = o.lastAt;
    lastID = o.lastID;
    std::copy(o.last, o.last + 3, last);
  }
  n += o.n;
}

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
// More changed minutes than this in a window, or more rows above the
// watermark than kLongestTail, and the rows are read instead: the rollups
// are being rebuilt or a large deletion is being worked off.
constexpr size_t kMostDirtyMinutes = 2000;
constexpr int64_t kLongestTail = 200000;
// Rows per multi-row statement of the upkeep.
constexpr size_t kRowsPerStatement = 500;

struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

struct SqlError {
  unsigned code = 0;
};

Status Exec(MYSQL* m, const std::string& text, SqlError* err = nullptr) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    if (err) err->code = mysql_errno(m);
    return Status::Error(mysql_error(m));
  }
  // A statement with a result set that is not wanted: drain it.
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  return Status::Ok();
}

// A read stopped at its time limit (a series under SessionReadLimit) fails
// with the store's time-out error.
Status SelectError(MYSQL* m) {
  if (store::IsStatementTimeoutCode(mysql_errno(m))) return store::StatementTimeoutError();
  return Status::Error(mysql_errno(m) ? mysql_error(m) : "查询没有返回结果集");
}

Result<ResultPtr> Select(MYSQL* m, const std::string& text, SqlError* err = nullptr) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    if (err) err->code = mysql_errno(m);
    return SelectError(m);
  }
  ResultPtr res(mysql_store_result(m));
  if (!res) {
    if (err) err->code = mysql_errno(m);
    return SelectError(m);
  }
  return res;
}

// A decimal integer cell of the text protocol (NULL reads as 0), summed
// unsigned so that the lowest value reads without overflow.
int64_t Int(const char* text) {
  if (!text) return 0;
  uint64_t v = 0;
  const bool negative = *text == '-';
  for (const char* p = text + (negative || *text == '+'); *p >= '0' && *p <= '9'; ++p)
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  return static_cast<int64_t>(negative ? uint64_t(0) - v : v);
}

void AppendWide(std::string& out, __int128 v) {
  if (v == 0) {
    out += '0';
    return;
  }
  char buf[48];
  int i = sizeof buf;
  const bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1
                                 : static_cast<unsigned __int128>(v);
  while (u > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (negative) buf[--i] = '-';
  out.append(buf + i, sizeof buf - i);
}

int64_t FloorTo(int64_t t, int64_t unit) { return t >= 0 ? t / unit * unit : -((-t + unit - 1) / unit) * unit; }
int64_t CeilTo(int64_t t, int64_t unit) { return FloorTo(t + unit - 1, unit); }

// A clock reading in seconds as a DATETIME literal.
std::string Literal(int64_t seconds) {
  const DateTime d = store::ClockReadingFromMicros(seconds * 1000000);
  char buf[40];
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d'", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return buf;
}

constexpr const char* kRowColumns =
    "id, TIMESTAMPDIFF(SECOND, '1970-01-01', timestamp), x_value, y_value, z_value";

// The columns of a rollup row, in the order ForRollups reads and Append writes.
constexpr const char* kRollupColumns =
    "bucket_at, n, x_min, x_max, x_sum, y_min, y_max, y_sum, z_min, z_max, z_sum, "
    "first_at, first_id, first_x, first_y, first_z, last_at, last_id, last_x, last_y, last_z";

void AppendRollupValues(std::string& out, int64_t sensor, int64_t bucketAt, const Aggregate& a) {
  out += '(';
  out += std::to_string(sensor);
  out += ',';
  out += std::to_string(bucketAt);
  out += ',';
  out += std::to_string(a.n);
  for (int i = 0; i < 3; ++i) {
    out += ',';
    out += std::to_string(a.min[i]);
    out += ',';
    out += std::to_string(a.max[i]);
    out += ',';
    AppendWide(out, a.sum[i]);
  }
  for (int64_t v : {a.firstAt, a.firstID, a.first[0], a.first[1], a.first[2], a.lastAt, a.lastID,
                    a.last[0], a.last[1], a.last[2]}) {
    out += ',';
    out += std::to_string(v);
  }
  out += ')';
}

using Key = std::pair<int64_t, int64_t>;  // sensor, bucket start

// Writes `rows` into `table`; with `merge`, into what a row already holds
// (its readings and the new ones are disjoint), else replacing nothing (the
// rows are known to be absent).
Status WriteRollups(MYSQL* m, const char* table, const std::map<Key, Aggregate>& rows, bool merge) {
  auto it = rows.begin();
  while (it != rows.end()) {
    std::string text = std::string("INSERT INTO ") + table + " (sensor_id, " + kRollupColumns +
                       ") VALUES ";
    for (size_t k = 0; k < kRowsPerStatement && it != rows.end(); ++k, ++it) {
      if (k > 0) text += ',';
      AppendRollupValues(text, it->first.first, it->first.second, it->second);
    }
    if (merge) {
      // Assignments run left to right and see the values already assigned:
      // first_at (last_at) comes after the members it decides.
      text +=
          " ON DUPLICATE KEY UPDATE "
          "x_min = LEAST(x_min, VALUES(x_min)), x_max = GREATEST(x_max, VALUES(x_max)), "
          "x_sum = x_sum + VALUES(x_sum), "
          "y_min = LEAST(y_min, VALUES(y_min)), y_max = GREATEST(y_max, VALUES(y_max)), "
          "y_sum = y_sum + VALUES(y_sum), "
          "z_min = LEAST(z_min, VALUES(z_min)), z_max = GREATEST(z_max, VALUES(z_max)), "
          "z_sum = z_sum + VALUES(z_sum), n = n + VALUES(n)";
      const char* firstWins =
          "(VALUES(first_at) < first_at OR (VALUES(first_at) = first_at AND VALUES(first_id) < "
          "first_id))";
      const char* lastWins =
          "(VALUES(last_at) > last_at OR (VALUES(last_at) = last_at AND VALUES(last_id) > "
          "last_id))";
      for (const char* c : {"first_x", "first_y", "first_z", "first_id", "first_at"}) {
        text += std::string(", ") + c + " = IF(" + firstWins + ", VALUES(" + c + "), " + c + ")";
      }
      for (const char* c : {"last_x", "last_y", "last_z", "last_id", "last_at"}) {
        text += std::string(", ") + c + " = IF(" + lastWins + ", VALUES(" + c + "), " + c + ")";
      }
    }
    if (Status s = Exec(m, text); !s.ok()) return s;
  }
  return Status::Ok();
}

// Rows of one sensor stamped in [from, to) (seconds), every id; `fn(id, at, v)`.
template <typename Fn>
Status ForRows(MYSQL* m, int64_t sensor, int64_t from, int64_t to, const std::string& extra, Fn fn) {
  Result<ResultPtr> res =
      Select(m, std::string("SELECT ") + kRowColumns + " FROM sensor_data WHERE sensor_id = " +
                    std::to_string(sensor) + " AND timestamp >= " + Literal(from) +
                    " AND timestamp < " + Literal(to) + extra);
  if (!res.ok()) return res.status();
  while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    const int64_t v[3] = {Int(row[2]), Int(row[3]), Int(row[4])};
    fn(Int(row[0]), Int(row[1]), v);
  }
  return Status::Ok();
}

// A rollup row's `packed` column (schema step 025): 23 big-endian 64-bit
// integers.
constexpr size_t kPackedSize = 184;

Aggregate Unpack(const unsigned char* p) {
  int64_t v[23];
  for (int i = 0; i < 23; ++i) {
    uint64_t u = 0;
    for (int k = 0; k < 8; ++k) u = u << 8 | p[8 * i + k];
    v[i] = static_cast<int64_t>(u);
  }
  Aggregate a;
  a.n = v[0];
  for (int k = 0; k < 3; ++k) {
    a.min[k] = v[1 + 4 * k];
    a.max[k] = v[2 + 4 * k];
    a.sum[k] = static_cast<__int128>(v[3 + 4 * k]) * (static_cast<__int128>(1) << 62) + v[4 + 4 * k];
  }
  a.firstAt = v[13];
  a.firstID = v[14];
  for (int k = 0; k < 3; ++k) a.first[k] = v[15 + k];
  a.lastAt = v[18];
  a.lastID = v[19];
  for (int k = 0; k < 3; ++k) a.last[k] = v[20 + k];
  return a;
}

// Rollup rows of one sensor with bucket_at in [from, to), in that order;
// `fn(bucketAt, aggregate)`. A prepared statement over two columns, the
// time and the packed row, both in binary: the database formats no text.
template <typename Fn>
Status ForRollups(MYSQL* m, const char* table, int64_t sensor, int64_t from, int64_t to, Fn fn) {
  if (from >= to) return Status::Ok();
  sql::Failure failure;
  const auto failed = [&](Status s) {
    if (store::IsStatementTimeoutCode(failure.code)) return store::StatementTimeoutError();
    return s;
  };
  Result<sql::StmtPtr> st = sql::Prepare(
      m, std::string("SELECT bucket_at, packed FROM ") + table +
             " WHERE sensor_id = ? AND bucket_at >= ? AND bucket_at < ? ORDER BY bucket_at",
      failure);
  if (!st.ok()) return failed(st.status());
  sql::Binder args(3);
  args.Int(sensor);
  args.Int(from);
  args.Int(to);
  if (Status s = sql::Execute(m, st->get(), args, failure); !s.ok()) return failed(s);
  long long at = 0;
  unsigned char packed[kPackedSize + 1] = {};
  unsigned long length = 0;
  my_bool isNull[2] = {}, error[2] = {};
  MYSQL_BIND binds[2] = {};
  binds[0].buffer_type = MYSQL_TYPE_LONGLONG;
  binds[0].buffer = &at;
  binds[1].buffer_type = MYSQL_TYPE_BLOB;
  binds[1].buffer = packed;
  binds[1].buffer_length = sizeof packed;
  binds[1].length = &length;
  for (int i = 0; i < 2; ++i) {
    binds[i].is_null = &isNull[i];
    binds[i].error = &error[i];
  }
  if (mysql_stmt_bind_result(st->get(), binds) != 0)
    return failed(sql::StmtError(m, st->get(), failure));
  for (;;) {
    const int rc = mysql_stmt_fetch(st->get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failed(sql::StmtError(m, st->get(), failure));
    if (rc == MYSQL_DATA_TRUNCATED || isNull[1] || length != kPackedSize)
      return Status::Error(std::string("读取汇总行失败: ") + table + " 的 packed 列长度不对");
    fn(static_cast<int64_t>(at), Unpack(packed));
  }
  return Status::Ok();
}

struct State {
  int64_t watermark = 0;
  int64_t sum = 0;  // RowSum of the watermark's row
};

// A checksum of every column of a row, as the database computes it.
constexpr const char* kRowSum =
    "CRC32(CONCAT_WS(',', sensor_id, timestamp, x_value, y_value, z_value, HEX(receipt_key)))";

Result<State> ReadState(MYSQL* m, bool forUpdate, SqlError* err) {
  Result<ResultPtr> res = Select(m,
                                 std::string("SELECT watermark, watermark_sum "
                                             "FROM sensor_rollup_state WHERE id = 1") +
                                     (forUpdate ? " FOR UPDATE" : ""),
                                 err);
  if (!res.ok()) return res.status();
  State s;
  if (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    s.watermark = Int(row[0]);
    s.sum = Int(row[1]);
  }
  return s;
}

// Whether the watermark's row is still the row the rollups were made with
// (TRUNCATE, or a table dropped and made again, takes it away or puts
// another row under its id).
Result<bool> StateMatches(MYSQL* m, const State& s) {
  if (s.watermark == 0) return true;
  Result<ResultPtr> res = Select(m, std::string("SELECT ") + kRowSum +
                                        " FROM sensor_data WHERE id = " +
                                        std::to_string(s.watermark));
  if (!res.ok()) return res.status();
  MYSQL_ROW row = mysql_fetch_row(res->get());
  return row != nullptr && Int(row[0]) == s.sum;
}

// Reads the snapshot's pieces of one window; see SeriesFromRollups.
class WindowReader {
 public:
  WindowReader(MYSQL* m, int64_t sensor, const store::SeriesPlan& plan, int64_t start, int64_t end)
      : m_(m), sensor_(sensor), plan_(plan), start_(start), end_(end),
        origin_(start - plan.alignBack), buckets_(static_cast<size_t>(plan.count)) {}

  void AddTo(int64_t at, const Aggregate& a) {
    const int64_t i = std::min(plan_.count - 1, (at - origin_) / plan_.widthSeconds);
    buckets_[static_cast<size_t>(std::max<int64_t>(0, i))].Merge(a);
  }
  void AddRow(int64_t id, int64_t at, const int64_t v[3]) {
    Aggregate a;
    a.Add(id, at, v);
    AddTo(at, a);
  }

  // nullopt: the rollups cannot answer; the caller reads the rows.
  std::optional<Status> Read() {
    SqlError err;
    Result<State> state = ReadState(m_, false, &err);
    if (!state.ok()) {
      if (err.code == ER_NO_SUCH_TABLE) return std::nullopt;
      return state.status();
    }
    Result<bool> matches = StateMatches(m_, state.value());
    if (!matches.ok()) return matches.status();
    if (!matches.value()) return std::nullopt;
    const int64_t w = state->watermark;
    {
      Result<ResultPtr> res = Select(m_, "SELECT MAX(id) FROM sensor_data");
      if (!res.ok()) return res.status();
      MYSQL_ROW row = mysql_fetch_row(res->get());
      if (row && row[0] && Int(row[0]) - w > kLongestTail) return std::nullopt;
    }
    // Whole minutes [mLo, mHi) and hours [hLo, hHi) inside the window; the
    // seconds outside whole minutes are read as rows.
    const int64_t mLo = CeilTo(start_, kMinute), mHi = FloorTo(end_ + 1, kMinute);
    int64_t hLo = mHi, hHi = mHi;
    if (plan_.widthSeconds % kHour == 0 && FloorTo(origin_, kHour) == origin_) {
      hLo = CeilTo(start_, kHour);
      hHi = FloorTo(end_ + 1, kHour);
      if (hLo >= hHi) hLo = hHi = mHi;
    }
    // Changed minutes beneath the watermark: read as rows.
    std::set<int64_t> dirty;
    {
      Result<ResultPtr> res = Select(
          m_, "SELECT bucket_at FROM sensor_rollup_dirty WHERE sensor_id = " +
                  std::to_string(sensor_) + " AND bucket_at >= " + std::to_string(mLo) +
                  " AND bucket_at < " + std::to_string(mHi) + " LIMIT " + std::to_string(kMostDirtyMinutes + 1));
      if (!res.ok()) return res.status();
      while (MYSQL_ROW row = mysql_fetch_row(res->get())) dirty.insert(Int(row[0]));
      if (dirty.size() > kMostDirtyMinutes) return std::nullopt;
    }
    std::set<int64_t> dirtyHours;
    for (int64_t d : dirty)
      if (d >= hLo && d < hHi) dirtyHours.insert(FloorTo(d, kHour));

    // The database sums the rollups of each bucket; the hours and minutes
    // over changed minutes are left out (read as minutes and rows below).
    std::set<int64_t> skipHours(dirtyHours.begin(), dirtyHours.end());
    Status s = Grouped("sensor_rollup_hour", hLo, hHi, skipHours);
    if (!s.ok()) return s;
    for (int64_t h : dirtyHours) {
      if (s = Grouped("sensor_rollup_minute", h, h + kHour, dirty); !s.ok()) return s;
    }
    if (s = Grouped("sensor_rollup_minute", mLo, hLo, dirty); !s.ok()) return s;
    if (s = Grouped("sensor_rollup_minute", hHi, mHi, dirty); !s.ok()) return s;

    // Rows, every id: the seconds outside whole minutes and the changed minutes.
    const auto row = [&](int64_t id, int64_t at, const int64_t v[3]) { AddRow(id, at, v); };
    if (start_ < mLo && (s = ForRows(m_, sensor_, start_, std::min(mLo, end_ + 1), "", row), !s.ok()))
      return s;
    if (mHi <= end_ && mHi >= mLo && (s = ForRows(m_, sensor_, mHi, end_ + 1, "", row), !s.ok()))
      return s;
    for (auto it = dirty.begin(); it != dirty.end();) {
      int64_t from = *it, to = from + kMinute;
      for (++it; it != dirty.end() && *it == to; ++it) to += kMinute;
      if ((s = ForRows(m_, sensor_, from, to, "", row), !s.ok())) return s;
    }
    // Rows above the watermark in the rest of the window, from the primary
    // key (they are the newest few), and the rows that have appeared in
    // the gaps beneath it.
    const std::string inWindow = " AND sensor_id = " + std::to_string(sensor_) +
                                 " AND timestamp >= " + Literal(start_) +
                                 " AND timestamp <= " + Literal(end_);
    for (const std::string& text :
         {std::string("SELECT ") + kRowColumns + " FROM sensor_data FORCE INDEX (PRIMARY) WHERE id > " +
              std::to_string(w) + inWindow,
          std::string("SELECT STRAIGHT_JOIN ") + kRowColumns +
              " FROM sensor_rollup_gaps AS g JOIN sensor_data FORCE INDEX (PRIMARY) "
              "ON sensor_data.id BETWEEN g.lo AND g.hi AND (sensor_data.id - g.lo) MOD g.step = 0 "
              "WHERE TRUE" + inWindow}) {
      SqlError err;
      Result<ResultPtr> res = Select(m_, text, &err);
      if (!res.ok()) {
        if (err.code == ER_NO_SUCH_TABLE) return std::nullopt;
        return res.status();
      }
      while (MYSQL_ROW r = mysql_fetch_row(res->get())) {
        const int64_t at = Int(r[1]);
        const int64_t minute = FloorTo(at, kMinute);
        if (at < mLo || at >= mHi || dirty.count(minute)) continue;  // read above already
        const int64_t v[3] = {Int(r[2]), Int(r[3]), Int(r[4])};
        AddRow(Int(r[0]), at, v);
      }
    }
    return Status::Ok();
  }

  // The rollup rows of `table` in [from, to) but those at `skip`, each
  // merged into its bucket here: a range of the primary key with nothing to
  // group or sum in the database, which is the costly part under many
  // readers.
  Status Grouped(const char* table, int64_t from, int64_t to, const std::set<int64_t>& skip) {
    return ForRollups(m_, table, sensor_, from, to, [&](int64_t at, const Aggregate& a) {
      if (!skip.count(at)) AddTo(at, a);
    });
  }

  SeriesBucketList Buckets() const {
    std::vector<SeriesBucket> out;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      if (buckets_[i].n == 0) continue;
      out.push_back(ToBucket(plan_, start_, end_, static_cast<int64_t>(i), buckets_[i]));
    }
    if (out.empty()) return SeriesBucketList();
    return SeriesBucketList(std::move(out));
  }

 private:
  MYSQL* m_;
  const int64_t sensor_;
  const store::SeriesPlan plan_;
  const int64_t start_, end_, origin_;
  std::vector<Aggregate> buckets_;
};

std::atomic<bool> missingTablesLogged{false};

}  // namespace

SeriesBucket ToBucket(const store::SeriesPlan& plan, int64_t startSec, int64_t endSec,
                      int64_t index, const Aggregate& a) {
  (void)endSec;
  SeriesBucket b;
  std::tie(b.start, b.end) =
      store::BucketBounds(store::ClockReadingFromMicros(startSec * 1000000), plan, index);
  b.count = a.n;
  AxisSummary* axes[3] = {&b.x, &b.y, &b.z};
  for (int i = 0; i < 3; ++i) {
    axes[i]->first = static_cast<double>(a.first[i]) / store::SCALING_FACTOR;
    axes[i]->min = static_cast<double>(a.min[i]) / store::SCALING_FACTOR;
    axes[i]->max = static_cast<double>(a.max[i]) / store::SCALING_FACTOR;
    axes[i]->last = static_cast<double>(a.last[i]) / store::SCALING_FACTOR;
    axes[i]->avg = store::AverageOfThousandths(a.sum[i], a.n);
  }
  return b;
}

std::optional<Result<SeriesBucketList>> SeriesFromRollups(MYSQL* m, int64_t sensorID,
                                                          const store::SeriesPlan& plan,
                                                          int64_t startSec, int64_t endSec) {
  if (plan.widthSeconds < kMinute || plan.widthSeconds % kMinute != 0) return std::nullopt;
  // One snapshot for the state, the rollups and the rows.
  if (Status s = Exec(m, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !s.ok()) return {s};
  if (Status s = Exec(m, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"); !s.ok()) return {s};
  WindowReader reader(m, sensorID, plan, startSec, endSec);
  std::optional<Status> read = reader.Read();
  Status ended = Exec(m, "COMMIT");
  if (!read) {
    if (!missingTablesLogged.exchange(true)) {
      Logger.Printf("曲线数据暂不能使用汇总表 (汇总表缺失或正在重建)，改为直接读取原始读数");
    }
    return std::nullopt;
  }
  if (!read->ok()) return {*read};
  if (!ended.ok()) return {ended};
  return {reader.Buckets()};
}

// ---- upkeep ----

namespace {

// The ranges of sensor_rollup_gaps, ordered by `lo`: the ids lo, lo + step,
// ... up to hi. The step is the database's auto_increment_increment (more
// than 1 on a cluster, where each node hands out ids of its own residue), so
// ranges of different residues may overlap without sharing an id.
struct GapRange {
  int64_t lo, hi, step, seenAt;
  bool Holds(int64_t id) const { return id >= lo && id <= hi && (id - lo) % step == 0; }
};

bool InGaps(const std::vector<GapRange>& gaps, int64_t id) {
  for (const GapRange& g : gaps) {
    if (g.lo > id) break;
    if (g.Holds(id)) return true;
  }
  return false;
}

// At most this many ranges are kept; the oldest go first beyond it.
constexpr size_t kMostGaps = 2000;

// `gaps` less the ids in `found` (ascending), less the ranges missing for
// `patience` or longer at `now` and the oldest beyond kMostGaps; by `lo`.
std::vector<GapRange> RemainingGaps(const std::vector<GapRange>& gaps,
                                    const std::vector<int64_t>& found, int64_t now,
                                    std::chrono::seconds patience) {
  std::vector<GapRange> out;
  for (const GapRange& g : gaps) {
    if (now - g.seenAt >= patience.count()) continue;
    int64_t lo = g.lo;
    for (int64_t f : found) {
      if (f > g.hi) break;
      if (f < lo || !g.Holds(f)) continue;
      if (f > lo) out.push_back({lo, f - g.step, g.step, g.seenAt});
      lo = f + g.step;
    }
    if (lo <= g.hi) out.push_back({lo, g.hi, g.step, g.seenAt});
  }
  if (out.size() > kMostGaps) {
    std::stable_sort(out.begin(), out.end(),
                     [](const GapRange& a, const GapRange& b) { return a.seenAt > b.seenAt; });
    out.resize(kMostGaps);
  }
  std::sort(out.begin(), out.end(), [](const GapRange& a, const GapRange& b) { return a.lo < b.lo; });
  return out;
}

Status WriteGaps(MYSQL* m, const std::vector<GapRange>& gaps, SqlError* err) {
  for (size_t i = 0; i < gaps.size();) {
    std::string text = "INSERT INTO sensor_rollup_gaps (lo, hi, step, seen_at) VALUES ";
    for (size_t k = 0; k < kRowsPerStatement && i < gaps.size(); ++k, ++i) {
      if (k > 0) text += ',';
      text += '(' + std::to_string(gaps[i].lo) + ',' + std::to_string(gaps[i].hi) + ',' +
              std::to_string(gaps[i].step) + ',' + std::to_string(gaps[i].seenAt) + ')';
    }
    if (Status s = Exec(m, text, err); !s.ok()) return s;
  }
  return Status::Ok();
}

// One pass at a time in this process (tests run passes of their own beside
// nothing else; the upkeep thread is the only other caller). Passes of
// other instances wait on the lock row in the database.
std::mutex passMutex;
// The residues modulo auto_increment_increment (`residueStep`) whose ids
// have been seen: the nodes that write. Under passMutex.
std::set<int64_t> residuesInUse;
int64_t residueStep = 0;

}  // namespace

Result<PassFigures> RunPass(size_t maxRows, std::chrono::seconds gapPatience) {
  Store* store = ProcessStore();
  if (!store) return store::NotOpen();
  std::lock_guard<std::mutex> passLock(passMutex);
  PassFigures figures;
  Status status = store->Run([&](MYSQL* m, ConnectionPool::Failure& failure) -> Status {
    figures = PassFigures();
    SqlError err;
    const auto fail = [&](Status s) {
      failure.code = err.code;
      static_cast<void>(Exec(m, "ROLLBACK"));  // the failure is what counts
      return s;
    };
    // Each read sees what is committed at that moment, so a minute marked
    // changed is recomputed from the rows as they are now.
    if (Status s = Exec(m, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", &err); !s.ok())
      return fail(s);
    if (Status s = Exec(m, "START TRANSACTION", &err); !s.ok()) return fail(s);
    // Passes take turns on the lock row; the watermark's row stays free for
    // readers until the end. The pass writes the lock row rather than only
    // locking it: on a Galera cluster row locks are not shared between nodes,
    // and only a write makes another node's overlapping pass fail its
    // certification or be aborted by this pass's write set, instead of folding
    // the same rows a second time from a watermark read before this pass
    // reached it.
    if (Status s = Exec(m, "UPDATE sensor_rollup_state SET watermark_sum = watermark_sum + 1 WHERE id = 2",
                        &err);
        !s.ok())
      return fail(s);
    Result<State> state = ReadState(m, false, &err);
    if (!state.ok()) return fail(state.status());
    Result<bool> matches = StateMatches(m, state.value());
    if (!matches.ok()) return fail(matches.status());
    State st = state.value();
    if (!matches.value()) {
      for (const char* t : {"DELETE FROM sensor_rollup_minute", "DELETE FROM sensor_rollup_hour",
                            "DELETE FROM sensor_rollup_dirty", "DELETE FROM sensor_rollup_gaps"}) {
        if (Status s = Exec(m, t, &err); !s.ok()) return fail(s);
      }
      st = State();
      figures.reset = true;
    }

    // The gaps found by earlier passes, and the rows that have appeared in them.
    int64_t now = 0, step = 1;
    {
      Result<ResultPtr> res = Select(m, "SELECT UNIX_TIMESTAMP(), @@auto_increment_increment", &err);
      if (!res.ok()) return fail(res.status());
      if (MYSQL_ROW row = mysql_fetch_row(res->get())) {
        now = Int(row[0]);
        step = std::max<int64_t>(1, Int(row[1]));
      }
    }
    std::vector<GapRange> gaps;
    {
      Result<ResultPtr> res =
          Select(m, "SELECT lo, hi, step, seen_at FROM sensor_rollup_gaps ORDER BY lo", &err);
      if (!res.ok()) return fail(res.status());
      while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
        gaps.push_back({Int(row[0]), Int(row[1]), std::max<int64_t>(1, Int(row[2])), Int(row[3])});
      }
    }
    std::map<Key, Aggregate> minutes, hours;
    const auto fold = [&](int64_t id, int64_t sensor, int64_t at, const int64_t v[3]) {
      minutes[{sensor, FloorTo(at, kMinute)}].Add(id, at, v);
      hours[{sensor, FloorTo(at, kHour)}].Add(id, at, v);
      ++figures.rowsRolledUp;
    };
    constexpr const char* kFoldColumns =
        "id, sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', timestamp), x_value, y_value, z_value";
    if (!gaps.empty()) {
      Result<ResultPtr> res = Select(
          m, std::string("SELECT s.") + kFoldColumns +
                 " FROM sensor_rollup_gaps AS g JOIN sensor_data AS s "
                 "ON s.id BETWEEN g.lo AND g.hi AND (s.id - g.lo) MOD g.step = 0 ORDER BY s.id",
          &err);
      if (!res.ok()) return fail(res.status());
      std::vector<int64_t> found;
      while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
        const int64_t v[3] = {Int(row[3]), Int(row[4]), Int(row[5])};
        found.push_back(Int(row[0]));
        fold(found.back(), Int(row[1]), Int(row[2]), v);
      }
      std::vector<GapRange> left = RemainingGaps(gaps, found, now, gapPatience);
      if (left.size() != gaps.size() || !found.empty() ||
          !std::equal(left.begin(), left.end(), gaps.begin(), [](const GapRange& a, const GapRange& b) {
            return a.lo == b.lo && a.hi == b.hi;
          })) {
        if (Status s = Exec(m, "DELETE FROM sensor_rollup_gaps", &err); !s.ok()) return fail(s);
        if (Status s = WriteGaps(m, left, &err); !s.ok()) return fail(s);
      }
      gaps = std::move(left);
    }

    // New rows above the watermark, as many as wait (up to maxRows), read
    // as they come. The watermark moves past missing ids; they become gaps.
    std::vector<GapRange> fresh;
    int64_t fetched = 0;
    {
      const std::string text = std::string("SELECT ") + kFoldColumns +
                               " FROM sensor_data WHERE id > " + std::to_string(st.watermark) +
                               " ORDER BY id LIMIT " + std::to_string(maxRows);
      if (mysql_real_query(m, text.data(), text.size()) != 0) {
        err.code = mysql_errno(m);
        return fail(SelectError(m));
      }
      ResultPtr res(mysql_use_result(m));
      if (!res) {
        err.code = mysql_errno(m);
        return fail(SelectError(m));
      }
      // The next id expected of each residue modulo the step: the ids a
      // node hands out; a residue no node uses leaves no gaps.
      std::map<int64_t, int64_t> expected;
      const int64_t after = st.watermark;
      while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        ++fetched;
        const int64_t id = Int(row[0]);
        const int64_t residue = ((id % step) + step) % step;
        auto [next, first] = expected.try_emplace(residue, 0);
        if (first) next->second = after + 1 + (((residue - (after + 1)) % step) + step) % step;
        if (id > next->second) fresh.push_back({next->second, id - step, step, 0});
        next->second = id + step;
        const int64_t v[3] = {Int(row[3]), Int(row[4]), Int(row[5])};
        fold(id, Int(row[1]), Int(row[2]), v);
        st.watermark = id;
      }
      // Ids of a residue in use between its last one read and the new
      // watermark may still come: on a cluster a node's row reaches the
      // others a moment after later rows of another node.
      if (step > 1 && fetched > 0) {
        if (residueStep != step) residuesInUse.clear();
        residueStep = step;
        for (const auto& [residue, next] : expected) residuesInUse.insert(residue);
        for (int64_t residue : residuesInUse) {
          auto it = expected.find(residue);
          const int64_t from = it != expected.end()
                                   ? it->second
                                   : after + 1 + (((residue - (after + 1)) % step) + step) % step;
          const int64_t to = st.watermark - (((st.watermark - residue) % step) + step) % step;
          if (from <= to) fresh.push_back({from, to, step, 0});
        }
      }
      if (mysql_errno(m) != 0) {
        err.code = mysql_errno(m);
        return fail(SelectError(m));
      }
    }
    if (fetched > 0) {
      Result<ResultPtr> res = Select(m, std::string("SELECT ") + kRowSum +
                                            " FROM sensor_data WHERE id = " +
                                            std::to_string(st.watermark),
                                     &err);
      if (!res.ok()) return fail(res.status());
      // A row deleted since it was read leaves no checksum to keep: the next
      // pass then finds the state not matching and starts again.
      MYSQL_ROW row = mysql_fetch_row(res->get());
      st.sum = row ? Int(row[0]) : -1;
    }
    if (!fresh.empty()) {
      for (GapRange& g : fresh) g.seenAt = now;
      if (Status s = WriteGaps(m, fresh, &err); !s.ok()) return fail(s);
      gaps.insert(gaps.end(), fresh.begin(), fresh.end());
      std::sort(gaps.begin(), gaps.end(), [](const GapRange& a, const GapRange& b) { return a.lo < b.lo; });
    }
    figures.gaps = static_cast<int64_t>(gaps.size());
    if (Status s = WriteRollups(m, "sensor_rollup_minute", minutes, true); !s.ok()) return fail(s);
    if (Status s = WriteRollups(m, "sensor_rollup_hour", hours, true); !s.ok()) return fail(s);

    // Minutes marked changed: recomputed from their rows up to the
    // watermark, but those in gaps (folded in when they are found there).
    Result<ResultPtr> dirty = Select(m,
                                     "SELECT sensor_id, bucket_at FROM sensor_rollup_dirty "
                                     "ORDER BY sensor_id, bucket_at LIMIT 5000 FOR UPDATE",
                                     &err);
    if (!dirty.ok()) return fail(dirty.status());
    std::vector<Key> marks;
    while (MYSQL_ROW row = mysql_fetch_row(dirty->get())) marks.emplace_back(Int(row[0]), Int(row[1]));
    dirty->reset();
    const bool moreDirty = marks.size() == 5000;
    for (size_t i = 0; i < marks.size();) {
      const int64_t sensor = marks[i].first, from = marks[i].second;
      int64_t to = from + kMinute;
      for (++i; i < marks.size() && marks[i].first == sensor && marks[i].second == to; ++i)
        to += kMinute;
      std::map<Key, Aggregate> recomputed;
      Status s = ForRows(m, sensor, from, to, " AND id <= " + std::to_string(st.watermark),
                         [&](int64_t id, int64_t at, const int64_t v[3]) {
                           if (!InGaps(gaps, id)) recomputed[{sensor, FloorTo(at, kMinute)}].Add(id, at, v);
                         });
      if (!s.ok()) return fail(s);
      const std::string where = " WHERE sensor_id = " + std::to_string(sensor) +
                                " AND bucket_at >= " + std::to_string(from) +
                                " AND bucket_at < " + std::to_string(to);
      if (s = Exec(m, "DELETE FROM sensor_rollup_minute" + where, &err); !s.ok()) return fail(s);
      if (s = WriteRollups(m, "sensor_rollup_minute", recomputed, false); !s.ok()) return fail(s);
      if (s = Exec(m, "DELETE FROM sensor_rollup_dirty" + where, &err); !s.ok()) return fail(s);
      // The hours over those minutes, again from their minutes.
      const int64_t hFrom = FloorTo(from, kHour), hTo = CeilTo(to, kHour);
      std::map<Key, Aggregate> hourly;
      s = ForRollups(m, "sensor_rollup_minute", sensor, hFrom, hTo,
                     [&](int64_t at, const Aggregate& a) {
                       hourly[{sensor, FloorTo(at, kHour)}].Merge(a);
                     });
      if (!s.ok()) return fail(s);
      if (s = Exec(m, "DELETE FROM sensor_rollup_hour WHERE sensor_id = " + std::to_string(sensor) +
                          " AND bucket_at >= " + std::to_string(hFrom) + " AND bucket_at < " +
                          std::to_string(hTo),
                   &err);
          !s.ok())
        return fail(s);
      if (s = WriteRollups(m, "sensor_rollup_hour", hourly, false); !s.ok()) return fail(s);
      figures.minutesRecomputed += (to - from) / kMinute;
    }
    if (Status s = Exec(m,
                        "UPDATE sensor_rollup_state SET watermark = " +
                            std::to_string(st.watermark) +
                            ", watermark_sum = " + std::to_string(st.sum) + " WHERE id = 1",
                        &err);
        !s.ok())
      return fail(s);
    if (Status s = Exec(m, "COMMIT", &err); !s.ok()) return fail(s);
    figures.caughtUp = fetched < static_cast<int64_t>(maxRows) && !moreDirty;
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return figures;
}

void StartRollupUpkeep() {
  std::thread([] {
    bool failing = false;
    for (;;) {
      Result<PassFigures> pass = RunPass();
      if (!pass.ok()) {
        if (!failing) Logger.Printf("更新读数汇总失败，稍后重试: %v", pass.status());
        failing = true;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        continue;
      }
      if (failing) Logger.Printf("读数汇总恢复更新");
      failing = false;
      if (pass->reset) Logger.Printf("读数表已被清空或重建，读数汇总重新开始");
      if (!pass->caughtUp) continue;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace rollup
