// The store across restarts of its database server: a private MariaDB of
// this test, started from scripts/mariadb.sh and stopped by its PID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Runs the store against a database server that the tests can kill, stop and start again. The
// script creates the server in `dir` and prints its settings, which go into the environment before
// the store's pool is opened. Each test first fills the pool with idle connections, then takes the
// server away, so the next store calls meet connections that are already dead. `dir` is shared by
// the script calls and the PID lookup and must be set before either.
std::string dir;

bool Script(const std::string& command, std::string* out = nullptr) {
  std::string cmd =
      std::string(VANTREL_SOURCE_DIR) + "/scripts/mariadb.sh " + command + " " + dir + " 2>&1";
  // The command's error output is folded into the text, so a failure shows everything it printed.
  // A failing command is recorded as a test failure here, and `out` is filled even then.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  if (status != 0) ADD_FAILURE() << cmd << ":\n" << text;
  return status == 0;
}

// Takes the `export NAME=VALUE` lines of the script's output into the environment.
void ExportSettings(const std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("export ", pos)) != std::string::npos) {
    // For "export A=1" at position 0, eq is 8 and end is 10: the name is 1 character from 7, the
    // value 1 character from 9.
    size_t eq = text.find('=', pos), end = text.find('\n', pos);
    setenv(text.substr(pos + 7, eq - pos - 7).c_str(), text.substr(eq + 1, end - eq - 1).c_str(),
           1);
    pos = end;
  }
  // Comes after the loop, so neither an inherited password nor one just exported remains.
  unsetenv("VANTREL_DB_PASSWORD");
}

// Read from the file on each call, because a restarted server has a new PID.
pid_t ServerPid() { return std::stoi(ReadFile(dir + "/mysqld.pid")); }

void KillServer() {
  pid_t pid = ServerPid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Signal 0 sends nothing and only asks whether the process exists. Waiting for it to go keeps
  // the next start from meeting the old server.
  ASSERT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

class StoreRestartTest : public StoreFixture {
 protected:
  static void SetUpTestSuite() {
    // An array, not a pointer to a literal: mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/vantrel-restart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string out;
    ASSERT_TRUE(Script("start", &out));
    // Must come before the fixture's set-up, which would otherwise open the pool with the old
    // settings.
    ExportSettings(out);
    StoreFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    StoreFixture::TearDownTestSuite();
    Script("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetUp() override {
    // A test may end with the server down. The suite has already started it once, so "start" must
    // also succeed when it is running.
    ASSERT_TRUE(Script("start"));
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
  }
  // Leaves `n` idle connections in the pool and one row in the table.
  void UseConnections(int n) {
    {
      // Holding all leases at once forces n separate connections; they go back together when the
      // scope ends. The save below borrows one of them, so the idle count is still n.
      std::vector<ConnectionLease> leases;
      for (int i = 0; i < n; ++i) {
        Result<ConnectionLease> l = db->Acquire();
        ASSERT_THAT(l, IsOk());
        leases.push_back(std::move(l.value()));
      }
    }
    ASSERT_TRUE(SaveSensorData(1, 0.5, 0.25, 0.125).ok());
    ASSERT_EQ(db->GetStats().idle, n);
  }
  // Every operation succeeds. The sensor list, a plain statement with no
  // prepare before it, goes first when `listFirst`.
  void ExpectEveryCallWorks(int64_t rowsBefore, bool listFirst) {
    if (listFirst) {
      Result<SensorIDList> ids = GetAllSensorIDs();
      ASSERT_THAT(ids, IsOk());
      // Only sensor 1 from UseConnections is stored yet; after the save below there are two
      // sensors.
      EXPECT_EQ(ids.value()->size(), 1u);
    }
    Status saved = SaveSensorData(2, 1.5, 2.5, 3.5);
    EXPECT_THAT(saved, IsOk());
    Result<SensorDataList> all = GetAllSensorData(500, {}, {});
    ASSERT_THAT(all, IsOk());
    ASSERT_TRUE(all.value());
    EXPECT_EQ(static_cast<int64_t>(all.value()->size()), rowsBefore + 1);
    Result<SensorDataList> one = GetSensorData(2, 500, {}, {});
    ASSERT_THAT(one, IsOk());
    Result<SensorIDList> ids = GetAllSensorIDs();
    ASSERT_THAT(ids, IsOk());
    EXPECT_EQ(ids.value()->size(), 2u);
    // A new connection, since one opened before the restart died with the server.
    TestDb t;
    EXPECT_EQ(t.CountRows(), rowsBefore + 1);
  }
};

TEST_F(StoreRestartTest, KilledAndRestartedServerIsSurvived) {
  UseConnections(3);
  KillServer();
  ASSERT_TRUE(Script("start"));
  ExpectEveryCallWorks(1, true);
}

TEST_F(StoreRestartTest, StoppedAndRestartedServerIsSurvived) {
  UseConnections(3);
  ASSERT_TRUE(Script("stop"));
  ASSERT_TRUE(Script("start"));
  ExpectEveryCallWorks(1, false);
}

TEST_F(StoreRestartTest, ServerDownIsAnErrorAndTheStoreRecovers) {
  UseConnections(2);
  KillServer();
  Status s = SaveSensorData(2, 1, 2, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Can't connect"));
  Result<SensorDataList> all = GetAllSensorData(500, {}, {});
  ASSERT_FALSE(all.ok());
  // The dead idle connections were closed and the failed attempts left none open.
  EXPECT_EQ(db->GetStats().open, 0);
  ASSERT_TRUE(Script("start"));
  // Still one row before this call: the save that failed while the server was down stored nothing.
  ExpectEveryCallWorks(1, false);
}

}  // namespace
