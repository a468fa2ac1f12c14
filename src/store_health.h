// The store's health check for /healthz: whether readings can be stored now,
// checked on a connection of its own (never one of the pool's, so a busy pool
// does not delay it). Any thread; concurrent callers share one check.
#pragma once

#include <chrono>

#include "mutex.h"
#include "status.h"

typedef struct st_mysql MYSQL;
struct PoolOptions;

// The health check's own connection and its last result; a Store holds one.
class StoreHealth {
 public:
  StoreHealth() = default;
  ~StoreHealth();  // closes the connection
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  // Logs in with `login` if needed and reads zero rows of sensor_data's
  // columns, each step bounded by `timeout` (whole seconds, at least one). A
  // result younger than a second is reused. `describe` names the server in
  // a failure.
  template <typename Describe>
  Status Check(const PoolOptions& login, std::chrono::milliseconds timeout, Describe describe) {
    MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && now - checkedAt_ < std::chrono::seconds(1)) return last_;
    Status s = RunLocked(login, timeout);
    last_ = s.ok() ? s : describe(s);
    checkedAt_ = std::chrono::steady_clock::now();
    checked_ = true;
    return last_;
  }

 private:
  Status RunLocked(const PoolOptions& login, std::chrono::milliseconds timeout) REQUIRES(mu_);

  Mutex mu_;
  MYSQL* conn_ GUARDED_BY(mu_) = nullptr;
  std::chrono::steady_clock::time_point checkedAt_ GUARDED_BY(mu_);
  Status last_ GUARDED_BY(mu_);
  bool checked_ GUARDED_BY(mu_) = false;
};

// The process store's health check (Store::CheckHealth); an error while no
// store is open.
Status CheckStore(std::chrono::milliseconds timeout);
