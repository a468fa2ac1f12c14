/*
 * Turns alarm events, the lease and stored readings into MySQL statements and back. Events are
 * read through one shared column list and one row mapper, so an inserted event comes back by the
 * same path as the history. The reading scan talks to the C client directly on a connection it
 * leases, so that rows can stream to a callback; the other statements go through the store helpers
 * with bound arguments. Times are compared on the database's clock, and rows that share a second
 * are told apart by their id.
 */
#include "alarm_history.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "civil_time.h"
#include "db.h"

namespace {

// The number of ids a finished scan keeps; while the scan runs, the list may grow to twice this
// before it is cut.
constexpr size_t kNewestIDs = 256;

// EventFromRow reads these columns by position, so a column added, removed or moved here needs the
// same change there. The text ends after the table name so that each query can append its own
// WHERE clause.
constexpr std::string_view kEventColumns =
    "SELECT id, sensor_id, from_state, to_state, reading_id, change_value, rate_per_day, "
    "timestamp, acked_by, acked_at, axis, change_x, change_y, change_z, since, "
    "since_reading_id, muted, sequence, comment FROM alarm_events";

// Indices follow kEventColumns. A NULL becomes an unset optional where the field is one, else a
// zero value. atMs and sinceMs have no column and stay 0.
AlarmEvent EventFromRow(const store::SqlRow& row) {
  AlarmEvent e;
  e.id = store::Cell<int64_t>(row[0]).value_or(0);
  e.sensorID = store::Cell<int64_t>(row[1]).value_or(0);
  // A NULL or unknown state name reads as normal instead of failing the whole query.
  e.from = AlarmStateFromName(store::Cell<std::string>(row[2]).value_or("")).value_or(AlarmState::kNormal);
  e.to = AlarmStateFromName(store::Cell<std::string>(row[3]).value_or("")).value_or(AlarmState::kNormal);
  e.readingID = store::Cell<int64_t>(row[4]);
  e.change = store::Cell<int64_t>(row[5]).value_or(0);
  e.ratePerDay = store::Cell<double>(row[6]);
  e.timestamp = store::Cell<DateTime>(row[7]).value_or(DateTime{});
  e.ackedBy = store::Cell<std::string>(row[8]);
  e.ackedAt = store::Cell<DateTime>(row[9]);
  if (std::optional<std::string> axis = store::Cell<std::string>(row[10])) {
    e.axis = AlarmAxisFromName(*axis);
  }
  std::optional<int64_t> x = store::Cell<int64_t>(row[11]), y = store::Cell<int64_t>(row[12]),
                         z = store::Cell<int64_t>(row[13]);
  // The three changes count only together: if one column is NULL, the event has no changes at all,
  // not a zero for the missing axis.
  if (x && y && z) e.changes = AxisChanges{*x, *y, *z};
  e.since = store::Cell<DateTime>(row[14]);
  e.sinceReadingID = store::Cell<int64_t>(row[15]);
  e.muted = store::Cell<int64_t>(row[16]).value_or(0) != 0;
  e.sequence = store::Cell<int64_t>(row[17]).value_or(0);
  e.comment = store::Cell<std::string>(row[18]);
  return e;
}

Result<std::vector<AlarmEvent>> QueryEvents(const std::string& text,
                                            const std::vector<store::SqlValue>& args) {
  return store::QueryRows<AlarmEvent>(text, args, EventFromRow);
}

// The last event of each sensor.
constexpr std::string_view kLatestPerSensor =
    " WHERE id IN (SELECT MAX(id) FROM alarm_events GROUP BY sensor_id)";

// Maps the "not known" value 0 to SQL NULL, which lets the COALESCE in the insert move on to its
// next source.
store::SqlValue TimeOrNull(int64_t ms) {
  if (ms == 0) return std::monostate{};
  DateTime t = civil::FromEpochMillis(ms);
  // MySQL by default rounds a fraction when it stores into a whole-second DATETIME, so
  // 12:00:05.700 would become 12:00:06; cutting it here keeps second 5.
  t.nanosecond = 0;  // whole seconds, as the DATETIME columns keep them
  return t;
}

// Parses a time as the client returns it and cuts microseconds to milliseconds, so 1234567 becomes
// 1234. Unreadable text gives nullopt, which the scan treats as an error.
std::optional<int64_t> MillisOf(std::string_view text) {
  std::optional<int64_t> micros = civil::ParseClockReading(text);
  if (!micros) return std::nullopt;
  return *micros / 1000;
}

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// mysql_error describes the most recent call on the connection, so this has to run before another
// client call on `m`.
Status ClientError(MYSQL* m, const char* what) {
  return Status::Error(std::string(what) + mysql_error(m));
}

// Accepts a cell only when the number fills its whole length: "12" passes, while "12.5", an empty
// cell, an overflowing value and SQL NULL (a null pointer) fail. The length comes from the client.
bool ParseInt(const char* text, unsigned long length, int64_t& out) {
  if (!text) return false;
  auto [end, ec] = std::from_chars(text, text + length, out);
  return ec == std::errc() && end == text + length;
}

}  // namespace

