// Calendar arithmetic of the proleptic Gregorian calendar on DateTime fields:
// days since 1970-01-01, epoch seconds and microseconds, a date-time's UTC
// fields. Pure functions without state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types.h"

namespace civil {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);

// a / b rounded towards negative infinity (b != 0).
int64_t FloorDiv(int64_t a, int64_t b);

// Seconds since 1970-01-01 00:00:00 UTC of `t`, its offset applied and its
// nanoseconds left out.
int64_t EpochSeconds(const DateTime& t);
// The UTC calendar fields of `seconds` since 1970-01-01 (offset 0).
DateTime FromEpoch(int64_t seconds, int32_t nanosecond);
// Milliseconds since 1970-01-01 00:00:00 UTC of `t`, its offset applied (its
// nanoseconds cut to whole milliseconds), and the UTC date-time of such a
// count.
int64_t EpochMillis(const DateTime& t);
DateTime FromEpochMillis(int64_t ms);

// A date-time's fields in UTC; the year may fall outside DateTime's range.
struct UtcFields {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
};
UtcFields ToUtc(const DateTime& t);

// The fields of `t` one second earlier, its offset and nanoseconds kept.
DateTime SecondBefore(const DateTime& t);

// A "YYYY-MM-DD HH:MM:SS[.ffffff]" clock reading as microseconds since
// 1970-01-01 of that clock; nullopt for any other text.
std::optional<int64_t> ParseClockReading(std::string_view text);
// Microseconds since 1970-01-01 as calendar fields, offset 0 (the inverse).
DateTime ClockReadingFromMicros(int64_t micros);

}  // namespace civil
