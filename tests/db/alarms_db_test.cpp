// Sensor settings and the alarm history against the test database: the
// settings' round trip, the events of a spike that returns to normal, the
// active list, acknowledgement, the state kept across a restart and judged
// from the stored history, silence, mute, the per-sensor sequence, the lease
// between two instances, and the audit trail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_history.h"
#include "alarms.h"
#include "db.h"
#include "json.h"
#include "sensor_settings.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

class AlarmsDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status s = InitDB();
    ASSERT_TRUE(s.ok()) << s.message();
  }
  static void TearDownTestSuite() { CloseDB(); }
  void SetUp() override {
    ASSERT_TRUE(testDb_.connected());
    testDb_.Truncate();
    testDb_.Exec("TRUNCATE TABLE sensor_settings");
    testDb_.Exec("TRUNCATE TABLE alarm_events");
    testDb_.Exec("TRUNCATE TABLE alarm_lease");
    testDb_.Exec("TRUNCATE TABLE settings_changes");
  }
  // The tests after these start servers of their own: no settings are left
  // for them to judge.
  void TearDown() override {
    testDb_.Exec("TRUNCATE TABLE sensor_settings");
    testDb_.Exec("TRUNCATE TABLE alarm_events");
    testDb_.Exec("TRUNCATE TABLE alarm_lease");
  }

  // Changes are reported as whole numbers a thousand times the reading's scale, while the levels
  // use the reading's scale. From the zero baseline, x = 0.25 gives 250, past amber (200) but
  // short of red (350); x = 0.4 gives 400 and is red.
  static SensorSettings Levels(int64_t sensor) {
    SensorSettings s;
    s.sensorID = sensor;
    s.name = "北坡 测斜仪 " + std::to_string(sensor);
    s.location = "K12+300";
    s.unit = "mm";
    s.baseline = Baseline{0, 0, 0};
    s.amber = 0.2;
    s.red = 0.35;
    return s;
  }

  // Stores a reading and hands it to the service, as the reading path does.
  StoredReading Store(AlarmService& service, int64_t sensor, double x) {
    StoredReading stored;
    // Saving comes first because it fills in the ID and time that the service's event later
    // carries.
    Status s = SaveSensorData(sensor, x, 0, 0, &stored);
    EXPECT_TRUE(s.ok()) << s.message();
    // The counter gives every reading handed over a later time than the one before.
    service.OnReadingStored(stored, ++clockMs_);
    return stored;
  }

  // A service whose timer stays out of the way (tests call Tick), once it
  // has judged the stored history.
  std::unique_ptr<AlarmService> StartService(std::string holder = "") {
    AlarmOptions options;
    options.tick = std::chrono::hours(1);
    options.holder = std::move(holder);
    Result<std::unique_ptr<AlarmService>> service = AlarmService::Start(
        [this](const AlarmEvent& e, const SensorSettings* s) {
          std::lock_guard lock(mu_);
          sunk_.push_back(std::to_string(e.id) + ":" + std::string(AlarmStateName(e.to)) + ":" +
                          (s ? s->name : "none") + ":" + std::to_string(e.sequence));
        },
        options);
    EXPECT_TRUE(service.ok()) << service.status().message();
    if (!service.ok()) return nullptr;
    EXPECT_TRUE(service.value()->WaitJudged(std::chrono::seconds(30)));
    return std::move(service.value());
  }

  std::vector<std::string> Sunk() {
    std::lock_guard lock(mu_);
    return sunk_;
  }

  // A stored reading `secondsAgo` before the database's now (Y only).
  void StoreAt(int64_t sensor, int64_t y, int64_t secondsAgo) {
    testDb_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
                 std::to_string(sensor) + ", 1, " + std::to_string(y) + ", -1, NOW() - INTERVAL " +
                 std::to_string(secondsAgo) + " SECOND)");
  }

  // Gives one line per event in the order of the list, such as "7 normal>red 500": sensor, old and
  // new state, change.
  static std::vector<std::string> Describe(const std::vector<AlarmEvent>& events) {
    std::vector<std::string> out;
    for (const AlarmEvent& e : events) {
      out.push_back(std::to_string(e.sensorID) + " " + std::string(AlarmStateName(e.from)) + ">" +
                    std::string(AlarmStateName(e.to)) + " " + std::to_string(e.change));
    }
    return out;
  }

  TestDb testDb_;
  int64_t clockMs_ = 1'700'000'000'000;
  std::mutex mu_;
  std::vector<std::string> sunk_;
};

