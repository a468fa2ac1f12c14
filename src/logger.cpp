#include "logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "metrics.h"
#include "unique_fd.h"

// A destination for finished lines: one call writes one whole line.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // True when the whole line was written in one write.
  virtual bool Write(std::string_view line) = 0;
};

namespace {

std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// One finished line: prefix, the header fields of `flags` (the local time
// now, the base name and line of `where` when given), the message, and a
// line feed where the message lacks one.
std::string FormatLine(std::string_view prefix, int flags, const std::source_location* where,
                       std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  std::string line;
  line.reserve(prefix.size() + 40 + message.size());
  line.append(prefix);
  if (flags & Log::kDate) {
    line.append(fmt::format("{:04d}/", t.tm_year + 1900));
    line.append(TwoDigits(t.tm_mon + 1)).push_back('/');
    line.append(TwoDigits(t.tm_mday)).push_back(' ');
  }
  if (flags & Log::kTime) {
    line.append(TwoDigits(t.tm_hour)).push_back(':');
    line.append(TwoDigits(t.tm_min)).push_back(':');
    line.append(TwoDigits(t.tm_sec)).push_back(' ');
  }
  if ((flags & Log::kSourceLocation) && where != nullptr) {
    std::string_view file = where->file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file).push_back(':');
    line.append(std::to_string(where->line())).append(": ");
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

// Standard error, written directly: the loggers' lines before InitLogger,
// above all a fatal failure of it. One lock keeps its lines from mixing; the
// stream is never closed. A write that fails for good ends the
// copying there.
class StdStream final : public LogWriter {
 public:
  explicit StdStream(int fd) : fd_(fd) {}
  bool Write(std::string_view line) override {
    if (gone_.load(std::memory_order_acquire)) return true;
    MutexLock lock(mu_);
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone_.store(true);
    return true;
  }

 private:
  const int fd_;
  Mutex mu_;  // one write at a time
  std::atomic<bool> gone_{false};
};

const std::shared_ptr<StdStream>& Stderr() {
  static const auto* err = new std::shared_ptr<StdStream>(std::make_shared<StdStream>(2));
  return *err;
}

bool TransientWriteError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOSPC || err == EDQUOT;
}

// Standard output, written by a thread of its own from a bounded queue, so
// that a reader that stops (a hung journal, a paused terminal) never holds up
// a logging thread: Write only queues the line, or drops it and counts it
// when the queue is full. The thread writes each line whole, in order
// (finishing a short write, waiting while a non-blocking pipe is full). A
// write that fails for good (the reader of a pipe went away, the descriptor
// is closed) ends the copying for the rest of the process; the thread then
// says so once in the server log. A fork leaves the child an empty queue and
// starts a new thread there on its first line.
// The thread is woken by the first line after a quiet spell and writes it at
// once; while lines keep coming it then wakes only every kBatchPeriod (or
// when kWakeBytes are waiting, or a flush is asked for) and writes what came
// meanwhile in one go. So a busy server costs it a couple of hundred wake-ups
// and writes a second, not one for every line, and a line reaches standard
// output at most kBatchPeriod after it was logged.
class StdoutQueue final : public LogWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = 4 << 20;
  static constexpr std::chrono::milliseconds kBatchPeriod{5};
  static constexpr size_t kWakeBytes = 64 << 10;

  bool Write(std::string_view line) override {
    if (gone_.load(std::memory_order_acquire)) return true;
    MutexLock lock(mu_);
    if (gone_.load(std::memory_order_relaxed)) return true;
    if (queuedBytes_ + line.size() > kMaxQueuedBytes) {
      metrics::Server().logLinesDropped.Add();
      ++droppedSinceNotice_;
      return true;
    }
    StartLocked();
    queue_.emplace_back(line);
    queuedBytes_ += line.size();
    if (asleep_ || queuedBytes_ >= kWakeBytes) work_.Signal();
    return true;
  }

