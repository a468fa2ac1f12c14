#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "client_registry.h"
#include "test_support.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// 2024-05-01 00:30:00.123456789 UTC, 08:30 in the test's zone (UTC+8).
constexpr int64_t kStartWall = 1714523400 * kSecond + 123456789;

// The registry's two clocks, set and moved by the tests.
struct FakeTime {
  int64_t monotonicNs = 0;
  int64_t wallNs = 0;
} fakeNow;

class FakeClock final : public ClockSource {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::nanoseconds(fakeNow.wallNs)));
  }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<
        std::chrono::steady_clock::duration>(std::chrono::nanoseconds(fakeNow.monotonicNs)));
  }
} fakeClock;
void Advance(int64_t ns) {
  fakeNow.monotonicNs += ns;
  fakeNow.wallNs += ns;
}

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantrel-registry-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    ASSERT_EQ(0, chdir(tmpl));
    setenv("TZ", "CST-8", 1);
    tzset();
    ASSERT_TRUE(InitLogger().ok());
  }

  void SetUp() override {
    fakeNow = {500 * kHour, kStartWall};
    registry_.SetClock(&fakeClock);
    logStart_ = ServerLogText().size();
  }

  static std::string ServerLogText() { return ReadFile("logs/server_" + TodayLocal() + ".log"); }

  // The messages logged since the test began, without the line headers.
  std::vector<std::string> NewLogMessages() const {
    std::vector<std::string> messages;
    const std::string text = ServerLogText().substr(logStart_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      const std::string marker = "client_registry.cpp:";
      size_t at = line.find(marker);
      if (at == std::string::npos) {
        messages.push_back("unexpected line: " + line);
        continue;
      }
      size_t colon = line.find(": ", at + marker.size());
      messages.push_back(line.substr(colon + 2));
    }
    return messages;
  }

  std::optional<ClientSnapshotEntry> Snapshot(const std::string& addr) {
    for (auto& e : registry_.Snapshot())
      if (e.address == addr) return e;
    return std::nullopt;
  }
  size_t RegistrySize() const { return registry_.Count(); }

  ClientRegistry registry_;  // a fresh one for each test
  size_t logStart_ = 0;
};

TEST_F(RegistryTest, EmptyRegistryGivesEmptyList) { EXPECT_TRUE(registry_.Snapshot().empty()); }

TEST_F(RegistryTest, OnlineWindowRetentionAndTexts) {
  struct Case {
    const char* label;
    int64_t age;
    bool kept;
    bool online;
    const char* text;
  };
  const Case cases[] = {
      {"fresh", 0, true, true, "刚刚"},
      {"59 s", 59 * kSecond, true, true, "刚刚"},
      {"9 min 59 s", 9 * kMinute + 59 * kSecond, true, true, "9分钟前"},
      {"exactly 10 min", 10 * kMinute, true, false, "10分钟前"},
      {"59 min 59 s", 59 * kMinute + 59 * kSecond, true, false, "59分钟前"},
      {"exactly 1 h", kHour, true, false, "1小时前"},
      {"23 h 59 min", 23 * kHour + 59 * kMinute, true, false, "23小时前"},
      {"exactly 24 h stays", 24 * kHour, true, false, "1天前"},
      {"24 h and 1 ns is dropped", 24 * kHour + 1, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    registry_.Add("192.0.2.7:501");
    Advance(c.age);
    std::optional<ClientSnapshotEntry> e = Snapshot("192.0.2.7:501");
    ASSERT_EQ(c.kept, e.has_value());
    EXPECT_EQ(c.kept ? 1u : 0u, RegistrySize());  // the snapshot really removes it
    if (!e) continue;
    EXPECT_EQ(c.online, e->isOnline);
    EXPECT_EQ(c.text, e->lastSeenFormatted);
    EXPECT_EQ("192.0.2.7", e->ip);
    EXPECT_EQ("501", e->port);
  }
  // The snapshot's removal is silent: only the adds were logged.
  for (const std::string& m : NewLogMessages()) EXPECT_EQ("添加新客户端: 192.0.2.7:501", m);
}

TEST(FormatDuration, Texts) {
  const std::pair<int64_t, const char*> cases[] = {
      {INT64_MIN, "刚刚"},
      {-kHour, "刚刚"},
      {0, "刚刚"},
      {kMinute - 1, "刚刚"},
      {kMinute, "1分钟前"},
      {kHour - 1, "59分钟前"},
      {kHour, "1小时前"},
      {24 * kHour - 1, "23小时前"},
      {24 * kHour, "1天前"},
      {48 * kHour, "2天前"},
      {INT64_MAX, "106751天前"},
  };
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(d);
    EXPECT_EQ(text, formatDuration(d));
  }
}

