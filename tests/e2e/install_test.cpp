// The install path: `cmake --install` into a temporary prefix lays out the
// binary, the working directory (templates/, logs/), the schema and the units
// with the prefix's paths; the installed binary serves from the installed
// working directory, configured the way the unit configures it, also inside
// a rebuilt copy of the unit's file system sandbox; and the shipped log
// clean-up removes old daily files and nothing else. The unit files' check with systemd-analyze is in
// install_units.cpp, a test of its own so that a skip shows.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "install_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

using namespace install_test;

namespace {

void SetMtimeDaysAgo(const std::string& path, int days) {
  std::ofstream(path) << "x\n";
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
  fs::last_write_time(path, when);
}

}  // namespace

TEST(Install, LaysOutTheTreeWithThePrefixPaths) {
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;

  struct stat st{};
  ASSERT_EQ(stat(tree.Path("bin/vantrel-server").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(ReadFile(tree.WorkDir() + "/templates/index.html"),
            ReadFile(std::string(VANTREL_SOURCE_DIR) + "/templates/index.html"));
  EXPECT_EQ(ReadFile(tree.WorkDir() + "/schema/sensor_data.sql"),
            ReadFile(std::string(VANTREL_SOURCE_DIR) + "/schema/sensor_data.sql"));
  for (const auto& e : fs::directory_iterator(std::string(VANTREL_SOURCE_DIR) + "/schema/migrations")) {
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(ReadFile(tree.WorkDir() + "/schema/migrations/" + e.path().filename().string()),
              ReadFile(e.path().string()));
  }
  for (const char* script : {"migrate.sh", "retention.sh", "backup.sh", "restore.sh"}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(access((tree.WorkDir() + "/scripts/" + script).c_str(), X_OK), 0);
  }
  EXPECT_TRUE(fs::exists(tree.WorkDir() + "/scripts/db-connection.sh"));
  EXPECT_TRUE(fs::is_directory(tree.WorkDir() + "/logs"));
  EXPECT_TRUE(fs::is_empty(tree.WorkDir() + "/logs"));
  EXPECT_TRUE(fs::is_directory(tree.WorkDir() + "/spool"));
  EXPECT_TRUE(fs::is_empty(tree.WorkDir() + "/spool"));
  EXPECT_TRUE(fs::exists(tree.Path("share/doc/vantrel/vantrel.default")));
  EXPECT_TRUE(fs::exists(tree.Path("share/doc/vantrel/README.md")));
  EXPECT_NE(ReadFile(tree.Path("lib/sysusers.d/vantrel.conf")).find("u vantrel "),
            std::string::npos);

  const std::string unit = ReadFile(tree.Unit("vantrel.service"));
  EXPECT_EQ(UnitValues(unit, "ExecStart"),
            std::vector<std::string>{tree.Path("bin/vantrel-server")});
  EXPECT_EQ(UnitValues(unit, "WorkingDirectory"), std::vector<std::string>{tree.WorkDir()});
  EXPECT_EQ(UnitValues(unit, "BindPaths"),
            (std::vector<std::string>{"/var/log/vantrel:" + tree.WorkDir() + "/logs",
                                      "/var/lib/vantrel:" + tree.WorkDir() + "/spool"}));
  EXPECT_EQ(UnitValues(unit, "LogsDirectory"), std::vector<std::string>{"vantrel"});
  EXPECT_EQ(UnitValues(unit, "StateDirectory"), std::vector<std::string>{"vantrel"});
  EXPECT_EQ(UnitValues(unit, "EnvironmentFile"), std::vector<std::string>{"-/etc/default/vantrel"});
  EXPECT_EQ(UnitValues(unit, "LoadCredential"),
            std::vector<std::string>{"db-password:/etc/vantrel/db-password"});
  EXPECT_EQ(UnitValues(unit, "Environment"),
            std::vector<std::string>{"VANTREL_DB_PASSWORD_FILE=%d/db-password"});
  EXPECT_EQ(UnitValues(unit, "Restart"), std::vector<std::string>{"on-failure"});
  EXPECT_EQ(UnitValues(unit, "LimitCORE"), std::vector<std::string>{"0"});
  EXPECT_EQ(UnitValues(unit, "User"), std::vector<std::string>{"vantrel"});
  EXPECT_EQ(UnitValues(unit, "Type"), std::vector<std::string>{"notify"});
  EXPECT_EQ(UnitValues(unit, "WatchdogSec"), std::vector<std::string>{"30s"});
  EXPECT_EQ(UnitValues(unit, "ExecReload"), std::vector<std::string>{"/bin/kill -HUP $MAINPID"});

  // The template: each instance its own settings, password, logs and spool.
  const std::string instance = ReadFile(tree.Unit("vantrel@.service"));
  EXPECT_EQ(UnitValues(instance, "ExecStart"),
            std::vector<std::string>{tree.Path("bin/vantrel-server")});
  EXPECT_EQ(UnitValues(instance, "Type"), std::vector<std::string>{"notify"});
  EXPECT_EQ(UnitValues(instance, "EnvironmentFile"),
            (std::vector<std::string>{"-/etc/default/vantrel", "/etc/default/vantrel-%i"}));
  EXPECT_EQ(UnitValues(instance, "LoadCredential"),
            std::vector<std::string>{"db-password:/etc/vantrel/%i/db-password"});
  EXPECT_EQ(UnitValues(instance, "BindPaths"),
            (std::vector<std::string>{"/var/log/vantrel/%i:" + tree.WorkDir() + "/logs",
                                      "/var/lib/vantrel/%i:" + tree.WorkDir() + "/spool"}));
  EXPECT_EQ(UnitValues(instance, "LogsDirectory"), std::vector<std::string>{"vantrel/%i"});
  EXPECT_EQ(UnitValues(instance, "StateDirectory"), std::vector<std::string>{"vantrel/%i"});
  for (const char* name : {"vantrel.service", "vantrel@.service", "vantrel-logclean.service",
                           "vantrel-logclean.timer", "vantrel-retention.service",
                           "vantrel-retention.timer"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(tree.Unit(name)).find("/usr/local/"), std::string::npos)
        << "a path of the default prefix was left in the installed unit";
  }
}

// Starts the installed binary the way vantrel.service does: from the installed
// working directory, with the example settings file and the test database's
// address as the EnvironmentFile, and the password handed over as a file in a
// credentials folder named by the unit's own Environment= line.
TEST(Install, InstalledBinaryServesFromTheInstalledWorkingDirectory) {
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  TestDbSettings db = TestDbSettings::FromEnv();
  ASSERT_TRUE(db.complete) << "no test database configured (run through scripts/test.sh)";

  std::map<std::string, std::string> env;
  // The example settings file: NAME=value lines and comments only.
  std::istringstream defaults(ReadFile(tree.Path("share/doc/vantrel/vantrel.default")));
  const std::regex assignment("^([A-Z_]+)=(.*)$");
  for (std::string line; std::getline(defaults, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, assignment)) << "not a NAME=value line: " << line;
    env[m[1]] = m[2];
  }
  EXPECT_EQ(env.count("VANTREL_DB_PASSWORD"), 0u) << "the example settings must not hold a password";
  env["VANTREL_DB_HOST"] = db.host;
  env["VANTREL_DB_PORT"] = std::to_string(db.port);
  env["VANTREL_DB_USER"] = db.user;
  env["VANTREL_DB_NAME"] = db.name;

  const std::string credentials = MakeTempDir("vantrel-credentials");
  std::ofstream(credentials + "/db-password") << db.password << "\n";
  for (const std::string& value : UnitValues(ReadFile(tree.Unit("vantrel.service")), "Environment")) {
    auto eq = value.find('=');
    ASSERT_NE(eq, std::string::npos);
    env[value.substr(0, eq)] = Replace(value.substr(eq + 1), "%d", credentials);
  }
  ASSERT_EQ(env["VANTREL_DB_PASSWORD_FILE"], credentials + "/db-password");

  TestDb direct;
  ASSERT_TRUE(direct.connected());
  direct.Truncate();

  const std::string binary = tree.Path("bin/vantrel-server");
  setenv("VANTREL_SERVER_BINARY", binary.c_str(), 1);
  {
    ServerProcess server({.env = env, .dbEnv = false, .copyTemplates = false,
                          .workDir = tree.WorkDir()});
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();

    TcpClient device;
    ASSERT_TRUE(device.Connect(10002));
    ASSERT_TRUE(device.Send("4711:1.250,-2.500,0.125\n"));
    EXPECT_EQ(device.Read(3), "OK\n");
    device.Close();

    HttpReply data = HttpGet(10001, "/api/data?sensor_id=4711");
    EXPECT_EQ(data.status, 200);
    EXPECT_NE(data.body.find("\"sensor_id\":4711,\"x\":1.25,\"y\":-2.5,\"z\":0.125"),
              std::string::npos)
        << data.body;
    HttpReply page = HttpGet(10001, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, ReadFile(tree.WorkDir() + "/templates/index.html"));

    EXPECT_NE(server.ServerLog().find("日志系统初始化完成"), std::string::npos);
    EXPECT_NE(server.TcpDataLog().find("4711:1.250,-2.500,0.125"), std::string::npos);
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.Wait().has_value());
  }
  unsetenv("VANTREL_SERVER_BINARY");
  EXPECT_EQ(direct.CountRows(), 1);
  std::error_code ec;
  fs::remove_all(credentials, ec);
}