  // Waits until every line queued so far is written (or dropped because
  // standard output is gone), at most `timeout`; true when it happened.
  bool Flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    if (!queue_.empty()) {
      flushWanted_ = true;  // no waiting for the batch period
      work_.Signal();
    }
    while (!queue_.empty() || writing_) {
      if (!idle_.WaitUntil(mu_, deadline)) return queue_.empty() && !writing_;
    }
    return true;
  }

  static StdoutQueue& Get() {
    static StdoutQueue* const queue = [] {
      auto* q = new StdoutQueue;
      // The lock is taken before a fork and given back after it in the
      // parent: two functions, which the analysis cannot pair.
      pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); },
                     []() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); },
                     [] { Get().AfterForkInChild(); });
      return q;
    }();
    return *queue;
  }

 private:
  StdoutQueue() = default;

  void StartLocked() REQUIRES(mu_) {
    if (running_) return;
    running_ = true;
    std::thread([this] { Loop(); }).detach();
  }

  // In the child of a fork, with mu_ held since before the fork: the thread
  // did not come along, nor should the parent's lines.
  void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
    queue_.clear();
    queuedBytes_ = 0;
    writing_ = false;
    asleep_ = false;
    flushWanted_ = false;
    running_ = false;
    mu_.Unlock();
  }

  void Loop() EXCLUDES(mu_) {
    std::deque<std::string> batch;
    std::string joined;
    bool quiet = true;  // nothing came during the last batch period
    for (;;) {
      uint64_t dropped = 0;
      {
        MutexLock lock(mu_);
        writing_ = false;
        idle_.SignalAll();
        if (!quiet) {
          // Lines came lately: gather for a period before writing again.
          const auto until = std::chrono::steady_clock::now() + kBatchPeriod;
          while (!flushWanted_ && queuedBytes_ < kWakeBytes && work_.WaitUntil(mu_, until)) {
          }
        }
        quiet = queue_.empty();
        if (quiet) {
          asleep_ = true;
          while (queue_.empty()) work_.Wait(mu_);
          asleep_ = false;
        }
        flushWanted_ = false;
        batch.swap(queue_);
        queuedBytes_ = 0;
        writing_ = true;
        dropped = droppedSinceNotice_;
        droppedSinceNotice_ = 0;
      }
      // The batch goes out in one write, each line whole and in order.
      joined.clear();
      for (const std::string& line : batch) joined += line;
      (void)WriteWhole(joined);
      batch.clear();
      if (joined.capacity() > kWakeBytes) std::string().swap(joined);
      if (dropped > 0 && !gone_.load()) {
        WriteWhole(FormatLine("", Log::kDate | Log::kTime, nullptr,
                              FormatMessage("标准输出跟不上，%d 行日志未输出到标准输出 (日志文件中完整保留)",
                                            {static_cast<int64_t>(dropped)})));
      }
      if (gone_.load()) {
        ReportGone();
        MutexLock lock(mu_);
        queue_.clear();
        queuedBytes_ = 0;
      }
    }
  }

  // False once standard output is gone for good.
  bool WriteWhole(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(1, line.data(), line.size());
      if (n > 0) {
        line.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = n < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A full non-blocking pipe: wait until it takes bytes again.
        pollfd ready{1, POLLOUT, 0};
        if (::poll(&ready, 1, 100) < 0 && errno != EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if (TransientWriteError(err)) {
        // A full disk under a file: try again a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      goneError_ = err;
      gone_.store(true, std::memory_order_release);
      return false;
    }
    return true;
  }

  // Says once, in the server log file (on standard error before InitLogger),
  // that standard output is no longer written.
  void ReportGone() {
    if (reported_) return;
    reported_ = true;
    Logger.Printf("标准输出已无法写入（%v），此后日志只写入日志文件",
                Status::FromErrno("write stdout", goneError_));
  }

  Mutex mu_;
  CondVar work_;  // a line was queued
  CondVar idle_;  // the queue was written out
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  uint64_t droppedSinceNotice_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;  // the thread holds a batch
  bool asleep_ GUARDED_BY(mu_) = false;   // the thread waits for a first line
  bool flushWanted_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::atomic<bool> gone_{false};
  // The writing thread's own.
  int goneError_ = 0;
  bool reported_ = false;
};

const std::shared_ptr<LogWriter>& Stdout() {
  static const auto* out = new std::shared_ptr<LogWriter>(
      std::shared_ptr<LogWriter>(&StdoutQueue::Get(), [](LogWriter*) {}));
  return *out;
}

// Standard output's queue first, then the file: the file gets every line.
class MultiWriter final : public LogWriter {
 public:
  MultiWriter(std::shared_ptr<LogWriter> first, std::shared_ptr<LogWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  bool Write(std::string_view line) override {
    if (!first_->Write(line)) return false;
    return second_->Write(line);
  }

 private:
  const std::shared_ptr<LogWriter> first_;
  const std::shared_ptr<LogWriter> second_;
};


std::string LocalDate(const tm& t) {
  return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace

// A log file opened for appending. Close() may come while other threads still
// hold the object: their writes then fail, and the closed descriptor is never
// written again. The descriptor is also closed when the last owner goes.
// A write that fails (a full disk, an I/O error) is counted; the first
// failure after a good write is said on standard output, and so is the first
// good write after failures, which also leaves a line in the file. The part
// of a line that a short write left is cut off again, so that the file holds
// whole lines only.
class LogFile final : public LogWriter {
 public:
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Status::FromErrno("open " + path, errno);
    return std::make_shared<LogFile>(fd, path);
  }
  LogFile(int fd, std::string path) : path_(std::move(path)), fd_(fd) {}

  bool Write(std::string_view line) override {
    MutexLock lock(mu_);
    if (!fd_) return false;
    if (failedLines_ > 0) {
      // The recovery line goes first; it is also the test whether the file
      // takes lines again.
      const std::string text = FormatMessage("日志文件 %s 已恢复写入，其间 %d 行未能写入",
                                             {path_, failedLines_});
      if (Append(FormatLine("", Log::kDate | Log::kTime, nullptr, text))) {
        failedLines_ = 0;
        Notice(text);
      }
    }
    if (failedLines_ == 0 && Append(line)) return true;
    const int err = errno;
    metrics::Server().logWriteFailures.Add();
    if (++failedLines_ == 1) {
      Notice(FormatMessage("日志文件 %s 无法写入（%v），日志行暂时只输出到标准输出",
                           {path_, Status::FromErrno("write", err).message()}));
    }
    return false;
  }
  void Close() {
    MutexLock lock(mu_);
    fd_.reset();
  }

 private:
  // One whole line, or nothing (errno tells why).
  bool Append(std::string_view line) REQUIRES(mu_) {
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : EIO;
      if (written > 0) {
        // Torn: cut the piece off again (appends are ours alone, under mu_).
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end >= static_cast<off_t>(written)) {
          (void)::ftruncate(fd_.get(), end - static_cast<off_t>(written));
        }
      }
      errno = err;
      return false;
    }
    return true;
  }
  // A line on standard output, whatever is copied there otherwise.
  static void Notice(std::string_view text) {
    (void)Stdout()->Write(FormatLine("", Log::kDate | Log::kTime, nullptr, text));
  }

  const std::string path_;
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);  // empty once closed
  int64_t failedLines_ GUARDED_BY(mu_) = 0;  // since the last good write
};

