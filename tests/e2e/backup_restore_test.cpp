// Backups of everything: scripts/backup.sh dumps every table over the
// server's own connection settings (a password file, a user who may only
// select), scripts/restore.sh puts it back into the database VANTREL_DB_NAME
// names. After a backup, a dropped database and a restore, every reading,
// setting, alarm event and schema version is back, and the server serves
// them. A failing dump (the pipe's first half) or one cut short leaves no
// backup file; a bad file is refused before the database is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_scripts_support.h"
#include "install_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace db_scripts_test;

namespace {

// The quote and the backslash test how the scripts pass a password on. The output checks search
// for "pass", so a new password has to contain that word too.
const char* kBackupPassword = "b4ckup-\"pass\\word";

// Runs the real scripts against the test database. The backup uses an account that may only read
// and the restore uses RootEnv. Snapshot and Definitions turn a database into text, so that
// "everything is back" becomes a comparison of two strings.
class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = install_test::MakeTempDir("vantrel-backup");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(db_.connected());
    settings_ = TestDbSettings::FromEnv();
    ASSERT_TRUE(settings_.complete) << settings_.problem;
    // A user who may only read, as the backup needs no more.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // An account in MariaDB is a user and a host together, and a local client may count as
      // either host, so both are made. Dropping first clears what an interrupted run may have
      // left.
      Sql("", std::string("DROP USER IF EXISTS 'vantrel_backup'@'") + host + "'");
      // The backslash is doubled twice, once for C++ and once for the SQL text, so the server
      // stores the single one that kBackupPassword holds.
      Sql("", std::string("CREATE USER 'vantrel_backup'@'") + host + "' IDENTIFIED BY '" +
                  "b4ckup-\"pass\\\\word'");
      Sql("", std::string("GRANT SELECT ON `") + settings_.name + "`.* TO 'vantrel_backup'@'" +
                  host + "'");
    }
    passwordFile_ = dir_ + "/password";
    std::ofstream(passwordFile_) << kBackupPassword << "\n";
    chmod(passwordFile_.c_str(), 0600);
  }
  void TearDown() override {
    // Whatever happened, the next tests find their database.
    CommandResult r = RunCommand(RootEnv(settings_.name) + "sh -c " +
                                 Quote("mariadb --no-defaults -S " + Socket() +
                                       " -uroot -e 'CREATE DATABASE IF NOT EXISTS `" +
                                       settings_.name + "`'") +
                                 " && " + RootEnv(settings_.name) + Quote(Script("migrate.sh")));
    // EXPECT and not ASSERT: the accounts and the directory below must be removed even when this
    // step fails.
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* host : {"127.0.0.1", "localhost"})
      RootSql("", std::string("DROP USER IF EXISTS 'vantrel_backup'@'") + host + "'");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The backup as an operator runs it: the server's settings, the backup user.
  CommandResult Backup(const std::string& file, const std::string& extra = "") {
    // The inherited password is removed so that the password file is the one in use. `extra` comes
    // after these settings and goes to the shell unquoted, so it can hold several assignments and
    // override earlier ones.
    return RunCommand("env -u VANTREL_DB_PASSWORD VANTREL_DB_USER=vantrel_backup "
                      "VANTREL_DB_PASSWORD_FILE=" + Quote(passwordFile_) + " " + extra + " " +
                      Quote(Script("backup.sh")) + " " + Quote(file));
  }
  // The target is named only through the environment. The database need not exist: the first test
  // drops it and then restores into that same name.
  CommandResult Restore(const std::string& file, const std::string& db) {
    return RunCommand(RootEnv(db) + Quote(Script("restore.sh")) + " " + Quote(file));
  }

  // The content is fixed, times included, and picked for what a dump can get wrong: negative
  // numbers, NULL beside empty text, quotes, tabs, non-ASCII text and binary keys.
  void Fill() {
    db_.Exec("TRUNCATE TABLE sensor_data");
    db_.Exec("TRUNCATE TABLE sensor_settings");
    db_.Exec("TRUNCATE TABLE alarm_events");
    std::string values;
    // This gives 1500 readings a minute apart over sensors 1 to 5, with X from -5000 to 1499 * 7 -
    // 5000 = 5493. Odd rows get a 16-byte binary receipt key and even rows NULL.
    for (int i = 0; i < 1500; ++i) {
      values += (i ? "," : "") + std::string("(") + std::to_string(1 + i % 5) + "," +
                std::to_string(i * 7 - 5000) + "," + std::to_string(-i) + "," + std::to_string(i % 3) +
                ", '2026-12-01 00:00:00' + INTERVAL " + std::to_string(i) + " MINUTE," +
                (i % 2 ? "UNHEX(MD5(" + std::to_string(i) + "))" : std::string("NULL")) + ")";
    }
    db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp, receipt_key) "
             "VALUES " + values);
    // The SQL text holds \t, which the database stores as a real tab. An empty location stands
    // beside the NULL levels, so a dump that mixed up the two would show.
    db_.Exec("INSERT INTO sensor_settings (sensor_id, name, location, unit, baseline_x, amber, red) "
             "VALUES (1, '北坡一号', '边坡 K3+200 \"左\"', 'mm', -5000, 1.5, 3), "
             "(2, 'tab\\there', '', '°', NULL, NULL, 0.25)");
    db_.Exec("INSERT INTO alarm_events (sensor_id, from_state, to_state, reading_id, change_value, "
             "rate_per_day, timestamp, acked_by, acked_at) VALUES "
             "(1, 'normal', 'amber', 10, 1600, NULL, '2026-12-01 01:00:00', '值班员', '2026-12-01 02:00:00'),"
             "(1, 'amber', 'red', 20, 3100, 0.5, '2026-12-01 03:00:00', NULL, NULL)");
    // The table is filled only where the schema has it, so Fill also works on a schema without it.
    if (HasTable("settings_changes")) {
      db_.Exec("TRUNCATE TABLE settings_changes");
      db_.Exec("INSERT INTO settings_changes (sensor_id, changed_by, changed_at, old_settings, "
               "new_settings) VALUES (1, 'admin', '2026-12-01 00:30:00', NULL, '{\"name\":\"北坡一号\"}')");
    }
  }

  // Every row of every table (whatever tables the schema has), and the next
  // ids, as text.
  std::string Snapshot(const std::string& db) {
    // The text holds table names but no database name, so snapshots of two differently named
    // databases can be compared.
    std::string all = Sql(db, "SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES "
                              "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME");
    std::istringstream tables(Sql(db, "SHOW TABLES"));
    for (std::string t; std::getline(tables, t);) {
      // Sorting by the first column makes equal tables give equal text, whatever order the rows
      // are stored in.
      all += t + ":\n" + Sql(db, "SELECT * FROM `" + t + "` ORDER BY 1");
    }
    // The receipt keys are binary, so they are added once more in hex, where a changed byte cannot
    // be lost in the client's output.
    return all + Sql(db, "SELECT HEX(receipt_key) FROM sensor_data ORDER BY id");
  }
  // The definitions: tables (without the counters) and triggers.
  std::string Definitions(const std::string& db) {
    std::string all;
    std::istringstream tables(Sql(db, "SHOW TABLES"));
    for (std::string t; std::getline(tables, t);) {
      // The counter is cut out because SHOW CREATE TABLE prints it with the definition. Snapshot
      // already compares it.
      all += std::regex_replace(Sql(db, "SHOW CREATE TABLE `" + t + "`"),
                                std::regex(" AUTO_INCREMENT=[0-9]+"), "");
    }
    return all + Sql(db, "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, "
                         "EVENT_MANIPULATION, ACTION_STATEMENT FROM information_schema.TRIGGERS "
                         "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY TRIGGER_NAME");
  }
  bool HasTable(const std::string& name) {
    // An underscore in LIKE matches any character, so the answer is compared with the exact name
    // and the newline after it.
    return Sql(settings_.name, "SHOW TABLES LIKE '" + name + "'") == name + "\n";
  }

  std::string dir_;
  std::string passwordFile_;
  TestDbSettings settings_;
  TestDb db_;
};

}  // namespace

