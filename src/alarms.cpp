#include "alarms.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "json.h"
#include "logger.h"
#include "metrics.h"
#include "webhook.h"

std::unique_ptr<AlarmService> alarms;

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;

double Axis(int64_t thousandths) {
  return static_cast<double>(thousandths) / store::SCALING_FACTOR;
}

int64_t AbsDiff(int64_t a, int64_t b) {
  // Thousandths of real readings are far from the 64-bit ends; saturate anyway.
  const __int128 d = static_cast<__int128>(a) - b;
  const __int128 m = d < 0 ? -d : d;
  return m > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m);
}

constexpr std::string_view kEventColumns =
    "SELECT id, sensor_id, from_state, to_state, reading_id, change_value, rate_per_day, "
    "timestamp, acked_by, acked_at FROM alarm_events";

AlarmEvent EventFromRow(const store::SqlRow& row) {
  AlarmEvent e;
  e.id = store::Cell<int64_t>(row[0]).value_or(0);
  e.sensorID = store::Cell<int64_t>(row[1]).value_or(0);
  e.from = AlarmStateFromName(store::Cell<std::string>(row[2]).value_or("")).value_or(AlarmState::kNormal);
  e.to = AlarmStateFromName(store::Cell<std::string>(row[3]).value_or("")).value_or(AlarmState::kNormal);
  e.readingID = store::Cell<int64_t>(row[4]);
  e.change = store::Cell<int64_t>(row[5]).value_or(0);
  e.ratePerDay = store::Cell<double>(row[6]);
  e.timestamp = store::Cell<DateTime>(row[7]).value_or(DateTime{});
  e.ackedBy = store::Cell<std::string>(row[8]);
  e.ackedAt = store::Cell<DateTime>(row[9]);
  return e;
}

Result<std::vector<AlarmEvent>> QueryEvents(const std::string& text,
                                            const std::vector<store::SqlValue>& args) {
  return store::QueryRows<AlarmEvent>(text, args, EventFromRow);
}

// The last event of each sensor: its state when the service starts.
constexpr std::string_view kLatestPerSensor =
    " WHERE id IN (SELECT MAX(id) FROM alarm_events GROUP BY sensor_id)";

}  // namespace

std::string_view AlarmStateName(AlarmState s) {
  switch (s) {
    case AlarmState::kNormal: return "normal";
    case AlarmState::kRate: return "rate";
    case AlarmState::kAmber: return "amber";
    case AlarmState::kRed: return "red";
  }
  return "normal";
}

std::optional<AlarmState> AlarmStateFromName(std::string_view name) {
  for (AlarmState s : {AlarmState::kNormal, AlarmState::kRate, AlarmState::kAmber,
                       AlarmState::kRed}) {
    if (AlarmStateName(s) == name) return s;
  }
  return std::nullopt;
}

int64_t ChangeSinceBaseline(const Baseline& b, const AlarmReading& r) {
  return std::max({AbsDiff(r.x, b.x), AbsDiff(r.y, b.y), AbsDiff(r.z, b.z)});
}

// ---- the rate window ----

void RateWindow::Add(const AlarmReading& r) {
  if (!buckets_.empty() && r.atMs < buckets_.back().startMs) return;
  if (buckets_.empty() || r.atMs >= buckets_.back().startMs + options_.bucketMs) {
    Bucket b;
    b.startMs = r.atMs - r.atMs % options_.bucketMs;
    b.firstMs = r.atMs;
    buckets_.push_back(b);
  }
  Bucket& b = buckets_.back();
  b.sx += static_cast<double>(r.x);
  b.sy += static_cast<double>(r.y);
  b.sz += static_cast<double>(r.z);
  ++b.count;
  while (buckets_.size() > 1 && buckets_.front().firstMs < r.atMs - options_.windowMs) {
    buckets_.pop_front();
  }
}

