// Alarm evaluation: level and rate states, hysteresis and hold, the axis,
// silence and mute, and the events a sequence of readings gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alarm_eval.h"
#include "civil_time.h"

namespace {

// Feeds made-up sensor readings through the alarm code and checks the state and the event that
// come back. Readings and baselines are whole thousandths, while levels are given in whole units,
// so a level of 0.2 is reached at a change of 200. Some tests drive an AlarmEvaluator, which finds
// the sensor's settings by ID; others drive a SensorTrack directly and pass the settings with the
// call. Both keep state from one reading to the next, so the order of readings matters and
// independent cases start from a fresh object. Events are mostly compared as short strings, where
// "-" stands for no event.
constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 60 * kMinute;

// The zero baseline makes a reading's coordinates equal to its changes, so tests can write the
// change directly. The sensor ID has to match the one in At(), or the evaluator would find no
// settings for the readings. Hysteresis, hold, silence limit and mute keep their defaults.
SensorSettings Levels(std::optional<double> amber, std::optional<double> red,
                      std::optional<double> rate = std::nullopt) {
  SensorSettings s;
  s.sensorID = 7;
  s.baseline = Baseline{0, 0, 0};
  s.amber = amber;
  s.red = red;
  s.ratePerDay = rate;
  return s;
}

// With the default time, a whole sequence shares one instant, so it spans no time for a rate;
// tests of rate, silence or start times pass atMs.
AlarmReading At(int64_t id, int64_t x, int64_t y, int64_t z, int64_t atMs = 0) {
  return AlarmReading{id, 7, x, y, z, atMs};
}

// Gives "from>to #reading change", with the change as an unsigned size in thousandths. An event
// may have no reading, as when a restored state is re-evaluated before a reading has come; that
// prints "#none".
std::string Describe(const std::optional<AlarmEvent>& e) {
  if (!e) return "-";
  return std::string(AlarmStateName(e->from)) + ">" + std::string(AlarmStateName(e->to)) + " #" +
         (e->readingID ? std::to_string(*e->readingID) : "none") + " " + std::to_string(e->change);
}

// A state lasts until a reading changes it, and only a change gives an event, so reading 4 at 250
// is silent. Leaving a state depends on the default band of 5% of the level: red at 350 ends below
// 332.5, so reading 9 at 300 drops to amber. Reading 10 has size 349, inside that band, yet stays
// amber because entering red still takes the full 350.
TEST(AlarmEvaluation, ASequenceOfReadingsGivesItsStatesAndEvents) {
  AlarmEvaluator ev;
  ev.SetAllSettings({Levels(0.2, 0.35)});
  struct Step {
    AlarmReading reading;
    AlarmState state;
    const char* event;  // "-" for none
  } steps[] = {
      {At(1, 10, 0, 0), AlarmState::kNormal, "-"},
      {At(2, 199, 0, 0), AlarmState::kNormal, "-"},
      {At(3, 0, 200, 0), AlarmState::kAmber, "normal>amber #3 200"},  // reaching the level
      {At(4, 0, 250, -10), AlarmState::kAmber, "-"},
      {At(5, 0, 0, -500), AlarmState::kRed, "amber>red #5 500"},  // a spike downwards
      {At(6, 5, 0, 0), AlarmState::kNormal, "red>normal #6 5"},   // and back
      {At(7, 4, 0, 0), AlarmState::kNormal, "-"},
      {At(8, 350, 0, 0), AlarmState::kRed, "normal>red #8 350"},  // past amber at once
      {At(9, 300, 0, 0), AlarmState::kAmber, "red>amber #9 300"},
      {At(10, -349, 0, 0), AlarmState::kAmber, "-"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reading.readingID);
    // Observe() must run before State() is read, since it is the call that moves the state.
    EXPECT_EQ(Describe(ev.Observe(s.reading)), s.event);
    EXPECT_EQ(ev.State(7), s.state);
  }
}

TEST(AlarmEvaluation, LevelsAreCheckedAgainstTheBaseline) {
  struct Case {
    SensorSettings settings;
    AlarmReading reading;
    AlarmState state;
    int64_t change;
  };
  // The baseline has a different value on each axis, one of them negative, so a mixed-up axis or a
  // lost sign shows in the change: -2201 against -2000 is a size of 201, which is red at 200.
  SensorSettings offset = Levels(0.1, 0.2);
  offset.baseline = Baseline{1000, -2000, 500};
  SensorSettings noBaseline = Levels(0.1, 0.2);
  // Without a baseline there is nothing to measure from, so even a reading of 5000 stays normal
  // and its change counts as 0.
  noBaseline.baseline.reset();
  const Case cases[] = {
      {offset, At(1, 1000, -2000, 500), AlarmState::kNormal, 0},
      {offset, At(1, 1150, -2000, 500), AlarmState::kAmber, 150},
      {offset, At(1, 1000, -2201, 500), AlarmState::kRed, 201},
      {offset, At(1, 1000, -2000, 600), AlarmState::kAmber, 100},
      {Levels(std::nullopt, 0.2), At(1, 150, 0, 0), AlarmState::kNormal, 150},
      {Levels(0.1, std::nullopt), At(1, 5000, 0, 0), AlarmState::kAmber, 5000},
      {Levels(0.5, 0.5), At(1, 0, 0, 499), AlarmState::kNormal, 499},
      {Levels(0.5, 0.5), At(1, 0, 0, 500), AlarmState::kRed, 500},
      {Levels(0, std::nullopt), At(1, 0, 0, 0), AlarmState::kAmber, 0},
      {noBaseline, At(1, 5000, 0, 0), AlarmState::kNormal, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A new track per case keeps the hysteresis of one case from holding the next in amber or red.
    SensorTrack t;
    std::optional<AlarmEvent> e = t.Observe(cases[i].settings, cases[i].reading, RateOptions{});
    EXPECT_EQ(t.Shown(), cases[i].state);
    // Observe() returns nothing when the state stays normal, so the change is also computed
    // directly; otherwise the normal cases would go unchecked.
    const int64_t change = cases[i].settings.baseline
                               ? ChangeSinceBaseline(*cases[i].settings.baseline, cases[i].reading)
                               : 0;
    EXPECT_EQ(change, cases[i].change);
    if (e) {
      EXPECT_EQ(e->change, cases[i].change);
    }
  }
  // The rate counts only while no level is exceeded, and must exceed its
  // level: 0.06 a day (15 thousandths in six hours) and exactly 0.05 (25 in
  // twelve hours).
  const auto rateState = [](int64_t span, int64_t from, int64_t to) {
    SensorTrack t;
    // Both readings of the first two calls stay at or below 50, under amber at 100, which leaves
    // the rate alone to decide. The third call has the same slope as the first, but 250 is past
    // red at 200 and the level wins.
    const SensorSettings s = Levels(0.1, 0.2, 0.05);
    (void)t.Observe(s, At(1, from, 0, 0, 0), RateOptions{});
    (void)t.Observe(s, At(2, to, 0, 0, span), RateOptions{});
    return t.Shown();
  };
  EXPECT_EQ(rateState(6 * kHour, 35, 50), AlarmState::kRate);
  EXPECT_EQ(rateState(12 * kHour, 25, 50), AlarmState::kNormal);
  EXPECT_EQ(rateState(6 * kHour, 235, 250), AlarmState::kRed);
}

TEST(AlarmEvaluation, ACreepSetsTheRateStateOnceTheWindowIsLongEnough) {
  AlarmEvaluator ev;  // a day's window, six hours at least
  ev.SetAllSettings({Levels(std::nullopt, std::nullopt, 0.05)});
  // 0.01 per hour (0.24 per day) on Y, one reading every ten minutes.
  std::vector<std::string> events;
  // Integer division rounds down to whole thousandths: 10 minutes gives 1, 20 gives 3, and 360
  // gives 60. The slope is therefore slightly stepped but far above the 0.05 a day level.
  const auto creep = [](int64_t t) { return t / kMinute * 10 / 60; };  // thousandths
  int64_t t = 0;
  for (; t < 7 * kHour; t += 10 * kMinute) {
    if (auto e = ev.Observe(At(t / kMinute + 1, 0, creep(t), 0, t))) {
      events.push_back(Describe(e) + " @" + std::to_string(t / kMinute));
    }
  }
  ASSERT_EQ(events.size(), 1u);
  // The first 12 characters end before the reading number, so the test does not depend on the
  // exact change in the text.
  EXPECT_EQ(events[0].substr(0, 12), "normal>rate ");
  EXPECT_EQ(events[0].substr(events[0].find('@')), "@360");  // exactly six hours in
  EXPECT_EQ(ev.State(7), AlarmState::kRate);
  // Then it stops: once the creeping hours leave the day's window, back to normal.
  const int64_t lastY = creep(t - 10 * kMinute);
  std::optional<AlarmEvent> back;
  // The limit of 32 hours exceeds the day's window, leaving time for the creeping samples to drop
  // out. If no event comes, the loop still ends and the assertion below fails.
  for (int64_t u = t; u < t + 32 * kHour && !back; u += 10 * kMinute) {
    back = ev.Observe(At(u / kMinute + 1, 0, lastY, 0, u));
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, AlarmState::kRate);
  EXPECT_EQ(back->to, AlarmState::kNormal);
}

TEST(RateWindow, NeedsTheMinimumSpanAndIgnoresOlderSamples) {
  RateWindow w(RateOptions{24 * kHour, 6 * kHour, kMinute});
  w.Add(At(1, 0, 0, 0, 0));
  EXPECT_FALSE(w.PerDay());
  // One millisecond short of the minimum span, so there is still no rate, however large the
  // change.
  w.Add(At(2, 100, 0, 0, 6 * kHour - 1));
  EXPECT_FALSE(w.PerDay());
  w.Add(At(3, 100, 0, 0, 6 * kHour));  // same minute: averaged with the previous one
  ASSERT_TRUE(w.PerDay());
  // 100 thousandths in six hours, a quarter of a day, is 0.4 a day. The tolerance leaves room for
  // the averaging of samples.
  EXPECT_NEAR(*w.PerDay(), 0.1 * 4, 1e-3);
  w.Add(At(4, 5000, 0, 0, kHour));  // older than the newest minute: ignored
  EXPECT_NEAR(*w.PerDay(), 0.1 * 4, 1e-3);
}

TEST(AlarmEvaluation, SettingsChangesAndRestoredStatesGiveEvents) {
  AlarmEvaluator ev;
  ev.SetAllSettings({Levels(0.2, 0.35)});
  ASSERT_EQ(Describe(ev.Observe(At(1, 400, 0, 0))), "normal>red #1 400");
  // A new baseline at the sensor's present position clears it at once.
  SensorSettings moved = Levels(0.2, 0.35);
  moved.baseline = Baseline{400, 0, 0};
  // New settings take effect on the state through Reevaluate(), which judges the last reading
  // again and returns the event. Reading 1 at 400 against the new baseline of 400 is a change of
  // 0, hence "#1 0".
  ev.SetSettings(7, moved);
  EXPECT_EQ(Describe(ev.Reevaluate(7)), "red>normal #1 0");
  // Settings removed while red: normal without waiting for a reading.
  ASSERT_EQ(Describe(ev.Observe(At(2, 900, 0, 0))), "normal>red #2 500");
  ev.SetSettings(7, std::nullopt);
  // With the settings gone there is no baseline either, so the change is reported as 0 while the
  // event still names the last reading.
  EXPECT_EQ(Describe(ev.Reevaluate(7)), "red>normal #2 0");

  // The present view: sensors with settings, and any left in a state.
  ev.SetSettings(7, Levels(0.2, 0.35));
  ev.SetSettings(3, Levels(0.2, 0.35));
  ASSERT_EQ(Describe(ev.Observe(At(4, 260, 0, 0))), "normal>amber #4 260");
  ev.RestoreState(12, AlarmState::kRed);  // no settings, still red
  ev.Observe(AlarmReading{5, 13, 1, 1, 1, 0});  // no settings, normal: not listed
  std::vector<std::string> states;
  for (const SensorState& st : ev.States()) {
    states.push_back(std::to_string(st.sensorID) + " " + std::string(AlarmStateName(st.state)) +
                     " " + (st.change ? std::to_string(*st.change) : "-") + " " +
                     (st.readingID ? std::to_string(*st.readingID) : "-"));
  }
  // The list is in order of sensor ID, although 7 was set before 3. Sensor 3 has settings but no
  // reading, and sensor 12 has a restored state only, so both lack a change and a reading ID.
  EXPECT_EQ(states, (std::vector<std::string>{"3 normal - -", "7 amber 260 4", "12 red - -"}));

  // After a restart the last state comes from the history.
  AlarmEvaluator restarted;
  restarted.SetAllSettings({Levels(0.2, 0.35)});
  restarted.RestoreState(7, AlarmState::kRed);
  restarted.RestoreState(8, AlarmState::kAmber);  // its settings are gone
  // Reading 500 is red and the restored state is red, so a restart does not repeat the event.
  EXPECT_EQ(Describe(restarted.Observe(At(3, 500, 0, 0))), "-");
  // Sensor 8 has neither settings nor a reading, so its event carries no reading ID.
  EXPECT_EQ(Describe(restarted.Reevaluate(8)), "amber>normal #none 0");
  EXPECT_EQ(restarted.State(8), AlarmState::kNormal);
}

// One episode: settings, the Y values of readings 1, 2, ... ten seconds
// apart, and the events they give, each "from>to @reading since@reading axis
// change" (change in thousandths, signed, of the event's axis).
struct Episode {
  const char* name;
  // Band in whole units, the same for both levels; empty means 5% of each level.
  std::optional<double> hysteresis;
  // Consecutive readings needed to raise a state; when empty, the first one is enough.
  std::optional<int64_t> hold;
  std::vector<int64_t> y;
  std::vector<std::string> events;
  AlarmState last;
};

std::string DescribeEpisodeEvent(const AlarmEvent& e) {
  std::string out = std::string(AlarmStateName(e.from)) + ">" + std::string(AlarmStateName(e.to)) +
                    " @" + (e.readingID ? std::to_string(*e.readingID) : "-");
  // The start of an episode is printed for alarm states only; an event back to normal ends one and
  // has no start to show.
  if (e.to != AlarmState::kNormal) {
    out += " since@" + (e.sinceReadingID ? std::to_string(*e.sinceReadingID) : "-");
  }
  if (e.axis && e.changes) {
    const int64_t v = *e.axis == AlarmAxis::kX   ? e.changes->x
                      : *e.axis == AlarmAxis::kY ? e.changes->y
                                                 : e.changes->z;
    out += " " + std::string(AlarmAxisName(*e.axis)) + std::to_string(v);
  }
  return out;
}

// With the default band amber ends below 190 and red below 332.5, so 190 keeps amber and 189 ends
// it; an explicit 0.05 moves the amber limit to 150. With hold 3, the 199 in 201, 199, 202, 203,
// 204 breaks the run, so amber comes at reading 5, counted from reading 3. A red reading also
// counts towards amber: 250, 400, 400 raises amber at the third, and one more 400 completes the
// three for red.
TEST(AlarmEpisodes, HysteresisAndHoldGiveOneEventPerEpisode) {
  // Amber at 0.2, red at 0.35; the default band is 5% of each level (0.01 and 0.0175).
  const Episode episodes[] = {
      {"a step up stays red", {}, {}, {0, 2, 1, 400, 401, 399, 402},
       {"normal>red @4 since@4 y400"}, AlarmState::kRed},
      {"a spike leaves both its events", {}, {}, {0, 1, 500, 2, 0},
       {"normal>red @3 since@3 y500", "red>normal @4 y2"}, AlarmState::kNormal},
      {"sitting at the amber level does not chatter", {}, {},
       {199, 201, 198, 202, 195, 205, 199, 201, 200, 196, 203, 199},
       {"normal>amber @2 since@2 y201"}, AlarmState::kAmber},
      {"leaving takes a fall below the band", {}, {}, {201, 191, 190, 189, 195, 201},
       {"normal>amber @1 since@1 y201", "amber>normal @4 y189", "normal>amber @6 since@6 y201"},
       AlarmState::kAmber},
      {"an explicit hysteresis", 0.05, {}, {210, 160, 151, 150, 149, 200},
       {"normal>amber @1 since@1 y210", "amber>normal @5 y149", "normal>amber @6 since@6 y200"},
       AlarmState::kAmber},
      {"a creep passes amber, then red", {}, {},
       {0, 50, 100, 150, 199, 200, 250, 300, 349, 350, 360},
       {"normal>amber @6 since@6 y200", "amber>red @10 since@10 y350"}, AlarmState::kRed},
      {"falling from red lands on amber, since its first amber reading", {}, {},
       {100, 250, 400, 420, 300, 250},
       {"normal>amber @2 since@2 y250", "amber>red @3 since@3 y400", "red>amber @5 since@2 y300"},
       AlarmState::kAmber},
      {"hold 3 raises on the third reading, since the first", {}, 3,
       {201, 199, 202, 203, 204, 205},
       {"normal>amber @5 since@3 y204"}, AlarmState::kAmber},
      {"hold 3 keeps a single spike out", {}, 3, {0, 500, 0, 0, 0}, {}, AlarmState::kNormal},
      {"hold 3: amber readings count towards amber while red is pending", {}, 3,
       {250, 400, 400, 400},
       {"normal>amber @3 since@1 y400", "amber>red @4 since@2 y400"}, AlarmState::kRed},
      {"hold 2: leaving is at once", {}, 2, {400, 400, 0},
       {"normal>red @2 since@1 y400", "red>normal @3 x1"}, AlarmState::kNormal},
      {"a negative change is judged by its size", {}, {}, {0, -360, -340, -320},
       {"normal>red @2 since@2 y-360", "red>amber @4 since@2 y-320"}, AlarmState::kAmber},
  };
  for (const Episode& ep : episodes) {
    SCOPED_TRACE(ep.name);
    SensorSettings s = Levels(0.2, 0.35);
    s.hysteresis = ep.hysteresis;
    s.hold = ep.hold;
    AlarmEvaluator ev;
    ev.SetAllSettings({s});
    std::vector<std::string> events;
    for (size_t i = 0; i < ep.y.size(); ++i) {
      const int64_t id = static_cast<int64_t>(i) + 1;
      // X and Z stay at 1 and -1, so Y is the largest axis unless it is 0. Then X and Z tie and X
      // is named, which is why one episode ends with "x1".
      if (std::optional<AlarmEvent> e = ev.Observe(At(id, 1, ep.y[i], -1, id * 10000))) {
        events.push_back(DescribeEpisodeEvent(*e));
      }
    }
    EXPECT_EQ(events, ep.events);
    EXPECT_EQ(ev.State(7), ep.last);
  }
}

TEST(AlarmEpisodes, TheAxisIsTheLargestChangeAndEachAxisIsKept) {
  SensorSettings s = Levels(0.2, 0.35);
  s.baseline = Baseline{1000, 2000, 3000};
  AlarmEvaluator ev;
  ev.SetAllSettings({s});
  // The changes are 1100-1000=100, 1648-2000=-352 and 2990-3000=-10. Y is the largest by size, and
  // 352 is past red at 350.
  std::optional<AlarmEvent> e = ev.Observe(At(1, 1100, 1648, 2990, 10000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->axis, AlarmAxis::kY);
  EXPECT_EQ(e->changes, (AxisChanges{100, -352, -10}));
  // The single change is a size without sign; the direction is kept in the changes per axis.
  EXPECT_EQ(e->change, 352);
  const std::vector<SensorState> states = ev.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].axis, AlarmAxis::kY);
  EXPECT_EQ(states[0].changes, (AxisChanges{100, -352, -10}));
  EXPECT_EQ(states[0].since, civil::FromEpochMillis(10000));
  // Equal changes name the first axis.
  EXPECT_EQ(LargestAxis(AxisChanges{5, -5, 5}), AlarmAxis::kX);
  EXPECT_EQ(LargestAxis(AxisChanges{1, 2, -3}), AlarmAxis::kZ);
  // The size of INT64_MIN does not fit in an int64_t, so the result is capped at INT64_MAX instead
  // of overflowing.
  EXPECT_EQ(LargestChange(AxisChanges{INT64_MIN, 0, 0}), INT64_MAX);
}

TEST(AlarmEpisodes, SilenceIsAStateBetweenRateAndAmber) {
  constexpr int64_t kSecond = 1000;
  SensorSettings s = Levels(0.2, 0.35);
  // 100 readings ten seconds apart: ten times the median is 100 s, so the
  // floor of 600 s counts.
  SensorTrack t;
  int64_t last = 0;
  for (int i = 1; i <= 100; ++i) {
    last = i * 10 * kSecond;
    (void)t.Observe(s, At(i, 0, 0, 0, last), RateOptions{});
  }
  EXPECT_EQ(t.MedianIntervalMs(), 10 * kSecond);
  // The limit must be exceeded: exactly 600 s after the last reading is not yet silence, 601 s is.
  EXPECT_FALSE(t.CheckSilence(s, last, 0, last + 600 * kSecond));
  std::optional<AlarmEvent> silent = t.CheckSilence(s, last, 0, last + 601 * kSecond);
  ASSERT_TRUE(silent);
  EXPECT_EQ(std::string(AlarmStateName(silent->from)) + ">" + std::string(AlarmStateName(silent->to)),
            "normal>no_data");
  EXPECT_EQ(silent->sinceMs, last);  // silent since its last reading
  EXPECT_EQ(silent->sinceReadingID, 100);
  EXPECT_FALSE(t.CheckSilence(s, last, 0, last + 900 * kSecond));  // no second event
  EXPECT_TRUE(t.NoData());
  // Its next reading ends it.
  std::optional<AlarmEvent> back = t.Observe(s, At(101, 0, 0, 0, last + 901 * kSecond), RateOptions{});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, AlarmState::kNoData);
  EXPECT_EQ(back->to, AlarmState::kNormal);
  EXPECT_FALSE(t.NoData());

