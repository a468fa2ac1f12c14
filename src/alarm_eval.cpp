/*
 * Turns readings, settings changes and clock checks into alarm events, in memory only.
 * AlarmEvaluator finds a sensor's settings and its SensorTrack and passes the call on; the track
 * updates its last reading, rate window and runs, then compares the state it shows before and
 * after. An event comes back only when that shown state differs. Storing new settings judges
 * nothing by itself: Reevaluate must follow for the state to change before the next reading.
 * Nothing here locks, so calls that share an evaluator must not overlap.
 */
#include "alarm_eval.h"

#include <algorithm>
#include <cmath>

#include "civil_time.h"

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr double kScale = 1000.0;  // thousandths per axis unit
// How many of the newest reading times the median interval is taken over.
constexpr size_t kIntervalReadings = 100;
// The shortest automatic silence limit, ten minutes, however often a sensor reports.
constexpr int64_t kMinSilenceMs = 600 * 1000;
constexpr size_t kRecentIDs = 64;
// The band below a level as a fraction of that level, used where no hysteresis is set and in every
// case for the rate.
constexpr double kDefaultBand = 0.05;

double Units(int64_t thousandths) { return static_cast<double>(thousandths) / kScale; }

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t SignedDiff(int64_t a, int64_t b) {
  // Thousandths of real readings are far from the 64-bit ends; saturate anyway.
  return Saturate(static_cast<__int128>(a) - b);
}

// Negating INT64_MIN would overflow, so it maps to INT64_MAX, one less than its true magnitude.
int64_t Abs(int64_t v) { return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v); }

}  // namespace

std::string_view AlarmStateName(AlarmState s) {
  switch (s) {
    case AlarmState::kNormal: return "normal";
    case AlarmState::kRate: return "rate";
    case AlarmState::kNoData: return "no_data";
    case AlarmState::kAmber: return "amber";
    case AlarmState::kRed: return "red";
  }
  return "normal";
}

// Searches through AlarmStateName, so the two directions cannot drift apart. The match is exact,
// and an unknown name gives nullopt.
std::optional<AlarmState> AlarmStateFromName(std::string_view name) {
  for (AlarmState s : {AlarmState::kNormal, AlarmState::kRate, AlarmState::kNoData,
                       AlarmState::kAmber, AlarmState::kRed}) {
    if (AlarmStateName(s) == name) return s;
  }
  return std::nullopt;
}

std::string_view AlarmAxisName(AlarmAxis a) {
  switch (a) {
    case AlarmAxis::kX: return "x";
    case AlarmAxis::kY: return "y";
    case AlarmAxis::kZ: return "z";
  }
  return "x";
}

std::optional<AlarmAxis> AlarmAxisFromName(std::string_view name) {
  for (AlarmAxis a : {AlarmAxis::kX, AlarmAxis::kY, AlarmAxis::kZ}) {
    if (AlarmAxisName(a) == name) return a;
  }
  return std::nullopt;
}

AxisChanges ChangesSinceBaseline(const Baseline& b, const AlarmReading& r) {
  return AxisChanges{SignedDiff(r.x, b.x), SignedDiff(r.y, b.y), SignedDiff(r.z, b.z)};
}

// A tie goes to the earlier axis, because only a strictly larger change replaces it: changes of
// -300, 300 and 200 give x.
AlarmAxis LargestAxis(const AxisChanges& c) {
  AlarmAxis axis = AlarmAxis::kX;
  int64_t largest = Abs(c.x);
  if (Abs(c.y) > largest) {
    axis = AlarmAxis::kY;
    largest = Abs(c.y);
  }
  if (Abs(c.z) > largest) axis = AlarmAxis::kZ;
  return axis;
}

int64_t LargestChange(const AxisChanges& c) { return std::max({Abs(c.x), Abs(c.y), Abs(c.z)}); }

