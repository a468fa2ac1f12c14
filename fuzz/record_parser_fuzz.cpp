// parseData against a second, hand-written reading of the record form: the
// leftmost "<digits>:<x>,<ws>*<y>,<ws>*<z>" with the values -?\d+\.\d+ and
// white space SP HT LF FF CR. The two must agree on whether there is a record,
// on the sensor number (or its range error) and on every value bit for bit,
// strtod being the reference for the nearest double; a chunk without a
// record must fail with the whole chunk quoted, and a failure leaves all
// numbers 0.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "record_parser.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads -?\d+\.\d+ at `pos`; the digits after the point run as far as they go.
std::optional<std::string_view> Value(std::string_view s, size_t& pos) {
  size_t start = pos, p = pos;
  if (p < s.size() && s[p] == '-') ++p;
  size_t digits = p;
  while (p < s.size() && IsDigit(s[p])) ++p;
  if (p == digits || p >= s.size() || s[p] != '.') return std::nullopt;
  ++p;
  size_t fraction = p;
  while (p < s.size() && IsDigit(s[p])) ++p;
  if (p == fraction) return std::nullopt;
  pos = p;
  return s.substr(start, p - start);
}

struct Record {
  std::string_view id, x, y, z;
};

std::optional<Record> RecordAt(std::string_view s, size_t i) {
  size_t p = i;
  while (p < s.size() && IsDigit(s[p])) ++p;
  if (p == i || p >= s.size() || s[p] != ':') return std::nullopt;
  Record r;
  r.id = s.substr(i, p - i);
  ++p;
  std::optional<std::string_view> v[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (p >= s.size() || s[p] != ',') return std::nullopt;
      ++p;
      while (p < s.size() && IsSpace(s[p])) ++p;
    }
    v[k] = Value(s, p);
    if (!v[k]) return std::nullopt;
  }
  r.x = *v[0];
  r.y = *v[1];
  r.z = *v[2];
  return r;
}

std::optional<Record> FirstRecord(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (auto r = RecordAt(s, i)) return r;
  return std::nullopt;
}

// The digits as an int64, or nullopt above its maximum.
std::optional<int64_t> SensorNumber(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (v > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return static_cast<int64_t>(v);
}

// The nearest double, or nullopt when it would exceed the largest finite one.
std::optional<double> Nearest(std::string_view text) {
  std::string copy(text);
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Describe(std::string_view data, const ParsedReading& got) {
  return "chunk: " + Printable(data) + "\ngot: id=" + std::to_string(got.sensorID) +
         " x=" + std::to_string(got.x) + " y=" + std::to_string(got.y) +
         " z=" + std::to_string(got.z) + " err=" + got.err.message();
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  ParsedReading got = parseData(data);
  const std::string detail = Describe(data, got);
  if (!got.err.ok()) {
    FUZZ_CHECK(got.sensorID == 0 && SameBits(got.x, 0.0) && SameBits(got.y, 0.0) &&
                   SameBits(got.z, 0.0),
               detail);
  }

  std::optional<Record> want = FirstRecord(data);
  if (!want) {
    FUZZ_CHECK(got.err.message() == "数据格式不正确: " + std::string(data), detail);
    return 0;
  }
  std::optional<int64_t> id = SensorNumber(want->id);
  if (!id) {
    FUZZ_CHECK(StartsWith(got.err.message(), "解析传感器ID失败: "), detail);
    return 0;
  }
  const char* errors[3] = {"解析X值失败: ", "解析Y值失败: ", "解析Z值失败: "};
  std::string_view texts[3] = {want->x, want->y, want->z};
  double values[3];
  for (int k = 0; k < 3; ++k) {
    std::optional<double> v = Nearest(texts[k]);
    if (!v) {
      FUZZ_CHECK(StartsWith(got.err.message(), errors[k]), detail);
      return 0;
    }
    values[k] = *v;
  }
  FUZZ_CHECK(got.err.ok(), detail);
  FUZZ_CHECK(got.sensorID == *id, detail);
  FUZZ_CHECK(SameBits(got.x, values[0]) && SameBits(got.y, values[1]) &&
                 SameBits(got.z, values[2]),
             detail + "\nwant: x=" + std::string(want->x) + " y=" + std::string(want->y) +
                 " z=" + std::string(want->z));
  return 0;
}
