// The JSON writer of the HTTP interface: compact text, records in declaration
// order, maps sorted by name, shortest round-trip numbers, RFC 3339 times and
// HTML-safe string escapes. Pure functions over caller-owned values; any thread.
// A value that JSON cannot hold (NaN, an infinity, a year outside 0..9999)
// fails the whole encoding with an error value and no partial text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "types.h"

// Appends `text` as a quoted JSON string. Never fails: bytes that are not
// valid UTF-8 become \ufffd, one per byte.
void AppendJsonString(std::string& out, std::string_view text);
// Appends the shortest decimal text that reads back as `value` (plain
// notation for 1e-6 <= |value| < 1e21 and zero, else d.ddde±x).
// Fails for NaN and infinities, appending nothing.
Status AppendJsonDouble(std::string& out, double value);
// Appends `t` as a quoted RFC 3339 text with the fraction trimmed and Z for a
// zero offset. Fails for a year outside 0..9999 or an offset of a day or more.
Status AppendJsonDateTime(std::string& out, const DateTime& t);
void AppendJsonInt(std::string& out, int64_t value);
// Appends whole thousandths as the number they stand for, byte for byte the
// text AppendJsonDouble gives for thousandths / 1000.0 ("0.123", "-1.5",
// "2"), in integer arithmetic for the 15 digits every stored value has.
void AppendJsonThousandths(std::string& out, int64_t thousandths);

// The same for values that may be unset: null when nullopt.
void AppendJsonOptionalInt(std::string& out, const std::optional<int64_t>& value);
void AppendJsonOptionalString(std::string& out, const std::optional<std::string>& text);
Status AppendJsonOptionalDouble(std::string& out, const std::optional<double>& value);
Status AppendJsonOptionalDateTime(std::string& out, const std::optional<DateTime>& t);

// A whole body: `items` as an array ([] when empty) and a line feed, each
// item written by `append(out, item)`, which returns a Status; the first
// failure fails the body.
template <typename T, typename Append>
Result<std::string> EncodeJsonArray(const std::vector<T>& items, Append append) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    if (Status s = append(out, item); !s.ok()) return s;
  }
  out += "]\n";
  return out;
}

namespace json_internal {
// AppendJsonDouble without its fast path for whole thousandths (for tests).
Status AppendShortestDouble(std::string& out, double value);
}  // namespace json_internal

// Whole bodies: one JSON value and a line feed. No list at all (the store
// found no row) is written as null, an empty list as []; the clients body is
// always a list. The readings body is built in this thread's answer buffer
// (answer_buffer.h): hand it back with KeepAnswerBuffer once it is sent.
Result<std::string> EncodeSensorDataJSON(const std::optional<std::vector<SensorData>>& data);
Result<std::string> EncodeSensorIDsJSON(const std::optional<std::vector<int64_t>>& ids);
Result<std::string> EncodeClientsJSON(const std::vector<ClientSnapshotEntry>& clients);
// A sensor's series: one object per bucket with "start", "end", "count" and
// "x", "y", "z", each {"first","min","max","last","avg"}, then "change" (each
// axis's change since the baseline, {"x","y","z"}, or null), "axis" (the axis
// of the largest change, "x", "y" or "z", or null) and "rate_per_day"
// ({"x","y","z"} in axis units per day, or null): see movement.h.
Result<std::string> EncodeSeriesJSON(const std::optional<std::vector<SeriesBucket>>& buckets);
