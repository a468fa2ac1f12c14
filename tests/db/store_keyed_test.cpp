// The store's side of exactly-once against the test database: keyed inserts,
// the replay statement that leaves stored keys alone (also when its own
// answer was lost), the stamps it writes, the database clock offset and the
// table check. Through a fault proxy, as the replay meets it after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "db.h"
#include "receipt_key.h"
#include "fault_proxy.h"
#include "spool.h"
#include "test_support.h"

using Fault = FaultProxy::Fault;
using ::testing::HasSubstr;

namespace {

class StoreKeyedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDbSettings s = TestDbSettings::FromEnv();
    proxy_ = new FaultProxy(s.host, s.port);
    setenv("VANTREL_DB_PORT", std::to_string(proxy_->port()).c_str(), 1);
    Status st = InitDB();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void TearDownTestSuite() {
    CloseDB();
    delete proxy_;
  }
  void SetUp() override {
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(testDb_.connected());
    testDb_.Truncate();
  }
  static KeyedReading Reading(int64_t sensor, int64_t stampMicros = 0) {
    KeyedReading r;
    r.sensorID = sensor;
    r.x = 1000 * sensor;
    r.y = -5;
    r.z = 0;
    r.key = NewReceiptKey();
    r.stampMicros = stampMicros;
    return r;
  }

  static FaultProxy* proxy_;
  TestDb testDb_;
};
FaultProxy* StoreKeyedTest::proxy_ = nullptr;

TEST_F(StoreKeyedTest, ReplayStoresEachKeyOnceAndCountsOnlyNewRows) {
  // 2026-12-20 15:04:05.75 on the database's clock: stored as whole seconds.
  const int64_t stamp = 1'797'779'045'750'000;
  std::vector<KeyedReading> batch = {Reading(1, stamp), Reading(2, stamp), Reading(3, stamp)};
  Result<int64_t> first = InsertSpooledReadings(batch);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first.value(), 3);
  Result<int64_t> again = InsertSpooledReadings(batch);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again.value(), 0);
  batch.push_back(Reading(4, stamp));
  Result<int64_t> mixed = InsertSpooledReadings(batch);
  ASSERT_TRUE(mixed.ok()) << mixed.status().message();
  EXPECT_EQ(mixed.value(), 1);
  EXPECT_EQ(testDb_.CountRows(), 4);
  auto rows = testDb_.Query(
      "SELECT sensor_id, x_value, y_value, timestamp, HEX(receipt_key) FROM sensor_data "
      "ORDER BY sensor_id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1].value_or(""), "1000");
  EXPECT_EQ(rows[0][2].value_or(""), "-5");
  EXPECT_EQ(rows[0][3].value_or(""), "2026-12-20 15:04:05");
  EXPECT_EQ(rows[0][4].value_or("").size(), 32u);
}

TEST_F(StoreKeyedTest, AReadingStoredDirectlyIsNotStoredAgainByItsReplay) {
  KeyedReading r = Reading(7);
  ASSERT_TRUE(InsertReading(r, nullptr, nullptr).ok());
  Result<int64_t> replay = InsertSpooledReadings({r});
  ASSERT_TRUE(replay.ok()) << replay.status().message();
  EXPECT_EQ(replay.value(), 0);
  EXPECT_EQ(testDb_.CountRows(), 1);
}

TEST_F(StoreKeyedTest, AnUnknownOutcomeIsReportedAsAConnectionFailure) {
  const int fired = proxy_->fired();
  for (Fault fault : {Fault::kDropCommand, Fault::kLoseAnswer}) {
    SCOPED_TRACE(fault == Fault::kDropCommand ? "dropped" : "answer lost");
    KeyedReading r = Reading(fault == Fault::kDropCommand ? 8 : 9);
    proxy_->Arm(FaultProxy::kStmtExecute, fault);
    bool connectionFailed = false;
    Status s = InsertReading(r, nullptr, &connectionFailed);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("Lost connection"));
    EXPECT_TRUE(connectionFailed);
    // What the replay does next: the key decides, whatever happened.
    Result<int64_t> replay = InsertSpooledReadings({r});
    ASSERT_TRUE(replay.ok()) << replay.status().message();
    EXPECT_EQ(replay.value(), fault == Fault::kDropCommand ? 1 : 0);
  }
  EXPECT_EQ(proxy_->fired() - fired, 2);
  EXPECT_EQ(testDb_.CountRows(), 2);

  // A refusal by the server is not a connection failure.
  testDb_.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  bool connectionFailed = true;
  Status s = InsertReading(Reading(10), nullptr, &connectionFailed);
  testDb_.Exec("RENAME TABLE sensor_data_away TO sensor_data");
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("doesn't exist"));
  EXPECT_FALSE(connectionFailed);
}

TEST_F(StoreKeyedTest, AReplayWhoseAnswerWasLostIsHarmlessToRepeat) {
  std::vector<KeyedReading> batch = {Reading(1), Reading(2)};
  proxy_->Arm(FaultProxy::kStmtExecute, Fault::kLoseAnswer);
  Result<int64_t> lost = InsertSpooledReadings(batch);
  EXPECT_FALSE(lost.ok());
  EXPECT_EQ(testDb_.CountRows(), 2);  // it committed
  Result<int64_t> again = InsertSpooledReadings(batch);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again.value(), 0);
  EXPECT_EQ(testDb_.CountRows(), 2);
}

TEST_F(StoreKeyedTest, TheClockOffsetMatchesTheDatabasesClock) {
  std::optional<int64_t> offset = DatabaseClockOffset();
  ASSERT_TRUE(offset.has_value());
  auto rows = testDb_.Query("SELECT NOW(6)");
  ASSERT_EQ(rows.size(), 1u);
  const int64_t local = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::optional<int64_t> dbNow = store::ParseClockReading(rows[0][0].value_or(""));
  ASSERT_TRUE(dbNow.has_value()) << rows[0][0].value_or("");
  EXPECT_NEAR(static_cast<double>(*dbNow - local), static_cast<double>(*offset), 200'000.0);
}

TEST_F(StoreKeyedTest, TheShippedTablePassesTheCheck) {
  Status s = CheckSensorTable();
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