  // A red sensor that falls silent stays red, flagged.
  SensorTrack red;
  (void)red.Observe(s, At(1, 0, 500, 0, 10 * kSecond), RateOptions{});
  // Red ranks above silence, so a gap of 9990 s gives no event and the state shown stays red;
  // NoData() is what tells that the sensor is silent.
  EXPECT_FALSE(red.CheckSilence(s, 10 * kSecond, 0, 10000 * kSecond));
  EXPECT_EQ(red.Shown(), AlarmState::kRed);
  EXPECT_TRUE(red.NoData());

  // The limits: explicit seconds, off, ten median intervals, and a sensor
  // with no reading at all counted from when it was watched.
  struct Limit {
    std::optional<int64_t> noDataAfter;
    std::optional<int64_t> median;
    std::optional<int64_t> limit;
  } limits[] = {{30, {}, 30 * kSecond},
                {0, 10 * kSecond, std::nullopt},
                {{}, {}, 600 * kSecond},
                {{}, 120 * kSecond, 1200 * kSecond},
                {{}, 59 * kSecond, 600 * kSecond},
                {{}, 61 * kSecond, 610 * kSecond}};
  for (const Limit& l : limits) {
    SensorSettings ls = s;
    ls.noDataAfter = l.noDataAfter;
    EXPECT_EQ(SilenceLimitMs(ls, l.median), l.limit);
  }
  SensorSettings quick = s;
  quick.noDataAfter = 30;
  SensorTrack never;
  // This track has had no reading, so time runs from the third argument, 1000 s. At 1030 s the 30
  // s limit is just reached and not exceeded; counted from zero it would long have passed.
  EXPECT_FALSE(never.CheckSilence(quick, 0, 1000 * kSecond, 1030 * kSecond));
  std::optional<AlarmEvent> none = never.CheckSilence(quick, 0, 1000 * kSecond, 1031 * kSecond);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to, AlarmState::kNoData);
  EXPECT_FALSE(none->readingID);
  quick.noDataAfter = 0;
  SensorTrack off;
  EXPECT_FALSE(off.CheckSilence(quick, 0, 0, 1000000 * kSecond));
}

