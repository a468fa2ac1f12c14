// Alarm evaluation on every stored reading: the state of each sensor (normal,
// rate, amber, red) from its cached settings, the alarm history table
// alarm_events, and the hand-over of each state change to the notifier.
// AlarmEvaluator is pure and not thread-safe. AlarmService is safe from any
// thread: the reading path takes one short lock and never waits for the
// database; history rows are written by the service's own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db.h"
#include "mutex.h"
#include "sensor_settings.h"
#include "status.h"
#include "types.h"

// Ordered by severity.
enum class AlarmState { kNormal = 0, kRate = 1, kAmber = 2, kRed = 3 };
std::string_view AlarmStateName(AlarmState s);  // "normal", "rate", "amber", "red"
std::optional<AlarmState> AlarmStateFromName(std::string_view name);

// A stored reading as the evaluator sees it: thousandths and the time it was
// received (server clock, milliseconds since the Unix epoch).
struct AlarmReading {
  int64_t readingID = 0;  // 0: not known
  int64_t sensorID = 0;
  int64_t x = 0, y = 0, z = 0;
  int64_t atMs = 0;
  // The row's timestamp on the database's clock when the row id is not known
  // (a replayed reading): microseconds since 1970-01-01 as that clock reads; 0: none.
  int64_t dbStampMicros = 0;
};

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
  std::optional<int64_t> readingID;
  int64_t change = 0;  // thousandths, non-negative
  std::optional<double> ratePerDay;
  DateTime timestamp;
  std::optional<std::string> ackedBy;
  std::optional<DateTime> ackedAt;
};

// What one reading gives: the sensor's state, its change since the baseline
// (0 without one) and the rate (when known).
struct AlarmEvaluation {
  AlarmState state = AlarmState::kNormal;
  int64_t change = 0;
  std::optional<double> ratePerDay;
};
// The state of a reading under `s`: red or amber when the change reaches that
// level (change >= level), else rate when the rate per day exceeds
// rate_per_day, else normal.
AlarmEvaluation Evaluate(const SensorSettings& s, const AlarmReading& r,
                         std::optional<double> ratePerDay);

// What the evaluator knows of a sensor now: its state and, once a reading
// was seen since start-up, that reading's change and the rate.
struct SensorState {
  int64_t sensorID = 0;
  AlarmState state = AlarmState::kNormal;
  std::optional<int64_t> readingID;
  std::optional<int64_t> change;  // thousandths; unset without a baseline or reading
  std::optional<double> ratePerDay;
};

// Per-sensor states and rate windows over the cached settings.
class AlarmEvaluator {
 public:
  explicit AlarmEvaluator(RateOptions options = {}) : options_(options) {}

  void SetAllSettings(const std::vector<SensorSettings>& all);
  // Replaces (or, with nullopt, removes) one sensor's settings.
  void SetSettings(int64_t sensorID, std::optional<SensorSettings> s);
  // The state a sensor had when the service started (its last history row).
  void RestoreState(int64_t sensorID, AlarmState state);

  // Evaluates one reading; the event (without id and time) when the state
  // changed.
  std::optional<AlarmEvent> Observe(const AlarmReading& r);
  // Evaluates the sensor's last reading again (after its settings changed);
  // nothing when no reading was seen since start-up.
  std::optional<AlarmEvent> Reevaluate(int64_t sensorID);
  AlarmState State(int64_t sensorID) const;
  // Every sensor that has settings or a state other than normal, by number.
  std::vector<SensorState> States() const;
  // The cached settings of a sensor; null when it has none.
  const SensorSettings* Settings(int64_t sensorID) const;

 private:
  struct Track {
    AlarmState state = AlarmState::kNormal;
    std::optional<AlarmReading> last;
    std::optional<RateWindow> rate;  // only while a rate level is set
  };
  std::optional<AlarmEvent> Apply(int64_t sensorID, Track& t, const AlarmReading& r);

  RateOptions options_;
  std::map<int64_t, SensorSettings> settings_;
  std::map<int64_t, Track> tracks_;
};

