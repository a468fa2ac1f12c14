// The JSON writer, round trip: values built from the fuzz input (readings
// with doubles of every bit pattern, sensor lists, client entries with
// arbitrary bytes in their texts and local times) are encoded; the text must
// parse with the strict reader below (RFC 8259, compact: no white space
// outside strings, one line feed after the value, no raw "<", ">", "&",
// U+2028 or U+2029) and give back the same values: integers exactly, doubles
// bit for bit and in the shortest layout, texts with each byte that is not
// valid UTF-8 replaced by U+FFFD, date-times field for field; members in
// their order; null for no list. Encoding fails exactly when a value cannot
// be written: NaN or an infinity, a year outside 0..9999, an offset of a day
// or more.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "json.h"

namespace {

// ---- A strict JSON reader ----

struct Value {
  // Tells which fields below carry the value: boolean for kBool, text for kNumber and kString,
  // items for kArray, names with members for kObject, none for kNull.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  // Numbers stay unconverted so that Checker can judge their layout and compare 64-bit integers
  // exactly; a double would round some integers above 2^53.
  std::string text;  // a number as written, or a decoded string
  std::vector<Value> items;
  // Parallel to members: names[i] belongs to members[i]. A repeated name is kept as a further
  // entry, so it shows up in the member count.
  std::vector<std::string> names;  // of an object's members, in order
  std::vector<Value> members;       // their values
};

// Recursive descent over a borrowed text. Each Read method starts at pos_, moves it past what it
// accepts and returns false after recording an error. A reader serves one text once, because pos_
// only moves forward.
class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  // The one value that fills the whole text, or nullopt with error() set.
  std::optional<Value> Document() {
    Value v;
    if (!ReadValue(v, 0)) return std::nullopt;
    // White space is skipped nowhere, so even one trailing space or line feed fails here. The
    // caller cuts off the writer's final line feed first.
    if (pos_ != s_.size()) return Fail("text after the value");
    return v;
  }
  const std::string& error() const { return error_; }