std::optional<double> RateWindow::PerDay() const {
  if (buckets_.size() < 2) return std::nullopt;
  const Bucket& a = buckets_.front();
  const Bucket& b = buckets_.back();
  const int64_t span = b.firstMs - a.firstMs;
  if (span < options_.minSpanMs || span <= 0) return std::nullopt;
  const auto mean = [](double sum, int64_t n) { return sum / static_cast<double>(n); };
  const double dx = std::abs(mean(b.sx, b.count) - mean(a.sx, a.count));
  const double dy = std::abs(mean(b.sy, b.count) - mean(a.sy, a.count));
  const double dz = std::abs(mean(b.sz, b.count) - mean(a.sz, a.count));
  const double change = std::max({dx, dy, dz}) / store::SCALING_FACTOR;
  return change * static_cast<double>(kDayMs) / static_cast<double>(span);
}

// ---- evaluation ----

AlarmEvaluation Evaluate(const SensorSettings& s, const AlarmReading& r,
                         std::optional<double> ratePerDay) {
  AlarmEvaluation e;
  e.ratePerDay = ratePerDay;
  if (s.baseline) {
    e.change = ChangeSinceBaseline(*s.baseline, r);
    const double change = Axis(e.change);
    if (s.red && change >= *s.red) {
      e.state = AlarmState::kRed;
    } else if (s.amber && change >= *s.amber) {
      e.state = AlarmState::kAmber;
    }
  }
  if (e.state == AlarmState::kNormal && s.ratePerDay && ratePerDay && *ratePerDay > *s.ratePerDay) {
    e.state = AlarmState::kRate;
  }
  return e;
}

void AlarmEvaluator::SetAllSettings(const std::vector<SensorSettings>& all) {
  settings_.clear();
  for (const SensorSettings& s : all) settings_[s.sensorID] = s;
  for (auto& [id, t] : tracks_) {
    auto it = settings_.find(id);
    if (it == settings_.end() || !it->second.ratePerDay) t.rate.reset();
  }
}

void AlarmEvaluator::SetSettings(int64_t sensorID, std::optional<SensorSettings> s) {
  auto track = tracks_.find(sensorID);
  if (!s || !s->ratePerDay) {
    if (track != tracks_.end()) track->second.rate.reset();
  }
  if (s) {
    settings_[sensorID] = std::move(*s);
  } else {
    settings_.erase(sensorID);
  }
}

void AlarmEvaluator::RestoreState(int64_t sensorID, AlarmState state) {
  tracks_[sensorID].state = state;
}

std::vector<SensorState> AlarmEvaluator::States() const {
  std::vector<SensorState> out;
  auto track = tracks_.begin();
  auto settings = settings_.begin();
  // Both maps are ordered by sensor number: walk them together.
  while (track != tracks_.end() || settings != settings_.end()) {
    const bool takeTrack =
        settings == settings_.end() || (track != tracks_.end() && track->first <= settings->first);
    const int64_t id = takeTrack ? track->first : settings->first;
    const Track* t = takeTrack ? &track->second : nullptr;
    const SensorSettings* s =
        settings != settings_.end() && settings->first == id ? &settings->second : nullptr;
    if (takeTrack) ++track;
    if (s) ++settings;
    if (!s && (!t || t->state == AlarmState::kNormal)) continue;
    SensorState st;
    st.sensorID = id;
    if (t) {
      st.state = t->state;
      if (t->last) {
        st.readingID = t->last->readingID != 0 ? std::optional<int64_t>(t->last->readingID)
                                               : std::nullopt;
        if (s && s->baseline) st.change = ChangeSinceBaseline(*s->baseline, *t->last);
      }
      if (t->rate) st.ratePerDay = t->rate->PerDay();
    }
    out.push_back(st);
  }
  return out;
}

const SensorSettings* AlarmEvaluator::Settings(int64_t sensorID) const {
  auto it = settings_.find(sensorID);
  return it == settings_.end() ? nullptr : &it->second;
}

AlarmState AlarmEvaluator::State(int64_t sensorID) const {
  auto it = tracks_.find(sensorID);
  return it == tracks_.end() ? AlarmState::kNormal : it->second.state;
}

std::optional<AlarmEvent> AlarmEvaluator::Observe(const AlarmReading& r) {
  Track& t = tracks_[r.sensorID];
  if (!t.last || r.atMs >= t.last->atMs) t.last = r;
  auto it = settings_.find(r.sensorID);
  if (it != settings_.end() && it->second.ratePerDay) {
    if (!t.rate) t.rate.emplace(options_);
    t.rate->Add(r);
  }
  return Apply(r.sensorID, t, r);
}

