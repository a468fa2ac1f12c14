#include "group_commit.h"

#include <algorithm>
#include <exception>
#include <utility>

GroupCommit::GroupCommit(Insert insert, int maxRunning, size_t maxRows,
                         const std::atomic<bool>* down)
    : insert_(std::move(insert)),
      maxRunning_(std::max(1, maxRunning)),
      maxRows_(std::max<size_t>(1, maxRows)),
      down_(down) {}

RowOutcome GroupCommit::Submit(const KeyedReading& reading, TimePoint startBy) {
  if (DownNow()) return RowOutcome{RowOutcome::Kind::kDatabaseDown, 0, Status::Ok()};
  Waiter self;
  self.reading = &reading;
  self.startBy = startBy;
  MutexLock lock(mu_);
  queue_.push_back(&self);
  for (;;) {
    if (self.done) return std::move(self.outcome);
    if (running_ < maxRunning_ && !queue_.empty()) {
      // A place is free: lead the next statement. Its readings are the
      // oldest queued, this one among them unless more than a statement's
      // worth are ahead of it (then it leads again, or another does).
      RunBatch(lock);
      continue;
    }
    if (self.queued && DownNow()) {
      RemoveLocked(&self);
      return RowOutcome{RowOutcome::Kind::kDatabaseDown, 0, Status::Ok()};
    }
    if (!self.queued) {
      // Taken by a running statement: its outcome comes when it ends.
      self.cv.Wait(mu_);
    } else if (!self.cv.WaitUntil(mu_, self.startBy) && self.queued && !self.done) {
      RemoveLocked(&self);
      return RowOutcome{RowOutcome::Kind::kWaitTimedOut, 0, Status::Ok()};
    }
  }
}

void GroupCommit::RunBatch(MutexLock& lock) {
  std::vector<Waiter*> taken;
  Rows rows;
  const size_t n = std::min(queue_.size(), maxRows_);
  taken.reserve(n);
  rows.reserve(n);
  TimePoint startBy = TimePoint::max();
  for (size_t i = 0; i < n; ++i) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->queued = false;
    taken.push_back(w);
    rows.push_back(w->reading);
    startBy = std::min(startBy, w->startBy);
  }
  ++running_;
  lock.Unlock();

  std::vector<RowOutcome> outcomes(rows.size());
  try {
    insert_(rows, startBy, outcomes);
  } catch (const std::exception& e) {
    // Nothing in an insert is expected to throw; should it, no reading of
    // the batch may be left waiting, and none is known to be stored.
    for (RowOutcome& o : outcomes) {
      o = RowOutcome{RowOutcome::Kind::kFailed, 0, Status::Error(std::string("插入读数异常: ") + e.what())};
    }
  } catch (...) {
    for (RowOutcome& o : outcomes) {
      o = RowOutcome{RowOutcome::Kind::kFailed, 0, Status::Error("插入读数异常")};
    }
  }

  lock.Lock();
  --running_;
  ++stats_.statements;
  stats_.rows += rows.size();
  stats_.largest = std::max(stats_.largest, rows.size());
  // Signalled under the lock: a waiter that sees `done` may return and its
  // Waiter, on its stack, is gone once the lock is given up.
  for (size_t i = 0; i < taken.size(); ++i) {
    taken[i]->outcome = std::move(outcomes[i]);
    taken[i]->done = true;
    taken[i]->cv.Signal();
  }
  // The place is free again: the oldest queued reading leads the next
  // statement.
  if (!queue_.empty()) queue_.front()->cv.Signal();
}

void GroupCommit::RemoveLocked(Waiter* w) {
  const auto it = std::find(queue_.begin(), queue_.end(), w);
  if (it != queue_.end()) queue_.erase(it);
  w->queued = false;
}

void GroupCommit::WakeAll() {
  MutexLock lock(mu_);
  for (Waiter* w : queue_) w->cv.Signal();
}

GroupCommit::Stats GroupCommit::GetStats() const {
  MutexLock lock(mu_);
  Stats s = stats_;
  s.queued = queue_.size();
  s.running = running_;
  return s;
}