int64_t ChangeSinceBaseline(const Baseline& b, const AlarmReading& r) {
  return LargestChange(ChangesSinceBaseline(b, r));
}

// ---- the rate window ----

void RateWindow::Add(const AlarmReading& r) {
  // Buckets stay in time order and only the newest one is open. A reading from before its start is
  // dropped; a late one that still falls inside it is counted.
  if (!buckets_.empty() && r.atMs < buckets_.back().startMs) return;
  if (buckets_.empty() || r.atMs >= buckets_.back().startMs + options_.bucketMs) {
    Bucket b;
    // The start is aligned to a multiple of the bucket length, not to the reading: with hour
    // buckets, a reading at 5,400,000 ms opens the bucket that starts at 3,600,000.
    b.startMs = civil::FloorDiv(r.atMs, options_.bucketMs) * options_.bucketMs;
    b.firstMs = r.atMs;
    buckets_.push_back(b);
  }
  Bucket& b = buckets_.back();
  b.sx += static_cast<double>(r.x);
  b.sy += static_cast<double>(r.y);
  b.sz += static_cast<double>(r.z);
  ++b.count;
  // Old buckets leave by the time of their first reading, the same time PerDay measures its span
  // from. The newest bucket stays in any case, so back() remains valid.
  while (buckets_.size() > 1 && buckets_.front().firstMs < r.atMs - options_.windowMs) {
    buckets_.pop_front();
  }
}

// Compares the mean of the oldest bucket with that of the newest, which dampens the noise of
// single readings. For example, x means of 1000 and 1500 thousandths twelve hours apart are a
// change of 0.5 units, so 1.0 per day. The axes are compared separately and the largest rate
// counts, without its sign.
std::optional<double> RateWindow::PerDay() const {
  if (buckets_.size() < 2) return std::nullopt;
  const Bucket& a = buckets_.front();
  const Bucket& b = buckets_.back();
  const int64_t span = b.firstMs - a.firstMs;
  // Too short a span would blow a small change up into a large daily rate; the check against zero
  // also protects the division below.
  if (span < options_.minSpanMs || span <= 0) return std::nullopt;
  const auto mean = [](double sum, int64_t n) { return sum / static_cast<double>(n); };
  const double dx = std::abs(mean(b.sx, b.count) - mean(a.sx, a.count));
  const double dy = std::abs(mean(b.sy, b.count) - mean(a.sy, a.count));
  const double dz = std::abs(mean(b.sz, b.count) - mean(a.sz, a.count));
  const double change = std::max({dx, dy, dz}) / kScale;
  return change * static_cast<double>(kDayMs) / static_cast<double>(span);
}

// ---- the rules ----

double HysteresisOf(const SensorSettings& s, double level) {
  return s.hysteresis ? *s.hysteresis : level * kDefaultBand;
}

// A hold that is missing, zero, negative or 1 means that a single reading is enough.
int64_t HoldOf(const SensorSettings& s) { return s.hold && *s.hold > 1 ? *s.hold : 1; }

// An explicit limit is in seconds, and zero or less switches the silence check off. Otherwise the
// limit is ten times the median interval but at least ten minutes: a median of 90 s gives 900 s,
// one of 30 s gives 600 s.
std::optional<int64_t> SilenceLimitMs(const SensorSettings& s,
                                      std::optional<int64_t> medianIntervalMs) {
  if (s.noDataAfter) {
    if (*s.noDataAfter <= 0) return std::nullopt;
    return *s.noDataAfter * 1000;
  }
  int64_t limit = kMinSilenceMs;
  if (medianIntervalMs && *medianIntervalMs > limit / 10) limit = *medianIntervalMs * 10;
  return limit;
}

// ---- one sensor ----

AlarmState SensorTrack::Shown() const {
  // Silence replaces only the states below amber; amber and red stay visible while noData_ is set
  // underneath. This comparison, like those in Judge, relies on the enumerators standing in order
  // of severity.
  if (noData_ && level_ < AlarmState::kAmber) return AlarmState::kNoData;
  return level_;
}