// Delivers each state change elsewhere (the webhooks); called on the
// service's thread, after the history row was written.
using AlarmSink = std::function<void(const AlarmEvent& event, const SensorSettings* settings)>;

class AlarmService {
 public:
  // Loads the settings and each sensor's last state. Fails (and the caller
  // keeps running without alarms) when the tables cannot be read.
  static Result<std::unique_ptr<AlarmService>> Start(AlarmSink sink, RateOptions options = {});
  ~AlarmService();  // writes what is queued, then stops its thread
  AlarmService(const AlarmService&) = delete;
  AlarmService& operator=(const AlarmService&) = delete;

  // The reading path: evaluates and queues a change. Never blocks on I/O.
  void OnReadingStored(const StoredReading& r, int64_t receivedAtMs, int64_t dbStampMicros = 0);
  // After a settings write: reloads the sensor's settings and evaluates its
  // last reading again, so a new baseline or level shows at once.
  Status SettingsChanged(int64_t sensorID);
  // Waits until every queued change is written (for tests and shutdown).
  void Flush();

  struct Counters {
    int64_t events = 0;       // state changes seen
    int64_t writeFailures = 0;  // history rows that could not be written
  };
  Counters GetCounters() const;
  std::vector<SensorState> States() const;

 private:
  AlarmService(AlarmSink sink, RateOptions options);
  // A change to write, with the sensor's settings when it was evaluated.
  struct Change {
    AlarmEvent event;
    std::optional<SensorSettings> settings;
  };
  void WriterLoop() EXCLUDES(mu_);
  void Write(Change change) EXCLUDES(mu_);
  void QueueLocked(AlarmEvent event) REQUIRES(mu_);

  // Constant after construction.
  const AlarmSink sink_;

  mutable Mutex mu_;
  CondVar wake_, idle_;
  AlarmEvaluator evaluator_ GUARDED_BY(mu_);
  std::deque<Change> queue_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);

  std::thread writer_;
};

// The process's service: null until StartAlarms succeeded (no tables, no
// alarms). Set once on the main thread before the servers start.
extern std::unique_ptr<AlarmService> alarms;
// Starts the service with the webhooks of VANTREL_ALERT_WEBHOOKS; on failure
// logs once that settings and alarms are unavailable and leaves `alarms` null.
void StartAlarms();
// The hook of every stored reading (direct or replayed); nothing without
// `alarms`. A replayed reading passes ID 0 and its timestamp on the database's
// clock (KeyedReading::stampMicros), which its alarm event then carries.
void AlarmsOnReadingStored(const StoredReading& r, int64_t receivedAtMs,
                           int64_t dbStampMicros = 0);

// ---- the history ----

// Newest first, at most `limit`, within the inclusive bounds (zero = none).
Result<std::vector<AlarmEvent>> LoadAlarmHistory(int64_t limit, const DateTime& startDate,
                                                 const DateTime& endDate);
Result<std::optional<AlarmEvent>> LoadAlarmEvent(int64_t id);
// The last event of every sensor whose state is not normal, by sensor number.
Result<std::vector<AlarmEvent>> LoadActiveAlarms();
// Marks an event acknowledged by `by`; false when there is no such event.
Result<bool> AcknowledgeAlarm(int64_t id, const std::string& by);

// {"id","sensor_id","from","to","change","rate_per_day","reading_id",
// "timestamp","acked_by","acked_at"}.
Status AppendAlarmEventJSON(std::string& out, const AlarmEvent& e);
Result<std::string> EncodeAlarmHistoryJSON(const std::vector<AlarmEvent>& events);
// One object per sensor: {"sensor_id","state","change","rate_per_day","reading_id"}.
Result<std::string> EncodeSensorStatesJSON(const std::vector<SensorState>& states);
// One object per active sensor: {"sensor_id","state","since","event"}.
Result<std::string> EncodeActiveAlarmsJSON(const std::vector<AlarmEvent>& active);
// The document a webhook receives: {"event":{...},"sensor":{...} or null}.
std::string EncodeAlarmNotification(const AlarmEvent& e, const SensorSettings* settings);
