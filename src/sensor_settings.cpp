/*
 * Turns a sensor's settings between three forms: the JSON body of a request, the SensorSettings
 * struct and a row of sensor_settings. A body is checked member by member into a SettingsUpdate, a
 * save writes the whole row in one statement, and a load maps the columns back by position. The
 * encoder that serves the settings also produces the before and after texts of settings_changes,
 * which are later sent out without being parsed again. Times such as `updated` are set by the
 * database's clock, not taken from the struct. Failures travel back as a Status or Result, and the
 * first one ends the work.
 */
#include "sensor_settings.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "db.h"
#include "json.h"

namespace {

using nlohmann::json;

// Levels beyond this are typing errors, not levels (about 9e12 axis units
// keeps every level comparable with thousandths held in 64 bits).
constexpr double kMaxLevel = 9e12;
// A hold beyond this, or a silence of more than ten years, is a typing error.
constexpr int64_t kMaxHold = 100000;
// Counted in seconds with 366 days to a year, 316224000 in all, so ten calendar years fit whatever
// leap days they hold.
constexpr int64_t kMaxNoDataAfter = 10LL * 366 * 24 * 3600;

Status Refused(std::string_view what) { return Status::Error(std::string(what)); }

// Counts UTF-8 code points by leaving out continuation bytes, whose top two bits are 10. "é" is
// the bytes C3 A9 and counts as 1, so the length limits apply to characters and not to bytes.
size_t CharacterCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Like the other readers below, this treats an absent member and a null alike: it succeeds and
// leaves `out` as it was. `out` is written only after every check has passed.
Status ReadText(const json& body, const char* name, size_t maxLength, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return Refused(std::string(name) + " 必须是文本或 null");
  const std::string& text = it->get_ref<const std::string&>();
  if (CharacterCount(text) > maxLength) {
    return Refused(std::string(name) + " 超过 " + std::to_string(maxLength) + " 个字符");
  }
  // The bytes are taken as unsigned so that those of a multi-byte character, 0x80 and up, do not
  // turn negative and fall under 0x20. Tabs and line breaks are refused too.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return Refused(std::string(name) + " 含有控制字符");
  }
  out = text;
  return Status::Ok();
}

// A number member; nlohmann refuses non-finite numbers while parsing, but a
// value can still lie beyond what the levels and thousandths can hold.
Status ReadLevel(const json& body, const char* name, std::optional<double>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Status::Ok();
  if (!it->is_number()) return Refused(std::string(name) + " 必须是数字或 null");
  const double v = it->get<double>();
  // The limit itself is allowed. 9e12 is 9e15 thousandths, still under 2^53 (about 9.007e15), up
  // to which a double holds every whole number exactly.
  if (!std::isfinite(v) || v > kMaxLevel) return Refused(std::string(name) + " 超出范围");
  if (v < 0) return Refused(std::string(name) + " 不能为负数");
  out = v;
  return Status::Ok();
}

// `given` becomes true only for a complete object, so a caller can't tell a null baseline from an
// absent one by it.
Status ReadBaseline(const json& body, std::optional<Baseline>& out, bool& given) {
  auto it = body.find("baseline");
  if (it == body.end() || it->is_null()) return Status::Ok();
  if (!it->is_object()) return Refused("baseline 必须是含 x、y、z 的对象或 null");
  // The axes are collected in a local, so a body refused halfway through leaves `out` without a
  // partly filled baseline.
  Baseline b;
  for (auto& [key, value] : it->items()) {
    int64_t* axis = key == "x" ? &b.x : key == "y" ? &b.y : key == "z" ? &b.z : nullptr;
    if (!axis) return Refused("baseline 含有未知的成员: " + key);
    if (!value.is_number()) return Refused("baseline." + key + " 必须是数字");
    Result<int64_t> t = store::ToThousandths(value.get<double>());
    if (!t.ok()) return Refused("baseline." + key + " 超出范围");
    *axis = t.value();
  }
  // The loop has let through no names but x, y and z, and a parsed object holds each name once, so
  // a size of 3 means that all three are there. {"x":1,"y":2} has a size of 2 and is refused.
  if (it->size() != 3) return Refused("baseline 必须含有 x、y、z 三个数字");
  out = b;
  given = true;
  return Status::Ok();
}

