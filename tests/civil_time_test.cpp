// Milliseconds since 1970 and back: offsets applied, nanoseconds cut to whole
// milliseconds, instants before 1970 rounded towards the past.
#include "civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(CivilTime, EpochMillisAndBack) {
  struct Row {
    const char* label;
    DateTime t;
    int64_t ms;
    DateTime back;  // the UTC date-time of `ms`
  };
  const Row rows[] = {
      {"the epoch", {1970, 1, 1}, 0, {1970, 1, 1}},
      {"nanoseconds cut", {2024, 5, 1, 0, 30, 0, 123'999'999}, 1714523400123,
       {2024, 5, 1, 0, 30, 0, 123'000'000}},
      {"an offset east of UTC", {2024, 5, 1, 8, 30, 0, 0, 8 * 3600}, 1714523400000,
       {2024, 5, 1, 0, 30, 0}},
      {"an offset west of UTC", {2024, 4, 30, 19, 30, 0, 0, -5 * 3600}, 1714523400000,
       {2024, 5, 1, 0, 30, 0}},
      {"one millisecond before 1970", {1969, 12, 31, 23, 59, 59, 999'000'000}, -1,
       {1969, 12, 31, 23, 59, 59, 999'000'000}},
      {"a leap day", {2024, 2, 29, 12, 0, 0}, 1709208000000, {2024, 2, 29, 12, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(civil::EpochMillis(r.t), r.ms);
    EXPECT_EQ(civil::FromEpochMillis(r.ms), r.back);
  }
}

}  // namespace
