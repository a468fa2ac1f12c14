// The schema's numbered steps and their runner, scripts/migrate.sh: a fresh
// database gets every step in order, a second run applies none, each file
// applied again changes nothing, sensor_data.sql alone makes the same
// readings table, a database made before versions were recorded is taken
// over with its rows, files that break the rules stop the run, and the
// server refuses a database that lacks a step it was built with.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_scripts_support.h"

namespace fs = std::filesystem;
using namespace db_scripts_test;

namespace {

// Taken from the source tree, so the expected steps are whatever files lie there: adding a step
// needs no edit to the checks that walk this list.
const std::string kMigrations = std::string(VANTREL_SOURCE_DIR) + "/schema/migrations";

// A directory iterator promises no order, so the names are sorted as text. The three-digit prefix
// makes that the numeric order too: "009_" comes before "010_". Callers rely on it, taking front()
// as the oldest step and back() as the newest.
std::vector<std::string> MigrationFiles() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kMigrations)) {
    if (e.path().extension() == ".sql") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Needs a name that starts with digits, since std::stoi throws otherwise. Leading zeros go:
// "012_x.sql" gives 12, the form in which SQL prints the version.
int NumberOf(const std::string& file) { return std::stoi(file.substr(0, 3)); }

// Every table's definition, without the AUTO_INCREMENT counter, and the triggers.
std::string SchemaOf(const std::string& db) {
  std::string all;
  std::istringstream tables(Sql(db, "SHOW TABLES"));
  for (std::string t; std::getline(tables, t);) {
    std::string create = Sql(db, "SHOW CREATE TABLE `" + t + "`");
    // The counter moves with inserted rows, so leaving it in would make equal schemas compare as
    // different. The pattern needs "=" and digits, so a column's own AUTO_INCREMENT attribute
    // stays in the text.
    all += std::regex_replace(create, std::regex(" AUTO_INCREMENT=[0-9]+"), "") + "\n";
  }
  return all + Sql(db, "SELECT TRIGGER_NAME, ACTION_STATEMENT FROM information_schema.TRIGGERS "
                       "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY TRIGGER_NAME");
}

// args goes into the shell line unquoted, so it can hold several words; a caller that passes a
// path must quote it. The exit status is returned unchecked because some tests expect the run to
// fail.
CommandResult Migrate(const std::string& db, const std::string& args = "") {
  return RunCommand(RootEnv(db) + Quote(Script("migrate.sh")) + " " + args);
}

}  // namespace

TEST(Migrations, FreshDatabaseGetsEveryStepInOrderAndNothingTwice) {
  ScratchDb db("vantrel_migrate_fresh");
  const std::vector<std::string> files = MigrationFiles();
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(files.front().substr(0, 4), "001_");

  // Listed before the real run: if --pending applied steps itself, the run after it would have
  // none left to report and the loop below would fail.
  CommandResult pending = Migrate(db.name(), "--pending");
  ASSERT_EQ(pending.status, 0) << pending.output;
  CommandResult first = Migrate(db.name());
  ASSERT_EQ(first.status, 0) << first.output;
  size_t at = 0;
  std::string versions;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_NE(pending.output.find("pending: " + f), std::string::npos) << pending.output;
    // Each search starts where the previous step was found. If 002 were reported before 001, the
    // search for 002 would begin after its line and find nothing.
    size_t line = first.output.find("applied " + f, at);
    ASSERT_NE(line, std::string::npos) << "not applied, or out of order:\n" << first.output;
    at = line;
    // Builds the expected query result, one number per line: files 001_ and 002_ give "1\n2\n".
    versions += std::to_string(NumberOf(f)) + "\n";
  }
  EXPECT_EQ(Sql(db.name(), "SELECT version FROM schema_version ORDER BY version"), versions);

  CommandResult second = Migrate(db.name());
  ASSERT_EQ(second.status, 0) << second.output;
  // The space after the word matters: a step's line reads "applied 001_...", while the summary
  // checked next also contains "applied".
  EXPECT_EQ(second.output.find("applied "), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("0 step(s) applied"), std::string::npos) << second.output;
  CommandResult none = Migrate(db.name(), "--pending");
  EXPECT_NE(none.output.find("up to date"), std::string::npos) << none.output;
}

