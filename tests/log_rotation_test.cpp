// The daily log rotation: the next-midnight computation, the task's cycle on a
// scripted clock, ownership of the old day's files, a rotation under writers on
// every logger, and failed rotations. The tests chdir into a fresh folder and
// change TZ, so they run one after another in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_rotation.h"
#include "logger.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Two fixed-offset zones 26 hours apart: their local dates always differ.
constexpr char kZoneA[] = "AAA-14";
constexpr char kZoneB[] = "BBB+12";

class TzScope {
 public:
  explicit TzScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(zone);
  }
  ~TzScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A fresh folder as the working directory (logs/ goes there); standard output
// can be captured to a file beside it.
class WorkDir {
 public:
  WorkDir() {
    char tmpl[] = "/tmp/vantrel-rotation-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directory(root_ + "/work");
    old_ = fs::current_path();
    fs::current_path(root_ + "/work");
  }
  ~WorkDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string work() const { return root_ + "/work"; }
  std::string stdoutPath() const { return root_ + "/stdout"; }

 private:
  std::string root_;
  fs::path old_;
};

// Points fd 1 at a file until Stop (or destruction).
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    FlushStandardOutput();
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      FlushStandardOutput();
      fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Hands out queued instants (the real time once they run out) and holds every
// sleep until the test wakes it; Stop makes the pending and later sleeps end
// the task.
class ScriptedClock final : public ClockSource {
 public:
  void QueueNow(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    nows_.push_back(t);
  }
  system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    if (nows_.empty()) return system_clock::now();
    auto t = nows_.front();
    nows_.pop_front();
    return t;
  }
  bool Sleep(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(duration);
    changed_.notify_all();
    changed_.wait(lock, [&] { return wakes_ > 0 || stopped_; });
    if (wakes_ == 0) return false;
    --wakes_;
    return true;
  }
  // Waits until the task has entered its n-th sleep.
  bool WaitForSleep(size_t n, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
  }
  // Ends the pending sleep; returns once the task has rotated and sleeps again.
  bool WakeAndWaitForNextSleep(std::chrono::seconds timeout = 10s) {
    size_t next;
    {
      std::lock_guard lock(mu_);
      next = sleeps_.size() + 1;
      ++wakes_;
      changed_.notify_all();
    }
    return WaitForSleep(next, timeout);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<system_clock::time_point> nows_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int wakes_ = 0;
  bool stopped_ = false;
};

// RunLogRotation on a thread of its own with a scripted clock that hands out
// `nows` first.
class RotationTask {
 public:
  explicit RotationTask(const std::vector<system_clock::time_point>& nows = {}) {
    for (auto t : nows) clock.QueueNow(t);
    thread_ = std::thread([this] { log_rotation::RunLogRotation(clock); });
  }
  ~RotationTask() {
    clock.Stop();
    thread_.join();
  }
  ScriptedClock clock;

 private:
  std::thread thread_;
};

system_clock::time_point Utc(const char* text, std::chrono::milliseconds extra = 0ms) {
  tm t{};
  EXPECT_NE(strptime(text, "%Y-%m-%dT%H:%M:%SZ", &t), nullptr) << text;
  return system_clock::from_time_t(timegm(&t)) + extra;
}

std::string UtcText(system_clock::time_point tp) {
  time_t s = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
  tm t{};
  gmtime_r(&s, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message of a server or default logger line ("" when the line is not one).
std::string ServerMessage(const std::string& line) {
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [A-Za-z0-9_.]+\.cpp:\d+: (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, header) ? m[1].str() : "";
}

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) out.push_back(ServerMessage(line));
  return out;
}

std::set<std::string> LogFileNames() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("logs")) names.insert(e.path().filename().string());
  return names;
}

