// The shipped retention: the installed vantrel-retention.service's own
// command, with the test database's settings as the unit would pass them,
// deletes readings and alarm events older than VANTREL_RETENTION_DAYS in
// batches, keeps each sensor's newest event however old, and keeps
// everything when the setting is unset; a bad setting changes nothing.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_scripts_support.h"
#include "install_support.h"
#include "test_support.h"

using namespace db_scripts_test;
using install_test::InstalledTree;
using install_test::UnitValues;

namespace {

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.result().status, 0) << tree_.result().output;
    const std::string unit = ReadFile(tree_.Unit("vantrel-retention.service"));
    std::vector<std::string> exec = UnitValues(unit, "ExecStart");
    ASSERT_EQ(exec.size(), 1u) << unit;
    command_ = exec[0];
    ASSERT_EQ(command_, tree_.WorkDir() + "/scripts/retention.sh");
    ASSERT_EQ(UnitValues(unit, "EnvironmentFile"), std::vector<std::string>{"-/etc/default/vantrel"});
    ASSERT_TRUE(db_.connected());
    db_.Exec("TRUNCATE TABLE sensor_data");
    db_.Exec("TRUNCATE TABLE alarm_events");
  }

  // Runs the unit's command with extra settings before it (NAME=value ...);
  // the connection comes from the VANTREL_DB_* settings of scripts/test.sh.
  CommandResult Run(const std::string& settings) {
    return RunCommand("env -u VANTREL_RETENTION_DAYS -u VANTREL_RETENTION_BATCH " + settings + " " +
                      Quote(command_));
  }

  void AddReading(int sensor, int daysAgo, int x) {
    db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES (" +
             std::to_string(sensor) + ", " + std::to_string(x) + ", 0, 0, NOW() - INTERVAL " +
             std::to_string(daysAgo) + " DAY)");
  }
  void AddEvent(int sensor, int daysAgo, const char* from, const char* to) {
    db_.Exec("INSERT INTO alarm_events (sensor_id, from_state, to_state, change_value, timestamp) "
             "VALUES (" + std::to_string(sensor) + ", '" + from + "', '" + to + "', 1, NOW() - "
             "INTERVAL " + std::to_string(daysAgo) + " DAY)");
  }
  std::string Rows(const std::string& sql) {
    std::string out;
    for (const TestDb::Row& row : db_.Query(sql)) {
      for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].value_or("NULL");
      out += "\n";
    }
    return out;
  }

  void FillBoth() {
    for (int i = 0; i < 20; ++i) AddReading(1 + i % 3, i < 10 ? 40 : 31, 100 + i);  // old
    for (int i = 0; i < 5; ++i) AddReading(1, 29, 200 + i);                          // just kept
    for (int i = 0; i < 3; ++i) AddReading(2, 0, 300 + i);                           // new
    AddEvent(1, 60, "normal", "red");    // old, later events exist: goes
    AddEvent(1, 45, "red", "normal");    // old, later events exist: goes
    AddEvent(2, 50, "normal", "amber");  // old, later events exist: goes
    AddEvent(2, 40, "amber", "red");     // old but sensor 2's newest: stays
    AddEvent(1, 1, "normal", "amber");   // new, sensor 1's newest: stays
    AddEvent(3, 10, "normal", "rate");   // new: stays
  }

  InstalledTree tree_;
  TestDb db_;
  std::string command_;
};

}  // namespace

TEST_F(RetentionTest, DeletesOldRowsInBatchesButNeverASensorsCurrentEvent) {
  FillBoth();
  CommandResult r = Run("VANTREL_RETENTION_DAYS=30 VANTREL_RETENTION_BATCH=7");
  ASSERT_EQ(r.status, 0) << r.output;
  // With the rollups a batch is a stretch of whole minutes: the ten rows 40
  // days old go together though they are more than a batch, then the ten of
  // 31 days; a third when the inserts straddled a minute.
  std::smatch batches;
  ASSERT_TRUE(std::regex_search(r.output, batches, std::regex("deleted 20 readings in ([0-9]+) batch")))
      << r.output;
  EXPECT_GE(std::stoi(batches[1]), 2) << r.output;
  EXPECT_LE(std::stoi(batches[1]), 4) << r.output;
  EXPECT_NE(r.output.find("deleted 3 alarm events in 1 batch(es)"), std::string::npos) << r.output;
  EXPECT_EQ(Rows("SELECT x_value FROM sensor_data ORDER BY x_value"),
            "200\n201\n202\n203\n204\n300\n301\n302\n");
  EXPECT_EQ(Rows("SELECT sensor_id, to_state, DATEDIFF(NOW(), timestamp) FROM alarm_events ORDER BY id"),
            "2 red 40\n1 amber 1\n3 rate 10\n");

  // Nothing left to delete: a second run changes nothing.
  CommandResult again = Run("VANTREL_RETENTION_DAYS=30 VANTREL_RETENTION_BATCH=7");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("deleted 0 readings in 0 batch(es)"), std::string::npos) << again.output;
  EXPECT_EQ(db_.CountRows(), 8);
}

TEST_F(RetentionTest, UnsetKeepsEverythingAndABadSettingChangesNothing) {
  FillBoth();
  CommandResult unset = Run("");
  EXPECT_EQ(unset.status, 0) << unset.output;
  EXPECT_NE(unset.output.find("VANTREL_RETENTION_DAYS is not set"), std::string::npos) << unset.output;
  CommandResult empty = Run("VANTREL_RETENTION_DAYS=");
  EXPECT_EQ(empty.status, 0) << empty.output;

  for (const char* bad : {"0", "-1", "abc", "30x", "36501", "1.5", "9999999999999999999"}) {
    SCOPED_TRACE(bad);
    CommandResult r = Run(std::string("VANTREL_RETENTION_DAYS=") + bad);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("VANTREL_RETENTION_DAYS is not a whole number of days"), std::string::npos)
        << r.output;
  }
  CommandResult badBatch = Run("VANTREL_RETENTION_DAYS=30 VANTREL_RETENTION_BATCH=0");
  EXPECT_EQ(badBatch.status, 2) << badBatch.output;
  EXPECT_EQ(db_.CountRows(), 28);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM alarm_events"), "6\n");
}

TEST_F(RetentionTest, FailsWhenTheDatabaseCannotBeReached) {
  FillBoth();
  CommandResult r = Run("VANTREL_DB_PASSWORD=wrong-password VANTREL_RETENTION_DAYS=30");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot reach the database"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("wrong-password"), std::string::npos) << r.output;
  EXPECT_EQ(db_.CountRows(), 28);
}
