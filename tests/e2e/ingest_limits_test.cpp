// The device port at its limits: a port already taken ends the start-up, and
// when the server runs out of file descriptors accepting pauses instead of
// spinning, and goes on once descriptors are free again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevicePort = 10002;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(IngestPortTaken, StartUpFailsWithTheListenError) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDevicePort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 1));

  ServerProcess server;
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(1, server.Wait(30s));
  close(fd);
  const std::string out = server.Stdout();
  EXPECT_NE(std::string::npos,
            out.find("TCP服务器启动失败: listen tcp :10002: bind: Address already in use\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("TCP服务器已启动"));
}

TEST(IngestDescriptorLimit, AcceptPausesWhileDescriptorsRunOutAndRecovers) {
  ServerProcess::Options options;
  options.openFileLimit = 48;  // also the hard limit, so the server cannot raise it
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return !server.running() || PortOpen(kDevicePort); }, 20s));
  ASSERT_TRUE(server.running()) << server.Stderr();

  // More devices than descriptors: the kernel completes the connections, the
  // server cannot take the later ones.
  std::vector<TcpClient> devices;
  for (int i = 0; i < 60; ++i) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(kDevicePort)) << i;
    devices.push_back(std::move(c));
  }
  const std::string failure = "接受连接失败: accept: Too many open files\n";
  ASSERT_TRUE(WaitUntil([&] { return Count(server.ServerLog(), failure) > 0; }, 10s))
      << server.ServerLog();

  // Each failure is logged, but retries back off (to one second at most)
  // instead of flooding the log.
  const size_t before = Count(server.ServerLog(), failure);
  std::this_thread::sleep_for(2500ms);
  const size_t during = Count(server.ServerLog(), failure) - before;
  EXPECT_GE(during, 1u);
  EXPECT_LE(during, 20u);

  // Once descriptors are free, the waiting connections and new ones are served.
  devices.clear();
  TcpClient c;
  ASSERT_TRUE(c.Connect(kDevicePort));
  ASSERT_TRUE(c.Send("7401:1.0,2.0,3.0\n"));
  EXPECT_EQ("OK\n", c.Read(3, 20s));
  EXPECT_TRUE(server.running());
}

}  // namespace
