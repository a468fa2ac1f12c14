#include "json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "answer_buffer.h"
#include "movement.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not begin one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
size_t ValidSequenceLength(std::string_view s) {
  // Byte 0 is read without a size check, so `s` must not be empty. Later bytes go through `cont`,
  // which tests the size first, so a sequence cut off by the end of the text counts as invalid.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// `value` (>= 0) in decimal, zero-padded to at least `width` digits.
void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  char* p = buf + sizeof buf;
  // The do loop runs at least once, so 0 still gives one digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (buf + sizeof buf - p < width) *--p = '0';
  out.append(p, buf + sizeof buf - p);
}

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Thousandths below this in magnitude have at most 15 digits: the double
// nearest k / 1000 then has k / 1000 with its trailing zeros dropped as its
// shortest round-trip text, since a shorter decimal would lie at least 1e-15
// of the value away, farther than the neighbouring doubles.
constexpr int64_t kExactThousandths = 1000000000000000;  // 1e15

// k / 1000 in plain decimal, trailing zeros of the fraction dropped ("-1.5",
// "2", "0.123"), for 0 < |k| < kExactThousandths. Writes at `p` and returns
// the end; at most kMaxThousandths bytes.
constexpr size_t kMaxThousandths = 20;
char* WriteThousandthsOf(char* p, int64_t k) {
  const uint64_t magnitude = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  if (k < 0) *p++ = '-';
  uint64_t whole = magnitude / 1000;
  const unsigned frac = static_cast<unsigned>(magnitude % 1000);
  int digits = 1;
  for (uint64_t rest = whole; rest >= 10; rest /= 10) ++digits;
  p += digits;
  char* q = p;
  for (; whole >= 100; whole /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (whole % 100), 2);
  }
  if (whole >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * whole, 2);
  } else {
    q[-1] = static_cast<char>('0' + whole);
  }
  if (frac != 0) {
    // All three digits go out; the end moves past the last that is not 0.
    p[0] = '.';
    p[1] = static_cast<char>('0' + frac / 100);
    std::memcpy(p + 2, kDigitPairs + 2 * (frac % 100), 2);
    p += frac % 10 != 0 ? 4 : frac % 100 != 0 ? 3 : 2;
  }
  return p;
}

// A double that is exactly k / 1000.0 for a non-zero k below
// kExactThousandths (every stored reading) through WriteThousandthsOf;
// nullptr (writing nothing) for any other value.
char* WriteThousandths(char* p, double value) {
  const double scaled = value * 1000.0;
  if (!(std::fabs(scaled) < static_cast<double>(kExactThousandths))) return nullptr;
  // Any rounding serves: the check below is exact and sends a wrong guess to
  // the general path.
  const int64_t k = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (k == 0 || k <= -kExactThousandths || k >= kExactThousandths ||
      static_cast<double>(k) / 1000.0 != value) {
    return nullptr;
  }
  return WriteThousandthsOf(p, k);
}

// WriteDateTime has room for four year digits and two hour digits in the offset, so it depends on
// these limits. The other fields are not checked here.
Status CheckDateTime(const DateTime& t) {
  if (t.year < 0 || t.year > 9999) {
    return Status::Error("时间的年份超出范围 [0,9999]: " + std::to_string(t.year));
  }
  if (std::abs(t.utcOffsetSeconds) >= 24 * 3600) {
    return Status::Error("时区偏移超出范围: " + std::to_string(t.utcOffsetSeconds) + "秒");
  }
  return Status::Ok();
}

