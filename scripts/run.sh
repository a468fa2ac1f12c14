#!/usr/bin/env bash
# Runs the server in the foreground from the project folder (templates/ and
# logs/ are found there).
#
#   scripts/run.sh BUILD [COMMAND...]
#
# One run per project folder: the first thing it does is take a lock on
# data/run.lock, and a second run in the same folder refuses right there,
# before COMMAND (make run passes the build), before the database and before
# the server. Without VANTREL_DB_HOST it then starts a local MariaDB under
# data/mariadb, provisioned on first use, and stops it again when the server
# ends: only a database this run started, never one that was already running.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD [COMMAND...]" >&2; exit 2; }
build_arg=$1
shift
cd "$root"

mkdir -p "$root/data"
lock="$root/data/run.lock"
# The lock lives as long as this script (and the server, which inherits it).
exec 9>>"$lock"
if ! flock -n 9; then
  holder=$(cat "$lock" 2>/dev/null || true)
  echo "run.sh: another run is using $root${holder:+ (process $holder)}; stop it first (Ctrl-C in its terminal). Nothing was changed." >&2
  exit 1
fi
echo "$$" > "$lock"

if [[ $# -gt 0 ]]; then "$@" 9>&-; fi
build=$(cd "$build_arg" && pwd)

if [[ -z "${VANTREL_DB_HOST:-}" ]]; then
  dbdir="$root/data/mariadb"
  if "$root/scripts/mariadb.sh" status "$dbdir" 9>&-; then
    echo "using the local MariaDB that is already running from $dbdir; it is left running at the end"
  else
    trap '"$root/scripts/mariadb.sh" stop "$dbdir" 9>&-' EXIT
  fi
  db_env=$("$root/scripts/mariadb.sh" start "$dbdir" 9>&-) || { echo "MariaDB did not start (see $dbdir)" >&2; exit 1; }
  eval "$db_env"
  echo "local MariaDB on 127.0.0.1:$VANTREL_DB_PORT (data in $dbdir)"
fi
"$build/vantrel-server" || status=$?
exit "${status:-0}"
