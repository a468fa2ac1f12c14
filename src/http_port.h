// The HTTP port's accept rules: the connection cap, the connections that wait
// and so make room at the cap, the 503 beyond it, and the accept loop's
// failures. HttpPort is called on the accept loop's thread only;
// WaitingConnections is safe from any connection thread. No HTTP parsing
// here: a connection's thread is started with the function the port is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_limits.h"
#include "listener.h"
#include "mutex.h"
#include "status.h"

// The connections that wait for a request, or for the rest of its header,
// in the order they began to wait. At the connection cap the one that has
// waited longest makes room for a new connection, so clients that hold
// connections without asking anything cannot keep others out.
class WaitingConnections {
 public:
  virtual ~WaitingConnections() = default;

  // The connection on descriptor `fd` begins to wait; returns its ticket.
  // Virtual, like Leave, so that a test can watch a connection's steps.
  virtual uint64_t Enter(int fd);
  // The connection of `ticket` no longer waits. It must leave before its
  // descriptor is closed: an eviction would otherwise shut whatever socket
  // reuses the number.
  virtual void Leave(uint64_t ticket);
  // Shuts the longest waiting connection down (its thread then reads the end
  // of the stream and ends); false when none waits. Under the lock, so the
  // descriptor is still that connection's.
  bool EvictOldest();

 private:
  Mutex mu_;
  uint64_t last_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, int> waiting_ GUARDED_BY(mu_);  // ticket (ascending in time) -> descriptor
};

// A connection's place among the waiting ones, from its construction until
// Leave or its destruction (none with a null list). With `taken` it takes
// over that ticket of `list` instead of entering anew.
class WaitingTicket {
 public:
  WaitingTicket(WaitingConnections* list, int fd, uint64_t taken = 0)
      : list_(list), ticket_(taken != 0 ? taken : list ? list->Enter(fd) : 0) {}
  ~WaitingTicket() { Leave(); }
  WaitingTicket(const WaitingTicket&) = delete;
  WaitingTicket& operator=(const WaitingTicket&) = delete;
  void Leave() {
    if (ticket_ != 0) list_->Leave(std::exchange(ticket_, 0));
  }

 private:
  WaitingConnections* const list_;
  uint64_t ticket_;
};

// Where an accepted connection was placed.
struct HttpPlace {
  // The list it waits in (the port's); none for a connection served alone.
  WaitingConnections* waiting = nullptr;
  // Its ticket in `waiting`, entered when it was accepted (so that it makes
  // room even before its thread runs); the thread takes it over for its
  // first wait. 0: none.
  uint64_t ticket = 0;
  // One of the probe places above the cap: only the probe paths are
  // answered, one request, then the connection closes.
  bool probesOnly = false;
};

// Whether the request `target` asks for one of `paths` (its decoded path).
bool IsProbeRequest(std::string_view target, const std::vector<std::string>& paths);

// Logs that the request of the client at `peer` was answered 408 because
// its header or its body came too slowly: one line of each a second, the
// others summed up (log_limit.h).
enum class SlowPart { kHeader, kBody };
void LogSlowRequest(SlowPart part, const std::string& peer);

// The HTTP port's accept policy: a failure of one pending connection is
// passed over at once; other temporary failures pause (5 ms, doubling to
// 1 s) with a line saying so; anything else ends serving. At the cap the
// longest waiting connection is shut to make room; when none waits the new
// connection takes a probe place (limits.probeReserve above the cap, where
// the longest waiting probe likewise makes room), and when those are taken
// too it is answered 503 and closed, with a line when that begins (at most
// one in ten seconds).
class HttpPort final : public AcceptPolicy {
 public:
  // Serves one accepted connection on its own thread; `place.waiting` is
  // alive for the whole call.
  using Serve =
      std::function<void(std::unique_ptr<AcceptedConnection> conn, const HttpPlace& place)>;

  HttpPort(const HttpLimits& limits, Serve serve);

  int Start(std::unique_ptr<AcceptedConnection>& conn) override;
  Status AcceptFailed(int err, AcceptBackoff& backoff) override;
  void StartFailed(int err, AcceptBackoff& backoff) override;
  void ReserveWait(bool waiting, int reserve) override;

 private:
  // Constant after construction; the counter and the list are shared with
  // the connection threads, which may outlive the port.
  const HttpLimits limits_;
  const Serve serve_;
  // Connections being served below the cap, and in the probe places; the
  // connections of each that wait.
  const std::shared_ptr<std::atomic<size_t>> open_;
  const std::shared_ptr<std::atomic<size_t>> probesOpen_;
  const std::shared_ptr<WaitingConnections> waiting_;
  const std::shared_ptr<WaitingConnections> probesWaiting_;
  // The accept loop's own.
  bool refusing_ = false;
  std::chrono::steady_clock::time_point lastRefusalLine_{};
};