// "YYYY-MM-DDTHH:MM:SS" [".fffffffff"] ("Z" | "+HH:MM"), quoted, for a
// value that passed CheckDateTime. At most kMaxDateTime bytes.
constexpr size_t kMaxDateTime = 1 + 19 + 10 + 6 + 1;
char* WriteDateTime(char* p, const DateTime& t) {
  // The last two decimal digits of `v`.
  const auto two = [&p](int v) {
    if (v >= 0) {
      std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
    } else {
      p[0] = static_cast<char>('0' + v / 10 % 10);
      p[1] = static_cast<char>('0' + v % 10);
    }
    p += 2;
  };
  *p++ = '"';
  two(t.year / 100);
  two(t.year % 100);
  *p++ = '-';
  two(t.month);
  *p++ = '-';
  two(t.day);
  *p++ = 'T';
  two(t.hour);
  *p++ = ':';
  two(t.minute);
  *p++ = ':';
  two(t.second);
  if (t.nanosecond != 0) {
    *p++ = '.';
    int ns = t.nanosecond;
    for (int i = 8; i >= 0; --i, ns /= 10) p[i] = static_cast<char>('0' + ns % 10);
    int len = 9;
    while (p[len - 1] == '0') --len;
    p += len;
  }
  if (t.utcOffsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    int minutes = std::abs(t.utcOffsetSeconds) / 60;
    *p++ = t.utcOffsetSeconds < 0 ? '-' : '+';
    two(minutes / 60);
    *p++ = ':';
    two(minutes % 60);
  }
  *p++ = '"';
  return p;
}

constexpr size_t kMaxInt = 20;  // "-9223372036854775808"
// The conversion result needs no error check, since kMaxInt holds the longest int64_t. No
// terminating null is written.
char* WriteInt(char* p, int64_t value) { return std::to_chars(p, p + kMaxInt, value).ptr; }

// N counts the literal's terminating null, which is not copied.
template <size_t N>
char* WriteText(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// The longest shortest-round-trip text in our layout: sign, "0.", five
// zeros and seventeen digits.
constexpr size_t kMaxDouble = 32;
static_assert(kMaxThousandths <= kMaxDouble);
// `status` is set only on the slower path, so it must be OK on entry for the caller's test to mean
// anything. On failure `p` comes back unmoved.
char* WriteDouble(char* p, double value, Status& status) {
  if (char* end = WriteThousandths(p, value)) return end;
  std::string text;
  status = json_internal::AppendShortestDouble(text, value);
  if (!status.ok()) return p;
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = ValidSequenceLength(text.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so a valid character right after a broken one is still kept;
        // every rejected byte gets its own replacement escape.
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      // Escaped so that the text cannot form a tag or an entity when the JSON is placed inside
      // HTML.
      case '&': AppendUnicodeEscape(out, c); break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

Status AppendJsonDouble(std::string& out, double value) {
  char buf[kMaxDouble];
  Status status;
  char* end = WriteDouble(buf, value, status);
  // Nothing is appended on failure, so `out` stays as it was.
  if (status.ok()) out.append(buf, end - buf);
  return status;
}

Status json_internal::AppendShortestDouble(std::string& out, double value) {
  if (std::isnan(value)) return Status::Error("不支持的数值: NaN");
  if (std::isinf(value)) return Status::Error(value > 0 ? "不支持的数值: +Inf" : "不支持的数值: -Inf");
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return Status::Ok();
  }
  // The shortest round-trip digits, as d.ddde±xx; the layout is ours.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return Status::Error("数值无法转换为文本");
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  char digitBuf[24];
  size_t n = 0;
  // Dropping the point leaves bare digits plus an exponent: 1234.5 arrives as 1.2345e+03 and
  // becomes "12345" with exponent 3.
  for (char ch : sci.substr(0, e))
    if (ch != '.') digitBuf[n++] = ch;
  const std::string_view digits(digitBuf, n);
  int exponent = 0;
  std::string_view exp = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);

  if (negative) out += '-';
  const int count = static_cast<int>(n);
  // From 1e-6 up to but not including 1e21 the number is written without an exponent. Digits "15"
  // with exponent -3 give 0.0015, "5" with exponent 2 gives 500, and "12345" with exponent 3 is
  // split after four digits into 1234.5.
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - count), '0');
    } else {
      out += digits.substr(0, exponent + 1);
      out += '.';
      out += digits.substr(exponent + 1);
    }
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    // Width 1 drops the padding that to_chars puts on the exponent, so 1e-07 becomes 1e-7.
    AppendDigits(out, std::abs(exponent), 1);
  }
  return Status::Ok();
}