std::optional<AlarmEvent> AlarmEvaluator::Reevaluate(int64_t sensorID) {
  Track& t = tracks_[sensorID];
  if (t.last) return Apply(sensorID, t, *t.last);
  // No reading since start-up: only a sensor left without settings can be
  // told apart, and it is normal.
  if (t.state == AlarmState::kNormal || settings_.count(sensorID)) return std::nullopt;
  AlarmEvent e;
  e.sensorID = sensorID;
  e.from = t.state;
  e.to = AlarmState::kNormal;
  t.state = AlarmState::kNormal;
  return e;
}

std::optional<AlarmEvent> AlarmEvaluator::Apply(int64_t sensorID, Track& t,
                                                const AlarmReading& r) {
  AlarmEvaluation v;
  auto it = settings_.find(sensorID);
  if (it != settings_.end()) {
    v = Evaluate(it->second, r, t.rate ? t.rate->PerDay() : std::nullopt);
  }
  if (v.state == t.state) return std::nullopt;
  AlarmEvent e;
  e.sensorID = sensorID;
  e.from = t.state;
  e.to = v.state;
  if (r.readingID != 0) e.readingID = r.readingID;
  if (r.readingID == 0 && r.dbStampMicros != 0) {
    // Whole seconds, as the DATETIME column keeps them.
    e.timestamp = store::ClockReadingFromMicros(r.dbStampMicros);
    e.timestamp.nanosecond = 0;
  }
  e.change = v.change;
  e.ratePerDay = v.ratePerDay;
  t.state = v.state;
  return e;
}

// ---- the service ----

AlarmService::AlarmService(AlarmSink sink, RateOptions options)
    : sink_(std::move(sink)), evaluator_(options) {}

Result<std::unique_ptr<AlarmService>> AlarmService::Start(AlarmSink sink, RateOptions options) {
  if (Status s = CheckSettingsTables(); !s.ok()) return s;
  Result<std::vector<SensorSettings>> settings = LoadAllSensorSettings();
  if (!settings.ok()) return settings.status();
  Result<std::vector<AlarmEvent>> last =
      QueryEvents(std::string(kEventColumns) + std::string(kLatestPerSensor), {});
  if (!last.ok()) return last.status();

  std::unique_ptr<AlarmService> service(new AlarmService(std::move(sink), options));
  {
    MutexLock lock(service->mu_);  // no other thread yet; the analysis wants it held
    service->evaluator_.SetAllSettings(settings.value());
    for (const AlarmEvent& e : last.value()) service->evaluator_.RestoreState(e.sensorID, e.to);
  }
  service->writer_ = std::thread(&AlarmService::WriterLoop, service.get());
  return service;
}

AlarmService::~AlarmService() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (writer_.joinable()) writer_.join();
}

void AlarmService::OnReadingStored(const StoredReading& r, int64_t receivedAtMs,
                                   int64_t dbStampMicros) {
  const AlarmReading reading{r.ID, r.SensorID, r.X, r.Y, r.Z, receivedAtMs, dbStampMicros};
  MutexLock lock(mu_);
  if (std::optional<AlarmEvent> e = evaluator_.Observe(reading)) QueueLocked(std::move(*e));
}

void AlarmService::QueueLocked(AlarmEvent event) {
  ++counters_.events;
  metrics::Server().alarmEvents.Add();
  const SensorSettings* s = evaluator_.Settings(event.sensorID);
  queue_.push_back(Change{std::move(event), s ? std::optional<SensorSettings>(*s) : std::nullopt});
  wake_.Signal();
}

Status AlarmService::SettingsChanged(int64_t sensorID) {
  Result<std::optional<SensorSettings>> s = LoadSensorSettings(sensorID);
  if (!s.ok()) return s.status();
  MutexLock lock(mu_);
  evaluator_.SetSettings(sensorID, std::move(s.value()));
  if (std::optional<AlarmEvent> e = evaluator_.Reevaluate(sensorID)) QueueLocked(std::move(*e));
  return Status::Ok();
}