// The installed copy finds the installed steps beside its own folder.
TEST(Migrations, InstalledScriptAppliesTheInstalledSteps) {
  install_test::InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  ScratchDb db("vantrel_migrate_installed");
  CommandResult r = RunCommand(RootEnv(db.name()) + Quote(tree.WorkDir() + "/scripts/migrate.sh"));
  ASSERT_EQ(r.status, 0) << r.output;
  // The names come from the sources, so a step left out of the installation shows up here; the
  // count below also rules out extra records.
  for (const std::string& f : MigrationFiles()) {
    SCOPED_TRACE(f);
    EXPECT_NE(r.output.find("applied " + f), std::string::npos) << r.output;
  }
  EXPECT_EQ(Sql(db.name(), "SELECT COUNT(*) FROM schema_version"),
            std::to_string(MigrationFiles().size()) + "\n");
}

TEST(Migrations, EveryFileAppliedAgainChangesNothing) {
  ScratchDb db("vantrel_migrate_again");
  ASSERT_EQ(Migrate(db.name()).status, 0);
  // A row to lose: a step that recreated or emptied the table would pass the schema comparison but
  // not the last check.
  Sql(db.name(), "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (7, 1, 2, 3)");
  const std::string before = SchemaOf(db.name());
  // applied_at is compared as well, so a step that rewrites its own record is noticed even though
  // the version number stays the same.
  const std::string versions = Sql(db.name(), "SELECT version, applied_at FROM schema_version");
  for (const std::string& f : MigrationFiles()) {
    SCOPED_TRACE(f);
    // Feeds the file straight to the client, because migrate.sh applies nothing on a second run
    // and would never execute it again.
    CommandResult r = RunCommand("mariadb --no-defaults --protocol=socket --socket=" +
                                 Quote(Socket()) + " -uroot " + Quote(db.name()) + " < " +
                                 Quote(kMigrations + "/" + f));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(SchemaOf(db.name()), before);
  EXPECT_EQ(Sql(db.name(), "SELECT version, applied_at FROM schema_version"), versions);
  EXPECT_EQ(Sql(db.name(), "SELECT sensor_id, x_value FROM sensor_data"), "7\t1\n");
}

TEST(Migrations, SensorDataFileAloneMakesTheSameReadingsTable) {
  ScratchDb alone("vantrel_migrate_alone");
  ScratchDb migrated("vantrel_migrate_all");
  CommandResult r = RunCommand("mariadb --no-defaults --protocol=socket --socket=" + Quote(Socket()) +
                               " -uroot " + alone.name() + " < " +
                               Quote(std::string(VANTREL_SOURCE_DIR) + "/schema/sensor_data.sql"));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(Migrate(migrated.name()).status, 0);
  // The exact match also shows that the file creates no schema_version table.
  EXPECT_EQ(Sql(alone.name(), "SHOW TABLES"), "sensor_data\n");
  EXPECT_EQ(Sql(alone.name(), "SHOW CREATE TABLE sensor_data"),
            Sql(migrated.name(), "SHOW CREATE TABLE sensor_data"));
}

TEST(Migrations, DatabaseWithoutVersionsIsTakenOverWithItsRows) {
  ScratchDb db("vantrel_migrate_legacy");
  // A readings table of before the receipt key, with rows.
  Sql(db.name(),
      "CREATE TABLE sensor_data (id BIGINT NOT NULL AUTO_INCREMENT, sensor_id BIGINT NOT NULL, "
      "x_value BIGINT NOT NULL, y_value BIGINT NOT NULL, z_value BIGINT NOT NULL, "
      "timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (id)) ENGINE=InnoDB;"
      "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (3, -1500, 2000, 123)");
  CommandResult r = Migrate(db.name());
  ASSERT_EQ(r.status, 0) << r.output;
  // The old row has no receipt key and reads NULL. A unique index accepts any number of NULLs, so
  // old rows do not collide when the key is added.
  EXPECT_EQ(Sql(db.name(), "SELECT sensor_id, x_value, y_value, z_value, receipt_key FROM sensor_data"),
            "3\t-1500\t2000\t123\tNULL\n");
  EXPECT_NE(Sql(db.name(), "SHOW CREATE TABLE sensor_data").find("UNIQUE KEY `uk_receipt_key`"),
            std::string::npos);
  EXPECT_EQ(Sql(db.name(), "SELECT COUNT(*) FROM schema_version"),
            std::to_string(MigrationFiles().size()) + "\n");
}

TEST(Migrations, FilesThatBreakTheRulesStopTheRun) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    const char* message;
    // An empty string stands for no recorded version, whether the table is empty or was never
    // created.
    const char* recordedAfter;  // schema_version's rows afterwards
  };
  // A well-behaved first step that creates the version table and records 1, so in each case the
  // second file alone breaks a rule.
  const std::string record1 =
      "CREATE TABLE IF NOT EXISTS schema_version (version INT PRIMARY KEY, applied_at DATETIME NOT "
      "NULL DEFAULT CURRENT_TIMESTAMP);\nINSERT IGNORE INTO schema_version (version) VALUES (1);\n";
  // Wrong names and repeated numbers must be found before anything runs, so even the good
  // 001_a.sql leaves no record. The other two faults appear only when 002_b.sql is executed, by
  // which time version 1 is recorded.
  const std::vector<Case> cases = {
      {"a step that does not record its version",
       {{"001_a.sql", record1}, {"002_b.sql", "CREATE TABLE IF NOT EXISTS t2 (i INT);\n"}},
       "002_b.sql did not record its version", "1\n"},
      {"a name without three digits",
       {{"001_a.sql", record1}, {"2_b.sql", "SELECT 1;\n"}}, "2_b.sql: a migration is named", ""},
      {"two files with one number",
       {{"001_a.sql", record1}, {"001_b.sql", "SELECT 1;\n"}}, "two migrations have the number 001",
       ""},
      {"a failing statement",
       {{"001_a.sql", record1}, {"002_b.sql", "ALTER TABLE missing_table ADD COLUMN c INT;\n"}},
       "002_b.sql failed", "1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case: a schema_version left by the first case would spoil those that
    // expect no record.
    ScratchDb db("vantrel_migrate_rules");
    const std::string dir = install_test::MakeTempDir("vantrel-migrations");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script reads it.
    for (const auto& [name, text] : c.files) std::ofstream(dir + "/" + name) << text;
    CommandResult r = Migrate(db.name(), "--dir " + Quote(dir));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // The query itself fails where schema_version was never created, so its status is examined and
    // a failure counts as no rows.
    CommandResult rows = RootSql(db.name(), "SELECT version FROM schema_version");
    EXPECT_EQ(rows.status == 0 ? rows.output : "", c.recordedAfter) << rows.output;
    fs::remove_all(dir);
  }
}

