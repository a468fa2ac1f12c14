#!/usr/bin/env bash
# Deletes the readings and the alarm events older than VANTREL_RETENTION_DAYS
# days, by the database's clock (the clock that stamped them). Unset or empty:
# everything is kept and nothing is asked of the database.
#
#   VANTREL_RETENTION_DAYS=90 scripts/retention.sh
#
# Run daily by vantrel-retention.timer. The rows go in batches of
# VANTREL_RETENTION_BATCH (default 5000), oldest first, each one short
# transaction that reads a range of the time index (sensor_data's idx_time,
# alarm_events' idx_alarm_time), with a pause between batches, so devices go
# on being stored meanwhile. Where the server keeps rollups, a batch of
# readings is a stretch of whole minutes of about that many rows, and the
# rollup rows of those minutes go with them (see below). Of the alarm events, a sensor's newest one is
# never deleted however old: it holds the sensor's current state. The cut-off
# is taken once at the start. Connection: the server's VANTREL_DB_* settings
# (db-connection.sh); the user needs DELETE on both tables, and with rollups
# also SELECT, INSERT and DELETE on the sensor_rollup_* tables. Status 1 on any
# failure (what was deleted before it stays deleted), 2 on a bad setting.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=db-connection.sh
. "$here/db-connection.sh"

days=${VANTREL_RETENTION_DAYS:-}
if [[ -z "$days" ]]; then
  echo "VANTREL_RETENTION_DAYS is not set: every reading and alarm event is kept"
  exit 0