TEST_F(BackupRestoreTest, DropAndRestoreBringsBackEveryReadingSettingAndEvent) {
  Fill();
  const std::string before = Snapshot(settings_.name);
  const std::string definitions = Definitions(settings_.name);
  // Guards the comparisons below: two snapshots that were both empty or garbled would also be
  // equal.
  ASSERT_NE(before.find("北坡一号"), std::string::npos);

  // The file name decides the form: .gz gives a compressed dump and .sql a plain one. Both go
  // through the same checks.
  for (const char* name : {"backup.sql.gz", "backup.sql"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_ + "/" + name;
    CommandResult b = Backup(file);
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(b.output.find("written to " + file), std::string::npos) << b.output;
    EXPECT_EQ(b.output.find("pass"), std::string::npos) << "the password was printed: " << b.output;
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);
    // The mask drops the file type bits and leaves the permissions. The backup holds all the data,
    // so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file + ".partial"));
    // The dump names no database: it goes wherever VANTREL_DB_NAME says.
    ScratchDb copy("vantrel_restore_copy");
    CommandResult r = Restore(file, copy.name());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Snapshot(copy.name()), before);
    // Triggers included, which the backup's user (SELECT only) cannot see.
    EXPECT_EQ(Definitions(copy.name()), definitions);
  }

  // The real database goes only after both files have been restored into a copy and compared.
  Sql("", "DROP DATABASE `" + settings_.name + "`");
  CommandResult r = Restore(dir_ + "/backup.sql.gz", settings_.name);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("restored "), std::string::npos) << r.output;
  // The restore's output must show that the schema's migrations were applied as part of it.
  EXPECT_NE(r.output.find("applied 001_tables.sql"), std::string::npos) << r.output;
  EXPECT_EQ(Snapshot(settings_.name), before);
  EXPECT_EQ(Definitions(settings_.name), definitions);

  // The server's own account still works on the restored database.
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  // Fill spreads the readings over sensors 1 + i % 5, hence exactly these five.
  EXPECT_EQ(HttpGet(10001, "/api/sensors").body, "[1,2,3,4,5]\n");
  HttpReply settings = HttpGet(10001, "/api/sensor-settings/1");
  EXPECT_EQ(settings.status, 200);
  EXPECT_NE(settings.body.find("北坡一号"), std::string::npos) << settings.body;
}

