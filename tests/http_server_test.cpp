// The HTTP server in this process on free ports, with a router of test
// handlers: framing, keep-alive, bodies, limits and malformed requests.
#include "http_server.h"
#include "http_port.h"
#include "api.h"
#include "listener.h"
#include "logger.h"
#include "metrics.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "status_matchers.h"
#include "test_support.h"
#include "unused_backends.h"

namespace {

using namespace std::chrono_literals;

// --- test handlers ---------------------------------------------------------

void Echo(HttpResponse& w, const HttpRequest& r) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = r.method + " " + r.path + " ?" + r.rawQuery;
  for (const auto& [name, value] : r.headers)
    if (name == "X-Test") w.body += " X-Test=" + value;
}
void NoContentType(HttpResponse& w, const HttpRequest&) { w.body = "<html>x</html>"; }
void Throws(HttpResponse&, const HttpRequest&) { throw std::runtime_error("handler broke"); }
void Headers(HttpResponse& w, const HttpRequest&) {
  w.SetHeader("Content-Length", "999");
  w.SetHeader("X-Split", "a\r\nInjected: yes");
  w.body = "ok";
}

// A body far larger than the socket buffers, so that writing it to a client
// that has gone fails.
void Huge(HttpResponse& w, const HttpRequest&) {
  w.SetHeader("Content-Type", "application/json");
  w.body.assign(16 << 20, ' ');
  w.writeFailureLog = LogFormatText<Status>("错误: 编码JSON失败: %v");
}

// Bodies produced while they are written: whole, and cut after a piece.
void Stream(HttpResponse& w, const HttpRequest&) {
  w.stream = [](const BodyWriter& write) { return write("hello") && write(" world!"); };
}
void StreamBroken(HttpResponse& w, const HttpRequest&) {
  w.stream = [](const BodyWriter& write) {
    write("partial");
    return false;
  };
}

// Streamed answers: one that never ends (until the client is gone or the
// connection ends), and one of a mebibyte in 16 KiB pieces.
void Endless(HttpResponse& w, const HttpRequest&) {
  w.stream = [](const BodyWriter& write) {
    const std::string piece(64 << 10, 'e');
    while (write(piece)) {
    }
    return false;
  };
}
void Mebibyte(HttpResponse& w, const HttpRequest&) {
  w.stream = [](const BodyWriter& write) {
    const std::string piece(16 << 10, 'm');
    for (int i = 0; i < 64; ++i)
      if (!write(piece)) return false;
    return true;
  };
}

// Handlers that hold their connection busy until the test opens their gate
// (one gate for each test that holds connections).
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  void Pass(HttpResponse& w) {
    ++entered;
    while (!open) std::this_thread::sleep_for(5ms);
    w.body = "released";
  }
};
Gate blockGate, holdGate;
void Block(HttpResponse& w, const HttpRequest&) { blockGate.Pass(w); }
void Hold(HttpResponse& w, const HttpRequest&) { holdGate.Pass(w); }

const Router& TestRouter() {
  static const Router* const router = [] {
    auto* r = new Router;
    r->Handle("/", Echo);
    r->Handle("/plain", NoContentType);
    r->Handle("/throw", Throws);
    r->Handle("/headers", Headers);
    r->Handle("/huge", Huge);
    r->Handle("/stream", Stream);
    r->Handle("/stream-broken", StreamBroken);
    r->Handle("/endless", Endless);
    r->Handle("/mebibyte", Mebibyte);
    r->Handle("/block", Block);
    r->Handle("/hold", Hold);
    r->Handle("/healthz", Echo);
    static NoStoreBackend noStore;
    r->Handle("/api/data", Bind(handleGetData, noStore));
    return r;
  }();
  return *router;
}

// Starts a server on a free port of every local address, once per process.
int ServerPort() {
  static const int port = [] {
    Result<HttpListener> l = HttpListener::Listen(":0");
    if (!l.ok()) {
      ADD_FAILURE() << l.status().message();
      return 0;
    }
    auto* listener = new HttpListener(std::move(l.value()));
    std::thread([listener] { (void)ServeHTTP(*listener, TestRouter()); }).detach();
    return listener->port();
  }();
  return port;
}

// --- a client that reads replies one after the other -----------------------

struct Reply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strncasecmp(k.c_str(), std::string(name).c_str(), name.size()) == 0 &&
          k.size() == name.size())
        return v;
    return "";
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& kv : headers)
      if (strcasecmp(kv.first.c_str(), std::string(name).c_str()) == 0) ++n;
    return n;
  }
};

class Client {
 public:
  explicit Client(int port, const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(tcp_.Connect(port, host)) << host;
  }
  bool Send(std::string_view data) { return tcp_.Send(data); }