// How many descriptors of this process are open on `path`.
int OpenDescriptors(const std::string& path) {
  const fs::path target = fs::absolute(path);
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

std::string RotationLine() { return "开始日志轮转..."; }
std::string InitLine() { return "日志系统初始化完成"; }

TEST(NextLocalMidnight, LocalCalendarAcrossDstChanges) {
  struct Row {
    const char* zone;
    const char* nowUtc;
    std::chrono::milliseconds nowExtra;
    const char* wakeUtc;
    std::chrono::milliseconds wait;
    const char* what;
  };
  const Row rows[] = {
      {"Europe/Berlin", "2026-03-28T11:00:00Z", 0ms, "2026-03-28T23:00:00Z", 12h, "ordinary day, noon CET"},
      {"Europe/Berlin", "2026-03-28T23:00:00Z", 0ms, "2026-03-29T22:00:00Z", 23h, "at the start of the 23-hour day"},
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 0ms, "2026-03-29T22:00:00Z", 21h + 1s, "01:59:59 CET, before the skip"},
      {"Europe/Berlin", "2026-03-29T01:30:00Z", 0ms, "2026-03-29T22:00:00Z", 20h + 30min, "03:30 CEST, after the skip"},
      {"Europe/Berlin", "2026-10-24T22:00:00Z", 0ms, "2026-10-25T23:00:00Z", 25h, "at the start of the 25-hour day"},
      {"Europe/Berlin", "2026-10-25T00:30:00Z", 0ms, "2026-10-25T23:00:00Z", 22h + 30min, "first 02:30 (CEST)"},
      {"Europe/Berlin", "2026-10-25T01:30:00Z", 0ms, "2026-10-25T23:00:00Z", 21h + 30min, "second 02:30 (CET)"},
      {"Europe/Berlin", "2026-10-25T22:59:59Z", 750ms, "2026-10-25T23:00:00Z", 250ms, "23:59:59.750"},
      {"Europe/Berlin", "2026-10-25T23:00:00Z", 0ms, "2026-10-26T23:00:00Z", 24h, "exactly midnight: the next one"},
      {"Europe/Berlin", "2026-12-31T22:30:00Z", 0ms, "2026-12-31T23:00:00Z", 30min, "new year's eve"},
      {"Asia/Shanghai", "2026-03-28T23:00:00Z", 0ms, "2026-03-29T16:00:00Z", 17h, "no DST, 07:00"},
      {"Asia/Shanghai", "2026-10-25T15:59:59Z", 0ms, "2026-10-25T16:00:00Z", 1s, "no DST, 23:59:59"},
      {"Asia/Shanghai", "2028-02-28T16:00:00Z", 0ms, "2028-02-29T16:00:00Z", 24h, "leap day"},
      {"UTC", "2027-12-31T23:59:59Z", 0ms, "2028-01-01T00:00:00Z", 1s, "year change"},
      {"America/Santiago", "2026-09-06T03:30:00Z", 0ms, "2026-09-06T04:00:00Z", 30min,
       "23:30 before a day whose 00:00 is skipped: 01:00 -03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + row.nowUtc + ": " + row.what);
    ASSERT_TRUE(fs::exists(std::string("/usr/share/zoneinfo/") + row.zone)) << "tzdata is missing";
    TzScope tz(row.zone);
    const auto now = Utc(row.nowUtc, row.nowExtra);
    const auto wake = log_rotation::NextLocalMidnight(now);
    EXPECT_EQ(UtcText(wake), row.wakeUtc);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now), row.wait);
  }
}

