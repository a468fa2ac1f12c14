// The two parameter parsers of the data API against readings written here
// from their rules. ParseDecimalInt64: an optional sign, one or more ASCII
// digits, nothing else, within the signed 64-bit range. ParseMinuteDateTime:
// YYYY-MM-DDTH:MM or YYYY-MM-DDTHH:MM, a day that exists in that month
// (Gregorian leap years, year 0000 included), hour 0-23, minute 0-59, the
// result in UTC with seconds zero; a refusal names the refused text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "api.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The magnitude is built in 128 bits and the sign applied last, so both ends of the 64-bit range
// can be tested without signed overflow.
std::optional<int64_t> DecimalInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text and a lone "+" or "-", which the digit loop would otherwise accept as
  // 0.
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // One above INT64_MAX is let through because it is the magnitude of INT64_MIN. Checking at
    // each digit also keeps v small enough that a very long run of digits cannot overflow the 128
    // bits.
    if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // 9223372036854775808 gets past the loop; it is refused here without a sign, but accepted with
  // "-" as INT64_MIN.
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Reads exactly n digits at pos. On failure `value` may hold a partial number, so callers must
// drop it. With n = 0 it succeeds and gives 0.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The month must already be 1-12, since it indexes the table. Year 0 is a leap year here, as 0 %
// 400 == 0.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<DateTime> MinuteDateTime(std::string_view s) {
  DateTime t;
  if (!Digits(s, 0, 4, t.year) || s.size() < 5 || s[4] != '-') return std::nullopt;
  if (!Digits(s, 5, 2, t.month) || s.size() < 8 || s[7] != '-') return std::nullopt;
  if (!Digits(s, 8, 2, t.day) || s.size() < 11 || s[10] != 'T') return std::nullopt;
  size_t colon = s.find(':', 11);
  // The colon at 12 means a one-digit hour, at 13 a two-digit one. At 11 the hour would have no
  // digits, which Digits would read as 0.
  if (colon == std::string_view::npos || colon == 11 || colon > 13) return std::nullopt;
  if (!Digits(s, 11, colon - 11, t.hour)) return std::nullopt;
  // The exact length refuses trailing text: "2024-01-02T3:04" has its colon at 12 and must be 15
  // long.
  if (s.size() != colon + 3 || !Digits(s, colon + 1, 2, t.minute)) return std::nullopt;
  // The month is tested first, so that DaysIn is reached only with a valid table index.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month) ||
      t.hour > 23 || t.minute > 59)
    return std::nullopt;
  return t;
}

std::string Show(const DateTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
         std::to_string(t.second) + "." + std::to_string(t.nanosecond) + " offset " +
         std::to_string(t.utcOffsetSeconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const std::string detail = "text: " + Printable(text);

  Result<int64_t> got = ParseDecimalInt64(text);
  std::optional<int64_t> want = DecimalInt64(text);
  FUZZ_CHECK(got.ok() == want.has_value(), detail + "\ngot: " + got.status().message());
  if (want) FUZZ_CHECK(got.value() == *want, detail + "\ngot: " + std::to_string(got.value()));
  if (!got.ok()) FUZZ_CHECK(!got.status().message().empty(), detail);

  Result<DateTime> gotTime = ParseMinuteDateTime(text);
  std::optional<DateTime> wantTime = MinuteDateTime(text);
  FUZZ_CHECK(gotTime.ok() == wantTime.has_value(),
             detail + "\ngot: " + (gotTime.ok() ? Show(gotTime.value()) : gotTime.status().message()));
  if (wantTime) {
    FUZZ_CHECK(gotTime.value() == *wantTime,
               detail + "\nwant: " + Show(*wantTime) + "\ngot: " + Show(gotTime.value()));
  } else {
    // An empty input passes this check, because an empty text is found at position 0 of any
    // message.
    FUZZ_CHECK(gotTime.status().message().find(text) != std::string::npos,
               detail + "\nthe refusal does not name the text: " + gotTime.status().message());
  }
  return 0;
}
