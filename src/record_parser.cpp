// parseData: the reading record "<sensor>:<x>,<y>,<z>" found anywhere in a
// chunk. RE2 in Latin-1 mode treats every byte as one character, so NULs and
// invalid UTF-8 around a record cannot disturb the match, and its \d and \s
// are the ASCII digits and SP HT LF FF CR (no vertical tab).
#include <re2/re2.h>

#include <charconv>
#include <string>
#include <system_error>

#include "record_parser.h"

namespace {

const RE2& RecordPattern() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"((\d+):([-]?\d+\.\d+),\s*([-]?\d+\.\d+),\s*([-]?\d+\.\d+))", options);
  }();
  return *pattern;
}

std::string OutOfRange(const std::string& digits) {
  return "\"" + digits + "\": value out of range";
}

// The record form gives digits only, so the sole failure is a value above
// the int64 maximum.
Status ToSensorID(const std::string& digits, int64_t* out) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    *out = 0;
    return Status::Error(OutOfRange(digits));
  }
  return Status::Ok();
}

// `text` has the form -?\d+\.\d+. from_chars rounds correctly however many
// digits there are, but reports a result that rounds to zero as out of range
// just like one that rounds to infinity; the integer part tells them apart.
Status ToValue(const std::string& text, double* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [stop, ec] = std::from_chars(begin, end, *out, std::chars_format::fixed);
  if (ec == std::errc() && stop == end) return Status::Ok();
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text[0] == '-';
    const size_t point = text.find('.');
    const bool integerPartZero =
        text.find_first_not_of('0', negative ? 1 : 0) == point;  // "-000.0001"
    if (integerPartZero) {
      *out = negative ? -0.0 : 0.0;
      return Status::Ok();
    }
  }
  *out = 0;
  return Status::Error(OutOfRange(text));
}

}  // namespace

ParsedReading parseData(std::string_view data) {
  ParsedReading result;
  std::string id, x, y, z;
  if (!RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), RecordPattern(), &id, &x, &y,
                         &z)) {
    result.err = Status::Error("数据格式不正确: " + std::string(data));
    return result;
  }
  ParsedReading parsed;
  if (Status err = ToSensorID(id, &parsed.sensorID); !err.ok()) {
    result.err = err.Wrap("解析传感器ID失败: ");
    return result;
  }
  if (Status err = ToValue(x, &parsed.x); !err.ok()) {
    result.err = err.Wrap("解析X值失败: ");
    return result;
  }
  if (Status err = ToValue(y, &parsed.y); !err.ok()) {
    result.err = err.Wrap("解析Y值失败: ");
    return result;
  }
  if (Status err = ToValue(z, &parsed.z); !err.ok()) {
    result.err = err.Wrap("解析Z值失败: ");
    return result;
  }
  return parsed;
}
