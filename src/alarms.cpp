#include "alarms.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "civil_time.h"
#include "logger.h"
#include "metrics.h"

namespace {

// A reading waiting for its sensor's pass; beyond this many the oldest go.
constexpr size_t kMaxPending = 100000;
constexpr const char* kLeaseName = "alarms";
// A stored reading this much past the second after the newest one seen here
// was received elsewhere (a live reading's own row may be stamped a second
// after its receipt).
constexpr int64_t kCatchUpSlackMs = 1000;

double Units(int64_t thousandths) { return store::FromThousandths(thousandths); }

// The host and the network namespace: the ports are fixed, so this names one
// instance, and the same one again after a restart (which then takes its
// lease back at once instead of waiting for it to expire).
std::string DefaultHolderName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  char ns[128] = {};
  if (readlink("/proc/self/ns/net", ns, sizeof ns - 1) < 0) ns[0] = '\0';
  std::string name = std::string(host) + " " + ns;
  if (name.size() > 128) name = name.substr(name.size() - 128);  // the column's width
  return name;
}

// The change of an event as the log line says it: "Y +0.352".
std::string AxisText(const AlarmEvent& e) {
  if (!e.axis || !e.changes) return "";
  const int64_t v = e.axis == AlarmAxis::kX   ? e.changes->x
                    : e.axis == AlarmAxis::kY ? e.changes->y
                                              : e.changes->z;
  char buf[64];
  std::snprintf(buf, sizeof buf, ", %c %+.3f",
                static_cast<char>(AlarmAxisName(*e.axis)[0] - 'a' + 'A'), Units(v));
  return buf;
}

}  // namespace

AlarmService::AlarmService(AlarmSink sink, AlarmOptions options)
    : sink_(std::move(sink)),
      options_(std::move(options)),
      holderName_(options_.holder.empty() ? DefaultHolderName() : options_.holder),
      evaluator_(options_.rate) {}

int64_t AlarmService::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<AlarmService>> AlarmService::Start(AlarmSink sink, AlarmOptions options) {
  if (Status s = CheckSettingsTables(); !s.ok()) return s;
  Result<std::vector<SensorSettings>> settings = LoadAllSensorSettings();
  if (!settings.ok()) return settings.status();
  Result<std::vector<AlarmEvent>> last = LoadLatestAlarmEvents();
  if (!last.ok()) return last.status();
  Result<NewestReadings> now = LoadNewestReadingTimes();
  if (!now.ok()) return now.status();

  std::unique_ptr<AlarmService> service(new AlarmService(std::move(sink), std::move(options)));
  {
    MutexLock lock(service->mu_);  // no other thread yet; the analysis wants it held
    service->startedDbMs_ = now->nowMs;
    service->evaluator_.SetAllSettings(settings.value());
    for (const AlarmEvent& e : last.value()) service->evaluator_.RestoreState(e.sensorID, e.to);
    // Readings of sensors with settings wait for the start-up judgement.
    for (const SensorSettings& s : settings.value()) service->pending_[s.sensorID];
  }
  Result<bool> held = HoldLease(kLeaseName, service->holderName_, service->options_.leaseSeconds);
  if (!held.ok()) {
    Logger.Printf("获取报警工作租约失败，稍后重试: %v", held.status());
  } else {
    service->holder_ = held.value();
    if (!held.value()) Logger.Printf("另一个实例正在处理报警，本实例只判定状态，不写报警记录");
  }
  service->writer_ = std::thread(&AlarmService::WriterLoop, service.get());
  if (service->options_.beginAtOnce) service->BeginWork();
  return service;
}

void AlarmService::BeginWork() {
  if (!timer_thread_.joinable()) timer_thread_ = std::thread(&AlarmService::TimerLoop, this);
}

AlarmService::~AlarmService() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  timer_.SignalAll();
  if (timer_thread_.joinable()) timer_thread_.join();
  wake_.SignalAll();
  if (writer_.joinable()) writer_.join();
  if (holder_) (void)ReleaseLease(kLeaseName, holderName_);
}

void AlarmService::OnReadingStored(const StoredReading& r, int64_t receivedAtMs,
                                   int64_t dbStampMicros) {
  // The reading's time on the database's clock, like every stored timestamp.
  const int64_t atMs = dbStampMicros != 0
                           ? dbStampMicros / 1000
                           : receivedAtMs + DatabaseClockOffset().value_or(0) / 1000;
  const AlarmReading reading{r.ID, r.SensorID, r.X, r.Y, r.Z, atMs};
  MutexLock lock(mu_);
  if (auto p = pending_.find(r.SensorID); p != pending_.end()) {
    if (p->second.size() >= kMaxPending) p->second.erase(p->second.begin());
    p->second.push_back(reading);
    return;
  }
  if (std::optional<AlarmEvent> e = evaluator_.Observe(reading, NowMs())) QueueLocked(std::move(*e));
}