TEST_F(RegistryTest, AddressSplitAndFallback) {
  struct Case {
    std::string addr, ip, port, reason;  // reason empty: splits
  };
  const Case cases[] = {
      {"192.0.2.7:501", "192.0.2.7", "501", ""},
      {"[fe80::1%eth0]:501", "fe80::1%eth0", "501", ""},
      {"[2001:db8::1]:65535", "2001:db8::1", "65535", ""},
      {":10002", "", "10002", ""},
      {"未知地址", "未知地址", "unknown", "missing port in address"},
      {"::1:80", "::1:80", "unknown", "too many colons in address"},
      {"[::1]80", "[::1]80", "unknown", "missing port in address"},
      {"[::1]", "[::1]", "unknown", "missing port in address"},
      {"[::1]:80:81", "[::1]:80:81", "unknown", "too many colons in address"},
      {"[::1:80", "[::1:80", "unknown", "missing ']' in address"},
      {"a]:80", "a]:80", "unknown", "unexpected ']' in address"},
      {"[a]:8]0", "[a]:8]0", "unknown", "unexpected ']' in address"},
      {"a[:80", "a[:80", "unknown", "unexpected '[' in address"},
      {"[a[b]:80", "[a[b]:80", "unknown", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const size_t before = ServerLogText().size();
    registry_.Add(c.addr);
    std::optional<ClientSnapshotEntry> e = Snapshot(c.addr);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(c.ip, e->ip);
    EXPECT_EQ(c.port, e->port);
    const std::string logged = ServerLogText().substr(before);
    const std::string failLine =
        "解析客户端地址失败 " + c.addr + ": address " + c.addr + ": " + c.reason + "\n";
    if (c.reason.empty()) {
      EXPECT_EQ(std::string::npos, logged.find("解析客户端地址失败")) << logged;
    } else {
      EXPECT_NE(std::string::npos, logged.find(failLine)) << logged;
      // The failure line comes before the add line.
      EXPECT_LT(logged.find(failLine), logged.find("添加新客户端: " + c.addr + "\n"));
    }
  }
}

TEST_F(RegistryTest, AddingAgainReplacesTheEntryAndLogsEachTime) {
  registry_.Add("192.0.2.7:501");
  Advance(30 * kMinute);
  registry_.Add("192.0.2.7:501");
  std::vector<ClientSnapshotEntry> all = registry_.Snapshot();
  ASSERT_EQ(1u, all.size());
  EXPECT_TRUE(all[0].isOnline);
  EXPECT_EQ("刚刚", all[0].lastSeenFormatted);
  EXPECT_EQ(
      (std::vector<std::string>{"添加新客户端: 192.0.2.7:501", "添加新客户端: 192.0.2.7:501"}),
      NewLogMessages());
}

TEST_F(RegistryTest, UnknownAddressesCreateNothingAndLogNothing) {
  registry_.Update("192.0.2.9:1");
  registry_.Remove("192.0.2.9:1");
  EXPECT_EQ(0u, RegistrySize());
  EXPECT_TRUE(NewLogMessages().empty());
}

TEST_F(RegistryTest, UpdateAndRemoveRefreshTheEntry) {
  registry_.Add("[::1]:4000");
  EXPECT_TRUE(Snapshot("[::1]:4000")->open);
  Advance(30 * kMinute);
  ASSERT_FALSE(Snapshot("[::1]:4000")->isOnline);
  EXPECT_TRUE(Snapshot("[::1]:4000")->open);  // silent, but its connection lasts
  registry_.Update("[::1]:4000");
  EXPECT_EQ("刚刚", Snapshot("[::1]:4000")->lastSeenFormatted);

  Advance(20 * kMinute);
  registry_.Remove("[::1]:4000");  // disconnection: kept, with a fresh last-seen time
  Advance(5 * kMinute);
  std::optional<ClientSnapshotEntry> e = Snapshot("[::1]:4000");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->isOnline);
  EXPECT_FALSE(e->open);  // closed at once, though still "online" for 10 minutes
  EXPECT_EQ("5分钟前", e->lastSeenFormatted);
  Advance(6 * kMinute);
  EXPECT_FALSE(Snapshot("[::1]:4000")->isOnline);
  // A new connection from the same address text is open again.
  registry_.Add("[::1]:4000");
  EXPECT_TRUE(Snapshot("[::1]:4000")->open);

  EXPECT_EQ(
      (std::vector<std::string>{"添加新客户端: [::1]:4000", "客户端标记为断开连接: [::1]:4000",
                                "添加新客户端: [::1]:4000"}),
      NewLogMessages());
}

