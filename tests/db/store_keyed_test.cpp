// The store's side of exactly-once against the test database: keyed inserts,
// the replay statement that leaves stored keys alone (also when its own
// answer was lost), the stamps it writes, the database clock offset and the
// table check. Through a fault proxy, as the replay meets it after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "receipt_key.h"
#include "fault_proxy.h"
#include "spool.h"
#include "status_matchers.h"
#include "test_support.h"

using Fault = FaultProxy::Fault;
using ::testing::HasSubstr;

namespace {

// Checks that a reading with a receipt key is stored once however often it is sent. The suite puts
// one proxy in front of the database and opens the store through it. A test then arms a fault at
// the execute command, sends readings with InsertReading or InsertSpooledReadings, and counts rows
// over testDb_. The key travels inside the KeyedReading, so sending the same object again means
// sending the same key. The proxy has to exist before InitDB and must outlive CloseDB.
class StoreKeyedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDbSettings s = TestDbSettings::FromEnv();
    proxy_ = new FaultProxy(s.host, s.port);
    // The settings were read above while the variable still held the real port, which the proxy
    // needs. From here on InitDB finds the proxy's port instead.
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
    // The values are in stored units, not scaled: sensor 1 gives the column value 1000. Each call
    // draws a new key, so copy a reading to repeat it and call again to get a different one.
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
  // Three known keys and one new one: the call succeeds and returns 1, so duplicates neither fail
  // the batch nor add to the count.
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
  // The stamp's 0.75 s is cut off, not rounded; rounding would give 15:04:06.
  EXPECT_EQ(rows[0][3].value_or(""), "2026-12-20 15:04:05");
  // 32 hex digits are a key of 16 bytes.
  EXPECT_EQ(rows[0][4].value_or("").size(), 32u);
}

TEST_F(StoreKeyedTest, AReadingStoredDirectlyIsNotStoredAgainByItsReplay) {
  KeyedReading r = Reading(7);
  ASSERT_TRUE(InsertReading(r, nullptr, nullptr).ok());
  // The copy of r in the batch keeps its key, which is already in the table, so nothing is added.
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
    // Dropped: nothing was stored, so the replay adds 1. Answer lost: the row is already there, so
    // it adds 0. The insert itself reports the same failure in both cases.
    EXPECT_EQ(replay.value(), fault == Fault::kDropCommand ? 1 : 0);
  }
  EXPECT_EQ(proxy_->fired() - fired, 2);
  EXPECT_EQ(testDb_.CountRows(), 2);

  // A refusal by the server is not a connection failure.
  testDb_.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  // Starts as true so that the check below proves the call sets it to false.
  bool connectionFailed = true;
  Status s = InsertReading(Reading(10), nullptr, &connectionFailed);
  // Renamed back before the checks, so the table is restored whatever they find.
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
  // Both keys were found in the table, so 0 is a success here and not a sign of lost readings.
  EXPECT_EQ(again.value(), 0);
  EXPECT_EQ(testDb_.CountRows(), 2);
}

// The ids each row of the table has, by receipt key.
std::map<std::string, int64_t> IdsByKey(TestDb& db) {
  std::map<std::string, int64_t> ids;
  for (const TestDb::Row& row : db.Query("SELECT HEX(receipt_key), id FROM sensor_data")) {
    ids[row[0].value_or("")] = std::stoll(row[1].value_or("0"));
  }
  return ids;
}

