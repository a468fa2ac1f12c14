#include "pool.h"

#include <errmsg.h>
#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "mysql_handles.h"
#include "mysql_stmt.h"

struct PooledConnection {
  // Declared before the connection, so destroyed after it: the client has
  // then let go of the statements, and closing them sends nothing.
  sql::StatementCache statements;
  sql::MysqlPtr mysql;
  std::chrono::steady_clock::time_point openedAt;
  size_t host = 0;  // the entry of the pool's hosts it reached
};

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace {

// The connection of the attempt ConnectionPool::Run is running on this
// thread, if any.
thread_local PooledConnection* tRunning = nullptr;

// Sets tRunning for one attempt, and back to what it was after.
class RunningOn {
 public:
  explicit RunningOn(PooledConnection* conn) : outer_(std::exchange(tRunning, conn)) {}
  ~RunningOn() { tRunning = outer_; }
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;

 private:
  PooledConnection* const outer_;
};

// A non-blocking look at an idle connection's socket. An idle connection has
// nothing to read; end of stream or an error means the server closed it (for
// instance after a restart), and unexpected bytes mean it is in no state to
// take a statement.
bool IdleSocketAlive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A Galera node that is not in the primary component, or not ready yet,
// refuses statements with this error before running them.
constexpr unsigned kNodeNotReady = 1047;  // ER_UNKNOWN_COM_ERROR

// The hosts to connect to; a list that does not parse is taken as one host
// (LoadSettings has refused such a list before a pool is made).
DbHosts HostsOf(const PoolOptions& o) {
  Result<DbHosts> hosts = DbHosts::Parse(o.host, o.port);
  return hosts.ok() ? hosts.value() : DbHosts(o.host, o.port);
}

// Whether a new connection's server takes writes: a Galera node must be
// ready and in the primary component; a server without Galera always is.
// Fails with a text naming the state when it does not.
Status CheckWritable(MYSQL* m) {
  static constexpr char kQuery[] =
      "SELECT @@wsrep_on, "
      "(SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_READY'), "
      "(SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS')";
  if (mysql_real_query(m, kQuery, sizeof kQuery - 1) != 0) {
    // A server without these variables (not MariaDB) is no cluster node.
    unsigned code = mysql_errno(m);
    if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return Status::Error(mysql_error(m));
    return Status::Ok();
  }
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return Status::Error(mysql_error(m));
  MYSQL_ROW row = mysql_fetch_row(res);
  auto text = [&](int i) { return std::string(row && row[i] ? row[i] : ""); };
  const std::string on = text(0), ready = text(1), cluster = text(2);
  mysql_free_result(res);
  if (on != "1") return Status::Ok();
  if (ready == "ON" && cluster == "Primary") return Status::Ok();
  return Status::Error("集群节点不可写入 (wsrep_ready=" + ready + ", wsrep_cluster_status=" +
                       cluster + ")");
}

}  // namespace

sql::StatementCache* KeptStatements(MYSQL* m) {
  return tRunning && tRunning->mysql.get() == m ? &tRunning->statements : nullptr;
}

ConnectionLease::ConnectionLease(ConnectionPool* pool, std::unique_ptr<PooledConnection> conn,
                                 PoolUse use)
    : pool_(pool), conn_(std::move(conn)), use_(use) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      broken_(std::exchange(other.broken_, false)),
      use_(other.use_) {}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
    broken_ = std::exchange(other.broken_, false);
    use_ = other.use_;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { Release(); }

void ConnectionLease::Release() {
  if (pool_ && conn_) pool_->Return(std::move(conn_), broken_, use_);
  pool_ = nullptr;
  conn_.reset();
  broken_ = false;
}

MYSQL* ConnectionLease::get() const { return conn_ ? conn_->mysql.get() : nullptr; }

uint64_t ConnectionLease::ServerThreadID() const {
  return conn_ ? mysql_thread_id(conn_->mysql.get()) : 0;
}

ConnectionPool::ConnectionPool(PoolOptions options)
    : options_(std::move(options)),
      queryLimit_(std::max(1, options_.maxOpen - std::max(0, options_.insertReserve))),
      hosts_(HostsOf(options_)) {
  InitClientLibrary();
  sweeper_ = std::thread([this] { SweepLoop(); });
}

ConnectionPool::~ConnectionPool() {
  std::vector<std::unique_ptr<PooledConnection>> idle;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  stop_.SignalAll();
  sweeper_.join();
  // Closing the connections happens here, outside the lock.
}

bool ConnectionPool::Expired(const PooledConnection& conn) const {
  return options_.clock->Steady() - conn.openedAt >= options_.lifetime;
}