TEST_F(RegistryTest, ExpiryPassRemovesOnlyEntriesOlderThanADay) {
  registry_.Add("192.0.2.1:1");
  Advance(1);
  registry_.Add("192.0.2.2:2");
  Advance(24 * kHour);  // first is 24 h + 1 ns old, second exactly 24 h
  registry_.Expire();
  EXPECT_FALSE(Snapshot("192.0.2.1:1").has_value());
  EXPECT_TRUE(Snapshot("192.0.2.2:2").has_value());

  // A removed entry does not come back through its old connection.
  registry_.Update("192.0.2.1:1");
  registry_.Remove("192.0.2.1:1");
  EXPECT_FALSE(Snapshot("192.0.2.1:1").has_value());

  EXPECT_EQ((std::vector<std::string>{"添加新客户端: 192.0.2.1:1", "添加新客户端: 192.0.2.2:2",
                                      "移除过期客户端: 192.0.2.1:1"}),
            NewLogMessages());
}

TEST_F(RegistryTest, LastSeenIsLocalWallClockWithNanoseconds) {
  registry_.Add("192.0.2.7:501");
  Advance(kSecond);
  std::optional<ClientSnapshotEntry> e = Snapshot("192.0.2.7:501");
  ASSERT_TRUE(e.has_value());
  const DateTime& t = e->lastSeen;
  EXPECT_EQ(2024, t.year);
  EXPECT_EQ(5, t.month);
  EXPECT_EQ(1, t.day);
  EXPECT_EQ(8, t.hour);
  EXPECT_EQ(30, t.minute);
  EXPECT_EQ(0, t.second);
  EXPECT_EQ(123456789, t.nanosecond);
  EXPECT_EQ(8 * 3600, t.utcOffsetSeconds);
}

TEST_F(RegistryTest, WallClockChangesMoveNoAge) {
  registry_.Add("192.0.2.7:501");
  registry_.Add("192.0.2.8:502");
  // The wall clock is set an hour back while 9 minutes pass.
  fakeNow.monotonicNs += 9 * kMinute;
  fakeNow.wallNs -= kHour;
  std::optional<ClientSnapshotEntry> e = Snapshot("192.0.2.7:501");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->isOnline);
  EXPECT_EQ("9分钟前", e->lastSeenFormatted);
  EXPECT_EQ(8, e->lastSeen.hour);  // reported as it was seen

  // Then an hour forward while the rest of the day passes: exactly 24 h old.
  fakeNow.monotonicNs += 24 * kHour - 9 * kMinute;
  fakeNow.wallNs += 2 * kHour;
  registry_.Expire();
  e = Snapshot("192.0.2.7:501");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("1天前", e->lastSeenFormatted);
  fakeNow.monotonicNs += 1;
  registry_.Expire();
  EXPECT_EQ(0u, RegistrySize());
}

// A snapshot and an expiry pass walk the table in batches: across their
// boundaries every entry is listed once, with its own last-seen time, and
// only the entries older than a day are dropped.
TEST_F(RegistryTest, SnapshotOverManyBatchesListsEachEntryOnceWithItsOwnTime) {
  constexpr int kEntries = 3000;
  constexpr int64_t kStep = kSecond / 4;  // four entries per second of wall clock
  auto address = [](int i) {
    return "198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i);
  };
  for (int i = 0; i < kEntries; ++i) {
    registry_.Add(address(i));
    Advance(kStep);
  }
  // Entry i is now (kEntries - i) steps old; make entry 1500 exactly a day old.
  Advance(24 * kHour - 1500 * kStep);
  const std::vector<ClientSnapshotEntry> all = registry_.Snapshot();
  ASSERT_EQ(1500u, all.size());
  EXPECT_EQ(1500u, RegistrySize());
  std::vector<int> seen(kEntries, 0);
  for (const ClientSnapshotEntry& e : all) {
    const int i = std::stoi(e.port) - 1000;
    ASSERT_TRUE(i >= 1500 && i < kEntries) << e.address;
    ++seen[i];
    EXPECT_EQ(address(i), e.address);
    // 08:30:00.123456789 local for entry 0, a quarter of a second more per entry.
    const int64_t secondOfDay = 8 * 3600 + 30 * 60 + i / 4;
    const DateTime& t = e.lastSeen;
    EXPECT_EQ(secondOfDay / 3600, t.hour) << e.address;
    EXPECT_EQ(secondOfDay / 60 % 60, t.minute) << e.address;
    EXPECT_EQ(secondOfDay % 60, t.second) << e.address;
    EXPECT_EQ(123456789 + (i % 4) * kStep, t.nanosecond) << e.address;
  }
  for (int i = 1500; i < kEntries; ++i) EXPECT_EQ(1, seen[i]) << address(i);

  Advance(kHour);  // the newest entry is now a day, an hour less 375 s old
  registry_.Expire();
  EXPECT_EQ(0u, RegistrySize());
}

