/*
 * Reports the process's state to systemd, with one detached thread sending watchdog beats and
 * status texts; send results are dropped, so running without systemd is no error.
 */
#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <thread>
#include <utility>

namespace service_manager {
namespace {
void Send(const std::string& message) { (void)sd_notify(0, message.c_str()); }
}  // namespace

void NotifyReady(const std::string& status) { Send("READY=1\nSTATUS=" + status); }

void NotifyStatus(const std::string& status) { Send("STATUS=" + status); }

void NotifyStopping() { Send("STOPPING=1\nSTATUS=正在停止"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // Half the timeout leaves room for a late beat: 30 s gives one every 15 s.
  return std::chrono::microseconds(usec / 2);
}

void StartKeepAlive(std::function<bool()> alive, std::function<std::string()> status,
                    std::chrono::milliseconds statusEvery) {
  const std::optional<std::chrono::microseconds> interval = WatchdogInterval();
  // Nothing ends this loop, so whatever both callbacks use must live until the process exits.
  std::thread([alive = std::move(alive), status = std::move(status), statusEvery, interval] {
    using Clock = std::chrono::steady_clock;
    auto nextBeat = Clock::now();
    auto nextStatus = Clock::now() + statusEvery;
    for (;;) {
      const auto now = Clock::now();
      if (interval && now >= nextBeat) {
        // A false answer skips this beat only and is asked again one interval later; systemd acts
        // once its full timeout passes without a beat.
        if (alive()) Send("WATCHDOG=1");
        nextBeat = now + *interval;
      }
      if (now >= nextStatus) {
        NotifyStatus(status());
        nextStatus = now + statusEvery;
      }
      auto wake = nextStatus;
      if (interval && nextBeat < wake) wake = nextBeat;
      std::this_thread::sleep_until(wake);
    }
  }).detach();
}

}  // namespace service_manager