// A whole number member within [min, max].
Status ReadInteger(const json& body, const char* name, int64_t min, int64_t max,
                   std::optional<int64_t>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Status::Ok();
  // A number written with a point or an exponent is accepted when it has no fraction: 5.0 and 1e3
  // pass, 2.5 does not. The 9e15 bound keeps the value where doubles are exact and the cast to
  // int64_t below is defined.
  const bool whole = it->is_number_integer() ||
                     (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
                      std::abs(it->get<double>()) < 9e15);
  // The parser keeps non-negative integers as unsigned 64-bit values. One above INT64_MAX would
  // turn negative when read as int64_t, so it is refused before the range check sees it.
  if (!whole || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return Refused(std::string(name) + " 必须是整数或 null");
  }
  const int64_t v = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  if (v < min || v > max) {
    return Refused(std::string(name) + " 应在 " + std::to_string(min) + " 到 " +
                   std::to_string(max) + " 之间");
  }
  out = v;
  return Status::Ok();
}

Status ReadTime(const json& body, const char* name, std::optional<DateTime>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return Refused(std::string(name) + " 必须是 RFC 3339 时间或 null");
  Result<DateTime> t = ParseRfc3339(it->get_ref<const std::string&>());
  if (!t.ok()) return Refused(std::string(name) + " 必须是 RFC 3339 时间或 null");
  out = t.value();
  return Status::Ok();
}

// Stricter than ReadInteger in form, since 5.0 is refused, but without a range of its own: zero
// and negative ids pass this check.
Status ReadReadingID(const json& body, std::optional<int64_t>& out) {
  auto it = body.find("baseline_reading_id");
  if (it == body.end() || it->is_null()) return Status::Ok();
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return Refused("baseline_reading_id 必须是整数或 null");
  }
  out = it->get<int64_t>();
  return Status::Ok();
}

double Axis(int64_t thousandths) { return store::FromThousandths(thousandths); }

// FromRow reads these columns by position, from sensor_id at 0 to muted_until at 16. A column
// added or moved here needs the same change there. The text ends after the table name so that
// callers can append their WHERE or ORDER BY.
constexpr std::string_view kSelect =
    "SELECT sensor_id, name, location, unit, baseline_x, baseline_y, baseline_z, "
    "baseline_reading_id, baseline_time, amber, red, rate_per_day, updated, hysteresis, "
    "hold_count, no_data_after, muted_until FROM sensor_settings";

// A NULL in a text column becomes an empty string, while the optional settings stay unset, which
// keeps "no amber level" apart from an amber level of 0.
SensorSettings FromRow(const store::SqlRow& row) {
  SensorSettings s;
  s.sensorID = store::Cell<int64_t>(row[0]).value_or(0);
  s.name = store::Cell<std::string>(row[1]).value_or("");
  s.location = store::Cell<std::string>(row[2]).value_or("");
  s.unit = store::Cell<std::string>(row[3]).value_or("");
  std::optional<int64_t> x = store::Cell<int64_t>(row[4]), y = store::Cell<int64_t>(row[5]), z = store::Cell<int64_t>(row[6]);
  // A baseline exists only as a whole: if one of its three columns is NULL, the sensor counts as
  // having none.
  if (x && y && z) s.baseline = Baseline{*x, *y, *z};
  s.baselineReadingID = store::Cell<int64_t>(row[7]);
  s.baselineTime = store::Cell<DateTime>(row[8]);
  s.amber = store::Cell<double>(row[9]);
  s.red = store::Cell<double>(row[10]);
  s.ratePerDay = store::Cell<double>(row[11]);
  s.updated = store::Cell<DateTime>(row[12]).value_or(DateTime{});
  s.hysteresis = store::Cell<double>(row[13]);
  s.hold = store::Cell<int64_t>(row[14]);
  s.noDataAfter = store::Cell<int64_t>(row[15]);
  s.mutedUntil = store::Cell<DateTime>(row[16]);
  return s;
}