// A registry log line that cannot be written (standard output is a full pipe
// nobody reads, so the write blocks) must not hold the registry: devices
// refresh their entries and the snapshot is taken meanwhile.
TEST_F(RegistryTest, ABlockedLogLineHoldsNoRegistryLock) {
#if defined(__SANITIZE_THREAD__)
  // The logger's standard-output thread makes this process multi-threaded,
  // and ThreadSanitizer cannot start threads in a child forked from one.
  GTEST_SKIP() << "no threads after a multi-threaded fork under ThreadSanitizer";
#endif
  registry_.Add("192.0.2.9:7000");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    while (write(fds[1], fill, sizeof fill) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);  // full, and the next write blocks
    dup2(fds[1], 1);
    std::thread([this] { registry_.Add("192.0.2.10:7001"); }).detach();  // blocks in its log line
    usleep(200 * 1000);
    alarm(10);  // a held lock ends the child with SIGALRM
    registry_.Update("192.0.2.9:7000");
    registry_.Update("192.0.2.10:7001");
    const size_t seen = registry_.Snapshot().size();
    _exit(seen == 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// At the limit a new address evicts the entry whose connection closed
// longest ago, never an open connection's; with only open entries left the
// registry grows past the limit. Evictions are counted, the first is logged.
TEST_F(RegistryTest, TheLimitEvictsTheLongestClosedEntryFirst) {
  registry_.SetLimit(3);
  const uint64_t evictedBefore = registry_.Evictions();
  registry_.Add("192.0.2.1:1");
  registry_.Add("192.0.2.2:2");
  registry_.Add("192.0.2.3:3");
  Advance(kSecond);
  registry_.Remove("192.0.2.2:2");  // closed first
  Advance(kSecond);
  registry_.Remove("192.0.2.1:1");  // closed second
  Advance(kSecond);
  registry_.Add("192.0.2.4:4");  // evicts 192.0.2.2:2
  EXPECT_FALSE(Snapshot("192.0.2.2:2").has_value());
  EXPECT_TRUE(Snapshot("192.0.2.1:1").has_value());
  EXPECT_EQ(3u, RegistrySize());

  // A closed entry whose address connects again is open and stays.
  registry_.Add("192.0.2.1:1");
  registry_.Add("192.0.2.5:5");  // nothing closed: grows past the limit
  EXPECT_EQ(4u, RegistrySize());
  for (const char* a : {"192.0.2.1:1", "192.0.2.3:3", "192.0.2.4:4", "192.0.2.5:5"}) {
    EXPECT_TRUE(Snapshot(a).has_value()) << a;
  }
  registry_.Remove("192.0.2.4:4");
  registry_.Remove("192.0.2.3:3");
  registry_.Add("192.0.2.6:6");  // 4 entries, limit 3: evicts 192.0.2.4:4 only
  EXPECT_EQ(4u, RegistrySize());
  EXPECT_FALSE(Snapshot("192.0.2.4:4").has_value());
  EXPECT_TRUE(Snapshot("192.0.2.3:3").has_value());
  // An existing address is refreshed, evicting nothing.
  registry_.Add("192.0.2.6:6");
  EXPECT_TRUE(Snapshot("192.0.2.3:3").has_value());
  EXPECT_EQ(2u, registry_.Evictions() - evictedBefore);

  const std::vector<std::string> log = NewLogMessages();
  const auto full = std::count_if(log.begin(), log.end(), [](const std::string& m) {
    return m.find("设备登记表已满") != std::string::npos;
  });
  EXPECT_LE(full, 1);  // once per process; an earlier test may have logged it
}

// Expiry takes a closed entry out of the order of eviction too: evicting
// afterwards never touches a freed or reused slot.
TEST_F(RegistryTest, ExpiredAndEvictedEntriesLeaveTheEvictionOrder) {
  registry_.SetLimit(2);
  registry_.Add("192.0.2.1:1");
  registry_.Remove("192.0.2.1:1");
  Advance(24 * kHour + 1);
  registry_.Expire();  // 192.0.2.1:1 leaves
  registry_.Add("192.0.2.2:2");  // takes its slot, open
  registry_.Add("192.0.2.3:3");
  registry_.Remove("192.0.2.3:3");
  registry_.Add("192.0.2.4:4");  // evicts 192.0.2.3:3, not the open one in the reused slot
  EXPECT_TRUE(Snapshot("192.0.2.2:2").has_value());
  EXPECT_FALSE(Snapshot("192.0.2.3:3").has_value());
  EXPECT_TRUE(Snapshot("192.0.2.4:4").has_value());
  // A closed entry seen again (a late refresh) moves behind the others.
  registry_.Remove("192.0.2.2:2");
  Advance(kSecond);
  registry_.Remove("192.0.2.4:4");
  Advance(kSecond);
  registry_.Update("192.0.2.2:2");
  registry_.Add("192.0.2.5:5");  // evicts 192.0.2.4:4, last seen before 192.0.2.2:2
  EXPECT_TRUE(Snapshot("192.0.2.2:2").has_value());
  EXPECT_FALSE(Snapshot("192.0.2.4:4").has_value());
}

TEST(ClientRegistryLimit, ReadFromTheEnvironment) {
  struct Case {
    const char* text;  // nullptr: unset
    bool ok;
    size_t want;
  };
  const Case cases[] = {
      {nullptr, true, kDefaultMaxClients}, {"", true, kDefaultMaxClients}, {"1", true, 1},
      {"250000", true, 250000},           {"4294967294", true, 4294967294u},
      {"0", false, 0},                     {"-5", false, 0},  {"+5", false, 0},
      {"5x", false, 0},                    {" 5", false, 0},  {"4294967295", false, 0},
      {"18446744073709551616", false, 0},  {"abc", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    Result<size_t> r = LoadClientRegistryLimit([&](const char* name) -> const char* {
      return std::string_view(name) == "VANTREL_REGISTRY_MAX_ENTRIES" ? c.text : nullptr;
    });
    ASSERT_EQ(c.ok, r.ok());
    if (c.ok) {
      EXPECT_EQ(c.want, r.value());
    } else {
      EXPECT_EQ("VANTREL_REGISTRY_MAX_ENTRIES 不是有效的条目数: \"" + std::string(c.text) + "\"",
                r.status().message());
    }
  }
}

// A walk in pieces: each piece at most kClientsPerPiece entries; entries
// that live throughout are listed once, while others come and go (evicted
// at the limit, added into freed slots) between the pieces.
TEST_F(RegistryTest, AWalkInPiecesListsEveryLastingEntryOnce) {
  constexpr int kLasting = 3000;
  registry_.SetLimit(kLasting + 500);
  for (int i = 0; i < kLasting; ++i) registry_.Add("198.51.100.1:" + std::to_string(10000 + i));
  for (int i = 0; i < 500; ++i) {
    registry_.Add("203.0.113.1:" + std::to_string(i));
    registry_.Remove("203.0.113.1:" + std::to_string(i));
  }
  std::vector<int> seen(kLasting, 0);
  int pieces = 0, churn = 0;
  for (ClientWalk walk; !walk.done; ++pieces) {
    std::vector<ClientSnapshotEntry> piece;
    registry_.Next(walk, piece);
    EXPECT_LE(piece.size(), kClientsPerPiece);
    for (const ClientSnapshotEntry& e : piece) {
      if (e.ip == "198.51.100.1") ++seen[std::stoi(e.port) - 10000];
    }
    // Between pieces: 200 new addresses, each evicting a closed one.
    for (int i = 0; i < 200; ++i, ++churn) registry_.Add("203.0.113.2:" + std::to_string(churn));
  }
  EXPECT_GE(pieces, 4);
  for (int i = 0; i < kLasting; ++i) EXPECT_EQ(1, seen[i]) << i;
}

}  // namespace
