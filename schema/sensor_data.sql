-- The table the service writes readings to and reads them from.
-- The service never creates or alters it; scripts/mariadb.sh applies this file.
--
-- The axis values are signed whole thousandths. Both secondary indexes cover
-- every column the reads select (InnoDB adds the primary key `id` to each), so
-- the three reads never touch the rows themselves and never sort:
--   one sensor, newest first      idx_sensor_time, read backwards from the sensor's newest
--   all sensors, newest first     idx_time, read backwards
--   distinct sensor numbers       idx_sensor_time, one jump per sensor (loose index scan)
-- bench/schema_plans.sh prints the plans and rates at 10k, 100k and 1M rows.
CREATE TABLE IF NOT EXISTS sensor_data (
  id        BIGINT   NOT NULL AUTO_INCREMENT,
  sensor_id BIGINT   NOT NULL,
  x_value   BIGINT   NOT NULL,
  y_value   BIGINT   NOT NULL,
  z_value   BIGINT   NOT NULL,
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_sensor_time (sensor_id, timestamp, x_value, y_value, z_value),
  KEY idx_time (timestamp, sensor_id, x_value, y_value, z_value)
) ENGINE=InnoDB;