TEST(AlarmEpisodes, EventsDuringAMuteAreMarked) {
  SensorSettings s = Levels(0.2, 0.35);
  // The last field is the UTC offset in seconds, so 10:00 at +8 hours is the same instant as the
  // 02:00 built below.
  s.mutedUntil = DateTime{2027, 1, 2, 10, 0, 0, 0, 8 * 3600};  // 02:00 UTC
  const int64_t until = civil::EpochMillis(DateTime{2027, 1, 2, 2, 0, 0});
  EXPECT_EQ(civil::EpochMillis(*s.mutedUntil), until);
  AlarmEvaluator ev;
  ev.SetAllSettings({s});
  // The mute is judged by the time passed as the second argument, not by the reading's own time,
  // which lies decades earlier. Muting marks the event and does not suppress it.
  std::optional<AlarmEvent> during = ev.Observe(At(1, 0, 400, 0, 10000), until - 1);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->muted);
  // The end is exclusive: at the very millisecond of mutedUntil the mute is over.
  std::optional<AlarmEvent> after = ev.Observe(At(2, 0, 0, 0, 20000), until);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->muted);
  const std::vector<SensorState> states = ev.States(until - 1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].muted);
  EXPECT_EQ(states[0].mutedUntil, s.mutedUntil);
  EXPECT_FALSE(ev.States(until)[0].muted);
}

