// The device port: one listening socket, an accept loop on the calling thread
// and one detached handler thread per connection with a small stack. A
// handler owns its socket (closed on every way out) and its buffer.
#include "tcp_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "alarms.h"
#include "client_registry.h"
#include "listener.h"
#include "logger.h"
#include "metrics.h"
#include "record_parser.h"
#include "spool.h"

namespace {

constexpr size_t kBufferSize = 1024;
// The deepest handler path measured (logging, parsing, an insert that opens
// a new database connection, one that fails) uses under 6 KiB of stack. Only
// touched pages are resident, so the wide margin costs address space only.
constexpr size_t kHandlerStackSize = 128 * 1024;
// A connection quiet for this long gives back the stack pages its last chunk
// touched (see StackTrimmer).
constexpr int kQuietSeconds = 1;
constexpr std::string_view kAnswer = "OK\n";
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// Pause before the next accept while descriptors or memory are exhausted.
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An accepted connection on its way to its handler.
struct Connection {
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(sockaddr_storage);
};

template <typename... Args>
void LogServer(LogFormat<Args...> format, const Args&... args) {
  if (std::shared_ptr<Log> log = Logger.load()) log->Printf(format, args...);
}

template <typename... Args>
void LogData(LogFormat<Args...> format, const Args&... args) {
  if (std::shared_ptr<Log> log = TCPDataLogger.load()) log->Printf(format, args...);
}

// The system's backlog maximum; listen() caps larger values to it anyway.
int ListenBacklog() {
  int backlog = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    int value = 0;
    if (std::fscanf(f, "%d", &value) == 1 && value > 0) backlog = value;
    std::fclose(f);
  }
  return backlog;
}

Result<UniqueFd> BindAndListen(int family, const sockaddr* addr, socklen_t length) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::FromErrno("socket", errno);
  const int on = 1, off = 0;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Status::FromErrno("setsockopt SO_REUSEADDR", errno);
  }
  if (family == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return Status::FromErrno("setsockopt IPV6_V6ONLY", errno);
  }
  if (::bind(fd.get(), addr, length) != 0) return Status::FromErrno("bind", errno);
  if (::listen(fd.get(), ListenBacklog()) != 0) return Status::FromErrno("listen", errno);
  return fd;
}

// Every local address: one dual-stack IPv6 socket, or IPv4 where the system
// has no IPv6.
Result<UniqueFd> ListenAnyAddress(uint16_t port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  Result<UniqueFd> v6 = BindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6);
  if (v6.ok()) return v6;
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() >= 0 || errno != EAFNOSUPPORT) return v6;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return BindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4);
}

Result<UniqueFd> ListenOn(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Error(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  Status last = Status::Error("lookup " + host + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Result<UniqueFd> fd = BindAndListen(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (fd.ok()) return fd;
    last = fd.status();
  }
  return last;
}

Result<UniqueFd> Listen(const std::string& address) {
  const std::string context = "listen tcp " + address + ": ";
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.status().Wrap(context);
  const auto& [host, portText] = split.value();
  if (!host.empty()) {
    Result<UniqueFd> fd = ListenOn(host, portText);
    return fd.ok() ? std::move(fd) : Result<UniqueFd>(fd.status().Wrap(context));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return Status::Error(context + "invalid port " + portText);
  }
  Result<UniqueFd> fd = ListenAnyAddress(static_cast<uint16_t>(port));
  return fd.ok() ? std::move(fd) : Result<UniqueFd>(fd.status().Wrap(context));
}

// No-delay, and keep-alive that gives up after 15 s idle + 9 probes 15 s apart.
// A failure here leaves the connection usable, so it is not reported.
void ConfigureConnection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
}

// Handling one chunk (logging, parsing, an insert that may open a database
// connection) reaches about 5 KiB deeper into a handler's stack than waiting
// does, and the pages it touched would stay resident while the device is
// quiet, for every idle connection. Trim() gives the pages below the current
// frame back to the system; the next chunk faults them in again as zeroes.
class StackTrimmer {
 public:
  StackTrimmer() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) low_ = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }

  [[gnu::noinline]] void Trim() const {
    if (low_ == 0) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Keep a margin below this frame for madvise's own call.
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - kMargin) & ~(page - 1);
    if (end > low_) ::madvise(reinterpret_cast<void*>(low_), end - low_, MADV_DONTNEED);
  }

 private:
  static constexpr uintptr_t kMargin = 1024;
  uintptr_t low_ = 0;
};

// Arms (seconds > 0) or clears the receive time-out that tells a handler its
// connection has gone quiet.
void SetQuietTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

