#include "store_health.h"

#include <algorithm>
#include <string_view>

#include "db.h"
#include "mutex.h"
#include "mysql_stmt.h"

namespace {

// The health check's own connection and its last result.
struct HealthCheck {
  Mutex mu;
  sql::MysqlPtr conn GUARDED_BY(mu);
  std::chrono::steady_clock::time_point checkedAt GUARDED_BY(mu);
  Status last GUARDED_BY(mu);
  bool checked GUARDED_BY(mu) = false;
};

HealthCheck& Health() {
  static HealthCheck* const check = new HealthCheck;
  return *check;
}

// Every column the store writes or reads, so that a table without one fails.
constexpr std::string_view kHealthQuery =
    "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data LIMIT 0";

Status RunHealthCheck(HealthCheck& h, std::chrono::milliseconds timeout) REQUIRES(h.mu) {
  if (!db) return sql::NotOpen();
  if (!h.conn) {
    sql::MysqlPtr m(mysql_init(nullptr));
    if (!m) return Status::Error("mysql_init: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    const unsigned seconds =
        static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    const PoolOptions& o = sql::LoginOptions();
    if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.c_str(), o.port, nullptr, 0)) {
      return sql::Describe(Status::Error(mysql_error(m.get())));
    }
    h.conn = std::move(m);
  }
  MYSQL* m = h.conn.get();
  if (mysql_real_query(m, kHealthQuery.data(), kHealthQuery.size()) != 0) {
    Status err = sql::Describe(Status::Error(mysql_error(m)));
    h.conn.reset();  // the next check logs in afresh
    return err;
  }
  sql::ResultPtr res(mysql_store_result(m));
  if (!res && mysql_errno(m) != 0) {
    Status err = sql::Describe(Status::Error(mysql_error(m)));
    h.conn.reset();
    return err;
  }
  return Status::Ok();
}

}  // namespace

Status CheckStore(std::chrono::milliseconds timeout) {
  HealthCheck& h = Health();
  MutexLock lock(h.mu);
  const auto now = std::chrono::steady_clock::now();
  if (h.checked && now - h.checkedAt < std::chrono::seconds(1)) return h.last;
  h.last = RunHealthCheck(h, timeout);
  h.checkedAt = std::chrono::steady_clock::now();
  h.checked = true;
  return h.last;
}
