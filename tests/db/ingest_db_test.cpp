// The ingest against the test database: a failing spool counts as failing
// only until a reading is stored again, a spooled reading carries its moment
// of receipt on the database's clock whatever the system's clock says, and a
// replayed reading that an earlier insert had stored already counts as
// stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "db.h"
#include "fault_proxy.h"
#include "ingest.h"
#include "metrics.h"
#include "receipt_key.h"
#include "spool.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class IngestDbTest : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
    char tmpl[] = "/tmp/vantrel-ingest-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Store& store() { return *ProcessStore(); }
  // Options of a spool in the test's folder that replays into the store.
  SpoolOptions Options() {
    SpoolOptions o;
    o.dir = dir_;
    o.retryInterval = 50ms;
    Store& s = store();
    o.insertBatch = [&s](const std::vector<KeyedReading>& b) { return s.InsertSpooledReadings(b); };
    o.probe = [&s] { return s.Ping(); };
    return o;
  }
  std::unique_ptr<Spool> Open(SpoolOptions o) {
    Result<std::unique_ptr<Spool>> s = Spool::Open(std::move(o));
    EXPECT_THAT(s, IsOk());
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  // The database's clock now, in microseconds as it reads.
  int64_t DatabaseNow() {
    std::vector<TestDb::Row> rows = testDb().Query("SELECT NOW(6)");
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1 || !rows[0][0]) return 0;
    return store::ParseClockReading(*rows[0][0]).value_or(0);
  }

  // Readings of sensors 1 and 2 held up by a lock on the table in the
  // statements that may run at once, then of 660 to 667 queued behind them;
  // `beforeRelease` runs before the lock goes. The saves' results by sensor.
  std::map<int64_t, std::optional<StoredReading>> SaveHeldUpBatch(
      Ingest& ingest, const std::function<void()>& beforeRelease = {}) {
    std::map<int64_t, std::optional<StoredReading>> saved;  // each written by its own thread
    for (int64_t sensor : {1, 2, 660, 661, 662, 663, 664, 665, 666, 667}) saved[sensor];
    std::vector<std::thread> threads;
    auto save = [&](int64_t sensor) {
      threads.emplace_back(
          [&ingest, &saved, sensor] { saved.at(sensor) = ingest.Save(sensor, 1.0, -2.0, 0.5); });
    };
    testDb().Exec("LOCK TABLES sensor_data WRITE");
    save(1);
    save(2);
    const bool held = WaitUntil(
        [&] { return ingest.BatchStats().running == Ingest::kStatementsAtOnce; });
    for (int64_t sensor = 660; sensor <= 667; ++sensor) save(sensor);
    const bool queued = WaitUntil([&] { return ingest.BatchStats().queued == 8; });
    if (beforeRelease) beforeRelease();
    testDb().Exec("UNLOCK TABLES");
    for (auto& t : threads) t.join();
    EXPECT_TRUE(held && queued) << "the readings were not held up as planned";
    return saved;
  }

  std::string dir_;
};

// A full spool fails, and /healthz says so; once a reading is stored again
// (straight into the table, the spool untouched) it no longer does.
TEST_F(IngestDbTest, AFailingSpoolRecoversWhenAReadingIsStored) {
  std::atomic<bool> reachable{false};
  SpoolOptions o = Options();
  o.maxBytes = spool_format::kRecordSize;
  Store& s = store();
  o.insertBatch = [&](const std::vector<KeyedReading>& b) -> Result<int64_t> {
    if (!reachable) return Status::Error("Lost connection to server during query");
    return s.InsertSpooledReadings(b);
  };
  o.probe = [&] { return reachable ? s.Ping() : Status::Error("Can't connect to server"); };
  std::unique_ptr<Spool> spool = Open(std::move(o));
  ASSERT_NE(spool, nullptr);
  spool->MarkDown(Status::Error("Lost connection to server during query"));

  Ingest ingest(s, spool.get(), StoredHook());
  // Down: the ingest spools without an insert; the second reading finds the
  // spool full and is lost.
  EXPECT_FALSE(ingest.Save(5, 1.0, 2.0, 3.0).has_value());
  EXPECT_FALSE(spool->Counters().failing);
  EXPECT_FALSE(ingest.Save(6, 1.0, 2.0, 3.0).has_value());
  ASSERT_TRUE(spool->Counters().failing);
  EXPECT_EQ(spool->Counters().lost, 1);

  // The database answers again: the replay empties the spool, and the next
  // reading goes straight into the table.
  reachable = true;
  ASSERT_TRUE(WaitUntil([&] { return !spool->down() && spool->Counters().length == 0; }, 10s));
  EXPECT_TRUE(spool->Counters().failing);  // nothing taken since the loss yet
  ASSERT_TRUE(ingest.Save(7, 1.0, 2.0, 3.0).has_value());
  EXPECT_FALSE(spool->Counters().failing);
  EXPECT_EQ(testDb().CountRows(), 2);
}

