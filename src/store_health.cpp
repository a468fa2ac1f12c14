/*
 * Tests the database by running a zero-row select on one connection that stays open between
 * checks. StoreHealth::Check takes mu_ and calls RunLocked, which logs in when conn_ is null and
 * closes the connection on a failed query. Between checks conn_ is therefore either null or a
 * logged-in handle whose last query succeeded.
 */
#include "store_health.h"

#include <algorithm>
#include <string_view>

#include "db.h"
#include "mysql_stmt.h"

namespace {

// Every column the store writes or reads, so that a table without one fails.
constexpr std::string_view kHealthQuery =
    "SELECT id, sensor_id, x_value, y_value, z_value, timestamp FROM sensor_data LIMIT 0";

}  // namespace

StoreHealth::~StoreHealth() {
  MutexLock lock(mu_);
  if (conn_) mysql_close(conn_);
}

Status StoreHealth::RunLocked(const PoolOptions& o, std::chrono::milliseconds timeout) {
  if (!conn_) {
    sql::MysqlPtr m(mysql_init(nullptr));
    if (!m) return Status::Error("mysql_init: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    // Rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms is raised from 0 to 1.
    const unsigned seconds =
        static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.c_str(), o.port, nullptr, 0)) {
      return Status::Error(mysql_error(m.get()));
    }
    // The smart pointer gives the handle up after the login, so a failed login frees it and leaves
    // conn_ null.
    conn_ = m.release();
  }
  if (mysql_real_query(conn_, kHealthQuery.data(), kHealthQuery.size()) != 0) {
    // Copies the text before mysql_close, since mysql_error points into the handle.
    Status err = Status::Error(mysql_error(conn_));
    mysql_close(conn_);  // the next check logs in afresh
    conn_ = nullptr;
    return err;
  }
  sql::ResultPtr res(mysql_store_result(conn_));
  // A null result alone does not prove a failure, so the error number decides.
  if (!res && mysql_errno(conn_) != 0) {
    Status err = Status::Error(mysql_error(conn_));
    mysql_close(conn_);
    conn_ = nullptr;
    return err;
  }
  return Status::Ok();
}

Status Store::CheckHealth(std::chrono::milliseconds timeout) {
  return health_.Check(login_, timeout, [this](const Status& s) { return Describe(s); });
}

Status CheckStore(std::chrono::milliseconds timeout) {
  Store* s = ProcessStore();
  return s ? s->CheckHealth(timeout) : store::NotOpen();
}
