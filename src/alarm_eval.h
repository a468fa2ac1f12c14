// The alarm judgement of one sensor, pure: the change of each axis since the
// baseline, the rate per day, the states with their hysteresis and hold, the
// silence of a sensor (no_data) and the events a sequence of readings gives.
// No I/O, no clock, no locks: callers pass every time in and guard the
// objects themselves (one thread at a time per object).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "sensor_settings.h"
#include "types.h"

// Ordered by severity: a silent sensor ranks above a rate alarm and below
// the levels (a red sensor that falls silent stays red, flagged no_data).
enum class AlarmState { kNormal = 0, kRate = 1, kNoData = 2, kAmber = 3, kRed = 4 };
std::string_view AlarmStateName(AlarmState s);  // "normal", "rate", "no_data", "amber", "red"
std::optional<AlarmState> AlarmStateFromName(std::string_view name);

enum class AlarmAxis { kX = 0, kY = 1, kZ = 2 };
std::string_view AlarmAxisName(AlarmAxis a);  // "x", "y", "z"
std::optional<AlarmAxis> AlarmAxisFromName(std::string_view name);

// A stored reading as the evaluator sees it: thousandths and the reading's
// time on the database's clock (milliseconds since 1970-01-01 as that clock
// reads; for a live reading, its receipt plus the measured clock offset).
struct AlarmReading {
  int64_t readingID = 0;  // 0: not known (a replayed reading)
  int64_t sensorID = 0;
  int64_t x = 0, y = 0, z = 0;
  int64_t atMs = 0;
};

// Each axis's signed change since a baseline, in thousandths.
struct AxisChanges {
  int64_t x = 0, y = 0, z = 0;
  bool operator==(const AxisChanges&) const = default;
};
AxisChanges ChangesSinceBaseline(const Baseline& b, const AlarmReading& r);
// The axis of the largest absolute change (the first of equal ones) and that
// absolute change, saturated to the 64-bit range.
AlarmAxis LargestAxis(const AxisChanges& c);
int64_t LargestChange(const AxisChanges& c);
// The largest absolute change of any axis since `b`, in thousandths.
int64_t ChangeSinceBaseline(const Baseline& b, const AlarmReading& r);

// The rate of change per day: the readings of the last `windowMs` are kept as
// per-`bucketMs` averages; the rate is the largest change of any axis between
// the oldest and the newest average divided by the time between them, once
// they lie at least `minSpanMs` apart. A sample older than the newest bucket
// is ignored.
struct RateOptions {
  int64_t windowMs = 24 * 3600 * 1000;
  int64_t minSpanMs = 6 * 3600 * 1000;
  int64_t bucketMs = 60 * 1000;
};
class RateWindow {
 public:
  explicit RateWindow(RateOptions options = {}) : options_(options) {}
  void Add(const AlarmReading& r);
  // Axis units per day; nullopt while the span is too short.
  std::optional<double> PerDay() const;

 private:
  struct Bucket {
    int64_t startMs = 0, firstMs = 0;
    double sx = 0, sy = 0, sz = 0;  // sums of thousandths
    int64_t count = 0;
  };
  RateOptions options_;
  std::deque<Bucket> buckets_;
};

// One row of the history.
struct AlarmEvent {
  int64_t id = 0;
  int64_t sensorID = 0;
  AlarmState from = AlarmState::kNormal;
  AlarmState to = AlarmState::kNormal;
  std::optional<int64_t> readingID;  // the reading that raised `to`
  int64_t change = 0;                // thousandths, non-negative
  std::optional<AlarmAxis> axis;     // of the largest change; unset without a baseline
  std::optional<AxisChanges> changes;
  std::optional<double> ratePerDay;
  DateTime timestamp;  // the reading's time (or when the event was found)
  // The episode's first reading at or above the level (for no_data: the last
  // reading before the silence); unset for normal.
  std::optional<int64_t> sinceReadingID;
  std::optional<DateTime> since;
  bool muted = false;    // recorded while the sensor was muted
  int64_t sequence = 0;  // per sensor: 1 for its first event
  std::optional<std::string> ackedBy;
  std::optional<DateTime> ackedAt;
  std::optional<std::string> comment;
  // Times of the reading and of `since` on the database's clock (ms); 0 when
  // not known. Not stored; the writer uses them when the row ids are unknown.
  int64_t atMs = 0;
  int64_t sinceMs = 0;
};

// The level a state is judged by, and its hysteresis: `hysteresis` when set,
// else 5% of the level. The rate's band is always 5% of rate_per_day.
double HysteresisOf(const SensorSettings& s, double level);
// The consecutive readings a higher state needs (`hold`, default 1).
int64_t HoldOf(const SensorSettings& s);
// Milliseconds of silence after which a sensor is no_data: `no_data_after`
// when set (0: never), else ten times `medianIntervalMs` (when known), at
// least 600 s.
std::optional<int64_t> SilenceLimitMs(const SensorSettings& s,
                                      std::optional<int64_t> medianIntervalMs);

