// The group commit with a fake insert in place of the database: a lone
// reading goes at once on its own thread; readings that arrive while the
// statements run share the next one, oldest first; every reading gets its
// own outcome exactly once (also when one row of a batch fails, when the
// insert throws, and under many threads); a reading that no statement took
// by its start-by time, or that waits while the database is marked down,
// leaves the queue and is never inserted afterwards.
#include "group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Kind = RowOutcome::Kind;
using Clock = std::chrono::steady_clock;

KeyedReading Reading(int64_t sensor) {
  KeyedReading r;
  r.sensorID = sensor;
  r.x = sensor * 10;
  return r;
}

// A stand-in for the database: records every statement's sensors and the
// thread that ran it, stores each row with the id 1000 + its sensor, fails
// the rows of the sensors in `failing`, and blocks statements while held.
class FakeInsert {
 public:
  void operator()(const GroupCommit::Rows& rows, GroupCommit::TimePoint,
                  std::vector<RowOutcome>& outcomes) {
    const int now = ++running_;
    int seen = maxRunning_.load();
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(mu_);
      std::vector<int64_t> sensors;
      for (const KeyedReading* r : rows) sensors.push_back(r->sensorID);
      statements_.push_back(sensors);
      threads_.push_back(std::this_thread::get_id());
      cv_.wait(lock, [&] { return holds_ == 0; });
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (failing_.count(rows[i]->sensorID)) {
        outcomes[i] = RowOutcome{Kind::kFailed, 0, Status::Error("refused")};
      } else {
        outcomes[i] = RowOutcome{Kind::kStored, 1000 + rows[i]->sensorID, Status::Ok()};
      }
    }
    --running_;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holds_ = 0;
    }
    cv_.notify_all();
  }
  std::vector<std::vector<int64_t>> Statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  size_t StatementCount() {
    std::lock_guard lock(mu_);
    return statements_.size();
  }
  int MaxRunning() const { return maxRunning_.load(); }
  std::set<int64_t> failing_;  // set before any statement runs

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holds_ = 0;
  std::vector<std::vector<int64_t>> statements_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
};

GroupCommit::Insert Use(FakeInsert& fake) {
  return [&fake](const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                 std::vector<RowOutcome>& outcomes) { fake(rows, startBy, outcomes); };
}

// Submits a reading of `sensor` on a thread of its own; the outcome is in
// `out` once joined.
struct Submitter {
  Submitter(GroupCommit& g, int64_t sensor, Clock::duration wait = 30s)
      : reading(Reading(sensor)),
        thread([this, &g, wait] { out = g.Submit(reading, Clock::now() + wait); }) {}
  ~Submitter() {
    if (thread.joinable()) thread.join();
  }
  KeyedReading reading;
  RowOutcome out;
  std::thread thread;
};

TEST(GroupCommitTest, ALoneReadingGoesAtOnceOnItsOwnThread) {
  FakeInsert fake;
  GroupCommit g(Use(fake), 2, 100);
  const KeyedReading r = Reading(7);
  const RowOutcome o = g.Submit(r, Clock::now() + 30s);
  EXPECT_EQ(o.kind, Kind::kStored);
  EXPECT_EQ(o.id, 1007);
  ASSERT_EQ(fake.Statements(), (std::vector<std::vector<int64_t>>{{7}}));
  EXPECT_EQ(fake.Threads().front(), std::this_thread::get_id());

  // With one statement running and a place free, the next reading does not
  // wait for the first to end nor for company.
  fake.Hold();
  Submitter first(g, 1);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 2; }));
  Submitter second(g, 2);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 3; }));
  EXPECT_EQ(g.GetStats().running, 2);
  fake.Release();
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(first.out.id, 1001);
  EXPECT_EQ(second.out.id, 1002);
  const GroupCommit::Stats s = g.GetStats();
  EXPECT_EQ(s.statements, 3u);
  EXPECT_EQ(s.rows, 3u);
  EXPECT_EQ(s.largest, 1u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.running, 0);
}

TEST(GroupCommitTest, ReadingsQueuedWhileTheStatementsRunShareTheNextInArrivalOrder) {
  FakeInsert fake;
  GroupCommit g(Use(fake), 1, 3);
  fake.Hold();
  Submitter running(g, 1);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 1; }));
  // Five arrive one after the other while the first statement runs; at most
  // three go in one statement.
  std::vector<std::unique_ptr<Submitter>> queued;
  for (int64_t sensor = 2; sensor <= 6; ++sensor) {
    queued.push_back(std::make_unique<Submitter>(g, sensor));
    ASSERT_TRUE(WaitUntil([&] { return g.GetStats().queued == queued.size(); }));
  }
  EXPECT_EQ(fake.StatementCount(), 1u);
  fake.Release();
  running.thread.join();
  for (auto& s : queued) s->thread.join();

  EXPECT_EQ(fake.Statements(), (std::vector<std::vector<int64_t>>{{1}, {2, 3, 4}, {5, 6}}));
  EXPECT_EQ(running.out.id, 1001);
  for (auto& s : queued) {
    EXPECT_EQ(s->out.kind, Kind::kStored) << s->reading.sensorID;
    EXPECT_EQ(s->out.id, 1000 + s->reading.sensorID);
  }
  EXPECT_EQ(fake.MaxRunning(), 1);
  EXPECT_EQ(g.GetStats().largest, 3u);
}

