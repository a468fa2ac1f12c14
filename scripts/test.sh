#!/usr/bin/env bash
# Runs every test of the build tree BUILD against a throw-away MariaDB that
# lives under BUILD/test-db for the length of the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
dbdir="$build/test-db"

"$root/scripts/mariadb.sh" stop "$dbdir" 2>/dev/null || true
rm -rf "$dbdir"
trap '"$root/scripts/mariadb.sh" stop "$dbdir"' EXIT
eval "$("$root/scripts/mariadb.sh" start "$dbdir")"
export VANTREL_TEST_DB_DIR="$dbdir"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