void AlarmService::QueueLocked(AlarmEvent event) {
  ++counters_.events;
  metrics::Server().alarmEvents.Add();
  // Only the lease holder records and sends: an instance beside it would
  // write every change a second time.
  if (!holder_) return;
  const SensorSettings* s = evaluator_.Settings(event.sensorID);
  if (!event.muted && s && MutedAt(*s, NowMs())) event.muted = true;
  if (event.muted) {
    heldBack_.insert(event.sensorID);
    muteWatch_.insert(event.sensorID);
  }
  queue_.push_back(Change{std::move(event), s ? std::optional<SensorSettings>(*s) : std::nullopt});
  wake_.Signal();
}

int64_t AlarmService::WatchFromMs(const SensorSettings& s) const {
  return std::max(startedDbMs_, s.updated.IsZero() ? 0 : civil::EpochMillis(s.updated));
}

Status AlarmService::Judge(int64_t sensorID) {
  SensorSettings s;
  {
    MutexLock lock(mu_);
    // One pass per sensor at a time: a second waits for the first.
    while (pending_.count(sensorID) && !stopping_ && startJudged_) judged_.Wait(mu_);
    const SensorSettings* cached = evaluator_.Settings(sensorID);
    if (!cached) {
      pending_.erase(sensorID);
      return Status::Ok();
    }
    s = *cached;
    pending_[sensorID];
  }
  SensorTrack track;
  const RateOptions rate = options_.rate;
  std::optional<DateTime> from;
  if (s.baselineReadingID && s.baselineTime) from = s.baselineTime;
  Result<ReadingScan> scan = ScanStoredReadings(
      sensorID, from, options_.historyDays,
      [&track, &s, &rate](const AlarmReading& r) { (void)track.Observe(s, r, rate); });

  MutexLock lock(mu_);
  std::vector<AlarmReading> waiting = std::move(pending_[sensorID]);
  pending_.erase(sensorID);
  judged_.SignalAll();
  const SensorSettings* now = evaluator_.Settings(sensorID);
  if (scan.ok() && now) {
    counters_.passRows += scan->rows;
    (void)track.CheckSilence(s, scan->lastMs, WatchFromMs(s), scan->nowMs);
    const AlarmState recorded = evaluator_.State(sensorID);
    std::optional<AlarmEvent> e = track.TransitionFrom(recorded, &s);
    evaluator_.Adopt(sensorID, std::move(track));
    if (e) {
      e->sensorID = sensorID;
      QueueLocked(std::move(*e));
    }
  }
  // Readings stored while the pass ran, unless the pass saw them already.
  for (const AlarmReading& r : waiting) {
    if (scan.ok()) {
      const std::vector<int64_t>& seen = scan->newestIDs;
      if (r.readingID != 0 && std::find(seen.begin(), seen.end(), r.readingID) != seen.end()) {
        continue;
      }
      if (r.readingID == 0 && r.atMs <= scan->lastMs) continue;
    }
    if (std::optional<AlarmEvent> e = evaluator_.Observe(r)) QueueLocked(std::move(*e));
  }
  return scan.ok() ? Status::Ok() : scan.status();
}