  // The next reply; nullopt when the stream ends or nothing comes in time.
  std::optional<Reply> Next(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::nullopt;
    Reply r;
    std::string head_text = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.statusLine = head_text.substr(0, eol);
    r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    while (eol != std::string::npos) {
      size_t start = eol + 2;
      eol = head_text.find("\r\n", start);
      std::string line = head_text.substr(start, eol == std::string::npos ? eol : eol - start);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (r.status / 100 == 1 || head) return r;
    size_t length = std::stoul(r.Header("Content-Length").empty() ? "0" : r.Header("Content-Length"));
    while (pending_.size() < length)
      if (!Fill()) return std::nullopt;
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // True when the server closed the connection (and sent nothing more).
  bool ClosedByServer() {
    while (Fill()) {
    }
    return eof_ && pending_.empty();
  }
  std::string& pending() { return pending_; }
  int fd() const { return tcp_.fd(); }
  void Close() { tcp_.Close(); }

 private:
  bool Fill() {
    pollfd p{tcp_.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(tcp_.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, n);
    return true;
  }
  TcpClient tcp_;
  std::string pending_;
  bool eof_ = false;
};

// How many descriptors this process has open.
long OpenFdCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// --- limits and time-outs --------------------------------------------------

TEST(HttpLimitsTest, SettingsAndTheirDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    int64_t fileLimit;
    size_t connections;
    int64_t idleSeconds, headerSeconds;
    int64_t bodyRate;
    size_t probes;
    std::string error;  // empty: valid
  };
  const std::string tooMany4096 =
      " 超出打开文件数上限 4096 所能容纳的: 为设备保留 1024 个、为数据库和日志保留 64 "
      "个文件描述符后, HTTP 最多 3008 个连接";
  const Case cases[] = {
      {{}, 1 << 20, 1024, 300, 60, 102, 4, ""},
      {{}, 1024, 256, 300, 60, 102, 4, ""},
      {{}, 48, 16, 300, 60, 102, 4, ""},
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", "5000"}, {"VANTREL_HTTP_IDLE_TIMEOUT", "30"},
        {"VANTREL_HTTP_HEADER_TIMEOUT", "7"}, {"VANTREL_HTTP_MIN_BODY_RATE", "2048"},
        {"VANTREL_HTTP_PROBE_RESERVE", "9"}},
       1 << 20, 5000, 30, 7, 2048, 9, ""},
      {{{"VANTREL_HTTP_MIN_BODY_RATE", "0"}, {"VANTREL_HTTP_PROBE_RESERVE", "0"}},
       1024, 256, 300, 60, 0, 0, ""},
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", ""}}, 1024, 256, 300, 60, 102, 4, ""},
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", "0"}}, 1024, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MAX_CONNECTIONS 不是有效的连接数: \"0\""},
      {{{"VANTREL_HTTP_IDLE_TIMEOUT", "5m"}}, 1024, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_IDLE_TIMEOUT 不是有效的秒数: \"5m\""},
      {{{"VANTREL_HTTP_HEADER_TIMEOUT", "-1"}}, 1024, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_HEADER_TIMEOUT 不是有效的秒数: \"-1\""},
      {{{"VANTREL_HTTP_MIN_BODY_RATE", "-1"}}, 1024, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MIN_BODY_RATE 不是有效的字节速率: \"-1\""},
      {{{"VANTREL_HTTP_PROBE_RESERVE", "four"}}, 1024, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_PROBE_RESERVE 不是有效的连接数: \"four\""},
      // What the descriptors can carry beside the devices' quarter and the
      // store's reserve: 4096 - 1024 - 64 = 3008 places, probes included.
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", "3004"}}, 4096, 3004, 300, 60, 102, 4, ""},
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", "3005"}}, 4096, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MAX_CONNECTIONS (3005) 加 VANTREL_HTTP_PROBE_RESERVE (4)" + tooMany4096},
      {{{"VANTREL_HTTP_MAX_CONNECTIONS", "100000"}}, 4096, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MAX_CONNECTIONS (100000) 加 VANTREL_HTTP_PROBE_RESERVE (4)" + tooMany4096},
      {{{"VANTREL_HTTP_PROBE_RESERVE", "9223372036854775807"}}, 4096, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MAX_CONNECTIONS (1024) 加 VANTREL_HTTP_PROBE_RESERVE (9223372036854775807)" +
           tooMany4096},
      // Too few descriptors for even the default cap.
      {{}, 32, 0, 0, 0, 0, 0,
       "VANTREL_HTTP_MAX_CONNECTIONS (16) 加 VANTREL_HTTP_PROBE_RESERVE (4) 超出打开文件数上限 32 "
       "所能容纳的: 为设备保留 8 个、为数据库和日志保留 8 个文件描述符后, HTTP 最多 16 个连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.empty() ? std::to_string(c.fileLimit) : c.error);
    const auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    Result<HttpLimits> limits = LoadHttpLimits(getenv, c.fileLimit);
    if (!c.error.empty()) {
      ASSERT_FALSE(limits.ok());
      EXPECT_EQ(limits.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(limits.ok()) << limits.status().message();
    EXPECT_EQ(limits.value().maxConnections, c.connections);
    EXPECT_EQ(limits.value().idleTimeout, std::chrono::seconds(c.idleSeconds));
    EXPECT_EQ(limits.value().headerTimeout, std::chrono::seconds(c.headerSeconds));
    EXPECT_EQ(limits.value().minBodyRate, c.bodyRate);
    EXPECT_EQ(limits.value().probeReserve, c.probes);
    EXPECT_EQ(limits.value().bodyRateWindow, std::chrono::seconds(10));
  }
}

using SteadyClock = std::chrono::steady_clock;

// One connection served with `limits` on a thread of its own over a
// socketpair; the client end is ours.
class LimitedConnection {
 public:
  explicit LimitedConnection(const HttpLimits& limits) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    server_ = std::thread([fd = sv[1], limits, this] {
      ServeHTTPConnection(fd, TestRouter(), limits);
      ended_.store(true);
    });
  }
  ~LimitedConnection() {
    ::shutdown(client_, SHUT_RDWR);
    server_.join();
    close(client_);
  }
  void Send(std::string_view data) {
    EXPECT_EQ(send(client_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // Reads until the server closes (at most `bound`), `chunk` bytes every
  // `pause`; returns what came and sets `closedAfter` to the seconds from
  // `since` to the close (-1: not closed within `bound`).
  std::string ReadToClose(SteadyClock::time_point since, double& closedAfter,
                          std::chrono::milliseconds bound = 10s, size_t chunk = 1 << 20,
                          std::chrono::milliseconds pause = 0ms) {
    std::string got;
    closedAfter = -1;
    std::vector<char> buf(chunk);
    const auto until = SteadyClock::now() + bound;
    while (SteadyClock::now() < until) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(client_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        closedAfter = std::chrono::duration<double>(SteadyClock::now() - since).count();
        break;
      }
      got.append(buf.data(), static_cast<size_t>(n));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return got;
  }
  // Sends `first`, then `next(i)` every 100 ms (at most 50 times) while the
  // server reads; returns what came until it closed, as ReadToClose does.
  std::string TrickleToClose(const std::string& first, const std::function<std::string(int)>& next,
                             double& closedAfter) {
    const auto t0 = SteadyClock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      Send(first);
      for (int i = 0; i < 50 && !stop; ++i) {
        std::this_thread::sleep_for(100ms);
        Send(next(i));
      }
    });
    const std::string got = ReadToClose(t0, closedAfter);
    stop = true;
    trickle.join();
    return got;
  }
  bool ended() const { return ended_.load(); }

 private:
  int client_ = -1;
  std::thread server_;
  std::atomic<bool> ended_{false};
};

HttpLimits ShortLimits(std::chrono::milliseconds idle, std::chrono::milliseconds header) {
  HttpLimits limits;
  limits.idleTimeout = idle;
  limits.headerTimeout = header;
  return limits;
}

TEST(HttpServer, IdleConnectionsAndSlowHeadersAreClosedAfterTheirTimeOuts) {
  {
    SCOPED_TRACE("no request at all");
    LimitedConnection c(ShortLimits(300ms, 5s));
    const auto t0 = SteadyClock::now();
    double closedAfter;
    EXPECT_EQ(c.ReadToClose(t0, closedAfter), "");
    EXPECT_GE(closedAfter, 0.25);
    EXPECT_LT(closedAfter, 5.0);
  }
  {
    SCOPED_TRACE("idle after an answer");
    LimitedConnection c(ShortLimits(300ms, 5s));
    c.Send(Get("/a"));
    const auto t0 = SteadyClock::now();
    double closedAfter;
    const std::string got = c.ReadToClose(t0, closedAfter);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("GET /a ?"), std::string::npos) << got;
    EXPECT_GE(closedAfter, 0.25);
    EXPECT_LT(closedAfter, 5.0);
  }
  {
    // A line every 100 ms keeps the connection from being idle, but the
    // header as a whole must arrive within its time.
    SCOPED_TRACE("a header that trickles");
    LimitedConnection c(ShortLimits(5s, 500ms));
    double closedAfter;
    const std::string got = c.TrickleToClose(
        "GET /slow HTTP/1.1\r\n", [](int i) { return "X-Slow: " + std::to_string(i) + "\r\n"; },
        closedAfter);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_GE(closedAfter, 0.45);
    EXPECT_LT(closedAfter, 3.0);
  }
}

// A waiting list that, each time a connection leaves it, does what another
// thread may do at that very moment: if the leaving connection's descriptor
// is already closed, a newly accepted socket can take its number, and an
// eviction at the cap then shuts that unrelated socket.
class ReusingWaitList : public WaitingConnections {
 public:
  uint64_t Enter(int fd) override {
    const uint64_t ticket = WaitingConnections::Enter(fd);
    std::lock_guard lock(mu_);
    fds_[ticket] = fd;
    return ticket;
  }
  void Leave(uint64_t ticket) override {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      fd = fds_[ticket];
    }
    ++leaves;
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ASSERT_EQ(dup2(sv[0], fd), fd);  // the unrelated socket takes the number
      EvictOldest();
      char c;
      if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++unrelatedShut;
      close(fd);
      close(sv[0]);
      close(sv[1]);
    }
    WaitingConnections::Leave(ticket);
  }

  std::atomic<int> leaves{0};
  std::atomic<int> unrelatedShut{0};

 private:
  std::mutex mu_;
  std::map<uint64_t, int> fds_;
};