// Tries the entry that last worked first; a node that takes no writes is
// left for the next entry, each entry at most once per call.
Result<std::unique_ptr<PooledConnection>> ConnectionPool::Open() {
  size_t first = hosts_.preferred();
  Status refused;
  for (size_t tries = 0; tries < hosts_.size(); ++tries) {
    auto conn = std::make_unique<PooledConnection>();
    conn->mysql.reset(mysql_init(nullptr));
    if (!conn->mysql) return Status::Error("mysql_init: out of memory");
    MYSQL* m = conn->mysql.get();
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (options_.connectTimeoutSeconds > 0) {
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &options_.connectTimeoutSeconds);
    }
    if (options_.readTimeoutSeconds > 0) {
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &options_.readTimeoutSeconds);
    }
    if (options_.writeTimeoutSeconds > 0) {
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &options_.writeTimeoutSeconds);
    }
    conn->openedAt = options_.clock->Steady();
    const std::string hosts = hosts_.ConnectList(first);
    if (!mysql_real_connect(m, hosts.c_str(), options_.user.c_str(), options_.password.c_str(),
                            options_.database.c_str(), options_.port, nullptr, 0)) {
      return Status::Error(mysql_error(m));
    }
    conn->host = first;
    if (hosts_.size() > 1) {
      const char* host = nullptr;
      unsigned port = 0;
      if (mariadb_get_infov(m, MARIADB_CONNECTION_HOST, &host) == 0 &&
          mariadb_get_infov(m, MARIADB_CONNECTION_PORT, &port) == 0 && host) {
        size_t at = hosts_.Find(host, port);
        if (at != std::string::npos) conn->host = at;
      }
    }
    Status writable = CheckWritable(m);
    if (writable.ok()) {
      hosts_.Prefer(conn->host);
      if (options_.onOpen) {
        if (Status s = options_.onOpen(m); !s.ok()) return s;
      }
      return conn;
    }
    refused = Status::Error(hosts_.Describe(conn->host) + ": " + writable.message());
    first = conn->host + 1;
    hosts_.Prefer(first);
  }
  return refused;
}

Result<ConnectionLease> ConnectionPool::Acquire(Use use, std::optional<TimePoint> waitUntil,
                                                bool* timedOut) {
  return AcquireImpl(false, use, waitUntil, timedOut);
}
Result<ConnectionLease> ConnectionPool::AcquireNew(Use use, std::optional<TimePoint> waitUntil,
                                                   bool* timedOut) {
  return AcquireImpl(true, use, waitUntil, timedOut);
}

bool ConnectionPool::AllowedLocked(Use use) const {
  return use == Use::kInsert || queriesHeld_ < queryLimit_;
}

Result<ConnectionLease> ConnectionPool::AcquireImpl(bool fresh, Use use,
                                                    std::optional<TimePoint> waitUntil,
                                                    bool* timedOut) {
  if (timedOut) *timedOut = false;
  // An idle connection taken out of the list keeps its slot while it is
  // looked at and closed without the lock.
  std::unique_ptr<PooledConnection> taken;
  MutexLock lock(mu_);
  bool waited = false;  // counted once however often it waits
  for (;;) {
    const bool allowed = AllowedLocked(use);
    if (allowed && !fresh && !idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
      ++HeldLocked(use);
      lock.Unlock();
      if (!Expired(*taken) && IdleSocketAlive(taken->mysql.get())) {
        return ConnectionLease(this, std::move(taken), use);
      }
      taken.reset();
      lock.Lock();
      if (idle_.empty()) break;  // a new connection takes over the slot
      --open_;                   // else the next idle one is looked at
      --HeldLocked(use);
      WakeOneLocked();
      continue;
    }
    if (allowed && open_ < options_.maxOpen) {
      ++open_;  // reserves the slot while connecting without the lock
      ++HeldLocked(use);
      break;
    }
    if (allowed && fresh && !idle_.empty()) {
      // Make room: the oldest idle connection gives its slot to the new one.
      taken = std::move(idle_.front());
      idle_.erase(idle_.begin());
      ++HeldLocked(use);
      break;
    }
    if (waitUntil && Clock::now() >= *waitUntil) {
      ++waitTimeouts_;
      if (timedOut) *timedOut = true;
      return Status::Error("等待数据库连接超时");
    }
    Waiter self;
    self.fresh = fresh;
    self.use = use;
    waiters_.push_back(&self);
    ++waiting_;
    const Clock::time_point waitStart = Clock::now();
    while (self.conn == nullptr && !self.woken) {
      if (!waitUntil) {
        self.cv.Wait(mu_);
      } else if (!self.cv.WaitUntil(mu_, *waitUntil) && self.conn == nullptr && !self.woken) {
        // Still queued (a waker removes whom it signals): leave the queue.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        break;
      }
    }
    --waiting_;
    if (!waited) ++waits_;
    waited = true;
    waited_ += Clock::now() - waitStart;
    // Return has counted the handed-over connection as held for `use`.
    if (self.conn) return ConnectionLease(this, std::move(self.conn), use);
    // Woken or timed out: look again; the time limit is checked above.
  }
  lock.Unlock();
  taken.reset();

  Result<std::unique_ptr<PooledConnection>> conn = Open();
  lock.Lock();
  if (!conn.ok()) {
    --open_;
    --HeldLocked(use);
    WakeOneLocked();
    return conn.status();
  }
  ++opened_;
  return ConnectionLease(this, std::move(conn.value()), use);
}

