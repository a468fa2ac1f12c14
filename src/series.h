// One sensor's readings over a window, grouped by the database into equal
// time buckets (first, lowest, highest and last value per axis): the query,
// its plan and the reading of its rows. Runs on the store's pool (db.h);
// safe from any thread once InitDB has run.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "readings.h"
#include "status.h"
#include "types.h"

using SeriesBucketList = std::optional<std::vector<SeriesBucket>>;

// One sensor's readings in the inclusive window grouped by the database into
// at most `buckets` (>= 1) equal time buckets, oldest first, empty ones left
// out. A zero bound is taken from the sensor's oldest or newest reading. No
// list when nothing matched or on an error.
Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                         const DateTime& startDate, const DateTime& endDate);

namespace store {

// How a series window of whole seconds is cut: `count` buckets of
// `spanSeconds / count` each. A window of less than `buckets` seconds gets
// one bucket per second, a window of one instant a single bucket.
struct SeriesPlan {
  int64_t spanSeconds;  // 0 for a window of one instant
  int64_t count;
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

}  // namespace store