TEST_F(AlarmsDbTest, SettingsRoundTrip) {
  SensorSettings s = Levels(7);
  s.baselineReadingID = 12;
  s.baselineTime = MakeDateTime(2026, 12, 1, 8, 30);
  s.ratePerDay = 0.05;
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  // Has nothing but an ID, and a negative one, to show that every other setting may be left out.
  SensorSettings bare;
  bare.sensorID = -3;
  ASSERT_TRUE(SaveSensorSettings(bare).ok());

  Result<std::optional<SensorSettings>> got = LoadSensorSettings(7);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got.value());
  // Refers into got, so it must not be used after got is assigned again below.
  const SensorSettings& g = *got.value();
  EXPECT_EQ(g.name, s.name);
  EXPECT_EQ(g.location, "K12+300");
  EXPECT_EQ(g.unit, "mm");
  EXPECT_EQ(g.baseline, s.baseline);
  EXPECT_EQ(g.baselineReadingID, 12);
  EXPECT_EQ(g.baselineTime, s.baselineTime);
  EXPECT_EQ(g.amber, 0.2);
  EXPECT_EQ(g.red, 0.35);
  EXPECT_EQ(g.ratePerDay, 0.05);
  EXPECT_GT(g.updated.year, 2000);

  // A baseline without a time takes the time it was set.
  s.baselineTime.reset();
  // Saving replaces the whole row: a level that is now empty has to clear the stored 0.2, not
  // leave it standing.
  s.amber.reset();
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  got = LoadSensorSettings(7);
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_TRUE(got.value()->baselineTime);
  EXPECT_FALSE(got.value()->amber);

  Result<std::vector<SensorSettings>> all = LoadAllSensorSettings();
  ASSERT_TRUE(all.ok());
  // Sensor 7 was saved twice and still counts once. The list comes in ascending order of ID, so -3
  // is first.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all.value()[0].sensorID, -3);
  EXPECT_FALSE(all.value()[0].baseline);
  // The time is filled in only along with a baseline; without one it stays empty.
  EXPECT_FALSE(all.value()[0].baselineTime);
  EXPECT_EQ(all.value()[1].sensorID, 7);

  // The value tells whether a row was removed. Deleting again is no error, just false, and loading
  // a missing sensor succeeds with an empty optional.
  EXPECT_EQ(DeleteSensorSettings(7).value(), true);
  EXPECT_EQ(DeleteSensorSettings(7).value(), false);
  got = LoadSensorSettings(7);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
}

TEST_F(AlarmsDbTest, ASpikeThatReturnsToNormalStaysInTheHistory) {
  ASSERT_TRUE(SaveSensorSettings(Levels(7)).ok());
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);

  Store(*service, 7, 0.01);
  const StoredReading spike = Store(*service, 7, -0.5);
  const StoredReading back = Store(*service, 7, 0.004);
  Store(*service, 8, 9.0);  // no settings: never an alarm
  service->Flush();

  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(100, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok()) << history.status().message();
  EXPECT_THAT(Describe(history.value()),
              ::testing::ElementsAre("7 red>normal 4", "7 normal>red 500"));
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history.value()[0].readingID, back.ID);
  EXPECT_EQ(history.value()[1].readingID, spike.ID);
  // Each event carries its reading's own time.
  Result<std::optional<SensorData>> spikeRow = GetSensorDataByID(spike.ID);
  ASSERT_TRUE(spikeRow.ok() && spikeRow.value());
  EXPECT_EQ(history.value()[1].timestamp, spikeRow.value()->Timestamp);

  Result<std::vector<AlarmEvent>> active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(sunk_, ::testing::ElementsAre(std::to_string(history.value()[1].id) +
                                                  ":red:北坡 测斜仪 7:1",
                                              std::to_string(history.value()[0].id) +
                                                  ":normal:北坡 测斜仪 7:2"));
  }

  // The bounds select by the events' times.
  Result<std::vector<AlarmEvent>> none =
      LoadAlarmHistory(100, MakeDateTime(2000, 1, 1), MakeDateTime(2000, 1, 2));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Result<std::vector<AlarmEvent>> newest = LoadAlarmHistory(1, DateTime{}, DateTime{});
  ASSERT_TRUE(newest.ok());
  EXPECT_THAT(Describe(newest.value()), ::testing::ElementsAre("7 red>normal 4"));
}