TEST(AlarmEpisodes, AJudgementFromTheHistoryGivesOneEventForWhatItFinds) {
  // Thirty readings: a spike (ended), then a step that lasts. Recorded: normal.
  SensorSettings s = Levels(0.2, 0.35);
  SensorTrack t;
  int count = 0;
  for (int i = 1; i <= 30; ++i) {
    const int64_t y = i == 5 ? 500 : i >= 20 ? 380 : 0;
    if (t.Observe(s, At(i, 0, y, 0, i * 10000), RateOptions{})) ++count;
  }
  // Normal to red at reading 5, back at reading 6, and red again from reading 20.
  EXPECT_EQ(count, 3);  // the spike's two events and the step's
  // Compares the recorded state with the one the track ends in and sums up the difference as one
  // event, so the spike at reading 5 leaves no trace in it.
  std::optional<AlarmEvent> e = t.TransitionFrom(AlarmState::kNormal, &s);
  ASSERT_TRUE(e);
  EXPECT_EQ(DescribeEpisodeEvent(*e), "normal>red @20 since@20 y380");
  EXPECT_EQ(e->sinceMs, 200000);
  // Recorded red already: nothing to write.
  EXPECT_FALSE(t.TransitionFrom(AlarmState::kRed, &s));
  // Recorded amber, found normal: the reading that ended it.
  SensorTrack calm;
  (void)calm.Observe(s, At(1, 0, 300, 0, 10000), RateOptions{});
  (void)calm.Observe(s, At(2, 0, 10, 0, 20000), RateOptions{});
  (void)calm.Observe(s, At(3, 0, 5, 0, 30000), RateOptions{});
  // The change is dated to reading 2, the first one below the band, not to reading 3, which was
  // the last seen and was normal too.
  std::optional<AlarmEvent> ended = calm.TransitionFrom(AlarmState::kAmber, &s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(DescribeEpisodeEvent(*ended), "amber>normal @2 y10");
}

}  // namespace