// The times are settled inside the statement: COALESCE takes the timestamp of the reading's row if
// it is found, then the bound time, and for the event itself NOW() last. `since` has no such last
// resort and may stay NULL.
Result<AlarmEvent> InsertAlarmEvent(const AlarmEvent& e) {
  // MAX without GROUP BY yields one row even when the sensor has no events, so the SELECT still
  // inserts and the first event gets 0 + 1 = 1. With a highest sequence of 7 the new row gets 8.
  constexpr std::string_view kInsert =
      "INSERT INTO alarm_events (sensor_id, from_state, to_state, reading_id, change_value, "
      "rate_per_day, timestamp, axis, change_x, change_y, change_z, since, since_reading_id, "
      "muted, sequence) "
      "SELECT ?, ?, ?, ?, ?, ?, COALESCE((SELECT timestamp FROM sensor_data WHERE id = ?), ?, NOW()), "
      "?, ?, ?, ?, COALESCE((SELECT timestamp FROM sensor_data WHERE id = ?), ?), ?, ?, "
      "COALESCE(MAX(sequence), 0) + 1 FROM alarm_events WHERE sensor_id = ?";
  store::SqlValue cx = std::monostate{}, cy = std::monostate{}, cz = std::monostate{};
  if (e.changes) {
    cx = e.changes->x;
    cy = e.changes->y;
    cz = e.changes->z;
  }
  const bool hasSince = e.sinceMs != 0 || e.sinceReadingID;
  Result<store::StatementResult> r = store::RunStatement(
      kInsert,
      {e.sensorID, std::string(AlarmStateName(e.from)), std::string(AlarmStateName(e.to)),
       store::OrNull(e.readingID), e.change, store::OrNull(e.ratePerDay),
       store::OrNull(e.readingID), TimeOrNull(e.atMs),
       e.axis ? store::SqlValue(std::string(AlarmAxisName(*e.axis))) : store::SqlValue(std::monostate{}),
       cx, cy, cz, hasSince ? store::OrNull(e.sinceReadingID) : store::SqlValue(std::monostate{}),
       hasSince ? TimeOrNull(e.sinceMs) : store::SqlValue(std::monostate{}),
       store::OrNull(e.sinceReadingID), int64_t{e.muted ? 1 : 0}, e.sensorID});
  if (!r.ok()) return r.status();
  // Reads the row back because the sequence and the times were decided by the database. The row is
  // already written here, so an error from this point on does not mean that nothing was stored.
  Result<std::optional<AlarmEvent>> stored = LoadAlarmEvent(r->insertID);
  if (!stored.ok()) return stored.status();
  if (!stored.value()) return Status::Error("写入后未找到报警记录");
  return std::move(*stored.value());
}

Result<std::vector<AlarmEvent>> LoadAlarmHistory(int64_t limit, const DateTime& startDate,
                                                 const DateTime& endDate) {
  std::string text(kEventColumns);
  // The always-true condition lets each bound be appended with AND, whether or not the other is
  // set. Arguments are added in the same order as their placeholders, the limit last.
  text += " WHERE 1=1";
  std::vector<store::SqlValue> args;
  if (!store::IsZeroInstant(startDate)) {
    text += " AND timestamp >= ?";
    args.emplace_back(startDate);
  }
  if (!store::IsZeroInstant(endDate)) {
    text += " AND timestamp <= ?";
    args.emplace_back(endDate);
  }
  text += " ORDER BY timestamp DESC, id DESC LIMIT ?";
  args.emplace_back(limit);
  return QueryEvents(text, args);
}

