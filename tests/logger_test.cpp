// The loggers write to process-wide destinations (fd 1, fd 2, the logs/ folder
// of the working directory), so each case runs in a forked child inside its own
// temporary folder, and the parent checks what reached each destination.
#include "logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "metrics.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// What a finished child left behind. status stays -1 until the child has been waited for. The log
// accessors read from disk on each call and build the file name from the date at that moment, so
// they show the state after the child has ended.
struct ChildRun {
  int status = -1;
  std::string out, err;
  std::string dir;
  std::string File(const std::string& name) const { return ReadFile(dir + "/logs/" + name); }
  std::string ServerLog() const { return File("server_" + TodayLocal() + ".log"); }
  std::string TcpLog() const { return File("tcp_data_" + TodayLocal() + ".log"); }
};

// Runs `body` in a child whose cwd is a new folder and whose fd 1 and 2 go to files.
ChildRun RunInChild(const std::function<void()>& body,
                    const std::function<void(const std::string&)>& prepare = {}) {
  ChildRun run;
  char tmpl[] = "/tmp/vantrel-logger-XXXXXX";
  run.dir = mkdtemp(tmpl);
  if (prepare) prepare(run.dir);
  std::string out = run.dir + "/.out", err = run.dir + "/.err";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(run.dir.c_str()) != 0) _exit(90);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    body();
    FlushStandardOutput();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// Regular expression for the date and time prefix. It includes the blank that follows the time, so
// patterns are appended to it directly.
const std::string kDateTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Splits the text into lines and matches them one to one with the patterns, so a missing or an
// additional line fails as well. The ASSERT macros return from this helper only, and the calling
// test goes on.
void ExpectLines(const std::string& text, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\nb\n" start goes 0, 2, 4 and the loop ends with two lines. Empty text gives no lines. A
  // last line without a line feed is a failure, since it would be a partial write.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line in:\n" << text;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // regex_match must cover the whole line, so stray text before or after the expected part is
    // caught.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i << ": " << lines[i] << "\n  pattern: " << patterns[i];
  }
}

}  // namespace

TEST(FormatMessageTest, Directives) {
  EXPECT_EQ(Sprintf("新的客户端连接: %s", std::string("127.0.0.1:5000")), "新的客户端连接: 127.0.0.1:5000");
  // The smallest int64 is written as -max - 1 because the literal 9223372036854775808 does not fit
  // the type before the minus is applied.
  EXPECT_EQ(Sprintf("传感器ID: %d", int64_t{-9223372036854775807 - 1}), "传感器ID: -9223372036854775808");
  EXPECT_EQ(Sprintf("X=%.3f, Y=%.3f, Z=%.3f", 0.123, -1.5, 2.0), "X=0.123, Y=-1.500, Z=2.000");
  EXPECT_EQ(Sprintf("%.3f", 0.0625), "0.062");  // exact binary value, ties to even
  EXPECT_EQ(Sprintf("%.3f", -0.0), "-0.000");
  // %v with an error status prints its message alone, without a code or a prefix.
  EXPECT_EQ(Sprintf("失败: %v", Status::Error("boom")), "失败: boom");
  EXPECT_EQ(Sprintf("100%% %s", "ok"), "100% ok");
  // Only the unchecked formatter can be given too few arguments.
  EXPECT_EQ(FormatMessage("%s and %s", {std::string_view("one")}), "one and %s");
  // The length is given because a construction from the bare literal would stop at the NUL and
  // hold just "a". The next check shows that formatting goes by the string's length too.
  std::string withNul("a\0b", 3);
  EXPECT_EQ(Sprintf("[%s]", withNul), std::string("[a\0b]", 5));
}

