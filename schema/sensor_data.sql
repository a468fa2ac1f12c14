-- The table the service writes readings to and reads them from.
-- The service never creates or alters it; scripts/mariadb.sh applies this file.
CREATE TABLE IF NOT EXISTS sensor_data (
  id        BIGINT   NOT NULL AUTO_INCREMENT,
  sensor_id BIGINT   NOT NULL,
  x_value   BIGINT   NOT NULL,
  y_value   BIGINT   NOT NULL,
  z_value   BIGINT   NOT NULL,
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  -- one sensor, newest first; also serves the distinct sensor list
  KEY idx_sensor_time (sensor_id, timestamp, x_value, y_value, z_value),
  -- all sensors, newest first
  KEY idx_time (timestamp, sensor_id, x_value, y_value, z_value)
) ENGINE=InnoDB;
