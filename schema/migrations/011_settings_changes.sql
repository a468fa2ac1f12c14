-- Who changed a sensor's settings, when, and from what to what: one row per
-- write or delete, the settings objects as the API shows them (NULL for a
-- create or a delete). Applying it again changes nothing.
CREATE TABLE IF NOT EXISTS schema_version (
  version    INT      NOT NULL PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS settings_changes (
  id           BIGINT       NOT NULL AUTO_INCREMENT,
  sensor_id    BIGINT       NOT NULL,
  changed_by   VARCHAR(100) NOT NULL,
  changed_at   DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
  old_settings TEXT         NULL,
  new_settings TEXT         NULL,
  PRIMARY KEY (id),
  KEY idx_settings_changes_sensor (sensor_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO schema_version (version) VALUES (11);
