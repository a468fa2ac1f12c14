-- Retention (scripts/retention.sh) removes old readings a stretch of whole
-- minutes at a time and, in the same transaction, the rollup rows of those
-- minutes and hours, instead of marking every old minute changed: it sets
-- @vantrel_rollup_cut to the stretch's end, and the delete trigger marks
-- only rows stamped at or after it. Unset (every other session), the
-- trigger marks every deleted row's minute as before. The rollups gain an
-- index on their time for those deletions across sensors.
-- Applying this file again changes nothing.
DELIMITER //
CREATE OR REPLACE TRIGGER sensor_data_rollup_delete AFTER DELETE ON sensor_data FOR EACH ROW
BEGIN
  IF @vantrel_rollup_cut IS NULL OR OLD.timestamp >= @vantrel_rollup_cut THEN
    INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
    VALUES (OLD.sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', OLD.timestamp) DIV 60 * 60);
  END IF;
END//
DELIMITER ;

ALTER TABLE sensor_rollup_minute ADD INDEX IF NOT EXISTS idx_rollup_minute_at (bucket_at);
ALTER TABLE sensor_rollup_hour ADD INDEX IF NOT EXISTS idx_rollup_hour_at (bucket_at);

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (24);
