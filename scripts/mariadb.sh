#!/usr/bin/env bash
# A private MariaDB server on loopback, kept entirely under one folder.
#
#   scripts/mariadb.sh start DIR [PORT]   provision (first time) and start; prints the settings
#   scripts/mariadb.sh stop DIR           stop the server started from DIR (by its PID)
#   scripts/mariadb.sh env DIR            print the VANTREL_DB_* settings as shell exports
#   scripts/mariadb.sh status DIR         exit 0 when the server of DIR runs
#
# The first start creates the data folder, the database (VANTREL_DB_NAME, default
# vantrel_db), the user "vantrel" with a generated password stored in DIR/password
# (mode 0600). Every start then brings the tables up to date with
# scripts/migrate.sh (as root, over the server's socket), which applies the
# steps of schema/migrations/ that the database does not have yet. Later
# starts reuse the rest.
# Without PORT a free port is chosen on the first start and kept in DIR/port.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:-}; dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop|env|status DIR [PORT]" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
dbname=${VANTREL_DB_NAME:-vantrel_db}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port below the range the kernel gives outgoing connections their local
# ports from: one held as the local end of a connection cannot be listened on,
# and the connect test above does not see it.
pick_port() {
  local p low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  (( low > 20100 )) || low=32768
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % (low - 20000) ))
    port_free "$p" && { echo "$p"; return; }
  done
  echo "no free port found" >&2; exit 1
}

# The server of DIR runs: the process of its PID file is alive and is a server
# of DIR's data folder. A server killed by a crash leaves its PID file behind,
# and on a busy machine another process may soon have that number.
running() {
  [[ -f "$dir/mysqld.pid" ]] || return 1
  local pid; pid=$(cat "$dir/mysqld.pid")
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "--datadir=$dir/data"
}

client() { mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot "$@"; }

print_env() {
  cat <<ENV
export VANTREL_DB_HOST=127.0.0.1
export VANTREL_DB_PORT=$(cat "$dir/port")
export VANTREL_DB_USER=vantrel
export VANTREL_DB_PASSWORD_FILE=$dir/password
export VANTREL_DB_NAME=$dbname
unset VANTREL_DB_PASSWORD
ENV
}

# Standard output carries the settings only: the steps applied go to stderr.
migrate_schema() {
  env -u VANTREL_DB_PASSWORD -u VANTREL_DB_PASSWORD_FILE -u VANTREL_DB_HOST \
    VANTREL_DB_SOCKET="$dir/mysqld.sock" VANTREL_DB_USER=root VANTREL_DB_NAME="$dbname" \
    "$here/migrate.sh" >&2 || { echo "the schema could not be brought up to date in $dir" >&2; exit 1; }
}

start() {
  if running; then migrate_schema; print_env; return; fi
  if [[ -n "${3:-}" ]]; then echo "$3" > "$dir/port"; fi
  [[ -f "$dir/port" ]] || pick_port > "$dir/port"
  local port; port=$(cat "$dir/port")
  local user_opt=()
  [[ $(id -u) -eq 0 ]] && user_opt=(--user=root)
  local fresh=0
  # Temporary files stay in DIR: a shared /tmp that others clean up breaks the install.
  mkdir -p "$dir/tmp"
  if [[ ! -d "$dir/data/mysql" ]]; then
    fresh=1
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  fi
  port_free "$port" || { echo "port $port is taken" >&2; exit 1; }
  # The server daemonises itself into the background; its PID lands in mysqld.pid.
  setsid mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --port="$port" --bind-address=127.0.0.1 --log-error="$dir/error.log" \
    --innodb-buffer-pool-size=256M --innodb-log-file-size=128M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if [[ -S "$dir/mysqld.sock" ]] && client -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  client -e 'SELECT 1' >/dev/null 2>&1 || { echo "MariaDB did not start; see $dir/error.log" >&2; tail -n 20 "$dir/error.log" >&2; exit 1; }
  if [[ $fresh -eq 1 || ! -f "$dir/password" ]]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$dir/password")
    chmod 600 "$dir/password"
    local pw; pw=$(cat "$dir/password")
    client <<SQL
CREATE DATABASE IF NOT EXISTS \`$dbname\`;
CREATE USER IF NOT EXISTS 'vantrel'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'vantrel'@'localhost' IDENTIFIED BY '$pw';
ALTER USER 'vantrel'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'vantrel'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`$dbname\`.* TO 'vantrel'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$dbname\`.* TO 'vantrel'@'localhost';
SQL
  fi
  migrate_schema
  print_env
}

stop() {
  running || return 0
  local pid; pid=$(cat "$dir/mysqld.pid")
  kill "$pid"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
  start) start "$@" ;;
  stop) stop ;;
  env) print_env ;;
  status) running ;;
  *) echo "usage: $0 start|stop|env|status DIR [PORT]" >&2; exit 2 ;;
esac