// Every wake-up rotates once and the next wait is computed from the instant of
// that wake-up: a 23-hour day, a 25-hour day, and a wake-up before midnight
// (the wall clock set back during the sleep).
TEST(LogRotationTask, SleepsUntilEachLocalMidnightAndRotatesOncePerWake) {
  TzScope tz("Europe/Berlin");
  WorkDir dir;
  ASSERT_TRUE(InitLogger().ok());
  const std::string serverLog = "logs/server_" + TodayLocal() + ".log";

  const std::vector<std::pair<system_clock::time_point, std::chrono::nanoseconds>> cycles = {
      {Utc("2026-03-28T22:59:58Z", 500ms), 1500ms},  // started 1.5 s before midnight
      {Utc("2026-03-28T23:00:00Z"), 23h},            // woke at the midnight of the short day
      {Utc("2026-10-24T22:00:00Z"), 25h},            // the long day
      {Utc("2026-10-25T22:59:59Z", 900ms), 100ms},   // woke 0.1 s early
      {Utc("2026-10-25T23:00:00Z"), 24h},
  };
  std::vector<system_clock::time_point> nows;
  for (const auto& cycle : cycles) nows.push_back(cycle.first);
  RotationTask task(nows);
  ASSERT_TRUE(task.clock.WaitForSleep(1));
  for (size_t i = 1; i < cycles.size(); ++i) ASSERT_TRUE(task.clock.WakeAndWaitForNextSleep());

  const auto sleeps = task.clock.sleeps();
  ASSERT_EQ(sleeps.size(), cycles.size());
  for (size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    EXPECT_EQ(sleeps[i], cycles[i].second);
  }
  // The date did not change, so each rotation appended to the same file.
  std::vector<std::string> expected = {InitLine()};
  for (size_t i = 1; i < cycles.size(); ++i) {
    expected.push_back(RotationLine());
    expected.push_back(InitLine());
  }
  EXPECT_EQ(Messages(ReadFile(serverLog)), expected);
}

// One quiet rotation into a new date: where each line goes, which files stay
// open, and when the old TCP data file closes.
TEST(LogRotationTask, OldServerFileClosesAtOnceOldTcpFileWhenItsLastWriterLetsGo) {
  TzScope tz(kZoneA);
  WorkDir dir;
  StdoutCapture capture(dir.stdoutPath());
  ASSERT_TRUE(InitLogger().ok());
  const std::string oldDate = TodayLocal();
  const std::string oldServer = "logs/server_" + oldDate + ".log";
  const std::string oldTcp = "logs/tcp_data_" + oldDate + ".log";

  RotationTask task;
  ASSERT_TRUE(task.clock.WaitForSleep(1));
  std::shared_ptr<Log> heldServer = Logger.load();
  std::shared_ptr<Log> heldTcp = TCPDataLogger.load();
  TzScope::Set(kZoneB);
  ASSERT_TRUE(task.clock.WakeAndWaitForNextSleep());
  const std::string newDate = TodayLocal();
  ASSERT_NE(newDate, oldDate);
  const std::string newServer = "logs/server_" + newDate + ".log";
  const std::string newTcp = "logs/tcp_data_" + newDate + ".log";

  EXPECT_EQ(LogFileNames(), (std::set<std::string>{"server_" + oldDate + ".log", "tcp_data_" + oldDate + ".log",
                                                    "server_" + newDate + ".log", "tcp_data_" + newDate + ".log"}));
  EXPECT_EQ(Messages(ReadFile(oldServer)), (std::vector<std::string>{InitLine(), RotationLine()}));
  EXPECT_EQ(Messages(ReadFile(newServer)), std::vector<std::string>{InitLine()});
  EXPECT_EQ(OpenDescriptors(oldServer), 0) << "the old server log file must be closed at once";
  EXPECT_EQ(OpenDescriptors(newServer), 1);
  EXPECT_EQ(OpenDescriptors(newTcp), 1);
  EXPECT_EQ(OpenDescriptors(oldTcp), 1) << "a writer still holds the old TCP data logger";

  heldTcp->Println("late chunk");      // the old TCP data file still takes it
  heldServer->Println("late server");  // standard output only: its file is closed
  TCPDataLogger.Println("new chunk");
  EXPECT_EQ(Lines(ReadFile(oldTcp)).size(), 1u);
  EXPECT_NE(ReadFile(oldTcp).find("late chunk\n"), std::string::npos);
  EXPECT_EQ(ReadFile(oldServer).find("late server"), std::string::npos);
  EXPECT_NE(ReadFile(newTcp).find("new chunk\n"), std::string::npos);

  heldTcp.reset();
  EXPECT_EQ(OpenDescriptors(oldTcp), 0) << "dropping the last holder closes the old TCP data file";
  heldServer.reset();

  const std::string out = capture.Stop();
  EXPECT_NE(out.find(RotationLine() + "\n"), std::string::npos);
  EXPECT_NE(out.find("late server\n"), std::string::npos);
  EXPECT_NE(out.find("TCP_DATA: "), std::string::npos);
}