TEST_F(AlarmsDbTest, ActiveAlarmsAreAcknowledgedAndSurviveARestart) {
  ASSERT_TRUE(SaveSensorSettings(Levels(7)).ok());
  ASSERT_TRUE(SaveSensorSettings(Levels(9)).ok());
  {
    std::unique_ptr<AlarmService> service = StartService();
    ASSERT_TRUE(service);
    Store(*service, 9, 0.25);
    Store(*service, 7, 0.4);
    service->Flush();
  }
  Result<std::vector<AlarmEvent>> active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_THAT(Describe(active.value()),
              ::testing::ElementsAre("7 normal>red 400", "9 normal>amber 250"));
  const int64_t redID = active.value()[0].id;
  EXPECT_EQ(AcknowledgeAlarm(redID, "王工", std::string("已到现场")).value(), true);
  EXPECT_EQ(AcknowledgeAlarm(redID, "王工", std::string("已到现场")).value(), true);  // again: no error
  EXPECT_EQ(AcknowledgeAlarm(redID + 1000, "王工", std::nullopt).value(), false);
  Result<std::optional<AlarmEvent>> acked = LoadAlarmEvent(redID);
  ASSERT_TRUE(acked.ok() && acked.value());
  EXPECT_EQ(acked.value()->ackedBy, "王工");
  EXPECT_EQ(acked.value()->comment, "已到现场");
  EXPECT_TRUE(acked.value()->ackedAt);

  // A new service starts from the history: still red, so no new event for
  // another red reading; back to normal gives one.
  std::unique_ptr<AlarmService> restarted = StartService();
  ASSERT_TRUE(restarted);
  Store(*restarted, 7, 0.45);
  Store(*restarted, 9, 0.0);
  restarted->Flush();
  active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_THAT(Describe(active.value()), ::testing::ElementsAre("7 normal>red 400"));

  // A new baseline at the sensor's position clears it without a reading.
  SensorSettings moved = Levels(7);
  moved.baseline = Baseline{450, 0, 0};
  ASSERT_TRUE(SaveSensorSettings(moved).ok());
  ASSERT_TRUE(restarted->SettingsChanged(7).ok());
  restarted->Flush();
  active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->empty());
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(1, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Describe(history.value()), ::testing::ElementsAre("7 red>normal 0"));
}

