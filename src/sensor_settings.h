// Per-sensor settings kept in the sensor_settings table, so that every browser
// sees the same names, units, baselines and alarm levels: their JSON form,
// the checks of a written body and the statements that read and write them.
// Parsing and encoding are pure; the store functions use the pool `db` and
// are safe from any thread. The alarm evaluator keeps the cached copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "types.h"

// Axis values of a baseline, in whole thousandths like stored readings.
struct Baseline {
  int64_t x = 0, y = 0, z = 0;
  bool operator==(const Baseline&) const = default;
};

struct SensorSettings {
  int64_t sensorID = 0;
  std::string name, location, unit;
  std::optional<Baseline> baseline;
  std::optional<int64_t> baselineReadingID;  // the reading it was taken from
  std::optional<DateTime> baselineTime;      // that reading's time, or when it was set
  // Levels on the largest change of any axis since the baseline, and on its
  // change per day, in axis units; unset when nullopt.
  std::optional<double> amber, red, ratePerDay;
  // How a state is left and raised: a state ends only when the change falls
  // below its level minus `hysteresis` (axis units; unset: 5% of the level),
  // and a higher state needs `hold` consecutive readings (unset: 1).
  std::optional<double> hysteresis;
  std::optional<int64_t> hold;
  // Seconds without a reading before the sensor is no_data; unset: ten times
  // its median interval, at least 600; 0: never.
  std::optional<int64_t> noDataAfter;
  // Until then events are recorded (marked muted) but no webhook goes out.
  std::optional<DateTime> mutedUntil;
  DateTime updated;
};

// Bounds on the texts, in characters (the columns' lengths).
constexpr size_t kMaxNameLength = 100;
constexpr size_t kMaxLocationLength = 200;
constexpr size_t kMaxUnitLength = 16;

// A written body, checked. `settings` holds what the body gives for sensor
// `sensorID`; when it names a `baseline_reading_id`, the caller takes the
// baseline from that reading (and, with `baselineGiven`, checks the two agree).
struct SettingsUpdate {
  SensorSettings settings;
  bool baselineGiven = false;
};
// Parses a JSON object with the members name, location, unit (text or null),
// baseline ({"x","y","z"} or null), baseline_reading_id, amber, red,
// rate_per_day and hysteresis (number or null), hold (integer >= 1 or null),
// no_data_after (integer seconds >= 0 or null) and muted_until (an RFC 3339
// time with its zone, or null); sensor_id, if present, must equal
// `sensorID`; baseline_time and updated are accepted and ignored (they are the
// server's). Fails with a text fit for a 400 answer: not an object, an unknown
// member, a wrong type, a number that is not finite or not representable, a
// negative level, red below amber, a text too long or holding control bytes.
Result<SettingsUpdate> ParseSensorSettingsBody(int64_t sensorID, std::string_view body);

// One settings object, and the whole list (an array, [] when empty), each
// followed by a line feed. Fail only for a date-time JSON cannot hold.
Result<std::string> EncodeSensorSettingsJSON(const SensorSettings& s);
Result<std::string> EncodeSensorSettingsListJSON(const std::vector<SensorSettings>& list);
// Appends the object alone.
Status AppendSensorSettingsJSON(std::string& out, const SensorSettings& s);

// ---- the table ----

// Succeeds when the sensor_settings, alarm_events and settings_changes tables
// have every column the service uses; the error names the schema file missing.
Status CheckSettingsTables();
// Every sensor's settings, ordered by sensor number.
Result<std::vector<SensorSettings>> LoadAllSensorSettings();
// One sensor's settings; nullopt when it has none.
Result<std::optional<SensorSettings>> LoadSensorSettings(int64_t sensorID);
// Inserts or replaces the row of `s.sensorID`; `updated` becomes now, and
// `baseline_time` now as well when a baseline is given without a time.
Status SaveSensorSettings(const SensorSettings& s);
// Removes the row; false when there was none.
Result<bool> DeleteSensorSettings(int64_t sensorID);

// Parses an RFC 3339 time with seconds and a zone ("2027-01-02T10:00:00Z",
// "…T18:00:00.5+08:00"); the offset is kept.
Result<DateTime> ParseRfc3339(std::string_view text);

// ---- the audit trail ----

// One settings write or delete: who (the token's name), when, and the
// settings objects before and after (JSON texts; unset for a create or a
// delete).
struct SettingsChange {
  int64_t id = 0;
  int64_t sensorID = 0;
  std::string by;
  DateTime at;
  std::optional<std::string> oldJSON, newJSON;
};
Status RecordSettingsChange(int64_t sensorID, const std::string& by,
                            const std::optional<SensorSettings>& old,
                            const std::optional<SensorSettings>& now);
// Newest first, at most `limit`.
Result<std::vector<SettingsChange>> LoadSettingsChanges(int64_t sensorID, int64_t limit);
// The list as a JSON array, each object {"id","sensor_id","by","at","old","new"}.
Result<std::string> EncodeSettingsChangesJSON(const std::vector<SettingsChange>& list);
