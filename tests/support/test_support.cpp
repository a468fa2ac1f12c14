/*
 * Gives the tests a direct database connection, a server run as a child process, and plain TCP and
 * HTTP clients to talk to it. A test starts the server, waits until its ports accept connections,
 * sends requests, and then reads the replies, the captured output or the log files in the work
 * folder. Set-up helpers report trouble as test failures, while the clients return false, short or
 * empty results for the test to judge. Waits are bounded by deadlines on the steady clock, so a
 * change of the system time does not affect them.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <mysql.h>

#include "db.h"

namespace fs = std::filesystem;

namespace {
std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
// Removes line ends only; HttpRaw needs it because getline leaves the carriage return of each
// header line.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

// Reads the environment through the store's own loader, so the checking connection goes where the
// store would go. On failure the loader's message is kept in `problem` for TestDb to report.
TestDbSettings TestDbSettings::FromEnv() {
  TestDbSettings s;
  Result<PoolOptions> o = store::LoadSettings(std::getenv);
  if (!o.ok()) {
    s.problem = o.status().message();
    return s;
  }
  s.host = o->host;
  s.port = static_cast<int>(o->port);
  s.user = o->user;
  s.password = o->password;
  s.name = o->database;
  s.complete = true;
  return s;
}

TestDb::TestDb() : TestDb(true) {}
// Silences only a failed connect; missing settings still fail the test.
TestDb::TestDb(MayBeDown) : TestDb(false) {}

TestDb::TestDb(bool reportUnreachable) {
  TestDbSettings s = TestDbSettings::FromEnv();
  if (!s.complete) {
    ADD_FAILURE() << "no test database configured (run through make test / scripts/test.sh): "
                  << s.problem;
    return;
  }
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would use a Unix socket for the host name "localhost" and
  // ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(),
                          s.port, nullptr, 0)) {
    if (reportUnreachable) ADD_FAILURE() << "cannot connect to the test database: " << mysql_error(m);
    mysql_close(m);
    return;
  }
  // Stored only after a successful connect, so a null conn_ is the single sign of no connection,
  // on which Exec and Query do nothing.
  conn_ = m;
}

TestDb::~TestDb() {
  if (conn_) mysql_close(static_cast<MYSQL*>(conn_));
}

void TestDb::Exec(const std::string& sql) {
  if (!conn_) return;
  auto* m = static_cast<MYSQL*>(conn_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(m);
    return;
  }
  // A result set must be taken off the connection, even if unwanted, or the next statement is
  // refused as out of sync.
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

std::vector<TestDb::Row> TestDb::Query(const std::string& sql) {
  std::vector<Row> rows;
  if (!conn_) return rows;
  auto* m = static_cast<MYSQL*>(conn_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(m);
    return rows;
  }
  MYSQL_RES* r = mysql_store_result(m);
  // Statements without a result set, such as an INSERT, end here with no rows.
  if (!r) return rows;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // The lengths keep values with embedded zero bytes whole. They belong to the current row, so
    // they are fetched again after each mysql_fetch_row.
    unsigned long* lengths = mysql_fetch_lengths(r);
    Row out;
    for (unsigned i = 0; i < n; ++i) {
      // SQL NULL becomes nullopt, which keeps it apart from an empty string.
      if (row[i])
        out.emplace_back(std::string(row[i], lengths[i]));
      else
        out.emplace_back(std::nullopt);
    }
    rows.push_back(std::move(out));
  }
  mysql_free_result(r);
  return rows;
}

int64_t TestDb::CountRows() {
  auto rows = Query("SELECT COUNT(*) FROM sensor_data");
  // -1 means the count could not be read, as distinct from 0 for an empty table.
  if (rows.empty() || !rows[0][0]) return -1;
  return std::stoll(*rows[0][0]);
}

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int32_t nanosecond, int32_t utcOffsetSeconds) {
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.nanosecond = nanosecond;
  t.utcOffsetSeconds = utcOffsetSeconds;
  return t;
}

std::string TodayLocal() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// A file that cannot be opened reads as an empty string, so a test can poll for a log that does
// not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try catches a condition that came true during the final sleep, and gives a zero
  // timeout one check.
  return cond();
}

// Makes a real connection and closes it at once, so the listener sees a client that sends nothing.
bool PortOpen(int port, const std::string& host) {
  TcpClient c;
  return c.Connect(port, host);
}

int ListenOnLoopback(int backlog, int& port, const char* what) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then reads back which, for the
  // caller's `port`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << what << " cannot listen: " << strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  if (options_.workDir.empty()) {
    char tmpl[] = "/tmp/vantrel-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    options_.workDir = dir ? dir : "/tmp";
  }
  if (options_.copyTemplates) {
    std::error_code ec;
    fs::create_directories(options_.workDir + "/templates", ec);
    fs::copy_file(std::string(VANTREL_SOURCE_DIR) + "/templates/index.html",
                  options_.workDir + "/templates/index.html",
                  fs::copy_options::overwrite_existing, ec);
  }
}

ServerProcess::~ServerProcess() {
  // Once the status has been collected, the system may give the pid to another process, so only an
  // uncollected child is killed. The Wait that follows reaps it.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdoutPipe();
}

std::string ServerProcess::ReadStdoutPipe(size_t max) {
  std::string out;
  char buf[4096];
  while (stdoutReader_ >= 0 && out.size() < max) {
    ssize_t n = read(stdoutReader_, buf, std::min(sizeof buf, max - out.size()));
    // The read end is non-blocking, so this stops both at the end of the pipe and when nothing is
    // waiting. The result is what has arrived so far, up to `max`.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

void ServerProcess::CloseStdoutPipe() {
  if (stdoutReader_ >= 0) close(stdoutReader_);
  stdoutReader_ = -1;
}

// Layers the environment: the test's own variables, less the database ones unless dbEnv is set,
// then options_.env on top. The strings are built before the fork, since the child of a threaded
// process should not allocate memory. True means only that the fork worked; a later failure in the
// child shows as exit code 124 to 127.
bool ServerProcess::Start() {
  std::string binary = Env("VANTREL_SERVER_BINARY", std::string(VANTREL_BINARY_DIR) + "/vantrel-server");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!options_.dbEnv) {
    for (const char* k : {"VANTREL_DB_HOST", "VANTREL_DB_PORT", "VANTREL_DB_USER",
                          "VANTREL_DB_PASSWORD", "VANTREL_DB_PASSWORD_FILE", "VANTREL_DB_NAME"})
      env.erase(k);
  }
  for (const auto& [k, v] : options_.env) {
    // An empty value removes the variable. The password is the exception and is passed on as set
    // but empty.
    if (v.empty() && k != "VANTREL_DB_PASSWORD")
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not grow or go away between here and execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string out = options_.workDir + "/.stdout", err = options_.workDir + "/.stderr";
  int pipeFds[2] = {-1, -1};
  CloseStdoutPipe();
  // Close-on-exec keeps the original pipe ends out of the server; the copy dup2 makes on
  // descriptor 1 does not inherit the flag.
  if (options_.stdoutPipe && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int o = options_.stdoutPipe ? pipeFds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // The group changes first, because after setuid the process may no longer have the right to
    // change it.
    if (options_.uid >= 0 && (setgid(options_.uid) != 0 || setuid(options_.uid) != 0)) _exit(125);
    if (chdir(options_.workDir.c_str()) != 0) _exit(126);
    if (options_.openFileLimit > 0) {
      rlimit lim{rlim_t(options_.openFileLimit), rlim_t(options_.openFileLimit)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(124);
    }
    // An ignored signal stays ignored across execve, so the default is restored whatever the test
    // process has set.
    signal(SIGPIPE, SIG_DFL);
    char* argv[] = {binary.data(), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  if (options_.stdoutPipe) {
    // While the parent held a write end, the reader would never see the end of the pipe after the
    // server exits.
    close(pipeFds[1]);
    stdoutReader_ = pipeFds[0];
    fcntl(stdoutReader_, F_SETFL, O_NONBLOCK);
  }
  return true;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // A zero timeout polls once. If the child has ended, this also reaps it and stores its status.
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  // Stops early when the server dies, and the final running() turns that case into false instead
  // of waiting out the timeout.
  return WaitUntil([&] { return !running() || (PortOpen(10001) && PortOpen(10002)); }, timeout) &&
         running();
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid hands out a status only once, so later calls answer from the stored one.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives
      // 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (timeout.count() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string ServerProcess::Stdout() const { return ReadFile(options_.workDir + "/.stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile(options_.workDir + "/.stderr"); }
std::string ServerProcess::ReadWorkFile(const std::string& relative) const {
  return ReadFile(options_.workDir + "/" + relative);
}
std::string ServerProcess::ServerLog() const {
  return ReadWorkFile("logs/server_" + TodayLocal() + ".log");
}
std::string ServerProcess::TcpDataLog() const {
  return ReadWorkFile("logs/tcp_data_" + TodayLocal() + ".log");
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(int port, const std::string& host) {
  Close();
  // Only IPv6 addresses contain a colon. The host must be a numeric address, since inet_pton does
  // not look up names.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  // Small writes go out at once instead of being held back to be joined with later ones.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    Close();
    return false;
  }
  return true;
}

bool TcpClient::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Returns fewer than `n` bytes on timeout, end of stream or error, without telling which. It never
// takes more than `n`, so later bytes stay in the socket for the next call.
std::string TcpClient::Read(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

void TcpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TcpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop the connection with a reset instead of the normal
  // orderly end.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// Names match without regard to case and the first match wins; an absent header looks the same as
// an empty one.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

HttpReply HttpRaw(int port, const std::string& request) {
  HttpReply reply;
  TcpClient c;
  if (!c.Connect(port)) return reply;
  if (!c.Send(request)) return reply;
  std::string data;
  size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    // Reading byte by byte stops exactly at the blank line, so the body is left in the socket for
    // the branches below.
    std::string part = c.Read(1, std::chrono::seconds(10));
    if (part.empty()) return reply;
    data += part;
    headerEnd = data.find("\r\n\r\n");
  }
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // it.
  if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    line = Trim(line);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), v);
  }
  std::string body = data.substr(headerEnd + 4);
  bool head_request = request.rfind("HEAD ", 0) == 0;
  std::string len = reply.Header("Content-Length");
  // A HEAD reply may announce a Content-Length but has no body, so waiting for one would only run
  // into the timeout.
  if (head_request) {
  } else if (!len.empty()) {
    size_t want = std::stoul(len);
    if (body.size() < want) body += c.Read(want - body.size(), std::chrono::seconds(30));
  } else if (reply.Header("Transfer-Encoding").find("chunked") != std::string::npos) {
    std::string raw = body;
    std::string decoded;
    while (true) {
      auto eol = raw.find("\r\n");
      while (eol == std::string::npos) {
        std::string more = c.Read(65536, std::chrono::milliseconds(2000));
        if (more.empty()) break;
        raw += more;
        eol = raw.find("\r\n");
      }
      if (eol == std::string::npos) break;
      size_t size = std::stoul(raw.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" eol is 1, so 1
      // + 2 + 5 + 2 = 10 bytes are needed.
      while (raw.size() < eol + 2 + size + 2) {
        std::string more = c.Read(65536, std::chrono::milliseconds(2000));
        if (more.empty()) break;
        raw += more;
      }
      if (size == 0) break;
      decoded += raw.substr(eol + 2, size);
      raw.erase(0, eol + 2 + size + 2);
    }
    body = decoded;
  } else {
    // With neither a length nor chunks, the body runs until the server closes or stays silent for
    // 2 seconds.
    while (true) {
      std::string more = c.Read(65536, std::chrono::milliseconds(2000));
      if (more.empty()) break;
      body += more;
    }
  }
  reply.body = body;
  return reply;
}

HttpReply HttpGet(int port, const std::string& target) {
  return HttpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

pid_t TestDatabasePid() {
  const char* dir = getenv("VANTREL_TEST_DB_DIR");
  if (!dir) return -1;
  std::ifstream in(std::string(dir) + "/mysqld.pid");
  // Stays -1 if the pid file cannot be opened, which FrozenDatabase takes as no process.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

FrozenDatabase::FrozenDatabase(pid_t pid) : pid_(pid) {
  // The check for a positive pid matters because kill with 0 or -1 would signal whole groups of
  // processes. A stopped server keeps its sockets open but answers nothing, so clients hang rather
  // than see a closed connection.
  frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
}

void FrozenDatabase::Thaw() {
  if (frozen_) kill(pid_, SIGCONT);
  // Cleared so that a second call sends no further signal.
  frozen_ = false;
}