TEST(HttpServer, AConnectionLeavesTheWaitingListBeforeItsSocketIsClosed) {
  struct Case {
    const char* name;
    std::string request;  // sent first; then the connection idles
  };
  const Case cases[] = {
      {"idle before any request", ""},
      {"idle after an answer", Get("/a")},
      {"a header that never ends", "GET /a HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReusingWaitList list;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread server(
        [&, fd = sv[1]] { ServeHTTPConnection(fd, TestRouter(), ShortLimits(200ms, 300ms), &list); });
    if (!c.request.empty()) {
      ASSERT_EQ(send(sv[0], c.request.data(), c.request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.request.size()));
    }
    server.join();  // the time-out ends it
    close(sv[0]);
    EXPECT_GE(list.leaves.load(), 1);
    EXPECT_EQ(list.unrelatedShut.load(), 0)
        << "an eviction shut a socket that reused a closed connection's descriptor";
  }
}

TEST(HttpServer, AnAnswerNobodyReadsEndsAfterTheStallTimeASlowReaderGetsItAll) {
  {
    SCOPED_TRACE("never read");
    LimitedConnection c(ShortLimits(300ms, 5s));
    c.Send(Get("/endless"));
    EXPECT_TRUE(WaitUntil([&] { return c.ended(); }, 10s))
        << "the connection's thread still writes to a client that reads nothing";
  }
  {
    // 64 KiB every 50 ms: slower than the server writes, so its writes
    // wait, but never a second without a byte moving (a local stream socket
    // lets its writer on only once most of what it holds was read).
    SCOPED_TRACE("read slowly");
    LimitedConnection c(ShortLimits(1s, 5s));
    c.Send(Get("/mebibyte", "Connection: close\r\n"));
    double closedAfter;
    const auto t0 = SteadyClock::now();
    const std::string got = c.ReadToClose(t0, closedAfter, 20s, 64 << 10, 50ms);
    EXPECT_GT(closedAfter, 0.5) << "the reader was not slower than the writer";
    EXPECT_GE(closedAfter, 0.0);
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 5), "0\r\n\r\n");
    size_t ms = 0;
    for (char ch : got) ms += ch == 'm';
    EXPECT_EQ(ms, size_t{1} << 20);
  }
}

