/*
 * Walks a sensor's buckets once, oldest first, and fills in each one's change since the baseline
 * and its daily rate, comparing whole thousandths so that rounding noise in the stored doubles
 * cancels out.
 */
#include "movement.h"

#include <cmath>
#include <cstdlib>

#include "civil_time.h"
#include "readings.h"

namespace {

// Readings are whole thousandths; the stored doubles are their nearest.
int64_t Thousandths(double v) { return std::llround(v * 1000.0); }

std::array<int64_t, 3> Last(const SeriesBucket& b) {
  return {Thousandths(b.x.last), Thousandths(b.y.last), Thousandths(b.z.last)};
}

}  // namespace

int LeadingAxis(const std::array<int64_t, 3>& change) {
  int lead = 0;
  for (int a = 1; a < 3; ++a) {
    // The strict comparison keeps the earlier axis on a tie: {-5, 5, 2} gives 0.
    if (std::llabs(change[a]) > std::llabs(change[lead])) lead = a;
  }
  return lead;
}

void AddMovement(std::vector<SeriesBucket>& buckets, const std::optional<Baseline>& baseline,
                 MovementOptions options) {
  std::vector<int64_t> ends;
  ends.reserve(buckets.size());
  for (const SeriesBucket& b : buckets) ends.push_back(civil::EpochMillis(b.end));
  size_t from = 0;  // the latest bucket ending a day or more before the current one
  for (size_t i = 0; i < buckets.size(); ++i) {
    SeriesBucket& b = buckets[i];
    const std::array<int64_t, 3> last = Last(b);
    if (baseline) b.change = std::array<int64_t, 3>{last[0] - baseline->x, last[1] - baseline->y,
                                                    last[2] - baseline->z};
    else b.change.reset();
    while (from + 1 < i && ends[i] - ends[from + 1] >= options.dayMs) ++from;
    b.ratePerDay.reset();
    // Only the first bucket stops here, having nothing earlier to compare with.
    if (from >= i) continue;
    const int64_t span = ends[i] - ends[from];
    // The second test prevents division by zero if minSpanMs is set to 0.
    if (span < options.minSpanMs || span <= 0) continue;
    const std::array<int64_t, 3> then = Last(buckets[from]);
    const double days = static_cast<double>(span) / 86'400'000.0;
    std::array<double, 3> rate{};
    // A move of 500 thousandths over 12 hours is 0.5 / 0.5, so 1 unit per day.
    for (int a = 0; a < 3; ++a) rate[a] = store::FromThousandths(last[a] - then[a]) / days;
    b.ratePerDay = rate;
  }
}
