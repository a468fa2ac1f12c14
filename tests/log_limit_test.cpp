// Client-caused log lines: one of a kind a second, the rest summed up with up
// to five client addresses, by the next line of the kind or, when none
// comes, by the module's own thread.
#include "log_limit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger.h"
#include "test_support.h"

using namespace std::chrono_literals;
using Clock = ClientLineLimit::Clock;

namespace {

// What the default logger (standard error before InitLogger) wrote meanwhile,
// one message per entry, without the date and time.
std::vector<std::string> Messages(const std::string& captured) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(pos, end - pos);
    out.push_back(line.size() > 20 ? line.substr(20) : line);  // "2027/01/02 03:04:05 "
    pos = end + 1;
  }
  return out;
}

TEST(PeerHostTest, DropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:501", "192.0.2.7"},
      {"[2001:db8::1]:501", "2001:db8::1"},
      {"[fe80::1%lo]:8", "fe80::1%lo"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& [peer, host] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(PeerHost(peer), host);
  }
}

TEST(ClientLineLimitTest, OneLineASecondAndASummaryOfTheRest) {
  ClientLineLimit limit("令牌错误");
  const Clock::time_point t0 = Clock::now() + 1h;  // far from the thread's own flushes
  testing::internal::CaptureStderr();
  EXPECT_TRUE(limit.Admit("192.0.2.1:1000", t0));
  // Within the second: held back, seven clients of which five are named,
  // each once.
  int held = 0;
  const char* clients[] = {"192.0.2.1:1001", "192.0.2.2:1", "192.0.2.2:2", "[2001:db8::3]:3",
                           "192.0.2.4:4",    "192.0.2.5:5", "192.0.2.6:6", "192.0.2.7:7"};
  for (int i = 0; i < 8; ++i) held += !limit.Admit(clients[i], t0 + 100ms * (i + 1));
  EXPECT_EQ(held, 8);
  limit.Flush(t0 + 999ms);  // the second is not over: nothing yet
  limit.Flush(t0 + 1s);
  limit.Flush(t0 + 1500ms);  // written once
  // The next line of the kind, after the second, is written.
  EXPECT_TRUE(limit.Admit("192.0.2.9:9", t0 + 1200ms));
  EXPECT_FALSE(limit.Admit("192.0.2.9:10", t0 + 1300ms));
  // A line after that second summed up the one held back first.
  EXPECT_TRUE(limit.Admit("192.0.2.8:8", t0 + 2500ms));
  EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "8 条类似记录已省略 (令牌错误; 客户端: 192.0.2.1, 192.0.2.2, 2001:db8::3, "
                "192.0.2.4, 192.0.2.5)",
                "1 条类似记录已省略 (令牌错误; 客户端: 192.0.2.9)",
            }));
}

TEST(ClientLineLimitTest, ASummaryComesByItselfWhenNoFurtherLineDoes) {
  // Standard error into a file that the test can read while it waits.
  char path[] = "/tmp/vantrel-log-limit.XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_EQ(dup2(file, 2), 2);
  ClientLineLimit limit("请求头超时");
  const auto start = Clock::now();
  const bool first = limit.Admit("192.0.2.1:1");
  const bool second = limit.Admit("192.0.2.1:2");
  const bool third = limit.Admit("192.0.2.3:3");
  const std::string want = "2 条类似记录已省略 (请求头超时; 客户端: 192.0.2.1, 192.0.2.3)";
  const bool came = WaitUntil([&] { return ReadFile(path).find(want) != std::string::npos; }, 10s);
  const double after = std::chrono::duration<double>(Clock::now() - start).count();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  const std::string got = ReadFile(path);
  unlink(path);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  ASSERT_TRUE(came) << got;
  EXPECT_GE(after, 0.99) << "summed up before its second was over";
  EXPECT_EQ(Messages(got), std::vector<std::string>{want});
}

}  // namespace
