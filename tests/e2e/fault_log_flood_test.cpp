// Clients that would fill the server log: a scripted token guesser and
// requests whose headers never end. Proves: lines of one kind come at most
// once a second, every one held back is counted in a summary line naming the
// client, and each guess is still refused.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The sum of N over the summary lines of `kind` in `log`, and how many.
std::pair<long, size_t> Summaries(const std::string& log, const std::string& kind) {
  const std::regex line("([0-9]+) 条类似记录已省略 \\(" + kind + "; 客户端: 127\\.0\\.0\\.1\\)\n");
  long sum = 0;
  size_t lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    sum += std::stol((*it)[1]);
    ++lines;
  }
  return {sum, lines};
}

TEST(FaultLogFlood, AGuesserAndSlowHeadersGetOneLineASecondAndTheRestCounted) {
  char dir[] = "/tmp/vantrel-flood-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::ofstream(std::string(dir) + "/token") << "flood-token-51c2\n";
  ServerProcess::Options options;
  options.workDir = dir;
  options.env["VANTREL_ADMIN_TOKEN_FILE"] = std::string(dir) + "/token";
  options.env["VANTREL_HTTP_HEADER_TIMEOUT"] = "1";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr() << server.Stdout();

  // Headers that never end, all at once: each gets 408 after a second.
  constexpr int kSlow = 30;
  std::vector<TcpClient> slow(kSlow);
  for (TcpClient& c : slow) {
    ASSERT_TRUE(c.Connect(10001));
    ASSERT_TRUE(c.Send("GET /api/sensors HTTP/1.1\r\n"));
  }

  constexpr int kGuesses = 400;
  const std::string body = R"({"name":"x","amber":0.2,"red":0.35})";
  const auto began = Clock::now();
  int refused = 0;
  for (int i = 0; i < kGuesses; ++i) {
    const HttpReply r = HttpRaw(
        10001, "PUT /api/sensor-settings/7 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
               "Authorization: Bearer guess-" + std::to_string(i) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    refused += r.status == 403;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_EQ(refused, kGuesses);
  for (TcpClient& c : slow) EXPECT_EQ(c.Read(28, 10s), "HTTP/1.1 408 Request Timeout");

  // Every line held back is in a summary once its second is over.
  const std::string tokenLine = "拒绝了令牌错误的写请求: PUT /api/sensor-settings/7\n";
  const std::string headerLine = "HTTP请求头未在时限内到齐，已回应408: 127.0.0.1:";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = server.ServerLog();
        return long(Count(log, tokenLine)) + Summaries(log, "拒绝了令牌错误的写请求").first ==
                   kGuesses &&
               long(Count(log, headerLine)) + Summaries(log, "HTTP请求头超时").first == kSlow;
      },
      10s))
      << server.ServerLog();
  const std::string log = server.ServerLog();
  std::printf("%d guesses in %.1f s: %zu lines and %zu summaries\n", kGuesses, seconds,
              Count(log, tokenLine), Summaries(log, "拒绝了令牌错误的写请求").second);
  EXPECT_LE(Count(log, tokenLine), size_t(seconds) + 2);
  EXPECT_GE(Summaries(log, "拒绝了令牌错误的写请求").second, 1u);
  EXPECT_LE(Count(log, headerLine), 3u);
  EXPECT_EQ(log.find("flood-token-51c2"), std::string::npos);
  EXPECT_TRUE(server.running());
}

}  // namespace