Result<std::optional<AlarmEvent>> LoadAlarmEvent(int64_t id) {
  Result<std::vector<AlarmEvent>> r = QueryEvents(std::string(kEventColumns) + " WHERE id = ?", {id});
  if (!r.ok()) return r.status();
  if (r->empty()) return std::optional<AlarmEvent>();
  return std::optional<AlarmEvent>(std::move(r->front()));
}

Result<std::vector<AlarmEvent>> LoadLatestAlarmEvents() {
  return QueryEvents(std::string(kEventColumns) + std::string(kLatestPerSensor) +
                         " ORDER BY sensor_id",
                     {});
}

// The state filter applies after the last event of each sensor is chosen. A sensor with event 7 to
// red and event 9 to normal is left out; it does not fall back to event 7.
Result<std::vector<AlarmEvent>> LoadActiveAlarms() {
  return QueryEvents(std::string(kEventColumns) + std::string(kLatestPerSensor) +
                         " AND to_state <> 'normal' ORDER BY sensor_id",
                     {});
}

// A later acknowledgement replaces the name, time and comment of an earlier one; passing no
// comment sets the stored one to NULL.
Result<bool> AcknowledgeAlarm(int64_t id, const std::string& by,
                              const std::optional<std::string>& comment) {
  Result<store::StatementResult> r = store::RunStatement(
      "UPDATE alarm_events SET acked_by = ?, acked_at = NOW(), comment = ? WHERE id = ?",
      {by, store::OrNull(comment), id});
  if (!r.ok()) return r.status();
  if (r->affectedRows > 0) return true;
  // Acknowledging again alike changes no row but is no error.
  Result<std::optional<AlarmEvent>> e = LoadAlarmEvent(id);
  if (!e.ok()) return e.status();
  return e.value().has_value();
}

// For example, A holds the lease until 12:00:30. B asks for 30 seconds at 12:00:10: holder and
// expiry stay as they are. B asks again at 12:00:31: the holder becomes B, and the expiry, which
// now sees B as holder, becomes 12:01:01. With the assignments swapped, B would take over a lease
// that is still expired.
Result<bool> HoldLease(const std::string& name, const std::string& holder, int seconds) {
  // In ON DUPLICATE KEY UPDATE the assignments run in order: `expires` sees
  // the holder already decided.
  Result<store::StatementResult> r = store::RunStatement(
      "INSERT INTO alarm_lease (name, holder, expires) VALUES (?, ?, NOW() + INTERVAL ? SECOND) "
      "ON DUPLICATE KEY UPDATE "
      "holder = IF(holder = VALUES(holder) OR expires < NOW(), VALUES(holder), holder), "
      "expires = IF(holder = VALUES(holder), VALUES(expires), expires)",
      {name, holder, int64_t{seconds}});
  if (!r.ok()) return r.status();
  // The holder is read back because the affected row count cannot decide: a renewal within the
  // same second may change nothing, just like a refused request.
  Result<store::StatementResult> now =
      store::RunStatement("SELECT holder FROM alarm_lease WHERE name = ?", {name});
  if (!now.ok()) return now.status();
  return !now->rows.empty() && store::Cell<std::string>(now->rows[0][0]) == holder;
}

// Matching the holder as well keeps a late release from deleting a lease that another instance has
// taken over meanwhile.
Status ReleaseLease(const std::string& name, const std::string& holder) {
  return store::RunStatement("DELETE FROM alarm_lease WHERE name = ? AND holder = ?",
                             {name, holder})
      .status();
}

