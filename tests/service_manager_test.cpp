// The messages to the service manager, read from a notification socket made
// here: their texts, the keep-alive every half of WATCHDOG_USEC that stops
// while the accept loops are not alive and comes back with them, the status
// lines, and silence without NOTIFY_SOCKET.
#include "service_manager.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "notify_socket.h"

using namespace std::chrono_literals;

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Everything that arrives within `window`.
std::string Drain(NotifySocket& notify, std::chrono::milliseconds window) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return seen;
    if (auto m = notify.Receive(left)) seen += *m + "\n";
  }
}

TEST(ServiceManager, WithoutNotifySocketNothingIsSentAndThereIsNoWatchdog) {
  unsetenv("NOTIFY_SOCKET");
  setenv("WATCHDOG_USEC", "1000000", 1);
  NotifySocket notify;
  service_manager::NotifyReady("x");
  service_manager::NotifyStopping();
  EXPECT_EQ(notify.Receive(200ms), std::nullopt);
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(service_manager::WatchdogInterval(), std::nullopt);
}

TEST(ServiceManager, MessagesAndTheKeepAliveWhileAlive) {
  NotifySocket notify;
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);
  unsetenv("WATCHDOG_PID");
  ASSERT_EQ(service_manager::WatchdogInterval(), std::chrono::microseconds(100000));
  // Another process's watchdog is not ours.
  setenv("WATCHDOG_PID", "1", 1);
  EXPECT_EQ(service_manager::WatchdogInterval(), std::nullopt);
  unsetenv("WATCHDOG_PID");

  service_manager::NotifyReady("数据库正常，暂存中 0 条读数");
  EXPECT_EQ(notify.Receive(2s), "READY=1\nSTATUS=数据库正常，暂存中 0 条读数");
  service_manager::NotifyStopping();
  EXPECT_EQ(notify.Receive(2s), "STOPPING=1\nSTATUS=正在停止");

  std::atomic<bool> alive{true};
  std::atomic<int> statusCalls{0};
  service_manager::StartKeepAlive([&] { return alive.load(); },
                                  [&] { return "第" + std::to_string(++statusCalls) + "行"; },
                                  300ms);
  const std::string living = Drain(notify, 1000ms);
  EXPECT_GE(Count(living, "WATCHDOG=1\n"), 5) << living;
  EXPECT_GE(Count(living, "STATUS=第"), 2) << living;
  EXPECT_NE(living.find("STATUS=第1行\n"), std::string::npos) << living;

  alive = false;
  (void)Drain(notify, 150ms);  // a keep-alive decided just before
  const std::string dead = Drain(notify, 800ms);
  EXPECT_EQ(Count(dead, "WATCHDOG=1"), 0) << dead;
  EXPECT_GE(Count(dead, "STATUS=第"), 1) << dead;  // status lines go on

  alive = true;
  const std::string back = Drain(notify, 600ms);
  EXPECT_GE(Count(back, "WATCHDOG=1"), 2) << back;
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
}

}  // namespace
