/*
 * Puts a time limit on reads, in the syntax of whichever server the connection reports.
 * LimitedReadText limits one statement by rewriting its text, while SessionReadLimit sets a
 * session variable for its own lifetime and resets it when destroyed. Limits below one millisecond
 * become one, because both servers take zero as no limit. The last functions recognise a timeout
 * by its server code and turn it into an error that can be told apart later.
 */
#include "statement_limit.h"

#include <mysql.h>

#include <cctype>
#include <cstdio>

namespace store {

namespace {

constexpr unsigned kMariaDBStatementTimeout = 1969;  // ER_STATEMENT_TIMEOUT
constexpr unsigned kMySQLQueryTimeout = 3024;        // ER_QUERY_TIMEOUT

// On true, `at` is the offset of the keyword behind any leading white space; the match ignores
// case.
bool StartsWithSelect(std::string_view text, size_t& at) {
  at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  constexpr std::string_view kSelect = "SELECT";
  if (text.size() - at < kSelect.size()) return false;
  for (size_t i = 0; i < kSelect.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != kSelect[i]) return false;
  }
  const size_t after = at + kSelect.size();
  // Needs a word end: "SELECT*" passes, "SELECTED" does not.
  return after == text.size() || !std::isalnum(static_cast<unsigned char>(text[after]));
}

// Seconds without trailing zeros: 1500 ms gives "1.500", then "1.5"; 2000 ms gives "2.000", "2.",
// then "2". The point stops the loop, so 10000 ms keeps its "10".
std::string SecondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count() < 1 ? 1 : limit.count();
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  while (buf[n - 1] == '0') --n;
  if (buf[n - 1] == '.') --n;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

ServerKind ServerKindOf(std::string_view versionText) {
  return versionText.find("MariaDB") != std::string_view::npos ? ServerKind::kMariaDB
                                                                : ServerKind::kMySQL;
}

// A null connection or missing version text counts as MySQL.
ServerKind ServerKindOf(MYSQL* conn) {
  const char* info = conn ? mysql_get_server_info(conn) : nullptr;
  return ServerKindOf(info ? std::string_view(info) : std::string_view());
}

std::string LimitedReadText(std::string_view text, ServerKind kind,
                            std::chrono::milliseconds limit) {
  size_t at = 0;
  // Text that starts otherwise, such as WITH or a parenthesis, comes back unchanged and without a
  // limit.
  if (!StartsWithSelect(text, at)) return std::string(text);
  if (kind == ServerKind::kMariaDB) {
    return "SET STATEMENT max_statement_time=" + SecondsText(limit) + " FOR " + std::string(text);
  }
  // MySQL reads an optimizer hint only directly after the keyword, so the text is split there.
  const size_t after = at + 6;
  const long long ms = limit.count() < 1 ? 1 : limit.count();
  return std::string(text.substr(0, after)) + " /*+ MAX_EXECUTION_TIME(" + std::to_string(ms) +
         ") */" + std::string(text.substr(after));
}

std::string LimitedReadText(MYSQL* conn, std::string_view text) {
  return LimitedReadText(text, ServerKindOf(conn));
}

// A failed SET is kept in status_, and the destructor then has nothing to undo.
SessionReadLimit::SessionReadLimit(MYSQL* conn, std::chrono::milliseconds limit)
    : conn_(conn), kind_(ServerKindOf(conn)) {
  const long long ms = limit.count() < 1 ? 1 : limit.count();
  const std::string text = kind_ == ServerKind::kMariaDB
                               ? "SET SESSION max_statement_time=" + SecondsText(limit)
                               : "SET SESSION MAX_EXECUTION_TIME=" + std::to_string(ms);
  if (mysql_real_query(conn_, text.data(), text.size()) != 0) {
    status_ = Status::Error(mysql_error(conn_));
  }
}

// DEFAULT restores the global value, not an earlier session value.
SessionReadLimit::~SessionReadLimit() {
  if (!status_.ok()) return;
  // A failure here is a failure of the connection, which the statement that
  // uses it next reports (and the pool then closes it).
  const std::string_view text = kind_ == ServerKind::kMariaDB
                                    ? "SET SESSION max_statement_time=DEFAULT"
                                    : "SET SESSION MAX_EXECUTION_TIME=DEFAULT";
  (void)mysql_real_query(conn_, text.data(), text.size());
}

bool IsStatementTimeoutCode(unsigned code) {
  return code == kMariaDBStatementTimeout || code == kMySQLQueryTimeout;
}

Status StatementTimeoutError(std::chrono::milliseconds limit) {
  // Rounds up: 1500 ms reads as 2 seconds, 1 ms as 1.
  const long long seconds = (limit.count() + 999) / 1000;
  return Status::Error("查询超时：超过 " + std::to_string(seconds) + " 秒");
}

bool IsStatementTimeout(const Status& status) {
  // Must match the start of StatementTimeoutError's text; an error with words put before it is no
  // longer recognised.
  static constexpr std::string_view kPrefix = "查询超时：超过 ";
  return !status.ok() && status.message().compare(0, kPrefix.size(), kPrefix) == 0;
}

}  // namespace store
