#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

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
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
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

void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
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
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - n), '0');
    } else {
      out.append(digits, 0, exponent + 1);
      out += '.';
      out.append(digits, exponent + 1);
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    AppendDigits(out, std::abs(exponent), 1);
  }
  return Status::Ok();
}

Status AppendJsonDateTime(std::string& out, const DateTime& t) {
  if (t.year < 0 || t.year > 9999) {
    return Status::Error("时间的年份超出范围 [0,9999]: " + std::to_string(t.year));
  }
  if (std::abs(t.utcOffsetSeconds) >= 24 * 3600) {
    return Status::Error("时区偏移超出范围: " + std::to_string(t.utcOffsetSeconds) + "秒");
  }
  out += '"';
  AppendDigits(out, t.year, 4);
  out += '-';
  AppendDigits(out, t.month, 2);
  out += '-';
  AppendDigits(out, t.day, 2);
  out += 'T';
  AppendDigits(out, t.hour, 2);
  out += ':';
  AppendDigits(out, t.minute, 2);
  out += ':';
  AppendDigits(out, t.second, 2);
  if (t.nanosecond != 0) {
    char frac[10];
    int ns = t.nanosecond;
    for (int i = 8; i >= 0; --i, ns /= 10) frac[i] = static_cast<char>('0' + ns % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (t.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    int minutes = std::abs(t.utcOffsetSeconds) / 60;
    out += t.utcOffsetSeconds < 0 ? '-' : '+';
    AppendDigits(out, minutes / 60, 2);
    out += ':';
    AppendDigits(out, minutes % 60, 2);
  }
  out += '"';
  return Status::Ok();
}

void AppendJsonInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

Result<std::string> EncodeSensorDataJSON(const std::optional<std::vector<SensorData>>& data) {
  if (!data) return std::string("null\n");
  std::string out;
  // About 110 bytes per reading; one allocation for the default 500.
  out.reserve(data->size() * 112 + 4);
  out += '[';
  for (const SensorData& d : *data) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    AppendJsonInt(out, d.ID);
    out += ",\"sensor_id\":";
    AppendJsonInt(out, d.SensorID);
    out += ",\"x\":";
    if (Status s = AppendJsonDouble(out, d.X); !s.ok()) return s;
    out += ",\"y\":";
    if (Status s = AppendJsonDouble(out, d.Y); !s.ok()) return s;
    out += ",\"z\":";
    if (Status s = AppendJsonDouble(out, d.Z); !s.ok()) return s;
    out += ",\"timestamp\":";
    if (Status s = AppendJsonDateTime(out, d.Timestamp); !s.ok()) return s;
    out += '}';
  }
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
    if (Status s = AppendJsonDateTime(out, c.lastSeen); !s.ok()) return s;
    out += ",\"lastSeenFormatted\":";
    AppendJsonString(out, c.lastSeenFormatted);
    out += ",\"port\":";
    AppendJsonString(out, c.port);
    out += '}';
  }
  out += "]\n";
  return out;
}
