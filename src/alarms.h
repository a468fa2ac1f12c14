// The alarm service: each sensor's state judged on every stored reading (the
// evaluator of alarm_eval.h over the cached settings), first from the stored
// history at start-up and after every settings write, silence judged by a
// timer from the newest stored reading, every change written to the history
// (alarm_history.h) and handed to the notifier unless the sensor is muted.
// Safe from any thread: the reading path takes one short lock and never waits
// for the database; history rows, passes and the timer run on the service's
// own threads. With several instances on one database, the one holding the
// lease writes and sends; the others judge for their own answers only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_eval.h"
#include "alarm_history.h"
#include "db.h"
#include "mutex.h"
#include "sensor_settings.h"
#include "status.h"

// Delivers each state change elsewhere (the webhooks); called on the
// service's thread after the history row's write, also when that write failed
// (the event then has no id), never for a muted one.
using AlarmSink = std::function<void(const AlarmEvent& event, const SensorSettings* settings)>;

struct AlarmOptions {
  RateOptions rate;
  // How far back the stored history is judged, at most.
  int historyDays = 90;
  // Sensors judged from the history at once (each on a pooled connection).
  int passThreads = 3;
  // The timer of silence, mute ends and the lease.
  std::chrono::milliseconds tick{10000};
  int leaseSeconds = 30;
  std::string holder;  // this instance's name in the lease; empty: host and network namespace
  // Whether Start begins the judgement and the timer itself; otherwise
  // BeginWork does (once the process has said it is starting).
  bool beginAtOnce = true;
};

class AlarmService {
 public:
  // Loads the settings and each sensor's recorded state, then judges the
  // stored history on a thread of its own (readings that arrive meanwhile
  // wait for their sensor's pass). Fails (and the caller keeps running
  // without alarms) when the tables cannot be read.
  static Result<std::unique_ptr<AlarmService>> Start(AlarmSink sink, AlarmOptions options = {});
  ~AlarmService();  // writes what is queued, gives the lease up, stops its threads
  AlarmService(const AlarmService&) = delete;
  AlarmService& operator=(const AlarmService&) = delete;

  // The reading path: evaluates and queues a change. Never blocks on I/O.
  // `receivedAtMs` is the system clock at receipt; a replayed reading passes
  // ID 0 and its timestamp on the database's clock.
  void OnReadingStored(const StoredReading& r, int64_t receivedAtMs, int64_t dbStampMicros = 0);
  // After a settings write or delete: reloads the sensor's settings and
  // judges its stored history again before returning (at most one event).
  Status SettingsChanged(int64_t sensorID);
  // Begins the start-up judgement and the timer (once; see beginAtOnce).
  void BeginWork();
  // Runs the timer's work once now (silence, mute ends, the lease).
  void Tick();
  // Waits until every queued change is written (for tests and shutdown).
  void Flush();
  // Waits until the start-up judgement of the history is done, at most
  // `timeout`; true when it is.
  bool WaitJudged(std::chrono::milliseconds timeout);
  bool Holder() const { return holder_.load(); }

  struct Counters {
    int64_t events = 0;         // state changes seen
    int64_t writeFailures = 0;  // history rows that could not be written
    int64_t passRows = 0;       // stored readings judged by the passes
    int64_t passMillis = 0;     // how long the start-up judgement took
  };
  Counters GetCounters() const;
  std::vector<SensorState> States() const;

 private:
  AlarmService(AlarmSink sink, AlarmOptions options);
  // A change to write, with the sensor's settings when it was evaluated; or,
  // with `redeliver`, the sensor's last recorded event sent again.
  struct Change {
    AlarmEvent event;
    std::optional<SensorSettings> settings;
    bool redeliver = false;
  };
  void WriterLoop() EXCLUDES(mu_);
  void Write(Change change) EXCLUDES(mu_);
  void QueueLocked(AlarmEvent event) REQUIRES(mu_);
  void TimerLoop() EXCLUDES(mu_);
  // Judges the stored readings of sensors that reached the database through
  // another instance since the newest reading seen here.
  void CatchUp(const NewestReadings& newest) EXCLUDES(mu_);
  // Settings written or deleted through another instance since they were
  // cached here: reloaded and judged again.
  void ReloadChangedSettings() EXCLUDES(mu_);
  // Judges every sensor with settings from the history, from the recorded states.
  void JudgeAll() EXCLUDES(mu_);
  Status Judge(int64_t sensorID) EXCLUDES(mu_);
  int64_t WatchFromMs(const SensorSettings& s) const REQUIRES(mu_);
  static int64_t NowMs();

  // Constant after construction.
  const AlarmSink sink_;
  const AlarmOptions options_;
  std::string holderName_;

  std::atomic<bool> holder_{false};

  mutable Mutex mu_;
  CondVar wake_, idle_, judged_, timer_;
  AlarmEvaluator evaluator_ GUARDED_BY(mu_);
  // Sensors whose history is being judged: the readings that arrive meanwhile.
  std::map<int64_t, std::vector<AlarmReading>> pending_ GUARDED_BY(mu_);
  // Sensors with a muted change not sent; sensors muted when last looked at.
  std::set<int64_t> heldBack_ GUARDED_BY(mu_);
  std::set<int64_t> muteWatch_ GUARDED_BY(mu_);
  std::deque<Change> queue_ GUARDED_BY(mu_);
  int64_t startedDbMs_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool startJudged_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);

  std::thread writer_, timer_thread_;
};
