-- Per-sensor aggregates of sensor_data by minute and by hour, which the
-- server keeps up to date on a thread of its own and /api/series reads for
-- buckets of a minute or more (see README, "Series and rollups").
--
-- Times are whole seconds since 1970-01-01 00:00:00 of the database's own
-- clock (the clock sensor_data.timestamp is read in, no zone conversion);
-- `bucket_at` is the first second of the minute or hour. Axis values are
-- thousandths like sensor_data's; the sums are DECIMAL so that no number of
-- readings can overflow them. `first_*` and `last_*` are the bucket's
-- earliest and latest reading by (timestamp, id).
--
-- The rollups hold exactly the rows of sensor_data with id <= the watermark
-- of sensor_rollup_state; readers add the rows above it from sensor_data.
-- The state keeps a checksum of the watermark row's columns, so a table
-- emptied and refilled (TRUNCATE) is noticed and the rollups rebuilt.
-- Applying this file again changes nothing.
CREATE TABLE IF NOT EXISTS sensor_rollup_minute (
  sensor_id BIGINT NOT NULL,
  bucket_at BIGINT NOT NULL,
  n         BIGINT NOT NULL,
  x_min BIGINT NOT NULL, x_max BIGINT NOT NULL, x_sum DECIMAL(40,0) NOT NULL,
  y_min BIGINT NOT NULL, y_max BIGINT NOT NULL, y_sum DECIMAL(40,0) NOT NULL,
  z_min BIGINT NOT NULL, z_max BIGINT NOT NULL, z_sum DECIMAL(40,0) NOT NULL,
  first_at BIGINT NOT NULL, first_id BIGINT NOT NULL,
  first_x BIGINT NOT NULL, first_y BIGINT NOT NULL, first_z BIGINT NOT NULL,
  last_at BIGINT NOT NULL, last_id BIGINT NOT NULL,
  last_x BIGINT NOT NULL, last_y BIGINT NOT NULL, last_z BIGINT NOT NULL,
  PRIMARY KEY (sensor_id, bucket_at)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS sensor_rollup_hour LIKE sensor_rollup_minute;

-- One row: the highest id the rollups hold, and what that row was.
CREATE TABLE IF NOT EXISTS sensor_rollup_state (
  id TINYINT NOT NULL PRIMARY KEY,
  watermark BIGINT NOT NULL,
  watermark_sum BIGINT NOT NULL
) ENGINE=InnoDB;
INSERT IGNORE INTO sensor_rollup_state (id, watermark, watermark_sum) VALUES (1, 0, 0);

-- Minutes whose rows changed or went away beneath the watermark: readers
-- take such a minute from sensor_data, the server recomputes it and removes
-- the mark.
CREATE TABLE IF NOT EXISTS sensor_rollup_dirty (
  sensor_id BIGINT NOT NULL,
  bucket_at BIGINT NOT NULL,
  PRIMARY KEY (sensor_id, bucket_at)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (20);
