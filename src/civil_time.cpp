/*
 * Converts between calendar fields and counts of seconds, milliseconds or microseconds from
 * 1970-01-01, using integer arithmetic alone. DaysFromCivil and CivilFromDays are inverse day
 * conversions that the rest builds on. Going back to fields, FloorDiv first splits off whole days
 * or seconds, so that the remainder is never negative, even before 1970. Nothing here keeps state.
 */
#include "civil_time.h"

#include <charconv>

namespace civil {

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts a leap day at the very end of its year; January 1 is
  // therefore day 306 in doy.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, this gives (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would be 400,
  // a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// C++ division truncates towards zero, so one is taken off when the remainder is nonzero and the
// signs differ: FloorDiv(-1, 86400) is -1, leaving second 86399 of the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t EpochSeconds(const DateTime& t) {
  // Subtracting the offset turns local fields into UTC: 1970-01-01 08:00 at 28800 seconds east
  // gives 0.
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + int64_t{t.hour} * 3600 +
         int64_t{t.minute} * 60 + t.second - t.utcOffsetSeconds;
}

int64_t EpochMillis(const DateTime& t) { return EpochSeconds(t) * 1000 + t.nanosecond / 1000000; }

DateTime FromEpochMillis(int64_t ms) {
  const int64_t secs = FloorDiv(ms, 1000);
  // For -1 ms, secs is -1 and the fraction 999 ms, so nanosecond stays within 0 to 999999999.
  return FromEpoch(secs, static_cast<int32_t>((ms - secs * 1000) * 1000000));
}

DateTime FromEpoch(int64_t seconds, int32_t nanosecond) {
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  DateTime d;
  int64_t year = 0;
  CivilFromDays(days, year, d.month, d.day);
  d.year = static_cast<int>(year);
  d.hour = static_cast<int>(rest / 3600);
  d.minute = static_cast<int>(rest / 60 % 60);
  d.second = static_cast<int>(rest % 60);
  d.nanosecond = nanosecond;
  return d;
}

UtcFields ToUtc(const DateTime& t) {
  const int64_t secs = EpochSeconds(t);
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t rest = secs - days * 86400;
  UtcFields u{};
  CivilFromDays(days, u.year, u.month, u.day);
  u.hour = static_cast<int>(rest / 3600);
  u.minute = static_cast<int>(rest / 60 % 60);
  u.second = static_cast<int>(rest % 60);
  u.nanosecond = t.nanosecond;
  return u;
}

DateTime SecondBefore(const DateTime& t) {
  // The fields as if in UTC, so that the offset stays what it was.
  DateTime local = t;
  local.utcOffsetSeconds = 0;
  DateTime earlier = FromEpoch(EpochSeconds(local) - 1, t.nanosecond);
  earlier.utcOffsetSeconds = t.utcOffsetSeconds;
  return earlier;
}

std::optional<int64_t> ParseClockReading(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS, then an optional fraction of up to six digits.
  auto number = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && end == text.data() + pos + len;
  };
  int y, mo, d, h, mi, sec;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || !number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) ||
      !number(11, 2, h) || !number(14, 2, mi) || !number(17, 2, sec)) {
    return std::nullopt;
  }
  int64_t micros = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20 || text.size() > 26) return std::nullopt;
    for (size_t i = 20; i < 26; ++i) {
      // Missing digits count as zeros, so ".5" becomes 500000 microseconds.
      const char c = i < text.size() ? text[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      micros = micros * 10 + (c - '0');
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return ((DaysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + sec) *
          1000000) +
         micros;
}

DateTime ClockReadingFromMicros(int64_t micros) {
  const int64_t secs = FloorDiv(micros, 1000000);
  return FromEpoch(secs, static_cast<int32_t>((micros - secs * 1000000) * 1000));
}

}  // namespace civil