// What one writer thread wrote: lines n = 0..count-1 through each logger.
struct WriterCount {
  std::atomic<int64_t> count{0};
};

// Padding that depends on the line, so a split or mixed line cannot pass.
std::string Padding(int64_t w, int64_t n) { return std::string(static_cast<size_t>((w * 131 + n * 7) % 400), 'x'); }

struct WriterLine {
  std::string kind;  // "srv", "tcp" or "def"
  int64_t w = 0;
  int64_t n = 0;
};

// Parses a writer's line in full, header included; nullopt for anything else.
std::optional<WriterLine> ParseWriterLine(const std::string& line) {
  static const std::regex server(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_rotation_test\.cpp:\d+: (srv|def) w(\d+) n(\d+) (x*)$)");
  static const std::regex tcp(R"(^TCP_DATA: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (tcp) w(\d+) n(\d+) (x*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, server) && !std::regex_match(line, m, tcp)) return std::nullopt;
  WriterLine out{m[1].str(), std::stoll(m[2].str()), std::stoll(m[3].str())};
  if (static_cast<size_t>(m[4].length()) != Padding(out.w, out.n).size()) return std::nullopt;
  return out;
}

// The writers' line numbers per (kind, writer) in one destination, and the
// lines that are no writer's (in order); a line that is neither is a failure.
struct Destination {
  std::map<std::pair<std::string, int64_t>, std::vector<int64_t>> numbers;
  std::vector<std::string> others;
};

Destination Split(const std::string& name, const std::string& text) {
  Destination d;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
  for (const auto& line : Lines(text)) {
    if (auto parsed = ParseWriterLine(line)) {
      d.numbers[{parsed->kind, parsed->w}].push_back(parsed->n);
      continue;
    }
    std::string message = ServerMessage(line);
    EXPECT_TRUE(message == RotationLine() || message == InitLine()) << name << ": stray line: " << line;
    d.others.push_back(message);
  }
  return d;
}

TEST(LogRotationTask, RotationUnderWritersOnAllThreeLoggersLosesAndSplitsNothing) {
  constexpr int kWriters = 4;
  TzScope tz(kZoneA);
  WorkDir dir;
  StdoutCapture capture(dir.stdoutPath());
  ASSERT_TRUE(InitLogger().ok());
  const std::string oldDate = TodayLocal();

  RotationTask task;
  ASSERT_TRUE(task.clock.WaitForSleep(1));

  std::atomic<bool> stop{false};
  WriterCount counts[kWriters];
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t n = 0; !stop.load(); ++n) {
        const std::string pad = Padding(w, n);
        Logger.Printf("srv w%d n%d %s", w, n, pad);
        TCPDataLogger.Printf("tcp w%d n%d %s", w, n, pad);
        DefaultLogger.Printf("def w%d n%d %s", w, n, pad);
        counts[w].count.store(n + 1);
      }
    });
  }
  auto allReach = [&](const std::vector<int64_t>& at) {
    return WaitUntil([&] {
      for (int w = 0; w < kWriters; ++w)
        if (counts[w].count.load() < at[w]) return false;
      return true;
    });
  };
  auto snapshot = [&] {
    std::vector<int64_t> at;
    for (int w = 0; w < kWriters; ++w) at.push_back(counts[w].count.load() + 200);
    return at;
  };
  bool wroteBefore = allReach(std::vector<int64_t>(kWriters, 200));
  TzScope::Set(kZoneB);  // the task sleeps: nothing else reads TZ now
  bool rotated = wroteBefore && task.clock.WakeAndWaitForNextSleep();
  bool wroteAfter = rotated && allReach(snapshot());
  stop = true;
  for (auto& t : writers) t.join();
  const std::string newDate = TodayLocal();
  const std::string out = capture.Stop();
  ASSERT_TRUE(wroteBefore && rotated && wroteAfter);
  ASSERT_NE(newDate, oldDate);

  EXPECT_EQ(LogFileNames(), (std::set<std::string>{"server_" + oldDate + ".log", "tcp_data_" + oldDate + ".log",
                                                    "server_" + newDate + ".log", "tcp_data_" + newDate + ".log"}));

  // Standard output: every line of every writer exactly once, whole.
  Destination stdoutLines = Split("standard output", out);
  EXPECT_EQ(stdoutLines.others, (std::vector<std::string>{InitLine(), RotationLine(), InitLine()}));
  for (int w = 0; w < kWriters; ++w) {
    for (const char* kind : {"srv", "tcp", "def"}) {
      SCOPED_TRACE(std::string(kind) + " writer " + std::to_string(w));
      std::vector<int64_t> all(static_cast<size_t>(counts[w].count.load()));
      for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
      EXPECT_EQ((stdoutLines.numbers[{kind, w}]), all);
    }
  }

  // Files: the old day's file holds each writer's first lines, the new day's
  // its last ones, both in order. The new files are open and every logger is
  // switched to them before the old server file closes, so TCP data and
  // default lines are never dropped. A server line misses the files only if
  // its writer took the old logger before the switch and was held up until
  // after the close.
  Destination oldServer = Split("old server log", ReadFile("logs/server_" + oldDate + ".log"));
  Destination newServer = Split("new server log", ReadFile("logs/server_" + newDate + ".log"));
  Destination oldTcp = Split("old TCP data log", ReadFile("logs/tcp_data_" + oldDate + ".log"));
  Destination newTcp = Split("new TCP data log", ReadFile("logs/tcp_data_" + newDate + ".log"));
  EXPECT_EQ(oldServer.others, (std::vector<std::string>{InitLine(), RotationLine()}));
  EXPECT_EQ(newServer.others, std::vector<std::string>{InitLine()});
  EXPECT_TRUE(oldTcp.others.empty());
  EXPECT_TRUE(newTcp.others.empty());
  for (int w = 0; w < kWriters; ++w) {
    const int64_t count = counts[w].count.load();
    for (const char* kind : {"srv", "tcp", "def"}) {
      SCOPED_TRACE(std::string(kind) + " writer " + std::to_string(w));
      const Destination& before = std::string(kind) == "tcp" ? oldTcp : oldServer;
      const Destination& after = std::string(kind) == "tcp" ? newTcp : newServer;
      auto numbersIn = [&](const Destination& d) {
        auto it = d.numbers.find({kind, w});
        return it == d.numbers.end() ? std::vector<int64_t>{} : it->second;
      };
      const std::vector<int64_t> old = numbersIn(before), fresh = numbersIn(after);
      ASSERT_FALSE(old.empty());
      ASSERT_FALSE(fresh.empty());
      for (size_t i = 0; i < old.size(); ++i) ASSERT_EQ(old[i], static_cast<int64_t>(i)) << "old file, position " << i;
      for (size_t i = 0; i < fresh.size(); ++i)
        ASSERT_EQ(fresh[i], count - static_cast<int64_t>(fresh.size() - i)) << "new file, position " << i;
      if (std::string(kind) == "srv") {
        EXPECT_LE(old.size() + fresh.size(), static_cast<size_t>(count));
      } else {
        EXPECT_EQ(old.size() + fresh.size(), static_cast<size_t>(count));
      }
    }
  }
}