std::optional<double> SensorTrack::RatePerDay() const {
  return rate_ ? rate_->PerDay() : std::nullopt;
}

void SensorTrack::NoteTime(int64_t atMs) {
  times_.push_back(atMs);
  while (times_.size() > kIntervalReadings) times_.pop_front();
}

// With an even number of gaps this takes the upper of the two middle ones: times 0, 10 and 30 give
// gaps 10 and 20, and the result is 20.
std::optional<int64_t> SensorTrack::MedianIntervalMs() const {
  if (times_.size() < 2) return std::nullopt;
  std::vector<int64_t> gaps;
  gaps.reserve(times_.size() - 1);
  for (size_t i = 1; i < times_.size(); ++i) gaps.push_back(times_[i] - times_[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

void SensorTrack::Restore(AlarmState state) {
  // No data is kept as a flag beside the level, never as a level, so it is split up here.
  if (state == AlarmState::kNoData) {
    level_ = AlarmState::kNormal;
    noData_ = true;
  } else {
    level_ = state;
    noData_ = false;
  }
}

// Must run after the state has changed, since the target is whatever Shown() returns now. Without
// a reading, the time and the axis changes stay unset and the caller fills them in, as
// SilenceEvent does.
AlarmEvent SensorTrack::MakeEvent(AlarmState from, const SensorSettings* s,
                                  const AlarmReading* r) const {
  AlarmEvent e;
  e.from = from;
  e.to = Shown();
  if (r) {
    e.sensorID = r->sensorID;
    if (r->readingID != 0) e.readingID = r->readingID;
    e.atMs = r->atMs;
    if (s && s->baseline) {
      const AxisChanges c = ChangesSinceBaseline(*s->baseline, *r);
      e.changes = c;
      e.axis = LargestAxis(c);
      e.change = LargestChange(c);
    }
  }
  if (s) e.sensorID = s->sensorID;
  e.ratePerDay = RatePerDay();
  if (e.to == AlarmState::kNoData) {
    e.sinceMs = silentSinceMs_;
    // The reading is named only if it is the very one the silence is counted from; the reference
    // may also be a time this track has no reading for.
    if (last_ && last_->atMs == silentSinceMs_ && last_->readingID != 0) {
      e.sinceReadingID = last_->readingID;
    }
  } else if (e.to != AlarmState::kNormal) {
    e.sinceMs = sinceMs_;
    if (sinceReadingID_ != 0) e.sinceReadingID = sinceReadingID_;
  }
  return e;
}

std::optional<AlarmEvent> SensorTrack::Observe(const SensorSettings& s, const AlarmReading& r,
                                               const RateOptions& options) {
  const AlarmState before = Shown();
  // An older reading leaves the last reading, the intervals and the silence flag alone. One with
  // an equal time replaces the last.
  if (!last_ || r.atMs >= last_->atMs) {
    last_ = r;
    NoteTime(r.atMs);
    noData_ = false;
  }
  if (!rate_) rate_.emplace(options);
  rate_->Add(r);
  // An id of 0 stands for no id, so it is not remembered for Seen.
  if (r.readingID != 0) {
    recentIDs_.push_back(r.readingID);
    if (recentIDs_.size() > kRecentIDs) recentIDs_.pop_front();
  }
  return Judge(s, r, before);
}

bool SensorTrack::Seen(int64_t id) const {
  return std::find(recentIDs_.begin(), recentIDs_.end(), id) != recentIDs_.end();
}

// Updates the run of each level, then takes the worst state that holds. Take hold 2, amber 2.0 and
// red 4.0 with default bands: a change of 4.5 leaves the state normal once and gives red the
// second time. A following 3.0 lies below red's band (3.8), so red ends and amber applies at once,
// dated from the first reading, because its run was counted all along.
std::optional<AlarmEvent> SensorTrack::Judge(const SensorSettings& s, const AlarmReading& r,
                                             AlarmState before) {
  const int64_t change = s.baseline ? ChangeSinceBaseline(*s.baseline, r) : 0;
  const double c = Units(change);
  const std::optional<double> rate = RatePerDay();
  const auto level = [&s](AlarmState st) -> std::optional<double> {
    if (st == AlarmState::kRed) return s.red;
    if (st == AlarmState::kAmber) return s.amber;
    return s.ratePerDay;
  };
  const int64_t hold = HoldOf(s);
  AlarmState next = AlarmState::kNormal;
  for (AlarmState st : {AlarmState::kRed, AlarmState::kAmber, AlarmState::kRate}) {
    Run& run = runs_[static_cast<int>(st)];
    const std::optional<double> l = level(st);
    const bool judged = l && (st == AlarmState::kRate ? rate.has_value() : s.baseline.has_value());
    const double value = st == AlarmState::kRate ? rate.value_or(0) : c;
    // The hysteresis setting applies to amber and red only. With level 2.0 and the default band of
    // 0.1, a state once reached holds down to 1.9.
    const double band = !l ? 0 : st == AlarmState::kRate ? *l * kDefaultBand : HysteresisOf(s, *l);
    // The rate must exceed its level; a change reaches its level at equality.
    const bool reaches = judged && (st == AlarmState::kRate ? value > *l : value >= *l);
    // The band's lower end in whole thousandths, as the change is kept.
    const bool inBand =
        judged && (st == AlarmState::kRate
                       ? value > *l - band
                       : change >= static_cast<int64_t>(std::llround((*l - band) * kScale)));
    if (reaches) {
      // The run remembers its first reading, which later becomes the start of the state.
      if (!run.open) run = Run{0, true, r.atMs, r.readingID};
      ++run.count;
    } else if (level_ >= st && inBand) {
      // Within the band below the level: the state holds, and the count of
      // readings that reach it starts again.
      if (!run.open) run = Run{0, true, r.atMs, r.readingID};
      run.count = 0;
    } else {
      // Below the level, and not held by the band, the run ends, so a count towards the hold must
      // start over.
      run = Run{};
    }
    // The current level and those below it need only an open run; a worse one must first fill the
    // hold. The loop goes from red downwards and the first match wins, yet it runs on so that the
    // lower runs stay current.
    if (next == AlarmState::kNormal && run.open && (level_ >= st || run.count >= hold)) next = st;
  }
  level_ = next;
  if (next != AlarmState::kNormal) {
    const Run& run = runs_[static_cast<int>(next)];
    // The state dates from the first reading of its run, not from the one that completed the hold.
    sinceMs_ = run.startMs;
    sinceReadingID_ = run.startID;
  } else {
    sinceMs_ = 0;
    sinceReadingID_ = 0;
  }
  if (Shown() == before) return std::nullopt;
  // Kept so that TransitionFrom can later build the event from the reading that caused the change.
  raisedBy_ = r;
  return MakeEvent(before, &s, &r);
}

// No reading causes this event, so its time is that of the check, while the changes come from the
// last reading known.
AlarmEvent SensorTrack::SilenceEvent(AlarmState from, const SensorSettings& s,
                                     int64_t atMs) const {
  AlarmEvent e = MakeEvent(from, &s, nullptr);
  if (last_ && s.baseline) {
    const AxisChanges c = ChangesSinceBaseline(*s.baseline, *last_);
    e.changes = c;
    e.axis = LargestAxis(c);
    e.change = LargestChange(c);
  }
  e.atMs = atMs;
  return e;
}

std::optional<AlarmEvent> SensorTrack::CheckSilence(const SensorSettings& s, int64_t newestMs,
                                                    int64_t watchFromMs, int64_t nowMs) {
  const AlarmState before = Shown();
  // A newest time of 0 means there is no reading yet; silence then counts from the start of the
  // watch.
  const int64_t reference = newestMs != 0 ? newestMs : watchFromMs;
  const std::optional<int64_t> limit = SilenceLimitMs(s, MedianIntervalMs());
  const bool silent = limit && nowMs - reference > *limit;
  // The start is recorded only when silence is first found, so later checks do not move it. Under
  // amber or red the flag is set without an event.
  if (silent && !noData_) {
    noData_ = true;
    silentSinceMs_ = reference;
    silentAtMs_ = nowMs;
  } else if (!silent) {
    noData_ = false;
  }
  if (Shown() == before) return std::nullopt;
  return SilenceEvent(before, s, nowMs);
}

std::optional<AlarmEvent> SensorTrack::Reevaluate(const SensorSettings* s,
                                                  const RateOptions& options) {
  const AlarmState before = Shown();
  // Without settings the state ends as normal, but the last reading and the rate window are kept
  // for settings that may come later.
  if (!s) {
    level_ = AlarmState::kNormal;
    noData_ = false;
    runs_ = {};
    sinceMs_ = sinceReadingID_ = 0;
    if (Shown() == before) return std::nullopt;
    return MakeEvent(before, nullptr, last_ ? &*last_ : nullptr);
  }
  if (!rate_) rate_.emplace(options);
  // With no reading to judge, a restored state stays as it is.
  if (!last_) return std::nullopt;
  // The newest reading judged alone under the new settings: the runs start
  // again from it (the state held so far keeps its band).
  runs_ = {};
  // As the runs are empty, a worse state needs its full hold again: with hold 3, this reading
  // counts as the first and two more must follow. The reading is not added to the rate window a
  // second time.
  return Judge(*s, *last_, before);
}

// Builds the event that leads from a recorded state to the one shown now, without changing the
// track. It prefers the reading that raised the state to the last one, and for silence uses the
// time it was found.
std::optional<AlarmEvent> SensorTrack::TransitionFrom(AlarmState recorded,
                                                      const SensorSettings* s) const {
  if (recorded == Shown()) return std::nullopt;
  if (Shown() == AlarmState::kNoData && s) return SilenceEvent(recorded, *s, silentAtMs_);
  const AlarmReading* r = raisedBy_ ? &*raisedBy_ : last_ ? &*last_ : nullptr;
  return MakeEvent(recorded, s, r);
}

// ---- every sensor ----

void AlarmEvaluator::SetAllSettings(const std::vector<SensorSettings>& all) {
  settings_.clear();
  for (const SensorSettings& s : all) settings_[s.sensorID] = s;
}

void AlarmEvaluator::SetSettings(int64_t sensorID, std::optional<SensorSettings> s) {
  if (s) {
    settings_[sensorID] = std::move(*s);
  } else {
    settings_.erase(sensorID);
  }
}

void AlarmEvaluator::RestoreState(int64_t sensorID, AlarmState state) {
  tracks_[sensorID].Restore(state);
}

// The mute ends exactly at mutedUntil. It only marks events; they are still returned.
bool MutedAt(const SensorSettings& s, int64_t nowMs) {
  return s.mutedUntil && nowMs < civil::EpochMillis(*s.mutedUntil);
}

std::optional<AlarmEvent> AlarmEvaluator::Observe(const AlarmReading& r, int64_t nowMs) {
  auto s = settings_.find(r.sensorID);
  if (s == settings_.end()) {
    // Without settings there is nothing to judge; a state left from earlier
    // settings is kept until Reevaluate ends it.
    return std::nullopt;
  }
  std::optional<AlarmEvent> e = tracks_[r.sensorID].Observe(s->second, r, options_);
  if (e) e->muted = MutedAt(s->second, nowMs);
  return e;
}

std::optional<AlarmEvent> AlarmEvaluator::Reevaluate(int64_t sensorID, int64_t nowMs) {
  auto t = tracks_.find(sensorID);
  if (t == tracks_.end()) return std::nullopt;
  const SensorSettings* s = Settings(sensorID);
  std::optional<AlarmEvent> e = t->second.Reevaluate(s, options_);
  if (e) {
    // Without settings or a last reading the track cannot know its sensor number, so it is set
    // here.
    e->sensorID = sensorID;
    e->muted = s && MutedAt(*s, nowMs);
  }
  return e;
}

// Two clocks are used: dbNowMs measures the silence against the reading times, nowMs decides the
// mute.
std::optional<AlarmEvent> AlarmEvaluator::CheckSilence(int64_t sensorID, int64_t newestMs,
                                                       int64_t watchFromMs, int64_t dbNowMs,
                                                       int64_t nowMs) {
  const SensorSettings* s = Settings(sensorID);
  if (!s) return std::nullopt;
  std::optional<AlarmEvent> e = tracks_[sensorID].CheckSilence(*s, newestMs, watchFromMs, dbNowMs);
  if (e) {
    e->sensorID = sensorID;
    e->muted = MutedAt(*s, nowMs);
  }
  return e;
}

AlarmState AlarmEvaluator::State(int64_t sensorID) const {
  auto it = tracks_.find(sensorID);
  return it == tracks_.end() ? AlarmState::kNormal : it->second.Shown();
}

const SensorTrack* AlarmEvaluator::Track(int64_t sensorID) const {
  auto it = tracks_.find(sensorID);
  return it == tracks_.end() ? nullptr : &it->second;
}

const SensorSettings* AlarmEvaluator::Settings(int64_t sensorID) const {
  auto it = settings_.find(sensorID);
  return it == settings_.end() ? nullptr : &it->second;
}

// Merges the two maps by sensor number: tracks 1 and 3 with settings 2 and 3 visit 1, 2 and 3, and
// sensor 3 advances both iterators. On equal numbers the track must be taken, or its state would
// be lost from the entry.
std::vector<SensorState> AlarmEvaluator::States(int64_t nowMs) const {
  std::vector<SensorState> out;
  auto track = tracks_.begin();
  auto settings = settings_.begin();
  // Both maps are ordered by sensor number: walk them together.
  while (track != tracks_.end() || settings != settings_.end()) {
    const bool takeTrack =
        settings == settings_.end() || (track != tracks_.end() && track->first <= settings->first);
    const int64_t id = takeTrack ? track->first : settings->first;
    const SensorTrack* t = takeTrack ? &track->second : nullptr;
    const SensorSettings* s =
        settings != settings_.end() && settings->first == id ? &settings->second : nullptr;
    if (takeTrack) ++track;
    if (s) ++settings;
    // A sensor whose settings are gone is listed only while its old state has not ended.
    if (!s && (!t || t->Shown() == AlarmState::kNormal)) continue;
    SensorState st;
    st.sensorID = id;
    if (s && s->mutedUntil) {
      st.mutedUntil = s->mutedUntil;
      st.muted = MutedAt(*s, nowMs);
    }
    if (t) {
      st.state = t->Shown();
      // Given beside the state, because amber and red hide silence.
      st.noData = t->NoData();
      if (const std::optional<AlarmReading>& last = t->Last()) {
        if (last->readingID != 0) st.readingID = last->readingID;
        st.lastReadingAt = civil::FromEpochMillis(last->atMs);
        if (s && s->baseline) {
          const AxisChanges c = ChangesSinceBaseline(*s->baseline, *last);
          st.changes = c;
          st.axis = LargestAxis(c);
          st.change = LargestChange(c);
        }
      }
      st.ratePerDay = t->RatePerDay();
      if (st.state == AlarmState::kNoData) {
        st.since = civil::FromEpochMillis(t->SilentSinceMs());
      } else if (st.state != AlarmState::kNormal && t->SinceMs() != 0) {
        st.since = civil::FromEpochMillis(t->SinceMs());
      }
    }
    out.push_back(st);
  }
  return out;
}
