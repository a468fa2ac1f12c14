// Helpers for tests that use the test database or run the real server binary.
// The database settings come from the VANTREL_DB_* variables that
// scripts/test.sh exports; a test that needs them fails when they are missing.
// Not thread-safe: one object per test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.h"

// The store's own reading of the VANTREL_DB_* settings.
struct TestDbSettings {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user = "root";
  std::string password;
  std::string name = "vantrel_db";
  bool complete = false;  // read without error, a password included
  std::string problem;    // why not, in the store's words
  static TestDbSettings FromEnv();
};

// A plain connection to the test database for set-up and checks.
class TestDb {
 public:
  TestDb();  // ADD_FAILURE when it cannot connect
  // For polling a database that may still be starting: no failure when it
  // cannot connect (connected() tells).
  struct MayBeDown {};
  explicit TestDb(MayBeDown);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  bool connected() const { return conn_ != nullptr; }
  void Exec(const std::string& sql);  // ADD_FAILURE on error
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> Query(const std::string& sql);
  void Truncate() { Exec("TRUNCATE TABLE sensor_data"); }
  int64_t CountRows();

 private:
  explicit TestDb(bool reportUnreachable);
  void* conn_ = nullptr;  // MYSQL*
};

// The test database server's PID (scripts/test.sh keeps its folder), or -1.
pid_t TestDatabasePid();

// Stops the test database (SIGSTOP) for as long as it lives; always lets it
// go on again.
class FrozenDatabase {
 public:
  explicit FrozenDatabase(pid_t pid);
  ~FrozenDatabase() { Thaw(); }
  FrozenDatabase(const FrozenDatabase&) = delete;
  FrozenDatabase& operator=(const FrozenDatabase&) = delete;
  void Thaw();
  bool frozen() const { return frozen_; }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

// Runs vantrel-server in a fresh working directory (under /tmp) that holds a
// copy of templates/, with the test database's settings in its environment.
class ServerProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added or overriding; "" value unsets
    bool dbEnv = true;                       // pass the test database's settings
    bool copyTemplates = true;
    std::string workDir;                     // empty: a new temporary folder
    int uid = -1;                            // run as this user (needs root)
    int openFileLimit = 0;                   // soft and hard RLIMIT_NOFILE; 0 keeps ours
    bool stdoutPipe = false;                 // standard output is a pipe we hold the reader of
  };
  explicit ServerProcess(Options options);
  ServerProcess();
  ~ServerProcess();  // SIGKILLs a server still running and removes nothing
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start();
  // Waits until both ports accept connections (or the process exits).
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit status (128 + signal for a signal) once it ended; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  bool running();
  int pid() const { return pid_; }

  std::string Stdout() const;  // empty with stdoutPipe
  // With stdoutPipe: reads what standard output holds so far (up to `max`
  // bytes, without waiting), or closes our reading end for good.
  std::string ReadStdoutPipe(size_t max = 1 << 16);
  void CloseStdoutPipe();
  std::string Stderr() const;
  const std::string& workDir() const { return options_.workDir; }
  std::string ReadWorkFile(const std::string& relative) const;
  // The two log files of today (local date) under logs/.
  std::string ServerLog() const;
  std::string TcpDataLog() const;

 private:
  Options options_;
  int pid_ = -1;
  int stdoutReader_ = -1;
  std::optional<int> status_;
};

// A DateTime from its fields; UTC unless an offset (in seconds) is given.
DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int32_t nanosecond = 0, int32_t utcOffsetSeconds = 0);

// Today's local date as in the log file names (YYYY-MM-DD).
std::string TodayLocal();
std::string ReadFile(const std::string& path);
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool PortOpen(int port, const std::string& host = "127.0.0.1");
// A listening socket on a free port of 127.0.0.1 (its port in `port`), or -1
// after an ADD_FAILURE naming `what`.
int ListenOnLoopback(int backlog, int& port, const char* what);

// A blocking TCP client for the device port.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(TcpClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  bool Connect(int port, const std::string& host = "127.0.0.1");
  bool Send(std::string_view data);
  // Reads exactly n bytes, or what came before the time-out or end of stream.
  std::string Read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();
  void Reset();  // closes with an RST (SO_LINGER 0)
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HttpReply {
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // "" when absent
};
// Sends a raw request on a new connection and reads one reply (Content-Length
// or until close).
HttpReply HttpRaw(int port, const std::string& request);
HttpReply HttpGet(int port, const std::string& target);
