#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "unique_fd.h"

// A destination for finished lines: one call writes one whole line.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // True when the whole line was written in one write.
  virtual bool Write(std::string_view line) = 0;
};

namespace {

// Standard output or standard error. One lock per stream keeps the lines of
// all loggers (and the banner) from mixing; the stream is never closed.
// A write that fails for good (the reader of a pipe went away, the descriptor
// is closed) ends the copying to this stream for the rest of the process: the
// log files must not lose their lines because nobody reads standard output.
class StdStream final : public LogWriter {
 public:
  explicit StdStream(int fd) : fd_(fd) {}
  // True when the line was written whole, or the stream is gone for good and
  // so stands in nobody's way; false for a failure that may pass (a full
  // non-blocking pipe, a short write), after which the caller drops the line.
  bool Write(std::string_view line) override {
    if (gone_.load(std::memory_order_acquire)) return true;
    MutexLock lock(mu_);
    if (gone_.load(std::memory_order_relaxed)) return true;
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n >= 0 || Transient(errno)) return false;
    goneError_ = errno;
    gone_.store(true, std::memory_order_release);
    noticeDue_.store(true, std::memory_order_release);
    return true;
  }
  // The error that ended the copying, once: the first caller after it gets
  // it, every later call (and every call before it) gets 0.
  int TakeGoneNotice() {
    if (!noticeDue_.load(std::memory_order_acquire) || !noticeDue_.exchange(false)) return 0;
    MutexLock lock(mu_);
    return goneError_;
  }

 private:
  static bool Transient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOSPC || err == EDQUOT;
  }
  const int fd_;
  Mutex mu_;  // one write at a time
  int goneError_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> gone_{false};
  std::atomic<bool> noticeDue_{false};
};

const std::shared_ptr<StdStream>& Stdout() {
  static const auto* out = new std::shared_ptr<StdStream>(std::make_shared<StdStream>(1));
  return *out;
}
const std::shared_ptr<StdStream>& Stderr() {
  static const auto* err = new std::shared_ptr<StdStream>(std::make_shared<StdStream>(2));
  return *err;
}

// Says once, in the server log file, that standard output is no longer
// written. Waits for a server logger: before one exists nothing is said yet.
void ReportStandardOutputGone() {
  std::shared_ptr<Log> log = Logger.load();
  if (!log) return;
  if (int err = Stdout()->TakeGoneNotice(); err != 0) {
    log->Printf("标准输出已无法写入（%v），此后日志只写入日志文件",
                Status::FromErrno("write stdout", err));
  }
}

// Standard output first; the file only when that write was whole.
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

std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

std::string LocalDate(const tm& t) {
  return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace

// A log file opened for appending. Close() may come while other threads still
// hold the object: their writes then fail, and the closed descriptor is never
// written again. The descriptor is also closed when the last owner goes.
class LogFile final : public LogWriter {
 public:
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Status::FromErrno("open " + path, errno);
    return std::make_shared<LogFile>(fd);
  }
  explicit LogFile(int fd) : fd_(fd) {}

  bool Write(std::string_view line) override {
    MutexLock lock(mu_);
    if (!fd_) return false;
    ssize_t n = ::write(fd_.get(), line.data(), line.size());
    return n == static_cast<ssize_t>(line.size());
  }
  void Close() {
    MutexLock lock(mu_);
    fd_.reset();
  }

 private:
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);  // empty once closed
};

namespace {
// Held by InitLogger and CloseLogger for their whole run.
Mutex initMutex;
}  // namespace

LogRef Logger;
LogRef TCPDataLogger;
std::shared_ptr<LogFile> logFile GUARDED_BY(initMutex);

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
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  const int flags = flags_.load();

  std::string line;
  line.reserve(state_->prefix.size() + 40 + message.size());
  line.append(state_->prefix);
  if (flags & kDate) {
    line.append(fmt::format("{:04d}/", t.tm_year + 1900));
    line.append(TwoDigits(t.tm_mon + 1)).push_back('/');
    line.append(TwoDigits(t.tm_mday)).push_back(' ');
  }
  if (flags & kTime) {
    line.append(TwoDigits(t.tm_hour)).push_back(':');
    line.append(TwoDigits(t.tm_min)).push_back(':');
    line.append(TwoDigits(t.tm_sec)).push_back(' ');
  }
  if (flags & kSourceLocation) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file).push_back(':');
    line.append(std::to_string(where.line())).append(": ");
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  {
    MutexLock lock(state_->mu);
    (void)state_->out->Write(line);
  }
  ReportStandardOutputGone();
}

void Log::ExitNow() { std::_Exit(1); }

Log& DefaultLogger() {
  static Log* const log = new Log(Stderr(), "", Log::kDate | Log::kTime);
  return *log;
}

void WriteStandardOutput(std::string_view text) {
  (void)Stdout()->Write(text);
  ReportStandardOutputGone();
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

  auto multiWriter = std::make_shared<MultiWriter>(Stdout(), logFile);
  auto serverLogger =
      std::make_shared<Log>(multiWriter, "", Log::kDate | Log::kTime | Log::kSourceLocation);
  Logger.store(serverLogger);

  auto tcpFile = LogFile::Open(std::string(kLogsDir) + "/tcp_data_" + today + ".log");
  if (!tcpFile.ok()) return tcpFile.status().Wrap("打开TCP数据日志文件失败: ");
  auto tcpDataMultiWriter = std::make_shared<MultiWriter>(Stdout(), tcpFile.value());
  TCPDataLogger.store(std::make_shared<Log>(tcpDataMultiWriter, "TCP_DATA: ", Log::kDate | Log::kTime));

  DefaultLogger().SetOutput(multiWriter);
  DefaultLogger().SetFlags(Log::kDate | Log::kTime | Log::kSourceLocation);

  serverLogger->Println("日志系统初始化完成");
  return Status::Ok();
}
}  // namespace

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
