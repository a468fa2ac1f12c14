#include "group_commit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

GroupCommit::GroupCommit(Insert insert, int maxRunning, size_t maxRows,
                         const std::atomic<bool>* down)
    : insert_(std::move(insert)),
      maxRunning_(std::max(1, maxRunning)),
      maxRows_(std::max<size_t>(1, maxRows)),
      down_(down) {}

namespace {

// Sleeps while `*word` is `seen`, until `deadline` when given; false once the
// deadline has passed. Any wake-up may be spurious: the caller looks again.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t seen,
               const std::optional<GroupCommit::TimePoint>& deadline) {
  timespec rel{};
  timespec* timeout = nullptr;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    rel.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    rel.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &rel;
  }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
                            seen, timeout, nullptr, 0);
  return !(rc != 0 && errno == ETIMEDOUT);
}

// Wakes the thread sleeping on `word`. Only the address is handed to the
// kernel, so the word's owner may already be gone.
void FutexWake(std::atomic<uint32_t>* word) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

}  // namespace

RowOutcome GroupCommit::Submit(const KeyedReading& reading, TimePoint startBy) {
  if (DownNow()) return RowOutcome{RowOutcome::Kind::kDatabaseDown, 0, Status::Ok()};
  Waiter self;
  self.reading = &reading;
  self.startBy = startBy;
  MutexLock lock(mu_);
  queue_.push_back(&self);
  for (;;) {
    if (self.word.load(std::memory_order_acquire) & Waiter::kDone) return std::move(self.outcome);
    if (running_ < maxRunning_ && !queue_.empty()) {
      // A place is free: lead the next statement. Its readings are the
      // oldest queued, this one among them unless more than a statement's
      // worth are ahead of it (then it leads again, or another does).
      RunBatch(&self);
      continue;
    }
    const bool queued = self.queued;
    if (queued && DownNow()) {
      RemoveLocked(&self);
      return RowOutcome{RowOutcome::Kind::kDatabaseDown, 0, Status::Ok()};
    }
    // The outcome may have come meanwhile: it is handed out without the lock.
    const uint32_t seen = self.word.load(std::memory_order_acquire);
    if (seen & Waiter::kDone) return std::move(self.outcome);
    lock.Unlock();
    // Queued, it waits until its start-by time; taken by a running
    // statement, until that statement ends.
    const bool inTime = FutexWait(&self.word, seen,
                                  queued ? std::optional<TimePoint>(self.startBy) : std::nullopt);
    if (self.word.load(std::memory_order_acquire) & Waiter::kDone) return std::move(self.outcome);
    lock.Lock();
    if (!inTime && self.queued) {
      RemoveLocked(&self);
      return RowOutcome{RowOutcome::Kind::kWaitTimedOut, 0, Status::Ok()};
    }
  }
}

void GroupCommit::RunBatch(const Waiter* self) {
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
  mu_.Unlock();

  std::vector<RowOutcome> outcomes(rows.size());
  try {
    insert_(rows, startBy, outcomes);
  } catch (const std::exception& e) {
    // Nothing in an insert is expected to throw; should it, no reading of
    // the batch may be left waiting, and none is known to be stored.
    for (RowOutcome& o : outcomes) {
      o = RowOutcome{RowOutcome::Kind::kFailed, 0,
                     Status::Error(std::string("插入读数异常: ") + e.what())};
    }
  } catch (...) {
    for (RowOutcome& o : outcomes) {
      o = RowOutcome{RowOutcome::Kind::kFailed, 0, Status::Error("插入读数异常")};
    }
  }

  mu_.Lock();
  --running_;
  ++stats_.statements;
  stats_.rows += rows.size();
  stats_.largest = std::max(stats_.largest, rows.size());
  // The place is free again: the oldest queued reading leads the next
  // statement.
  if (!queue_.empty()) WakeLocked(queue_.front());
  mu_.Unlock();
  // Handed out without the lock: a woken reading returns without taking it.
  for (size_t i = 0; i < taken.size(); ++i) {
    Waiter* w = taken[i];
    w->outcome = std::move(outcomes[i]);
    w->word.fetch_or(Waiter::kDone, std::memory_order_release);  // the last access to *w
    if (w != self) FutexWake(&w->word);
  }
  mu_.Lock();
}

void GroupCommit::WakeLocked(Waiter* w) {
  w->word.fetch_add(Waiter::kWake, std::memory_order_release);
  FutexWake(&w->word);
}

void GroupCommit::RemoveLocked(Waiter* w) {
  const auto it = std::find(queue_.begin(), queue_.end(), w);
  if (it != queue_.end()) queue_.erase(it);
  w->queued = false;
}

void GroupCommit::WakeAll() {
  MutexLock lock(mu_);
  for (Waiter* w : queue_) WakeLocked(w);
}

GroupCommit::Stats GroupCommit::GetStats() const {
  MutexLock lock(mu_);
  Stats s = stats_;
  s.queued = queue_.size();
  s.running = running_;
  return s;
}