void AlarmService::Flush() {
  MutexLock lock(mu_);
  while (!queue_.empty() || writing_) idle_.Wait(mu_);
}

std::vector<SensorState> AlarmService::States() const {
  MutexLock lock(mu_);
  return evaluator_.States();
}

AlarmService::Counters AlarmService::GetCounters() const {
  MutexLock lock(mu_);
  return counters_;
}

void AlarmService::WriterLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
    if (queue_.empty()) return;  // stopping with nothing left
    Change c = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.Unlock();
    Write(std::move(c));
    lock.Lock();
    writing_ = false;
    if (queue_.empty()) idle_.SignalAll();
  }
}

void AlarmService::Write(Change change) {
  AlarmEvent& e = change.event;
  // The event takes the time of its reading (the database's clock, like
  // every reading's timestamp): the row's, else the replayed reading's stamp;
  // an event without a reading takes now.
  constexpr std::string_view kInsert =
      "INSERT INTO alarm_events (sensor_id, from_state, to_state, reading_id, change_value, "
      "rate_per_day, timestamp) VALUES (?, ?, ?, ?, ?, ?, "
      "COALESCE((SELECT timestamp FROM sensor_data WHERE id = ?), ?, NOW()))";
  Result<store::StatementResult> r = store::RunStatement(
      kInsert, {e.sensorID, std::string(AlarmStateName(e.from)), std::string(AlarmStateName(e.to)),
                store::OrNull(e.readingID), e.change, store::OrNull(e.ratePerDay),
                store::OrNull(e.readingID),
                e.timestamp.IsZero() ? store::SqlValue(std::monostate{})
                                     : store::SqlValue(e.timestamp)});
  if (!r.ok()) {
    {
      MutexLock lock(mu_);
      ++counters_.writeFailures;
      metrics::Server().alarmWriteFailures.Add();
    }
    LogTo(Logger, "写入报警记录失败 (传感器 %d): %v", e.sensorID, r.status());
  } else {
    e.id = r->insertID;
    if (Result<std::optional<AlarmEvent>> stored = LoadAlarmEvent(e.id);
        stored.ok() && stored.value()) {
      e = std::move(*stored.value());  // with the time the database gave it
    }
  }
  LogTo(Logger, "传感器 %d 报警状态变化: %s -> %s, 变化量 %.3f", e.sensorID, AlarmStateName(e.from),
        AlarmStateName(e.to), Axis(e.change));
  if (sink_) sink_(e, change.settings ? &*change.settings : nullptr);
}

// ---- the process's service ----

void StartAlarms() {
  std::vector<std::string> urls = ParseWebhookList(std::getenv("VANTREL_ALERT_WEBHOOKS"));
  std::shared_ptr<WebhookNotifier> notifier;
  if (!urls.empty()) notifier = std::make_shared<WebhookNotifier>(std::move(urls));
  AlarmSink sink;
  if (notifier) {
    sink = [notifier](const AlarmEvent& e, const SensorSettings* s) {
      notifier->Enqueue(EncodeAlarmNotification(e, s));
    };
  }
  Result<std::unique_ptr<AlarmService>> service = AlarmService::Start(std::move(sink));
  if (!service.ok()) {
    LogTo(Logger, "传感器设置和报警不可用 (请执行 scripts/migrate.sh): %v", service.status());
    return;
  }
  alarms = std::move(service.value());
}

void AlarmsOnReadingStored(const StoredReading& r, int64_t receivedAtMs, int64_t dbStampMicros) {
  if (alarms) alarms->OnReadingStored(r, receivedAtMs, dbStampMicros);
}

// ---- the history ----

