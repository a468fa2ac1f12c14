#!/usr/bin/env bash
# Runs the server in the foreground from the project folder (templates/ and
# logs/ are found there). Without VANTREL_DB_HOST it first starts a local
# MariaDB under data/mariadb, provisioned on first use, and stops it again
# when the server ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
cd "$root"

if [[ -z "${VANTREL_DB_HOST:-}" ]]; then
  dbdir="$root/data/mariadb"
  db_env=$("$root/scripts/mariadb.sh" start "$dbdir") || { echo "MariaDB did not start (see $dbdir)" >&2; exit 1; }
  eval "$db_env"
  echo "local MariaDB on 127.0.0.1:$VANTREL_DB_PORT (data in $dbdir)"
  trap '"$root/scripts/mariadb.sh" stop "$dbdir"' EXIT
fi
"$build/vantrel-server" || status=$?
exit "${status:-0}"