void AlarmService::JudgeAll() {
  std::vector<int64_t> sensors;
  {
    MutexLock lock(mu_);
    for (const auto& [id, s] : evaluator_.AllSettings()) sensors.push_back(id);
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<int64_t> failures{0};
  const auto work = [&] {
    for (size_t i = next++; i < sensors.size(); i = next++) {
      if (Status st = Judge(sensors[i]); !st.ok()) {
        if (failures++ == 0) Logger.Printf("由历史读数判定报警状态失败 (传感器 %d): %v", sensors[i], st);
      }
    }
  };
  std::vector<std::thread> threads;
  const int n = std::max(1, std::min<int>(options_.passThreads, static_cast<int>(sensors.size())));
  for (int i = 1; i < n; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  int64_t rows = 0;
  {
    MutexLock lock(mu_);
    counters_.passMillis = ms;
    rows = counters_.passRows;
  }
  if (sensors.empty()) return;  // nothing was judged
  Logger.Printf("报警状态已由历史读数判定: %d 个传感器, %d 条读数, 用时 %d 毫秒",
        static_cast<int64_t>(sensors.size()), rows, ms);
}

Status AlarmService::SettingsChanged(int64_t sensorID) {
  Result<std::optional<SensorSettings>> s = LoadSensorSettings(sensorID);
  if (!s.ok()) return s.status();
  {
    MutexLock lock(mu_);
    const bool has = s.value().has_value();
    evaluator_.SetSettings(sensorID, std::move(s.value()));
    if (!has) {
      if (std::optional<AlarmEvent> e = evaluator_.Reevaluate(sensorID)) QueueLocked(std::move(*e));
      return Status::Ok();
    }
  }
  return Judge(sensorID);
}

void AlarmService::Tick() {
  {
    // Without settings there is no alarm work, and nothing to ask the database.
    MutexLock lock(mu_);
    if (evaluator_.AllSettings().empty() && muteWatch_.empty()) return;
  }
  Result<bool> held = HoldLease(kLeaseName, holderName_, options_.leaseSeconds);
  if (held.ok() && held.value() != holder_.load()) {
    holder_ = held.value();
    if (held.value()) {
      Logger.Printf("本实例接管报警工作");
      // The states recorded by the last holder are the starting point.
      if (Result<std::vector<AlarmEvent>> last = LoadLatestAlarmEvents(); last.ok()) {
        MutexLock lock(mu_);
        for (const AlarmEvent& e : last.value()) evaluator_.RestoreState(e.sensorID, e.to);
      }
      JudgeAll();
    } else {
      Logger.Printf("报警工作已由另一个实例接管");
    }
  }
  ReloadChangedSettings();
  Result<NewestReadings> newest = LoadNewestReadingTimes();
  if (newest.ok()) CatchUp(newest.value());
  const int64_t now = NowMs();
  MutexLock lock(mu_);
  if (newest.ok()) {
    for (const auto& [id, newestMs] : newest->sensors) {
      if (pending_.count(id)) continue;
      const SensorSettings* s = evaluator_.Settings(id);
      if (!s) continue;
      if (std::optional<AlarmEvent> e =
              evaluator_.CheckSilence(id, newestMs, WatchFromMs(*s), newest->nowMs, now)) {
        QueueLocked(std::move(*e));
      }
    }
  }
  // Sensors muted now are watched for the mute's end.
  for (const auto& [id, settings] : evaluator_.AllSettings()) {
    if (MutedAt(settings, now)) muteWatch_.insert(id);
  }
  // A mute that ended: with a change held back or the sensor not normal, the
  // last event goes out once, as the current state.
  for (auto it = muteWatch_.begin(); it != muteWatch_.end();) {
    const SensorSettings* s = evaluator_.Settings(*it);
    const bool muted = s && MutedAt(*s, now);
    if (muted) {
      ++it;
      continue;
    }
    const bool held = heldBack_.erase(*it) > 0;
    if (s && holder_ && (held || evaluator_.State(*it) != AlarmState::kNormal)) {
      Change c;
      c.event.sensorID = *it;
      c.settings = *s;
      c.redeliver = true;
      queue_.push_back(std::move(c));
      wake_.Signal();
    }
    it = muteWatch_.erase(it);
  }
}

void AlarmService::ReloadChangedSettings() {
  Result<std::vector<SensorSettings>> all = LoadAllSensorSettings();
  if (!all.ok()) return;
  std::vector<int64_t> changed;
  {
    MutexLock lock(mu_);
    std::set<int64_t> stored;
    for (const SensorSettings& s : all.value()) {
      stored.insert(s.sensorID);
      const SensorSettings* cached = evaluator_.Settings(s.sensorID);
      if (!cached || !(cached->updated == s.updated)) changed.push_back(s.sensorID);
    }
    for (const auto& [id, s] : evaluator_.AllSettings()) {
      if (!stored.count(id)) changed.push_back(id);
    }
  }
  // Written or deleted through another instance: judged again here.
  for (int64_t id : changed) {
    if (Status st = SettingsChanged(id); !st.ok()) {
      Logger.Printf("重新读取传感器 %d 的设置失败: %v", id, st);
    }
  }
}

void AlarmService::CatchUp(const NewestReadings& newest) {
  // Sensors whose newest stored reading is newer than any this instance saw:
  // their devices reach another instance (or a tool wrote the rows).
  std::vector<std::pair<int64_t, int64_t>> behind;  // (sensor, the second after its last reading)
  {
    MutexLock lock(mu_);
    for (const auto& [id, newestMs] : newest.sensors) {
      if (pending_.count(id) || !evaluator_.Settings(id) || newestMs == 0) continue;
      const SensorTrack* t = evaluator_.Track(id);
      if (!t || !t->Last()) continue;  // never judged: the next pass does it
      const int64_t nextSecond = (civil::FloorDiv(t->Last()->atMs, 1000) + 1) * 1000;
      if (newestMs >= nextSecond + kCatchUpSlackMs) behind.emplace_back(id, nextSecond);
    }
  }
  for (const auto& [id, fromMs] : behind) {
    std::vector<AlarmReading> rows;
    Result<ReadingScan> scan =
        ScanStoredReadings(id, civil::FromEpochMillis(fromMs), options_.historyDays,
                           [&rows](const AlarmReading& r) { rows.push_back(r); });
    if (!scan.ok()) {
      Logger.Printf("读取传感器 %d 的新读数失败: %v", id, scan.status());
      continue;
    }
    const int64_t now = NowMs();
    MutexLock lock(mu_);
    if (pending_.count(id)) continue;  // a pass began meanwhile and sees them
    for (const AlarmReading& r : rows) {
      // A reading this instance stored itself may be stamped after its
      // receipt's second: it was evaluated already.
      const SensorTrack* t = evaluator_.Track(id);
      if (t && t->Seen(r.readingID)) continue;
      if (std::optional<AlarmEvent> e = evaluator_.Observe(r, now)) QueueLocked(std::move(*e));
    }
  }
}

void AlarmService::TimerLoop() {
  JudgeAll();
  {
    MutexLock lock(mu_);
    startJudged_ = true;
    judged_.SignalAll();
  }
  for (;;) {
    Tick();
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + options_.tick;
    while (!stopping_ && std::chrono::steady_clock::now() < until) timer_.WaitUntil(mu_, until);
    if (stopping_) return;
  }
}

bool AlarmService::WaitJudged(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!startJudged_) {
    if (!judged_.WaitUntil(mu_, deadline)) return startJudged_;
  }
  return true;
}

void AlarmService::Flush() {
  // An empty queue is not enough, because the writer removes a change before writing it; writing_
  // covers that last one, including its sink call. The sink itself must not call this: it runs
  // while writing_ is true and would wait for itself.
  MutexLock lock(mu_);
  while (!queue_.empty() || writing_) idle_.Wait(mu_);
}

std::vector<SensorState> AlarmService::States() const {
  MutexLock lock(mu_);
  return evaluator_.States(NowMs());
}

AlarmService::Counters AlarmService::GetCounters() const {
  MutexLock lock(mu_);
  return counters_;
}

void AlarmService::WriterLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
    // Tested after the wait, so a stop request still lets the queued changes through first.
    if (queue_.empty()) return;  // stopping with nothing left
    Change c = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    // Released for the insert and the sink, so that readings can be evaluated and queued
    // meanwhile. writing_ was set beforehand to mark the change in progress.
    lock.Unlock();
    Write(std::move(c));
    lock.Lock();
    writing_ = false;
    if (queue_.empty()) idle_.SignalAll();
  }
}