// The system's clock stepped an hour ahead: a spooled reading is still
// stamped with the database's present time.
TEST_F(IngestDbTest, ASpooledReadingIsStampedFromTheMonotonicClock) {
  struct SteppedClock : ClockSource {
    std::chrono::system_clock::time_point Now() override {
      return std::chrono::system_clock::now() + 1h;
    }
  } stepped;
  std::mutex mu;
  std::vector<KeyedReading> tried;  // guarded by mu
  SpoolOptions o = Options();
  o.insertBatch = [&](const std::vector<KeyedReading>& b) -> Result<int64_t> {
    std::lock_guard lock(mu);
    tried.insert(tried.end(), b.begin(), b.end());
    return Status::Error("Lost connection to server during query");
  };
  o.probe = [] { return Status::Error("Lost connection to server during query"); };
  std::unique_ptr<Spool> spool = Open(std::move(o));
  ASSERT_NE(spool, nullptr);
  spool->MarkDown(Status::Error("Lost connection to server during query"));

  Ingest ingest(store(), spool.get(), StoredHook(), stepped);
  const int64_t before = DatabaseNow();
  EXPECT_FALSE(ingest.Save(9, 1.0, 2.0, 3.0).has_value());
  const int64_t after = DatabaseNow();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !tried.empty();
      },
      10s));
  std::lock_guard lock(mu);
  // Within the database's clock readings around the save, with a second's
  // margin for the readings' own round trips.
  EXPECT_GE(tried.front().stampMicros, before - 1'000'000);
  EXPECT_LE(tried.front().stampMicros, after + 1'000'000);
}

// A reading whose insert committed though its answer was lost is spooled;
// the replay finds it stored. It is in the table once, and counted once.
TEST_F(IngestDbTest, AReplayedReadingFoundStoredCountsAsStored) {
  KeyedReading r;
  r.sensorID = 11;
  r.x = 1000;
  r.key = NewReceiptKey();
  r.stampMicros = DatabaseNow();
  ASSERT_THAT(store().InsertReading(r, nullptr, nullptr, nullptr, std::nullopt, nullptr), IsOk());

  std::mutex mu;
  int handed = 0;  // guarded by mu
  SpoolOptions o = Options();
  o.onReplayed = ReplayedHook(store(), [&](const StoredReading& s, int64_t, int64_t) {
    std::lock_guard lock(mu);
    if (s.SensorID == 11) ++handed;
  });
  const uint64_t storedBefore = metrics::Server().readingsStored.Value();
  std::unique_ptr<Spool> spool = Open(std::move(o));
  ASSERT_NE(spool, nullptr);
  ASSERT_TRUE(spool->Append(r).ok());
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().replayed == 1; }, 10s));
  EXPECT_EQ(spool->Counters().alreadyStored, 1);
  EXPECT_EQ(testDb().CountRows(), 1);
  EXPECT_EQ(metrics::Server().readingsStored.Value(), storedBefore + 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(handed, 1);
}

