// The stop and reload machinery in-process: stores in flight hold the stop up
// (within its limit), stores after its start are refused, accept loops end,
// the stop's deadline exits 0; reload steps run in order and say what they
// reloaded. A server's stop is never undone, so the steps after the first
// stop run in one test (which lets the process serve again at its end), and
// the exits run in child processes.
#include "service_control.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener.h"
#include "logger.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Death tests run first, while no stop has begun in this process. With no
// log files the stop's own lines reach standard error, dated, between the
// steps' lines.
#define STOP_LINE "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
TEST(ServiceStopDeathTest, TheDeadlineExitsZeroWhenAStoreNeverEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        service::StoreInFlight stuck;  // never ends
        service::StopOptions o;
        o.limit = 300ms;
        o.afterStores = [] { std::fputs("after stores\n", stderr); };
        o.beforeExit = [] { std::fputs("before exit\n", stderr); };
        service::StopProcess(o);
      },
      ::testing::ExitedWithCode(0),
      "^" STOP_LINE "收到 SIGTERM，正在停止服务\n" STOP_LINE
      "停止服务超时 \\(0 秒\\)，立即退出\nbefore exit\n$");
}

TEST(ServiceStopDeathTest, WithNothingInFlightTheStepsRunInOrderAndExitZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        service::StopOptions o;
        o.beforeStop = [] { std::fputs("before stop\n", stderr); };
        o.afterStores = [] {
          std::fputs(service::Stopping() ? "after stores, stopping\n" : "not stopping\n", stderr);
        };
        o.beforeExit = [] { std::fputs("before exit\n", stderr); };
        service::StopProcess(o);
      },
      ::testing::ExitedWithCode(0),
      "^" STOP_LINE "收到 SIGTERM，正在停止服务\nbefore stop\nafter stores, stopping\n" STOP_LINE
      "服务已停止\nbefore exit\n$");
}

// An accept loop that serves nothing and counts what it is asked to do.
class NullPolicy final : public AcceptPolicy {
 public:
  int Start(std::unique_ptr<AcceptedConnection>&) override { return 0; }
  Status AcceptFailed(int, AcceptBackoff&) override { return Status::Error("accept failed"); }
  void StartFailed(int, AcceptBackoff&) override {}
  void ReserveWait(bool, int) override {}
};

TEST(ServiceStop, StoresInFlightHoldTheStopUpLaterOnesAreRefusedAcceptLoopsEnd) {
  ASSERT_FALSE(service::Stopping());
  Result<Listener> listener = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  const AcceptBeat beat = listener.value().beat();
  std::atomic<bool> loopEnded{false};
  Status loopEnd = Status::Error("not ended");
  std::thread loop([&] {
    NullPolicy policy;
    loopEnd = AcceptConnections(listener.value(), policy);
    loopEnded = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return beat->load() != 0; }, 5s));
  // The loop beats while it waits for connections.
  const int64_t first = beat->load();
  ASSERT_TRUE(WaitUntil([&] { return beat->load() > first; }, 5s));

  auto held = std::make_unique<service::StoreInFlight>();
  EXPECT_TRUE(held->admitted());
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> noneLeft{false};
  std::thread stopper([&] {
    noneLeft = service::BeginStop(10s);
    stopReturned = true;
  });
  ASSERT_TRUE(WaitUntil([] { return service::Stopping(); }, 5s));
  // Once the stop has begun no further store is admitted...
  {
    service::StoreInFlight late;
    EXPECT_FALSE(late.admitted());
  }
  // ...and the stop waits for the one in flight.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopReturned.load());
  held.reset();
  stopper.join();
  EXPECT_TRUE(noneLeft.load());

  // The accept loop ends on its own, and its beat says so.
  loop.join();
  EXPECT_TRUE(loopEnded.load());
  EXPECT_TRUE(loopEnd.ok()) << loopEnd.message();
  EXPECT_EQ(beat->load(), 0);

  // A refused store is not counted.
  {
    service::StoreInFlight refused;
    EXPECT_FALSE(refused.admitted());
    EXPECT_TRUE(service::BeginStop(50ms));
  }
  // The other tests of this process serve again.
  service::ResetStopForTests();
  EXPECT_FALSE(service::Stopping());
}

TEST(ServiceReload, StepsRunInOrderAndTheLineNamesWhatWasReloaded) {
  char tmpl[] = "/tmp/vantrel-reload-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path old = fs::current_path();
  fs::current_path(tmpl);
  ASSERT_TRUE(InitLogger().ok());

  std::vector<std::string> ran;
  service::AddReloadStep("甲", [&] {
    ran.push_back("a");
    return Status::Ok();
  });
  service::AddReloadStep("乙", [&] {
    ran.push_back("b");
    return Status::Error("读取失败");
  });
  service::AddReloadStep("丙", [&] {
    ran.push_back("c");
    return Status::Ok();
  });
  service::RunReloadSteps();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  const std::string log = ReadFile("logs/server_" + TodayLocal() + ".log");
  EXPECT_NE(log.find(": 重新加载乙失败，沿用原有设置: 读取失败\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": 收到 SIGHUP，已重新加载: 甲、丙\n"), std::string::npos) << log;
  EXPECT_LT(log.find("重新加载乙失败"), log.find("已重新加载: 甲、丙"));

  CloseLogger();
  fs::current_path(old);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
