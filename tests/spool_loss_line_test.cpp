// The spool's line that says it takes readings again: it comes only after a
// reading was written once readings had been lost, and it counts every
// reading lost since the previous such line. This binary holds fdatasync at
// will, so that a write made before the losses can finish after them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "logger.h"
#include "receipt_key.h"
#include "spool.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex syncGate;
std::condition_variable syncGateChanged;
bool syncHeld = false;     // guarded by syncGate
int syncsWaiting = 0;      // guarded by syncGate

}  // namespace

// The spool's fdatasync: the C library's, unless a test holds it.
extern "C" int fdatasync(int fd) {
  {
    std::unique_lock lock(syncGate);
    ++syncsWaiting;
    syncGateChanged.notify_all();
    syncGateChanged.wait(lock, [] { return !syncHeld; });
    --syncsWaiting;
  }
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace {

KeyedReading Reading(int64_t n) {
  KeyedReading r;
  r.sensorID = n;
  r.x = n;
  r.key = NewReceiptKey();
  r.stampMicros = 1'700'000'000'000'000 + n;
  return r;
}

std::string ServerLog() { return ReadFile("logs/server_" + TodayLocal() + ".log"); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SpoolLossLine, AWriteFromBeforeTheLossesSaysNothingTheNextWriteCountsThemAll) {
  char tmpl[] = "/tmp/vantrel-spool-loss.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  ASSERT_TRUE(InitLogger().ok());

  std::atomic<bool> accept{false};
  SpoolOptions options;
  options.dir = std::string(tmpl) + "/spool";
  options.maxBytes = 64;  // one record
  options.retryInterval = 20ms;
  options.insertBatch = [&](const std::vector<KeyedReading>& batch) -> Result<int64_t> {
    if (!accept) return Status::Error("Can't connect to server");
    return static_cast<int64_t>(batch.size());
  };
  options.probe = [&]() -> Status {
    return accept ? Status::Ok() : Status::Error("Can't connect to server");
  };
  Result<std::unique_ptr<Spool>> opened = Spool::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Spool& spool = *opened.value();

  // The first reading is written, and waits for its sync while the spool,
  // full with it, loses the next two.
  {
    std::lock_guard lock(syncGate);
    syncHeld = true;
  }
  Result<int64_t> first = Status::Error("not yet");
  std::thread writer([&] { first = spool.Append(Reading(1)); });
  {
    std::unique_lock lock(syncGate);
    ASSERT_TRUE(syncGateChanged.wait_for(lock, 10s, [] { return syncsWaiting > 0; }));
  }
  EXPECT_FALSE(spool.Append(Reading(2)).ok());
  EXPECT_FALSE(spool.Append(Reading(3)).ok());
  {
    std::lock_guard lock(syncGate);
    syncHeld = false;
  }
  syncGateChanged.notify_all();
  writer.join();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(Count(ServerLog(), "暂存恢复写入"), 0u)
      << "a reading written before the losses announced a recovery:\n" << ServerLog();

  // Drained, the spool takes the next reading: now it says so, with both.
  accept = true;
  ASSERT_TRUE(WaitUntil([&] { return spool.Counters().length == 0; }, 10s));
  accept = false;
  ASSERT_TRUE(spool.Append(Reading(4)).ok());
  EXPECT_EQ(Count(ServerLog(), "暂存恢复写入 - 此前 2 条读数无法暂存而丢失, 暂存队列长度: 1"), 1u)
      << ServerLog();
  // Later writes with no loss in between say nothing more.
  accept = true;
  ASSERT_TRUE(WaitUntil([&] { return spool.Counters().length == 0; }, 10s));
  accept = false;
  ASSERT_TRUE(spool.Append(Reading(5)).ok());
  EXPECT_EQ(Count(ServerLog(), "暂存恢复写入"), 1u) << ServerLog();

  opened.value().reset();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