// The server's start-up check on the test database: a step missing from
// schema_version ends start-up naming its file; without schema_version, a
// database whose tables have the columns starts as it always did.
class MigrationsStartup : public ::testing::Test {
 protected:
  // These tests damage the shared test database, and this repairs it for whatever runs next.
  // GoogleTest calls it even when an ASSERT ended the test early.
  void TearDown() override {
    CommandResult r = Migrate(TestDbSettings::FromEnv().name);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  std::string db_ = TestDbSettings::FromEnv().name;
};

TEST_F(MigrationsStartup, AMissingStepEndsStartUpNamingIt) {
  ASSERT_EQ(Migrate(db_).status, 0);
  const std::vector<std::string> files = MigrationFiles();
  const std::string last = files.back();
  // Both ends are tried: with the first step missing the highest version is still recorded, so a
  // check that compared only the highest number would miss it.
  for (const std::string& file : {files.front(), last}) {
    SCOPED_TRACE(file);
    // Only the record goes; the tables keep their columns, so the refusal must come from
    // schema_version.
    Sql(db_, "DELETE FROM schema_version WHERE version = " + std::to_string(NumberOf(file)));
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    std::optional<int> status = server.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string said = server.Stdout() + server.Stderr();
    EXPECT_NE(said.find("数据库结构缺少迁移 schema/migrations/" + file), std::string::npos) << said;
    EXPECT_NE(said.find("请执行 scripts/migrate.sh"), std::string::npos) << said;
    // Puts the record back, so the next pass lacks just one step and the final start finds them
    // all.
    ASSERT_EQ(Migrate(db_).status, 0);
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
}

TEST_F(MigrationsStartup, WithoutVersionTableTheColumnsDecide) {
  Sql(db_, "DROP TABLE schema_version");
  {
    // The inner block destroys this server object before the key is dropped and a second server is
    // started.
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  }
  // The column stays and only its unique index goes, so start-up has to look at indexes as well as
  // column names. TearDown's migration brings back both the key and the version table.
  Sql(db_, "ALTER TABLE sensor_data DROP KEY uk_receipt_key");
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  std::optional<int> status = server.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE((server.Stdout() + server.Stderr()).find("列 receipt_key 没有唯一索引"), std::string::npos)
      << server.Stdout() << server.Stderr();
}