// `each` runs while the result is still streaming and the connection is leased, so it must not
// count on that connection being free. It may have received many readings before an error is
// returned; the caller has to discard what it built from them.
Result<ReadingScan> ScanStoredReadings(int64_t sensorID, const std::optional<DateTime>& from,
                                       int maxDays,
                                       const std::function<void(const AlarmReading&)>& each) {
  if (!db) return Status::Error("数据库未初始化");
  Result<ConnectionLease> lease = db->Acquire();
  if (!lease.ok()) return lease.status();
  MYSQL* m = lease->get();
  ReadingScan scan;
  std::string lower = "NOW() - INTERVAL " + std::to_string(maxDays) + " DAY";
  if (from) {
    Result<std::string> t = store::DateTimeArgument(*from);
    if (!t.ok()) return t.status();
    // The later bound wins: with maxDays 30, a `from` 40 days back gives 30 days and one 2 days
    // back gives 2.
    lower = "GREATEST('" + t.value() + "', " + lower + ")";
  }
  // The pass's own clock reading first, on the same connection.
  {
    constexpr std::string_view kNow = "SELECT NOW()";
    if (mysql_real_query(m, kNow.data(), kNow.size()) != 0) {
      lease->MarkBroken();
      return ClientError(m, "读取传感器的历史读数失败: ");
    }
    // This result is buffered whole, so the connection is free for the next query.
    std::unique_ptr<MYSQL_RES, ResultFree> now(mysql_store_result(m));
    MYSQL_ROW row = now ? mysql_fetch_row(now.get()) : nullptr;
    unsigned long* lengths = row ? mysql_fetch_lengths(now.get()) : nullptr;
    std::optional<int64_t> ms = row && row[0] ? MillisOf({row[0], lengths[0]}) : std::nullopt;
    if (!ms) return Status::Error("读取传感器的历史读数失败: 数据库时间无法读取");
    scan.nowMs = *ms;
  }
  const std::string text =
      "SELECT id, x_value, y_value, z_value, timestamp FROM sensor_data "
      "FORCE INDEX (idx_sensor_time) WHERE sensor_id = " +
      std::to_string(sensorID) + " AND timestamp >= " + lower + " ORDER BY timestamp";
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    lease->MarkBroken();
    return ClientError(m, "读取传感器的历史读数失败: ");
  }
  // mysql_use_result leaves the rows on the server side of the connection until they are fetched.
  // The result is declared after the lease, so it is freed while the connection is still held.
  std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_use_result(m));
  if (!result) {
    lease->MarkBroken();
    return ClientError(m, "读取传感器的历史读数失败: ");
  }
  // Readings of one second come in index order; they are handed on by id.
  std::vector<AlarmReading> second;
  // Hands on the collected second and empties it. It runs when a row with another time arrives and
  // once more after the loop, since no later row announces the end of the last second.
  const auto flush = [&]() {
    std::sort(second.begin(), second.end(),
              [](const AlarmReading& a, const AlarmReading& b) { return a.readingID < b.readingID; });
    for (const AlarmReading& r : second) {
      each(r);
      scan.newestIDs.push_back(r.readingID);
    }
    // Cutting only above 512 ids spares an erase for each second: 513 ids shrink to the newest
    // 256, then the list grows again.
    if (scan.newestIDs.size() > 2 * kNewestIDs) {
      scan.newestIDs.erase(scan.newestIDs.begin(), scan.newestIDs.end() - kNewestIDs);
    }
    second.clear();
  };
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    AlarmReading r;
    r.sensorID = sensorID;
    std::optional<int64_t> at = row[4] ? MillisOf({row[4], lengths[4]}) : std::nullopt;
    if (!ParseInt(row[0], lengths[0], r.readingID) || !ParseInt(row[1], lengths[1], r.x) ||
        !ParseInt(row[2], lengths[2], r.y) || !ParseInt(row[3], lengths[3], r.z) || !at) {
      // The rest of the result must still be read before the connection
      // can be used again; it is closed instead.
      lease->MarkBroken();
      return Status::Error("读取传感器的历史读数失败: 无法解析的行");
    }
    r.atMs = *at;
    if (!second.empty() && second.front().atMs != r.atMs) flush();
    second.push_back(r);
    // Rows arrive in ascending time, so the last assignment leaves the newest time.
    scan.lastMs = r.atMs;
    ++scan.rows;
  }
  // mysql_fetch_row returns null both at the end and on a failure; only the error number tells a
  // complete scan from a broken one.
  if (mysql_errno(m) != 0) {
    lease->MarkBroken();
    return ClientError(m, "读取传感器的历史读数失败: ");
  }
  flush();
  if (scan.newestIDs.size() > kNewestIDs) {
    scan.newestIDs.erase(scan.newestIDs.begin(), scan.newestIDs.end() - kNewestIDs);
  }
  return scan;
}

