#include "series.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <tuple>

#include "civil_time.h"
#include "db.h"
#include "mysql_stmt.h"
#include "rollups.h"
#include "statement_limit.h"

namespace {

using sql::Failure;
using sql::StmtPtr;

// A window bound the caller left open: the sensor's oldest and newest
// timestamps, two dives into idx_sensor_time.
constexpr std::string_view kSeriesBoundsText =
    "SELECT MIN(timestamp), MAX(timestamp) FROM sensor_data WHERE sensor_id = ?";
// The buckets of one sensor's window, from a range scan of idx_sensor_time
// alone (it covers every column used). A reading's bucket is its whole
// seconds since the buckets' origin times a factor, divided by a divisor
// (the count and the window's length for even buckets; 1 and the width for
// buckets on the clock's grid); the window's end falls into the last bucket.
// The first and last reading of a bucket are the least and greatest of a
// text that sorts by time, then row id, and carries the three values.
// Arguments: count - 1, origin, factor, divisor, sensor, start, end.
constexpr std::string_view kSeriesText =
    "SELECT LEAST(?, TIMESTAMPDIFF(SECOND, ?, timestamp) * ? DIV ?) AS bucket, COUNT(*), "
    "MIN(x_value), MAX(x_value), MIN(y_value), MAX(y_value), MIN(z_value), MAX(z_value), "
    "SUM(x_value), SUM(y_value), SUM(z_value), "
    "MIN(CONCAT_WS(' ', DATE_FORMAT(timestamp, '%Y%m%d%H%i%s%f'), LPAD(id, 20, '0'), "
    "x_value, y_value, z_value)), "
    "MAX(CONCAT_WS(' ', DATE_FORMAT(timestamp, '%Y%m%d%H%i%s%f'), LPAD(id, 20, '0'), "
    "x_value, y_value, z_value)) "
    "FROM sensor_data WHERE sensor_id = ? AND timestamp >= ? AND timestamp <= ? "
    "GROUP BY bucket ORDER BY bucket";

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

// A decimal integer text (a SUM of thousandths) of up to 38 digits.
bool ParseWide(std::string_view text, __int128& out) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 38) return false;
  __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Reads the rows of the executed series query into buckets of `plan`.
Result<SeriesBucketList> FetchSeries(MYSQL* m, MYSQL_STMT* st, const DateTime& start,
                                     const store::SeriesPlan& plan, Failure& failure) {
  // Eight integers, three sums (DECIMAL, read as text), two summary texts.
  constexpr unsigned kInts = 8, kSums = 3, kTexts = 2, kColumns = kInts + kSums + kTexts;
  constexpr unsigned long kTextSize = 160;
  long long ints[kInts] = {};
  char texts[kSums + kTexts][kTextSize] = {};
  unsigned long lengths[kSums + kTexts] = {};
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
  if (mysql_stmt_bind_result(st, binds) != 0) return sql::StmtError(m, st, failure);
  std::vector<SeriesBucket> buckets;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return sql::StmtError(m, st, failure);
    int64_t first[3], last[3];
    __int128 sums[3] = {};
    bool fine = rc == 0;
    for (unsigned i = 0; i < kColumns; ++i) fine = fine && !isNull[i] && !error[i];
    for (unsigned a = 0; a < kSums && fine; ++a)
      fine = ParseWide(std::string_view(texts[a], lengths[a]), sums[a]);
    fine = fine && ParseSummary(std::string_view(texts[kSums], lengths[kSums]), first) &&
           ParseSummary(std::string_view(texts[kSums + 1], lengths[kSums + 1]), last);
    if (!fine || ints[0] < 0 || ints[0] >= plan.count) {
      return Status::Error("读取分组结果失败: 第 " + std::to_string(buckets.size() + 1) +
                           " 行无效");
    }
    SeriesBucket& b = buckets.emplace_back();
    std::tie(b.start, b.end) = store::BucketBounds(start, plan, ints[0]);
    b.count = ints[1];
    AxisSummary* axes[3] = {&b.x, &b.y, &b.z};
    for (int a = 0; a < 3; ++a) {
      axes[a]->first = store::FromThousandths(first[a]);
      axes[a]->min = store::FromThousandths(ints[2 + 2 * a]);
      axes[a]->max = store::FromThousandths(ints[3 + 2 * a]);
      axes[a]->last = store::FromThousandths(last[a]);
      axes[a]->avg = store::AverageOfThousandths(sums[a], b.count);
    }
  }
  if (buckets.empty()) return SeriesBucketList();
  return SeriesBucketList(std::move(buckets));
}

