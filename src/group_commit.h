// Group commit of device readings: readings that arrive while inserts are
// running wait in one queue and go together in the next statement, so that
// many devices share one multi-row insert and one commit. There is no
// waiting for company: a reading that finds a place free goes at once, alone
// if it is alone. The database work itself is the `Insert` given; this
// module only decides who goes with whom and hands every reading its own
// outcome, exactly once. Submit runs on every connection thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "mutex.h"
#include "readings.h"
#include "status.h"

// What became of one reading of a batch.
struct RowOutcome {
  enum class Kind {
    kStored,         // committed; `id` is its row (0 when not known)
    kFailed,         // not stored (or not known to be): `status` says why
    kAlone,          // the batch was refused as a whole: insert this reading by itself
    kWaitTimedOut,   // no statement took it before its start-by time
    kDatabaseDown,   // the database was marked down while it waited
  };
  Kind kind = Kind::kFailed;
  int64_t id = 0;
  Status status;
};

class GroupCommit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Rows = std::vector<const KeyedReading*>;
  // Inserts `rows` (oldest first) as one statement, starting by `startBy`
  // (the earliest start-by time among them), and fills `outcomes`, which
  // has one entry per row, in the same order. Runs on the thread of one of
  // the waiting readings, with no lock held.
  using Insert =
      std::function<void(const Rows& rows, TimePoint startBy, std::vector<RowOutcome>& outcomes)>;

  // At most `maxRunning` statements at once, each of at most `maxRows`
  // readings. While `*down` (may be null) is set, Submit gives up at once.
  GroupCommit(Insert insert, int maxRunning, size_t maxRows,
              const std::atomic<bool>* down = nullptr);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues `reading` and returns its outcome once a statement has taken it
  // and finished, or kWaitTimedOut when none took it by `startBy`, or
  // kDatabaseDown. A caller that finds a place free runs the statement for
  // the oldest queued readings itself, its own among them.
  RowOutcome Submit(const KeyedReading& reading, TimePoint startBy) EXCLUDES(mu_);
  // Wakes every queued reading to look at `*down` again (after it was set).
  void WakeAll() EXCLUDES(mu_);

  struct Stats {
    uint64_t statements = 0;  // statements run
    uint64_t rows = 0;        // readings they carried
    size_t largest = 0;       // the most readings in one statement
    size_t queued = 0;        // readings waiting for a statement now
    int running = 0;          // statements under way now
  };
  Stats GetStats() const EXCLUDES(mu_);

 private:
  // A reading in the queue or in a running statement; it lives on the stack
  // of its Submit, which sleeps on `word` (a futex). `queued` is guarded by
  // mu_. The statement's leader writes `outcome`, then sets kDone in `word`
  // with release order as its last access: a waiter that sees kDone returns
  // at once, without the lock, and its Waiter is gone. Other wake-ups (lead
  // now, look at the database's state) only bump `word` under mu_ while the
  // reading is queued.
  struct Waiter {
    static constexpr uint32_t kDone = 1;
    static constexpr uint32_t kWake = 2;
    const KeyedReading* reading = nullptr;
    TimePoint startBy;
    std::atomic<uint32_t> word{0};
    bool queued = true;  // no statement has taken it yet
    RowOutcome outcome;
  };
  // Takes the oldest queued readings, runs their statement with mu_
  // released and hands out the outcomes; returns with mu_ held again.
  // `self` (the caller's own reading, may be null) needs no wake-up.
  void RunBatch(const Waiter* self) REQUIRES(mu_);
  void RemoveLocked(Waiter* w) REQUIRES(mu_);
  // Wakes a queued reading to look again.
  static void WakeLocked(Waiter* w);
  bool DownNow() const { return down_ && down_->load(std::memory_order_acquire); }

  // Constant after construction.
  const Insert insert_;
  const int maxRunning_;
  const size_t maxRows_;
  const std::atomic<bool>* const down_;

  mutable Mutex mu_;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);  // oldest first
  int running_ GUARDED_BY(mu_) = 0;            // statements under way
  Stats stats_ GUARDED_BY(mu_);
};
