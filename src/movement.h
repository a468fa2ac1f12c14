// The movement of a sensor per time bucket of its series: each axis's change
// since the baseline and its change per day, worked out from the buckets
// alone, so that a year costs the same as a week. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sensor_settings.h"
#include "types.h"

// The rate of a bucket compares its last value with that of the latest
// earlier bucket ending at least `dayMs` before it; while the series spans
// less than that, with its first bucket once they lie `minSpanMs` apart.
struct MovementOptions {
  int64_t dayMs = 24 * 3600 * 1000;
  int64_t minSpanMs = 6 * 3600 * 1000;
};

// Sets `change` of every bucket (last value minus `baseline`, in thousandths;
// unset without a baseline) and `ratePerDay` (axis units per day; unset while
// too little time lies before the bucket). `buckets` is oldest first.
void AddMovement(std::vector<SeriesBucket>& buckets, const std::optional<Baseline>& baseline,
                 MovementOptions options = {});

// The axis of the largest absolute change (0 x, 1 y, 2 z; the first of equals).
int LeadingAxis(const std::array<int64_t, 3>& change);
