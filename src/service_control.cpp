#include "service_control.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "logger.h"
#include "mutex.h"

namespace service {
namespace {

struct ReloadStep {
  std::string what;
  std::function<Status()> step;
};

// Written on the main thread before the control thread starts; read only by
// the control thread (and tests) afterwards.
std::vector<ReloadStep>& ReloadSteps() {
  static auto* steps = new std::vector<ReloadStep>;
  return *steps;
}

std::atomic<bool> stopping{false};

// Readings being stored and answered; the stop waits for zero.
Mutex storesMu;
CondVar storesDone;
int storesInFlight GUARDED_BY(storesMu) = 0;

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// The end of a stop that took too long; the first caller exits, a second
// waits for that.
[[noreturn]] void ExitAfterTimeout(std::chrono::milliseconds limit,
                                   const std::function<void()>& beforeExit) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Logger.Printf("停止服务超时 (%d 秒)，立即退出",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (beforeExit) beforeExit();
  std::_Exit(0);
}

// Ends the process after `limit` however far the stop has come.
void StartStopDeadline(std::chrono::milliseconds limit, std::function<void()> beforeExit) {
  std::thread([limit, beforeExit = std::move(beforeExit)] {
    std::this_thread::sleep_for(limit);
    ExitAfterTimeout(limit, beforeExit);
  }).detach();
}

}  // namespace

void StopProcess(const StopOptions& options) {
  Logger.Printf("收到 SIGTERM，正在停止服务");
  if (options.beforeStop) options.beforeStop();
  StartStopDeadline(options.limit, options.beforeExit);
  // Nothing that waits here holds the deadline back: it exits on its own.
  if (!BeginStop(options.limit)) ExitAfterTimeout(options.limit, options.beforeExit);
  if (options.afterStores) options.afterStores();
  Logger.Printf("服务已停止");
  if (options.beforeExit) options.beforeExit();
  std::_Exit(0);
}

void BlockControlSignals() {
  const sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AddReloadStep(std::string what, std::function<Status()> step) {
  ReloadSteps().push_back({std::move(what), std::move(step)});
}

void RunReloadSteps() {
  std::string reloaded;
  for (const ReloadStep& s : ReloadSteps()) {
    if (Status err = s.step(); !err.ok()) {
      Logger.Printf("重新加载%s失败，沿用原有设置: %v", s.what, err);
      continue;
    }
    if (!reloaded.empty()) reloaded += "、";
    reloaded += s.what;
  }
  Logger.Printf("收到 SIGHUP，已重新加载: %s", reloaded.empty() ? std::string("(无)") : reloaded);
}

bool Stopping() { return stopping.load(); }

StoreInFlight::StoreInFlight() {
  MutexLock lock(storesMu);
  // Under the lock: a stop that has begun sees every admitted store in the
  // count, and no store is admitted after it began.
  admitted_ = !stopping.load();
  if (admitted_) ++storesInFlight;
}

StoreInFlight::~StoreInFlight() {
  if (!admitted_) return;
  MutexLock lock(storesMu);
  if (--storesInFlight == 0) storesDone.SignalAll();
}

void ResetStopForTests() { stopping.store(false); }

bool BeginStop(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(storesMu);
  stopping.store(true);
  while (storesInFlight > 0) {
    if (!storesDone.WaitUntil(storesMu, deadline)) return storesInFlight == 0;
  }
  return true;
}

void StartControlThread(StopOptions options) {
  std::thread([options = std::move(options)] {
    const sigset_t set = ControlSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (signal == SIGHUP) RunReloadSteps();
      if (signal == SIGTERM) StopProcess(options);
    }
  }).detach();
}

}  // namespace service
