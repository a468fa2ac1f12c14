// The three loggers, the day's two log files under logs/ and the copy of the
// log lines to standard output (a queue and a thread of its own).
// Any thread may log through any logger at any time. Logger and TCPDataLogger
// are replaced by InitLogger (at start-up and at every local midnight) through
// a LogRef each (a pointer behind a mutex); a writer loads the pointer once and
// keeps it for its line. DefaultLogger's Log is switched in place. InitLogger and CloseLogger never run at the same time
// (one lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "mutex.h"
#include "status.h"

// One argument of a printf-style message: "%s" takes a text, "%d" an integer,
// "%.3f" (any precision, or "%f") a double, "%v" any of these or an error
// value in its default form; "%%" is a percent sign.
using LogArg = std::variant<int64_t, double, std::string_view>;

// Formats `format` with the conventions of the service's messages: %s, %v,
// %d, %.3f and %%. Never fails: a missing argument is left as the directive.
// Unchecked: the loggers and Sprintf take checked formats (LogFormat below).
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

// What an argument is, for checking it against its directive.
enum class ArgKind { kText, kInteger, kDouble, kError, kUnsupported };

template <typename T>
constexpr ArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Status>) {
    return ArgKind::kError;
  } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char> ||
                       std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char> ||
                       std::is_same_v<U, wchar_t> || std::is_same_v<U, char8_t> ||
                       std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t>) {
    return ArgKind::kUnsupported;  // would print as a number
  } else if constexpr (std::is_integral_v<U>) {
    return ArgKind::kInteger;
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgKind::kDouble;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return ArgKind::kText;
  } else {
    return ArgKind::kUnsupported;
  }
}

enum class FormatProblem {
  kNone,
  kUnknownDirective,  // "%" not followed by s, v, d, f, .<digits>f or %
  kMissingArgument,
  kExtraArgument,
  kNotText,     // %s given something other than a text
  kNotInteger,  // %d given something other than an integer
  kNotDouble,   // %f given something other than a floating-point number
  kUnsupportedArgument,
};

// Reads `format` the way FormatMessage does and checks each directive
// against the argument in its place.
constexpr FormatProblem CheckFormat(std::string_view format, const ArgKind* kinds, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (kinds[k] == ArgKind::kUnsupported) return FormatProblem::kUnsupportedArgument;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) return FormatProblem::kUnknownDirective;
    if (format[i] == '%') continue;
    bool precision = false;
    if (format[i] == '.') {
      size_t digits = ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
      if (i == digits || i == format.size() || format[i] != 'f')
        return FormatProblem::kUnknownDirective;
      precision = true;
    }
    const char verb = format[i];
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'f')
      return FormatProblem::kUnknownDirective;
    if (next == count) return FormatProblem::kMissingArgument;
    const ArgKind kind = kinds[next++];
    if (verb == 's' && kind != ArgKind::kText) return FormatProblem::kNotText;
    if (verb == 'd' && kind != ArgKind::kInteger) return FormatProblem::kNotInteger;
    if ((verb == 'f' || precision) && kind != ArgKind::kDouble) return FormatProblem::kNotDouble;
  }
  return next == count ? FormatProblem::kNone : FormatProblem::kExtraArgument;
}

template <typename... Args>
constexpr FormatProblem CheckFormatFor(std::string_view format) {
  constexpr ArgKind kinds[sizeof...(Args) + 1] = {KindOf<Args>()..., ArgKind::kText};
  return CheckFormat(format, kinds, sizeof...(Args));
}

// Never defined: a failed check calls one of these while the compiler
// evaluates the format, which stops the build with the name in the error.
void LogFormatHasAnUnknownDirective();
void LogFormatHasMoreDirectivesThanArguments();
void LogFormatHasMoreArgumentsThanDirectives();
void LogFormatPercentSNeedsAText();
void LogFormatPercentDNeedsAnInteger();
void LogFormatPercentFNeedsADouble();
void LogFormatArgumentTypeCannotBeLogged();

consteval void Require(FormatProblem problem) {
  switch (problem) {
    case FormatProblem::kNone: return;
    case FormatProblem::kUnknownDirective: LogFormatHasAnUnknownDirective(); return;
    case FormatProblem::kMissingArgument: LogFormatHasMoreDirectivesThanArguments(); return;
    case FormatProblem::kExtraArgument: LogFormatHasMoreArgumentsThanDirectives(); return;
    case FormatProblem::kNotText: LogFormatPercentSNeedsAText(); return;
    case FormatProblem::kNotInteger: LogFormatPercentDNeedsAnInteger(); return;
    case FormatProblem::kNotDouble: LogFormatPercentFNeedsADouble(); return;
    case FormatProblem::kUnsupportedArgument: LogFormatArgumentTypeCannotBeLogged(); return;
  }
}

