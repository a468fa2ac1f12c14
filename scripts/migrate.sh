#!/usr/bin/env bash
# Brings the database's tables up to date with schema/migrations/.
#
#   scripts/migrate.sh [--dir DIR] [--pending | --reapply]
#
# Every file NNN_name.sql of the folder (three digits, then a name) is one
# step of the schema. In number order, each step whose number the table
# schema_version does not hold yet is applied, and after it the number must
# be there: every file ends by recording its own version with
#   INSERT IGNORE INTO schema_version (version) VALUES (NNN);
# Every file can be applied again without harm (CREATE ... IF NOT EXISTS, ADD
# COLUMN IF NOT EXISTS and the like), so a database made before versions were
# recorded is taken over by applying them all. A file whose name does not fit,
# two files with one number, or a failed step stop the run with status 1; the
# steps before it stay applied. --pending lists the steps that would be
# applied and changes nothing. --reapply applies every step, recorded or not:
# what a step makes that a dump may not carry (triggers, when the backup's
# user could not see them) is made again, and nothing else changes.
#
# The connection: the server's VANTREL_DB_* settings (see db-connection.sh);
# changing tables needs more than the server's own grants, so installs run
# it as the database's root, e.g. VANTREL_DB_SOCKET=/run/mysqld/mysqld.sock
# VANTREL_DB_USER=root. scripts/mariadb.sh (make run, the tests) and
# scripts/restore.sh run it too.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=db-connection.sh
. "$here/db-connection.sh"

dir="$here/../schema/migrations"
pending_only=0
reapply=0
while (( $# )); do
  case "$1" in
    --dir) dir=${2:?--dir needs a folder}; shift 2 ;;
    --pending) pending_only=1; shift ;;
    --reapply) reapply=1; shift ;;
    *) echo "usage: $0 [--dir DIR] [--pending | --reapply]" >&2; exit 2 ;;
  esac
done
[[ -d "$dir" ]] || db_fail "no migrations folder $dir"

# The steps, in number order.
files=() numbers=()
shopt -s nullglob
all=("$dir"/*.sql)
(( ${#all[@]} )) || db_fail "no migration in $dir"
mapfile -t all < <(printf '%s\n' "${all[@]}" | LC_ALL=C sort)
for f in "${all[@]}"; do
  name=$(basename "$f")
  [[ "$name" =~ ^([0-9]{3})_[A-Za-z0-9_-]+\.sql$ ]] ||
    db_fail "$name: a migration is named NNN_name.sql (three digits, a name of letters, digits, _ or -)"
  n=$((10#${BASH_REMATCH[1]}))
  if (( ${#numbers[@]} )) && (( n == numbers[${#numbers[@]}-1] )); then
    db_fail "two migrations have the number ${BASH_REMATCH[1]}: $(basename "${files[${#files[@]}-1]}") and $name"
  fi
  files+=("$f"); numbers+=("$n")
done

db_connect
trap db_disconnect EXIT

recorded() {
  local has
  has=$(db_query "SELECT COUNT(*) FROM information_schema.TABLES
                  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'schema_version'") ||
    db_fail "cannot read the database $db_where"
  if [[ "$has" == 1 ]]; then
    db_query "SELECT version FROM schema_version ORDER BY version" || db_fail "cannot read schema_version in $db_where"
  fi
}

versions=$(recorded) || exit 1
declare -A done_versions=()
for v in $versions; do done_versions[$v]=1; done

applied=0
for i in "${!files[@]}"; do
  f=${files[$i]} n=${numbers[$i]} name=$(basename "${files[$i]}")
  [[ -n "${done_versions[$n]:-}" && $reapply -eq 0 ]] && continue
  if (( pending_only )); then echo "pending: $name"; applied=$((applied + 1)); continue; fi
  mariadb "${db_opts[@]}" --batch "$db_name" < "$f" || db_fail "$name failed on $db_where; the steps before it are applied"
  [[ $(db_query "SELECT COUNT(*) FROM schema_version WHERE version = $n") == 1 ]] ||
    db_fail "$name did not record its version: it must end with INSERT IGNORE INTO schema_version (version) VALUES ($n);"
  echo "applied $name"
  applied=$((applied + 1))
done
if (( pending_only )); then
  (( applied )) || echo "$db_where is up to date"
else
  echo "$db_where: schema version $(db_query "SELECT MAX(version) FROM schema_version"), $applied step(s) applied"
fi
