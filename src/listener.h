// Listening and accepting, shared by both ports: listen addresses, the bound
// socket (one dual-stack socket for every local address), the accept loop
// with its back-off while descriptors or memory run out, the reserve of
// descriptors that accepting leaves free, the thread that serves one
// connection, and the text a peer's address is logged and registered under.
// A Listener is owned by the thread that serves it; the address functions
// are pure, and the reserve and the connection count are safe from any
// thread.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "status.h"
#include "unique_fd.h"

// Splits "host:port" or "[host]:port" (a scoped IPv6 host keeps its zone).
// Fails with a text naming the address and the reason.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The peer address text of a socket address: "192.0.2.7:501" for IPv4 (also
// when it arrived IPv4-mapped), "[2001:db8::1]:501" or "[fe80::1%eth0]:501"
// for IPv6. Unknown families give a text without a colon.
std::string PeerAddressText(const sockaddr* address, unsigned length);

// When the accept loop of a listener last went round: steady-clock
// milliseconds, 0 before the loop started and again once it has ended. Shared,
// so that the watchdog reads it while the loop runs.
using AcceptBeat = std::shared_ptr<const std::atomic<int64_t>>;

// Milliseconds on the steady clock, as accept beats count them.
int64_t SteadyMillis();

// The value of the listen-address setting `name` (`value` as found in the
// environment; unset or empty gives `fallback`): "HOST:PORT" with an IPv4
// address or a host name, "[IPV6]:PORT", or ":PORT" for every local address,
// PORT from 1 to 65535. Errors name the setting, its text and the fault
// (no port, a port out of range, an unclosed bracket, ...).
Result<std::string> ListenAddressSetting(std::string_view name, const char* value,
                                         std::string_view fallback);

// A bound, listening TCP socket. Move-only; closed when destroyed.
class Listener {
 public:
  // Binds and listens on "host:port", "[host]:port" or ":port" with the
  // system's largest backlog. An empty host is every local address through
  // one dual-stack IPv6 socket (IPv4 alone where the system has no IPv6);
  // otherwise the host's addresses are tried in turn. Port 0 picks a free
  // port. Errors name the step: "address ...: missing port in address",
  // "invalid port x", "lookup host: ...", "bind: Address already in use" ...
  static Result<Listener> Open(std::string_view address);

  int fd() const { return fd_.get(); }
  int port() const;  // the bound port; 0 when it cannot be read
  AcceptBeat beat() const { return beat_; }

 private:
  friend Status AcceptConnections(const Listener& listener, class AcceptPolicy& policy);
  explicit Listener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::shared_ptr<std::atomic<int64_t>> beat_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The descriptors that accepting on either port leaves free for the store's
// connections, the spool, the log files and the webhooks: while fewer are
// free, the accept loops wait (the kernel keeps the pending connections in
// the listen queue) and then go on by themselves. kDescriptorReserve, but at
// most a quarter of the open-file limit.
constexpr int kDescriptorReserve = 64;
// Sets the reserve for the rest of the process (0: none, accept until the
// table is full). For tests; call it before serving.
void SetDescriptorReserve(int reserve);
// The reserve in force under the present open-file limit, and under
// `openFileLimit`.
int DescriptorReserve();
int DescriptorReserveUnder(int64_t openFileLimit);

// Counts one accepted connection of either port for as long as it lives, so
// that the reserve needs no count of every descriptor before each accept.
class ConnectionSlot {
 public:
  ConnectionSlot();
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

// The connections of either port closed so far (counted as their slots end).
uint64_t ClosedConnections();

// An accepted connection on its way to its handler; counted until destroyed.
struct AcceptedConnection {
  ConnectionSlot slot;
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(sockaddr_storage);
};

// The pause before the next accept after failures: 5 ms, doubling up to 1 s.
class AcceptBackoff {
 public:
  // The next pause, twice the last one; the first after a Reset is 5 ms.
  std::chrono::milliseconds Next();
  // Sleeps the pause that Next gave last.
  void Wait() const;
  // A connection was served: the next failure starts again at 5 ms.
  void Reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
};

// What one port does with its connections and its failures. Called on the
// accept loop's thread only.
class AcceptPolicy {
 public:
  virtual ~AcceptPolicy() = default;
  // Sets the socket options of `conn` and starts the thread that serves it
  // (StartConnectionThread). Returns 0, or the error number of the failed
  // thread start: `conn` then stays with the caller, which closes it unserved.
  virtual int Start(std::unique_ptr<AcceptedConnection>& conn) = 0;
  // accept failed with `err`: reports it, pauses through `backoff` as the
  // port wants, and returns the error that ends serving, or Ok to go on.
  virtual Status AcceptFailed(int err, AcceptBackoff& backoff) = 0;
  // Start failed with `err`; the next accept is to pause through `backoff`.
  virtual void StartFailed(int err, AcceptBackoff& backoff) = 0;
  // Accepting waits for descriptors (`waiting`, with `reserve` the number it
  // waits for) or goes on again after such a wait (!`waiting`).
  virtual void ReserveWait(bool waiting, int reserve) = 0;
};

// Accepts connections on `listener` (close-on-exec sockets) and hands each to
// `policy.Start`; returns the error that `policy.AcceptFailed` ends serving
// with, or Ok within half a second of a graceful stop's start
// (service::Stopping). A served connection resets the back-off. Before each
// accept it waits, in steps of 20 ms, while no more than the reserve of
// descriptors is free. The listener's beat is set at least every second
// while the loop runs.
Status AcceptConnections(const Listener& listener, AcceptPolicy& policy);

// Runs `serve(conn)` on a detached thread of its own with a stack of
// `stackSize` bytes (0: the system's default size). Returns 0, or the error
// number of pthread_create: `conn` then stays with the caller.
using ConnectionServe = std::function<void(std::unique_ptr<AcceptedConnection>)>;
int StartConnectionThread(std::unique_ptr<AcceptedConnection>& conn, const ConnectionServe& serve,
                          size_t stackSize);