TEST_F(BackupRestoreTest, AFailedOrIncompleteDumpLeavesNoBackup) {
  Fill();
  const std::string file = dir_ + "/nightly.sql.gz";
  ASSERT_EQ(Backup(file).status, 0);
  // The bytes of a good backup, kept to show that no failing run replaces or damages it.
  const std::string good = ReadFile(file);

  // Stand-ins for mariadb-dump, first on PATH.
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  struct Case {
    const char* label;
    const char* fakeDump;  // shell body; empty: the real one
    std::string extraEnv;
    const char* message;
  };
  const std::string real = "exec /usr/bin/mariadb-dump \"$@\"";
  const Case cases[] = {
      {"the dump fails after some output", "echo '-- MariaDB dump'; echo 'CREATE TABLE `x` ('; exit 2",
       "", "the dump of"},
      // Plain: an empty file; compressed: 20 bytes of gzip around nothing.
      {"the dump writes nothing and succeeds", "exit 0", "", "no backup was written"},
      {"the dump stops before its end", "/usr/bin/mariadb-dump \"$@\" | head -n 40", "", "incomplete"},
      {"a table is missing", "/usr/bin/mariadb-dump \"$@\" | grep -v 'CREATE TABLE `alarm_events`'",
       "", "lacks the table alarm_events"},
      {"a wrong password", "", "VANTREL_DB_PASSWORD=wrong", "cannot read the tables"},
      {"no database there", "", "VANTREL_DB_PORT=1", "cannot read the tables"},
      {"a database without tables", "", "VANTREL_DB_NAME=vantrel_backup_empty", "holds no table"},
  };
  // The empty database must exist and be readable by the backup user. Otherwise the last case
  // would fail for want of access and not because it holds no table.
  ScratchDb empty("vantrel_backup_empty");
  Sql("", "GRANT SELECT ON vantrel_backup_empty.* TO 'vantrel_backup'@'127.0.0.1'");
  Sql("", "GRANT SELECT ON vantrel_backup_empty.* TO 'vantrel_backup'@'localhost'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(bin + "/mariadb-dump") << "#!/bin/sh\n" << (*c.fakeDump ? c.fakeDump : real.c_str()) << "\n";
    fs::permissions(bin + "/mariadb-dump", fs::perms::owner_all);
    // One target already holds a good backup and the other does not exist yet. A failure must
    // leave the first as it was and not create the second.
    for (const std::string& target : {file, dir_ + "/fresh.sql"}) {
      // The directory goes in front of the shell's own PATH, so only mariadb-dump is replaced and
      // the other tools are still found.
      CommandResult r = Backup(target, "PATH=" + Quote(bin) + ":\"$PATH\" " + c.extraEnv);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_FALSE(fs::exists(target + ".partial"));
    }
    EXPECT_EQ(ReadFile(file), good) << "an earlier backup was replaced";
    EXPECT_FALSE(fs::exists(dir_ + "/fresh.sql"));
  }
}

