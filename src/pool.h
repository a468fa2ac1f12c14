// A pool of MariaDB/MySQL client connections over TCP: at most `maxOpen` open,
// at most `maxIdle` kept idle, none reused past `lifetime` from its opening.
// Inserts of readings have places of their own that queries cannot take.
// Thread-safe: any thread may lease and run statements at any time. The pool
// owns every connection it opened and a background sweeper thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_hosts.h"
#include "clock.h"
#include "mutex.h"
#include "status.h"

// The client library's handle type, declared here so that this header needs
// none of the client's headers.
typedef struct st_mysql MYSQL;
namespace sql {
class StatementCache;  // mysql_stmt.h
}

struct PoolOptions {
  // Where and how to log in; always TCP. `host` may list several entries
  // ("a:3306,b:3306", see db_hosts.h); `port` is the port of entries without one.
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;

  // Time-outs of every connection, in whole seconds (0: the client's
  // default, no limit): connecting and logging in, and each wait for the
  // server to take or to answer a packet.
  unsigned connectTimeoutSeconds = 0;
  unsigned readTimeoutSeconds = 0;
  unsigned writeTimeoutSeconds = 0;
  // Runs on every newly opened connection before it is used (on the thread
  // that opened it); an error closes the connection and fails the opening.
  std::function<Status(MYSQL*)> onOpen;

  int maxOpen = 10;
  int maxIdle = 5;
  // Places of the `maxOpen` that only inserts (ConnectionPool::Use::kInsert)
  // take: queries hold at most maxOpen - insertReserve connections at once,
  // so a burst of reads never makes a reading wait. 0: no reserve.
  int insertReserve = 0;
  std::chrono::milliseconds lifetime = std::chrono::seconds(300);
  // How often the sweeper looks for idle connections past their lifetime.
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  // The clock that ages connections (its Steady); tests may move it forward.
  // Must outlive the pool.
  ClockSource* clock = &RealClocks();
};

// The statements kept prepared on `m` (see sql::PrepareKept), when `m` is
// the connection of an attempt that ConnectionPool::Run is running on this
// thread; null otherwise. Valid until that attempt returns.
sql::StatementCache* KeptStatements(MYSQL* m);

// Initialises the client library once per process (later calls do nothing).
// Must run before threads use the client; it sets SIGPIPE to be ignored.
void InitClientLibrary();

class ConnectionPool;
struct PooledConnection;

// What a lease is for: inserts of readings (devices, the spool's replay) may
// take any free place; queries (everything else) only the shared ones.
enum class PoolUse { kQuery, kInsert };

// Exclusive use of one pooled connection; gives it back when destroyed.
// Move-only; must not outlive its pool.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  MYSQL* get() const;
  // The connection failed at the client level: close it instead of keeping it.
  void MarkBroken() { broken_ = true; }
  // The server's id of this connection (its thread id).
  uint64_t ServerThreadID() const;

 private:
  friend class ConnectionPool;
  ConnectionLease(ConnectionPool* pool, std::unique_ptr<PooledConnection> conn, PoolUse use);
  void Release();

  ConnectionPool* pool_ = nullptr;
  std::unique_ptr<PooledConnection> conn_;
  bool broken_ = false;
  PoolUse use_ = PoolUse::kQuery;
};

class ConnectionPool {
 public:
  // Opens no connection yet.
  explicit ConnectionPool(PoolOptions options);
  // Stops the sweeper and closes the idle connections. No lease may be left.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Opens a connection, checks that the server answers and keeps the
  // connection idle. Returns the client's error text on failure.
  Status Ping(PoolUse use = PoolUse::kQuery);

  using Use = PoolUse;
  using TimePoint = std::chrono::steady_clock::time_point;

  // A connection that is idle (and still alive by a non-blocking look at its
  // socket, and within its lifetime) or newly opened. Waits while no place
  // for `use` is free: without a limit, or until `waitUntil`, after which it
  // fails with "等待数据库连接超时" and sets `*timedOut` (nothing was opened;
  // the database itself may be fine). Otherwise fails only when opening a new
  // connection fails.
  Result<ConnectionLease> Acquire(Use use = Use::kQuery,
                                  std::optional<TimePoint> waitUntil = std::nullopt,
                                  bool* timedOut = nullptr);
  // Always a newly opened connection (after waiting for a free slot).
  Result<ConnectionLease> AcquireNew(Use use = Use::kQuery,
                                     std::optional<TimePoint> waitUntil = std::nullopt,
                                     bool* timedOut = nullptr);

