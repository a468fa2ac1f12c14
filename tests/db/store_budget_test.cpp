// The store's places for inserts: reads hold at most half the pool, and a
// reading whose insert cannot start within a second goes to the spool
// without the database being taken for down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "db.h"
#include "ingest.h"
#include "spool.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One store, spool and ingest serve the whole suite, and the spool replays through the same store
// whose pool the tests fill. A test that holds every lease therefore holds back the direct insert
// and the replay alike. Leases must be given back before a replay is expected.
class StoreBudgetTest : public StoreFixture {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so it needs this writable buffer, and dir holds
    // the real path only after the call.
    static std::string dir = "/tmp/vantrel-budget-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    StoreFixture::SetUpTestSuite();
    Store& store = *ProcessStore();
    SpoolOptions options;
    options.dir = dir;
    options.insertBatch = [&store](const std::vector<KeyedReading>& b) {
      return store.InsertSpooledReadings(b);
    };
    options.probe = [&store] { return store.Ping(); };
    Result<std::unique_ptr<Spool>> opened = Spool::Open(std::move(options));
    ASSERT_THAT(opened, IsOk());
    spool_ = std::move(opened.value());
    ingest_ = std::make_unique<Ingest>(store, spool_.get(), StoredHook());
  }
  static void TearDownTestSuite() {
    // Reverse of the setup: ingest was given a raw pointer to the spool, and the spool's callbacks
    // hold a reference to the store, so each goes before what it uses.
    ingest_.reset();
    spool_.reset();
    StoreFixture::TearDownTestSuite();
  }
  static std::optional<StoredReading> StoreReading(int64_t sensor, double x, double y, double z) {
    return ingest_->Save(sensor, x, y, z);
  }
  static std::optional<SpoolCounters> GetSpoolCounters() { return spool_->Counters(); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
  }
  // The leases stay taken for as long as they sit in `out`. A failed ASSERT leaves only this
  // function, so the caller then goes on with fewer leases than it asked for.
  static void Take(PoolUse use, int n, std::vector<ConnectionLease>& out) {
    for (int i = 0; i < n; ++i) {
      Result<ConnectionLease> l = db->Acquire(use);
      ASSERT_THAT(l, IsOk());
      out.push_back(std::move(l.value()));
    }
  }

  static inline std::unique_ptr<Spool> spool_;
  static inline std::unique_ptr<Ingest> ingest_;
};

TEST_F(StoreBudgetTest, ReadsHoldingTheirWholeShareDoNotDelayAReading) {
  // Integer division: a pool of 10 gives reads 5 places.
  ASSERT_EQ(db->GetStats().queryLimit, db->GetStats().maxOpen / 2);
  std::vector<ConnectionLease> reads;
  Take(PoolUse::kQuery, db->GetStats().queryLimit, reads);

  const Clock::time_point started = Clock::now();
  std::optional<StoredReading> stored = StoreReading(7, 0.123, -1.5, 2.0);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(stored.has_value()) << "the reading went to the spool";
  // Kept under the one second an insert may wait, so a reading that got its place only at the last
  // moment fails here.
  EXPECT_LT(took, milliseconds(900));
  EXPECT_EQ(stored->X, 123);
  EXPECT_EQ(testDb().CountRows(), 1);
}

TEST_F(StoreBudgetTest, AReadingThatCannotStartWithinASecondIsSpooledAndTheDatabaseStaysUp) {
  // The counters run on through the suite, so the checks compare against this snapshot.
  const SpoolCounters before = GetSpoolCounters().value();
  std::vector<ConnectionLease> leases;
  Take(PoolUse::kQuery, db->GetStats().queryLimit, leases);
  // Inserts take what the reads' share leaves, for example 5 and 5 of 10, so no connection is free
  // for the reading below.
  Take(PoolUse::kInsert, db->GetStats().maxOpen - db->GetStats().queryLimit, leases);

  const Clock::time_point started = Clock::now();
  std::optional<StoredReading> stored = StoreReading(8, 1.0, 2.0, 3.0);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(stored.has_value());
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(2500));  // the bound plus the spool's sync
  SpoolCounters now = GetSpoolCounters().value();
  EXPECT_EQ(now.spooled, before.spooled + 1);
  EXPECT_FALSE(now.databaseDown);  // a busy pool is no failed database

  // The replay takes the reading once a connection is free, in the inserts'
  // places, though reads still hold theirs.
  leases.pop_back();
  // The replay is not started by a call from here, so its counter is polled.
  ASSERT_TRUE(WaitUntil([&] { return GetSpoolCounters()->replayed == before.replayed + 1; },
                        seconds(10)));
  EXPECT_EQ(testDb().CountRows(), 1);
  EXPECT_FALSE(GetSpoolCounters()->databaseDown);
}

}  // namespace
