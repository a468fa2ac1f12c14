#include "movement.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A bucket ending `hours` after 2026-01-01 00:00 UTC whose last values are
// x, y, z (axis units).
SeriesBucket At(double hours, double x, double y, double z) {
  SeriesBucket b;
  const int64_t seconds = static_cast<int64_t>(hours * 3600);
  b.start = DateTime{2026, 1, 1, 0, 0, 0};
  b.end = DateTime{2026, 1, 1 + static_cast<int>(seconds / 86400), static_cast<int>(seconds / 3600 % 24),
                   static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
  b.count = 1;
  b.x = {x, x, x, x};
  b.y = {y, y, y, y};
  b.z = {z, z, z, z};
  return b;
}

TEST(AddMovement, ChangeIsLastMinusBaselineInThousandths) {
  std::vector<SeriesBucket> series{At(0, 0.123, -1.5, 2), At(1, 0.476, -1.5, 1.999)};
  AddMovement(series, Baseline{123, -1000, 2000});
  ASSERT_TRUE(series[0].change);
  EXPECT_EQ(*series[0].change, (std::array<int64_t, 3>{0, -500, 0}));
  EXPECT_EQ(*series[1].change, (std::array<int64_t, 3>{353, -500, -1}));
  EXPECT_EQ(LeadingAxis(*series[1].change), 1);
  // 0.3 - 0.1 in doubles is not 0.2; in thousandths it is exactly 200.
  std::vector<SeriesBucket> noisy{At(0, 0.3, 0, 0)};
  AddMovement(noisy, Baseline{100, 0, 0});
  EXPECT_EQ((*noisy[0].change)[0], 200);

  AddMovement(series, std::nullopt);
  EXPECT_FALSE(series[0].change);
  EXPECT_FALSE(series[1].change);
}

TEST(LeadingAxis, LargestAbsoluteChangeFirstOfEquals) {
  struct Case {
    std::array<int64_t, 3> change;
    int axis;
  } cases[] = {{{0, 0, 0}, 0}, {{1, -2, 2}, 1}, {{-5, 4, 3}, 0}, {{0, 0, -1}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.change));
    EXPECT_EQ(LeadingAxis(c.change), c.axis);
  }
}

TEST(AddMovement, RateOverTheDayBeforeEachBucket) {
  // X creeps 0.13 a day, hourly buckets over three days; Y steps by 1 at hour 40.
  std::vector<SeriesBucket> series;
  for (int h = 0; h <= 72; ++h) series.push_back(At(h, 0.13 * h / 24.0, h >= 40 ? 1 : 0, 0));
  AddMovement(series, std::nullopt);
  for (int h = 0; h < 6; ++h) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(series[h].ratePerDay) << "less than six hours of series before it";
  }
  // From six hours on, against the first bucket while the series is shorter than a day.
  ASSERT_TRUE(series[6].ratePerDay);
  EXPECT_NEAR((*series[6].ratePerDay)[0], 0.13, 0.005);
  for (int h = 24; h <= 72; ++h) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(series[h].ratePerDay);
    EXPECT_NEAR((*series[h].ratePerDay)[0], 0.13, 0.002);
    // The step counts for the day after it, then the rate falls back to 0.
    EXPECT_DOUBLE_EQ((*series[h].ratePerDay)[1], h >= 40 && h < 64 ? 1.0 : 0.0);
    EXPECT_DOUBLE_EQ((*series[h].ratePerDay)[2], 0);
  }
}

TEST(AddMovement, WideBucketsCompareWithTheOneBefore) {
  // Buckets of two days each (a year in few buckets): each rate spans two days.
  std::vector<SeriesBucket> series{At(0, 0, 0, 0), At(48, 1, 0, 0), At(96, 1, 0, 0)};
  AddMovement(series, std::nullopt);
  EXPECT_FALSE(series[0].ratePerDay);
  EXPECT_DOUBLE_EQ((*series[1].ratePerDay)[0], 0.5);
  EXPECT_DOUBLE_EQ((*series[2].ratePerDay)[0], 0);
}

}  // namespace
