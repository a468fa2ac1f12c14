// HTTP clients that misbehave: ones that send half a request and vanish (with
// a FIN or a reset), ones that send half a request and then stay silent, one
// that reads a 20 MB answer slowly and one that stops reading part-way and
// resets. Proves: each costs only its own connection's thread, which ends
// when the client goes (threads and descriptors back to where they were);
// other clients are answered meanwhile; the slow reader still gets its whole
// answer; and the server stays up.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using fault_test::CountConnectionsOnPort;
using fault_test::ProcStats;
using fault_test::ReadProcStats;

namespace {

constexpr char kHalfRequest[] = "GET /api/sensors HTTP/1.1\r\nHost: localhost\r\nX-Half: ";
constexpr int kRows = 200000;

class FaultHttpClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fault_test::RaiseOpenFileLimit(4096);
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Truncate();
    // The SEQUENCE engine's seq_1_to_N table makes the rows in one statement.
    db.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) SELECT 80000 + seq % 7, "
            "seq, -seq, seq * 2 FROM seq_1_to_" + std::to_string(kRows));
    ASSERT_EQ(db.CountRows(), kRows);
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->WaitReady()) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->running());
    EXPECT_EQ(HttpGet(10001, "/api/sensors").status, 200);
    WaitForQuiet();
    before_ = ReadProcStats(server_->pid());
  }
  void TearDown() override {
    EXPECT_TRUE(server_->running());
    WaitForQuiet();
    ProcStats after = ReadProcStats(server_->pid());
    std::printf("server threads before %d, after %d; descriptors before %d, after %d\n",
                before_.threads, after.threads, before_.fds, after.fds);
    EXPECT_EQ(after.threads, before_.threads);
    EXPECT_LE(after.fds, before_.fds + 4) << "more than the pool's idle connections were left open";
  }
  // Until no HTTP connection is left and the threads have ended.
  static void WaitForQuiet() {
    ASSERT_TRUE(WaitUntil([] { return CountConnectionsOnPort(server_->pid(), 10001) == 0; }, 30s));
    int last = -1;
    WaitUntil(
        [&] {
          int now = ReadProcStats(server_->pid()).threads;
          bool same = now == last;
          last = now;
          std::this_thread::sleep_for(100ms);
          return same;
        },
        10s);
  }
  static void ExpectServing() {
    HttpReply r = HttpGet(10001, "/api/sensors");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[80000,80001,80002,80003,80004,80005,80006]\n");
  }

  static ServerProcess* server_;
  ProcStats before_;
};
ServerProcess* FaultHttpClients::server_ = nullptr;

// The status and Content-Length of a response head, reading from `c`.
struct Head {
  int status = 0;
  size_t length = 0;
  std::string rest;  // body bytes read with the head
};
Head ReadHead(TcpClient& c) {
  Head h;
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    std::string part = c.Read(1, 10s);
    if (part.empty()) return h;
    data += part;
  }
  if (data.size() > 12) h.status = std::atoi(data.c_str() + 9);
  size_t cl = data.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) h.length = std::stoul(data.substr(cl + 16));
  h.rest = data.substr(end + 4);
  return h;
}

}  // namespace

TEST_F(FaultHttpClients, HalfRequestsThatVanish) {
  std::vector<TcpClient> clients(100);
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].Connect(10001));
    ASSERT_TRUE(clients[i].Send(kHalfRequest));
  }
  ExpectServing();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i % 2) clients[i].Reset();
    else clients[i].Close();
  }
  ExpectServing();
}

TEST_F(FaultHttpClients, HalfRequestsThatStaySilent) {
  std::vector<TcpClient> silent(50);
  for (TcpClient& c : silent) {
    ASSERT_TRUE(c.Connect(10001));
    ASSERT_TRUE(c.Send(kHalfRequest));
  }
  ASSERT_TRUE(WaitUntil([&] { return ReadProcStats(server_->pid()).threads >= before_.threads + 50; }));
  // Held within the header time (a minute by default): each keeps its
  // thread, the others are served.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountConnectionsOnPort(server_->pid(), 10001), 50);
  for (int i = 0; i < 5; ++i) ExpectServing();
  // The rest of the request, late: it is answered like any other.
  ASSERT_TRUE(silent[0].Send("1\r\nConnection: close\r\n\r\n"));
  Head h = ReadHead(silent[0]);
  EXPECT_EQ(h.status, 200);
  for (TcpClient& c : silent) c.Close();
}

// A large answer is streamed in pages; over HTTP/1.0 its body ends with the
// connection, so the reader reads to the end.
TEST_F(FaultHttpClients, ASlowReaderGetsItsWholeAnswer) {
  TcpClient slow;
  ASSERT_TRUE(slow.Connect(10001));
  int small = 256 * 1024;  // above the loopback MSS (64 KiB), far below the answer
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.Send("GET /api/data?limit=" + std::to_string(kRows) +
                        " HTTP/1.0\r\nHost: localhost\r\n\r\n"));
  Head h = ReadHead(slow);
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.length, 0u) << "a streamed answer has no length";
  std::string body = h.rest;
  // 16 KiB every 50 ms for 3 s: far slower than the server writes.
  for (int i = 0; i < 60; ++i) {
    body += slow.Read(16384, 1s);
    std::this_thread::sleep_for(50ms);
    if (i % 20 == 0) ExpectServing();
  }
  const size_t slowPart = body.size();
  for (std::string part; !(part = slow.Read(1 << 20, 10s)).empty();) body += part;
  std::printf("slow reader: %zu bytes in the slow part, %zu in all\n", slowPart, body.size());
  EXPECT_LT(slowPart, body.size()) << "the reader was not slower than the writer";
  ASSERT_GT(body.size(), 20u * 1000 * 1000);
  EXPECT_EQ(body.substr(0, 7), "[{\"id\":");
  EXPECT_EQ(body.substr(body.size() - 3), "}]\n");
  size_t objects = 0;
  for (size_t at = body.find("{\"id\":"); at != std::string::npos; at = body.find("{\"id\":", at + 1))
    ++objects;
  EXPECT_EQ(objects, static_cast<size_t>(kRows));
}

TEST_F(FaultHttpClients, AReaderThatStopsAndResets) {
  for (int i = 0; i < 3; ++i) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(10001));
    int small = 256 * 1024;  // above the loopback MSS (64 KiB), far below the answer
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.Send("GET /api/data?limit=" + std::to_string(kRows) +
                       " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    Head h = ReadHead(c);
    ASSERT_EQ(h.status, 200);
    c.Read(65536, 2s);
    c.Reset();
  }
  ExpectServing();
}
