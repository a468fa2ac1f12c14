// The daily log rotation task; it reads the wall clock and sleeps through a
// ClockSource (clock.h), so that tests can rotate at once.
// The task runs on one thread; RotateLogs takes the logger's init lock through
// CloseLogger and InitLogger. Owns no state: it works on logger.h's globals.
#pragma once

#include <chrono>

#include "clock.h"

namespace log_rotation {

// 00:00:00 local time at the start of the calendar day after the local date of
// `now` (current TZ); always later than `now`. Where the clock change skips
// 00:00, this is the first instant of the new day that mktime gives.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

// One rotation: "开始日志轮转..." through Logger, ReopenLogger (the new files
// first, then the old server file closed), and
// "日志轮转失败: %v" on the default logger when InitLogger fails.
void RotateLogs();

// The task: sleep until the next local midnight (clock.Now, clock.Sleep),
// rotate, repeat; returns only when clock.Sleep returns false.
void RunLogRotation(ClockSource& clock);

}  // namespace log_rotation

// Starts the daily rotation task (a thread of its own) and returns at once.
void StartLogRotation();