// Everything the evaluator knows of one sensor. Copyable, so a judgement
// from the stored history can be built aside and then put in place.
class SensorTrack {
 public:
  // The state shown: the level state, or no_data for a silent sensor that
  // is not amber or red.
  AlarmState Shown() const;
  AlarmState Level() const { return level_; }
  bool NoData() const { return noData_; }
  // Evaluates `r` under `s`; the event (without id, time and sequence) when
  // the shown state changed. A reading older than the newest one seen is
  // judged for the state but does not replace the newest.
  std::optional<AlarmEvent> Observe(const SensorSettings& s, const AlarmReading& r,
                                    const RateOptions& options);
  // Judges silence at `nowMs` (database clock): the newest stored reading's
  // time `newestMs` (0: none; then `watchFromMs`, the later of start-up and
  // the settings write, counts instead). The event when the state changed.
  std::optional<AlarmEvent> CheckSilence(const SensorSettings& s, int64_t newestMs,
                                         int64_t watchFromMs, int64_t nowMs);
  // The state recorded in the history when the service started.
  void Restore(AlarmState state);
  // The transition from `recorded` (the history's last state) to what this
  // track holds, as one event naming the reading that raised it; nothing when
  // they are the same.
  std::optional<AlarmEvent> TransitionFrom(AlarmState recorded,
                                           const SensorSettings* s) const;
  // Evaluates the newest reading again under `s` (after its settings changed).
  std::optional<AlarmEvent> Reevaluate(const SensorSettings* s, const RateOptions& options);

  const std::optional<AlarmReading>& Last() const { return last_; }
  // Whether the reading with row id `id` was among the newest ones evaluated
  // here (the last 64 with a known id).
  bool Seen(int64_t id) const;
  std::optional<double> RatePerDay() const;
  std::optional<int64_t> MedianIntervalMs() const;
  int64_t SinceMs() const { return sinceMs_; }
  int64_t SinceReadingID() const { return sinceReadingID_; }
  int64_t SilentSinceMs() const { return silentSinceMs_; }

 private:
  struct Run {
    int64_t count = 0;  // consecutive readings that reach the level
    bool open = false;  // the stretch at (or held within the band of) the level
    int64_t startMs = 0, startID = 0;
  };
  static constexpr int kLevels = 5;  // indexed by AlarmState
  std::optional<AlarmEvent> Judge(const SensorSettings& s, const AlarmReading& r,
                                  AlarmState before);
  AlarmEvent MakeEvent(AlarmState from, const SensorSettings* s, const AlarmReading* r) const;
  AlarmEvent SilenceEvent(AlarmState from, const SensorSettings& s, int64_t atMs) const;
  void NoteTime(int64_t atMs);

  AlarmState level_ = AlarmState::kNormal;
  bool noData_ = false;
  std::array<Run, kLevels> runs_{};
  int64_t sinceMs_ = 0, sinceReadingID_ = 0;
  int64_t silentSinceMs_ = 0, silentAtMs_ = 0;
  std::optional<AlarmReading> last_;
  std::optional<AlarmReading> raisedBy_;  // the reading of the last change of the shown state
  std::optional<RateWindow> rate_;
  std::deque<int64_t> times_;  // the newest readings' times, for the median interval
  std::deque<int64_t> recentIDs_;  // the newest readings' row ids
};

// What the evaluator knows of a sensor now, for the state route.
struct SensorState {
  int64_t sensorID = 0;
  AlarmState state = AlarmState::kNormal;
  bool noData = false;
  std::optional<int64_t> readingID;
  std::optional<int64_t> change;  // thousandths; unset without a baseline or reading
  std::optional<AlarmAxis> axis;
  std::optional<AxisChanges> changes;
  std::optional<double> ratePerDay;
  std::optional<DateTime> since;
  std::optional<DateTime> lastReadingAt;
  std::optional<DateTime> mutedUntil;
  bool muted = false;
};

// Per-sensor tracks over the cached settings.
class AlarmEvaluator {
 public:
  explicit AlarmEvaluator(RateOptions options = {}) : options_(options) {}

  void SetAllSettings(const std::vector<SensorSettings>& all);
  // Replaces (or, with nullopt, removes) one sensor's settings.
  void SetSettings(int64_t sensorID, std::optional<SensorSettings> s);
  // The state a sensor had when the service started (its last history row).
  void RestoreState(int64_t sensorID, AlarmState state);
  // Puts a track judged elsewhere (from the stored history) in place.
  void Adopt(int64_t sensorID, SensorTrack track) { tracks_[sensorID] = std::move(track); }

  // Evaluates one reading; the event when the shown state changed, marked
  // muted when the sensor's mute is in force at `nowMs` (system clock).
  std::optional<AlarmEvent> Observe(const AlarmReading& r, int64_t nowMs = 0);
  // Evaluates the sensor's newest reading again (after its settings changed);
  // a sensor left without settings returns to normal.
  std::optional<AlarmEvent> Reevaluate(int64_t sensorID, int64_t nowMs = 0);
  // SensorTrack::CheckSilence for the sensor (times on the database's clock);
  // `nowMs` (system clock) for the mute.
  std::optional<AlarmEvent> CheckSilence(int64_t sensorID, int64_t newestMs, int64_t watchFromMs,
                                         int64_t dbNowMs, int64_t nowMs = 0);
  AlarmState State(int64_t sensorID) const;
  const SensorTrack* Track(int64_t sensorID) const;
  // Every sensor that has settings or a state other than normal, by number;
  // `nowMs` (system clock) tells whether a mute is in force.
  std::vector<SensorState> States(int64_t nowMs = 0) const;
  // The cached settings of a sensor; null when it has none.
  const SensorSettings* Settings(int64_t sensorID) const;
  const std::map<int64_t, SensorSettings>& AllSettings() const { return settings_; }
  const RateOptions& Options() const { return options_; }

 private:
  RateOptions options_;
  std::map<int64_t, SensorSettings> settings_;
  std::map<int64_t, SensorTrack> tracks_;
};

// Whether `s` is muted at `nowMs` (milliseconds since 1970-01-01, system clock).
bool MutedAt(const SensorSettings& s, int64_t nowMs);
