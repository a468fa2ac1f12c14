-- The table the service writes readings to and reads them from.
-- The service never creates or alters it. This file makes the table on its own;
-- scripts/migrate.sh applies schema/migrations/, whose 001_tables.sql makes
-- the same table beside the others and records the schema version.
--
-- The axis values are signed whole thousandths. Both secondary indexes cover
-- every column the reads select (InnoDB adds the primary key `id` to each), so
-- the three reads never touch the rows themselves and never sort:
--   one sensor, newest first      idx_sensor_time, read backwards from the sensor's newest
--   all sensors, newest first     idx_time, read backwards
--   distinct sensor numbers       idx_sensor_time, one jump per sensor (loose index scan)
-- bench/schema_plans.sh prints the plans and rates at 10k, 100k and 1M rows.
--
-- receipt_key names each reading the server received (see README, "No
-- acknowledged reading is lost"): its unique key makes a second insert of the
-- same reading, after an insert whose outcome the server could not learn, a
-- no-op. NULL for rows written by other tools. The server refuses to start
-- without the column and the key.
CREATE TABLE IF NOT EXISTS sensor_data (
  id        BIGINT   NOT NULL AUTO_INCREMENT,
  sensor_id BIGINT   NOT NULL,
  x_value   BIGINT   NOT NULL,
  y_value   BIGINT   NOT NULL,
  z_value   BIGINT   NOT NULL,
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  receipt_key BINARY(16) NULL DEFAULT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_receipt_key (receipt_key),
  KEY idx_sensor_time (sensor_id, timestamp, x_value, y_value, z_value),
  KEY idx_time (timestamp, sensor_id, x_value, y_value, z_value)
) ENGINE=InnoDB;

-- A table made before receipt_key existed gets the column and its key here;
-- for a table that has them both statements change nothing.
ALTER TABLE sensor_data ADD COLUMN IF NOT EXISTS receipt_key BINARY(16) NULL DEFAULT NULL;
ALTER TABLE sensor_data ADD UNIQUE KEY IF NOT EXISTS uk_receipt_key (receipt_key);