Result<NewestReadings> LoadNewestReadingTimes() {
  // One jump into the (sensor_id, timestamp) index per sensor with settings:
  // the newest entry read backwards (MAX() here would read every entry of
  // the sensor).
  Result<store::StatementResult> r = store::RunStatement(
      "SELECT s.sensor_id, (SELECT d.timestamp FROM sensor_data AS d "
      "WHERE d.sensor_id = s.sensor_id ORDER BY d.timestamp DESC LIMIT 1), NOW() "
      "FROM sensor_settings AS s ORDER BY s.sensor_id",
      {});
  if (!r.ok()) return r.status();
  NewestReadings out;
  for (const store::SqlRow& row : r->rows) {
    std::optional<DateTime> newest = store::Cell<DateTime>(row[1]);
    std::optional<DateTime> now = store::Cell<DateTime>(row[2]);
    // NOW() is fixed for the length of a statement, so each row carries the same value and
    // overwriting it is harmless.
    if (now) out.nowMs = civil::EpochMillis(*now);
    out.sensors.emplace_back(store::Cell<int64_t>(row[0]).value_or(0),
                             newest ? civil::EpochMillis(*newest) : 0);
  }
  // Without sensors in the settings there is no row to carry the clock, so it is asked for
  // separately.
  if (r->rows.empty()) {
    Result<store::StatementResult> now = store::RunStatement("SELECT NOW()", {});
    if (!now.ok()) return now.status();
    if (!now->rows.empty()) {
      if (std::optional<DateTime> t = store::Cell<DateTime>(now->rows[0][0])) {
        out.nowMs = civil::EpochMillis(*t);
      }
    }
  }
  return out;
}

Result<std::optional<SensorData>> LoadFirstReading(int64_t sensorID, const DateTime& start,
                                                   const DateTime& end) {
  // The earliest second by one dive into the (sensor_id, timestamp) index,
  // then its lowest id (ordering the window by time and id would sort it).
  std::string window = "sensor_id = ?";
  std::vector<store::SqlValue> bounds{sensorID};
  if (!store::IsZeroInstant(start)) {
    window += " AND timestamp >= ?";
    bounds.emplace_back(start);
  }
  if (!store::IsZeroInstant(end)) {
    window += " AND timestamp <= ?";
    bounds.emplace_back(end);
  }
  // The bounds apply to the inner MIN alone; the outer query repeats the sensor because others may
  // have readings at the same time. An empty window makes MIN return NULL, which equals nothing,
  // so no row comes back.
  const std::string text =
      "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data "
      "WHERE sensor_id = ? AND timestamp = (SELECT MIN(timestamp) FROM sensor_data WHERE " +
      window + ") ORDER BY id LIMIT 1";
  // The outer sensor number comes first, then the subquery's own arguments, which start with the
  // same number again.
  std::vector<store::SqlValue> args{sensorID};
  args.insert(args.end(), bounds.begin(), bounds.end());
  Result<std::vector<SensorData>> rows =
      store::QueryRows<SensorData>(text, args, [](const store::SqlRow& row) {
        const auto axis = [](const store::SqlValue& v) {
          return store::FromThousandths(store::Cell<int64_t>(v).value_or(0));
        };
        SensorData d;
        d.ID = store::Cell<int64_t>(row[0]).value_or(0);
        d.SensorID = store::Cell<int64_t>(row[1]).value_or(0);
        d.X = axis(row[2]);
        d.Y = axis(row[3]);
        d.Z = axis(row[4]);
        d.Timestamp = store::Cell<DateTime>(row[5]).value_or(DateTime{});
        return d;
      });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<SensorData>();
  return std::optional<SensorData>(rows->front());
}
