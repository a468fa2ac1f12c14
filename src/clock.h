// ClockSource: the clocks the process reads and the way its tasks wait,
// behind one interface so that tests can set and move time. The base class is
// the system's clocks; a test derives and overrides what it moves. Users: the
// log rotation, the client registry, the pool. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // The wall clock (CLOCK_REALTIME).
  virtual std::chrono::system_clock::time_point Now();
  // The monotonic clock (CLOCK_MONOTONIC): ages are measured on it, so
  // setting the wall clock changes none.
  virtual std::chrono::steady_clock::time_point Steady();
  // Waits `duration` on the monotonic clock; a signal handler's interruption
  // resumes the rest. False ends the waiting task (only a test's clock says so).
  virtual bool Sleep(std::chrono::nanoseconds duration);
};

// The system's clocks, for the whole process.
ClockSource& RealClocks();

// Microseconds since 1970-01-01 00:00:00 UTC on the system's wall clock.
int64_t SystemMicros();