// The rotation fails at InitLogger; the task goes on, lines keep flowing where
// the loggers still point, and the next rotation succeeds once the fault is gone.
TEST(LogRotationTask, FailedRotationIsReportedAndTheNextOneSucceeds) {
  struct Row {
    const char* what;
    std::function<void(const std::string& newDate)> breakLogs;
    std::function<void(const std::string& newDate)> mendLogs;
    const char* errorPrefix;
    std::string oldDir;           // where the old day's files are after the fault
    bool serverLoggerReplaced;    // InitLogger got past the server log file
  };
  const Row rows[] = {
      {"logs/ replaced by a file",
       [](const std::string&) {
         fs::rename("logs", "logs.old");
         std::FILE* f = std::fopen("logs", "w");
         std::fclose(f);
       },
       [](const std::string&) { fs::remove("logs"); }, "日志轮转失败: 创建日志目录失败: ", "logs.old", false},
      {"new TCP data log file cannot be opened",
       [](const std::string& newDate) { fs::create_directory("logs/tcp_data_" + newDate + ".log"); },
       [](const std::string& newDate) { fs::remove("logs/tcp_data_" + newDate + ".log"); },
       "日志轮转失败: 打开TCP数据日志文件失败: ", "logs", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TzScope tz(kZoneA);
    WorkDir dir;
    StdoutCapture capture(dir.stdoutPath());
    ASSERT_TRUE(InitLogger().ok());
    const std::string oldDate = TodayLocal();
    RotationTask task;
    ASSERT_TRUE(task.clock.WaitForSleep(1));

    TzScope::Set(kZoneB);
    const std::string newDate = TodayLocal();
    row.breakLogs(newDate);
    ASSERT_TRUE(task.clock.WakeAndWaitForNextSleep()) << "the task must go on after a failure";
    Logger.Println("server after failure");
    TCPDataLogger.Println("chunk after failure");
    DefaultLogger.Println("default after failure");

    row.mendLogs(newDate);
    ASSERT_TRUE(task.clock.WakeAndWaitForNextSleep());
    Logger.Println("server after recovery");
    TCPDataLogger.Println("chunk after recovery");
    DefaultLogger.Println("default after recovery");
    const std::string out = capture.Stop();

    // The failure line: the default logger's header, standard output only.
    std::vector<std::string> failures;
    for (const auto& line : Lines(out)) {
      std::string message = ServerMessage(line);
      if (message.rfind("日志轮转失败: ", 0) == 0) failures.push_back(message);
    }
    ASSERT_EQ(failures.size(), 1u) << out;
    EXPECT_EQ(failures[0].rfind(row.errorPrefix, 0), 0u) << failures[0];
    for (const auto& e : fs::recursive_directory_iterator(dir.work())) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadFile(e.path().string());
      EXPECT_EQ(text.find("日志轮转失败"), std::string::npos) << e.path();
      EXPECT_EQ(text.find("default after failure"), std::string::npos) << e.path();
    }
    for (const char* text : {"server after failure", "chunk after failure", "default after failure"})
      EXPECT_NE(out.find(std::string(text) + "\n"), std::string::npos) << text;

    // Until the recovery, TCP data lines still reach the old day's file.
    const std::string oldTcp = ReadFile(row.oldDir + "/tcp_data_" + oldDate + ".log");
    EXPECT_NE(oldTcp.find("chunk after failure\n"), std::string::npos);
    EXPECT_EQ(oldTcp.find("after recovery"), std::string::npos);
    const std::string oldServer = ReadFile(row.oldDir + "/server_" + oldDate + ".log");
    EXPECT_EQ(Messages(oldServer), (std::vector<std::string>{InitLine(), RotationLine()}));

    // The recovered day: the new server file (in the second case it already
    // received the new server logger's lines of the failed day).
    const std::string newServer = ReadFile("logs/server_" + newDate + ".log");
    std::vector<std::string> expected;
    if (row.serverLoggerReplaced) {
      expected = {"server after failure", RotationLine(), InitLine(), "server after recovery",
                  "default after recovery"};
    } else {
      expected = {InitLine(), "server after recovery", "default after recovery"};
    }
    EXPECT_EQ(Messages(newServer), expected);
    EXPECT_EQ(Lines(ReadFile("logs/tcp_data_" + newDate + ".log")).size(), 1u);
    EXPECT_NE(ReadFile("logs/tcp_data_" + newDate + ".log").find("chunk after recovery\n"), std::string::npos);
  }
}

}  // namespace