TEST(GroupCommitTest, ARowThatFailsMidBatchFailsAloneAndEveryRowGetsItsOwnOutcome) {
  FakeInsert fake;
  fake.failing_ = {13};
  GroupCommit g(Use(fake), 1, 100);
  fake.Hold();
  Submitter running(g, 10);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 1; }));
  std::vector<std::unique_ptr<Submitter>> queued;
  for (int64_t sensor = 11; sensor <= 15; ++sensor) {
    queued.push_back(std::make_unique<Submitter>(g, sensor));
    ASSERT_TRUE(WaitUntil([&] { return g.GetStats().queued == queued.size(); }));
  }
  fake.Release();
  running.thread.join();
  for (auto& s : queued) s->thread.join();
  ASSERT_EQ(fake.Statements(), (std::vector<std::vector<int64_t>>{{10}, {11, 12, 13, 14, 15}}));
  for (auto& s : queued) {
    if (s->reading.sensorID == 13) {
      EXPECT_EQ(s->out.kind, Kind::kFailed);
      EXPECT_EQ(s->out.status.message(), "refused");
    } else {
      EXPECT_EQ(s->out.kind, Kind::kStored) << s->reading.sensorID;
      EXPECT_EQ(s->out.id, 1000 + s->reading.sensorID);
    }
  }
}

TEST(GroupCommitTest, AnInsertThatThrowsFailsItsRowsAndLeavesNoneWaiting) {
  std::atomic<int> calls{0};
  GroupCommit g(
      [&](const GroupCommit::Rows&, GroupCommit::TimePoint, std::vector<RowOutcome>&) {
        if (++calls == 1) throw std::runtime_error("boom");
      },
      1, 10);
  const KeyedReading r = Reading(1);
  const RowOutcome o = g.Submit(r, Clock::now() + 30s);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_NE(o.status.message().find("boom"), std::string::npos);
  EXPECT_EQ(g.GetStats().running, 0);
  // The place was given back: the next statement runs.
  (void)g.Submit(r, Clock::now() + 30s);
  EXPECT_EQ(calls, 2);
}

TEST(GroupCommitTest, AReadingNotTakenByItsStartByTimeLeavesAndIsNeverInserted) {
  FakeInsert fake;
  GroupCommit g(Use(fake), 1, 100);
  fake.Hold();
  Submitter running(g, 1);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 1; }));
  const auto before = Clock::now();
  Submitter late(g, 2, 100ms);
  late.thread.join();
  EXPECT_EQ(late.out.kind, Kind::kWaitTimedOut);
  EXPECT_GE(Clock::now() - before, 100ms);
  EXPECT_EQ(g.GetStats().queued, 0u);
  Submitter next(g, 3);
  ASSERT_TRUE(WaitUntil([&] { return g.GetStats().queued == 1; }));
  fake.Release();
  running.thread.join();
  next.thread.join();
  EXPECT_EQ(fake.Statements(), (std::vector<std::vector<int64_t>>{{1}, {3}}));
  EXPECT_EQ(next.out.id, 1003);
}

TEST(GroupCommitTest, WhileTheDatabaseIsDownReadingsLeaveAtOnce) {
  FakeInsert fake;
  std::atomic<bool> down{false};
  GroupCommit g(Use(fake), 1, 100, &down);
  fake.Hold();
  Submitter running(g, 1);
  ASSERT_TRUE(WaitUntil([&] { return fake.StatementCount() == 1; }));
  Submitter waiting(g, 2);
  ASSERT_TRUE(WaitUntil([&] { return g.GetStats().queued == 1; }));
  down = true;
  g.WakeAll();
  waiting.thread.join();
  EXPECT_EQ(waiting.out.kind, Kind::kDatabaseDown);
  // A reading that comes while it is down does not queue at all.
  const KeyedReading r = Reading(3);
  EXPECT_EQ(g.Submit(r, Clock::now() + 30s).kind, Kind::kDatabaseDown);
  // The running statement's reading still gets its own outcome.
  fake.Release();
  running.thread.join();
  EXPECT_EQ(running.out.kind, Kind::kStored);
  EXPECT_EQ(fake.Statements(), (std::vector<std::vector<int64_t>>{{1}}));
}

TEST(GroupCommitTest, ManyThreadsEachReadingInExactlyOneStatementAnsweredOnce) {
  FakeInsert fake;
  constexpr int kThreads = 40, kEach = 200, kMaxRows = 16, kAtOnce = 2;
  GroupCommit g(Use(fake), kAtOnce, kMaxRows);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const KeyedReading r = Reading(int64_t{t} * kEach + i);
        const RowOutcome o = g.Submit(r, Clock::now() + 30s);
        if (o.kind != Kind::kStored || o.id != 1000 + r.sensorID) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  std::map<int64_t, int> seen;
  size_t largest = 0;
  for (const auto& st : fake.Statements()) {
    largest = std::max(largest, st.size());
    for (int64_t s : st) ++seen[s];
  }
  ASSERT_EQ(seen.size(), size_t{kThreads} * kEach);
  for (const auto& [sensor, n] : seen) ASSERT_EQ(n, 1) << sensor;
  EXPECT_LE(largest, size_t{kMaxRows});
  EXPECT_LE(fake.MaxRunning(), kAtOnce);
  const GroupCommit::Stats s = g.GetStats();
  EXPECT_EQ(s.rows, uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.statements, fake.StatementCount());
  EXPECT_EQ(s.queued, 0u);
}

}  // namespace