Result<std::vector<SensorSettings>> QuerySettings(const std::string& text,
                                                  const std::vector<store::SqlValue>& args) {
  return store::QueryRows<SensorSettings>(text, args, FromRow);
}

}  // namespace

Result<SettingsUpdate> ParseSensorSettingsBody(int64_t sensorID, std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before the document is used.
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Refused("请求体不是有效的JSON");
  if (!doc.is_object()) return Refused("请求体必须是JSON对象");
  // These are the members the encoder below writes, so an object fetched from this server can be
  // sent back unchanged. baseline_time and updated are accepted here but not read: the returned
  // settings leave both at their defaults.
  static constexpr std::string_view kKnown[] = {
      "sensor_id", "name",   "location", "unit",         "baseline",      "baseline_reading_id",
      "amber",     "red",    "rate_per_day", "baseline_time", "updated",
      "hysteresis", "hold", "no_data_after", "muted_until"};
  // Unknown names are refused rather than skipped, so a misspelled "ambr" is reported and does not
  // pass as an amber level left out.
  for (auto& [key, value] : doc.items()) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || key == k;
    if (!known) return Refused("未知的成员: " + key);
  }
  SettingsUpdate u;
  SensorSettings& s = u.settings;
  s.sensorID = sensorID;
  if (auto it = doc.find("sensor_id"); it != doc.end() && !it->is_null()) {
    // The unsigned test is needed as well as the comparison: a value above INT64_MAX wraps when
    // read as int64_t and could then equal a negative sensorID.
    if (!it->is_number_integer() || it->get<int64_t>() != sensorID ||
        (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return Refused("sensor_id 与路径中的传感器编号不一致");
    }
  }
  // The braced list runs all the readers, in the order written, before the loop looks at the first
  // result. A body with several mistakes is therefore answered with the one that comes first in
  // this list, not first in the body. The half-filled `u` is dropped on that return.
  for (Status st : {ReadText(doc, "name", kMaxNameLength, s.name),
                    ReadText(doc, "location", kMaxLocationLength, s.location),
                    ReadText(doc, "unit", kMaxUnitLength, s.unit),
                    ReadBaseline(doc, s.baseline, u.baselineGiven),
                    ReadReadingID(doc, s.baselineReadingID), ReadLevel(doc, "amber", s.amber),
                    ReadLevel(doc, "red", s.red), ReadLevel(doc, "rate_per_day", s.ratePerDay),
                    ReadLevel(doc, "hysteresis", s.hysteresis),
                    ReadInteger(doc, "hold", 1, kMaxHold, s.hold),
                    ReadInteger(doc, "no_data_after", 0, kMaxNoDataAfter, s.noDataAfter),
                    ReadTime(doc, "muted_until", s.mutedUntil)}) {
    if (!st.ok()) return st;
  }
  // Compared only when both levels are given; equal levels are allowed. Amber 5 with red 5 passes,
  // amber 5 with red 4 is refused.
  if (s.amber && s.red && *s.red < *s.amber) return Refused("red 不能小于 amber");
  return u;
}

