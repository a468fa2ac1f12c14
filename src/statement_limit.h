// Time limits on the store's read statements, enforced by the database
// itself: a statement the server would give up waiting for stops in the
// database too, and its connection stays usable. Pure text functions plus
// one look at a connection's server version; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "status.h"

typedef struct st_mysql MYSQL;

namespace store {

// How long the client waits for the server to answer a packet.
inline constexpr std::chrono::seconds kClientReadTimeout{5};
// Every read statement's limit: a second below the client's wait, so the
// database ends the statement and says so before the client gives up on
// the connection.
inline constexpr std::chrono::milliseconds kReadStatementLimit =
    kClientReadTimeout - std::chrono::seconds(1);

enum class ServerKind { kMariaDB, kMySQL };
// MariaDB names itself in its version text; every other server is taken
// for MySQL.
ServerKind ServerKindOf(std::string_view versionText);
ServerKind ServerKindOf(MYSQL* conn);

// `text` with the limit that server understands: MariaDB's "SET STATEMENT
// max_statement_time=S FOR <text>" (seconds, up to three decimals), or
// MySQL's MAX_EXECUTION_TIME(ms) hint right after the leading SELECT. A text
// that does not begin with SELECT is returned unchanged.
std::string LimitedReadText(std::string_view text, ServerKind kind,
                            std::chrono::milliseconds limit = kReadStatementLimit);
// The same for the server behind `conn`.
std::string LimitedReadText(MYSQL* conn, std::string_view text);

// For a read made of several plain statements on one connection (the
// series from the rollups): the connection's session limit, set for the
// life of this object and put back to the server's default after. Not
// thread-safe; use it on a connection the caller holds.
class SessionReadLimit {
 public:
  explicit SessionReadLimit(MYSQL* conn, std::chrono::milliseconds limit = kReadStatementLimit);
  ~SessionReadLimit();
  SessionReadLimit(const SessionReadLimit&) = delete;
  SessionReadLimit& operator=(const SessionReadLimit&) = delete;
  // The client's error when the limit could not be set (nothing is put back then).
  const Status& status() const { return status_; }

 private:
  MYSQL* const conn_;
  const ServerKind kind_;
  Status status_;
};

// Whether a server error number says a statement ran past its limit
// (MariaDB 1969, MySQL 3024).
bool IsStatementTimeoutCode(unsigned code);
// The error of such a statement: "查询超时：超过 N 秒" with the limit in
// whole seconds (rounded up).
Status StatementTimeoutError(std::chrono::milliseconds limit = kReadStatementLimit);
// Whether `status` is that error (for the HTTP side's 503).
bool IsStatementTimeout(const Status& status);

}  // namespace store
