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
# A failure inside "$(...)" would not stop the script: check it, and that the
# settings came, before any test runs without them.
if ! db_env=$("$root/scripts/mariadb.sh" start "$dbdir"); then
  echo "test.sh: the test database did not start (its files are under $dbdir); no test was run" >&2
  exit 1
fi
eval "$db_env"
if [[ -z "${VANTREL_DB_PORT:-}" || ! -s "${VANTREL_DB_PASSWORD_FILE:-}" ]]; then
  echo "test.sh: the test database gave no settings; no test was run" >&2
  exit 1
fi
export VANTREL_TEST_DB_DIR="$dbdir"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
