// Start-up of the real binary: what reaches standard output, standard error
// and the server log, and the exit status, for a good start and each failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const std::string kDateTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const std::string kInitLine = kDateTime + "logger\\.cpp:[0-9]+: 日志系统初始化完成";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool Matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

// A port that nothing listens on (bound and released again).
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(StartupTest, LogDirectoryThatCannotBeCreated) {
  ServerProcess::Options options;
  if (geteuid() == 0) options.uid = 65534;  // root could write anywhere
  ServerProcess server(options);
  ASSERT_EQ(chmod(server.workDir().c_str(), 0555), 0);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Stdout(), "");
  auto lines = Lines(server.Stderr());
  ASSERT_EQ(lines.size(), 1u) << server.Stderr();
  EXPECT_TRUE(Matches(lines[0], kDateTime + "初始化日志系统失败: 创建日志目录失败: mkdir logs: Permission denied"))
      << lines[0];
}

TEST(StartupTest, LogsThatIsNotADirectory) {
  ServerProcess server;
  std::ofstream(server.workDir() + "/logs") << "not a folder\n";
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Stdout(), "");
  auto lines = Lines(server.Stderr());
  ASSERT_EQ(lines.size(), 1u) << server.Stderr();
  EXPECT_TRUE(Matches(lines[0], kDateTime + "初始化日志系统失败: 创建日志目录失败: .*")) << lines[0];
}

TEST(StartupTest, DatabaseFailuresEndStartUpBeforeTheBanner) {
  TestDbSettings db = TestDbSettings::FromEnv();
  ASSERT_TRUE(db.complete) << "no test database configured";
  const int unusedPort = UnusedPort();
  const std::string port = std::to_string(db.port);
  // A password file with the wrong password (the mode keeps it private).
  const std::string wrongFile = ::testing::TempDir() + "/vantrel-wrong-password";
  std::ofstream(wrongFile) << "not-the-password-4711\n";
  ASSERT_EQ(chmod(wrongFile.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool dbEnv;
    std::string wantMessage;  // pattern after "初始化数据库失败: "
  } cases[] = {
      {"no password given", {}, false, ".*VANTREL_DB_PASSWORD.*VANTREL_DB_PASSWORD_FILE.*"},
      {"unreachable server",
       {{"VANTREL_DB_PORT", std::to_string(unusedPort)}},
       true,
       "Can't connect to server on '127\\.0\\.0\\.1'.* \\(数据库服务器 127\\.0\\.0\\.1:" +
           std::to_string(unusedPort) + "\\)"},
      {"wrong password",
       {{"VANTREL_DB_PASSWORD", "not-the-password-4711"}, {"VANTREL_DB_PASSWORD_FILE", ""}},
       true,
       "Access denied for user '" + db.user + "'.* \\(数据库服务器 127\\.0\\.0\\.1:" + port +
           "; 密码取自环境变量 VANTREL_DB_PASSWORD\\)"},
      {"wrong password file",
       {{"VANTREL_DB_PASSWORD_FILE", wrongFile}},
       true,
       "Access denied for user '" + db.user + "'.* \\(数据库服务器 127\\.0\\.0\\.1:" + port +
           "; 密码取自文件 " + wrongFile + " \\(VANTREL_DB_PASSWORD_FILE\\)\\)"},
      {"unknown database",
       {{"VANTREL_DB_NAME", "no_such_db"}},
       true,
       // The test database's user may use its own database only, so the server
       // does not say whether the other one exists.
       "数据库 \"no_such_db\" 不存在或此用户无权访问 \\(数据库服务器 127\\.0\\.0\\.1:" + port +
           "\\): Access denied for user '" + db.user + "'@'[^']*' to database 'no_such_db'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess::Options options;
    options.env = c.env;
    options.dbEnv = c.dbEnv;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 1);
    const std::string fatal = kDateTime + "main\\.cpp:[0-9]+: 初始化数据库失败: " + c.wantMessage;
    auto out = Lines(server.Stdout());
    ASSERT_EQ(out.size(), 2u) << server.Stdout();
    EXPECT_TRUE(Matches(out[0], kInitLine)) << out[0];
    EXPECT_TRUE(Matches(out[1], fatal)) << out[1];
    auto log = Lines(server.ServerLog());
    EXPECT_EQ(log, out);
    EXPECT_EQ(server.Stderr(), "");
    // The password never shows.
    EXPECT_EQ(server.Stdout().find("not-the-password-4711"), std::string::npos);
    EXPECT_EQ(server.Stdout().find(db.password), std::string::npos);
  }
}

TEST(StartupTest, AnHttpCapTheOpenFileLimitCannotCarryEndsStartUpWithBothFigures) {
  ServerProcess::Options options;
  options.openFileLimit = 4096;
  options.env = {{"VANTREL_HTTP_MAX_CONNECTIONS", "100000"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 1);
  const auto out = Lines(server.Stdout());
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(Matches(out.back(), kDateTime +
                                      "main\\.cpp:[0-9]+: 初始化HTTP服务器失败: "
                                      "VANTREL_HTTP_MAX_CONNECTIONS \\(100000\\) .*打开文件数上限 4096 .*"))
      << server.Stdout();
  EXPECT_EQ(server.Stdout().find("服务器已启动成功"), std::string::npos) << server.Stdout();
}

TEST(StartupTest, GoodStartPrintsTheBannerInOrderAndStaysUp) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // Open ports do not mean that main has printed its last banner lines yet,
  // nor that the TCP server has logged its start line (the port takes
  // connections from its listen on, before that line), nor that the device
  // port's handler has logged the end of the readiness probe's connection:
  // wait for all, so that nothing more is due before the interrupt below.
  const auto tcpStarted = [](const std::string& l) {
    return Matches(l, kDateTime + "tcp_server\\.cpp:[0-9]+: TCP服务器已启动，正在监听 :10002");
  };
  WaitUntil([&] {
    const auto seen = Lines(server.Stdout());
    const auto count = [&](const std::string& prefix) {
      return std::count_if(seen.begin(), seen.end(),
                           [&](const std::string& l) { return l.find(prefix) != std::string::npos; });
    };
    const auto opened = count("新的客户端连接: ");
    return seen.size() >= 6 && std::any_of(seen.begin(), seen.end(), tcpStarted) && opened >= 1 &&
           count("客户端标记为断开连接: ") == opened;
  });
  auto lines = Lines(server.Stdout());
  ASSERT_GE(lines.size(), 6u) << server.Stdout();
  EXPECT_TRUE(Matches(lines[0], kInitLine)) << lines[0];
  EXPECT_EQ(lines[1], "Vantrel 斜侧仪监控系统启动中...");
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  // The server threads log their start lines while main prints the last
  // three banner lines, so those may stand between them: only their order
  // among themselves is fixed.
  const auto started = at("服务器已启动成功");
  const auto http = at("- HTTP接口: http://" + std::string(host) + ":10001");
  const auto tcp = at("- TCP接口: " + std::string(host) + ":10002");
  EXPECT_GT(started, 1);
  EXPECT_LT(started, http);
  EXPECT_LT(http, tcp);
  EXPECT_LT(tcp, static_cast<long>(lines.size())) << server.Stdout();
  EXPECT_LT(at("HTTP服务器已启动，正在监听 :10001"), static_cast<long>(lines.size()));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), tcpStarted)) << server.Stdout();
  // Banner lines reach no log file.
  EXPECT_EQ(server.ServerLog().find("服务器已启动成功"), std::string::npos);
  EXPECT_EQ(server.Stderr(), "");

  // An interrupt ends it at once, in the signal's default way, with no line.
  const std::string before = server.Stdout();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 128 + SIGINT);
  EXPECT_EQ(server.Stdout(), before);
}