void AppendJsonThousandths(std::string& out, int64_t thousandths) {
  if (thousandths == 0) {
    out += '0';
  } else if (thousandths > -kExactThousandths && thousandths < kExactThousandths) {
    char buf[kMaxThousandths];
    out.append(buf, WriteThousandthsOf(buf, thousandths) - buf);
  } else {
    // Beyond 15 digits the double nearest k / 1000 has a text of its own.
    (void)json_internal::AppendShortestDouble(out, static_cast<double>(thousandths) / 1000.0);
  }
}

Status AppendJsonDateTime(std::string& out, const DateTime& t) {
  if (Status s = CheckDateTime(t); !s.ok()) return s;
  char buf[kMaxDateTime];
  out.append(buf, WriteDateTime(buf, t) - buf);
  return Status::Ok();
}

void AppendJsonInt(std::string& out, int64_t value) {
  char buf[kMaxInt];
  out.append(buf, WriteInt(buf, value) - buf);
}

void AppendJsonOptionalInt(std::string& out, const std::optional<int64_t>& value) {
  if (value) {
    AppendJsonInt(out, *value);
  } else {
    out += "null";
  }
}

void AppendJsonOptionalString(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    AppendJsonString(out, *text);
  } else {
    out += "null";
  }
}

Status AppendJsonOptionalDouble(std::string& out, const std::optional<double>& value) {
  if (!value) {
    out += "null";
    return Status::Ok();
  }
  return AppendJsonDouble(out, *value);
}

Status AppendJsonOptionalDateTime(std::string& out, const std::optional<DateTime>& t) {
  if (!t) {
    out += "null";
    return Status::Ok();
  }
  return AppendJsonDateTime(out, *t);
}

Result<std::string> EncodeSensorDataJSON(const std::optional<std::vector<SensorData>>& data) {
  if (!data) return std::string("null\n");
  // Rows are laid out in a stack buffer with room for the longest row, then
  // appended to the thread's answer buffer, which is reserved for rows of
  // that length up to the size it keeps.
  constexpr size_t kMaxRow = sizeof "{\"id\":" + kMaxInt + sizeof ",\"sensor_id\":" + kMaxInt +
                             3 * (sizeof ",\"x\":" + kMaxDouble) + sizeof ",\"timestamp\":" +
                             kMaxDateTime + sizeof "},";
  std::string out = TakeAnswerBuffer();
  out.reserve(std::min(data->size() * kMaxRow, kMaxKeptAnswerBuffer) + sizeof "[]\n");
  out += '[';
  // Rows gather in `chunk` and go into `out` a few kilobytes at a time.
  char chunk[16 * kMaxRow];
  char* const chunkEnd = chunk + sizeof chunk;
  char* p = chunk;
  Status s;
  bool first = true;
  for (const SensorData& d : *data) {
    if (chunkEnd - p < static_cast<ptrdiff_t>(kMaxRow)) {
      out.append(chunk, p - chunk);
      p = chunk;
    }
    if (!first) *p++ = ',';
    first = false;
    p = WriteText(p, "{\"id\":");
    p = WriteInt(p, d.ID);
    p = WriteText(p, ",\"sensor_id\":");
    p = WriteInt(p, d.SensorID);
    p = WriteText(p, ",\"x\":");
    if (p = WriteDouble(p, d.X, s); !s.ok()) return s;
    p = WriteText(p, ",\"y\":");
    if (p = WriteDouble(p, d.Y, s); !s.ok()) return s;
    p = WriteText(p, ",\"z\":");
    if (p = WriteDouble(p, d.Z, s); !s.ok()) return s;
    p = WriteText(p, ",\"timestamp\":");
    if (s = CheckDateTime(d.Timestamp); !s.ok()) return s;
    p = WriteDateTime(p, d.Timestamp);
    *p++ = '}';
  }
  out.append(chunk, p - chunk);
  out += "]\n";
  return out;
}

