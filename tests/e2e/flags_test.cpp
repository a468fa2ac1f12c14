// The real binary's flags: exit statuses, where the texts go, and that a
// flag creates nothing (no logs/ folder, no listening port, no database
// connection attempt) however the environment is set.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct FlagRun {
  int status = -1;
  std::string out, err;
  bool workDirEmpty = false;
  double seconds = 0;
};

// Runs the server with `args` in a new empty folder, with database settings
// that would make a started server wait on an unreachable host.
FlagRun RunServer(const std::string& args) {
  char tmpl[] = "/tmp/vantrel-flags-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string work = dir + "/work";
  fs::create_directory(work);
  const std::string command =
      "cd '" + work + "' && VANTREL_DB_HOST=192.0.2.1 VANTREL_DB_PASSWORD=x exec '" +
      std::string(getenv("VANTREL_SERVER_BINARY")) + "' " + args + " >'" + dir + "/out' 2>'" +
      dir + "/err'";
  const auto start = std::chrono::steady_clock::now();
  const int status = system(command.c_str());
  FlagRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(dir + "/out");
  r.err = ReadFile(dir + "/err");
  r.workDirEmpty = fs::is_empty(work);
  fs::remove_all(dir);
  return r;
}

TEST(FlagsTest, ExitStatusesAndNothingCreated) {
  struct Case {
    const char* args;
    int status;
    const char* stdoutHas;  // nullptr: standard output stays empty
    const char* stderrHas;  // nullptr: standard error stays empty
  } cases[] = {
      {"--version", 0, "vantrel-server ", nullptr},
      {"--help", 0, "VANTREL_DB_PASSWORD_FILE", nullptr},
      {"-h", 0, "VANTREL_DB_HOST", nullptr},
      {"--bogus", 2, nullptr, "用法: vantrel-server"},
      {"serve now", 2, nullptr, "serve"},
      {"''", 2, nullptr, "用法: vantrel-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_FALSE(PortOpen(10001));
    const FlagRun r = RunServer(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.stdoutHas) {
      EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.stderrHas) {
      EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(r.workDirEmpty) << "the working directory got files";
    // A started server would have tried the unreachable database first.
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_FALSE(PortOpen(10001));
  }
}

TEST(FlagsTest, VersionIsTheProjectsAndHelpListsEveryDefault) {
  const FlagRun r = RunServer("--version");
  // Set once, in the project's CMakeLists.txt.
  const std::string cmake = ReadFile(std::string(VANTREL_SOURCE_DIR) + "/CMakeLists.txt");
  const size_t at = cmake.find("project(vantrel VERSION ");
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + std::string("project(vantrel VERSION ").size();
  const std::string version = cmake.substr(from, cmake.find(' ', from) - from);
  EXPECT_EQ(r.out, "vantrel-server " + version + "\n");

  const FlagRun help = RunServer("--help");
  for (const char* want : {"VANTREL_DB_USER", "root", "VANTREL_DB_PORT", "3306",
                           "VANTREL_DB_NAME", "vantrel_db", "VANTREL_DB_PASSWORD "}) {
    SCOPED_TRACE(want);
    EXPECT_NE(help.out.find(want), std::string::npos) << help.out;
  }
}

}  // namespace