  // How one failed attempt failed: the client's error number, and whether the
  // statement cannot have reached the server (its connection was dead).
  struct Failure {
    unsigned code = 0;
    bool unsent = false;
  };
  // One attempt of a statement; on failure it fills `failure`.
  using Attempt = std::function<Status(MYSQL* conn, Failure& failure)>;
  struct RunOptions {
    Use use = Use::kQuery;
    // No attempt starts after waiting past this for a connection.
    std::optional<TimePoint> waitUntil;
    bool* waitTimedOut = nullptr;  // set when that is why it failed
  };
  // Runs `attempt` on a leased connection. An unsent failure is tried again,
  // up to three attempts in all, the last one on a newly opened connection.
  // A connection that failed at the client level, or whose attempt threw, is
  // closed, not kept.
  Status Run(const Attempt& attempt, const RunOptions& run);
  Status Run(const Attempt& attempt);  // a query, no wait limit

  struct Stats {
    int open = 0;  // in use and idle
    int idle = 0;
    int waiting = 0;     // callers blocked for a free slot
    int64_t opened = 0;  // connections opened since construction
    int maxOpen = 0;
    uint64_t waits = 0;      // callers that had to wait for a free slot
    double waitSeconds = 0;  // the time they waited, summed
    int insertsInUse = 0;    // leases (and openings) for inserts
    int queriesInUse = 0;    // leases (and openings) for queries
    int queryLimit = 0;      // maxOpen - insertReserve
    uint64_t waitTimeouts = 0;  // callers that gave up waiting at their limit
  };
  Stats GetStats() const;

 private:
  friend class ConnectionLease;
  using Clock = std::chrono::steady_clock;

  Result<std::unique_ptr<PooledConnection>> Open();
  void Return(std::unique_ptr<PooledConnection> conn, bool broken, Use use) EXCLUDES(mu_);
  bool Expired(const PooledConnection& conn) const;
  void SweepLoop() EXCLUDES(mu_);

  // Constant after construction (the hosts' preferred entry is an atomic).
  const PoolOptions options_;
  const int queryLimit_;  // maxOpen - insertReserve, at least 1
  DbHosts hosts_;

  // A caller blocked while `maxOpen` connections are in use. A connection
  // given back goes straight to the oldest waiter that takes a pooled one;
  // a freed slot wakes the oldest waiter to look again.
  // Its fields are guarded by the pool's mu_.
  // Waiting inserts come before waiting queries; a query waits also while
  // queries hold all the places they may.
  struct Waiter {
    CondVar cv;
    std::unique_ptr<PooledConnection> conn;  // handed over by Return
    bool fresh = false;                      // wants a newly opened connection
    bool woken = false;                      // a slot may be free: look again
    Use use = Use::kQuery;
  };
  Result<ConnectionLease> AcquireImpl(bool fresh, Use use, std::optional<TimePoint> waitUntil,
                                      bool* timedOut) EXCLUDES(mu_);
  // Whether a lease for `use` fits the query limit now.
  bool AllowedLocked(Use use) const REQUIRES(mu_);
  // Removes and returns the oldest waiter that may take a pooled connection
  // now (an insert before any query), or null.
  Waiter* TakeWaiterLocked() REQUIRES(mu_);
  // Wakes the oldest waiter that may use a freed place (inserts first).
  void WakeOneLocked() REQUIRES(mu_);
  int& HeldLocked(Use use) REQUIRES(mu_) {
    return use == Use::kInsert ? insertsHeld_ : queriesHeld_;
  }

  mutable Mutex mu_;
  CondVar stop_;  // wakes the sweeper
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // oldest first; a waiter leaves when signalled
  // Most recently returned last.
  std::vector<std::unique_ptr<PooledConnection>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  // Leases out and openings under way, by use (open_ counts these and idle_).
  int insertsHeld_ GUARDED_BY(mu_) = 0;
  int queriesHeld_ GUARDED_BY(mu_) = 0;
  uint64_t waitTimeouts_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  int64_t opened_ GUARDED_BY(mu_) = 0;
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  Clock::duration waited_ GUARDED_BY(mu_){};
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread sweeper_;
};
