// The database connection settings: the VANTREL_DB_* variables, the secret
// files a password or token is read from, and the server's address and the
// password's source as every store failure names them. Pure functions apart
// from reading the named files; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pool.h"
#include "status.h"

namespace store {

// The connection settings' defaults (also listed by --help).
constexpr const char* kDefaultUser = "root";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPort = "3306";
constexpr const char* kDefaultDatabase = "vantrel_db";

// Reads a file that holds a secret (a password, a token): its content with
// one trailing line feed dropped, at most about `maxBytes` of it (0: all).
// A file that group or others may read is used, but named in the server log
// with its mode. Errors read "读取<what>失败: <path>: <reason>"; no text ever
// holds the content.
Result<std::string> ReadSecretFile(const std::string& path, std::string_view what,
                                   size_t maxBytes = 0);

// Connection settings from VANTREL_DB_USER (default root), VANTREL_DB_PASSWORD
// or else the file named by VANTREL_DB_PASSWORD_FILE (one trailing line feed
// dropped), VANTREL_DB_HOST (127.0.0.1), VANTREL_DB_PORT (3306) and
// VANTREL_DB_NAME (vantrel_db). `getenv` looks one variable up (nullptr when
// unset). No error text ever holds the password.
Result<PoolOptions> LoadSettings(const std::function<const char*(const char*)>& getenv);

// What a database failure text names besides the client's message.
struct FailureContext {
  std::string host;
  unsigned port = 0;
  std::string database;
  std::string passwordSource;  // where the password came from; never the password
};
// The context of the settings `getenv` gives (see LoadSettings); the
// password source is "环境变量 VANTREL_DB_PASSWORD" or "文件 <path>
// (VANTREL_DB_PASSWORD_FILE)".
FailureContext FailureContextOf(const PoolOptions& options,
                                const std::function<const char*(const char*)>& getenv);
// A database failure as the store reports it: the client's message and the
// server's address; an access denial also says where the password came
// from (a denied login) or that the database is missing or closed to the user
// (a denied database), and an unknown database is said plainly first.
std::string DescribeFailure(std::string_view message, const FailureContext& context);

}  // namespace store
