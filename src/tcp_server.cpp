// A handler owns its socket (closed on every way out) and its buffer.
#include "tcp_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "client_registry.h"
#include "heap_trim.h"
#include "logger.h"
#include "metrics.h"
#include "record_parser.h"
#include "service_control.h"

namespace {

constexpr size_t kBufferSize = 1024;
// A connection quiet for this long gives back the stack pages its last chunks
// touched (see StackTrimmer) and waits on in a shallow frame.
constexpr int kQuietSeconds = 1;
constexpr std::string_view kAnswer = "OK\n";
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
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

// Handling chunks (the receive buffer, logging, parsing, an insert that may
// open a database connection) reaches several KiB deeper into a handler's
// stack than waiting does, and the pages it touched would stay resident while
// the device is quiet, for every idle connection. Trim() gives the pages below
// the current frame back to the system; the next chunk faults them in again
// as zeroes.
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

// The device port's accept loop: a failed accept is logged and retried, after
// a pause only while descriptors, buffers or memory are exhausted (retrying at
// once would only spin and flood the log); a connection that gets no thread is
// closed unserved and the next accept pauses.
class DevicePort final : public AcceptPolicy {
 public:
  DevicePort(ReadingSink& sink, ClientRegistry& registry) : sink_(sink), registry_(registry) {}

  int Start(std::unique_ptr<AcceptedConnection>& conn) override {
    ConfigureConnection(conn->fd.get());
    return StartConnectionThread(
        conn,
        [sink = &sink_, registry = &registry_](std::unique_ptr<AcceptedConnection> c) {
          RunHandler(std::move(c), *sink, *registry);
        },
        kDeviceHandlerStackSize);
  }
  Status AcceptFailed(int err, AcceptBackoff& backoff) override {
    Logger.Printf("接受连接失败: %v", Status::FromErrno("accept", err));
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      backoff.Next();
      backoff.Wait();
    } else {
      backoff.Reset();
    }
    return Status::Ok();
  }
  void StartFailed(int err, AcceptBackoff& backoff) override {
    Logger.Printf("接受连接失败: %v", Status::FromErrno("pthread_create", err));
    backoff.Next();
    backoff.Wait();
  }
  void ReserveWait(bool waiting, int reserve) override {
    if (waiting) {
      Logger.Printf("TCP服务器暂停接受连接: 空闲的文件描述符已不足 %d 个", reserve);
    } else {
      Logger.Printf("TCP服务器恢复接受连接");
    }
  }