Result<std::vector<AlarmEvent>> LoadAlarmHistory(int64_t limit, const DateTime& startDate,
                                                 const DateTime& endDate) {
  std::string text(kEventColumns);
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

Result<std::vector<AlarmEvent>> LoadActiveAlarms() {
  return QueryEvents(std::string(kEventColumns) + std::string(kLatestPerSensor) +
                         " AND to_state <> 'normal' ORDER BY sensor_id",
                     {});
}

Result<bool> AcknowledgeAlarm(int64_t id, const std::string& by) {
  Result<store::StatementResult> r = store::RunStatement(
      "UPDATE alarm_events SET acked_by = ?, acked_at = NOW() WHERE id = ?", {by, id});
  if (!r.ok()) return r.status();
  if (r->affectedRows > 0) return true;
  // Acknowledging again with the same name changes no row but is no error.
  Result<std::optional<AlarmEvent>> e = LoadAlarmEvent(id);
  if (!e.ok()) return e.status();
  return e.value().has_value();
}

// ---- JSON ----

Status AppendAlarmEventJSON(std::string& out, const AlarmEvent& e) {
  out += "{\"id\":";
  AppendJsonInt(out, e.id);
  out += ",\"sensor_id\":";
  AppendJsonInt(out, e.sensorID);
  out += ",\"from\":";
  AppendJsonString(out, AlarmStateName(e.from));
  out += ",\"to\":";
  AppendJsonString(out, AlarmStateName(e.to));
  out += ",\"change\":";
  if (Status s = AppendJsonDouble(out, Axis(e.change)); !s.ok()) return s;
  out += ",\"rate_per_day\":";
  if (Status s = AppendJsonOptionalDouble(out, e.ratePerDay); !s.ok()) return s;
  out += ",\"reading_id\":";
  AppendJsonOptionalInt(out, e.readingID);
  out += ",\"timestamp\":";
  if (Status s = AppendJsonDateTime(out, e.timestamp); !s.ok()) return s;
  out += ",\"acked_by\":";
  AppendJsonOptionalString(out, e.ackedBy);
  out += ",\"acked_at\":";
  if (Status s = AppendJsonOptionalDateTime(out, e.ackedAt); !s.ok()) return s;
  out += '}';
  return Status::Ok();
}

Result<std::string> EncodeAlarmHistoryJSON(const std::vector<AlarmEvent>& events) {
  return EncodeJsonArray(events, AppendAlarmEventJSON);
}

Result<std::string> EncodeSensorStatesJSON(const std::vector<SensorState>& states) {
  return EncodeJsonArray(states, [](std::string& out, const SensorState& s) -> Status {
    out += "{\"sensor_id\":";
    AppendJsonInt(out, s.sensorID);
    out += ",\"state\":";
    AppendJsonString(out, AlarmStateName(s.state));
    out += ",\"change\":";
    if (Status st = AppendJsonOptionalDouble(
            out, s.change ? std::optional<double>(Axis(*s.change)) : std::nullopt);
        !st.ok()) {
      return st;
    }
    out += ",\"rate_per_day\":";
    if (Status st = AppendJsonOptionalDouble(out, s.ratePerDay); !st.ok()) return st;
    out += ",\"reading_id\":";
    AppendJsonOptionalInt(out, s.readingID);
    out += '}';
    return Status::Ok();
  });
}

Result<std::string> EncodeActiveAlarmsJSON(const std::vector<AlarmEvent>& active) {
  return EncodeJsonArray(active, [](std::string& out, const AlarmEvent& e) -> Status {
    out += "{\"sensor_id\":";
    AppendJsonInt(out, e.sensorID);
    out += ",\"state\":";
    AppendJsonString(out, AlarmStateName(e.to));
    out += ",\"since\":";
    if (Status s = AppendJsonDateTime(out, e.timestamp); !s.ok()) return s;
    out += ",\"event\":";
    if (Status s = AppendAlarmEventJSON(out, e); !s.ok()) return s;
    out += '}';
    return Status::Ok();
  });
}

std::string EncodeAlarmNotification(const AlarmEvent& e, const SensorSettings* settings) {
  std::string out = "{\"event\":";
  size_t mark = out.size();
  if (!AppendAlarmEventJSON(out, e).ok()) {
    out.resize(mark);
    out += "null";
  }
  out += ",\"sensor\":";
  mark = out.size();
  if (!settings || !AppendSensorSettingsJSON(out, *settings).ok()) {
    out.resize(mark);
    out += "null";
  }
  out += "}\n";
  return out;
}