TEST(HttpListener, AtTheCapTheLongestWaitingMakesRoomAndBusyOnesGet503) {
  Result<HttpLimits> parsed = LoadHttpLimits([](const char*) { return nullptr; }, 1024);
  ASSERT_TRUE(parsed.ok());
  HttpLimits limits = parsed.value();
  limits.maxConnections = 3;
  Result<HttpListener> l = HttpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto* listener = new HttpListener(std::move(l.value()));
  const int port = listener->port();
  std::thread([listener, limits] { (void)ServeHTTP(*listener, TestRouter(), limits); }).detach();

  // Three connections busy in a handler fill every place: one more gets 503.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->Send(Get("/block")));
  }
  ASSERT_TRUE(WaitUntil([] { return blockGate.entered == 3; }, 10s)) << blockGate.entered;
  {
    Client over(port);
    over.Send(Get("/over"));
    std::optional<Reply> r = over.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "503 Service Unavailable\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Retry-After"), "1");
    EXPECT_TRUE(over.ClosedByServer());
  }
  blockGate.open = true;
  for (auto& c : held) {
    std::optional<Reply> r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
  // The first one waits longest once the other two have asked again. Each
  // connection's thread takes its place among the waiting ones only after it
  // has written its answer, and the port shows no count of them to wait for:
  // give the three threads time to be back waiting, so that the first one's
  // place is the oldest even on a loaded machine.
  std::this_thread::sleep_for(300ms);
  for (size_t i = 1; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->Send(Get("/again")));
    std::optional<Reply> r = held[i]->Next();
    ASSERT_TRUE(r) << i;
  }

  // All three wait for their next request, the first one longest: a new
  // connection shuts that one and is served; the other two go on.
  Client next(port);
  ASSERT_TRUE(next.Send(Get("/next")));
  std::optional<Reply> served = next.Next();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(held[0]->ClosedByServer());
  for (size_t i = 1; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->Send(Get("/still")));
    std::optional<Reply> r = held[i]->Next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}