 private:
  std::nullopt_t Fail(const std::string& why) {
    // The first message wins. When ReadString fails inside a member name, its specific reason
    // survives the general "expected a member name" that ReadValue reports afterwards.
    if (error_.empty()) error_ = why + " at byte " + std::to_string(pos_);
    return std::nullopt;
  }
  // The bool form of Fail, which allows conditions such as Word("null") || Error("bad literal").
  bool Error(const std::string& why) {
    Fail(why);
    return false;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Matches a prefix only: in "nullx" the word is accepted, and the x is rejected by whichever
  // check reads next. Near the end substr yields a shorter piece, which compares unequal.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Chooses the kind from the first byte and fills `v`, which must be freshly constructed because
  // strings, items and members are appended. White space matches no branch and ends as an
  // unexpected byte.
  bool ReadValue(Value& v, int depth) {
    // Bounds the recursion and with it the stack. Document starts at depth 0, so a value inside 64
    // arrays is still read and one inside 65 is refused.
    if (depth > 64) return Error("nesting too deep");
    if (pos_ >= s_.size()) return Error("end of text where a value belongs");
    char c = s_[pos_];
    if (c == 'n') {
      v.kind = Value::kNull;
      return Word("null") || Error("bad literal");
    }
    if (c == 't' || c == 'f') {
      v.kind = Value::kBool;
      v.boolean = c == 't';
      return Word(c == 't' ? "true" : "false") || Error("bad literal");
    }
    if (c == '"') {
      v.kind = Value::kString;
      return ReadString(v.text);
    }
    if (c == '[') {
      v.kind = Value::kArray;
      ++pos_;
      // The empty list is settled before the loop because the loop demands a value after each
      // comma. That also rejects "[1,]": after the comma, ReadValue meets the bracket.
      if (Take(']')) return true;
      do {
        v.items.emplace_back();
        // Reading in place is possible because the recursion grows only the new element's own
        // vectors; v.items does not reallocate while the reference is in use.
        if (!ReadValue(v.items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']') || Error("expected , or ]");
    }
    if (c == '{') {
      v.kind = Value::kObject;
      ++pos_;
      if (Take('}')) return true;
      do {
        std::string name;
        // The Peek is needed: ReadString ignores whether an opening quote was there and would take
        // the bytes of an unquoted name as its content.
        if (!Peek('"') || !ReadString(name)) return Error("expected a member name");
        if (!Take(':')) return Error("expected :");
        v.names.push_back(std::move(name));
        v.members.emplace_back();
        if (!ReadValue(v.members.back(), depth + 1)) return false;
      } while (Take(','));
      return Take('}') || Error("expected , or }");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::kNumber;
      return ReadNumber(v.text);
    }
    return Error(std::string("unexpected byte ") + Printable(std::string_view(&c, 1)));
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON number grammar without computing a value, then keeps the exact slice. "-0",
  // "0.5" and "1e+21" pass; "-", "012", "1." and "1e+" fail.
  bool ReadNumber(std::string& out) {
    size_t start = pos_;
    Take('-');
    // A leading 0 must be the whole integer part; any other start may run on for as many digits as
    // follow.
    if (Take('0')) {
      if (pos_ < s_.size() && Digit(s_[pos_])) return Error("leading zero");
    } else {
      if (pos_ >= s_.size() || !Digit(s_[pos_])) return Error("no digits");
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    if (Take('.')) {
      if (pos_ >= s_.size() || !Digit(s_[pos_])) return Error("no digits after the point");
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    if (Take('e') || Take('E')) {
      // Accepts at most one sign: the minus is tried only if no plus was taken.
      if (!Take('+')) Take('-');
      if (pos_ >= s_.size() || !Digit(s_[pos_])) return Error("no exponent digits");
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits in either case, so "2028" runs through 2, 32, 514 and 8232, which is
  // 0x2028. It records no error itself; its callers name the reason.
  bool Hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int d = Digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    return true;
  }

  // Encodes one code point; surrogates must already be combined or rejected, since they are not
  // checked here. U+2028 takes the three-byte branch and gives E2 80 A8.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends the decoded text to `out`, which must start empty. Both callers have already seen the
  // opening quote, so the result of the first Take does not matter.
  bool ReadString(std::string& out) {
    Take('"');
    while (true) {
      if (pos_ >= s_.size()) return Error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control bytes must arrive as escapes. This also catches a raw line feed within a string.
      if (c < 0x20) return Error("raw control byte in a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error("escape at the end");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp;
            if (!Hex4(cp)) return Error("bad \\u escape");
            // A low surrogate is legal only directly after a high one, where the branch below
            // consumes it; met here first, it has no partner.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return Error("lone low surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned lo;
              // The order of the tests matters: `lo` is compared only after Hex4 has filled it.
              if (!Take('\\') || !Take('u') || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                return Error("lone high surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            PutUtf8(out, cp);
            break;
          }
          default: return Error("unknown escape");
        }
        continue;
      }
      // A multi-byte sequence is validated and copied as a whole, so its continuation bytes are
      // not examined again as separate characters.
      size_t n = c < 0x80 ? 1 : ValidUtf8Length(s_.substr(pos_));
      if (n == 0) return Error("invalid UTF-8 in a string");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

 public:
  // Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's
  // table of well-formed byte sequences), or 0.
  static size_t ValidUtf8Length(std::string_view s) {
    // Past the end this yields 0, which lies outside every continuation range below. A truncated
    // sequence therefore gets 0 without separate length checks.
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    unsigned c = b(0);
    // An empty view also reads as 0 here, so it has to be told apart from a real NUL byte, whose
    // length is 1.
    if (c < 0x80) return s.empty() ? 0 : 1;
    // C0 and C1 are left out and fall through to 0: they could only start overlong forms of ASCII.
    if (in(c, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
    // A second byte below A0 would be an overlong form of a code point under U+0800.
    if (c == 0xE0) return in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF))
      return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    // The second byte stops at 9F because A0 and above would encode the surrogates U+D800 to
    // U+DFFF.
    if (c == 0xED) return in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    // A second byte below 90 would be an overlong form of a code point under U+10000.
    if (c == 0xF0)
      return in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    if (in(c, 0xF1, 0xF3))
      return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    // The second byte stops at 8F, which ends the range at U+10FFFF.
    if (c == 0xF4)
      return in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

 private:
  std::string_view s_;
  // Never exceeds s_.size(), since it advances only over bytes found to be there; the substr(pos_)
  // calls rely on that.
  size_t pos_ = 0;
  std::string error_;
};

// ---- What the text must say ----

// `s` with every byte that does not begin a well-formed sequence replaced by
// U+FFFD, one per byte.
std::string Sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // After a bad byte the scan resumes at the very next one. The cut-off sequence E2 80 thus
    // becomes two replacements, while E2 followed by "A" becomes one replacement and a kept "A".
    size_t n = Reader::ValidUtf8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The shortest decimal digits that read back as `v` (finite, not zero),
// found by asking printf for 1 to 17 significant digits, and their layout:
// plain for 1e-6 <= |v| < 1e21, else d.ddde±x.
std::string ShortestLayout(double v) {
  // -0 compares equal to 0, so only the sign bit separates them.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  int precision = 1;
  // Stops at the first precision that reads back equal; 17 significant digits are enough for a
  // finite double. The format counts digits after the point, hence precision - 1.
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string sci = buf;
  std::string sign = sci[0] == '-' ? "-" : "";
  if (!sign.empty()) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // k is the number of digits and n is where the decimal point falls among them. 1234.5 prints as
  // 1.2345e+03, giving k = 5 and n = 4, so the point goes after "1234".
  const int k = static_cast<int>(digits.size()), n = exponent + 1;
  std::string out;
  // These bounds are the plain range in terms of n: 1e-6 has n = -5 and becomes 0.000001, while
  // 1e21 has n = 22 and becomes 1e+21.
  if (n >= -5 && n <= 21) {
    if (k <= n) {
      out = digits + std::string(n - k, '0');
    } else if (n > 0) {
      out = digits.substr(0, n) + "." + digits.substr(n);
    } else {
      out = "0." + std::string(-n, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    // Rebuilding the exponent from the integer drops printf's padding: 1e-07 becomes 1e-7.
    out += std::string("e") + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
  }
  return sign + out;
}

// The digits that carry information: leading zeros and the zeros that only
// fill up a plain whole number or end the mantissa do not count.
size_t SignificantDigits(std::string_view text) {
  // The point is dropped and zeros are trimmed at both ends, so "1200" counts 2, "0.005" counts 1
  // and "105" counts 3. A text of zeros alone counts 1.
  std::string digits;
  for (char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits += c;
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

// What is wrong with `text` as the layout of the finite, non-zero `v`.
std::string LayoutProblem(std::string_view text, double v) {
  // An empty result means that no rule is broken. The rules are checked without a reference text,
  // so a different choice of digits can still pass.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative != std::signbit(v)) return "wrong sign";
  if (negative) text.remove_prefix(1);
  const double magnitude = std::fabs(v);
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  size_t point = mantissa.find('.');
  // Applies only when there is a point: "1.50" is refused, but the final zero of "150" is part of
  // the number.
  if (point != std::string_view::npos && mantissa.back() == '0') return "trailing zero";
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (e != std::string_view::npos) return "exponent in the plain range";
    std::string_view whole = mantissa.substr(0, point);
    if (whole.size() > 1 && whole[0] == '0') return "leading zero";
    return "";
  }
  if (e == std::string_view::npos) return "no exponent outside the plain range";
  if (mantissa.empty() || mantissa[0] < '1' || mantissa[0] > '9') return "mantissa must start 1-9";
  if (point != std::string_view::npos && point != 1) return "one digit before the point";
  std::string_view exponent = text.substr(e + 1);
  // The shortest form allowed is a sign and one digit, as in "+5"; "+07" is refused for its
  // padding.
  if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-') || exponent[1] == '0')
    return "exponent needs a sign and no leading zero";
  return "";
}

// Correct for 0 to 99 only; larger or negative values would give characters that are not digits.
std::string TwoDigits(int v) { return std::string(1, '0' + v / 10) + std::string(1, '0' + v % 10); }

// Builds the one spelling that Checker::Time accepts, so the comparison is on text and nothing is
// parsed back.
std::string Rfc3339(const DateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000" and, trimmed,
    // ".005". The trimming loop ends because the value is not zero.
    std::snprintf(buf, sizeof buf, "%09d", t.nanosecond);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (t.utcOffsetSeconds == 0) return out + "Z";
  // The sign is taken off before dividing and put back as text: -5400 seconds gives 90 minutes and
  // "-01:30". Seconds within the offset would be lost, but AnyDateTime makes only whole minutes.
  int minutes = std::abs(t.utcOffsetSeconds) / 60;
  return out + (t.utcOffsetSeconds < 0 ? "-" : "+") + TwoDigits(minutes / 60) + ":" +
         TwoDigits(minutes % 60);
}

// Predicts whether encoding must succeed. The offset bound is strict: 24 hours exactly is refused,
// 23:59 passes.
bool Writable(const DateTime& t) {
  return t.year >= 0 && t.year <= 9999 && std::abs(t.utcOffsetSeconds) < 24 * 3600;
}

// ---- Values from the fuzz input ----

double AnyDouble(FuzzedDataProvider& in) {
  // Four choices for three cases: 2 and 3 both take the default, so raw bit patterns, with their
  // NaNs and infinities, get half of the selector values.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegral<int32_t>() / 1000.0;  // a stored reading
    case 1: return in.ConsumeFloatingPoint<double>();
    default: return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());  // any bits
  }
}

// `month` must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: 2000 has a 29 February, 2100 does not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

DateTime AnyDateTime(FuzzedDataProvider& in, bool localOffset) {
  DateTime t;
  // One branch stays among ordinary years; the other runs past both limits of Writable, so that
  // success and failure both occur.
  t.year = in.ConsumeBool() ? in.ConsumeIntegralInRange(1970, 2100) : in.ConsumeIntegralInRange(-20, 10020);
  t.month = in.ConsumeIntegralInRange(1, 12);
  // Drawn after year and month because its upper limit depends on both.
  t.day = in.ConsumeIntegralInRange(1, DaysIn(std::abs(t.year), t.month));
  t.hour = in.ConsumeIntegralInRange(0, 23);
  t.minute = in.ConsumeIntegralInRange(0, 59);
  t.second = in.ConsumeIntegralInRange(0, 59);
  t.nanosecond = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 999999999);
  if (localOffset && in.ConsumeBool())
    t.utcOffsetSeconds = 60 * in.ConsumeIntegralInRange(-25 * 60, 25 * 60);
  return t;
}

// ---- Comparing ----

struct Checker {
  // Starts the message of each failed check below; the caller fills it with the encoded text in
  // printable form.
  std::string text;

  // Checks the value first, then the spelling. Only finite numbers get here, because a NaN or an
  // infinity makes encoding fail earlier.
  void Number(const Value& v, double want, const char* what) {
    FUZZ_CHECK(v.kind == Value::kNumber, text + "\n" + what + " is not a number");
    double back = std::strtod(v.text.c_str(), nullptr);
    // Comparing bytes instead of using == also catches a lost sign on zero.
    FUZZ_CHECK(std::memcmp(&back, &want, sizeof back) == 0,
               text + "\n" + what + " reads back as another double: " + v.text);
    const std::string reference = ShortestLayout(want);
    if (v.text == reference) return;
    // printf's correctly rounded digits may need one more digit than the
    // shortest text in rare cases next to a power of two: then the writer's
    // text must keep the layout rules and be no longer.
    const std::string problem = LayoutProblem(v.text, want);
    FUZZ_CHECK(problem.empty(), text + "\n" + what + ": " + v.text + ": " + problem);
    FUZZ_CHECK(SignificantDigits(v.text) <= SignificantDigits(reference),
               text + "\n" + what + ": " + v.text + " is longer than " + reference);
  }
  // Comparing texts rejects "5.0" or "5e0" for 5 and avoids any rounding through a double.
  void Integer(const Value& v, int64_t want, const char* what) {
    FUZZ_CHECK(v.kind == Value::kNumber && v.text == std::to_string(want),
               text + "\n" + what + ": " + v.text + ", want " + std::to_string(want));
  }
  void String(const Value& v, std::string_view raw, const char* what) {
    FUZZ_CHECK(v.kind == Value::kString && v.text == Sanitized(raw),
               text + "\n" + what + " for the input " + Printable(raw) + " reads back as " +
                   Printable(v.text));
  }
  void Time(const Value& v, const DateTime& want, const char* what) {
    FUZZ_CHECK(v.kind == Value::kString && v.text == Rfc3339(want),
               text + "\n" + what + ": " + v.text + ", want " + Rfc3339(want));
  }
  // The size check must come first: it keeps v.names[i++] in range here and the fixed member
  // indexes in range for the caller. Comparing by position enforces the order.
  void Names(const Value& v, std::initializer_list<const char*> names) {
    FUZZ_CHECK(v.kind == Value::kObject && v.members.size() == names.size(), text);
    size_t i = 0;
    for (const char* name : names) FUZZ_CHECK(v.names[i++] == name, text + "\nmember " + name);
  }
};

}  // namespace

// Builds one of three kinds of list from the input while predicting in `writable` whether it can
// be encoded, then encodes it, parses the text and compares member by member. A mismatch aborts
// through FUZZ_CHECK.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  const int kind = in.ConsumeIntegralInRange(0, 2);
  // False for one value in eight. Readings and sensor numbers are then encoded as no list at all;
  // client entries ignore it.
  const bool present = in.ConsumeIntegralInRange(0, 7) != 0;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);

  std::optional<std::vector<SensorData>> readings;
  std::optional<std::vector<int64_t>> ids;
  std::vector<ClientSnapshotEntry> clients;
  bool writable = true;
  // A placeholder, overwritten in each of the three branches.
  Result<std::string> encoded = std::string();
  if (kind == 0) {
    if (present) {
      // Makes the list exist even when count is 0, so that an empty list is tested apart from a
      // missing one.
      readings.emplace();
      for (size_t i = 0; i < count; ++i) {
        SensorData d;
        d.ID = in.ConsumeIntegral<int64_t>();
        d.SensorID = in.ConsumeIntegral<int64_t>();
        d.X = AnyDouble(in);
        d.Y = AnyDouble(in);
        d.Z = AnyDouble(in);
        d.Timestamp = AnyDateTime(in, false);
        // Accumulates over all entries: a single unwritable reading must make the whole encoding
        // fail.
        writable = writable && std::isfinite(d.X) && std::isfinite(d.Y) && std::isfinite(d.Z) &&
                   Writable(d.Timestamp);
        readings->push_back(d);
      }
    }
    encoded = EncodeSensorDataJSON(readings);
  } else if (kind == 1) {
    if (present) {
      ids.emplace();
      for (size_t i = 0; i < count; ++i) ids->push_back(in.ConsumeIntegral<int64_t>());
    }
    encoded = EncodeSensorIDsJSON(ids);
  } else {
    for (size_t i = 0; i < count; ++i) {
      ClientSnapshotEntry c;
      // Arbitrary bytes, so invalid UTF-8, quotes and control bytes all reach the writer's
      // escaping.
      c.address = in.ConsumeRandomLengthString(64);
      c.ip = in.ConsumeRandomLengthString(64);
      c.port = in.ConsumeRandomLengthString(16);
      c.lastSeenFormatted = in.ConsumeRandomLengthString(32);
      c.isOnline = in.ConsumeBool();
      c.open = in.ConsumeBool();
      c.lastSeen = AnyDateTime(in, true);
      writable = writable && Writable(c.lastSeen);
      clients.push_back(std::move(c));
    }
    encoded = EncodeClientsJSON(clients);
  }

  // Works in both directions: refusing a writable value is a failure, and so is accepting an
  // unwritable one.
  FUZZ_CHECK(encoded.ok() == writable, "encoding: " + encoded.status().message());
  if (!encoded.ok()) return 0;
  // body and the reader are views into this string, so `encoded` must stay unchanged from here on.
  const std::string& text = encoded.value();
  Checker check{"text: " + Printable(text)};
  FUZZ_CHECK(text.size() >= 2 && text.back() == '\n', check.text);
  const std::string_view body(text.data(), text.size() - 1);
  // The reader would accept all of these raw except the line feed, and the decoded texts would
  // still match, so only this search notices a missing escape.
  for (std::string_view banned : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n"})
    FUZZ_CHECK(body.find(banned) == std::string_view::npos,
               check.text + "\nholds the raw bytes " + Printable(banned));
  Reader reader(body);
  std::optional<Value> doc = reader.Document();
  FUZZ_CHECK(doc.has_value(), check.text + "\n" + reader.error());

  const bool isList = kind == 2 || (kind == 0 ? readings.has_value() : ids.has_value());
  if (!isList) {
    // A missing list must read as null; an empty one goes on below as an array without items.
    FUZZ_CHECK(doc->kind == Value::kNull, check.text);
    return 0;
  }
  FUZZ_CHECK(doc->kind == Value::kArray, check.text);
  const size_t n = kind == 0 ? readings->size() : kind == 1 ? ids->size() : clients.size();
  // Must precede the loop, which indexes doc->items by the position of the source entry.
  FUZZ_CHECK(doc->items.size() == n, check.text);
  for (size_t i = 0; i < n; ++i) {
    const Value& item = doc->items[i];
    if (kind == 0) {
      const SensorData& d = (*readings)[i];
      // Checked before the members are indexed; the numbers below follow this order of names.
      check.Names(item, {"id", "sensor_id", "x", "y", "z", "timestamp"});
      check.Integer(item.members[0], d.ID, "id");
      check.Integer(item.members[1], d.SensorID, "sensor_id");
      check.Number(item.members[2], d.X, "x");
      check.Number(item.members[3], d.Y, "y");
      check.Number(item.members[4], d.Z, "z");
      check.Time(item.members[5], d.Timestamp, "timestamp");
    } else if (kind == 1) {
      check.Integer(item, (*ids)[i], "sensor number");
    } else {
      const ClientSnapshotEntry& c = clients[i];
      // These names come in alphabetical order, unlike the order in which the entry was filled
      // above, so the indexes below follow the list here.
      check.Names(item,
                  {"address", "ip", "isOnline", "lastSeen", "lastSeenFormatted", "open", "port"});
      check.String(item.members[0], c.address, "address");
      check.String(item.members[1], c.ip, "ip");
      FUZZ_CHECK(item.members[2].kind == Value::kBool &&
                     item.members[2].boolean == c.isOnline,
                 check.text);
      check.Time(item.members[3], c.lastSeen, "lastSeen");
      check.String(item.members[4], c.lastSeenFormatted, "lastSeenFormatted");
      FUZZ_CHECK(item.members[5].kind == Value::kBool && item.members[5].boolean == c.open,
                 check.text);
      check.String(item.members[6], c.port, "port");
    }
  }
  return 0;
}
