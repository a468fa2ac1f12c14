-- Ids the rollups' upkeep found missing below its watermark (lo, lo + step,
-- ... hi; the step is the database's auto_increment_increment): handed out to
-- a transaction that had not committed yet, or never used (a failed or
-- ignored insert). The watermark moves past them at once; readers take the
-- rows that have since appeared in these ranges from sensor_data, and the
-- upkeep folds such rows in and forgets a range after a while (`seen_at`,
-- seconds of the database's UNIX_TIMESTAMP()).
--
-- The state's second row is the lock that passes of the upkeep (one per
-- server instance) take turns on; the watermark's row is written only at
-- the end of a pass, so whatever reads it waits for no pass.
-- Applying this file again changes nothing.
CREATE TABLE IF NOT EXISTS sensor_rollup_gaps (
  lo      BIGINT NOT NULL,
  hi      BIGINT NOT NULL,
  step    BIGINT NOT NULL DEFAULT 1,
  seen_at BIGINT NOT NULL,
  PRIMARY KEY (lo)
) ENGINE=InnoDB;

INSERT IGNORE INTO sensor_rollup_state (id, watermark, watermark_sum) VALUES (2, 0, 0);

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (22);
