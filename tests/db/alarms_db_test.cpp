// Sensor settings and the alarm history against the test database: the
// settings' round trip, the events of a spike that returns to normal, the
// active list, acknowledgement, and the state kept across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "alarms.h"
#include "db.h"
#include "sensor_settings.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

class AlarmsDbTest : public ::testing::Test {
 protected:
  // The store's connection is opened once for the suite, while testDb_ is a separate helper made
  // anew for each test.
  static void SetUpTestSuite() {
    Status s = InitDB();
    ASSERT_TRUE(s.ok()) << s.message();
  }
  static void TearDownTestSuite() { CloseDB(); }
  // Empties the tables before each test, so exact list sizes and "newest event" checks see only
  // that test's rows.
  void SetUp() override {
    ASSERT_TRUE(testDb_.connected());
    testDb_.Truncate();
    testDb_.Exec("TRUNCATE TABLE sensor_settings");
    testDb_.Exec("TRUNCATE TABLE alarm_events");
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

  // Returns null when the start fails, so callers assert the pointer before using it. The sink
  // keeps a pointer to the fixture; the tests hold the service in a local variable, which is gone
  // before the fixture is.
  std::unique_ptr<AlarmService> StartService() {
    Result<std::unique_ptr<AlarmService>> service =
        AlarmService::Start([this](const AlarmEvent& e, const SensorSettings* s) {
          // The tests read sunk_ under the same mutex. Entries look like "12:red:name", with
          // "none" when the event comes without settings.
          std::lock_guard lock(mu_);
          sunk_.push_back(std::to_string(e.id) + ":" + std::string(AlarmStateName(e.to)) + ":" +
                          (s ? s->name : "none"));
        });
    EXPECT_TRUE(service.ok()) << service.status().message();
    return service.ok() ? std::move(service.value()) : nullptr;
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

  // A change of 10 is below amber and makes no event. The next reading, -0.5, counts by its size,
  // 500, and goes from normal to red in one event without an amber one between.
  Store(*service, 7, 0.01);
  const StoredReading spike = Store(*service, 7, -0.5);
  const StoredReading back = Store(*service, 7, 0.004);
  Store(*service, 8, 9.0);  // no settings: never an alarm
  // Events must be written before the history is read, so each load in these tests follows a
  // flush.
  service->Flush();

  // Default DateTime values set no bound. The newest event comes first, so index 0 is the return
  // to normal and index 1 the spike.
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
    // The sink gets events as they happen, oldest first, which is the reverse of the history's
    // order.
    EXPECT_THAT(sunk_, ::testing::ElementsAre(std::to_string(history.value()[1].id) +
                                                  ":red:北坡 测斜仪 7",
                                              std::to_string(history.value()[0].id) +
                                                  ":normal:北坡 测斜仪 7"));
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
    // The inner scope destroys the service, so the one started later has only the database to
    // learn the state from.
    std::unique_ptr<AlarmService> service = StartService();
    ASSERT_TRUE(service);
    // Sensor 9 raises its alarm first, yet the active list starts with sensor 7. The ID taken from
    // index 0 below relies on that order.
    Store(*service, 9, 0.25);
    Store(*service, 7, 0.4);
    service->Flush();
  }
  Result<std::vector<AlarmEvent>> active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_THAT(Describe(active.value()),
              ::testing::ElementsAre("7 normal>red 400", "9 normal>amber 250"));
  const int64_t redID = active.value()[0].id;
  EXPECT_EQ(AcknowledgeAlarm(redID, "王工").value(), true);
  EXPECT_EQ(AcknowledgeAlarm(redID, "王工").value(), true);  // again: no error
  // Only two events exist, so this ID matches none, which gives false and not an error.
  EXPECT_EQ(AcknowledgeAlarm(redID + 1000, "王工").value(), false);
  Result<std::optional<AlarmEvent>> acked = LoadAlarmEvent(redID);
  ASSERT_TRUE(acked.ok() && acked.value());
  EXPECT_EQ(acked.value()->ackedBy, "王工");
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
  // The change is still 400, from the first red reading. A new event for 0.45 would show 450.
  // Sensor 9 is gone because 0.0 took it back to normal.
  EXPECT_THAT(Describe(active.value()), ::testing::ElementsAre("7 normal>red 400"));

  // A new baseline at the sensor's position clears it without a reading.
  SensorSettings moved = Levels(7);
  // The baseline uses the larger scale: the last reading, 0.45, is 450 there, so the change
  // becomes 0.
  moved.baseline = Baseline{450, 0, 0};
  ASSERT_TRUE(SaveSensorSettings(moved).ok());
  // The call passes just the sensor's ID, so the new settings have to be saved before it.
  ASSERT_TRUE(restarted->SettingsChanged(7).ok());
  restarted->Flush();
  active = LoadActiveAlarms();
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->empty());
  Result<std::vector<AlarmEvent>> history = LoadAlarmHistory(1, DateTime{}, DateTime{});
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Describe(history.value()), ::testing::ElementsAre("7 red>normal 0"));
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
