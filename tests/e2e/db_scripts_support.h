// Helpers of the tests of the database scripts (migrate, backup, restore,
// retention): scratch databases on the throw-away MariaDB of scripts/test.sh,
// reached as root over its socket, and the scripts run with a given
// environment. One test thread each.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "install_support.h"
#include "test_support.h"

namespace db_scripts_test {

using install_test::CommandResult;
using install_test::RunCommand;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Script(const std::string& name) {
  return std::string(VANTREL_SOURCE_DIR) + "/scripts/" + name;
}

// The test server's folder (scripts/test.sh exports it); empty after an
// ADD_FAILURE when the test runs outside of it.
inline std::string TestDbDir() {
  const char* dir = std::getenv("VANTREL_TEST_DB_DIR");
  if (!dir || !*dir) {
    ADD_FAILURE() << "VANTREL_TEST_DB_DIR is not set (run through scripts/test.sh)";
    return "";
  }
  return dir;
}

inline std::string Socket() { return TestDbDir() + "/mysqld.sock"; }

// The settings that make the scripts connect as root over the socket to `db`.
inline std::string RootEnv(const std::string& db) {
  return "env -u VANTREL_DB_PASSWORD -u VANTREL_DB_PASSWORD_FILE VANTREL_DB_SOCKET=" +
         Quote(Socket()) + " VANTREL_DB_USER=root VANTREL_DB_NAME=" + Quote(db) + " ";
}

// Runs SQL as root (on `db` unless empty); rows tab-separated, no header.
inline CommandResult RootSql(const std::string& db, const std::string& sql) {
  return RunCommand("mariadb --no-defaults --protocol=socket --socket=" + Quote(Socket()) +
                    " -uroot --batch --skip-column-names " + (db.empty() ? "" : Quote(db)) +
                    " -e " + Quote(sql));
}

// Output of a query that must succeed.
inline std::string Sql(const std::string& db, const std::string& sql) {
  CommandResult r = RootSql(db, sql);
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.output;
  return r.output;
}

// A database of its own for one test: made empty at the start, dropped at the end.
class ScratchDb {
 public:
  explicit ScratchDb(std::string name) : name_(std::move(name)) {
    Sql("", "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "`");
  }
  ~ScratchDb() { RootSql("", "DROP DATABASE IF EXISTS `" + name_ + "`"); }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace db_scripts_test
