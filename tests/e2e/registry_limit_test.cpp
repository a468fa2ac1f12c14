// The registry's limit in the real server: device connections beyond
// VANTREL_REGISTRY_MAX_ENTRIES evict the entries closed longest ago (counted
// on /metrics), /api/clients streams a registry larger than one piece, and a
// limit that is not a whole number of at least one ends the start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prometheus_check.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

constexpr int kHttp = 10001;
constexpr int kTcp = 10002;

std::vector<std::string> AddressesIn(const std::string& body) {
  std::vector<std::string> out;
  const std::string key = "{\"address\":\"";
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    const size_t begin = at + key.size();
    out.push_back(body.substr(begin, body.find('"', begin) - begin));
  }
  return out;
}

TEST(RegistryLimit, ClosedEntriesAreEvictedAndTheListIsStreamed) {
  constexpr int kLimit = 1200;
  ServerProcess::Options options;
  options.env["VANTREL_REGISTRY_MAX_ENTRIES"] = std::to_string(kLimit);
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  // One device stays connected from the start: its entry is never evicted.
  TcpClient lasting;
  ASSERT_TRUE(lasting.Connect(kTcp));
  ASSERT_TRUE(lasting.Send("7:1.0,2.0,3.0\n"));
  ASSERT_EQ(lasting.Read(3), "OK\n");
  for (int i = 0; i < kLimit + 300; ++i) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(kTcp)) << i;
    c.Close();
  }
  // Every connection's handler has registered and ended.
  ParsedMetrics m;
  ASSERT_TRUE(WaitUntil([&] {
    m = ParsePrometheusText(HttpGet(kHttp, "/metrics").body);
    return m.Get("vantrel_device_connections") == 1 &&
           m.Get("vantrel_device_connections_accepted_total") >= kLimit + 301;
  }, std::chrono::seconds(20)));
  const double accepted = m.Get("vantrel_device_connections_accepted_total");
  const double entries = m.Get("vantrel_registry_entries");
  const double evicted = m.Get("vantrel_registry_evictions_total");
  // Each new address beyond the limit evicted one closed entry; a few adds
  // may have come while earlier connections were not yet marked closed.
  EXPECT_GE(entries, kLimit);
  EXPECT_LE(entries, kLimit + 20);
  EXPECT_EQ(evicted + entries, accepted);

  HttpReply r = HttpGet(kHttp, "/api/clients");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  ASSERT_GE(r.body.size(), 4u);
  EXPECT_EQ(r.body.substr(0, 2), "[{");
  EXPECT_EQ(r.body.substr(r.body.size() - 3), "}]\n");
  const std::vector<std::string> addresses = AddressesIn(r.body);
  EXPECT_EQ(static_cast<double>(addresses.size()), entries);
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size())
      << "an entry listed twice";
  sockaddr_in own{};
  socklen_t n = sizeof own;
  ASSERT_EQ(getsockname(lasting.fd(), reinterpret_cast<sockaddr*>(&own), &n), 0);
  const std::string lastingAddress = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), lastingAddress), addresses.end())
      << "the open connection's entry was evicted";
  EXPECT_THAT(server.ServerLog(), HasSubstr("设备登记表已满，最早断开连接的条目开始被移除"));
}

TEST(RegistryLimit, ALimitThatIsNoWholeNumberEndsTheStartUp) {
  for (const char* text : {"0", "-1", "lots", "10k"}) {
    SCOPED_TRACE(text);
    ServerProcess::Options options;
    options.env["VANTREL_REGISTRY_MAX_ENTRIES"] = text;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    std::optional<int> status = server.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(server.ServerLog(),
                HasSubstr(std::string("初始化设备登记表失败: VANTREL_REGISTRY_MAX_ENTRIES "
                                      "不是有效的条目数: \"") +
                          text + "\"\n"));
    EXPECT_FALSE(PortOpen(kHttp));
  }
}

}  // namespace