// The sandbox of the unit, rebuilt with a mount namespace: the installed
// working directory read-only (ProtectSystem=strict) and separate folders
// mounted on its logs/ and spool/ (LogsDirectory=, StateDirectory= and
// BindPaths=). The server must start, serve, and write its daily files and
// its spool into the mounted folders only.
TEST(Install, ServesFromAReadOnlyWorkingDirectoryWithItsLogsMounted) {
  if (geteuid() != 0 || !HaveCommand("unshare") || !HaveCommand("mount"))
    GTEST_SKIP() << "needs root, unshare and mount";
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  const std::string varLog = MakeTempDir("vantrel-var-log");
  const std::string varLib = MakeTempDir("vantrel-var-lib");
  const std::string wrapper = tree.Path("sandboxed.sh");
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "exec unshare -m --propagation private sh -c '"
                         << "mount --bind \"$2\" \"$2\" && mount -o remount,bind,ro \"$2\" && "
                         << "mount --bind \"$1\" \"$2/logs\" && mount --bind \"$4\" \"$2/spool\" && "
                         << "cd \"$2\" && exec \"$3\"' sh '"
                         << varLog << "' '" << tree.WorkDir() << "' '"
                         << tree.Path("bin/vantrel-server") << "' '" << varLib << "'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  setenv("VANTREL_SERVER_BINARY", wrapper.c_str(), 1);
  {
    ServerProcess::Options options;
    options.copyTemplates = false;
    options.workDir = tree.WorkDir();
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
    TcpClient device;
    ASSERT_TRUE(device.Connect(10002));
    ASSERT_TRUE(device.Send("4712:1.000,2.000,3.000\n"));
    EXPECT_EQ(device.Read(3), "OK\n");
    EXPECT_EQ(HttpGet(10001, "/").status, 200);
    const std::string today = TodayLocal();
    EXPECT_NE(ReadFile(varLog + "/server_" + today + ".log").find("日志系统初始化完成"),
              std::string::npos);
    EXPECT_NE(ReadFile(varLog + "/tcp_data_" + today + ".log").find("4712:1.000,2.000,3.000"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(tree.WorkDir() + "/logs")) << "the server wrote beside the mount";
    EXPECT_TRUE(fs::exists(varLib + "/readings.spool"));
    EXPECT_TRUE(fs::is_empty(tree.WorkDir() + "/spool")) << "the server wrote beside the mount";
  }
  unsetenv("VANTREL_SERVER_BINARY");
  std::error_code ec;
  fs::remove_all(varLog, ec);
  fs::remove_all(varLib, ec);
}

// Runs the clean-up service's own command lines, in order, on a folder of
// log files of various ages (and an instance's folder in it): the daily files
// older than the kept days go, compressed or not; the daily files last
// written more than a day ago are compressed; everything else stays as it is.
TEST(Install, LogCleanupRemovesOldDailyFilesAndCompressesYesterdays) {
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  const std::string unit = ReadFile(tree.Unit("vantrel-logclean.service"));
  auto exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 2u);
  std::string keepDays;
  for (const std::string& value : UnitValues(unit, "Environment"))
    if (value.rfind("VANTREL_LOG_KEEP_DAYS=", 0) == 0) keepDays = value.substr(22);
  ASSERT_EQ(keepDays, "30");

  const std::string logs = MakeTempDir("vantrel-logs");
  fs::create_directory(logs + "/site-a");
  enum Outcome { kRemoved, kKept, kCompressed };
  struct Case {
    const char* name;
    int ageDays;
    Outcome outcome;
  } cases[] = {
      {"server_2020-01-01.log", 40, kRemoved},
      {"tcp_data_2020-01-01.log", 40, kRemoved},
      {"server_2020-02-01.log", 32, kRemoved},
      {"server_2020-01-15.log.gz", 40, kRemoved},
      {"server_2020-03-01.log", 29, kCompressed},
      {"tcp_data_2020-03-05.log", 2, kCompressed},
      {"server_2020-03-07.log.gz", 10, kKept},
      {"tcp_data_2020-03-01.log", 0, kKept},  // today's, being written
      {"server_today.log", 40, kKept},        // not a daily file name
      {"notes.txt", 40, kKept},
      {"site-a/server_2020-01-01.log", 40, kRemoved},
      {"site-a/tcp_data_2020-03-05.log", 2, kCompressed},
      {"site-a/server_2020-03-09.log", 0, kKept},
  };
  for (const Case& c : cases) SetMtimeDaysAgo(logs + "/" + c.name, c.ageDays);
  fs::create_directory(logs + "/server_2019-01-01.log");  // a folder, not a file
  fs::last_write_time(logs + "/server_2019-01-01.log",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));

  for (const std::string& line : exec) {
    std::string command;
    for (std::string word : SplitWords(line)) {
      word = Replace(word, "${VANTREL_LOG_KEEP_DAYS}", keepDays);
      command += "'" + Replace(word, "/var/log/vantrel", logs) + "' ";
    }
    CommandResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = logs + "/" + c.name;
    EXPECT_EQ(fs::exists(path), c.outcome == kKept);
    if (c.outcome == kCompressed) {
      EXPECT_TRUE(fs::exists(path + ".gz"));
      EXPECT_EQ(RunCommand("gzip -t '" + path + ".gz'").status, 0);
    } else {
      EXPECT_FALSE(fs::exists(path + ".gz"));
    }
  }
  EXPECT_TRUE(fs::is_directory(logs + "/server_2019-01-01.log"));
  std::error_code ec;
  fs::remove_all(logs, ec);
}

// scripts/uninstall.sh takes back every file of the install and the folders
// it made, and leaves what else is in the prefix.
TEST(Install, UninstallRemovesItsFilesAndTheFoldersItMade) {
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  std::ofstream(tree.Path("bin/another-program")) << "not ours\n";

  const CommandResult r = RunCommand(std::string(VANTREL_SOURCE_DIR) + "/scripts/uninstall.sh '" +
                                     VANTREL_BINARY_DIR + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tree.prefix())) {
    left.push_back(fs::relative(e.path(), tree.prefix()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin/another-program"})) << r.output;
  EXPECT_TRUE(fs::is_directory(tree.prefix()));
}