// A cluster's list of nodes (VANTREL_DB_HOST) is tried in order: the scripts
// use the first node that answers and name it; with none, each node's
// failure is named and nothing is written.
TEST_F(BackupRestoreTest, AListOfNodesIsTriedInOrderUntilOneAnswers) {
  Fill();
  std::vector<int> closedPorts;
  for (int i = 0; i < 2; ++i) {
    int port = 0;
    // The helper reports its port through `port`. Listening first and then closing gives a port
    // number that was free a moment ago.
    const int fd = ListenOnLoopback(1, port, "a port that refuses");
    ASSERT_GE(fd, 0);
    close(fd);  // nothing listens there any more: connections are refused
    closedPorts.push_back(port);
  }
  const std::string dead1 = "127.0.0.1:" + std::to_string(closedPorts[0]);
  const std::string dead2 = "127.0.0.1:" + std::to_string(closedPorts[1]);
  const std::string live = settings_.host + ":" + std::to_string(settings_.port);
  const std::string file = dir_ + "/cluster.sql.gz";

  // The dead node comes first, so the backup can only succeed by moving on to the second.
  CommandResult b = Backup(file, "VANTREL_DB_HOST=" + Quote(dead1 + "," + live));
  ASSERT_EQ(b.status, 0) << b.output;
  EXPECT_NE(b.output.find("backup of vantrel_backup@" + live + "/" + settings_.name), std::string::npos)
      << b.output;
  EXPECT_TRUE(fs::exists(file));
  // The same connection for the other scripts: migrate.sh finds nothing to do.
  CommandResult m = RunCommand("VANTREL_DB_HOST=" + Quote(dead1 + "," + live + "," + dead2) + " " +
                               Quote(Script("migrate.sh")) + " --pending");
  EXPECT_EQ(m.status, 0) << m.output;
  EXPECT_NE(m.output.find(live), std::string::npos) << m.output;

  const std::string none = dir_ + "/none.sql";
  b = Backup(none, "VANTREL_DB_HOST=" + Quote(dead1 + "," + dead2));
  EXPECT_NE(b.status, 0) << b.output;
  // Each node is listed with its own reason, the entries parted by a semicolon. The backup must
  // not stop at the first failure, nor report just the last.
  EXPECT_NE(b.output.find("no node of VANTREL_DB_HOST can be used (" + dead1 + ": "), std::string::npos)
      << b.output;
  EXPECT_NE(b.output.find("; " + dead2 + ": "), std::string::npos) << b.output;
  EXPECT_EQ(b.output.find("pass"), std::string::npos) << "the password was printed: " << b.output;
  EXPECT_FALSE(fs::exists(none));
  EXPECT_FALSE(fs::exists(none + ".partial"));
}

TEST_F(BackupRestoreTest, RestoreRefusesABadFileBeforeTouchingTheDatabase) {
  Fill();
  const std::string file = dir_ + "/b.sql";
  ASSERT_EQ(Backup(file).status, 0);
  const std::string dump = ReadFile(file);
  // A row the dump does not have. If a refused file were restored after all, this row would be
  // lost and the snapshot would differ.
  db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (99, 1, 1, 1)");
  const std::string before = Snapshot(settings_.name);

  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  // The last case holds a complete dump behind its two extra lines, so it can only be refused for
  // naming a database, which would send the data somewhere other than VANTREL_DB_NAME.
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"cut short", dump.substr(0, dump.size() / 2), "incomplete"},
      {"names a database", "CREATE DATABASE other;\nUSE other;\n" + dump, "names a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(dir_ + "/bad.sql") << c.text;
    CommandResult r = Restore(dir_ + "/bad.sql", settings_.name);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // Compared after each case, so a change is reported under the label of the file that caused
    // it.
    EXPECT_EQ(Snapshot(settings_.name), before);
  }
  // This file was never written: a missing backup ends with status 1, as a bad one does.
  CommandResult missing = Restore(dir_ + "/none.sql", settings_.name);
  EXPECT_EQ(missing.status, 1) << missing.output;
}