void handleConnection(std::unique_ptr<Connection> conn) {
  const int fd = conn->fd.get();
  const std::string remoteAddr =
      PeerAddressText(reinterpret_cast<const sockaddr*>(&conn->peer), conn->peerLength);
  LogServer("新的客户端连接: %s", remoteAddr);
  addClient(remoteAddr);
  metrics::ServerFigures& figures = metrics::Server();
  figures.deviceAccepted.Add();
  // Counted as open until the handler ends, however it ends.
  struct OpenConnection {
    metrics::Gauge& open;
    explicit OpenConnection(metrics::Gauge& g) : open(g) { open.Add(); }
    ~OpenConnection() { open.Sub(); }
  } counted(figures.deviceConnections);

  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  // The read waits without a time limit; the quiet time-out only interrupts
  // it once, to trim the stack, before it waits on.
  const StackTrimmer stack;
  bool quietArmed = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.get(), kBufferSize, 0);
    if (n == 0) {
      LogServer("客户端断开连接 %s", remoteAddr);
      break;
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (quietArmed && (err == EAGAIN || err == EWOULDBLOCK)) {
        stack.Trim();
        SetQuietTimeout(fd, 0);
        quietArmed = false;
        continue;
      }
      LogServer("从客户端读取失败 %s: %v", remoteAddr, Status::FromErrno("read", err));
      break;
    }
    if (!quietArmed) {
      SetQuietTimeout(fd, kQuietSeconds);
      quietArmed = true;
    }
    figures.chunksReceived.Add();
    const std::string rawData(buffer.get(), static_cast<size_t>(n));
    LogData("从客户端 %s 接收到原始数据: %s", remoteAddr, rawData);

    const ParsedReading reading = parseData(rawData);
    if (reading.err.ok()) {
      figures.readingsParsed.Add();
      LogData("解析成功 - 客户端: %s, 传感器ID: %d, 值: X=%.3f, Y=%.3f, Z=%.3f", remoteAddr,
              reading.sensorID, reading.x, reading.y, reading.z);
      const int64_t receivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
      // Returns once the reading is stored or durable in the spool; alarms
      // look at readings stored at once.
      if (std::optional<StoredReading> stored =
              StoreReading(reading.sensorID, reading.x, reading.y, reading.z)) {
        figures.readingsStored.Add();
        AlarmsOnReadingStored(*stored, receivedAtMs);
      }
    } else {
      figures.parseFailures.Add();
      LogData("无法解析从客户端 %s 接收到的数据: %s, 错误: %v", remoteAddr, rawData, reading.err);
    }

    if (Status err = WriteAll(fd, kAnswer); !err.ok()) {
      LogServer("发送响应到客户端 %s 失败: %v", remoteAddr, err);
      break;
    }
    updateClientLastSeen(remoteAddr);
  }
  removeClient(remoteAddr);
  // `conn` goes out of scope here and closes the socket as the last step.
}

void* RunHandler(void* arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  // Backstop only: nothing in a handler is expected to throw, but an escaped
  // exception would end the whole process. The socket is closed either way.
  try {
    handleConnection(std::move(conn));
  } catch (const std::exception& e) {
    try {
      LogServer("客户端连接处理异常: %s", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}

// Starts a detached handler thread that takes over `conn`. On failure the
// connection stays with the caller.
Status StartHandler(std::unique_ptr<Connection>& conn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Status::FromErrno("pthread_attr_init", rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kHandlerStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &RunHandler, conn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Status::FromErrno("pthread_create", rc);
  conn.release();  // now owned by the thread
  return Status::Ok();
}

// Running out of descriptors, buffers or memory: retrying at once would only
// spin and flood the log until something is released.
bool IsExhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

class Backoff {
 public:
  void Fail() {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    std::this_thread::sleep_for(pause_);
  }
  void Reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
};

[[noreturn]] void AcceptLoop(const UniqueFd& listener) {
  Backoff backoff;
  for (;;) {
    auto conn = std::make_unique<Connection>();
    const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&conn->peer),
                             &conn->peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      LogServer("接受连接失败: %v", Status::FromErrno("accept", err));
      if (IsExhaustion(err)) {
        backoff.Fail();
      } else {
        backoff.Reset();
      }
      continue;
    }
    conn->fd.reset(fd);
    ConfigureConnection(fd);
    if (Status err = StartHandler(conn); !err.ok()) {
      // No thread for it (threads or memory exhausted): the connection is
      // closed unserved, and the next accept waits like after an exhaustion.
      LogServer("接受连接失败: %v", err);
      backoff.Fail();
      continue;
    }
    backoff.Reset();
  }
}

}  // namespace

Status StartTCPServer(const std::string& address) {
  Result<UniqueFd> listener = Listen(address);
  if (!listener.ok()) return listener.status();
  startClientCleanup();
  LogServer("TCP服务器已启动，正在监听 %s\n", address);
  AcceptLoop(listener.value());
}