// The compile-time check of the logging calls' formats, run here as a plain
// function so that each case is reported by name (tests/log_format_errors.cpp
// shows that a failing check stops the build).
TEST(FormatCheckTest, DirectivesAgainstArgumentTypes) {
  using logger_internal::CheckFormatFor;
  using P = logger_internal::FormatProblem;
  // got is computed while the table is built, and the loop below merely compares. The argument
  // types are template parameters, so no argument values are needed.
  struct Case {
    const char* label;
    P got, want;
  };
  // The rows cover the accepted forms first, then the malformed directives, then wrong counts,
  // then wrong types. %% takes no argument, which is why "100%%" with an int counts as one
  // argument too many. %v accepts a status, text and numbers but still refuses bool, char and
  // pointers.
  const Case cases[] = {
      {"no directive", CheckFormatFor<>("日志系统初始化完成"), P::kNone},
      {"percent sign", CheckFormatFor<>("100%%"), P::kNone},
      {"text", CheckFormatFor<std::string, const char*, std::string_view>("%s %s %s"), P::kNone},
      {"string literal", CheckFormatFor<char[4]>("%s"), P::kNone},
      {"integers", CheckFormatFor<int, long, uint64_t, int16_t>("%d%d%d%d"), P::kNone},
      {"three decimals", CheckFormatFor<int64_t, double, double, double>("%d X=%.3f, Y=%.3f, Z=%.3f"),
       P::kNone},
      {"float, any precision", CheckFormatFor<float, double>("%f %.12f"), P::kNone},
      {"%v takes anything", CheckFormatFor<Status, std::string, int, double>("%v%v%v%v"), P::kNone},
      {"trailing line feed", CheckFormatFor<std::string>("监听 %s\n"), P::kNone},
      {"unknown verb", CheckFormatFor<int>("%x"), P::kUnknownDirective},
      {"percent at the end", CheckFormatFor<>("100%"), P::kUnknownDirective},
      {"blank after percent", CheckFormatFor<int>("% d"), P::kUnknownDirective},
      {"precision on text", CheckFormatFor<std::string>("%.3s"), P::kUnknownDirective},
      {"precision without digits", CheckFormatFor<double>("%.f"), P::kUnknownDirective},
      {"precision at the end", CheckFormatFor<double>("%.3"), P::kUnknownDirective},
      {"no argument", CheckFormatFor<>("%s"), P::kMissingArgument},
      {"one argument short", CheckFormatFor<std::string>("%s and %s"), P::kMissingArgument},
      {"one argument over", CheckFormatFor<std::string, int>("%s"), P::kExtraArgument},
      {"argument without directive", CheckFormatFor<int>("100%%"), P::kExtraArgument},
      {"integer for %s", CheckFormatFor<int>("%s"), P::kNotText},
      {"error for %s", CheckFormatFor<Status>("%s"), P::kNotText},
      {"text for %d", CheckFormatFor<std::string>("%d"), P::kNotInteger},
      {"double for %d", CheckFormatFor<double>("%d"), P::kNotInteger},
      {"integer for %.3f", CheckFormatFor<int64_t>("%.3f"), P::kNotDouble},
      {"text for %f", CheckFormatFor<const char*>("%f"), P::kNotDouble},
      {"second argument wrong", CheckFormatFor<std::string, std::string>("%s %d"), P::kNotInteger},
      {"bool", CheckFormatFor<bool>("%v"), P::kUnsupportedArgument},
      {"char", CheckFormatFor<char>("%v"), P::kUnsupportedArgument},
      {"pointer", CheckFormatFor<int*>("%v"), P::kUnsupportedArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The casts make a failure print the two enum values as plain numbers.
    EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want));
  }
}