// The oldest and newest timestamps of one sensor; false when it has none.
Result<bool> SeriesBounds(MYSQL* m, int64_t sensorID, DateTime& oldest, DateTime& newest,
                          Failure& failure) {
  Result<StmtPtr> st = sql::PrepareRead(m, kSeriesBoundsText, failure);
  if (!st.ok()) return st.status();
  sql::Binder args(1);
  args.Int(sensorID);
  if (Status s = sql::Execute(m, st->get(), args, failure); !s.ok()) return s;
  MYSQL_TIME t[2] = {};
  my_bool isNull[2] = {};
  MYSQL_BIND binds[2] = {};
  for (int i = 0; i < 2; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_DATETIME;
    binds[i].buffer = &t[i];
    binds[i].is_null = &isNull[i];
  }
  if (mysql_stmt_bind_result(st->get(), binds) != 0) return sql::StmtError(m, st->get(), failure);
  int rc = mysql_stmt_fetch(st->get());
  if (rc == MYSQL_NO_DATA) return false;
  if (rc != 0) return sql::StmtError(m, st->get(), failure);
  if (isNull[0] || isNull[1]) return false;
  oldest = sql::FromMysqlTime(t[0]);
  newest = sql::FromMysqlTime(t[1]);
  return true;
}

}  // namespace

