#!/usr/bin/env bash
# Restores a backup of scripts/backup.sh (plain or gzip-compressed) into the
# database VANTREL_DB_NAME names (default vantrel_db), creating it when
# missing, then applies every schema step again (migrate.sh --reapply): the
# steps a newer version added, and what the dump may lack (the triggers,
# when the backup's user could not see them).
#
#   scripts/restore.sh FILE
#
# The dump carries no database name. Every table in it replaces the table of
# that name (rows, ids and AUTO_INCREMENT as they were at the backup); tables
# the dump does not hold are left alone. Stop the server first, and keep its
# spool (see README, "Backup and restore"). The file is checked before the
# database is touched: readable, complete, and naming no database.
#
# The connection: the VANTREL_DB_* settings (db-connection.sh), as a user who
# may create and drop tables, e.g. VANTREL_DB_SOCKET=/run/mysqld/mysqld.sock
# VANTREL_DB_USER=root on the database machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=db-connection.sh
. "$here/db-connection.sh"

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: $0 FILE" >&2; exit 2; }
file=$1
[[ -f "$file" && -r "$file" ]] || db_fail "cannot read $file"
[[ -s "$file" ]] || db_fail "$file is empty"
reader=(cat -- "$file")
[[ $(head -c 2 -- "$file" | od -An -tx1 | tr -d ' \n') == 1f8b ]] && reader=(gzip -dc -- "$file")

check=$("${reader[@]}" | awk '/^(CREATE DATABASE|USE )/ { named = 1 } { last = $0 }
                               END { print (named ? "named" : "plain") " " last }') ||
  db_fail "$file cannot be read"
[[ "$check" != named* ]] || db_fail "$file names a database: it is not a backup of backup.sh"
[[ "$check" == "plain -- Dump completed"* ]] || db_fail "$file is incomplete (no closing line of mariadb-dump)"

db_connect
trap db_disconnect EXIT
[[ "$db_name" != *'`'* ]] || db_fail "VANTREL_DB_NAME holds a backtick"
mariadb "${db_opts[@]}" -e "CREATE DATABASE IF NOT EXISTS \`$db_name\`" ||
  db_fail "cannot create or reach the database $db_where"
"${reader[@]}" | mariadb "${db_opts[@]}" --batch "$db_name" ||
  db_fail "restoring $file into $db_where failed part way: restore it again"
echo "restored $file into $db_where"
"$here/migrate.sh" --reapply