// Readings that arrive while the inserts are held up go together in one
// statement. The database refuses one of them (a trigger): that statement
// fails as a whole, and each of its readings is tried again by itself, so
// the refused one alone goes to the spool; every other reading is stored
// once, counted once and handed to the hook with its own row id.
TEST_F(IngestDbTest, ABadReadingFailsAloneAndItsBatchNeighboursAreStored) {
  testDb().Exec(
      "CREATE TRIGGER test_refuse_666 BEFORE INSERT ON sensor_data FOR EACH ROW BEGIN "
      "IF NEW.sensor_id = 666 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sensor 666 refused'; "
      "END IF; END");
  struct DropTrigger {
    TestDb& db;
    ~DropTrigger() { db.Exec("DROP TRIGGER IF EXISTS test_refuse_666"); }
  } dropTrigger{testDb()};
  std::unique_ptr<Spool> spool = Open(Options());
  ASSERT_NE(spool, nullptr);
  std::mutex mu;
  std::map<int64_t, std::vector<int64_t>> handed;  // sensor -> row ids; guarded by mu
  Ingest ingest(store(), spool.get(), [&](const StoredReading& r, int64_t, int64_t) {
    std::lock_guard lock(mu);
    handed[r.SensorID].push_back(r.ID);
  });
  const uint64_t storedBefore = metrics::Server().readingsStored.Value();
  const uint64_t failedBefore = metrics::Server().storeFailures.Value();

  const std::map<int64_t, std::optional<StoredReading>> saved = SaveHeldUpBatch(ingest);

  EXPECT_EQ(ingest.BatchStats().largest, 8u);
  std::map<int64_t, int64_t> ids;  // sensor -> row id in the table
  for (const TestDb::Row& row : testDb().Query("SELECT sensor_id, id FROM sensor_data")) {
    ids[std::stoll(row[0].value_or("0"))] = std::stoll(row[1].value_or("0"));
  }
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.count(666), 0u);
  EXPECT_FALSE(saved.at(666).has_value());
  EXPECT_EQ(spool->Counters().spooled, 1);
  std::lock_guard lock(mu);
  for (const auto& [sensor, row] : ids) {
    ASSERT_TRUE(saved.at(sensor).has_value()) << sensor;
    EXPECT_EQ(saved.at(sensor)->ID, row) << sensor;
    EXPECT_EQ(saved.at(sensor)->X, 1000);
    EXPECT_EQ(saved.at(sensor)->Y, -2000);
    EXPECT_EQ(saved.at(sensor)->Z, 500);
    EXPECT_EQ(handed[sensor], std::vector<int64_t>{row}) << sensor;
  }
  EXPECT_EQ(handed.count(666), 0u);
  EXPECT_EQ(metrics::Server().readingsStored.Value(), storedBefore + 9);
  EXPECT_EQ(metrics::Server().storeFailures.Value(), failedBefore + 1);
}

// The same held-up batch through a proxy that loses the answer to its
// insert: the statement committed, but the ingest cannot know. Its readings
// go to the spool with their keys, and the replay finds every one stored:
// each is in the table once, counted once and handed to the hook once.
class IngestFaultTest : public IngestDbTest {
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
    proxy_ = nullptr;
  }
  static FaultProxy* proxy_;
};
FaultProxy* IngestFaultTest::proxy_ = nullptr;

TEST_F(IngestFaultTest, ABatchWhoseAnswerIsLostIsSpooledAndStoredOnceByTheReplay) {
  std::mutex mu;
  std::map<int64_t, int> handed;  // sensor -> hook calls; guarded by mu
  const StoredHook hook = [&](const StoredReading& r, int64_t, int64_t) {
    std::lock_guard lock(mu);
    ++handed[r.SensorID];
  };
  // As the server wires them: direct and replayed readings reach one hook.
  SpoolOptions o = Options();
  o.onReplayed = ReplayedHook(store(), hook);
  std::unique_ptr<Spool> spool = Open(std::move(o));
  ASSERT_NE(spool, nullptr);
  Ingest ingest(store(), spool.get(), hook);
  const uint64_t storedBefore = metrics::Server().readingsStored.Value();

  // The two held statements were sent already: the next execution is the
  // eight readings' statement.
  const int fired = proxy_->fired();
  const std::map<int64_t, std::optional<StoredReading>> saved = SaveHeldUpBatch(
      ingest, [] { proxy_->Arm(FaultProxy::kStmtExecute, FaultProxy::Fault::kLoseAnswer); });
  EXPECT_EQ(proxy_->fired() - fired, 1);
  EXPECT_EQ(ingest.BatchStats().largest, 8u);

  EXPECT_TRUE(saved.at(1).has_value());
  EXPECT_TRUE(saved.at(2).has_value());
  for (int64_t sensor = 660; sensor <= 667; ++sensor) EXPECT_FALSE(saved.at(sensor).has_value());
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().replayed == 8; }, 20s));
  EXPECT_EQ(spool->Counters().spooled, 8);
  EXPECT_EQ(spool->Counters().alreadyStored, 8);
  std::map<int64_t, int> rows;  // sensor -> rows in the table
  for (const TestDb::Row& row : testDb().Query("SELECT sensor_id FROM sensor_data")) {
    ++rows[std::stoll(row[0].value_or("0"))];
  }
  EXPECT_EQ(rows.size(), 10u);
  for (const auto& [sensor, n] : rows) EXPECT_EQ(n, 1) << sensor;
  EXPECT_EQ(metrics::Server().readingsStored.Value(), storedBefore + 10);
  std::lock_guard lock(mu);
  EXPECT_EQ(handed.size(), 10u);
  for (const auto& [sensor, n] : handed) EXPECT_EQ(n, 1) << sensor;
}

}  // namespace
