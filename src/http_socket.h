// An HTTP connection's socket as its thread reads and writes it: straight to
// the descriptor without blocking (MSG_DONTWAIT), so a write never waits
// inside the kernel for the peer, and every wait bounded. Used by the one
// thread that serves the connection; it does not own the descriptor.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // From now on a read or a write that can move no byte waits at most
  // `stall`, and never past `deadline`; then it fails with ETIMEDOUT.
  void Limit(std::chrono::milliseconds stall, Clock::time_point deadline = Clock::time_point::max()) {
    stall_ = stall;
    deadline_ = deadline;
  }

  // From now on reads must move at least `bytes` in each `window`: the first
  // window begins now, the next one as soon as a window has its bytes. A
  // wait never goes past the end of the window, and a window that ends short
  // fails the read with ETIMEDOUT, as RateMissed() then tells. 0 bytes: no
  // such rule (the stall time still holds).
  void RequireRate(size_t bytes, std::chrono::milliseconds window);
  bool RateMissed() const { return rateMissed_; }

  // Waits up to `wait` for something to read (or the peer's end); false when
  // nothing came.
  bool WaitReadable(std::chrono::milliseconds wait) const;

  // Moves what it can of the `count` pieces of `iov` in one call: returns the
  // bytes moved (above 0), 0 for the peer's end of the stream when reading,
  // or -1 with `err` the error number (ETIMEDOUT when the wait ran out).
  ssize_t Transfer(const iovec* iov, size_t count, bool reading, int& err);

 private:
  const int fd_;
  std::chrono::milliseconds stall_ = std::chrono::minutes(5);
  Clock::time_point deadline_ = Clock::time_point::max();
  // The rate rule: bytes a window needs (0: none), its length, when the
  // present window ends and what it has moved so far.
  size_t rateBytes_ = 0;
  std::chrono::milliseconds rateWindow_{0};
  Clock::time_point rateEnd_ = Clock::time_point::max();
  size_t rateMoved_ = 0;
  bool rateMissed_ = false;
};

// Ends our side of the connection `fd`, then reads and drops what the peer
// still sends for up to `linger` (or until its end), so that unread input
// does not reset the connection before our answer is read. The close is the
// caller's.
void DrainBeforeClose(int fd, std::chrono::milliseconds linger);
