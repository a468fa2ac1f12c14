-- A row inserted with an id of its own at or below the rollups' watermark
-- (another tool writing ids it chose, or a row put back under the id it
-- had) marks its minute changed in the same transaction, as a deletion
-- does, so that readers take that minute from the rows until the server has
-- recomputed it. A row whose id the table hands out is above the watermark
-- by construction (NEW.id is 0 or NULL before the insert): the trigger reads
-- nothing for it, so the devices' inserts take no lock on the state. Ids
-- that were missing when the watermark passed them are kept as gaps and
-- looked after there.
-- Applying this file again changes nothing.
DELIMITER //
CREATE TRIGGER IF NOT EXISTS sensor_data_rollup_insert BEFORE INSERT ON sensor_data FOR EACH ROW
BEGIN
  IF NEW.id > 0 THEN
    IF NEW.id <= (SELECT watermark FROM sensor_rollup_state WHERE id = 1) THEN
      INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
      VALUES (NEW.sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.timestamp) DIV 60 * 60);
    END IF;
  END IF;
END//
DELIMITER ;

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (23);
