// One sensor's readings over a window in time buckets (first, lowest,
// highest and last value and mean per axis): the plan of the buckets, the
// query over the rows, and the choice of the rollups (rollups.h) for buckets
// of a minute or more. Store::GetSensorSeries (db.h); the free function here
// forwards to the process's store. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "readings.h"
#include "status.h"
#include "types.h"

using SeriesBucketList = std::optional<std::vector<SeriesBucket>>;

// One sensor's readings in the inclusive window in at most `buckets` (>= 1)
// time buckets of the plan below, oldest first, empty ones left out. A zero
// bound is taken from the sensor's oldest or newest reading. No list when
// nothing matched or on an error. Buckets of a minute or more come from the
// rollups unless `source` says kRows; the answers are the same.
enum class SeriesSource { kRollups, kRows };
Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                         const DateTime& startDate, const DateTime& endDate,
                                         SeriesSource source = SeriesSource::kRollups);

namespace store {

// How a series window of whole seconds is cut. Buckets of a minute or more
// are whole minutes (whole hours from an hour up, and from half an hour up
// over windows of more than 5,000 minutes), laid on the clock's
// minute (hour) grid from the grid line at or before the window's
// start, so that the rollups serve them: `count` buckets of `widthSeconds`,
// the first beginning `alignBack` seconds before the start (it and the last
// are cut to the window; the last also holds the window's end). Shorter
// buckets divide the span evenly (widthSeconds 0): `count` buckets of
// `spanSeconds / count` each; a window of less than `buckets` seconds gets
// one bucket per second, a window of one instant a single bucket. Never more
// buckets than asked for; of hour buckets, about half as many at the least.
struct SeriesPlan {
  int64_t spanSeconds;  // 0 for a window of one instant
  int64_t count;
  int64_t widthSeconds = 0;
  int64_t alignBack = 0;
};
SeriesPlan PlanSeries(const DateTime& start, const DateTime& end, int64_t buckets);
// The bucket query of one sensor over [start, end] (both bounds given).
Result<Query> BuildSeriesQuery(int64_t sensorID, const DateTime& start, const DateTime& end,
                               const SeriesPlan& plan);
// Bucket `index` of `plan` over the window from `start` (UTC): its first
// instant and its end (the next bucket's first instant; the window's end
// for the last one).
std::pair<DateTime, DateTime> BucketBounds(const DateTime& start, const SeriesPlan& plan,
                                           int64_t index);
// The mean of `n` readings whose thousandths sum to `sum`, in axis units.
double AverageOfThousandths(__int128 sum, int64_t n);

}  // namespace store