namespace {
// Held by InitLogger and CloseLogger for their whole run.
Mutex initMutex;
std::atomic<StdoutCopy> stdoutCopy{StdoutCopy::kAll};
// The current server log file; replaced by InitLogger, closed by CloseLogger.
std::shared_ptr<LogFile> logFile GUARDED_BY(initMutex);
}  // namespace

// Never destroyed: threads that outlive main (the log-limit flusher,
// detached connection threads) may still log while the process exits.
LogRef& Logger = *new LogRef("");
LogRef& TCPDataLogger = *new LogRef("TCP_DATA: ");
LogRef& DefaultLogger = *new LogRef("");

std::string FormatMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    if (format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // %s, %v, %d, %f, %.Nf
    size_t j = i + 1;
    int precision = -1;
    if (format[j] == '.') {
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        precision = precision * 10 + (format[j++] - '0');
    }
    if (j >= format.size() || next == args.end()) {
      out.push_back(c);
      continue;
    }
    char verb = format[j];
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'f') {
      out.push_back(c);
      continue;
    }
    const LogArg& arg = *next++;
    if (const auto* text = std::get_if<std::string_view>(&arg)) {
      out.append(*text);
    } else if (const auto* integer = std::get_if<int64_t>(&arg)) {
      out.append(std::to_string(*integer));
    } else {
      double v = std::get<double>(arg);
      if (verb == 'f')
        out.append(fmt::format("{:.{}f}", v, precision < 0 ? 6 : precision));
      else
        out.append(fmt::format("{}", v));
    }
    i = j;
  }
  return out;
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += "\\u00";  // a C1 control, such as NEL
      out += kHex[next(1) >> 4];
      out += kHex[next(1) & 0xf];
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Log::State {
  Mutex mu;  // the output lock
  std::shared_ptr<LogWriter> out GUARDED_BY(mu);
  const std::string prefix;
};

