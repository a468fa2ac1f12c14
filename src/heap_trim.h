// Giving freed heap memory back to the system after connections have closed.
// Memory a thread frees stays with the allocator (in the arena it came from)
// until a trim hands whole free pages back; after thousands of device
// connections or large answers have ended, that is most of the process. A
// thread of its own (StartHeapTrim) decides once a second whether to trim, so
// no device's round trip and no request ever waits for it. HeapTrimPlan is
// pure and owned by that thread; ClosedConnections is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace heap {

// When to trim: after connections closed, once the closing has paused for
// kSettle (a burst of closes is trimmed once, at its end) or has gone on for
// kLongest, and never twice within kLeastGap.
class HeapTrimPlan {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettle{1};
  static constexpr std::chrono::seconds kLongest{30};
  static constexpr std::chrono::seconds kLeastGap{10};

  // `closed` is the count of connections closed so far, read at `now`
  // (called about once a second). True when a trim is due now; the caller
  // then trims and calls Trimmed.
  bool Due(uint64_t closed, Clock::time_point now);
  void Trimmed(uint64_t closed, Clock::time_point now);

 private:
  uint64_t closedAtTrim_ = 0;
  uint64_t closedSeen_ = 0;
  bool trimmedOnce_ = false;
  Clock::time_point trimmedAt_{};
  Clock::time_point firstPendingAt_{};  // the first close seen since the last trim
  Clock::time_point lastChangeAt_{};    // when the count last moved
};

// The allocator's arenas a process keeps, unless MALLOC_ARENA_MAX sets it.
// glibc gives threads up to eight arenas per CPU, and a trim gives back only
// the interior of the others' heaps, never their top: after 19,000 device
// connections had closed, 120 arenas held 41 MiB that way. With few arenas
// nearly all of it can go back.
inline constexpr int kArenas = 4;

// Sets the arena limit (mallopt M_ARENA_MAX): call it on the main thread
// before any other thread exists.
void LimitArenas();

// Starts the trimming thread for the rest of the process; it counts the
// connections closed on both ports (ClosedConnections in listener.h) and
// the threads that noted their leaving.
void StartHeapTrim();

// A thread that is about to end and free what its allocator cache holds,
// while its connection lives on (any thread).
void NoteThreadLeaving();

// The trims done so far by that thread.
uint64_t Trims();

}  // namespace heap
