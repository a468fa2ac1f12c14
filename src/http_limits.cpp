#include "http_limits.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

size_t DefaultMaxConnections(int64_t openFileLimit) {
  return static_cast<size_t>(std::clamp<int64_t>(openFileLimit / 4, 16, 1024));
}

Result<HttpLimits> LoadHttpLimits(const std::function<const char*(const char*)>& getenv,
                                  int64_t openFileLimit) {
  HttpLimits limits;
  limits.maxConnections = DefaultMaxConnections(openFileLimit);
  // A whole number above 0, or the default when unset or empty.
  const auto read = [&](const char* name, const char* what, int64_t& value) -> Status {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return Status::Ok();
    const std::string_view t(text);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v <= 0) {
      return Status::Error(std::string(name) + " 不是有效的" + what + ": \"" + std::string(t) +
                           "\"");
    }
    value = v;
    return Status::Ok();
  };
  int64_t connections = static_cast<int64_t>(limits.maxConnections);
  int64_t idle = std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count();
  int64_t header = std::chrono::duration_cast<std::chrono::seconds>(limits.headerTimeout).count();
  if (Status s = read("VANTREL_HTTP_MAX_CONNECTIONS", "连接数", connections); !s.ok()) return s;
  if (Status s = read("VANTREL_HTTP_IDLE_TIMEOUT", "秒数", idle); !s.ok()) return s;
  if (Status s = read("VANTREL_HTTP_HEADER_TIMEOUT", "秒数", header); !s.ok()) return s;
  // Beyond a year a time-out means none; the clamp keeps the clock's sums
  // from overflowing.
  constexpr int64_t kLongest = 366 * 86400;
  limits.maxConnections = static_cast<size_t>(connections);
  limits.idleTimeout = std::chrono::seconds(std::min(idle, kLongest));
  limits.headerTimeout = std::chrono::seconds(std::min(header, kLongest));
  return limits;
}
