#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback, for tests and trials, kept
# entirely under one folder (default data/cluster, or VANTREL_CLUSTER_DIR).
#
#   scripts/cluster.sh start [DIR]      provision (first time), bootstrap node 1, join 2 and 3
#   scripts/cluster.sh stop [DIR]       stop every node (by PID); nothing is left running
#   scripts/cluster.sh kill N [DIR]     kill -9 node N (1, 2 or 3)
#   scripts/cluster.sh restart N [DIR]  start node N again; after a kill it rejoins by IST
#   scripts/cluster.sh bootstrap N [DIR]  make running node N a primary component again
#                                       (after the others died and it lost its majority)
#   scripts/cluster.sh status [DIR]     each node's PID, membership and state
#   scripts/cluster.sh env [DIR]        the VANTREL_DB_* settings (all three nodes) as shell exports
#
# Each node has its own option file, data folder, SQL port, group port, IST
# port and SST port (DIR/nodeN/my.cnf). The first start chooses the ports
# (kept in DIR/base_port), creates the database, the user "vantrel" with a
# generated password in DIR/password (mode 0600); every start applies the
# schema's missing steps (scripts/migrate.sh).
# Run as root, the nodes run as the "mysql" user: rsync SST cannot work as root.
#
# The group time-outs are short (suspect a silent member after 1 s, drop it
# after 3 s) so that the survivors' commits stall for about 2 s when a node
# dies instead of about 6 s. The price is false suspicion: on a slow or lossy
# network a live member can be dropped and must rejoin. Keep the defaults there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:-}
shift || true
node_arg=""
if [[ "$cmd" == kill || "$cmd" == restart || "$cmd" == bootstrap ]]; then
  node_arg=${1:-}
  shift || true
  [[ "$node_arg" =~ ^[123]$ ]] || { echo "usage: $0 $cmd 1|2|3 [DIR]" >&2; exit 2; }
fi
dir=${1:-${VANTREL_CLUSTER_DIR:-$here/../data/cluster}}
dbname=${VANTREL_DB_NAME:-vantrel_db}
provider=/usr/lib/galera/libgalera_smm.so

usage() { echo "usage: $0 start|stop|kill N|restart N|bootstrap N|status|env [DIR]" >&2; exit 2; }
[[ -n "$cmd" ]] || usage

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

as_root=0
[[ $(id -u) -eq 0 ]] && as_root=1

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Node i uses base+10*i (SQL), +1 (group), +2 (IST), +3 (SST).
base_port() {
  if [[ ! -f "$dir/base_port" ]]; then
    local b ok i k low
    # Below the range the kernel gives outgoing connections their local ports:
    # a client's socket on a port would keep a node from listening there.
    low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    (( low > 20100 )) || low=32768
    for _ in $(seq 1 200); do
      b=$(( 20000 + (RANDOM % ((low - 20000 - 40) / 10)) * 10 ))
      ok=1
      for i in 1 2 3; do for k in 0 1 2 3; do port_free $((b + 10 * i + k)) || ok=0; done; done
      [[ $ok -eq 1 ]] && { echo "$b" > "$dir/base_port"; break; }
    done
    [[ -f "$dir/base_port" ]] || { echo "no free ports found" >&2; exit 1; }
  fi
  cat "$dir/base_port"
}
sql_port() { echo $(( $(base_port) + 10 * $1 )); }
group_port() { echo $(( $(base_port) + 10 * $1 + 1 )); }

