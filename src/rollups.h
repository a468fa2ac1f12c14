// Per-sensor rollups of sensor_data by minute and by hour (count, lowest,
// highest and sum of each axis, first and last reading), which /api/series
// reads for buckets of a minute or more instead of every row. An upkeep
// thread of its own folds new rows in (off the devices' round trip) and
// recomputes the minutes whose rows were deleted, changed or inserted below
// the watermark; a reader takes the rollups up to their watermark, and the
// rows above it, the rows come under ids that were missing (gaps) and the
// changed minutes from sensor_data, all in one consistent snapshot, so its
// answer is that of the table as it is. Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "series.h"
#include "status.h"

typedef struct st_mysql MYSQL;

namespace rollup {

// One bucket's readings: thousandths, and seconds of the database's clock
// (the clock the timestamps are read in) since 1970-01-01 00:00:00.
struct Aggregate {
  int64_t n = 0;
  int64_t min[3] = {}, max[3] = {};
  __int128 sum[3] = {};
  int64_t firstAt = 0, firstID = 0, first[3] = {};
  int64_t lastAt = 0, lastID = 0, last[3] = {};

  void Add(int64_t id, int64_t at, const int64_t v[3]);
  void Merge(const Aggregate& other);
};

// The series of one sensor over [startSec, endSec] in the buckets of `plan`
// (an aligned plan: widthSeconds of at least a minute), read on `conn` in a
// transaction of its own. nullopt when the rollups cannot answer exactly
// (their tables are missing, or they are being rebuilt): the caller then
// reads the rows.
std::optional<Result<SeriesBucketList>> SeriesFromRollups(MYSQL* conn, int64_t sensorID,
                                                          const store::SeriesPlan& plan,
                                                          int64_t startSec, int64_t endSec);

// A bucket of `plan` as the API shows it, from its aggregate.
SeriesBucket ToBucket(const store::SeriesPlan& plan, int64_t startSec, int64_t endSec,
                      int64_t index, const Aggregate& a);

struct PassFigures {
  int64_t rowsRolledUp = 0;
  int64_t minutesRecomputed = 0;
  int64_t gaps = 0;      // ranges of missing ids below the watermark after the pass
  bool reset = false;    // the rollups no longer matched the table and were emptied
  bool caughtUp = true;  // nothing more to do right now
};
// One pass of the upkeep on a pooled connection, in one transaction: folds
// the rows that have appeared in earlier gaps and up to `maxRows` rows above
// the watermark into the rollups, moves the watermark to the last of them
// (ids missing on the way are kept as gaps and forgotten once missing for
// `gapPatience`), and recomputes changed minutes. A pass takes what waits,
// so the upkeep keeps up with the devices as long as a pass of `maxRows`
// takes less time than they need to store as many.
Result<PassFigures> RunPass(size_t maxRows = 100000,
                            std::chrono::seconds gapPatience = std::chrono::seconds(60));

// Starts the upkeep thread: a pass every second, at once again while there
// is more to do. Failures are logged once until a pass works again.
void StartRollupUpkeep();

}  // namespace rollup