fi
if ! [[ "$days" =~ ^[0-9]{1,6}$ ]] || (( 10#$days < 1 || 10#$days > 36500 )); then
  echo "$(basename "$0"): VANTREL_RETENTION_DAYS is not a whole number of days from 1 to 36500: \"$days\"" >&2
  exit 2
fi
days=$((10#$days))
batch=${VANTREL_RETENTION_BATCH:-5000}
if ! [[ "$batch" =~ ^[0-9]{1,7}$ ]] || (( 10#$batch < 1 || 10#$batch > 1000000 )); then
  echo "$(basename "$0"): VANTREL_RETENTION_BATCH is not a number of rows from 1 to 1000000: \"$batch\"" >&2
  exit 2
fi
batch=$((10#$batch))

db_connect
trap db_disconnect EXIT

cutoff=$(db_query "SELECT NOW() - INTERVAL $days DAY") || db_fail "cannot reach the database $db_where"
[[ "$cutoff" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] ||
  db_fail "the database gave no usable cut-off time: \"$cutoff\""
echo "$db_where: deleting readings and alarm events older than $days days (before $cutoff, database clock)"

# Runs DELETE statement $2 until it deletes nothing; prints the total.
delete_batches() {
  local what=$1 statement=$2 n total=0 batches=0
  while :; do
    n=$(db_query "$statement LIMIT $batch; SELECT ROW_COUNT()") || db_fail "deleting old $what failed after $total rows"
    [[ "$n" =~ ^[0-9]+$ ]] || db_fail "deleting old $what: unexpected answer \"$n\""
    (( n > 0 )) || break
    total=$((total + n)); batches=$((batches + 1))
    (( n < batch )) && break
    sleep 0.1
  done
  echo "deleted $total $what in $batches batch(es)"
}

# With the server's rollups (schema step 024): the readings go a stretch of
# whole minutes at a time, about a batch of rows, oldest first. Each stretch
# is one transaction that also removes the rollup rows of its minutes and
# whole hours, marks the hour it ends in for the server to recompute, and
# takes the rollups' lock row so that no pass of the server's upkeep works
# on the same minutes meanwhile. The delete trigger leaves the stretch's rows
# unmarked (@vantrel_rollup_cut). The seconds of the cut-off's own minute go
# last, as a plain batch whose minute is marked.
delete_rollup_stretches() {
  local minute n total=0 batches=0 answer
  minute=$(db_query "SELECT TIMESTAMP'$cutoff' - INTERVAL SECOND(TIMESTAMP'$cutoff') SECOND") ||
    db_fail "cannot read the database $db_where"
  while :; do
    answer=$(db_query "
      SET @t0 = (SELECT MIN(timestamp) FROM sensor_data);
      SET @t1 = (SELECT timestamp FROM sensor_data WHERE timestamp < '$minute'
                 ORDER BY timestamp LIMIT 1 OFFSET $((batch - 1)));
      SET @m = IF(@t0 IS NULL OR @t0 >= '$minute', NULL,
                  LEAST(TIMESTAMP'$minute',
                        IF(@t1 IS NULL, TIMESTAMP'$minute',
                           GREATEST(@t1 - INTERVAL SECOND(@t1) SECOND,
                                    @t0 - INTERVAL SECOND(@t0) SECOND + INTERVAL 1 MINUTE))));
      SET @n = 0;
      START TRANSACTION;
      SELECT id INTO @rollup_lock FROM sensor_rollup_state WHERE id = 2 AND @m IS NOT NULL FOR UPDATE;
      SET @vantrel_rollup_cut = @m;
      DELETE FROM sensor_data WHERE @m IS NOT NULL AND timestamp < @m;
      SET @n = ROW_COUNT();
      SET @at = TIMESTAMPDIFF(SECOND, '1970-01-01', @m);
      DELETE FROM sensor_rollup_minute WHERE bucket_at < @at;
      DELETE FROM sensor_rollup_hour WHERE bucket_at <= @at - 3600;
      DELETE FROM sensor_rollup_dirty WHERE bucket_at < @at;
      INSERT IGNORE INTO sensor_rollup_dirty (sensor_id, bucket_at)
        SELECT sensor_id, bucket_at FROM sensor_rollup_hour
        WHERE bucket_at = @at DIV 3600 * 3600 AND bucket_at < @at;
      SET @vantrel_rollup_cut = NULL;
      COMMIT;
      SELECT @n, @m IS NULL") || db_fail "deleting old readings failed after $total rows"
    [[ "$answer" =~ ^([0-9]+)$'\t'([01])$ ]] || db_fail "deleting old readings: unexpected answer \"$answer\""
    n=${BASH_REMATCH[1]}
    [[ ${BASH_REMATCH[2]} == 1 ]] && break
    total=$((total + n)); batches=$((batches + 1))
    sleep 0.1
  done
  # The cut-off's own minute.
  n=$(db_query "DELETE FROM sensor_data WHERE timestamp < '$cutoff'; SELECT ROW_COUNT()") ||
    db_fail "deleting old readings failed after $total rows"
  [[ "$n" =~ ^[0-9]+$ ]] || db_fail "deleting old readings: unexpected answer \"$n\""
  if (( n > 0 )); then total=$((total + n)); batches=$((batches + 1)); fi
  echo "deleted $total readings in $batches batch(es)"
}

has_rollups=$(db_query "SELECT COUNT(*) FROM information_schema.STATISTICS
                        WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sensor_rollup_minute'
                          AND INDEX_NAME = 'idx_rollup_minute_at' AND SEQ_IN_INDEX = 1") ||
  db_fail "cannot read the database $db_where"
if [[ "$has_rollups" == 1 ]]; then
  delete_rollup_stretches
else
  delete_batches readings "DELETE FROM sensor_data WHERE timestamp < '$cutoff' ORDER BY timestamp"
fi

has_events=$(db_query "SELECT COUNT(*) FROM information_schema.TABLES
                       WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'alarm_events'") ||
  db_fail "cannot read the database $db_where"
if [[ "$has_events" == 1 ]]; then
  delete_batches "alarm events" "DELETE FROM alarm_events WHERE timestamp < '$cutoff'
    AND EXISTS (SELECT 1 FROM alarm_events AS newer
                WHERE newer.sensor_id = alarm_events.sensor_id AND newer.id > alarm_events.id)
    ORDER BY timestamp, id"
else
  echo "no alarm_events table: only readings were deleted"
fi
