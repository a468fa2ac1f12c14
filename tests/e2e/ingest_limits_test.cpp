// The device port at its limits: a port already taken ends the start-up, and
// when descriptors run short accepting waits while only the reserve is free
// (so the store still gets the descriptors it needs) and goes on once
// descriptors are free again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

const std::string kPaused = "TCP服务器暂停接受连接: 空闲的文件描述符已不足 12 个\n";
const std::string kResumed = "TCP服务器恢复接受连接\n";

// The pauses and resumes of accepting in the order of the log: "P" and "R".
std::string AcceptSteps(const std::string& log) {
  std::string steps;
  for (size_t at = 0;;) {
    const size_t p = log.find(kPaused, at), r = log.find(kResumed, at);
    if (p == std::string::npos && r == std::string::npos) return steps;
    steps += p < r ? 'P' : 'R';
    at = std::min(p, r) + 1;
  }
}

// Each pause ended with a resume before the next one (a pause first).
bool Alternate(const std::string& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] != (i % 2 == 0 ? 'P' : 'R')) return false;
  }
  return true;
}
bool PausedNow(const std::string& steps) { return Alternate(steps) && steps.size() % 2 == 1; }
bool ResumedNow(const std::string& steps) {
  return Alternate(steps) && !steps.empty() && steps.size() % 2 == 0;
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

// The store's rows with `sensor`.
int64_t RowsOf(int sensor) {
  TestDb db;
  auto rows = db.Query("SELECT COUNT(*) FROM sensor_data WHERE sensor_id = " + std::to_string(sensor));
  return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
}

TEST(IngestDescriptorLimit, AcceptingLeavesTheReserveToTheStoreAndGoesOnAfterwards) {
  ServerProcess::Options options;
  options.openFileLimit = 48;  // also the hard limit, so the server cannot raise it
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return !server.running() || PortOpen(kDevicePort); }, 20s));
  ASSERT_TRUE(server.running()) << server.Stderr();
  TcpClient first;
  ASSERT_TRUE(first.Connect(kDevicePort));
  ASSERT_TRUE(first.Send("7401:1.0,2.0,3.0\n"));
  ASSERT_EQ("OK\n", first.Read(3, 20s));

  // More devices than descriptors: the kernel completes the connections; the
  // server takes them until only the reserve (a quarter of 48) is free.
  std::vector<TcpClient> devices;
  for (int i = 0; i < 60; ++i) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(kDevicePort)) << i;
    devices.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(server.ServerLog(), kPaused) > 0; }, 10s))
      << server.ServerLog();

  // The store's connections go away (killed by the database): the reading
  // that comes now needs a new one, and the reserve has its descriptor.
  {
    TestDb db;
    for (const auto& row : db.Query(
             "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
             "AND COMMAND NOT IN ('Daemon', 'Binlog Dump') AND DB = DATABASE()")) {
      if (row[0]) db.Exec("KILL " + *row[0]);
    }
  }
  const int64_t before = RowsOf(7402);
  ASSERT_TRUE(first.Send("7402:4.0,5.0,6.0\n"));
  EXPECT_EQ("OK\n", first.Read(3, 20s));
  EXPECT_TRUE(WaitUntil([&] { return RowsOf(7402) == before + 1; }, 15s))
      << "the reading did not reach the table\n" << server.ServerLog();
  // The descriptors of the killed connections, once the pool closes them,
  // may let accepting resume for a moment: it takes more of the waiting
  // devices until only the reserve is free again. More devices wait than
  // the store ever had connections, so accepting ends up paused again.
  EXPECT_TRUE(WaitUntil([&] { return PausedNow(AcceptSteps(server.ServerLog())); }, 10s))
      << AcceptSteps(server.ServerLog()) << "\n" << server.ServerLog();
  const std::string log = server.ServerLog();
  EXPECT_EQ(Count(log, "Too many open files"), 0u) << log;

  // Once descriptors are free, the waiting connections and new ones are served.
  devices.clear();
  TcpClient c;
  ASSERT_TRUE(c.Connect(kDevicePort));
  ASSERT_TRUE(c.Send("7401:1.0,2.0,3.0\n"));
  EXPECT_EQ("OK\n", c.Read(3, 20s));
  // The connections the kernel held may fill the table once more before
  // the last of them closes: every pause ends with a resume.
  EXPECT_TRUE(WaitUntil([&] { return ResumedNow(AcceptSteps(server.ServerLog())); }, 10s))
      << server.ServerLog();
  EXPECT_TRUE(server.running());
}

}  // namespace
