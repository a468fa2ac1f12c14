#!/usr/bin/env bash
# Writes a backup of every table of the database to FILE (gzip-compressed
# when FILE ends in .gz), for scripts/restore.sh.
#
#   scripts/backup.sh FILE
#
# One mariadb-dump of the whole database in one consistent InnoDB snapshot
# (--single-transaction: devices go on being stored meanwhile), rows
# streamed (--quick), binary columns in hex. The dump names no database, so
# it restores into whichever one restore.sh is told. It is written to
# FILE.partial (mode 0600) and renamed to FILE only once it is checked: not
# empty, complete (mariadb-dump's closing line), and with a table definition
# for every table the database holds. Any failure exits non-zero and leaves
# no FILE behind (an older FILE stays as it was).
#
# The connection: the server's VANTREL_DB_* settings, password file included
# (db-connection.sh); SELECT on the database is enough.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=db-connection.sh
. "$here/db-connection.sh"

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: $0 FILE   (FILE.gz: compressed)" >&2; exit 2; }
file=$1
[[ ! -d "$file" ]] || db_fail "$file is a folder"
partial="$file.partial"

db_connect
cleanup() { rm -f -- "$partial"; db_disconnect; }
trap cleanup EXIT

tables=$(db_query "SELECT TABLE_NAME FROM information_schema.TABLES
                   WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME") ||
  db_fail "cannot read the tables of $db_where"
[[ -n "$tables" ]] || db_fail "the database $db_where holds no table"

compress=(cat)
[[ "$file" == *.gz ]] && compress=(gzip -c)
(umask 077; : > "$partial") || db_fail "cannot write $partial"
mariadb-dump "${db_opts[@]}" --single-transaction --quick --hex-blob --no-tablespaces \
  --skip-lock-tables --triggers "$db_name" | "${compress[@]}" > "$partial" ||
  db_fail "the dump of $db_where failed; no backup was written"

[[ -s "$partial" ]] || db_fail "the dump of $db_where came out empty; no backup was written"
reader=(cat -- "$partial")
[[ "$file" == *.gz ]] && reader=(gzip -dc -- "$partial")
# One pass over the dump: its table definitions and its last line.
summary=$("${reader[@]}" | awk '/^CREATE TABLE `/ { split($0, a, "`"); print "table " a[2] } { last = $0 }
                                  END { print "last " last }') ||
  db_fail "the dump of $db_where cannot be read back; no backup was written"
[[ $(tail -n 1 <<<"$summary") == "last -- Dump completed"* ]] ||
  db_fail "the dump of $db_where is incomplete; no backup was written"
for t in $tables; do
  grep -qxF "table $t" <<<"$summary" || db_fail "the dump of $db_where lacks the table $t; no backup was written"
done
mv -f -- "$partial" "$file"
count=$(wc -w <<<"$tables")
echo "backup of $db_where ($count tables: $(echo $tables)) written to $file ($(stat -c %s -- "$file") bytes)"