TEST(HttpServer, ABodyBelowTheLowestRateGets408AndOneAboveItIsServed) {
  // 300 bytes in every 300 ms window.
  HttpLimits limits = ShortLimits(5s, 5s);
  limits.minBodyRate = 1000;
  limits.bodyRateWindow = 300ms;
  const std::string post = "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  {
    SCOPED_TRACE("ten bytes every 100 ms");
    LimitedConnection c(limits);
    double closedAfter;
    const std::string got = c.TrickleToClose(
        post + "100000\r\n\r\n" + std::string(10, 'b'),
        [](int) { return std::string(10, 'b'); }, closedAfter);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_GE(closedAfter, 0.25);
    EXPECT_LT(closedAfter, 3.0);
  }
  {
    // Four times the rate, over many windows: served, and the connection
    // stays for the next request.
    SCOPED_TRACE("400 bytes every 100 ms");
    LimitedConnection c(limits);
    c.Send(post + "6000\r\n\r\n");
    for (int i = 0; i < 15; ++i) {
      c.Send(std::string(400, 'b'));
      std::this_thread::sleep_for(100ms);
    }
    c.Send(Get("/after", "Connection: close\r\n"));
    double closedAfter;
    const std::string got = c.ReadToClose(SteadyClock::now(), closedAfter);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("POST /a ?"), std::string::npos) << got;
    EXPECT_NE(got.find("GET /after ?"), std::string::npos) << got;
  }
  {
    // With no rate rule, a body that stops ends after the idle time.
    SCOPED_TRACE("a body that stops");
    HttpLimits noRate = ShortLimits(300ms, 5s);
    noRate.minBodyRate = 0;
    LimitedConnection c(noRate);
    const auto t0 = SteadyClock::now();
    c.Send(post + "100\r\n\r\n0123456789");
    double closedAfter;
    const std::string got = c.ReadToClose(t0, closedAfter);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
    EXPECT_GE(closedAfter, 0.25);
    EXPECT_LT(closedAfter, 3.0);
  }
}

TEST(HttpListener, AtTheCapABodyMakesRoomAndProbesHavePlacesOfTheirOwn) {
  HttpLimits limits = ShortLimits(30s, 30s);
  limits.maxConnections = 2;
  limits.probeReserve = 1;
  Result<HttpListener> l = HttpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto* listener = new HttpListener(std::move(l.value()));
  const int port = listener->port();
  std::thread([listener, limits] { (void)ServeHTTP(*listener, TestRouter(), limits); }).detach();
  // Connections of this process's servers being served; a connection's
  // place is free once its thread has ended.
  const auto served = [] { return metrics::Server().httpConnections.Value(); };
  ASSERT_TRUE(WaitUntil([&] { return served() == 0; }, 10s)) << served();

  // One place busy in a handler, one in a body that has far to go.
  Client busy(port);
  ASSERT_TRUE(busy.Send(Get("/hold")));
  ASSERT_TRUE(WaitUntil([] { return holdGate.entered == 1; }, 10s));
  Client uploading(port);
  ASSERT_TRUE(uploading.Send(
      "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\nabc"));
  ASSERT_TRUE(WaitUntil([&] { return served() == 2; }, 10s)) << served();
  // Its 100 Continue comes once it waits in its body.
  std::optional<Reply> go = uploading.Next();
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);

  // The upload makes room for a new connection.
  Client second(port);
  ASSERT_TRUE(second.Send(Get("/hold")));
  ASSERT_TRUE(WaitUntil([] { return holdGate.entered == 2; }, 10s)) << holdGate.entered;
  EXPECT_TRUE(uploading.ClosedByServer());
  ASSERT_TRUE(WaitUntil([&] { return served() == 2; }, 10s)) << served();

  // Both places busy: a probe is still answered, in a place above the cap
  // that it leaves at once (twice, so the place was given back); anything
  // else there gets 503.
  struct Ask {
    const char* target;
    int status;
    const char* body;
    const char* header;  // name: value
  };
  const Ask asks[] = {
      {"/healthz", 200, "GET /healthz ?", "Connection: close"},
      {"/healthz", 200, "GET /healthz ?", "Connection: close"},
      {"/api/data", 503, "503 Service Unavailable\n", "Retry-After: 1"},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.target);
    Client c(port);
    ASSERT_TRUE(c.Send(Get(a.target)));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, a.status);
    EXPECT_EQ(r->body, a.body);
    const std::string header = a.header;
    const size_t colon = header.find(": ");
    EXPECT_EQ(r->Header(header.substr(0, colon)), header.substr(colon + 2));
    EXPECT_TRUE(c.ClosedByServer());
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return served() == 2; }, 10s)) << served();
  }
  // A probe place held by a header that never ends makes room for the next
  // probe.
  Client stuck(port);
  ASSERT_TRUE(stuck.Send("GET /healthz HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return served() == 3; }, 10s)) << served();
  {
    Client probe(port);
    ASSERT_TRUE(probe.Send(Get("/healthz")));
    std::optional<Reply> r = probe.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(stuck.ClosedByServer());

  holdGate.open = true;
  for (Client* c : {&busy, &second}) {
    std::optional<Reply> r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// --- framing and keep-alive ------------------------------------------------

TEST(HttpServer, AnswersWithLengthAndDate) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("/hello?a=1")));
  std::optional<Reply> r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "GET /hello ?a=1");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(r->Header("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << r->Header("Date");
  EXPECT_EQ(r->Count("Connection"), 0);
}

// A streamed body: chunks on HTTP/1.1 (the connection then goes on), the
// body up to the close on HTTP/1.0; one its producer cuts short has no final
// chunk and ends with the connection.
TEST(HttpServer, StreamedBodiesAreChunkedOrCloseDelimitedAndCutOnes) {
  struct Case {
    const char* label;
    std::string request;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       Get("/stream") + Get("/alive", "Connection: close\r\n"),
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n5\r\nhello\r\n7\r\n world!\r\n0\r\n\r\nHTTP/1.1 200",
        "GET /alive ?"},
       {"Content-Length: 0", "Connection: close\r\nTransfer"}},
      {"HTTP/1.0", "GET /stream HTTP/1.0\r\n\r\n",
       {"Connection: close\r\n", "\r\n\r\nhello world!"},
       {"Content-Length", "Transfer-Encoding"}},
      {"cut", Get("/stream-broken"),
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n7\r\npartial\r\n"},
       {"0\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(ServerPort());
    ASSERT_TRUE(client.Send(c.request));
    client.ClosedByServer();  // reads all until the server closes
    const std::string& raw = client.pending();
    for (const std::string& text : c.present) EXPECT_NE(raw.find(text), std::string::npos) << text << "\n" << raw;
    for (const std::string& text : c.absent) EXPECT_EQ(raw.find(text), std::string::npos) << text << "\n" << raw;
  }
}

TEST(HttpServer, ReachableOverIPv4AndIPv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Client c(ServerPort(), host);
    ASSERT_TRUE(c.Send(Get("/v")));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(c.Send(Get("/after")));  // the connection goes on
    r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /after ?");
  }
}

TEST(HttpServer, KeepsTheConnectionForPipelinedRequests) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("/one") + Get("/two") + Get("/three")));
  for (const char* want : {"GET /one ?", "GET /two ?", "GET /three ?"}) {
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  ASSERT_TRUE(c.Send(Get("/four")));
  std::optional<Reply> r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /four ?");
}

