/*
 * Moves bytes over a socket under time limits by trying a non-blocking call first and sleeping in
 * poll only when nothing can move. Each transfer gives up at the earliest of its own stall limit,
 * a deadline shared across calls and, for reads, the end of the current rate window. The rate
 * state set by one call is updated by the reads that follow it.
 */
#include "http_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

using Clock = TimedSocket::Clock;

// Rounds down: with 0.9 ms left the result is 0, which Transfer and DrainBeforeClose take as
// expired.
int MillisUntil(Clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// Also clears the missed flag, so RateMissed must be read before the rate is switched off with 0
// bytes.
void TimedSocket::RequireRate(size_t bytes, std::chrono::milliseconds window) {
  rateBytes_ = bytes;
  rateWindow_ = window;
  rateEnd_ = bytes > 0 ? Clock::now() + window : Clock::time_point::max();
  rateMoved_ = 0;
  rateMissed_ = false;
}

bool TimedSocket::WaitReadable(std::chrono::milliseconds wait) const {
  const auto until = Clock::now() + wait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, MillisUntil(until));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read reports it
  }
}

ssize_t TimedSocket::Transfer(const iovec* iov, size_t count, bool reading, int& err) {
  err = 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = count;
  const bool rated = reading && rateBytes_ > 0;
  const auto stallEnd = Clock::now() + stall_;
  const auto until = std::min({stallEnd, deadline_, rated ? rateEnd_ : Clock::time_point::max()});
  for (;;) {
    const ssize_t n = reading ? ::recvmsg(fd_, &message, MSG_DONTWAIT)
                              : ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // The surplus is not carried over: at 1000 bytes a window, reads of 600 and 500 start a new
      // window from 0.
      if (rated && (rateMoved_ += static_cast<size_t>(n)) >= rateBytes_) {
        rateEnd_ = Clock::now() + rateWindow_;
        rateMoved_ = 0;
      }
      return n;
    }
    if (n == 0 && reading) return 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err = errno;
      return -1;
    }
    if (n < 0 && errno == EINTR) continue;
    const int wait = MillisUntil(until);
    pollfd p{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    if (wait == 0 || (::poll(&p, 1, wait) == 0 && Clock::now() >= until)) {
      rateMissed_ = rated && rateEnd_ <= std::min(stallEnd, deadline_);  // the window ended it
      err = ETIMEDOUT;
      return -1;
    }
  }
}

// Closing with unread input can make TCP reset the connection and lose the answer, so input is
// discarded until the peer ends or `linger` runs out.
void DrainBeforeClose(int fd, std::chrono::milliseconds linger) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto deadline = Clock::now() + linger;
  char scratch[16384];
  for (;;) {
    const int left = MillisUntil(deadline);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
}
