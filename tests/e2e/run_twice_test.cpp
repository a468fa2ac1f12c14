// `make run`'s script, scripts/run.sh, in a copy of the project folder: a
// second run in the same folder refuses before it runs its build command or
// touches the database and the first run's server; the first run's end stops
// the local MariaDB it started, and a run that found the database already
// running leaves it running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db_scripts_support.h"
#include "install_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace db_scripts_test;

namespace {

// scripts/, schema/ and templates/ of the sources: enough for run.sh.
class ProjectCopy {
 public:
  ProjectCopy() : root_(install_test::MakeTempDir("vantrel-run")) {
    for (const char* part : {"scripts", "schema", "templates"})
      fs::copy(std::string(VANTREL_SOURCE_DIR) + "/" + part, root_ + "/" + part,
               fs::copy_options::recursive);
  }
  ~ProjectCopy() {
    RunCommand(Quote(root_ + "/scripts/mariadb.sh") + " stop " + Quote(DbDir()));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string DbDir() const { return root_ + "/data/mariadb"; }
  std::optional<int> DbPid() const {
    std::string pid = ReadFile(DbDir() + "/mysqld.pid");
    if (pid.empty()) return std::nullopt;
    return std::stoi(pid);
  }
  // The command line of a run, without the settings of the test database.
  std::string RunLine(const std::string& extra = "") const {
    return "env -u VANTREL_DB_HOST -u VANTREL_DB_PORT -u VANTREL_DB_USER -u VANTREL_DB_PASSWORD "
           "-u VANTREL_DB_PASSWORD_FILE -u VANTREL_DB_NAME " +
           Quote(root_ + "/scripts/run.sh") + " " + Quote(VANTREL_BINARY_DIR) + " " + extra;
  }

 private:
  std::string root_;
};

// A run in the background, in a process group of its own (as a terminal's
// foreground job), its output in a file.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& command, const std::string& log) : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/bash", "bash", "-c", (command + " >" + Quote(log) + " 2>&1").c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~BackgroundRun() {
    if (!status_ && pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Ctrl-C: SIGINT to the whole group, then the script's exit status.
  std::optional<int> Interrupt(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    kill(-pid_, SIGINT);
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      usleep(50 * 1000);
    }
    return std::nullopt;
  }
  std::string Output() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool Alive(std::optional<int> pid) { return pid && kill(*pid, 0) == 0; }

bool ServerAnswers() { return HttpGet(10001, "/api/sensors").status == 200; }

}  // namespace

TEST(RunTwice, SecondRunRefusesBeforeTouchingAnythingAndTheFirstStopsItsDatabase) {
  ProjectCopy project;
  BackgroundRun first(project.RunLine(), project.root() + "/first.log");
  ASSERT_TRUE(WaitUntil([] { return ServerAnswers() && PortOpen(10002); }, std::chrono::seconds(90)))
      << first.Output();
  const std::optional<int> db = project.DbPid();
  ASSERT_TRUE(Alive(db));

  // The build command of a second run would leave a mark: it never runs.
  const std::string mark = project.root() + "/second-build-ran";
  CommandResult second = RunCommand(project.RunLine("touch " + Quote(mark)));
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("another run is using " + project.root()), std::string::npos)
      << second.output;
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(Alive(db)) << "the second run stopped the first one's database";
  EXPECT_EQ(project.DbPid(), db);
  EXPECT_TRUE(ServerAnswers());
  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  ASSERT_TRUE(device.Send("7:0.123,-1.500,2.000\n"));
  EXPECT_EQ(device.Read(3), "OK\n");

  ASSERT_TRUE(first.Interrupt().has_value()) << first.Output();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(db); }, std::chrono::seconds(30)))
      << "the run that started the database did not stop it\n" << first.Output();

  // The lock went with the run: the folder can be run again.
  BackgroundRun third(project.RunLine(), project.root() + "/third.log");
  EXPECT_TRUE(WaitUntil([] { return ServerAnswers(); }, std::chrono::seconds(90))) << third.Output();
  ASSERT_TRUE(third.Interrupt().has_value());
}

TEST(RunTwice, ARunLeavesADatabaseItDidNotStartRunning) {
  ProjectCopy project;
  CommandResult started =
      RunCommand(Quote(project.root() + "/scripts/mariadb.sh") + " start " + Quote(project.DbDir()));
  ASSERT_EQ(started.status, 0) << started.output;
  const std::optional<int> db = project.DbPid();
  ASSERT_TRUE(Alive(db));

  BackgroundRun run(project.RunLine(), project.root() + "/run.log");
  ASSERT_TRUE(WaitUntil([] { return ServerAnswers(); }, std::chrono::seconds(90))) << run.Output();
  EXPECT_NE(run.Output().find("already running"), std::string::npos) << run.Output();
  ASSERT_TRUE(run.Interrupt().has_value()) << run.Output();
  EXPECT_FALSE(ServerAnswers());
  EXPECT_TRUE(Alive(db)) << "the run stopped a database it had not started\n" << run.Output();
}