 private:
  static void RunHandler(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                         ClientRegistry& registry) {
    // Backstop only: nothing in a handler is expected to throw, but an escaped
    // exception would end the whole process. The socket is closed either way.
    try {
      ServeDeviceConnection(std::move(conn), sink, registry);
    } catch (const std::exception& e) {
      try {
        Logger.Printf("客户端连接处理异常: %s", e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }

  ReadingSink& sink_;
  ClientRegistry& registry_;
};

}  // namespace

Result<Listener> ListenTCP(const std::string& address) {
  Result<Listener> listener = Listener::Open(address);
  if (!listener.ok()) return listener.status().Wrap("listen tcp " + address + ": ");
  return listener;
}

void ServeTCP(const Listener& listener, ReadingSink& sink, ClientRegistry& registry) {
  DevicePort port(sink, registry);
  // DevicePort never ends the loop; it returns only for a graceful stop.
  while (!service::Stopping()) (void)AcceptConnections(listener, port);
}

void RunTCPServer(const Listener& listener, const std::string& address, ReadingSink& sink,
                  ClientRegistry& registry) {
  registry.StartCleanup();
  Logger.Printf("TCP服务器已启动，正在监听 %s\n", address);
  ServeTCP(listener, sink, registry);
}

Status StartTCPServer(const std::string& address, ReadingSink& sink, ClientRegistry& registry) {
  Result<Listener> listener = ListenTCP(address);
  if (!listener.ok()) return listener.status();
  RunTCPServer(listener.value(), address, sink, registry);
  return Status::Ok();
}

namespace {

// Why a run of chunks ended: the connection went quiet (it is still open), or
// it ended (closed, failed or stopping) and its end has been logged.
enum class ChunksEnd { kQuiet, kEnded };

// Reads, logs, parses, stores and answers chunks until the connection has
// been quiet for kQuietSeconds or has ended. The receive buffer lives in this
// frame, below the handler's waiting frame, so that while a connection is
// quiet its pages are trimmed with the rest of the stack.
[[gnu::noinline]] ChunksEnd ServeChunks(int fd, const std::string& remoteAddr, ReadingSink& sink,
                                        ClientRegistry& registry,
                                        metrics::ServerFigures& figures) {
  char buffer[kBufferSize];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, kBufferSize, 0);
    if (n == 0) {
      Logger.Printf("客户端断开连接 %s", remoteAddr);
      return ChunksEnd::kEnded;
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return ChunksEnd::kQuiet;
      Logger.Printf("从客户端读取失败 %s: %v", remoteAddr, Status::FromErrno("read", err));
      return ChunksEnd::kEnded;
    }
    // From here to the answer a graceful stop waits for this chunk; once the
    // stop has begun a chunk is left unanswered (the device sends it again).
    const service::StoreInFlight inFlight;
    if (!inFlight.admitted()) return ChunksEnd::kEnded;
    figures.chunksReceived.Add();
    const std::string_view rawData(buffer, static_cast<size_t>(n));
    TCPDataLogger.Printf("从客户端 %s 接收到原始数据: %s", remoteAddr, rawData);

    const ParsedReading reading = parseData(rawData);
    if (reading.err.ok()) {
      figures.readingsParsed.Add();
      TCPDataLogger.Printf("解析成功 - 客户端: %s, 传感器ID: %d, 值: X=%.3f, Y=%.3f, Z=%.3f", remoteAddr,
              reading.sensorID, reading.x, reading.y, reading.z);
      // Returns once the reading is stored, or durable elsewhere, or lost.
      (void)sink.Save(reading.sensorID, reading.x, reading.y, reading.z);
    } else {
      figures.parseFailures.Add();
      TCPDataLogger.Printf("无法解析从客户端 %s 接收到的数据: %s, 错误: %v", remoteAddr, rawData, reading.err);
    }

    if (Status err = WriteAll(fd, kAnswer); !err.ok()) {
      Logger.Printf("发送响应到客户端 %s 失败: %v", remoteAddr, err);
      return ChunksEnd::kEnded;
    }
    registry.Update(remoteAddr);
  }
}

// Waits, without a time limit, until `fd` has data, an end or an error to
// read.
void WaitReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace {

// Counted as open until the handler ends, however it ends.
struct OpenConnection {
  metrics::Gauge& open;
  explicit OpenConnection(metrics::Gauge& g) : open(g) { open.Add(); }
  ~OpenConnection() { open.Sub(); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

// A registered device connection and what its handler needs, owned by the
// thread serving it. Destroyed in reverse: the gauge drops, then the socket
// closes as the very last step.
struct DeviceConnection {
  std::unique_ptr<AcceptedConnection> conn;
  std::string remoteAddr;
  ReadingSink& sink;
  ClientRegistry& registry;
  metrics::ServerFigures& figures;
  OpenConnection counted;
};

// Whether `fd` has data, an end or an error to read at once.
bool ReadableNow(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

void Serve(std::unique_ptr<DeviceConnection> c, bool mayHandOver, bool freshThread);

// Logs what escaped a handler (nothing is expected to throw, but an escaped
// exception would end the whole process).
template <typename Fn>
void Backstop(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      Logger.Printf("客户端连接处理异常: %s", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void* ServeOnFreshThread(void* arg) {
  std::unique_ptr<DeviceConnection> c(static_cast<DeviceConnection*>(arg));
  Backstop([&] { Serve(std::move(c), true, true); });
  return nullptr;
}

// Moves a quiet connection to a new thread of its own, which waits for its
// next chunk having allocated next to nothing, while this thread ends. A
// thread that has handled chunks keeps, in its allocator's cache, the blocks
// that logging, parsing and storing freed (about 4 KiB, measured: the
// statement, its bindings, the line texts) for as long as it lives, and one
// that registered a connection some hundreds of bytes; ended, it hands them
// back to the heap, which the trim then gives to the system. False, with `c`
// kept, when no thread could be started.
bool HandOver(std::unique_ptr<DeviceConnection>& c) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kDeviceHandlerStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &ServeOnFreshThread, c.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)c.release();  // the new thread's now
  heap::NoteThreadLeaving();
  return true;
}

// Serves `c` until it ends. Before each wait for a quiet connection the
// stack is trimmed; a thread that has done work for the connection (the
// registration, or chunks) first hands it over to a fresh thread (when
// `mayHandOver`) and returns.
void Serve(std::unique_ptr<DeviceConnection> c, bool mayHandOver, bool freshThread) {
  const int fd = c->conn->fd.get();
  const StackTrimmer stack;
  for (bool served = false;; served = true) {
    if (!ReadableNow(fd)) {
      if (mayHandOver && (served || !freshThread) && HandOver(c)) return;
      stack.Trim();
      WaitReadable(fd);
    }
    if (ServeChunks(fd, c->remoteAddr, c->sink, c->registry, c->figures) == ChunksEnd::kEnded) {
      break;
    }
  }
  c->registry.Remove(c->remoteAddr);
}

// Registers the connection's peer and starts counting it.
std::unique_ptr<DeviceConnection> Register(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                                           ClientRegistry& registry) {
  std::string remoteAddr =
      PeerAddressText(reinterpret_cast<const sockaddr*>(&conn->peer), conn->peerLength);
  Logger.Printf("新的客户端连接: %s", remoteAddr);
  registry.Add(remoteAddr);
  metrics::ServerFigures& figures = metrics::Server();
  figures.deviceAccepted.Add();
  // A read waits at most kQuietSeconds; a quiet connection then waits,
  // without a time limit, in a shallow frame on a trimmed stack (Serve).
  SetQuietTimeout(conn->fd.get(), kQuietSeconds);
  return std::unique_ptr<DeviceConnection>(new DeviceConnection{
      std::move(conn), std::move(remoteAddr), sink, registry, figures,
      OpenConnection(figures.deviceConnections)});
}

}  // namespace

void handleConnection(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                      ClientRegistry& registry) {
  Serve(Register(std::move(conn), sink, registry), false, false);
}

void ServeDeviceConnection(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                           ClientRegistry& registry) {
  Serve(Register(std::move(conn), sink, registry), true, false);
}
