// The store behind a proxy that breaks one connection at a chosen command:
// what is tried again, what must not be, and results cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db.h"
#include "fault_proxy.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

using ::testing::HasSubstr;
using Fault = FaultProxy::Fault;

namespace {

class StoreFaultsTest : public StoreFixture {
 protected:
  static void SetUpTestSuite() {
    TestDbSettings s = TestDbSettings::FromEnv();
    proxy_ = new FaultProxy(s.host, s.port);
    setenv("VANTREL_DB_PORT", std::to_string(proxy_->port()).c_str(), 1);
    StoreFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    StoreFixture::TearDownTestSuite();
    delete proxy_;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
    baseFired_ = proxy_->fired();
  }
  int Fired() const { return proxy_->fired() - baseFired_; }
  // Leaves `n` idle connections in the pool.
  void HaveIdle(int n) {
    std::vector<ConnectionLease> leases;
    while (static_cast<int>(leases.size()) < n) {
      Result<ConnectionLease> l = db->Acquire();
      ASSERT_THAT(l, IsOk());
      leases.push_back(std::move(l.value()));
    }
  }

  // Closes every idle connection of the pool.
  void DropIdle() {
    std::vector<ConnectionLease> leases;
    for (int idle = db->GetStats().idle; idle > 0; --idle) {
      Result<ConnectionLease> l = db->Acquire();
      ASSERT_THAT(l, IsOk());
      l->MarkBroken();
      leases.push_back(std::move(l.value()));
    }
  }

  static FaultProxy* proxy_;
  int baseFired_ = 0;
};
FaultProxy* StoreFaultsTest::proxy_ = nullptr;

TEST_F(StoreFaultsTest, StatementsWhoseConnectionDiedUnsentAreTriedAgain) {
  // A connection that dies under the prepare never ran anything.
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    testDb().Truncate();
    HaveIdle(3);
    int base = Fired();
    proxy_->Arm(FaultProxy::kStmtPrepare, Fault::kDropCommand, 0, failures);
    Status s = SaveSensorData(1, 1, 2, 3);
    EXPECT_THAT(s, IsOk());
    EXPECT_EQ(Fired() - base, failures);
    EXPECT_EQ(testDb().CountRows(), 1);

    // A read's first use on new connections: dropped at its prepare.
    DropIdle();
    HaveIdle(3);
    base = Fired();
    proxy_->Arm(FaultProxy::kStmtPrepare, Fault::kDropCommand, 0, failures);
    Result<SensorDataList> got = GetAllSensorData(10, {}, {});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got.value()->size(), 1u);
    EXPECT_EQ(Fired() - base, failures);
  }
  // Now kept prepared on the connection that answered, which is the next one
  // taken: a dead connection shows at the execution. A read runs again
  // without harm, so it is tried again all the same (on a connection where
  // it is prepared anew).
  const int base = Fired();
  proxy_->Arm(FaultProxy::kStmtExecute, Fault::kDropCommand);
  Result<SensorDataList> got = GetAllSensorData(10, {}, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got.value()->size(), 1u);
  EXPECT_EQ(Fired() - base, 1);
}

TEST_F(StoreFaultsTest, ThirdAttemptIsOnANewConnectionAndTheLast) {
  HaveIdle(3);
  const int64_t opened = db->GetStats().opened;
  proxy_->Arm(FaultProxy::kStmtPrepare, Fault::kDropCommand, 0, 2);
  ASSERT_TRUE(SaveSensorData(1, 1, 2, 3).ok());
  // Two idle connections failed and were closed; the third idle one was
  // passed over for a new connection.
  EXPECT_EQ(db->GetStats().opened, opened + 1);
  EXPECT_EQ(db->GetStats().idle, 2);

  proxy_->Arm(FaultProxy::kStmtPrepare, Fault::kDropCommand, 0, 3);
  Status s = SaveSensorData(1, 1, 2, 3);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Lost connection"));
  EXPECT_EQ(Fired(), 5);
  EXPECT_EQ(testDb().CountRows(), 1);
}

TEST_F(StoreFaultsTest, InsertThatMayHaveRunIsNeverRepeated) {
  // The execute was written and the connection died before an answer: the
  // insert may have run, so the error goes to the caller.
  proxy_->Arm(FaultProxy::kStmtExecute, Fault::kDropCommand);
  Status s = SaveSensorData(1, 1, 2, 3);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Lost connection"));
  EXPECT_EQ(Fired(), 1);
  EXPECT_EQ(testDb().CountRows(), 0);

  // Here it did run: stored once, and the lost answer is reported.
  proxy_->Arm(FaultProxy::kStmtExecute, Fault::kLoseAnswer);
  s = SaveSensorData(1, 1, 2, 3);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Fired(), 2);
  EXPECT_EQ(testDb().CountRows(), 1);

  // The pool closed the broken connections; the next call works.
  EXPECT_TRUE(SaveSensorData(1, 1, 2, 3).ok());
  EXPECT_EQ(testDb().CountRows(), 2);
}

TEST_F(StoreFaultsTest, ResultCutShortIsAnErrorWithNoList) {
  testDb().Exec(
      "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) "
      "SELECT seq, seq, -seq, 0 FROM seq_1_to_2000");
  ASSERT_EQ(testDb().CountRows(), 2000);
  // A binary row is about 55 bytes and the column descriptions take about
  // 500: a cut at 8 KiB comes after a hundred rows or so.
  proxy_->Arm(FaultProxy::kStmtExecute, Fault::kCutAnswer, 8192);
  Result<SensorDataList> all = GetAllSensorData(5000, {}, {});
  EXPECT_FALSE(all.ok());
  EXPECT_THAT(all.status().message(), HasSubstr("Lost connection"));
  EXPECT_EQ(Fired(), 1);

  // A text row of the sensor list is 5 to 9 bytes.
  proxy_->Arm(FaultProxy::kQuery, Fault::kCutAnswer, 4096);
  Result<SensorIDList> ids = GetAllSensorIDs();
  EXPECT_FALSE(ids.ok());
  EXPECT_THAT(ids.status().message(), HasSubstr("Lost connection"));
  EXPECT_EQ(Fired(), 2);

  // Whole results again once nothing breaks.
  Result<SensorDataList> again = GetAllSensorData(5000, {}, {});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again.value()->size(), 2000u);
  Result<SensorIDList> idsAgain = GetAllSensorIDs();
  ASSERT_THAT(idsAgain, IsOk());
  EXPECT_EQ(idsAgain.value()->size(), 2000u);
}

}  // namespace