TEST(HttpServer, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  struct Row {
    const char* label;
    std::string request;
    const char* connection;
    bool closes;
  };
  const Row rows[] = {
      {"1.1 close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true},
      {"1.0", "GET /a HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(row.request));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /a ?");
    EXPECT_EQ(r->Header("Connection"), row.connection);
    if (row.closes) {
      EXPECT_TRUE(c.ClosedByServer());
    } else {
      ASSERT_TRUE(c.Send(row.request));
      EXPECT_TRUE(c.Next());
    }
  }
}

TEST(HttpServer, HeadHasTheLengthButNoBody) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\n\r\n" + Get("/after")));
  std::optional<Reply> head = c.Next(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /h ?").size()));
  std::optional<Reply> after = c.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after ?");
}

TEST(HttpServer, RequestBodiesAreDroppedAndTheConnectionGoesOn) {
  const std::string big(5 << 20, 'b');  // above the parser's default body limit
  struct Row {
    const char* label;
    std::string request;
  };
  const Row rows[] = {
      {"form body",
       "POST /api?x=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\n\r\nlimit=1"},
      {"chunked", "POST /api?x=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nlimit\r\n2\r\n=1\r\n0\r\n\r\n"},
      {"5 MiB", "POST /api?x=1 HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) +
                    "\r\n\r\n" + big},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(row.request + Get("/next")));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /api ?x=1");
    std::optional<Reply> next = c.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next ?");
  }
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Reply> interim = c.Next();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("abcd"));
  std::optional<Reply> r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /e ?");
}

// --- limits and malformed requests -----------------------------------------

// A request whose header (request line to the blank line) is `size` bytes,
// in fields of about 1000 bytes.
std::string RequestWithHeaderSize(size_t size) {
  std::string head = "GET /big HTTP/1.1\r\n";
  for (int field = 0; head.size() + 2 < size; ++field) {
    size_t room = size - head.size() - 2;
    size_t length = room < 2000 ? room : 1000;  // the last field takes the rest
    std::string line = "X-F" + std::to_string(field) + ": ";
    line.resize(length - 2, 'v');
    head += line + "\r\n";
  }
  return head + "\r\n";
}

TEST(HttpServer, HeaderUpToOneMebibyteIsServedLargerGets431) {
  {
    std::string request = RequestWithHeaderSize((1 << 20) - 1024);
    ASSERT_EQ(request.size(), (1u << 20) - 1024);
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(request));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    std::string request = RequestWithHeaderSize((1 << 20) + 4096);
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(request));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

