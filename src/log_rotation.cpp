#include "log_rotation.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <thread>

#include "logger.h"

namespace log_rotation {

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  const time_t nowSeconds = std::chrono::floor<seconds>(now).time_since_epoch().count();
  tzset();  // localtime_r alone may keep a zone that mktime no longer uses
  tm t{};
  localtime_r(&nowSeconds, &t);
  t.tm_mday += 1;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;  // let the zone decide: a fixed flag is an hour off on DST change days
  time_t next = mktime(&t);
  // Tomorrow's midnight is later in every real zone; only a failing mktime
  // (a year out of range) gets here: then wait one day.
  if (next == static_cast<time_t>(-1) || next <= nowSeconds) next = nowSeconds + 24 * 60 * 60;
  return std::chrono::system_clock::time_point(seconds(next));
}

void RotateLogs() {
  Logger.Println("开始日志轮转...");
  if (Status err = ReopenLogger(); !err.ok()) DefaultLogger.Printf("日志轮转失败: %v", err);
}

void RunLogRotation(ClockSource& clock) {
  while (true) {
    const auto now = clock.Now();
    const std::chrono::nanoseconds duration = NextLocalMidnight(now) - now;
    if (!clock.Sleep(duration)) return;
    // Backstop: the task must outlive a failed allocation in one cycle.
    try {
      RotateLogs();
    } catch (const std::exception& e) {
      DefaultLogger.Printf("日志轮转失败: %v", e.what());
    }
  }
}

}  // namespace log_rotation

void StartLogRotation() {
  std::thread([] { log_rotation::RunLogRotation(RealClocks()); }).detach();
}