Log::Log(std::shared_ptr<LogWriter> out, std::string prefix, int flags)
    : state_(new State{{}, std::move(out), std::move(prefix)}), flags_(flags) {}

Log::~Log() = default;

void Log::SetOutput(std::shared_ptr<LogWriter> out) {
  MutexLock lock(state_->mu);
  state_->out = std::move(out);
}

void Log::Output(const std::source_location& where, std::string_view message) {
  const std::string line = FormatLine(state_->prefix, flags_.load(), &where, message);
  MutexLock lock(state_->mu);
  (void)state_->out->Write(line);
}

void Log::ExitNow() {
  // The fatal line (and what came before it) reaches standard output first.
  (void)FlushStandardOutput(std::chrono::seconds(2));
  std::_Exit(1);
}

LogRef::LogRef(std::string prefix)
    : log_(std::make_shared<Log>(Stderr(), std::move(prefix), Log::kDate | Log::kTime)) {}

void WriteStandardOutput(std::string_view text) { (void)Stdout()->Write(text); }

bool FlushStandardOutput(std::chrono::milliseconds timeout) {
  return StdoutQueue::Get().Flush(timeout);
}

namespace {
Status MakeLogDirectory(const char* dir) {
  if (::mkdir(dir, 0755) == 0) return Status::Ok();
  int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    err = ENOTDIR;
  }
  return Status::FromErrno(std::string("mkdir ") + dir, err);
}
}  // namespace

namespace {
Status InitLoggerLocked() REQUIRES(initMutex) {
  static constexpr char kLogsDir[] = "logs";

  if (Status err = MakeLogDirectory(kLogsDir); !err.ok()) return err.Wrap("创建日志目录失败: ");

  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  const std::string today = LocalDate(t);

  auto serverFile = LogFile::Open(std::string(kLogsDir) + "/server_" + today + ".log");
  if (!serverFile.ok()) return serverFile.status().Wrap("打开日志文件失败: ");
  logFile = serverFile.value();

  const StdoutCopy copy = stdoutCopy.load();
  std::shared_ptr<LogWriter> multiWriter = logFile;
  if (copy != StdoutCopy::kNone) multiWriter = std::make_shared<MultiWriter>(Stdout(), logFile);
  auto serverLogger =
      std::make_shared<Log>(multiWriter, "", Log::kDate | Log::kTime | Log::kSourceLocation);
  Logger.store(serverLogger);

  auto tcpFile = LogFile::Open(std::string(kLogsDir) + "/tcp_data_" + today + ".log");
  if (!tcpFile.ok()) return tcpFile.status().Wrap("打开TCP数据日志文件失败: ");
  std::shared_ptr<LogWriter> tcpDataMultiWriter = tcpFile.value();
  if (copy == StdoutCopy::kAll) {
    tcpDataMultiWriter = std::make_shared<MultiWriter>(Stdout(), tcpFile.value());
  }
  TCPDataLogger.store(std::make_shared<Log>(tcpDataMultiWriter, "TCP_DATA: ", Log::kDate | Log::kTime));
  // The default logger keeps its Log and changes its destination in place,
  // under the Log's output lock: a line being written finishes at the old
  // destination, so none reaches a file that the rotation closes next.
  const std::shared_ptr<Log> defaultLog = DefaultLogger.load();
  defaultLog->SetOutput(multiWriter);
  defaultLog->SetFlags(Log::kDate | Log::kTime | Log::kSourceLocation);

  serverLogger->Println("日志系统初始化完成");
  return Status::Ok();
}
}  // namespace

Result<StdoutCopy> ParseStdoutCopy(const char* value) {
  const std::string_view v = value ? value : "";
  if (v.empty() || v == "all") return StdoutCopy::kAll;
  if (v == "server") return StdoutCopy::kServer;
  if (v == "none") return StdoutCopy::kNone;
  return Status::Error("VANTREL_LOG_STDOUT 不是有效的取值: \"" + std::string(v) +
                       "\" (应为 all、server 或 none)");
}

void SetStdoutCopy(StdoutCopy copy) { stdoutCopy.store(copy); }

Status InitLogger() {
  MutexLock lock(initMutex);
  return InitLoggerLocked();
}

Status ReopenLogger() {
  MutexLock lock(initMutex);
  const std::shared_ptr<LogFile> old = logFile;
  Status status = InitLoggerLocked();
  if (old) old->Close();
  return status;
}

void CloseLogger() {
  MutexLock lock(initMutex);
  if (logFile) logFile->Close();
}