// One field is bounded only by the whole header's limit: 70 KB and 900 KB
// fields are served (their text reaches the handler whole), one of 1.1 MB
// gets 431 and a close, and the server lives on.
TEST(HttpServer, OneHugeFieldUpToTheHeaderLimitIsServed) {
  for (size_t size : {size_t(70000), size_t(900000), size_t(1100000)}) {
    SCOPED_TRACE(size);
    Client c(ServerPort());
    const std::string value(size, 'h');
    ASSERT_TRUE(c.Send(Get("/big-field", "X-Test: " + value + "\r\n")));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    if (size < (1u << 20)) {
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == "GET /big-field ? X-Test=" + value) << r->body.size();
    } else {
      EXPECT_EQ(r->status, 431);
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
  Client after(ServerPort());
  ASSERT_TRUE(after.Send(Get("/alive")));
  std::optional<Reply> r = after.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /alive ?");
}

TEST(HttpServer, MalformedOrUnsupportedRequestsGetAnErrorAndAClose) {
  struct Row {
    const char* label;
    std::string request;
    int status;
  };
  const Row rows[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nbad header\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"authority form", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 400},
      {"broken escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", 400},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", 400},
      // A transfer coding other than chunked alone is not decoded, so the
      // body's framing is unknown: refused, never read as chunked.
      {"chunked, gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", 501},
      // (the HTTP parser itself refuses a second chunked as malformed)
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(row.request));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST(HttpServer, ClientVanishingMidRequestLeavesTheServerServing) {
  {
    Client c(ServerPort());
    ASSERT_TRUE(c.Send("GET /half HTTP/1.1\r\nX-A"));
  }
  {
    Client c(ServerPort());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly a part"));
  }
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("/alive")));
  EXPECT_TRUE(c.Next());
}

// --- what the server adds to a handler's response ---------------------------

TEST(HttpServer, KeepsHandlerHeadersAndAddsNoContentType) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("/plain") + Get("/headers")));
  std::optional<Reply> plain = c.Next();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Count("Content-Type"), 0);
  EXPECT_EQ(plain->body, "<html>x</html>");

  // The server frames the body itself; a line break cannot start a new field.
  std::optional<Reply> h = c.Next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "2");
  EXPECT_EQ(h->Count("Content-Length"), 1);
  EXPECT_EQ(h->Header("X-Split"), "a  Injected: yes");
  EXPECT_EQ(h->Count("Injected"), 0);
  EXPECT_EQ(h->body, "ok");
}

TEST(HttpServer, AThrowingHandlerGets500AndTheServerLives) {
  testing::internal::CaptureStderr();
  {
    Client c(ServerPort());
    ASSERT_TRUE(c.Send(Get("/throw")));
    std::optional<Reply> r = c.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(c.ClosedByServer());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("处理HTTP请求 /throw 时出现异常: handler broke"), std::string::npos) << err;
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("/alive")));
  EXPECT_TRUE(c.Next());
}

TEST(HttpServer, RedirectsUncleanPaths) {
  Client c(ServerPort());
  ASSERT_TRUE(c.Send(Get("//api/data?sensor_id=7")));
  std::optional<Reply> r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->Header("Location"), "/api/data?sensor_id=7");
}

// --- listening -------------------------------------------------------------