void ConnectionPool::Return(std::unique_ptr<PooledConnection> conn, bool broken, Use use) {
  const bool worn = broken || Expired(*conn);
  std::unique_ptr<PooledConnection> closing;
  MutexLock lock(mu_);
  --HeldLocked(use);
  const bool reusable = !worn && !stopping_;
  if (reusable) {
    // A caller waiting for a pooled connection takes this one directly: it
    // never counts as idle, so a busy pool does not close and reopen.
    if (Waiter* w = TakeWaiterLocked()) {
      ++HeldLocked(w->use);
      w->conn = std::move(conn);
      w->cv.Signal();
      return;
    }
  }
  if (!reusable || static_cast<int>(idle_.size()) >= options_.maxIdle) {
    --open_;
    closing = std::move(conn);
  } else {
    idle_.push_back(std::move(conn));
  }
  WakeOneLocked();
  // `closing` closes its connection when this function returns. The lock is
  // released first: locals are destroyed in reverse order of declaration.
}

ConnectionPool::Waiter* ConnectionPool::TakeWaiterLocked() {
  for (Use use : {Use::kInsert, Use::kQuery}) {
    if (!AllowedLocked(use)) continue;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      Waiter* w = *it;
      if (w->fresh || w->use != use) continue;
      waiters_.erase(it);
      return w;
    }
  }
  return nullptr;
}

void ConnectionPool::WakeOneLocked() {
  for (Use use : {Use::kInsert, Use::kQuery}) {
    if (!AllowedLocked(use)) continue;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      Waiter* w = *it;
      if (w->use != use) continue;
      waiters_.erase(it);
      w->woken = true;
      w->cv.Signal();
      return;
    }
  }
}

void ConnectionPool::SweepLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    const auto wakeAt = std::chrono::steady_clock::now() + options_.sweepInterval;
    while (!stopping_ && stop_.WaitUntil(mu_, wakeAt)) {
    }
    if (stopping_) break;
    std::vector<std::unique_ptr<PooledConnection>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (Expired(**it)) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    for (size_t i = 0; i < expired.size(); ++i) WakeOneLocked();
    lock.Unlock();
    expired.clear();
    lock.Lock();
  }
}

Status ConnectionPool::Ping(Use use) {
  Result<ConnectionLease> lease = Acquire(use);
  if (!lease.ok()) return lease.status();
  if (mysql_ping(lease->get()) != 0) {
    lease->MarkBroken();
    return Status::Error(mysql_error(lease->get()));
  }
  return Status::Ok();
}

Status ConnectionPool::Run(const Attempt& attempt) { return Run(attempt, RunOptions{}); }

Status ConnectionPool::Run(const Attempt& attempt, const RunOptions& run) {
  constexpr int kAttempts = 3;
  Status status;
  for (int i = 1; i <= kAttempts; ++i) {
    Result<ConnectionLease> lease =
        i == kAttempts ? AcquireNew(run.use, run.waitUntil, run.waitTimedOut)
                       : Acquire(run.use, run.waitUntil, run.waitTimedOut);
    if (!lease.ok()) return lease.status();
    Failure failure;
    try {
      RunningOn running(lease->conn_.get());
      status = attempt(lease->get(), failure);
    } catch (...) {
      lease->MarkBroken();  // the connection may be mid-statement
      throw;
    }
    if (!status.ok() && sql::IsConnectionError(failure.code)) lease->MarkBroken();
    if (!status.ok() && failure.code == kNodeNotReady) {
      // The node left the primary component: the statement did not run, and
      // the next connection goes to another entry.
      lease->MarkBroken();
      hosts_.Prefer(lease->conn_->host + 1);
      failure.unsent = true;
    }
    if (status.ok() || !failure.unsent) return status;
  }
  return status;
}

ConnectionPool::Stats ConnectionPool::GetStats() const {
  MutexLock lock(mu_);
  return Stats{open_,
               static_cast<int>(idle_.size()),
               waiting_,
               opened_,
               options_.maxOpen,
               waits_,
               std::chrono::duration<double>(waited_).count(),
               insertsHeld_,
               queriesHeld_,
               queryLimit_,
               waitTimeouts_};
}