namespace store {

SeriesPlan PlanSeries(const DateTime& start, const DateTime& end, int64_t buckets) {
  const int64_t first = civil::EpochSeconds(start), last = civil::EpochSeconds(end);
  const int64_t span = last - first;
  if (span < 1) return {0, 1};
  constexpr int64_t kMinute = 60, kHour = 3600;
  if (span / buckets < kMinute) return {span, std::max<int64_t>(1, std::min(buckets, span))};
  // On the grid: whole minutes, or whole hours for buckets of an hour or
  // more, and for buckets of half an hour or more over a window of more
  // than 5,000 minutes (a bucket of 30-59 minutes becomes an hour, so that
  // at least half the buckets asked for remain and the hour rollups serve
  // them: a month in 1,000 buckets reads 720 hour rows, not 43,200 minutes).
  const bool hours = span / buckets >= kHour || (span / buckets >= kHour / 2 && span > 5000 * kMinute);
  const int64_t unit = hours ? kHour : kMinute;
  const int64_t origin = first - ((first % unit) + unit) % unit;
  // The end's own second belongs to the last bucket, as for even buckets.
  const int64_t covered = last - origin;
  const int64_t units = (covered + unit - 1) / unit;
  const int64_t width = unit * ((units + buckets - 1) / buckets);
  return {span, std::max<int64_t>(1, (covered + width - 1) / width), width, first - origin};
}

Result<Query> BuildSeriesQuery(int64_t sensorID, const DateTime& start, const DateTime& end,
                               const SeriesPlan& plan) {
  Result<std::string> startArg = DateTimeArgument(start);
  if (!startArg.ok()) return startArg.status();
  Result<std::string> endArg = DateTimeArgument(end);
  if (!endArg.ok()) return endArg.status();
  Query q;
  q.text = kSeriesText;
  if (plan.widthSeconds > 0) {
    Result<std::string> originArg =
        DateTimeArgument(civil::FromEpoch(civil::EpochSeconds(start) - plan.alignBack, 0));
    if (!originArg.ok()) return originArg.status();
    q.args = {plan.count - 1, originArg.value(), int64_t{1}, plan.widthSeconds,
              sensorID,       startArg.value(),  endArg.value()};
    return q;
  }
  // A window of one instant divides by 1: every reading is in bucket 0.
  q.args = {plan.count - 1, startArg.value(), plan.count,    std::max<int64_t>(1, plan.spanSeconds),
            sensorID,       startArg.value(), endArg.value()};
  return q;
}

std::pair<DateTime, DateTime> BucketBounds(const DateTime& start, const SeriesPlan& plan,
                                           int64_t index) {
  const int64_t origin = civil::EpochSeconds(start);
  if (plan.widthSeconds > 0) {
    // On the grid; the first bucket begins at the window's start, the last
    // ends at its end.
    const int64_t gridOrigin = origin - plan.alignBack;
    const int64_t from = std::max(origin, gridOrigin + index * plan.widthSeconds);
    const int64_t to = index + 1 >= plan.count ? origin + plan.spanSeconds
                                               : gridOrigin + (index + 1) * plan.widthSeconds;
    return {civil::FromEpoch(from, 0), civil::FromEpoch(to, 0)};
  }
  // index * span * 1e9 can pass 2^63 for long windows: 128-bit arithmetic.
  const auto at = [&](int64_t i) {
    const __int128 ns = static_cast<__int128>(i) * plan.spanSeconds * 1'000'000'000 / plan.count;
    const int64_t whole = static_cast<int64_t>(ns / 1'000'000'000);
    return civil::FromEpoch(origin + whole, static_cast<int32_t>(ns % 1'000'000'000));
  };
  return {at(index), at(index + 1)};
}

double AverageOfThousandths(__int128 sum, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<double>(sum) / static_cast<double>(n) / SCALING_FACTOR;
}

}  // namespace store

Result<SeriesBucketList> Store::GetSensorSeries(int64_t sensorID, int64_t buckets,
                                                const DateTime& startDate, const DateTime& endDate,
                                                SeriesSource source) {
  const bool openStart = store::IsZeroInstant(startDate), openEnd = store::IsZeroInstant(endDate);
  // The bounds the caller gave are checked before anything is asked.
  for (const DateTime* bound : {&startDate, &endDate}) {
    if (store::IsZeroInstant(*bound)) continue;
    if (Result<std::string> arg = store::DateTimeArgument(*bound); !arg.ok()) return arg.status();
  }
  Result<SeriesBucketList> result = SeriesBucketList();
  Status status = RunRead([&](MYSQL* m, Failure& failure) -> Status {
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
    if (civil::EpochSeconds(end) < civil::EpochSeconds(start)) return Status::Ok();
    const store::SeriesPlan plan = store::PlanSeries(start, end, buckets);
    if (plan.widthSeconds > 0 && source == SeriesSource::kRollups) {
      std::optional<Result<SeriesBucketList>> rolled;
      {
        // The rollups' reads are plain statements of their own: the limit
        // goes on the connection while they run.
        store::SessionReadLimit limit(m);
        if (!limit.status().ok()) {
          failure.code = mysql_errno(m);
          return limit.status();
        }
        rolled = rollup::SeriesFromRollups(m, sensorID, plan, civil::EpochSeconds(start),
                                           civil::EpochSeconds(end));
      }
      if (rolled) {
        result = std::move(*rolled);
        return result.status();
      }
    }
    Result<store::Query> query = store::BuildSeriesQuery(sensorID, start, end, plan);
    if (!query.ok()) return query.status();
    Result<StmtPtr> st = sql::PrepareRead(m, query->text, failure);
    if (!st.ok()) return st.status();
    if (Status s = sql::Execute(m, st->get(), query->args, failure); !s.ok()) return s;
    result = FetchSeries(m, st->get(), start, plan, failure);
    return result.status();
  });
  if (!status.ok()) return status;
  return result;
}

Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                         const DateTime& startDate, const DateTime& endDate,
                                         SeriesSource source) {
  Store* s = ProcessStore();
  if (!s) return store::NotOpen();
  return s->GetSensorSeries(sensorID, buckets, startDate, endDate, source);
}
