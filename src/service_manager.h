// Talks to the service manager over the socket it names in NOTIFY_SOCKET:
// readiness, status lines, the start of a stop and the watchdog's keep-alive.
// Without NOTIFY_SOCKET (a terminal, `make run`) every call does nothing. Any
// thread may call in; the watchdog runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace service_manager {

// "READY=1" with a status line: start-up is done and both ports listen.
void NotifyReady(const std::string& status);
// A status line shown by `systemctl status`.
void NotifyStatus(const std::string& status);
// "STOPPING=1": a graceful stop has begun.
void NotifyStopping();

// The keep-alive interval the service manager asks for (half its
// WATCHDOG_USEC, when WATCHDOG_PID is unset or this process), or nullopt.
std::optional<std::chrono::microseconds> WatchdogInterval();

// Starts the thread that sends "WATCHDOG=1" every WatchdogInterval() while
// `alive()` is true (nothing is sent while it is false, so the service
// manager ends the process), and a fresh status line from `status()` every
// `statusEvery`. Without a watchdog it only sends the status lines.
void StartKeepAlive(std::function<bool()> alive, std::function<std::string()> status,
                    std::chrono::milliseconds statusEvery = std::chrono::seconds(5));

}  // namespace service_manager