// A format text checked at compile time against the types Args, kept to be
// logged later (a handler's failure format, for example).
template <typename... Args>
class CheckedFormatText {
 public:
  consteval CheckedFormatText(const char* text) : text_(text) {  // NOLINT: implicit by design
    Require(CheckFormatFor<Args...>(text_));
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A checked format text together with the place in our code that logs it.
template <typename... Args>
class CheckedLogFormat {
 public:
  consteval CheckedLogFormat(  // NOLINT: implicit by design
      const char* text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {
    Require(CheckFormatFor<Args...>(text_));
  }
  // A kept format, logged from here.
  CheckedLogFormat(  // NOLINT: implicit by design
      CheckedFormatText<Args...> text,
      std::source_location where = std::source_location::current())
      : text_(text.text()), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};
}  // namespace logger_internal

// The format parameter of the logging functions: a string literal whose
// directives must fit the arguments that follow it (checked by the compiler;
// a wrong directive, a missing or extra argument or a wrong type does not
// build). Args are taken from the arguments, not from the format.
template <typename... Args>
using LogFormat = logger_internal::CheckedLogFormat<std::type_identity_t<Args>...>;
// A checked format to be kept in a variable and logged later.
template <typename... Args>
using LogFormatText = logger_internal::CheckedFormatText<std::type_identity_t<Args>...>;

// Builds a message text the way the loggers do (for error values).
template <typename... Args>
std::string Sprintf(LogFormat<Args...> format, const Args&... args) {
  return FormatMessage(format.text(), {logger_internal::ToLogArg(args)...});
}

// `text` fit for one log line, for values that come from HTTP clients (query
// parameters, paths, header texts): control characters become escapes ("\n",
// "\r", "\t", "\x1b", C1 controls and U+2028/U+2029 as "\u0085"), and a
// backslash is doubled so that an escape cannot be forged; all else, invalid
// UTF-8 included, stays as it is. Devices' raw chunks are logged verbatim.
std::string EscapeForLog(std::string_view text);

// A plain text together with the place in our code that logs it.
struct LogText {
  LogText(const char* text, std::source_location where = std::source_location::current())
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
  void Printf(LogFormat<Args...> format, const Args&... args) {
    Output(format.where(), FormatMessage(format.text(), {logger_internal::ToLogArg(args)...}));
  }
  // A plain line: the text followed by a line feed.
  void Println(LogText text) { Output(text.where, std::string(text.text) + "\n"); }
  // A formatted line, then the process ends at once with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(LogFormat<Args...> format, const Args&... args) {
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

// The three loggers, and the one way to log: `Logger.Printf(...)`,
// `TCPDataLogger.Printf(...)`, `DefaultLogger.Fatalf(...)` (Printf, Println and
// Fatalf on each). `Logger` is the server logger, `TCPDataLogger` the TCP data
// logger ("TCP_DATA: " before each line), `DefaultLogger` the logger of the
// HTTP handlers, of fatal errors and of a failed rotation. Each starts on
// standard error with date and time, so a line logged before InitLogger still
// reaches someone. InitLogger replaces the server and TCP data loggers as it
// opens their files; the default logger keeps its one Log, which InitLogger
// points at the server logger's destination (in place, under the Log's
// output lock) once both files are open, so a failure of InitLogger is
// reported on standard error.
//
// A logger reference that InitLogger replaces while other threads write:
// load() hands out a copy, store() publishes a new logger in one step and lets
// go of the old one outside the lock (its last holder closes its file). A lock
// rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends that load with a
// relaxed unlock, so its read of the pointer races with the next store.
class LogRef {
 public:
  // Starts as standard error with date and time, each line after `prefix`.
  explicit LogRef(std::string prefix);

  // Never empty.
  std::shared_ptr<Log> load() const {
    MutexLock lock(mu_);
    return log_;
  }
  void store(std::shared_ptr<Log> log) {
    {
      MutexLock lock(mu_);
      log_.swap(log);
    }
  }

  // A formatted line; a line feed is added unless the message ends with one.
  template <typename... Args>
  void Printf(LogFormat<Args...> format, const Args&... args) const {
    load()->Printf(format, args...);
  }
  // A plain line: the text followed by a line feed.
  void Println(LogText text) const { load()->Println(text); }
  // A formatted line, then the process ends at once with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(LogFormat<Args...> format, const Args&... args) const {
    load()->Fatalf(format, args...);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<Log> log_ GUARDED_BY(mu_);
};

extern LogRef& Logger;
extern LogRef& TCPDataLogger;
extern LogRef& DefaultLogger;

// Creates logs/, opens the day's two files (appending) and builds the loggers.
// Errors: "创建日志目录失败: ...", "打开日志文件失败: ...", "打开TCP数据日志文件失败: ...".
Status InitLogger();
// InitLogger, then closes the server log file that was in use before: the
// new files are open and every logger is switched to them before the old file
// closes, so no line written meanwhile misses a file. A failure leaves what
// InitLogger leaves, with the old server log file closed all the same. The
// daily rotation and a reopen on request (after the files were moved away)
// both run this.
Status ReopenLogger();
// Closes the current server log file; later writes to it fail silently.
void CloseLogger();

// What of the log lines is copied to standard output (VANTREL_LOG_STDOUT):
// every line ("all", the default), the server and default loggers' lines
// but not the TCP data lines ("server"), or none ("none"). The files get
// every line in each case.
enum class StdoutCopy { kAll, kServer, kNone };
// Unset or empty is "all"; anything but the three names is an error naming
// the setting.
Result<StdoutCopy> ParseStdoutCopy(const char* value);
// Takes effect at the next InitLogger; call it before the first.
void SetStdoutCopy(StdoutCopy copy);

// Queues text for standard output, ordered with the log lines copied there
// (banner and start lines, which carry no header and reach no log file).
// Standard output is written by a thread of its own from a bounded queue
// (4 MiB): a line that finds it full is dropped and counted
// (vantrel_log_lines_dropped_total), and a reader that stops holds up no
// logging thread.
void WriteStandardOutput(std::string_view text);
// Waits until every line queued for standard output so far has been written,
// at most `timeout`; true when it was. Before a deliberate exit (a fatal line
// does this itself).
bool FlushStandardOutput(std::chrono::milliseconds timeout = std::chrono::seconds(2));
