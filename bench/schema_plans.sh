#!/usr/bin/env bash
# Query plans and rates of the store's statements at several table sizes, for
# the shipped schema and for a variant with plain (non-covering) indexes.
#
#   bench/schema_plans.sh [SIZES...]        default: 10000 100000 1000000
#
# Runs a private MariaDB under build/bench-db (loopback only, stopped at the
# end), fills sensor_data with one reading per second spread over 100 sensors,
# and for every size prints the EXPLAIN line of each statement and how many of
# it run per second on one connection (mariadb-slap, 500 runs each
# after 20 to warm up). It ends
# with single-row inserts per second into the largest table.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build/bench-db"
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(10000 100000 1000000)

"$root/scripts/mariadb.sh" stop "$dir" >/dev/null 2>&1 || true
trap '"$root/scripts/mariadb.sh" stop "$dir"' EXIT
"$root/scripts/mariadb.sh" start "$dir" >/dev/null

sql() { mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot vantrel_db "$@"; }

# Queries per second of one statement on one connection, after a warm-up.
slap() {
  mariadb-slap --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot \
    --create-schema=vantrel_db --no-drop --concurrency=1 --iterations=1 \
    --number-of-queries="$2" --query="$1" 2>&1
}
rate() {
  local n=${2:-500} out secs
  slap "$1" 20 >/dev/null
  out=$(slap "$1" "$n")
  secs=$(awk '/Average number of seconds to run all queries/ {print $(NF-1)}' <<<"$out")
  awk -v n="$n" -v s="$secs" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "fast" }'
}

plan() {
  # id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
  sql -N -e "EXPLAIN $1" | awk -F'\t' '{printf "type=%s key=%s rows=%s extra=%s", $4, $6, $9, $10}'
}

base="SELECT id, sensor_id, x_value, y_value, z_value, timestamp as timestamp FROM sensor_data"
declare -A queries=(
  [one_sensor]="$base WHERE sensor_id = 42 ORDER BY timestamp DESC LIMIT 500"
  [one_sensor_window]="$base WHERE sensor_id = 42 AND timestamp >= '2025-01-01 02:00:00' AND timestamp <= '2025-01-01 03:00:00' ORDER BY timestamp DESC LIMIT 500"
  [all_sensors]="$base WHERE 1=1 ORDER BY timestamp DESC LIMIT 500"
  [all_sensors_window]="$base WHERE 1=1 AND timestamp >= '2025-01-01 02:00:00' AND timestamp <= '2025-01-01 03:00:00' ORDER BY timestamp DESC LIMIT 500"
  [all_sensors_start]="$base WHERE 1=1 AND timestamp >= '2025-01-01 00:10:00' ORDER BY timestamp DESC LIMIT 500"
  [sensor_ids]="SELECT DISTINCT sensor_id FROM sensor_data ORDER BY sensor_id"
)
order=(one_sensor one_sensor_window all_sensors all_sensors_window all_sensors_start sensor_ids)

plain_table="CREATE TABLE sensor_data (
  id BIGINT NOT NULL AUTO_INCREMENT, sensor_id BIGINT NOT NULL,
  x_value BIGINT NOT NULL, y_value BIGINT NOT NULL, z_value BIGINT NOT NULL,
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id), KEY idx_sensor_time (sensor_id, timestamp), KEY idx_time (timestamp)
) ENGINE=InnoDB"

for variant in shipped plain; do
  sql -e "DROP TABLE IF EXISTS sensor_data"
  if [[ $variant == shipped ]]; then sql < "$root/schema/sensor_data.sql"; else sql -e "$plain_table"; fi
  have=0
  for n in "${sizes[@]}"; do
    if (( n > have )); then
      sql -e "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp)
              SELECT seq % 100, seq % 1000, -(seq % 777), seq % 333,
                     TIMESTAMP'2025-01-01 00:00:00' + INTERVAL seq SECOND
              FROM seq_$((have + 1))_to_$n"
      have=$n
    fi
    sql -N -e "ANALYZE TABLE sensor_data" >/dev/null
    echo "== $variant indexes, $n rows"
    for q in "${order[@]}"; do
      printf '%-20s %8s q/s  %s\n' "$q" "$(rate "${queries[$q]}")" "$(plan "${queries[$q]}")"
    done
  done
  printf '%-20s %8s /s\n' "single-row insert" \
    "$(rate "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (7, 1, -2, 3)" 2000)"
done