void AlarmService::Write(Change change) {
  const SensorSettings* settings = change.settings ? &*change.settings : nullptr;
  if (change.redeliver) {
    Result<std::vector<AlarmEvent>> last = LoadLatestAlarmEvents();
    if (!last.ok()) {
      Logger.Printf("读取报警记录失败 (传感器 %d): %v", change.event.sensorID, last.status());
      return;
    }
    for (const AlarmEvent& e : last.value()) {
      if (e.sensorID != change.event.sensorID) continue;
      Logger.Printf("传感器 %d 静音结束，发送当前报警状态: %s", e.sensorID, AlarmStateName(e.to));
      if (sink_) sink_(e, settings);
    }
    return;
  }
  AlarmEvent e = std::move(change.event);
  Result<AlarmEvent> stored = InsertAlarmEvent(e);
  if (!stored.ok()) {
    {
      MutexLock lock(mu_);
      ++counters_.writeFailures;
      metrics::Server().alarmWriteFailures.Add();
    }
    Logger.Printf("写入报警记录失败 (传感器 %d): %v", e.sensorID, stored.status());
  } else {
    e = std::move(stored.value());
  }
  Logger.Printf("传感器 %d 报警状态变化: %s -> %s, 变化量 %.3f%s%s", e.sensorID, AlarmStateName(e.from),
        AlarmStateName(e.to), Units(e.change), AxisText(e), e.muted ? " (静音中，不发送通知)" : "");
  if (sink_ && !e.muted) sink_(e, settings);
}
