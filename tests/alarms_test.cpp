// Alarm evaluation: level and rate states, and the events a sequence of
// readings gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alarms.h"

namespace {

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 60 * kMinute;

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

AlarmReading At(int64_t id, int64_t x, int64_t y, int64_t z, int64_t atMs = 0) {
  return AlarmReading{id, 7, x, y, z, atMs};
}

std::string Describe(const std::optional<AlarmEvent>& e) {
  if (!e) return "-";
  return std::string(AlarmStateName(e->from)) + ">" + std::string(AlarmStateName(e->to)) + " #" +
         (e->readingID ? std::to_string(*e->readingID) : "none") + " " + std::to_string(e->change);
}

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
  SensorSettings offset = Levels(0.1, 0.2);
  offset.baseline = Baseline{1000, -2000, 500};
  SensorSettings noBaseline = Levels(0.1, 0.2);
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
    AlarmEvaluation e = Evaluate(cases[i].settings, cases[i].reading, std::nullopt);
    EXPECT_EQ(e.state, cases[i].state);
    EXPECT_EQ(e.change, cases[i].change);
  }
  // The rate counts only while no level is exceeded.
  EXPECT_EQ(Evaluate(Levels(0.1, 0.2, 0.05), At(1, 50, 0, 0), 0.06).state, AlarmState::kRate);
  EXPECT_EQ(Evaluate(Levels(0.1, 0.2, 0.05), At(1, 50, 0, 0), 0.05).state, AlarmState::kNormal);
  EXPECT_EQ(Evaluate(Levels(0.1, 0.2, 0.05), At(1, 250, 0, 0), 0.06).state, AlarmState::kRed);
}

TEST(AlarmEvaluation, ACreepSetsTheRateStateOnceTheWindowIsLongEnough) {
  AlarmEvaluator ev;  // a day's window, six hours at least
  ev.SetAllSettings({Levels(std::nullopt, std::nullopt, 0.05)});
  // 0.01 per hour (0.24 per day) on Y, one reading every ten minutes.
  std::vector<std::string> events;
  const auto creep = [](int64_t t) { return t / kMinute * 10 / 60; };  // thousandths
  int64_t t = 0;
  for (; t < 7 * kHour; t += 10 * kMinute) {
    if (auto e = ev.Observe(At(t / kMinute + 1, 0, creep(t), 0, t))) {
      events.push_back(Describe(e) + " @" + std::to_string(t / kMinute));
    }
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].substr(0, 12), "normal>rate ");
  EXPECT_EQ(events[0].substr(events[0].find('@')), "@360");  // exactly six hours in
  EXPECT_EQ(ev.State(7), AlarmState::kRate);
  // Then it stops: once the creeping hours leave the day's window, back to normal.
  const int64_t lastY = creep(t - 10 * kMinute);
  std::optional<AlarmEvent> back;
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
  w.Add(At(2, 100, 0, 0, 6 * kHour - 1));
  EXPECT_FALSE(w.PerDay());
  w.Add(At(3, 100, 0, 0, 6 * kHour));  // same minute: averaged with the previous one
  ASSERT_TRUE(w.PerDay());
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
  ev.SetSettings(7, moved);
  EXPECT_EQ(Describe(ev.Reevaluate(7)), "red>normal #1 0");
  // Settings removed while red: normal without waiting for a reading.
  ASSERT_EQ(Describe(ev.Observe(At(2, 900, 0, 0))), "normal>red #2 500");
  ev.SetSettings(7, std::nullopt);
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
  EXPECT_EQ(states, (std::vector<std::string>{"3 normal - -", "7 amber 260 4", "12 red - -"}));

  // After a restart the last state comes from the history.
  AlarmEvaluator restarted;
  restarted.SetAllSettings({Levels(0.2, 0.35)});
  restarted.RestoreState(7, AlarmState::kRed);
  restarted.RestoreState(8, AlarmState::kAmber);  // its settings are gone
  EXPECT_EQ(Describe(restarted.Observe(At(3, 500, 0, 0))), "-");
  EXPECT_EQ(Describe(restarted.Reevaluate(8)), "amber>normal #none 0");
  EXPECT_EQ(restarted.State(8), AlarmState::kNormal);
}

}  // namespace