TEST(EscapeForLogTest, ClientTextStaysOnOneLine) {
  const std::pair<std::string, std::string> rows[] = {
      {"7", "7"},
      {"a\nb", "a\\nb"},
      {"x\r\n2026/12/20 10:00:00 forged", "x\\r\\n2026/12/20 10:00:00 forged"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"中文 ±é", "中文 ±é"},
      {"\xff\xfe\xc2", "\xff\xfe\xc2"},  // invalid UTF-8 stays
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(EscapeForLog(in), want) << in;
}

TEST(LoggerTest, BeforeInitEveryLoggerWritesDateAndTimeToStandardError) {
  ChildRun run = RunInChild([] {
    DefaultLogger.Printf("hello %s", "world");
    Logger.Println("server line");
    TCPDataLogger.Printf("从客户端 %s 接收到原始数据: %s", "1.2.3.4:5", "7:1.0,2.0,3.0\n");
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  ExpectLines(run.err, {kDateTime + "hello world", kDateTime + "server line",
                        "TCP_DATA: " + kDateTime +
                            "从客户端 1\\.2\\.3\\.4:5 接收到原始数据: 7:1\\.0,2\\.0,3\\.0"});
}

TEST(LoggerTest, FatalLineThenExitStatusOne) {
  ChildRun run = RunInChild([] {
    DefaultLogger.Fatalf("初始化日志系统失败: %v", Status::Error("x"));
    _exit(0);  // not reached
  });
  EXPECT_EQ(run.status, 1);
  ExpectLines(run.err, {kDateTime + "初始化日志系统失败: x"});
}

TEST(LoggerTest, LineLayoutOnEveryLoggerAndDestination) {
  ChildRun run = RunInChild([&] {
    if (!InitLogger().ok()) _exit(3);
    Logger.Printf("server %d", 7);
    TCPDataLogger.Printf("从客户端 %s 接收到原始数据: %s", "1.2.3.4:5", "7:1.0,2.0,3.0\n");
    DefaultLogger.Printf("default");
    Logger.Printf("%s", "");
    Logger.Printf("first\nsecond");
    FlushStandardOutput();
    _exit(0);
  });
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string src = "logger_test\\.cpp:[1-9][0-9]*: ";
  ExpectLines(run.out, {
                           kDateTime + "logger\\.cpp:[0-9]+: 日志系统初始化完成",
                           kDateTime + src + "server 7",
                           "TCP_DATA: " + kDateTime + "从客户端 1\\.2\\.3\\.4:5 接收到原始数据: 7:1\\.0,2\\.0,3\\.0",
                           kDateTime + src + "default",
                           kDateTime + src,
                           kDateTime + src + "first",
                           "second",
                       });
  ExpectLines(run.ServerLog(), {
                                   kDateTime + "logger\\.cpp:[0-9]+: 日志系统初始化完成",
                                   kDateTime + src + "server 7",
                                   kDateTime + src + "default",
                                   kDateTime + src,
                                   kDateTime + src + "first",
                                   "second",
                               });
  ExpectLines(run.TcpLog(), {"TCP_DATA: " + kDateTime +
                             "从客户端 1\\.2\\.3\\.4:5 接收到原始数据: 7:1\\.0,2\\.0,3\\.0"});
  EXPECT_EQ(run.err, "");
}

TEST(LoggerTest, SourceLocationIsTheCallersLine) {
  constexpr int kMarkerLine = __LINE__ + 3;
  ChildRun run = RunInChild([] {
    if (!InitLogger().ok()) _exit(3);
    Logger.Println("marker");
    FlushStandardOutput();
    _exit(0);
  });
  EXPECT_NE(run.out.find("logger_test.cpp:" + std::to_string(kMarkerLine) + ": marker\n"), std::string::npos)
      << run.out;
}

// A kept format carries no place: the line names the Printf that logs it,
// and a function that passes its caller's format on keeps the caller's line.
template <typename... Args>
void PassOn(LogFormat<Args...> format, const Args&... args) {
  Logger.Printf(format, args...);
}

TEST(LoggerTest, KeptAndPassedOnFormatsNameTheLoggingLine) {
  constexpr int kKeptLine = __LINE__ + 5;
  constexpr int kPassedLine = __LINE__ + 5;
  ChildRun run = RunInChild([] {
    if (!InitLogger().ok()) _exit(3);
    const LogFormatText<Status> kept = "kept: %v";
    Logger.Printf(kept, Status::Error("boom"));
    PassOn("passed on: %d", 42);
    FlushStandardOutput();
    _exit(0);
  });
  EXPECT_NE(run.out.find("logger_test.cpp:" + std::to_string(kKeptLine) + ": kept: boom\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("logger_test.cpp:" + std::to_string(kPassedLine) + ": passed on: 42\n"),
            std::string::npos)
      << run.out;
}

TEST(LoggerTest, RestartOnTheSameDayAppendsAndFilesAre0644) {
  auto prepare = [](const std::string& dir) {
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/logs/server_" + TodayLocal() + ".log") << "earlier line\n";
  };
  ChildRun run = RunInChild(
      [] {
        umask(022);
        if (!InitLogger().ok()) _exit(3);
        FlushStandardOutput();
        _exit(0);
      },
      prepare);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.ServerLog().rfind("earlier line\n", 0), 0u) << run.ServerLog();
  EXPECT_NE(run.ServerLog().find("日志系统初始化完成"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat((run.dir + "/logs/tcp_data_" + TodayLocal() + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((run.dir + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(LoggerTest, AfterCloseLoggerLinesReachStandardOutputOnly) {
  ChildRun run = RunInChild([] {
    if (!InitLogger().ok()) _exit(3);
    CloseLogger();
    Logger.Println("after close");
    DefaultLogger.Printf("default after close");
    TCPDataLogger.Printf("tcp after close");
    CloseLogger();  // a second close changes nothing
    FlushStandardOutput();
    _exit(0);
  });
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("after close\n"), std::string::npos);
  EXPECT_NE(run.out.find("default after close\n"), std::string::npos);
  EXPECT_EQ(run.ServerLog().find("after close"), std::string::npos);
  EXPECT_NE(run.TcpLog().find("tcp after close\n"), std::string::npos);
}

// Standard output gone for good (its pipe's reader went away, or the
// descriptor was closed): no signal ends the process, copying there stops,
// the files go on receiving every line, and the server log says so once.
TEST(LoggerTest, StandardOutputGoneForGoodStopsTheCopyButNotTheFiles) {
  for (const bool closedPipe : {true, false}) {
    SCOPED_TRACE(closedPipe ? "reader of the pipe gone" : "descriptor closed");
    ChildRun run = RunInChild([closedPipe] {
      signal(SIGPIPE, SIG_IGN);  // as the server does at start
      if (!InitLogger().ok()) _exit(3);
      // The first line is out: the queue's thread is not writing while the
      // descriptor changes under it.
      FlushStandardOutput();
      if (closedPipe) {
        int fds[2];
        if (pipe(fds) != 0) _exit(4);
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
      } else {
        close(1);
      }
      Logger.Println("first line");
      TCPDataLogger.Println("raw chunk");
      DefaultLogger.Println("default line");
      WriteStandardOutput("banner\n");
      Logger.Println("last line");
      FlushStandardOutput();
      _exit(0);
    });
    ASSERT_EQ(run.status, 0);
    const std::string log = run.ServerLog();
    size_t first = log.find("first line"), notice = log.find("标准输出已无法写入");
    EXPECT_NE(first, std::string::npos) << log;
    ASSERT_NE(notice, std::string::npos) << log;
    EXPECT_LT(first, notice);
    EXPECT_EQ(log.find("标准输出已无法写入", notice + 1), std::string::npos) << "said twice";
    EXPECT_NE(log.find(closedPipe ? "Broken pipe" : "Bad file descriptor"), std::string::npos)
        << log;
    EXPECT_NE(log.find("default line"), std::string::npos);
    EXPECT_NE(log.find("last line"), std::string::npos);
    EXPECT_EQ(log.find("banner"), std::string::npos);
    EXPECT_NE(run.TcpLog().find("raw chunk"), std::string::npos);
    EXPECT_EQ(run.TcpLog().find("标准输出"), std::string::npos);
  }
}

TEST(LoggerTest, InitLoggerFailures) {
  const std::string today = TodayLocal();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string wantPrefix;
  } cases[] = {
      {"logs is a file", [](const std::string& d) { std::ofstream(d + "/logs") << "x"; },
       "创建日志目录失败: mkdir logs: Not a directory"},
      {"server log is a directory",
       [&](const std::string& d) { fs::create_directories(d + "/logs/server_" + today + ".log"); },
       "打开日志文件失败: open logs/server_" + today + ".log: Is a directory"},
      {"tcp data log is a directory",
       [&](const std::string& d) { fs::create_directories(d + "/logs/tcp_data_" + today + ".log"); },
       "打开TCP数据日志文件失败: open logs/tcp_data_" + today + ".log: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = RunInChild(
        [] {
          Status err = InitLogger();
          // The default logger must still be in its initial form.
          if (!err.ok()) DefaultLogger.Fatalf("初始化日志系统失败: %v", err);
          FlushStandardOutput();
          _exit(0);
        },
        c.prepare);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ExpectLines(run.err, {kDateTime + "初始化日志系统失败: " + std::regex_replace(c.wantPrefix, std::regex(R"([.()])"), R"(\$&)")});
  }
  // After a failed TCP data file the new server file exists, still empty.
  ChildRun run = RunInChild([] { (void)InitLogger(); },
                            [&](const std::string& d) {
                              fs::create_directories(d + "/logs/tcp_data_" + today + ".log");
                            });
  EXPECT_TRUE(fs::exists(run.dir + "/logs/server_" + today + ".log"));
  EXPECT_EQ(run.ServerLog(), "");
}

TEST(LoggerTest, ConcurrentWritersNeverSplitLines) {
  ChildRun run = RunInChild([] {
    if (!InitLogger().ok()) _exit(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        std::string payload(200 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < 300; ++i) {
          if (i % 2)
            Logger.Printf("%d %s", t, payload);
          else
            DefaultLogger.Printf("%d %s", t, payload);
          TCPDataLogger.Printf("%d %s", t, payload);
        }
      });
    }
    for (auto& th : threads) th.join();
    FlushStandardOutput();
    _exit(0);
  });
  ASSERT_EQ(run.status, 0);
  auto check = [](const std::string& text, size_t wantLines) {
    std::regex line("^(TCP_DATA: )?" + kDateTime + "(logger_test\\.cpp:[0-9]+: )?([0-7]) ([a-h]+)$");
    size_t start = 0, count = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string l = text.substr(start, nl - start);
      start = nl + 1;
      if (l.find("日志系统初始化完成") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
      int t = m[3].str()[0] - '0';
      EXPECT_EQ(m[4].str(), std::string(200 + t * 50, static_cast<char>('a' + t)));
      ++count;
    }
    EXPECT_EQ(count, wantLines);
  };
  check(run.out, 8 * 300 * 2);
  check(run.ServerLog(), 8 * 300);
  check(run.TcpLog(), 8 * 300);
  // Each file holds each logger's lines in the order standard output got
  // them. (The server logger and the default logger share a destination but
  // not a queue: between the two, the order may differ.) Lines are told
  // apart by logger: the TCP prefix, or the source line that logged them.
  auto byLogger = [](const std::string& text) {
    std::map<std::string, std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      std::string l = text.substr(start, nl + 1 - start);
      start = nl + 1;
      size_t where = l.find("logger_test.cpp:");
      std::string key = l.rfind("TCP_DATA: ", 0) == 0 ? "tcp"
                        : where == std::string::npos ? "other"
                                                     : l.substr(where, l.find(": ", where) - where);
      lines[key] += l;
    }
    return lines;
  };
  auto out = byLogger(run.out), server = byLogger(run.ServerLog()), tcp = byLogger(run.TcpLog());
  EXPECT_TRUE(out["tcp"] == tcp["tcp"]) << "TCP data log order differs";
  size_t compared = 0;
  for (auto& [key, lines] : server) {
    if (key == "other") continue;
    EXPECT_TRUE(out[key] == lines) << "server log order differs for " << key;
    ++compared;
  }
  EXPECT_EQ(compared, 2u);
}

// The lines of a text, each with its line feed.
std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size() - 1;
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

// Standard output is a small non-blocking pipe drained slowly, so that many
// writes come out short or not at all while eight threads log: the file gets
// every line; standard output only whole lines, each thread's in order; what
// did not fit the queue is dropped, counted, and said on standard output.
TEST(LoggerTest, ShortStandardOutputWritesUnderLoadLeaveWholeLinesAndEveryLineInTheFile) {
  constexpr int kThreads = 8, kLines = 400;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // The reader is a process of its own: forking while a thread of ours runs
  // could hand the logging child a lock held at that moment.
  char tmpl[] = "/tmp/vantrel-logger-pipe-XXXXXX";
  const int outFd = mkstemp(tmpl);
  ASSERT_GE(outFd, 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    char buf[2048];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      if (write(outFd, buf, size_t(n)) != n) _exit(1);
      usleep(100);
    }
    _exit(0);
  }
  close(fds[0]);
  ChildRun run = RunInChild([&] {
    if (!InitLogger().ok()) _exit(3);
    FlushStandardOutput();  // before standard output changes under the queue's thread
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    dup2(fds[1], 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long lines, so that a write finds the pipe partly full.
        const std::string payload(1500 + 200 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          Logger.Printf("%d %d %s", t, i, payload);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
    }
    for (auto& th : threads) th.join();
    if (!FlushStandardOutput(std::chrono::seconds(60))) _exit(4);
    std::ofstream("dropped") << metrics::Server().logLinesDropped.Value();
    _exit(0);
  });
  close(fds[1]);
  int readerStatus = -1;
  waitpid(reader, &readerStatus, 0);
  const std::string out = ReadFile(tmpl);
  close(outFd);
  unlink(tmpl);
  ASSERT_EQ(readerStatus, 0);
  ASSERT_EQ(run.status, 0);
  const int64_t dropped = std::stoll(ReadFile(run.dir + "/dropped"));

  const std::regex line("^" + kDateTime + "logger_test\\.cpp:[0-9]+: ([0-7]) ([0-9]+) ([a-h]+)\n$");
  const std::regex notice("^" + kDateTime + "标准输出跟不上，([0-9]+) 行日志未输出到标准输出 \\(日志文件中完整保留\\)\n$");
  // Every line of every thread, whole and in order, in the file.
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : WholeLines(run.ServerLog())) {
    if (l.find("日志系统初始化完成") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
    ASSERT_EQ(m[3].str(), std::string(1500 + 200 * t, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  // Standard output: whole lines, each thread's in order, and the dropped
  // ones said and counted.
  std::vector<int> last(kThreads, -1);
  int64_t shown = 0, said = 0;
  for (const std::string& l : WholeLines(out)) {
    if (l.find("日志系统初始化完成") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_match(l, m, notice)) {
      said += std::stoll(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(l, m, line)) << "torn or foreign: " << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_GT(std::stoi(m[2]), last[t]) << "thread " << t;
    last[t] = std::stoi(m[2]);
    ASSERT_EQ(m[3].str(), std::string(1500 + 200 * t, static_cast<char>('a' + t)));
    ++shown;
  }
  EXPECT_EQ(shown + dropped, kThreads * kLines);
  EXPECT_EQ(said, dropped);
  std::printf("standard output: %lld lines written, %lld dropped\n",
              static_cast<long long>(shown), static_cast<long long>(dropped));
}

// A reader of standard output that stops reading for good (a hung journal)
// holds up no logging thread: every line reaches the file, and the lines the
// queue could not hold are dropped and counted.
// Standard output is written in batches, but nothing waits for a flush: a
// first line, a burst from several threads and a line after a quiet spell
// all reach it by themselves, soon.
TEST(LoggerTest, LinesReachStandardOutputWithoutAFlush) {
  ChildRun run = RunInChild([] {
    if (!InitLogger().ok()) _exit(3);
    auto linesOut = [](const std::string& marker) {
      std::ifstream in(".out");
      int n = 0;
      for (std::string line; std::getline(in, line);) n += line.find(marker) != std::string::npos;
      return n;
    };
    auto within = [&](const std::string& marker, int lines) {
      return WaitUntil([&] { return linesOut(marker) == lines; }, std::chrono::seconds(2));
    };
    Logger.Println("first-line");
    if (!within("first-line", 1)) _exit(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) Logger.Printf("burst-line %d", i);
      });
    }
    for (auto& th : threads) th.join();
    if (!within("burst-line", 2000)) _exit(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Logger.Println("after-quiet");
    if (!within("after-quiet", 1)) _exit(6);
    _exit(0);
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(LoggerTest, AStoppedReaderOfStandardOutputHoldsUpNoLogger) {
  constexpr int kLines = 20000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // nobody reads fds[0]: the pipe fills and stays full
  ChildRun run = RunInChild([&] {
    if (!InitLogger().ok()) _exit(3);
    FlushStandardOutput();  // before standard output changes under the queue's thread
    dup2(fds[1], 1);  // blocking, as the journal's pipe is
    const std::string payload(1000, 'x');
    for (int i = 0; i < kLines; ++i) {
      if (i % 2)
        Logger.Printf("%d %s", i, payload);
      else
        TCPDataLogger.Printf("%d %s", i, payload);
    }
    std::ofstream("dropped") << metrics::Server().logLinesDropped.Value();
    _exit(0);  // the queue cannot drain: no flush
  });
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(run.status, 0);
  const int64_t dropped = std::stoll(ReadFile(run.dir + "/dropped"));
  EXPECT_GT(dropped, 0);
  EXPECT_LE(dropped, kLines);
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(run.ServerLog(), std::string(1000, 'x')), kLines / 2);
  EXPECT_EQ(count(run.TcpLog(), std::string(1000, 'x')), kLines / 2);
}

TEST(LoggerTest, StandardOutputCopySetting) {
  const struct {
    const char* value;
    std::optional<StdoutCopy> want;
  } cases[] = {
      {nullptr, StdoutCopy::kAll}, {"", StdoutCopy::kAll},         {"all", StdoutCopy::kAll},
      {"server", StdoutCopy::kServer}, {"none", StdoutCopy::kNone}, {"ALL", std::nullopt},
      {"yes", std::nullopt},       {" none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Result<StdoutCopy> got = ParseStdoutCopy(c.value);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (got.ok()) {
      EXPECT_EQ(got.value(), *c.want);
    } else {
      EXPECT_EQ(got.status().message(), std::string("VANTREL_LOG_STDOUT 不是有效的取值: \"") +
                                            c.value + "\" (应为 all、server 或 none)");
    }
  }
  // What each choice copies to standard output; the files get every line.
  const struct {
    StdoutCopy copy;
    bool server, tcp;
  } modes[] = {{StdoutCopy::kAll, true, true},
               {StdoutCopy::kServer, true, false},
               {StdoutCopy::kNone, false, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(static_cast<int>(m.copy));
    ChildRun run = RunInChild([&] {
      SetStdoutCopy(m.copy);
      if (!InitLogger().ok()) _exit(3);
      Logger.Println("server line");
      DefaultLogger.Println("default line");
      TCPDataLogger.Println("raw chunk");
      WriteStandardOutput("banner\n");
      FlushStandardOutput();
      _exit(0);
    });
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("server line") != std::string::npos, m.server) << run.out;
    EXPECT_EQ(run.out.find("default line") != std::string::npos, m.server) << run.out;
    EXPECT_EQ(run.out.find("raw chunk") != std::string::npos, m.tcp) << run.out;
    EXPECT_NE(run.out.find("banner\n"), std::string::npos);
    EXPECT_NE(run.ServerLog().find("server line"), std::string::npos);
    EXPECT_NE(run.ServerLog().find("default line"), std::string::npos);
    EXPECT_NE(run.TcpLog().find("raw chunk"), std::string::npos);
  }
}

// A log file that cannot take a line (here: the file-size limit, as a full
// disk would) is said once on standard output and counted; the lines are not
// torn in the file; once writing works again that is said, on standard output
// and in the file.
TEST(LoggerTest, AnUnwritableLogFileIsSaidOnceAndAgainWhenItWorks) {
  // Standard output is a pipe, copied to a file by a process of its own: the
  // limit must hold the log file only.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  char tmpl[] = "/tmp/vantrel-logger-fsize-XXXXXX";
  const int outFd = mkstemp(tmpl);
  ASSERT_GE(outFd, 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      if (write(outFd, buf, size_t(n)) != n) _exit(1);
    }
    _exit(0);
  }
  close(fds[0]);
  ChildRun run = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);  // as the server does
    dup2(fds[1], 1);
    if (!InitLogger().ok()) _exit(3);
    Logger.Println("before the limit");
    struct stat st{};
    if (stat(("logs/server_" + TodayLocal() + ".log").c_str(), &st) != 0) _exit(4);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    const rlimit saved = lim;
    lim.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;  // part of the next line fits
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(5);
    for (int i = 0; i < 3; ++i) Logger.Printf("refused %d %s", i, std::string(200, 'r'));
    if (setrlimit(RLIMIT_FSIZE, &saved) != 0) _exit(6);
    Logger.Println("after the limit");
    FlushStandardOutput();
    std::ofstream("failures") << metrics::Server().logWriteFailures.Value();
    _exit(0);
  });
  close(fds[1]);
  int readerStatus = -1;
  waitpid(reader, &readerStatus, 0);
  run.out = ReadFile(tmpl);
  close(outFd);
  unlink(tmpl);
  ASSERT_EQ(readerStatus, 0);
  ASSERT_EQ(run.status, 0);
  const std::string file = "logs/server_" + TodayLocal() + ".log";
  const std::string log = run.ServerLog();
  EXPECT_EQ(std::stoll(ReadFile(run.dir + "/failures")), 3);
  // The file: whole lines only, none of the refused ones, the recovery said.
  for (const std::string& l : WholeLines(log)) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_TRUE(std::regex_match(l, std::regex("^" + kDateTime + ".*\n$"))) << l;
  }
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  EXPECT_LT(log.find("before the limit"), log.find("日志文件 " + file + " 已恢复写入，其间 3 行未能写入"));
  EXPECT_LT(log.find("已恢复写入"), log.find("after the limit"));
  // Standard output: every line, the failure said once, the recovery once.
  const std::string failed = "日志文件 " + file + " 无法写入（write: File too large），日志行暂时只输出到标准输出";
  ASSERT_NE(run.out.find(failed), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(failed, run.out.find(failed) + 1), std::string::npos) << "said twice";
  // Said right after the first line the file refused (which reached
  // standard output first).
  EXPECT_LT(run.out.find("refused 0"), run.out.find(failed));
  EXPECT_LT(run.out.find(failed), run.out.find("refused 1"));
  EXPECT_NE(run.out.find("refused 2"), std::string::npos);
  EXPECT_LT(run.out.find("refused 2"), run.out.find("已恢复写入，其间 3 行未能写入"));
}
