/*
 * Hands freed heap back from one detached thread that samples a running count every second. The
 * count adds closed connections to threads that noted their leaving, and HeapTrimPlan judges from
 * its changes when to trim. The plan needs no lock because it is local to that thread.
 */
#include "heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "listener.h"

namespace heap {

namespace {
std::atomic<uint64_t> trims{0};
std::atomic<uint64_t> threadsLeaving{0};
}  // namespace

bool HeapTrimPlan::Due(uint64_t closed, Clock::time_point now) {
  if (closed != closedSeen_) {
    // Nothing was pending until now, so the kLongest clock starts here; later changes in the same
    // burst leave it alone.
    if (closedSeen_ == closedAtTrim_) firstPendingAt_ = now;
    closedSeen_ = closed;
    lastChangeAt_ = now;
  }
  if (closed == closedAtTrim_) return false;
  if (trimmedOnce_ && now - trimmedAt_ < kLeastGap) return false;
  return now - lastChangeAt_ >= kSettle || now - firstPendingAt_ >= kLongest;
}

void HeapTrimPlan::Trimmed(uint64_t closed, Clock::time_point now) {
  closedAtTrim_ = closed;
  closedSeen_ = closed;
  trimmedOnce_ = true;
  trimmedAt_ = now;
}

void LimitArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kArenas);
}

void StartHeapTrim() {
  std::thread([] {
    HeapTrimPlan plan;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t closed = ClosedConnections() + threadsLeaving.load(std::memory_order_relaxed);
      if (!plan.Due(closed, HeapTrimPlan::Clock::now())) continue;
      // Every arena's free pages go back, not only the top of each heap.
      ::malloc_trim(0);
      trims.fetch_add(1, std::memory_order_relaxed);
      // `closed` was read before the trim, so closes during it still show as a change at the next
      // sample.
      plan.Trimmed(closed, HeapTrimPlan::Clock::now());
    }
  }).detach();
}

void NoteThreadLeaving() { threadsLeaving.fetch_add(1, std::memory_order_relaxed); }

uint64_t Trims() { return trims.load(std::memory_order_relaxed); }

}  // namespace heap
