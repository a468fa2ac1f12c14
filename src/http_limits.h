// What the clients of the HTTP port may hold and how long they may wait, and
// the settings they are read from. Plain values; the loader is a pure
// function of its arguments, callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

// What the clients of the HTTP port may hold, so that no number of them can
// take every thread and descriptor or keep one for ever.
struct HttpLimits {
  // Connections served at once; one more is answered 503 and closed.
  size_t maxConnections = 1024;
  // A connection that begins no request for this long, before its first
  // request or between requests, is closed. A request body being read or an
  // answer being written that moves no byte for this long ends it too.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // A request whose header has not arrived whole this long after its first
  // byte is answered 408 and its connection closed.
  std::chrono::milliseconds headerTimeout = std::chrono::minutes(1);
  // A request body must move at least minBodyRate bytes a second, averaged
  // over bodyRateWindow: a window with fewer ends it with 408 and a close.
  // 0: no such rule (the idle time still bounds a body that stops).
  int64_t minBodyRate = 102;
  std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(10);
  // Places above maxConnections for the probes: when every place below the
  // cap is busy, a new connection takes one of these and may ask only for
  // one of probePaths (anything else gets 503), once.
  size_t probeReserve = 4;
  std::vector<std::string> probePaths = {"/healthz", "/metrics"};
};

// The connection cap for an open-file limit: a quarter of it, at least 16
// and at most 1024.
size_t DefaultMaxConnections(int64_t openFileLimit);

// The limits from VANTREL_HTTP_MAX_CONNECTIONS (default
// DefaultMaxConnections(openFileLimit)), VANTREL_HTTP_IDLE_TIMEOUT (seconds,
// default 300) and VANTREL_HTTP_HEADER_TIMEOUT (seconds, default 60), each a
// whole number above 0, and VANTREL_HTTP_MIN_BODY_RATE (bytes a second,
// default 102) and VANTREL_HTTP_PROBE_RESERVE (default 4), whole numbers from
// 0. Errors name the setting and its text. The connections they allow must
// fit in `openFileLimit` beside the descriptors kept for the devices (a
// quarter of it) and for the store and the logs (DescriptorReserveUnder);
// otherwise the error names the figures.
Result<HttpLimits> LoadHttpLimits(const std::function<const char*(const char*)>& getenv,
                                  int64_t openFileLimit);
