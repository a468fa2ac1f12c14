-- How alarms are judged and delivered: per-sensor hysteresis, hold, silence
-- limit and mute; per event the axis and each axis's change, the episode's
-- start, the mute mark, the per-sensor sequence of webhook deliveries and the
-- acknowledgement's comment; and the lease that lets one server instance of
-- several on one database do the alarm work. Applying it again changes nothing.
CREATE TABLE IF NOT EXISTS schema_version (
  version    INT      NOT NULL PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- hysteresis: axis units (NULL: 5% of each level); hold_count: consecutive
-- readings a higher state needs (NULL: 1); no_data_after: seconds (NULL: ten
-- times the median interval, at least 600; 0: never); muted_until: UTC.
ALTER TABLE sensor_settings ADD COLUMN IF NOT EXISTS hysteresis DOUBLE NULL;
ALTER TABLE sensor_settings ADD COLUMN IF NOT EXISTS hold_count BIGINT NULL;
ALTER TABLE sensor_settings ADD COLUMN IF NOT EXISTS no_data_after BIGINT NULL;
ALTER TABLE sensor_settings ADD COLUMN IF NOT EXISTS muted_until DATETIME NULL;

-- axis: x, y or z of the largest change; change_x/y/z: signed thousandths
-- since the baseline; since: the episode's first reading at or above the
-- level; sequence: 1 for a sensor's first event, one more for each next.
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS axis CHAR(1) NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS change_x BIGINT NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS change_y BIGINT NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS change_z BIGINT NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS since DATETIME NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS since_reading_id BIGINT NULL;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS muted TINYINT NOT NULL DEFAULT 0;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS sequence BIGINT NOT NULL DEFAULT 0;
ALTER TABLE alarm_events ADD COLUMN IF NOT EXISTS comment VARCHAR(500) NULL;
ALTER TABLE alarm_events MODIFY COLUMN acked_by VARCHAR(100) NULL;
ALTER TABLE alarm_events ADD KEY IF NOT EXISTS idx_alarm_sequence (sensor_id, sequence);

-- One row per kind of work; the instance named in holder does it until
-- expires (the database's clock), and renews it while it runs.
CREATE TABLE IF NOT EXISTS alarm_lease (
  name    VARCHAR(32)  NOT NULL,
  holder  VARCHAR(128) NOT NULL,
  expires DATETIME     NOT NULL,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO schema_version (version) VALUES (10);
