// Owners of the MariaDB client's handles and the classification of its error
// numbers, shared by the pool and the store's statements. Included only by
// .cpp files that talk to the client library; no state.
#pragma once

#include <errmsg.h>
#include <mysql.h>

#include <memory>

namespace sql {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Whether an error number is the client's own (a failed or lost connection,
// no answer in time, a client-side failure) rather than the server's refusal.
inline bool IsConnectionError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CR_MARIADB_LAST_ERROR);
}

}  // namespace sql
