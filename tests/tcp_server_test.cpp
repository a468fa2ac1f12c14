// The device connection handler in this process, over a socketpair: what a
// device sees, what reaches the sink, the registry and the two logs.
#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "client_registry.h"
#include "logger.h"
#include "test_support.h"

namespace {

using Reading = std::tuple<int64_t, double, double, double>;

class RecordingSink final : public ReadingSink {
 public:
  std::optional<StoredReading> Save(int64_t sensorID, double x, double y, double z) override {
    std::unique_lock lock(mu_);
    saved_.emplace_back(sensorID, x, y, z);
    threads_.push_back(std::this_thread::get_id());
    released_.wait(lock, [this] { return !held_; });
    if (fail_) return std::nullopt;  // not stored at once
    return StoredReading{static_cast<int64_t>(saved_.size()), sensorID, 0, 0, 0};
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // While held, a save waits: the test decides what the device has done
  // before the handler answers.
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    released_.notify_all();
  }
  std::vector<Reading> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }
  // The thread each save ran on.
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<Reading> saved_;
  std::vector<std::thread::id> threads_;
  bool fail_ = false;
  bool held_ = false;
};

class HandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. The chdir
    // comes before InitLogger because the logs are read back by relative path.
    char tmpl[] = "/tmp/vantrel-handler-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    ASSERT_EQ(0, chdir(tmpl));
    ASSERT_TRUE(InitLogger().ok());
  }

  void SetUp() override {
    serverStart_ = ServerLog().size();
    dataStart_ = DataLog().size();
  }

  // Starts the handler on one end of a socketpair, as if accepted from
  // 192.0.2.7:501; returns the device's end. With `asThePortDoes` it runs as
  // the device port runs it (ServeDeviceConnection).
  int Connect(bool asThePortDoes = false) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto conn = std::make_unique<AcceptedConnection>();
    conn->fd.reset(sv[1]);
    auto* peer = reinterpret_cast<sockaddr_in*>(&conn->peer);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(501);
    inet_pton(AF_INET, "192.0.2.7", &peer->sin_addr);
    conn->peerLength = sizeof(sockaddr_in);
    serverFd_ = sv[1];
    handler_ = std::thread([this, asThePortDoes, c = std::move(conn)]() mutable {
      if (asThePortDoes) {
        ServeDeviceConnection(std::move(c), sink_, registry_);
      } else {
        handleConnection(std::move(c), sink_, registry_);
      }
    });
    return sv[0];
  }

  // Sends `chunk` and reads the answer.
  static std::string Exchange(int fd, const std::string& chunk) {
    // Waiting for the answer before the next send keeps two chunks from merging in the stream. An
    // empty result means the peer closed or recv failed.
    EXPECT_EQ(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

  static std::string ServerLog() { return ReadFile("logs/server_" + TodayLocal() + ".log"); }
  static std::string DataLog() { return ReadFile("logs/tcp_data_" + TodayLocal() + ".log"); }
  std::string NewServerLog() const { return ServerLog().substr(serverStart_); }
  std::string NewDataLog() const { return DataLog().substr(dataStart_); }

  RecordingSink sink_;
  ClientRegistry registry_;  // a fresh one for each test
  std::thread handler_;
  int serverFd_ = -1;
  size_t serverStart_ = 0, dataStart_ = 0;
};

// A whole message after a line's header (the data log's ends with the time,
// the server log's with the file and line).
bool Has(const std::string& log, const std::string& message) {
  return log.find(" " + message + "\n") != std::string::npos;
}

TEST_F(HandlerTest, AnswersEveryChunkSavesReadingsAndClosesWhenTheDeviceLeaves) {
  const int device = Connect();
  EXPECT_EQ(Exchange(device, "7:1.5,-2.25,0.001"), "OK\n");
  EXPECT_EQ(Exchange(device, "garbage"), "OK\n");
  sink_.Fail(true);
  EXPECT_EQ(Exchange(device, "xx 9:0.0, 0.0,\t-3.5 yy"), "OK\n");
  ASSERT_EQ(registry_.Snapshot().size(), 1u);
  EXPECT_EQ(registry_.Snapshot()[0].address, "192.0.2.7:501");
  close(device);
  handler_.join();

  EXPECT_EQ(sink_.Saved(), (std::vector<Reading>{{7, 1.5, -2.25, 0.001}, {9, 0.0, 0.0, -3.5}}));
  // The handler's socket is closed; the registry keeps the entry.
  EXPECT_EQ(fcntl(serverFd_, F_GETFD), -1);
  EXPECT_EQ(registry_.Count(), 1u);

  const std::string server = NewServerLog();
  for (const char* line : {"新的客户端连接: 192.0.2.7:501", "添加新客户端: 192.0.2.7:501",
                           "客户端断开连接 192.0.2.7:501", "客户端标记为断开连接: 192.0.2.7:501"}) {
    EXPECT_TRUE(Has(server, line)) << line << "\n" << server;
  }
  const std::string data = NewDataLog();
  for (const char* line :
       {"从客户端 192.0.2.7:501 接收到原始数据: 7:1.5,-2.25,0.001",
        "解析成功 - 客户端: 192.0.2.7:501, 传感器ID: 7, 值: X=1.500, Y=-2.250, Z=0.001",
        "无法解析从客户端 192.0.2.7:501 接收到的数据: garbage, 错误: 数据格式不正确: garbage",
        "解析成功 - 客户端: 192.0.2.7:501, 传感器ID: 9, 值: X=0.000, Y=0.000, Z=-3.500"}) {
    EXPECT_TRUE(Has(data, line)) << line << "\n" << data;
  }
}

TEST_F(HandlerTest, AFailedAnswerEndsTheConnection) {
  sink_.Hold(true);
  const int device = Connect();
  const std::string chunk = "3:1.0,2.0,3.0";
  ASSERT_EQ(send(device, chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
  close(device);  // gone before the answer
  sink_.Hold(false);
  handler_.join();
  EXPECT_EQ(sink_.Saved(), (std::vector<Reading>{{3, 1.0, 2.0, 3.0}}));
  EXPECT_EQ(fcntl(serverFd_, F_GETFD), -1);
  const std::string server = NewServerLog();
  EXPECT_TRUE(Has(server, "发送响应到客户端 192.0.2.7:501 失败: write: Broken pipe")) << server;
  EXPECT_FALSE(Has(server, "客户端断开连接 192.0.2.7:501")) << server;
  EXPECT_TRUE(Has(server, "客户端标记为断开连接: 192.0.2.7:501")) << server;
}

// As the port serves it, a connection quiet for a second moves to a thread
// of its own; what the device sees and what is logged, stored and registered
// stay the same, and the socket is closed once the device leaves.
TEST_F(HandlerTest, AQuietConnectionGoesOnOnAFreshThreadAndEndsAsBefore) {
  const int device = Connect(true);
  EXPECT_EQ(Exchange(device, "7:1.5,-2.25,0.001"), "OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the quiet second
  EXPECT_NE(fcntl(serverFd_, F_GETFD), -1) << "the connection was closed when it went quiet";
  EXPECT_EQ(Exchange(device, "8:0.5,0.25,0.125"), "OK\n");
  ASSERT_EQ(registry_.Snapshot().size(), 1u);
  EXPECT_TRUE(registry_.Snapshot()[0].open);
  close(device);
  handler_.join();
  EXPECT_TRUE(WaitUntil([&] { return fcntl(serverFd_, F_GETFD) == -1; }))
      << "the socket stays open after the device left";
  EXPECT_TRUE(WaitUntil([&] { return Has(NewServerLog(), "客户端标记为断开连接: 192.0.2.7:501"); }));

  EXPECT_EQ(sink_.Saved(), (std::vector<Reading>{{7, 1.5, -2.25, 0.001}, {8, 0.5, 0.25, 0.125}}));
  const std::vector<std::thread::id> threads = sink_.Threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], threads[1]) << "the second reading was served on the first thread";
  const std::string server = NewServerLog();
  for (const char* line : {"新的客户端连接: 192.0.2.7:501", "添加新客户端: 192.0.2.7:501",
                           "客户端断开连接 192.0.2.7:501"}) {
    EXPECT_TRUE(Has(server, line)) << line << "\n" << server;
  }
  EXPECT_EQ(registry_.Count(), 1u);
}

}  // namespace
