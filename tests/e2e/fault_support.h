// Helpers of the fault tests: what /proc tells about the server process
// (descriptors, threads, resident memory, its device connections), the test
// process's own descriptor limit, the test database killed and started again,
// and a device that sends readings in lock step. One test thread each, except
// where a type says otherwise.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fault_test {

// Empties the readings table, then starts the server and waits until both
// ports answer. Call it under ASSERT_NO_FATAL_FAILURE.
inline void StartOnEmptyTable(ServerProcess& server) {
  {
    TestDb db;
    ASSERT_TRUE(db.connected());
    db.Truncate();
  }
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
}

struct ProcStats {
  int fds = -1;
  int threads = -1;
  long rssKb = -1;
};

inline ProcStats ReadProcStats(int pid) {
  ProcStats s;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((base + "/fd").c_str())) {
    s.fds = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    closedir(d);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
  }
  return s;
}

// The number of the process's sockets that are connections (not the
// listening socket) on the local port `port`.
inline int CountConnectionsOnPort(int pid, int port) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      std::string t = target;
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") continue;  // listening
      if (local.size() < 4 || local.substr(local.size() - 4) != portHex) continue;
      if (inodes.count(inode)) ++count;
    }
  }
  return count;
}

// Raises this process's soft descriptor limit to `want` (at most the hard
// limit); returns the limit in force afterwards.
inline rlim_t RaiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// The throw-away MariaDB of scripts/test.sh, found through VANTREL_TEST_DB_DIR.
// The destructor starts it again if a test left it stopped.
class TestDatabase {
 public:
  TestDatabase() {
    const char* dir = std::getenv("VANTREL_TEST_DB_DIR");
    dir_ = dir ? dir : "";
  }
  ~TestDatabase() {
    if (!dir_.empty() && !Running()) Start();
  }
  bool configured() const { return !dir_.empty(); }

  int Pid() const {
    std::ifstream in(dir_ + "/mysqld.pid");
    int pid = -1;
    in >> pid;
    return pid;
  }
  // The process of the PID file is alive and is the server of this folder:
  // a killed server leaves its PID file behind, and another process may
  // soon have that number.
  bool Running() const {
    const int pid = Pid();
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string datadir = "--datadir=" + dir_ + "/data";
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg == datadir) return true;
    return false;
  }
  // SIGKILL, as a crash would end it; waits until the process is gone.
  bool Kill() {
    const int pid = Pid();
    if (!Running() || kill(pid, SIGKILL) != 0) return false;
    return WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
  }
  // Starts it again on its port; returns once it accepts connections.
  bool Start() {
    std::string command = "'" + std::string(VANTREL_SOURCE_DIR) + "/scripts/mariadb.sh' start '" +
                          dir_ + "' >/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::string dir_;
};

}  // namespace fault_test