std::string Hex(const ReceiptKey& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST_F(StoreKeyedTest, AMultiRowInsertGivesEveryRowItsOwnIdAlsoUnderConcurrency) {
  // Eight threads insert batches of 1 to 40 rows at once: every id the
  // store reports is the id of the row with that reading's key.
  constexpr int kThreads = 8, kBatches = 15;
  std::vector<std::vector<KeyedReading>> all(kThreads * kBatches);
  std::vector<std::vector<int64_t>> reported(all.size());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        const size_t at = static_cast<size_t>(t * kBatches + b);
        for (int i = 0; i < 1 + (t * 7 + b * 3) % 40; ++i) all[at].push_back(Reading(t * 100 + i));
        std::vector<const KeyedReading*> rows;
        for (const KeyedReading& r : all[at]) rows.push_back(&r);
        bool connectionFailed = true;
        if (!InsertReadings(rows, nullptr, &connectionFailed, &reported[at], std::nullopt, nullptr)
                 .ok() ||
            connectionFailed) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  const std::map<std::string, int64_t> ids = IdsByKey(testDb_);
  size_t rows = 0;
  for (size_t at = 0; at < all.size(); ++at) {
    ASSERT_EQ(reported[at].size(), all[at].size());
    for (size_t i = 0; i < all[at].size(); ++i) {
      ++rows;
      const auto it = ids.find(Hex(all[at][i].key));
      ASSERT_NE(it, ids.end());
      EXPECT_EQ(reported[at][i], it->second) << "batch " << at << " row " << i;
    }
  }
  EXPECT_EQ(static_cast<size_t>(testDb_.CountRows()), rows);
  // One row goes as the devices' one-row statement.
  EXPECT_EQ(store::KeyedInsertText(1), store::kKeyedInsertText);
}

TEST_F(StoreKeyedTest, AMultiRowInsertStoresAllOrNothing) {
  // A key already stored refuses the whole statement: a refusal, not a
  // failed connection, and none of its rows is stored.
  KeyedReading stored = Reading(1);
  ASSERT_TRUE(InsertReading(stored, nullptr, nullptr).ok());
  std::vector<KeyedReading> batch = {Reading(2), stored, Reading(3)};
  std::vector<const KeyedReading*> rows = {&batch[0], &batch[1], &batch[2]};
  bool connectionFailed = true;
  std::vector<int64_t> ids = {42};
  Status s = InsertReadings(rows, nullptr, &connectionFailed, &ids, std::nullopt, nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Duplicate"));
  EXPECT_FALSE(connectionFailed);
  EXPECT_EQ(ids, std::vector<int64_t>{42});  // untouched on failure
  EXPECT_EQ(testDb_.CountRows(), 1);

  // A lost connection leaves the outcome unknown; the replay by key settles
  // it for every row: stored once whether the statement had committed or not.
  const int fired = proxy_->fired();
  for (Fault fault : {Fault::kDropCommand, Fault::kLoseAnswer}) {
    SCOPED_TRACE(fault == Fault::kDropCommand ? "dropped" : "answer lost");
    testDb_.Truncate();
    std::vector<KeyedReading> lost = {Reading(4), Reading(5), Reading(6), Reading(7)};
    std::vector<const KeyedReading*> lostRows;
    for (const KeyedReading& r : lost) lostRows.push_back(&r);
    proxy_->Arm(FaultProxy::kStmtExecute, fault);
    connectionFailed = false;
    s = InsertReadings(lostRows, nullptr, &connectionFailed, nullptr, std::nullopt, nullptr);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(connectionFailed);
    EXPECT_EQ(testDb_.CountRows(), fault == Fault::kDropCommand ? 0 : 4);
    Result<int64_t> replay = InsertSpooledReadings(lost);
    ASSERT_TRUE(replay.ok()) << replay.status().message();
    EXPECT_EQ(replay.value(), fault == Fault::kDropCommand ? 4 : 0);
    EXPECT_EQ(testDb_.CountRows(), 4);
  }
  EXPECT_EQ(proxy_->fired() - fired, 2);
}

TEST_F(StoreKeyedTest, TheIdsOfAMultiRowInsertFollowTheDatabasesIdStep) {
  // A cluster hands ids out every auto_increment_increment: on a
  // connection with a step of 3 the store reports ids 3 apart, as stored.
  // A store of its own has that one connection only.
  Result<std::unique_ptr<Store>> other = Store::Open(std::getenv);
  ASSERT_TRUE(other.ok()) << other.status().message();
  ASSERT_THAT(other.value()->RunStatement("SET SESSION auto_increment_increment = 3", {}), IsOk());
  ASSERT_EQ(other.value()->pool().GetStats().open, 1);
  std::vector<KeyedReading> batch = {Reading(1), Reading(2), Reading(3), Reading(4)};
  std::vector<const KeyedReading*> rows;
  for (const KeyedReading& r : batch) rows.push_back(&r);
  std::vector<int64_t> ids;
  ASSERT_TRUE(other.value()->InsertReadings(rows, nullptr, nullptr, &ids, std::nullopt, nullptr).ok());
  const std::map<std::string, int64_t> stored = IdsByKey(testDb_);
  ASSERT_EQ(ids.size(), 4u);
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(ids[i], stored.at(Hex(batch[i].key)));
  EXPECT_EQ(ids[1] - ids[0], 3);
  EXPECT_EQ(other.value()->pool().GetStats().opened, 1);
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
  // Both sides are database clock minus local clock, in microseconds. The local time is taken
  // after the query returns, so that delay enters the difference; the tolerance leaves 0.2 s for
  // it.
  EXPECT_NEAR(static_cast<double>(*dbNow - local), static_cast<double>(*offset), 200'000.0);
}

TEST_F(StoreKeyedTest, TheShippedTablePassesTheCheck) {
  Status s = CheckSensorTable();
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
