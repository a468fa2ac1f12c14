#include "log_rotation.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "logger.h"

namespace log_rotation {
namespace {

class SystemClock final : public RotationClock {
 public:
  std::chrono::system_clock::time_point Now() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  }
  // Relative and monotonic: setting the wall clock neither shortens nor
  // lengthens the wait. A signal handler's interruption resumes the rest.
  bool Sleep(std::chrono::nanoseconds duration) override {
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    const auto whole = std::chrono::floor<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(whole.count()), static_cast<long>((duration - whole).count())};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    return true;
  }
};

}  // namespace

RotationClock& RealClock() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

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
  if (auto current = Logger.load()) current->Println("开始日志轮转...");
  CloseLogger();
  if (Status err = InitLogger(); !err.ok()) DefaultLogger().Printf("日志轮转失败: %v", err);
}

void RunLogRotation(RotationClock& clock) {
  while (true) {
    const auto now = clock.Now();
    const std::chrono::nanoseconds duration = NextLocalMidnight(now) - now;
    if (!clock.Sleep(duration)) return;
    // Backstop: the task must outlive a failed allocation in one cycle.
    try {
      RotateLogs();
    } catch (const std::exception& e) {
      DefaultLogger().Printf("日志轮转失败: %v", e.what());
    }
  }
}

}  // namespace log_rotation

void StartLogRotation() {
  std::thread([] { log_rotation::RunLogRotation(log_rotation::RealClock()); }).detach();
}
