/*
 * Works out the HTTP port's limits from settings text and the open-file limit. LoadHttpLimits
 * copies the defaults into locals, lets each variable that is set overwrite its local through one
 * parsing helper, and checks both connection counts against the descriptors left over before it
 * fills in the result. The first bad setting ends the load with an error.
 */
#include "http_limits.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "listener.h"

size_t DefaultMaxConnections(int64_t openFileLimit) {
  // A limit of 40 gives 10, raised to 16; 1000 gives 250; 65536 gives 16384, cut to 1024.
  return static_cast<size_t>(std::clamp<int64_t>(openFileLimit / 4, 16, 1024));
}

Result<HttpLimits> LoadHttpLimits(const std::function<const char*(const char*)>& getenv,
                                  int64_t openFileLimit) {
  HttpLimits limits;
  limits.maxConnections = DefaultMaxConnections(openFileLimit);
  // A whole number from `least` up, or the default when unset or empty.
  const auto read = [&](const char* name, const char* what, int64_t& value,
                        int64_t least = 1) -> Status {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return Status::Ok();
    const std::string_view t(text);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end test rejects trailing text such as "10s". On failure `value` keeps what it had.
    if (ec != std::errc() || end != t.data() + t.size() || v < least) {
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
  int64_t bodyRate = limits.minBodyRate;
  int64_t probes = static_cast<int64_t>(limits.probeReserve);
  if (Status s = read("VANTREL_HTTP_MIN_BODY_RATE", "字节速率", bodyRate, 0); !s.ok()) return s;
  if (Status s = read("VANTREL_HTTP_PROBE_RESERVE", "连接数", probes, 0); !s.ok()) return s;
  // The devices keep a quarter of the descriptors, the store and the logs
  // their reserve; the HTTP places must fit in the rest.
  const int64_t devices = openFileLimit / 4;
  // The default cap is checked too, so a small limit can fail with no variable set: at 16 the cap
  // is 16, but only 12 descriptors remain after the devices' share.
  const int64_t kept = DescriptorReserveUnder(openFileLimit);
  const int64_t room = openFileLimit - devices - kept;
  // Subtracting instead of adding the two counts avoids overflow when both are huge. With room for
  // 700 and 690 connections, up to 10 probe places fit.
  if (connections > room || probes > room - connections) {
    return Status::Error("VANTREL_HTTP_MAX_CONNECTIONS (" + std::to_string(connections) +
                         ") 加 VANTREL_HTTP_PROBE_RESERVE (" + std::to_string(probes) +
                         ") 超出打开文件数上限 " + std::to_string(openFileLimit) +
                         " 所能容纳的: 为设备保留 " + std::to_string(devices) +
                         " 个、为数据库和日志保留 " + std::to_string(kept) +
                         " 个文件描述符后, HTTP 最多 " + std::to_string(std::max<int64_t>(room, 0)) +
                         " 个连接");
  }
  limits.minBodyRate = bodyRate;
  // The helper refused negative numbers, so the casts to size_t keep the values.
  limits.probeReserve = static_cast<size_t>(probes);
  // Beyond a year a time-out means none; the clamp keeps the clock's sums
  // from overflowing.
  constexpr int64_t kLongest = 366 * 86400;
  limits.maxConnections = static_cast<size_t>(connections);
  limits.idleTimeout = std::chrono::seconds(std::min(idle, kLongest));
  limits.headerTimeout = std::chrono::seconds(std::min(header, kLongest));
  return limits;
}
