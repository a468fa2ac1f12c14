// Oversized request headers. Proves: a header block over 1 MiB is refused
// with 431 and the connection closed; one header field of 70 KB or 900 KB
// (within the block limit, beyond what Beast's own field store holds) is
// served; a block just under the limit is served; and after each the server
// keeps serving.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

class FaultHttpHeaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->WaitReady()) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    EXPECT_TRUE(server_->running()) << server_->Stderr();
    EXPECT_EQ(HttpGet(10001, "/api/clients").status, 200);
  }

  // Sends `request` on a new connection; returns the reply and whether the
  // server closed the connection after it.
  static std::pair<HttpReply, bool> Exchange(const std::string& request) {
    TcpClient c;
    HttpReply reply;
    if (!c.Connect(10001)) return {reply, false};
    c.Send(request);  // may fail part-way once the server has answered and closed
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      std::string part = c.Read(1, 10s);
      if (part.empty()) return {reply, true};
      data += part;
    }
    reply.status = std::atoi(data.c_str() + 9);
    size_t cl = data.find("Content-Length: ");
    size_t length = cl < end ? std::stoul(data.substr(cl + 16)) : 0;
    reply.body = data.substr(end + 4);
    if (reply.body.size() < length) reply.body += c.Read(length - reply.body.size(), 10s);
    reply.headers.emplace_back("Connection",
                               data.find("Connection: close") < end ? "close" : "");
    // Closed: the read ends with nothing more (EOF or a reset).
    bool closed = c.Read(1, 3s).empty();
    return {reply, closed};
  }
  static ServerProcess* server_;
};
ServerProcess* FaultHttpHeaders::server_ = nullptr;

std::string Request(const std::string& extraHeaders) {
  return "GET /api/clients HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

// The body of /api/clients: a JSON array and a line feed.
bool IsClientList(const std::string& body) {
  return body.size() >= 3 && body.front() == '[' && body.substr(body.size() - 2) == "]\n";
}

}  // namespace

TEST_F(FaultHttpHeaders, HeaderBlockOverOneMebibyteIsRefusedWith431) {
  std::string fields;
  for (int i = 0; fields.size() <= (1u << 20) + 4096; ++i)
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  auto [reply, closed] = Exchange(Request(fields));
  EXPECT_EQ(reply.status, 431);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(closed);
}

TEST_F(FaultHttpHeaders, HeaderBlockJustUnderTheLimitIsServed) {
  std::string fields;
  for (int i = 0; fields.size() < (1u << 20) - 64 * 1024; ++i)
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  auto [reply, closed] = Exchange(Request(fields + "Connection: close\r\n"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(IsClientList(reply.body)) << reply.body;
}

// One field of 70 KB, and one of 900 KB: each is within the block's limit of
// 1 MiB, so each is served like any other request.
TEST_F(FaultHttpHeaders, OneLargeFieldWithinTheLimitIsServed) {
  for (size_t size : {size_t(70 * 1000), size_t(900 * 1000)}) {
    SCOPED_TRACE(size);
    auto [reply, closed] = Exchange(Request("X-Big: " + std::string(size, 'b') + "\r\n"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(IsClientList(reply.body)) << reply.body;
  }
}
