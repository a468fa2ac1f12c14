-- The tables of the first recorded schema version: the readings
-- (sensor_data, as schema/sensor_data.sql makes it), the per-sensor settings
-- and the history of alarm states. Every statement only creates what is
-- missing, so a database made before versions were recorded (by
-- sensor_data.sql and the settings file of that time) is taken over as it is.
-- See sensor_data.sql for what the readings' columns and indexes are for.

CREATE TABLE IF NOT EXISTS schema_version (
  version    INT      NOT NULL,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (version)
) ENGINE=InnoDB;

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

-- A table made before receipt_key existed gets the column and its key.
ALTER TABLE sensor_data ADD COLUMN IF NOT EXISTS receipt_key BINARY(16) NULL DEFAULT NULL;
ALTER TABLE sensor_data ADD UNIQUE KEY IF NOT EXISTS uk_receipt_key (receipt_key);

-- Per-sensor settings shared by every browser. Baselines are whole
-- thousandths like the readings; levels and the rate are in axis units (the
-- rate per day). A NULL level or rate is unset.
CREATE TABLE IF NOT EXISTS sensor_settings (
  sensor_id           BIGINT       NOT NULL,
  name                VARCHAR(100) NOT NULL DEFAULT '',
  location            VARCHAR(200) NOT NULL DEFAULT '',
  unit                VARCHAR(16)  NOT NULL DEFAULT '',
  baseline_x          BIGINT       NULL,
  baseline_y          BIGINT       NULL,
  baseline_z          BIGINT       NULL,
  baseline_reading_id BIGINT       NULL,
  baseline_time       DATETIME     NULL,
  amber               DOUBLE       NULL,
  red                 DOUBLE       NULL,
  rate_per_day        DOUBLE       NULL,
  updated             DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (sensor_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per change of a sensor's alarm state: from and to are one of
-- normal, rate, amber, red; change_value is the largest change of any axis
-- since the baseline, in thousandths; timestamp is the reading's own. A
-- sensor's newest row holds its current state.
CREATE TABLE IF NOT EXISTS alarm_events (
  id           BIGINT       NOT NULL AUTO_INCREMENT,
  sensor_id    BIGINT       NOT NULL,
  from_state   VARCHAR(8)   NOT NULL,
  to_state     VARCHAR(8)   NOT NULL,
  reading_id   BIGINT       NULL,
  change_value BIGINT       NOT NULL,
  rate_per_day DOUBLE       NULL,
  timestamp    DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
  acked_by     VARCHAR(100) NULL,
  acked_at     DATETIME     NULL,
  PRIMARY KEY (id),
  KEY idx_alarm_time (timestamp, id),
  KEY idx_alarm_sensor (sensor_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO schema_version (version) VALUES (1);