TEST(StartupTest, TakenPortEndsTheProcessWithItsServersFatalLine) {
  struct Case {
    int port;
    std::string fatal;
  } cases[] = {{10002, "TCP服务器启动失败: "}, {10001, "HTTP服务器启动失败: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int on = 1;  // an earlier test's connections may still be in TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(c.port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 16), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(), 1);
    close(fd);
    auto lines = Lines(server.Stdout());
    ASSERT_GE(lines.size(), 2u) << server.Stdout();
    EXPECT_EQ(lines[1], "Vantrel 斜侧仪监控系统启动中...");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return Matches(l, kDateTime + "main\\.cpp:[0-9]+: " + c.fatal + ".+");
    })) << server.Stdout();
    EXPECT_NE(server.ServerLog().find(c.fatal), std::string::npos);
  }
}

// The password file: one that group or others may read gets a warning line
// naming it and its mode, and start-up goes on; one for the owner alone gets
// none. Once the password is read the process is not dumpable: run as an
// unprivileged user, its /proc entries then belong to root, not to it.
TEST(StartupTest, PasswordFileModeIsWarnedAndTheProcessIsNotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const uid_t nobody = 65534;
  TestDbSettings db = TestDbSettings::FromEnv();
  ASSERT_TRUE(db.complete) << "no test database configured";
  for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604)}) {
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", unsigned(mode));
    SCOPED_TRACE(octal);
    char dir[] = "/tmp/vantrel-secret-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/db-password";
    std::ofstream(file) << db.password << "\n";
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(dir, nobody, nobody), 0);
    ServerProcess::Options options;
    options.env = {{"VANTREL_DB_PASSWORD_FILE", file}};
    options.workDir = dir;
    options.uid = nobody;
    ServerProcess run(options);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitReady()) << run.Stdout() << run.Stderr();
    const std::string warning = "警告: 数据库密码文件 " + file + " 的权限为 " + octal;
    if (mode == 0600) {
      EXPECT_EQ(run.ServerLog().find("警告: 数据库密码文件"), std::string::npos) << run.ServerLog();
    } else {
      EXPECT_NE(run.ServerLog().find(warning), std::string::npos) << run.ServerLog();
    }
    EXPECT_EQ(run.ServerLog().find(db.password), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(("/proc/" + std::to_string(run.pid()) + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "dumpable: /proc/<pid>/mem belongs to the server's user";
  }
}
