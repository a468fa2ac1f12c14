-- Per-sensor settings shared by every browser, and the history of alarm states.
-- The service never creates or alters these tables; scripts/mariadb.sh applies
-- this file after sensor_data.sql. A database without them still stores and
-- serves readings; the server then logs once at start-up that settings and
-- alarms are unavailable.
--
-- Baselines are whole thousandths like the readings; levels and the rate are
-- in axis units (the rate per day). A NULL level or rate is unset.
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
-- since the baseline, in thousandths; timestamp is the reading's own.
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