node_dir() { echo "$dir/node$1"; }
# The server's own PID file, else the PID launch() recorded (a joining node
# writes its file only once it has the group's state).
pid_of() {
  local nd f; nd=$(node_dir "$1")
  for f in "$nd/mysqld.pid" "$nd/launched.pid"; do
    if [[ -s "$f" ]]; then cat "$f"; return 0; fi
  done
  return 1
}
cluster_status() { client "$1" -N -e "SHOW STATUS LIKE 'wsrep_cluster_status'" 2>/dev/null | cut -f2 || true; }
running() { local p; p=$(pid_of "$1") && [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null; }
client() { mariadb --no-defaults --protocol=socket --socket="$(node_dir "$1")/mysqld.sock" -uroot "${@:2}"; }

write_config() {
  local i=$1 nd b
  nd=$(node_dir "$i"); b=$(base_port)
  local members="127.0.0.1:$((b + 11)),127.0.0.1:$((b + 21)),127.0.0.1:$((b + 31))"
  local user_line=""
  [[ $as_root -eq 1 ]] && user_line="user=mysql"
  cat > "$nd/my.cnf" <<CNF
[mysqld]
$user_line
datadir=$nd/data
socket=$nd/mysqld.sock
pid-file=$nd/mysqld.pid
log-error=$nd/error.log
port=$((b + 10 * i))
bind-address=127.0.0.1
skip-name-resolve
max_connections=500
innodb_buffer_pool_size=128M
innodb_log_file_size=64M
innodb_flush_log_at_trx_commit=2
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=vantrel_$b
wsrep_cluster_address=gcomm://$members
wsrep_node_name=node$i
wsrep_node_address=127.0.0.1:$((b + 10 * i + 1))
wsrep_node_incoming_address=127.0.0.1:$((b + 10 * i))
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$((b + 10 * i + 3))
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$((b + 10 * i + 1)); ist.recv_addr=127.0.0.1:$((b + 10 * i + 2)); gcache.size=256M; evs.suspect_timeout=PT1S; evs.inactive_timeout=PT3S; evs.install_timeout=PT3S; evs.keepalive_period=PT0.3S; evs.inactive_check_period=PT0.3S"
CNF
}

provision() {
  local i=$1 nd
  nd=$(node_dir "$i")
  mkdir -p "$nd"
  write_config "$i"
  # The server writes its log into the node's folder, from the first install on.
  [[ $as_root -eq 1 ]] && chown -R mysql:mysql "$nd"
  if [[ ! -d "$nd/data/mysql" ]]; then
    local user_opt=()
    [[ $as_root -eq 1 ]] && user_opt=(--user=mysql)
    mariadb-install-db --defaults-file="$nd/my.cnf" "${user_opt[@]}" \
      --auth-root-authentication-method=socket --skip-test-db >"$nd/install.log" 2>&1 ||
      { cat "$nd/install.log" >&2; exit 1; }
  fi
  if [[ $as_root -eq 1 ]]; then
    chown -R mysql:mysql "$nd"
    runuser -u mysql -- test -w "$nd" ||
      { echo "user mysql cannot reach $nd: every folder above it must be searchable" >&2; exit 1; }
  fi
}

# Waits (bounded) until node i answers and is synced with the primary component.
wait_synced() {
  local i=$1 state
  for _ in $(seq 1 600); do
    if ! running "$i"; then
      echo "node $i exited; see $(node_dir "$i")/error.log" >&2
      tail -n 20 "$(node_dir "$i")/error.log" >&2; return 1
    fi
    state=$(client "$i" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2 || true)
    [[ "$state" == Synced ]] && return 0
    sleep 0.1
  done
  echo "node $i did not reach Synced in 60 s; see $(node_dir "$i")/error.log" >&2
  tail -n 20 "$(node_dir "$i")/error.log" >&2
  return 1
}

# Starts node i in the background with extra options; the server writes its PID.
launch() {
  local i=$1 nd pid
  shift
  nd=$(node_dir "$i")
  rm -f "$nd/mysqld.pid" "$nd/launched.pid"
  # Not a group leader here, so setsid execs mariadbd itself: $! is its PID.
  setsid mariadbd --defaults-file="$nd/my.cnf" "$@" </dev/null >>"$nd/stdout.log" 2>&1 &
  pid=$!
  echo "$pid" > "$nd/launched.pid"
  for _ in $(seq 1 100); do
    [[ -f "$nd/mysqld.pid" ]] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "node $i exited at start; see $nd/error.log" >&2
      tail -n 20 "$nd/error.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "node $i runs (PID $pid) and is still joining the group" >&2
}

# The position a killed node last committed, so that it rejoins by IST.
recovered_position() {
  local i=$1 nd pos
  nd=$(node_dir "$i")
  local log="$nd/recover.log"
  rm -f "$log"
  timeout 60 mariadbd --defaults-file="$nd/my.cnf" --wsrep-recover --log-error="$log" \
    </dev/null >/dev/null 2>&1 || true
  pos=$(grep -o 'Recovered position: [0-9a-f-]*:-\?[0-9]*' "$log" 2>/dev/null | tail -n 1 | awk '{print $3}')
  echo "$pos"
}

start_cluster() {
  local i b
  b=$(base_port)
  for i in 1 2 3; do provision "$i"; done
  if running 1 || running 2 || running 3; then
    for i in 1 2 3; do running "$i" || restart_node "$i"; done
    print_env; return
  fi
  # Node 1 founds the group (it may bootstrap even after an unclean end).
  local gs; gs="$(node_dir 1)/data/grastate.dat"
  [[ -f "$gs" ]] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$gs"
  launch 1 --wsrep-new-cluster
  wait_synced 1
  for i in 2 3; do
    launch "$i"
    wait_synced "$i"
  done
  if [[ ! -f "$dir/password" ]]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$dir/password")
    chmod 600 "$dir/password"
  fi
  local pw; pw=$(cat "$dir/password")
  client 1 <<SQL
CREATE DATABASE IF NOT EXISTS \`$dbname\`;
CREATE USER IF NOT EXISTS 'vantrel'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'vantrel'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`$dbname\`.* TO 'vantrel'@'127.0.0.1';
CREATE USER IF NOT EXISTS 'vantrel'@'localhost' IDENTIFIED BY '$pw';
ALTER USER 'vantrel'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`$dbname\`.* TO 'vantrel'@'localhost';
SQL
  env -u VANTREL_DB_PASSWORD -u VANTREL_DB_PASSWORD_FILE -u VANTREL_DB_HOST \
    VANTREL_DB_SOCKET="$(node_dir 1)/mysqld.sock" VANTREL_DB_USER=root VANTREL_DB_NAME="$dbname" \
    "$here/migrate.sh" >&2
  print_env
}

stop_node() {
  local i=$1 pid
  running "$i" || return 0
  pid=$(pid_of "$i")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

stop_cluster() {
  local i
  # The last one to leave stays Primary and is safe to bootstrap from.
  for i in 3 2 1; do stop_node "$i"; done
}

kill_node() {
  local i=$1 pid
  running "$i" || { echo "node $i is not running" >&2; return 1; }
  pid=$(pid_of "$i")
  kill -9 "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
}

restart_node() {
  local i=$1 j others=() primary=""
  running "$i" && { echo "node $i is running" >&2; return 0; }
  # A node joins through a running node of a primary component; without one
  # it would wait for ever.
  for j in 1 2 3; do
    [[ $j == "$i" ]] && continue
    running "$j" || continue
    others+=("$j")
    [[ $(cluster_status "$j") == Primary ]] && primary=$j
  done
  if (( ${#others[@]} == 0 )); then
    echo "node $i cannot rejoin: no other node runs; start the cluster with: $0 start $dir" >&2
    return 1
  fi
  if [[ -z "$primary" ]]; then
    echo "node $i cannot rejoin now: no running node is in a primary component (node ${others[*]}:" \
      "non-Primary, the cluster lost its majority). Make node ${others[0]} primary again with:" \
      "$0 bootstrap ${others[0]} $dir, then restart node $i" >&2
    return 1
  fi
  provision "$i"
  local pos
  pos=$(recovered_position "$i")
  if [[ $as_root -eq 1 ]]; then chown -R mysql:mysql "$(node_dir "$i")"; fi
  if [[ -n "$pos" && "$pos" != *:-1 ]]; then
    launch "$i" --wsrep-start-position="$pos"
  else
    launch "$i"
  fi
  wait_synced "$i"
}

# After the others died, a survivor is non-Primary and takes no writes until
# told that it alone is the cluster now.
bootstrap_node() {
  local i=$1
  running "$i" || { echo "node $i is not running" >&2; return 1; }
  [[ $(cluster_status "$i") == Primary ]] && { echo "node $i is already in a primary component" >&2; return 0; }
  client "$i" -e "SET GLOBAL wsrep_provider_options='pc.bootstrap=YES'"
  for _ in $(seq 1 300); do
    [[ $(cluster_status "$i") == Primary ]] && { wait_synced "$i"; return; }
    sleep 0.1
  done
  echo "node $i did not become primary in 30 s; see $(node_dir "$i")/error.log" >&2
  return 1
}

status() {
  local i
  for i in 1 2 3; do
    if running "$i"; then
      local s
      s=$(client "$i" -N -e "SHOW STATUS WHERE Variable_name IN ('wsrep_cluster_size','wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready')" 2>/dev/null | tr '\t\n' '= ' || true)
      echo "node$i pid=$(pid_of "$i") port=$(sql_port "$i") $s"
    else
      echo "node$i down port=$(sql_port "$i")"
    fi
  done
}

print_env() {
  cat <<ENV
export VANTREL_DB_HOST=127.0.0.1:$(sql_port 1),127.0.0.1:$(sql_port 2),127.0.0.1:$(sql_port 3)
export VANTREL_DB_PORT=$(sql_port 1)
export VANTREL_DB_USER=vantrel
export VANTREL_DB_PASSWORD_FILE=$dir/password
export VANTREL_DB_NAME=$dbname
unset VANTREL_DB_PASSWORD
ENV
}

case "$cmd" in
  start) start_cluster ;;
  stop) stop_cluster ;;
  kill) kill_node "$node_arg" ;;
  restart) restart_node "$node_arg" ;;
  bootstrap) bootstrap_node "$node_arg" ;;
  status) status ;;
  env) print_env ;;
  *) usage ;;
esac