TEST_F(AlarmsDbTest, StartUpJudgesTheStoredHistoryWithOneEventPerSensor) {
  // Sensor 102 creeps (0.13 a day on Y over 30 hours, one reading every ten
  // minutes); 203 stepped two hours ago and stays; 304 had a spike that
  // ended; 405 is red and was recorded red; 506 has no reading at all.
  SensorSettings creep = Levels(102);
  creep.amber = 5;
  creep.red = 10;
  creep.ratePerDay = 0.05;
  for (SensorSettings s : {creep, Levels(203), Levels(304), Levels(405), Levels(506)}) {
    ASSERT_TRUE(SaveSensorSettings(s).ok());
  }
  for (int64_t m = 0; m <= 30 * 60; m += 10) StoreAt(102, (30 * 60 - m) * 130 / (24 * 60), m * 60);
  for (int64_t m = 0; m <= 240; m += 10) StoreAt(203, m <= 120 ? 400 : 0, m * 60);
  for (int64_t m = 0; m <= 240; m += 10) StoreAt(304, m == 100 ? 500 : 0, m * 60);
  for (int64_t m = 0; m <= 60; m += 10) StoreAt(405, 500, m * 60);
  testDb_.Exec("INSERT INTO alarm_events (sensor_id, from_state, to_state, change_value, sequence) "
               "VALUES (405, 'normal', 'red', 500, 1)");
  // The step's first reading at the level.
  const std::vector<TestDb::Row> stepRow = testDb_.Query(
      "SELECT id, timestamp FROM sensor_data WHERE sensor_id = 203 AND y_value = 400 "
      "ORDER BY timestamp, id LIMIT 1");
  ASSERT_EQ(stepRow.size(), 1u);

  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  service->Flush();
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(100, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok()) << history.status().message();
  std::vector<std::string> events;
  for (const AlarmEvent& e : history.value()) {
    if (e.sensorID == 405) continue;
    events.push_back(std::to_string(e.sensorID) + " " + std::string(AlarmStateName(e.from)) + ">" +
                     std::string(AlarmStateName(e.to)));
  }
  // One event each, for what is found now; the ended spike is not replayed.
  std::sort(events.begin(), events.end());
  EXPECT_THAT(events, ::testing::ElementsAre("102 normal>rate", "203 normal>red"));
  for (const AlarmEvent& e : history.value()) {
    if (e.sensorID != 203) continue;
    EXPECT_EQ(e.readingID, std::stoll(*stepRow[0][0]));  // the reading that raised it
    ASSERT_TRUE(e.since);
    std::string since;
    ASSERT_TRUE(AppendJsonDateTime(since, *e.since).ok());
    std::string expected = *stepRow[0][1];
    expected[10] = 'T';
    EXPECT_EQ(since, "\"" + expected + "Z\"");
    EXPECT_EQ(e.axis, AlarmAxis::kY);
    EXPECT_EQ(e.sequence, 1);
  }
  std::map<int64_t, SensorState> states;
  for (const SensorState& st : service->States()) states[st.sensorID] = st;
  ASSERT_TRUE(states[102].ratePerDay);
  EXPECT_NEAR(*states[102].ratePerDay, 0.13, 0.01);  // known at once from the stored day
  EXPECT_EQ(states[102].state, AlarmState::kRate);
  EXPECT_EQ(states[203].state, AlarmState::kRed);
  EXPECT_EQ(states[203].axis, AlarmAxis::kY);
  EXPECT_EQ(states[304].state, AlarmState::kNormal);
  EXPECT_EQ(states[405].state, AlarmState::kRed);
  EXPECT_EQ(states[506].state, AlarmState::kNormal);  // watched from now on
  EXPECT_GE(service->GetCounters().passRows, 181 + 25 + 25 + 7);

  // Live readings go on from the judged state: still red, no new event.
  const size_t before = history->size();
  Store(*service, 405, 0.51);
  service->Flush();
  history = LoadAlarmHistory(100, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), before);

  // A settings write judges again, from the baseline reading on: a baseline
  // taken from the step's first reading clears the alarm with one event.
  SensorSettings rebased = Levels(203);
  rebased.baseline = Baseline{1, 400, -1};
  rebased.baselineReadingID = std::stoll(*stepRow[0][0]);
  Result<std::optional<SensorData>> baseRow = GetSensorDataByID(*rebased.baselineReadingID);
  ASSERT_TRUE(baseRow.ok() && baseRow.value());
  rebased.baselineTime = baseRow.value()->Timestamp;
  ASSERT_TRUE(SaveSensorSettings(rebased).ok());
  ASSERT_TRUE(service->SettingsChanged(203).ok());
  service->Flush();
  Result<std::vector<AlarmEvent>> all = LoadAlarmHistory(100, DateTime{}, DateTime{});
  ASSERT_TRUE(all.ok());
  std::vector<AlarmEvent> of203;
  for (const AlarmEvent& e : all.value()) {
    if (e.sensorID == 203) of203.push_back(e);
  }
  ASSERT_EQ(of203.size(), 2u);
  EXPECT_THAT(Describe({of203[0]}), ::testing::ElementsAre("203 red>normal 0"));
  EXPECT_EQ(of203[0].sequence, 2);
}

TEST_F(AlarmsDbTest, SilenceIsJudgedFromTheNewestStoredReading) {
  SensorSettings s = Levels(7);
  s.noDataAfter = 60;
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  StoreAt(7, 0, 300);
  StoreAt(7, 0, 120);
  // The start-up judgement finds the silence: one event, from the last reading on.
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  service->Flush();
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(10, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Describe(history.value()), ::testing::ElementsAre("7 normal>no_data 1"));
  service->Tick();  // still silent: nothing new
  service->Flush();
  EXPECT_EQ(LoadAlarmHistory(10, DateTime{}, DateTime{})->size(), 1u);
  // A reading stored by another instance (not seen here) ends it at the next tick.
  StoreAt(7, 0, 0);
  service->Tick();
  service->Flush();
  history = LoadAlarmHistory(10, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Describe(history.value()),
              ::testing::ElementsAre("7 no_data>normal 1", "7 normal>no_data 1"));
  EXPECT_THAT(Sunk(), ::testing::SizeIs(2));
}