TEST(HttpListener, RefusesBadAddressesAndTakenPorts) {
  Result<HttpListener> first = HttpListener::Listen("127.0.0.1:0");
  ASSERT_THAT(first, IsOk());
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  Result<HttpListener> second = HttpListener::Listen(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "监听 " + taken + " 失败: bind: Address already in use");

  for (const char* bad : {"10001", "127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:x", ":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HttpListener::Listen(bad).ok());
  }
  Result<HttpListener> v6 = HttpListener::Listen("[::1]:0");
  ASSERT_THAT(v6, IsOk());
  EXPECT_GT(v6->port(), 0);
}

// Accept fails with "too many open files" while every descriptor is taken:
// the server pauses 5 ms, doubling, and serves once a descriptor is free;
// the next failure starts again at 5 ms.
int RawSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool RawConnect(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}
std::string Exchange(int fd) {
  const std::string request = Get("/after-emfile");
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "";
  std::string got;
  while (got.find("GET /after-emfile ?") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

// What each open descriptor is, for a failure message.
std::string DescriptorTable() {
  std::string table = "\nopen descriptors:";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    table += "\n  " + entry.path().filename().string() + " -> " +
             std::filesystem::read_symlink(entry.path(), ec).string();
  }
  return table;
}

TEST(HttpListener, AcceptFailuresPauseDoublingAndRecover) {
  // Accepting until the table is full: without the descriptor reserve, which
  // would otherwise keep the loop from reaching the failures tested here.
  SetDescriptorReserve(0);
  struct RestoreReserve {
    ~RestoreReserve() { SetDescriptorReserve(kDescriptorReserve); }
  } restore;
  Result<HttpListener> l = HttpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto* listener = new HttpListener(std::move(l.value()));
  const int port = listener->port();
  std::thread([listener] { (void)ServeHTTP(*listener, TestRouter()); }).detach();

  // One exchange and one line through the default logger while descriptors
  // are plenty: the server thread is then running, and UBSan has checked the
  // types on these paths once (its type check probes memory through a pipe,
  // which it cannot make once the table is full, and then reports a fault).
  DefaultLogger.Printf("%s %d", std::string("accept-failure test:"), 0L);
  {
    const int warm = RawSocket();
    ASSERT_TRUE(RawConnect(warm, port));
    EXPECT_NE(Exchange(warm).find("HTTP/1.1 200 OK"), std::string::npos);
    close(warm);
  }
  const int a = RawSocket(), b = RawSocket();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  testing::internal::CaptureStderr();
  // Connections of earlier tests that the server closes gracefully keep their
  // sockets for up to a second; one closing later would free a slot below.
  for (auto before = OpenFdCount(), after = before;; before = after) {
    std::this_thread::sleep_for(1200ms);
    after = OpenFdCount();
    if (after == before) break;
  }
  // The filler handed back below is taken before the limit is lowered, so it
  // is ours whatever the scan misses: a thread blocked in accept holds the
  // slot its next connection will get, and that slot looks free.
  const int reserved = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reserved, 0) << strerror(errno);
  std::vector<int> fillers{reserved};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit low = saved;
  low.rlim_cur = highest + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int fd;
  while ((fd = fcntl(reserved, F_DUPFD_CLOEXEC, 0)) >= 0) fillers.push_back(fd);
  if (errno != EMFILE) {
    const int error = errno;
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int f : fillers) close(f);
    (void)testing::internal::GetCapturedStderr();
    FAIL() << "filling the descriptor table stopped with: " << strerror(error);
  }

  // No descriptor is free: the first connection waits in the queue.
  ASSERT_TRUE(RawConnect(a, port));
  std::this_thread::sleep_for(150ms);
  close(fillers.back());
  fillers.pop_back();
  const std::string firstReply = Exchange(a);

  // The server's socket took the freed slot; the second connection waits
  // until the first one is closed on both sides.
  const bool secondConnected = RawConnect(b, port);
  std::this_thread::sleep_for(60ms);
  close(a);
  const std::string secondReply = secondConnected ? Exchange(b) : "";

  // Listed once the fillers are closed: listing needs a descriptor itself.
  for (int fd : fillers) close(fd);
  const std::string table =
      "\nfillers held to the end: " + std::to_string(fillers.size()) + DescriptorTable();
  close(b);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(firstReply.find("HTTP/1.1 200 OK"), std::string::npos) << firstReply << table;
  EXPECT_NE(secondReply.find("HTTP/1.1 200 OK"), std::string::npos) << secondReply << table;
  std::vector<int> pauses;
  const std::regex line("HTTP服务器接受连接失败: Too many open files，([0-9]+)毫秒后重试\n");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it)
    pauses.push_back(std::stoi((*it)[1]));
  ASSERT_GE(pauses.size(), 5u) << err;
  EXPECT_EQ(std::vector<int>(pauses.begin(), pauses.begin() + 4), (std::vector<int>{5, 10, 20, 40}));
  int resets = 0;
  for (size_t i = 1; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    if (pauses[i] == 5) {
      ++resets;
    } else {
      EXPECT_EQ(pauses[i], std::min(2 * pauses[i - 1], 1000));
    }
  }
  EXPECT_EQ(resets, 1) << err;
}

}  // namespace

// Last in this file, after the tests that count descriptors: the server side
// of a failed write winds down on its own thread.
TEST(HttpServer, AFailedWriteIsLoggedWithTheHandlersLine) {
  // The server and what its first connection sets up are there before the
  // count (the cases run each in a process of its own).
  const int port = ServerPort();
  {
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/alive", "Connection: close\r\n")));
    EXPECT_TRUE(c.Next());
    EXPECT_TRUE(c.ClosedByServer());
  }
  // The default logger writes to fd 2 here: send it to a file for a while.
  const auto fdsBefore = OpenFdCount();
  char path[] = "/tmp/vantrel-http-stderr-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = dup(2);
  dup2(file, 2);
  {
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/huge")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    linger l{1, 0};  // vanish with a reset, reading nothing
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  const bool logged = WaitUntil([&] {
    return ReadFile(path).find("错误: 编码JSON失败: write: ") != std::string::npos;
  });
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_TRUE(logged) << ReadFile(path);
  unlink(path);
  {
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/alive", "Connection: close\r\n")));
    EXPECT_TRUE(c.Next());
    EXPECT_TRUE(c.ClosedByServer());
  }
  // Both server-side sockets are closed before the next test counts
  // descriptors. (At most as many as before: a connection of an earlier test
  // may finish closing meanwhile.)
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() <= fdsBefore; }));
}
