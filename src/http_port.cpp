#include "http_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "log_limit.h"
#include "logger.h"
#include "metrics.h"
#include "router.h"

namespace {

// How far above the connection cap connections that were shut down to make
// room may still be ending.
constexpr size_t kEvictionRoom = 64;

// Accept failures that pass: resource shortages and errors of one pending
// connection. Anything else means the listening socket itself is unusable.
bool TemporaryAcceptError(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Answers a connection beyond the cap with 503 on the accepting thread,
// without waiting: what the client sent so far is read first, so that the
// close does not reset the connection before the answer is read.
void Refuse(int fd) {
  char scratch[16384];
  for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  static constexpr char kRefusal[] =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\n"
      "Retry-After: 1\r\n"
      "Connection: close\r\n\r\n"
      "503 Service Unavailable\n";
  (void)::send(fd, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// A connection shut to make room for `conn`: one line a second, the others
// summed up.
void LogEviction(const AcceptedConnection& conn) {
  static ClientLineLimit* const lines = new ClientLineLimit("HTTP连接数已达上限时关闭的等待连接");
  const std::string peer =
      PeerAddressText(reinterpret_cast<const sockaddr*>(&conn.peer), conn.peerLength);
  if (lines->Admit(peer)) {
    DefaultLogger.Printf("HTTP连接数已达上限，已关闭等待最久的连接，为 %s 腾出位置", peer);
  }
}

void Pause(const std::string& what, AcceptBackoff& backoff) {
  DefaultLogger.Printf("HTTP服务器%s，%d毫秒后重试", what, backoff.Next().count());
  backoff.Wait();
}

}  // namespace

bool IsProbeRequest(std::string_view target, const std::vector<std::string>& paths) {
  Result<RequestTarget> parsed = ParseRequestTarget(target);
  return parsed.ok() &&
         std::find(paths.begin(), paths.end(), parsed.value().path) != paths.end();
}

void LogSlowRequest(SlowPart part, const std::string& peer) {
  static ClientLineLimit* const headers = new ClientLineLimit("HTTP请求头超时");
  static ClientLineLimit* const bodies = new ClientLineLimit("HTTP请求体过慢");
  if (part == SlowPart::kHeader) {
    if (headers->Admit(peer)) {
      DefaultLogger.Printf("HTTP请求头未在时限内到齐，已回应408: %s", EscapeForLog(peer));
    }
  } else if (bodies->Admit(peer)) {
    DefaultLogger.Printf("HTTP请求体过慢，已回应408: %s", EscapeForLog(peer));
  }
}

uint64_t WaitingConnections::Enter(int fd) {
  MutexLock lock(mu_);
  waiting_.emplace(++last_, fd);
  return last_;
}

void WaitingConnections::Leave(uint64_t ticket) {
  MutexLock lock(mu_);
  waiting_.erase(ticket);
}

bool WaitingConnections::EvictOldest() {
  MutexLock lock(mu_);
  if (waiting_.empty()) return false;
  ::shutdown(waiting_.begin()->second, SHUT_RDWR);
  waiting_.erase(waiting_.begin());
  return true;
}

HttpPort::HttpPort(const HttpLimits& limits, Serve serve)
    : limits_(limits),
      serve_(std::move(serve)),
      open_(std::make_shared<std::atomic<size_t>>(0)),
      probesOpen_(std::make_shared<std::atomic<size_t>>(0)),
      waiting_(std::make_shared<WaitingConnections>()),
      probesWaiting_(std::make_shared<WaitingConnections>()) {}

int HttpPort::Start(std::unique_ptr<AcceptedConnection>& conn) {
  metrics::ServerFigures& figures = metrics::Server();
  const size_t open = open_->load(std::memory_order_relaxed);
  const size_t probes = probesOpen_->load(std::memory_order_relaxed);
  const size_t probeReserve = limits_.probeReserve;
  // At the cap a connection that only waits makes room; the ones it shut
  // down may still be ending, hence a little room above the cap. The probe
  // places work the same way among themselves.
  bool probePlace = false;
  if (open < limits_.maxConnections) {
  } else if (open < limits_.maxConnections + kEvictionRoom && waiting_->EvictOldest()) {
    figures.httpEvicted.Add();
    LogEviction(*conn);
  } else if (probes < probeReserve) {
    probePlace = true;
  } else if (probeReserve > 0 && probes < probeReserve + kEvictionRoom &&
             probesWaiting_->EvictOldest()) {
    figures.httpEvicted.Add();
    LogEviction(*conn);
    probePlace = true;
  } else {
    figures.httpRefused.Add();
    const auto now = std::chrono::steady_clock::now();
    if (!refusing_ && now - lastRefusalLine_ >= std::chrono::seconds(10)) {
      DefaultLogger.Printf("HTTP连接数已达上限 %d，新的连接将收到503并被关闭",
                             static_cast<int64_t>(limits_.maxConnections));
      lastRefusalLine_ = now;
    }
    refusing_ = true;
    Refuse(conn->fd.get());
    return 0;  // `conn` is closed by the caller
  }
  if (!probePlace) refusing_ = false;
  const int on = 1;
  ::setsockopt(conn->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(conn->fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const std::shared_ptr<std::atomic<size_t>>& count = probePlace ? probesOpen_ : open_;
  const std::shared_ptr<WaitingConnections>& waiting = probePlace ? probesWaiting_ : waiting_;
  // Waiting from now on, not only once its thread runs.
  const uint64_t ticket = waiting->Enter(conn->fd.get());
  count->fetch_add(1, std::memory_order_relaxed);
  figures.httpConnections.Add();
  const int err = StartConnectionThread(
      conn,
      [serve = serve_, count, waiting, ticket,
       probePlace](std::unique_ptr<AcceptedConnection> c) {
        serve(std::move(c), HttpPlace{waiting.get(), ticket, probePlace});
        // The place is free before the figure says so: a client that saw
        // the connection end then finds its place given back.
        count->fetch_sub(1, std::memory_order_relaxed);
        metrics::Server().httpConnections.Sub();
      },
      0);
  if (err != 0) {
    waiting->Leave(ticket);  // before the caller closes the descriptor
    figures.httpConnections.Sub();
    count->fetch_sub(1, std::memory_order_relaxed);
  }
  return err;
}

Status HttpPort::AcceptFailed(int err, AcceptBackoff& backoff) {
  if (err == ECONNABORTED || err == EPROTO) return Status::Ok();
  const std::string reason = std::system_category().message(err);
  if (!TemporaryAcceptError(err)) return Status::Error("接受HTTP连接失败: " + reason);
  Pause("接受连接失败: " + reason, backoff);
  return Status::Ok();
}

void HttpPort::StartFailed(int err, AcceptBackoff& backoff) {
  // The connection is closed unanswered; the next accept waits a little.
  Pause("创建连接线程失败: " + std::system_category().message(err), backoff);
}

void HttpPort::ReserveWait(bool waiting, int reserve) {
  if (waiting) {
    DefaultLogger.Printf("HTTP服务器暂停接受连接: 空闲的文件描述符已不足 %d 个",
                           static_cast<int64_t>(reserve));
  } else {
    DefaultLogger.Println("HTTP服务器恢复接受连接");
  }
}