TEST_F(AlarmsDbTest, AMutedSensorsEventsAreRecordedButNotSentUntilTheMuteEnds) {
  SensorSettings s = Levels(7);
  s.mutedUntil = MakeDateTime(2999, 1, 1);
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  Store(*service, 7, 0.5);
  service->Flush();
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(10, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE(history.value()[0].muted);
  EXPECT_TRUE(Sunk().empty());
  service->Tick();  // the mute lasts: still nothing sent
  service->Flush();
  EXPECT_TRUE(Sunk().empty());
  // The mute ends with the sensor red: its current state goes out once.
  s.mutedUntil = MakeDateTime(2000, 1, 1);
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  ASSERT_TRUE(service->SettingsChanged(7).ok());
  service->Tick();
  service->Tick();
  service->Flush();
  EXPECT_THAT(Sunk(), ::testing::ElementsAre(std::to_string(history.value()[0].id) +
                                             ":red:北坡 测斜仪 7:1"));

  // A mute set, seen by a tick, then lifted and seen by the next ticks.
  const auto muteAndLift = [&] {
    s.mutedUntil = MakeDateTime(2999, 1, 1);
    ASSERT_TRUE(SaveSensorSettings(s).ok());
    ASSERT_TRUE(service->SettingsChanged(7).ok());
    service->Tick();
    s.mutedUntil.reset();
    ASSERT_TRUE(SaveSensorSettings(s).ok());
    ASSERT_TRUE(service->SettingsChanged(7).ok());
    service->Tick();
    service->Tick();
    service->Flush();
  };
  // Over a red sensor with nothing new during it: at its end the current
  // state goes out once all the same.
  muteAndLift();
  EXPECT_THAT(Sunk(), ::testing::SizeIs(2));
  // A normal sensor whose mute ends quietly sends nothing.
  Store(*service, 7, 0.0);
  service->Flush();
  ASSERT_THAT(Sunk(), ::testing::SizeIs(3));  // red -> normal, not muted
  muteAndLift();
  EXPECT_THAT(Sunk(), ::testing::SizeIs(3));
}

TEST_F(AlarmsDbTest, OnlyTheLeaseHolderWritesAndSends) {
  ASSERT_TRUE(SaveSensorSettings(Levels(7)).ok());
  std::unique_ptr<AlarmService> first = StartService("first");
  std::unique_ptr<AlarmService> second = StartService("second");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Holder());
  EXPECT_FALSE(second->Holder());
  // Both see the red reading (say both received it); one row is written.
  const StoredReading r = Store(*first, 7, 0.5);
  second->OnReadingStored(r, clockMs_);
  first->Flush();
  second->Flush();
  EXPECT_EQ(LoadAlarmHistory(10, DateTime{}, DateTime{})->size(), 1u);
  EXPECT_THAT(Sunk(), ::testing::SizeIs(1));
  EXPECT_EQ(second->States()[0].state, AlarmState::kRed);  // its own answers still know
  // The holder goes; the other takes the work over at its next tick and
  // finds the recorded state unchanged: nothing new.
  first.reset();
  second->Tick();
  second->Flush();
  EXPECT_TRUE(second->Holder());
  EXPECT_EQ(LoadAlarmHistory(10, DateTime{}, DateTime{})->size(), 1u);
  Store(*second, 7, 0.0);
  second->Flush();
  EXPECT_THAT(Describe(LoadAlarmHistory(1, DateTime{}, DateTime{}).value()),
              ::testing::ElementsAre("7 red>normal 0"));
}

TEST_F(AlarmsDbTest, ReadingsThatReachedAnotherInstanceAreJudgedAtTheNextTick) {
  ASSERT_TRUE(SaveSensorSettings(Levels(7)).ok());
  StoreAt(7, 0, 60);
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  // Rows this instance never received: a step to red, two seconds on.
  StoreAt(7, 400, 20);
  StoreAt(7, 410, 10);
  service->Tick();
  service->Flush();
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(10, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Describe(history.value()), ::testing::ElementsAre("7 normal>red 400"));
  EXPECT_EQ(service->States()[0].state, AlarmState::kRed);
  service->Tick();  // nothing new: no second event
  service->Flush();
  EXPECT_EQ(LoadAlarmHistory(10, DateTime{}, DateTime{})->size(), 1u);
}

