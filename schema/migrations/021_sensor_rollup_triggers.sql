-- Rows deleted or changed in sensor_data (retention, an operator, another
-- tool) mark their minutes in sensor_rollup_dirty within the same
-- transaction, so that a reader never takes a stale rollup for them. Inserts
-- need no trigger: new rows lie above the watermark and are read as they are
-- until the server has rolled them up. TRUNCATE fires no trigger; the state's
-- watermark row notices it instead.
-- Applying this file again changes nothing.
CREATE TRIGGER IF NOT EXISTS sensor_data_rollup_delete AFTER DELETE ON sensor_data FOR EACH ROW
  INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
  VALUES (OLD.sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', OLD.timestamp) DIV 60 * 60);

DELIMITER //
CREATE TRIGGER IF NOT EXISTS sensor_data_rollup_update AFTER UPDATE ON sensor_data FOR EACH ROW
BEGIN
  INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
  VALUES (OLD.sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', OLD.timestamp) DIV 60 * 60);
  INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
  VALUES (NEW.sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.timestamp) DIV 60 * 60);
END//
DELIMITER ;

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (21);
