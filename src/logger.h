// The three loggers and the day's two log files under logs/.
// Any thread may log through any logger at any time. Logger and TCPDataLogger
// are replaced by InitLogger (at start-up and at every local midnight) through
// one atomic store each; a writer loads the pointer once and keeps it for its
// line. InitLogger and CloseLogger never run at the same time (one lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "status.h"

// One argument of a printf-style message: "%s"/"%v" take text (or any value in
// its default form), "%d" an integer, "%.3f" a double.
using LogArg = std::variant<int64_t, double, std::string_view>;

// Formats `format` with the conventions of the service's messages: %s, %v,
// %d, %.3f and %%. Never fails: a missing argument is left as the directive.
std::string FormatMessage(std::string_view format, std::initializer_list<LogArg> args);

namespace logger_internal {
inline LogArg ToLogArg(const Status& s) { return std::string_view(s.message()); }
inline LogArg ToLogArg(const std::string& s) { return std::string_view(s); }
inline LogArg ToLogArg(std::string_view s) { return s; }
inline LogArg ToLogArg(const char* s) { return std::string_view(s); }
inline LogArg ToLogArg(double v) { return v; }
template <typename T>
  requires std::is_integral_v<T>
LogArg ToLogArg(T v) {
  return static_cast<int64_t>(v);
}
}  // namespace logger_internal

// Builds a message text the way the loggers do (for error values).
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatMessage(format, {logger_internal::ToLogArg(args)...});
}

// A format text together with the place in our code that logs it.
struct LogFormat {
  LogFormat(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class LogWriter;
class LogFile;

class Log {
 public:
  enum Flags : int { kDate = 1, kTime = 2, kSourceLocation = 4 };

  Log(std::shared_ptr<LogWriter> out, std::string prefix, int flags);
  ~Log();

  // A formatted line; a line feed is added unless the message ends with one.
  template <typename... Args>
  void Printf(LogFormat format, const Args&... args) {
    Output(format.where, FormatMessage(format.text, {logger_internal::ToLogArg(args)...}));
  }
  // A plain line: the text followed by a line feed.
  void Println(LogFormat text) { Output(text.where, std::string(text.text) + "\n"); }
  // A formatted line, then the process ends at once with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(LogFormat format, const Args&... args) {
    Printf(format, args...);
    ExitNow();
  }

  // Switches the destination; a line being written finishes at the old one.
  void SetOutput(std::shared_ptr<LogWriter> out);
  void SetFlags(int flags) { flags_.store(flags); }
  int flags() const { return flags_.load(); }

  // Writes one finished message with the header this logger carries.
  void Output(const std::source_location& where, std::string_view message);

 private:
  [[noreturn]] static void ExitNow();
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<int> flags_;
};

// The server logger and the TCP data logger; empty until InitLogger succeeds.
// A logger reference that InitLogger replaces while other threads write:
// load() hands out a copy, store() publishes a new logger in one step and lets
// go of the old one outside the lock (its last holder closes its file). A lock
// rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends that load with a
// relaxed unlock, so its read of the pointer races with the next store.
class LogRef {
 public:
  std::shared_ptr<Log> load() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void store(std::shared_ptr<Log> log) {
    {
      std::lock_guard lock(mu_);
      log_.swap(log);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Log> log_;  // guarded by mu_
};

extern LogRef Logger;
extern LogRef TCPDataLogger;
// The current server log file; replaced by InitLogger, closed by CloseLogger.
extern std::shared_ptr<LogFile> logFile;

// The process-wide default logger: standard error with date and time until
// InitLogger switches it to the server logger's destination.
Log& DefaultLogger();

// Creates logs/, opens the day's two files (appending) and builds the loggers.
// Errors: "创建日志目录失败: ...", "打开日志文件失败: ...", "打开TCP数据日志文件失败: ...".
Status InitLogger();
// Closes the current server log file; later writes to it fail silently.
void CloseLogger();

// Writes text to standard output in one write, ordered with the log lines
// (banner and start lines, which carry no header and reach no log file).
void WriteStandardOutput(std::string_view text);
