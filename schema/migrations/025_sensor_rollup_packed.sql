-- Each rollup row once more as 23 big-endian 64-bit integers in one binary
-- column, kept by the database from the row's own columns: n; lowest,
-- highest, and the sum as sum DIV 2^62 and MOD 2^62, of x, y and z; the
-- first reading's time, id, x, y, z; the last reading's. A long window
-- reads thousands of rollup rows, and this one column, read in binary,
-- spares the database formatting 21 columns of text for each. The sums of
-- any real table fit: only more than 2^62
-- readings at the largest values would not.
--
-- Adding a stored column rewrites the two tables once. Applying this file
-- again changes nothing.
ALTER TABLE sensor_rollup_minute ADD COLUMN IF NOT EXISTS packed BINARY(184) AS (CONCAT(
    UNHEX(LPAD(HEX(n), 16, '0')),
    UNHEX(LPAD(HEX(x_min), 16, '0')),
    UNHEX(LPAD(HEX(x_max), 16, '0')),
    UNHEX(LPAD(HEX(x_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(x_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(y_min), 16, '0')),
    UNHEX(LPAD(HEX(y_max), 16, '0')),
    UNHEX(LPAD(HEX(y_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(y_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(z_min), 16, '0')),
    UNHEX(LPAD(HEX(z_max), 16, '0')),
    UNHEX(LPAD(HEX(z_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(z_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(first_at), 16, '0')),
    UNHEX(LPAD(HEX(first_id), 16, '0')),
    UNHEX(LPAD(HEX(first_x), 16, '0')),
    UNHEX(LPAD(HEX(first_y), 16, '0')),
    UNHEX(LPAD(HEX(first_z), 16, '0')),
    UNHEX(LPAD(HEX(last_at), 16, '0')),
    UNHEX(LPAD(HEX(last_id), 16, '0')),
    UNHEX(LPAD(HEX(last_x), 16, '0')),
    UNHEX(LPAD(HEX(last_y), 16, '0')),
    UNHEX(LPAD(HEX(last_z), 16, '0')))) STORED;
ALTER TABLE sensor_rollup_hour ADD COLUMN IF NOT EXISTS packed BINARY(184) AS (CONCAT(
    UNHEX(LPAD(HEX(n), 16, '0')),
    UNHEX(LPAD(HEX(x_min), 16, '0')),
    UNHEX(LPAD(HEX(x_max), 16, '0')),
    UNHEX(LPAD(HEX(x_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(x_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(y_min), 16, '0')),
    UNHEX(LPAD(HEX(y_max), 16, '0')),
    UNHEX(LPAD(HEX(y_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(y_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(z_min), 16, '0')),
    UNHEX(LPAD(HEX(z_max), 16, '0')),
    UNHEX(LPAD(HEX(z_sum DIV 4611686018427387904), 16, '0')),
    UNHEX(LPAD(HEX(CAST(MOD(z_sum, 4611686018427387904) AS SIGNED)), 16, '0')),
    UNHEX(LPAD(HEX(first_at), 16, '0')),
    UNHEX(LPAD(HEX(first_id), 16, '0')),
    UNHEX(LPAD(HEX(first_x), 16, '0')),
    UNHEX(LPAD(HEX(first_y), 16, '0')),
    UNHEX(LPAD(HEX(first_z), 16, '0')),
    UNHEX(LPAD(HEX(last_at), 16, '0')),
    UNHEX(LPAD(HEX(last_id), 16, '0')),
    UNHEX(LPAD(HEX(last_x), 16, '0')),
    UNHEX(LPAD(HEX(last_y), 16, '0')),
    UNHEX(LPAD(HEX(last_z), 16, '0')))) STORED;

CREATE TABLE IF NOT EXISTS schema_version (
  version INT PRIMARY KEY,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT IGNORE INTO schema_version (version) VALUES (25);