// Appends to what `out` already holds, so that a list can be built in one string. On an error
// `out` is left with part of an object, and the caller must discard it.
Status AppendSensorSettingsJSON(std::string& out, const SensorSettings& s) {
  out += "{\"sensor_id\":";
  AppendJsonInt(out, s.sensorID);
  out += ",\"name\":";
  AppendJsonString(out, s.name);
  out += ",\"location\":";
  AppendJsonString(out, s.location);
  out += ",\"unit\":";
  AppendJsonString(out, s.unit);
  out += ",\"baseline\":";
  if (s.baseline) {
    out += "{\"x\":";
    (void)AppendJsonDouble(out, Axis(s.baseline->x));
    out += ",\"y\":";
    (void)AppendJsonDouble(out, Axis(s.baseline->y));
    out += ",\"z\":";
    (void)AppendJsonDouble(out, Axis(s.baseline->z));
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"baseline_reading_id\":";
  AppendJsonOptionalInt(out, s.baselineReadingID);
  out += ",\"baseline_time\":";
  if (Status st = AppendJsonOptionalDateTime(out, s.baselineTime); !st.ok()) return st;
  // Each name carries its own comma and colon. The pairs hold pointers to the optionals, so an
  // unset level is still seen as unset when it is written.
  for (auto [name, value] : {std::pair{",\"amber\":", &s.amber}, std::pair{",\"red\":", &s.red},
                             std::pair{",\"rate_per_day\":", &s.ratePerDay}}) {
    out += name;
    if (Status st = AppendJsonOptionalDouble(out, *value); !st.ok()) return st;
  }
  out += ",\"hysteresis\":";
  if (Status st = AppendJsonOptionalDouble(out, s.hysteresis); !st.ok()) return st;
  out += ",\"hold\":";
  AppendJsonOptionalInt(out, s.hold);
  out += ",\"no_data_after\":";
  AppendJsonOptionalInt(out, s.noDataAfter);
  out += ",\"muted_until\":";
  if (Status st = AppendJsonOptionalDateTime(out, s.mutedUntil); !st.ok()) return st;
  out += ",\"updated\":";
  if (Status st = AppendJsonDateTime(out, s.updated); !st.ok()) return st;
  out += '}';
  return Status::Ok();
}

Result<std::string> EncodeSensorSettingsJSON(const SensorSettings& s) {
  std::string out;
  if (Status st = AppendSensorSettingsJSON(out, s); !st.ok()) return st;
  out += '\n';
  return out;
}

Result<std::string> EncodeSensorSettingsListJSON(const std::vector<SensorSettings>& list) {
  return EncodeJsonArray(list, AppendSensorSettingsJSON);
}

// LIMIT 0 fetches no rows, yet the database must still resolve the table and every column named,
// so a missing one makes the statement fail.
Status CheckSettingsTables() {
  struct Check {
    std::string_view text;
    std::string_view file;
  };
  // Ordered by migration number, because the first failure ends the check: on a database without
  // either step the message names 001, the file to run first. The table checks also come before
  // the check of the columns added to sensor_settings later.
  static constexpr Check kChecks[] = {
      {"SELECT sensor_id FROM sensor_settings LIMIT 0", "schema/migrations/001_tables.sql"},
      {"SELECT id FROM alarm_events LIMIT 0", "schema/migrations/001_tables.sql"},
      {"SELECT hysteresis, hold_count, no_data_after, muted_until FROM sensor_settings LIMIT 0",
       "schema/migrations/010_alarm_judgement.sql"},
      {"SELECT axis, change_x, change_y, change_z, since, since_reading_id, muted, sequence, "
       "comment FROM alarm_events LIMIT 0",
       "schema/migrations/010_alarm_judgement.sql"},
      {"SELECT name, holder, expires FROM alarm_lease LIMIT 0",
       "schema/migrations/010_alarm_judgement.sql"},
      {"SELECT id, sensor_id, changed_by, changed_at, old_settings, new_settings "
       "FROM settings_changes LIMIT 0",
       "schema/migrations/011_settings_changes.sql"},
  };
  for (const Check& c : kChecks) {
    Result<store::StatementResult> r = store::RunStatement(c.text, {});
    if (!r.ok()) return r.status().Wrap("缺少 " + std::string(c.file) + ": ");
  }
  return Status::Ok();
}

// Accepts only a full date, time and offset, with nothing before or after. The fields are returned
// as written, beside their offset, and are not converted to UTC.
Result<DateTime> ParseRfc3339(std::string_view t) {
  // Reads exactly `n` digits at a fixed place. Signs and blanks are refused, and `out` is set only
  // on success.
  const auto digits = [&t](size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
  };
  DateTime d;
  // The shortest valid text, such as "2024-01-02T03:04:05Z", has 20 characters. Testing the length
  // first is what allows the fixed positions here, and t[19] below, to be read.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':' || !digits(0, 4, d.year) || !digits(5, 2, d.month) ||
      !digits(8, 2, d.day) || !digits(11, 2, d.hour) || !digits(14, 2, d.minute) ||
      !digits(17, 2, d.second)) {
    return Status::Error("无效的时间");
  }
  size_t at = 19;
  if (t[at] == '.') {
    ++at;
    int64_t nanos = 0;
    size_t n = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Digits after the ninth are passed over, so a finer fraction is cut off and not rounded.
      // They still count in `n`, which keeps the padding below from running.
      if (n < 9) nanos = nanos * 10 + (t[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return Status::Error("无效的时间");
    // Pads the fraction to nine digits: ".5" gives 5 with n = 1, and eight multiplications by 10
    // make it 500000000 nanoseconds.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    d.nanosecond = static_cast<int32_t>(nanos);
  }
  // A fraction may have run to the end of the text, so `at` is checked before the character is
  // read. A text without an offset matches neither branch and is refused.
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    d.utcOffsetSeconds = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int h = 0, m = 0;
    if (!digits(at + 1, 2, h) || !digits(at + 4, 2, m) || h > 23 || m > 59) {
      return Status::Error("无效的时间");
    }
    // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600 seconds.
    d.utcOffsetSeconds = (t[at] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  } else {
    return Status::Error("无效的时间");
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  // The month is checked before it is used as an index into kDays. The table gives February 29
  // days and one is taken off outside leap years, so 2023-02-29 is refused and 2024-02-29 passes.
  // A leap second, written as 60, is refused as well.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > kDays[d.month - 1] - (d.month == 2 && !leap) || d.hour > 23 || d.minute > 59 ||
      d.second > 59) {
    return Status::Error("无效的时间");
  }
  return d;
}

// Stores both sides as JSON text. A side without settings is stored as NULL, so a row with no old
// text records a creation and one with no new text a removal. Both texts are encoded before the
// insert, so an encoding failure writes no row.
Status RecordSettingsChange(int64_t sensorID, const std::string& by,
                            const std::optional<SensorSettings>& old,
                            const std::optional<SensorSettings>& now) {
  std::optional<std::string> texts[2];
  const std::optional<SensorSettings>* both[2] = {&old, &now};
  for (int i = 0; i < 2; ++i) {
    if (!*both[i]) continue;
    std::string out;
    if (Status st = AppendSensorSettingsJSON(out, **both[i]); !st.ok()) return st;
    texts[i] = std::move(out);
  }
  return store::RunStatement(
             "INSERT INTO settings_changes (sensor_id, changed_by, changed_at, old_settings, "
             "new_settings) VALUES (?, ?, NOW(), ?, ?)",
             {sensorID, by, store::OrNull(texts[0]), store::OrNull(texts[1])})
      .status();
}

// The newest changes come first, by descending id, so the limit drops the oldest.
Result<std::vector<SettingsChange>> LoadSettingsChanges(int64_t sensorID, int64_t limit) {
  return store::QueryRows<SettingsChange>(
      "SELECT id, sensor_id, changed_by, changed_at, old_settings, new_settings "
      "FROM settings_changes WHERE sensor_id = ? ORDER BY id DESC LIMIT ?",
      {sensorID, limit}, [](const store::SqlRow& row) {
        SettingsChange c;
        c.id = store::Cell<int64_t>(row[0]).value_or(0);
        c.sensorID = store::Cell<int64_t>(row[1]).value_or(0);
        c.by = store::Cell<std::string>(row[2]).value_or("");
        c.at = store::Cell<DateTime>(row[3]).value_or(DateTime{});
        // A NULL stays unset here and goes out as a JSON null, which is different from an empty
        // text.
        c.oldJSON = store::Cell<std::string>(row[4]);
        c.newJSON = store::Cell<std::string>(row[5]);
        return c;
      });
}

Result<std::string> EncodeSettingsChangesJSON(const std::vector<SettingsChange>& list) {
  return EncodeJsonArray(list, [](std::string& out, const SettingsChange& c) -> Status {
    out += "{\"id\":";
    AppendJsonInt(out, c.id);
    out += ",\"sensor_id\":";
    AppendJsonInt(out, c.sensorID);
    out += ",\"by\":";
    AppendJsonString(out, c.by);
    out += ",\"at\":";
    if (Status st = AppendJsonDateTime(out, c.at); !st.ok()) return st;
    // The objects were written by this server's own encoder: they go out as
    // they were stored.
    out += ",\"old\":";
    out += c.oldJSON ? *c.oldJSON : "null";
    out += ",\"new\":";
    out += c.newJSON ? *c.newJSON : "null";
    out += '}';
    return Status::Ok();
  });
}

Result<std::vector<SensorSettings>> LoadAllSensorSettings() {
  return QuerySettings(std::string(kSelect) + " ORDER BY sensor_id", {});
}

// Three outcomes: an error when the query fails, an empty optional when the sensor has no row, and
// otherwise its settings.
Result<std::optional<SensorSettings>> LoadSensorSettings(int64_t sensorID) {
  Result<std::vector<SensorSettings>> r =
      QuerySettings(std::string(kSelect) + " WHERE sensor_id = ?", {sensorID});
  if (!r.ok()) return r.status();
  if (r->empty()) return std::optional<SensorSettings>();
  return std::optional<SensorSettings>(std::move(r->front()));
}

// Replaces the whole row: a member unset in `s` overwrites the stored value with NULL, so a caller
// must pass the complete settings and not just the changed ones. s.updated is not used; the
// database writes its own time, which is seen only after loading the row again.
Status SaveSensorSettings(const SensorSettings& s) {
  constexpr std::string_view kUpsert =
      "INSERT INTO sensor_settings (sensor_id, name, location, unit, baseline_x, baseline_y, "
      "baseline_z, baseline_reading_id, baseline_time, amber, red, rate_per_day, hysteresis, "
      "hold_count, no_data_after, muted_until, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, IF(? IS NULL, NULL, COALESCE(?, NOW())), ?, ?, ?, ?, ?, ?, ?, "
      "NOW()) "
      "ON DUPLICATE KEY UPDATE name = VALUES(name), location = VALUES(location), "
      "unit = VALUES(unit), baseline_x = VALUES(baseline_x), baseline_y = VALUES(baseline_y), "
      "baseline_z = VALUES(baseline_z), baseline_reading_id = VALUES(baseline_reading_id), "
      "baseline_time = VALUES(baseline_time), amber = VALUES(amber), red = VALUES(red), "
      "rate_per_day = VALUES(rate_per_day), hysteresis = VALUES(hysteresis), "
      "hold_count = VALUES(hold_count), no_data_after = VALUES(no_data_after), "
      "muted_until = VALUES(muted_until), updated = VALUES(updated)";
  // The three stay NULL unless there is a baseline. bx is also bound to the IF in the statement,
  // where it decides whether baseline_time is NULL or takes s.baselineTime, with NOW() as the
  // fallback when that is unset.
  store::SqlValue bx = std::monostate{}, by = std::monostate{}, bz = std::monostate{};
  if (s.baseline) {
    bx = s.baseline->x;
    by = s.baseline->y;
    bz = s.baseline->z;
  }
  // The values must follow the question marks one for one, 17 in all. bx appears a second time in
  // the ninth place, for the IF around baseline_time.
  Result<store::StatementResult> r = store::RunStatement(
      kUpsert, {s.sensorID, s.name, s.location, s.unit, bx, by, bz, store::OrNull(s.baselineReadingID),
                bx, store::OrNull(s.baselineTime), store::OrNull(s.amber), store::OrNull(s.red),
                store::OrNull(s.ratePerDay), store::OrNull(s.hysteresis), store::OrNull(s.hold),
                store::OrNull(s.noDataAfter), store::OrNull(s.mutedUntil)});
  return r.status();
}

// True when a row was removed and false when the sensor had none, so a repeated delete is not an
// error.
Result<bool> DeleteSensorSettings(int64_t sensorID) {
  Result<store::StatementResult> r =
      store::RunStatement("DELETE FROM sensor_settings WHERE sensor_id = ?", {sensorID});
  if (!r.ok()) return r.status();
  return r->affectedRows > 0;
}
