/*
 * Reads the system's clocks through one helper and waits on the monotonic one.
 */
#include "clock.h"

#include <time.h>

#include <cerrno>

namespace {

std::chrono::nanoseconds Read(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::chrono::system_clock::time_point ClockSource::Now() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Read(CLOCK_REALTIME)));
}

std::chrono::steady_clock::time_point ClockSource::Steady() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Read(CLOCK_MONOTONIC)));
}

// Relative and monotonic: setting the wall clock neither shortens nor
// lengthens the wait.
bool ClockSource::Sleep(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  // A timespec needs its nanoseconds below one second, so 1.5 s is split into 1 s and 500000000
  // ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(duration);
  timespec left{static_cast<time_t>(whole.count()), static_cast<long>((duration - whole).count())};
  // The call returns its error number directly and writes the unslept time back into `left`, so
  // each retry waits just the remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
  return true;
}

ClockSource& RealClocks() {
  // Never deleted, so threads still running during exit can keep using it.
  static ClockSource* const clock = new ClockSource;
  return *clock;
}

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(RealClocks().Now().time_since_epoch())
      .count();
}