Result<std::string> EncodeSensorIDsJSON(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return std::string("null\n");
  std::string out = "[";
  for (int64_t id : *ids) {
    if (out.size() > 1) out += ',';
    AppendJsonInt(out, id);
  }
  out += "]\n";
  return out;
}

Result<std::string> EncodeClientsJSON(const std::vector<ClientSnapshotEntry>& clients) {
  std::string out = "[";
  for (const ClientSnapshotEntry& c : clients) {
    if (out.size() > 1) out += ',';
    // A text-keyed map: members in ascending byte order of their names.
    out += "{\"address\":";
    AppendJsonString(out, c.address);
    out += ",\"ip\":";
    AppendJsonString(out, c.ip);
    out += ",\"isOnline\":";
    out += c.isOnline ? "true" : "false";
    out += ",\"lastSeen\":";
    // One time out of range fails the whole list, not just this client.
    if (Status s = AppendJsonDateTime(out, c.lastSeen); !s.ok()) return s;
    out += ",\"lastSeenFormatted\":";
    AppendJsonString(out, c.lastSeenFormatted);
    out += ",\"open\":";
    out += c.open ? "true" : "false";
    out += ",\"port\":";
    AppendJsonString(out, c.port);
    out += '}';
  }
  out += "]\n";
  return out;
}

namespace {

// {"x":…,"y":…,"z":…}
Status AppendAxes(std::string& out, const std::array<double, 3>& v) {
  const char* names[] = {"{\"x\":", ",\"y\":", ",\"z\":"};
  for (int a = 0; a < 3; ++a) {
    out += names[a];
    if (Status s = AppendJsonDouble(out, v[a]); !s.ok()) return s;
  }
  out += '}';
  return Status();
}

}  // namespace

Result<std::string> EncodeSeriesJSON(const std::optional<std::vector<SeriesBucket>>& buckets) {
  if (!buckets) return std::string("null\n");
  std::string out = "[";
  for (const SeriesBucket& b : *buckets) {
    if (out.size() > 1) out += ',';
    out += "{\"start\":";
    if (Status s = AppendJsonDateTime(out, b.start); !s.ok()) return s;
    out += ",\"end\":";
    if (Status s = AppendJsonDateTime(out, b.end); !s.ok()) return s;
    out += ",\"count\":";
    AppendJsonInt(out, b.count);
    for (const auto& [name, axis] : {std::pair{",\"x\":", &b.x}, std::pair{",\"y\":", &b.y},
                                     std::pair{",\"z\":", &b.z}}) {
      out += name;
      const std::pair<const char*, double> members[] = {
          {"{\"first\":", axis->first}, {",\"min\":", axis->min},
          {",\"max\":", axis->max}, {",\"last\":", axis->last}, {",\"avg\":", axis->avg}};
      for (const auto& [member, value] : members) {
        out += member;
        if (Status s = AppendJsonDouble(out, value); !s.ok()) return s;
      }
      out += '}';
    }
    out += ",\"change\":";
    if (b.change) {
      const char* names[] = {"{\"x\":", ",\"y\":", ",\"z\":"};
      for (int a = 0; a < 3; ++a) {
        out += names[a];
        AppendJsonThousandths(out, (*b.change)[a]);
      }
      out += "},\"axis\":";
      AppendJsonString(out, std::string_view("xyz").substr(LeadingAxis(*b.change), 1));
    } else {
      out += "null,\"axis\":null";
    }
    out += ",\"rate_per_day\":";
    if (b.ratePerDay) {
      if (Status s = AppendAxes(out, *b.ratePerDay); !s.ok()) return s;
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]\n";
  return out;
}