TEST_F(AlarmsDbTest, TheCatchUpDoesNotJudgeAReadingOfThisInstanceTwice) {
  // With hold 2 a reading counted twice would raise red on its own. The
  // service's clock for live readings (the test's) lies far behind the rows'
  // stamps, so the tick reads this instance's own reading back.
  SensorSettings s = Levels(7);
  s.hold = 2;
  ASSERT_TRUE(SaveSensorSettings(s).ok());
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  Store(*service, 7, 0.5);
  service->Tick();
  service->Flush();
  EXPECT_TRUE(LoadAlarmHistory(10, DateTime{}, DateTime{})->empty());
  // A second red reading, through another instance: now red.
  StoreAt(7, 500, 0);
  service->Tick();
  service->Flush();
  EXPECT_THAT(Describe(LoadAlarmHistory(10, DateTime{}, DateTime{}).value()),
              ::testing::ElementsAre("7 normal>red 500"));
}

TEST_F(AlarmsDbTest, SettingsWrittenThroughAnotherInstanceAreTakenAtTheNextTick) {
  ASSERT_TRUE(SaveSensorSettings(Levels(7)).ok());
  std::unique_ptr<AlarmService> service = StartService();
  ASSERT_TRUE(service);
  Store(*service, 7, 0.3);  // amber under 0.2 / 0.35
  service->Flush();
  // Another instance lowers red below the change (a second later, so the
  // row's time differs from the one cached here).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  SensorSettings lower = Levels(7);
  lower.red = 0.25;
  ASSERT_TRUE(SaveSensorSettings(lower).ok());
  service->Tick();
  service->Flush();
  EXPECT_THAT(Describe(LoadAlarmHistory(1, DateTime{}, DateTime{}).value()),
              ::testing::ElementsAre("7 amber>red 300"));
  service->Tick();  // nothing changed since: nothing new
  service->Flush();
  EXPECT_EQ(LoadAlarmHistory(10, DateTime{}, DateTime{})->size(), 2u);
}

TEST_F(AlarmsDbTest, SettingsChangesAreKeptNewestFirst) {
  SensorSettings s = Levels(7);
  ASSERT_TRUE(RecordSettingsChange(7, "admin", std::nullopt, s).ok());
  SensorSettings changed = s;
  changed.red = 0.5;
  ASSERT_TRUE(RecordSettingsChange(7, "王工", s, changed).ok());
  ASSERT_TRUE(RecordSettingsChange(7, "王工", changed, std::nullopt).ok());
  ASSERT_TRUE(RecordSettingsChange(8, "admin", std::nullopt, Levels(8)).ok());
  Result<std::vector<SettingsChange>> list = LoadSettingsChanges(7, 10);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list.value()[0].by, "王工");
  EXPECT_FALSE(list.value()[0].newJSON);  // the delete
  EXPECT_THAT(*list.value()[0].oldJSON, HasSubstr(R"("red":0.5)"));
  EXPECT_THAT(*list.value()[1].oldJSON, HasSubstr(R"("red":0.35)"));
  EXPECT_THAT(*list.value()[1].newJSON, HasSubstr(R"("red":0.5)"));
  EXPECT_EQ(list.value()[2].by, "admin");
  EXPECT_FALSE(list.value()[2].oldJSON);  // the create
  EXPECT_GT(list.value()[2].at.year, 2000);
  EXPECT_EQ(LoadSettingsChanges(7, 1)->size(), 1u);
  Result<std::string> json = EncodeSettingsChangesJSON(LoadSettingsChanges(8, 10).value());
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(json.value(), HasSubstr(R"("by":"admin",)"));
  EXPECT_THAT(json.value(), HasSubstr(R"("old":null,"new":{"sensor_id":8,)"));
}

TEST_F(AlarmsDbTest, WithoutTheTablesTheServiceDoesNotStart) {
  testDb_.Exec("RENAME TABLE alarm_events TO alarm_events_away");
  Result<std::unique_ptr<AlarmService>> service = AlarmService::Start(nullptr);
  // The table gets its name back before any assertion can leave the test, or later tests would
  // find it missing.
  testDb_.Exec("RENAME TABLE alarm_events_away TO alarm_events");
  ASSERT_FALSE(service.ok());
  EXPECT_THAT(service.status().message(), HasSubstr("alarm_events"));
}

}  // namespace
