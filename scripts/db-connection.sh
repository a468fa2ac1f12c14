# Sourced by the database scripts (migrate, backup, restore, retention): the
# connection the server would make, from the same settings.
#
#   VANTREL_DB_HOST      host (default 127.0.0.1), or a comma-separated list
#                        of a cluster's nodes, each "host", "host:port" or
#                        "[v6]:port": the first node in the list that answers
#                        and, under Galera, is ready (wsrep_ready ON) is used
#   VANTREL_DB_PORT      port (default 3306)
#   VANTREL_DB_USER      user (default root)
#   VANTREL_DB_PASSWORD  the password, or else
#   VANTREL_DB_PASSWORD_FILE  a file holding it (one final line feed dropped)
#   VANTREL_DB_NAME      database (default vantrel_db)
#   VANTREL_DB_SOCKET    not a server setting: a local socket to use instead
#                        of TCP, e.g. root's /run/mysqld/mysqld.sock, where a
#                        password is optional
#
# db_connect writes the connection into a client option file that only this
# user can read (the password never appears on a command line) and sets
#   db_opts   the client's first options: (--defaults-file=FILE)
#   db_name   the database
#   db_where  "user@host:port/db" for messages (no password)
# db_disconnect removes the file again; callers put it in their EXIT trap.

db_cnf_dir=

db_fail() { echo "$(basename "$0"): $*" >&2; exit 1; }

db_option_value() {
  local v=$1
  [[ "$v" != *$'\n'* ]] || db_fail "$2 holds a line feed"
  v=${v//\\/\\\\}
  v=${v//\"/\\\"}
  printf '"%s"' "$v"
}

# Sets entry_host and entry_port from one entry of VANTREL_DB_HOST.
db_parse_entry() {  # entry default-port
  local entry=$1
  entry_port=$2
  if [[ "$entry" == \[* ]]; then
    entry_host=${entry#\[}; entry_host=${entry_host%%\]*}
    [[ "$entry" == *\]:* ]] && entry_port=${entry##*\]:}
  elif [[ "$entry" == *:* && "$entry" != *:*:* ]]; then
    entry_host=${entry%%:*}; entry_port=${entry##*:}
  else
    entry_host=$entry
  fi
  [[ -n "$entry_host" ]] || db_fail "VANTREL_DB_HOST has an empty entry: \"${VANTREL_DB_HOST:-}\""
  [[ "$entry_port" =~ ^[0-9]+$ ]] && (( entry_port >= 1 && entry_port <= 65535 )) ||
    db_fail "VANTREL_DB_HOST has an entry with a bad port: \"$entry\""
}

# Why the node of the option file cannot be used, or nothing when it can: it
# answers within 5 s and is no Galera node (wsrep_on off), or one that is
# ready and in the primary component, as the server requires.
db_node_problem() {  # option-file
  local out on ready cluster
  if ! out=$(mariadb "--defaults-file=$1" --connect-timeout=5 --batch --skip-column-names -e "
               SELECT @@wsrep_on,
                 (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_READY'),
                 (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS')" 2>&1); then
    echo "${out##*$'\n'}"
    return
  fi
  IFS=$'\t' read -r on ready cluster <<<"$out"
  if [[ "$on" == 1 && ( "$ready" != ON || "$cluster" != Primary ) ]]; then
    echo "not usable (wsrep_ready=$ready, wsrep_cluster_status=$cluster)"
  fi
}

db_connect() {
  local hosts=${VANTREL_DB_HOST:-127.0.0.1} port=${VANTREL_DB_PORT:-3306}
  local user=${VANTREL_DB_USER:-root} password= have_password=0 entries=() entry problems= problem
  db_name=${VANTREL_DB_NAME:-vantrel_db}
  [[ "$port" =~ ^[0-9]+$ ]] && (( port >= 1 && port <= 65535 )) ||
    db_fail "VANTREL_DB_PORT is not a port number: \"$port\""
  IFS=, read -r -a entries <<<"$hosts"
  (( ${#entries[@]} > 0 )) || db_fail "VANTREL_DB_HOST has an empty entry: \"$hosts\""
  for entry in "${entries[@]}"; do db_parse_entry "$entry" "$port"; done
  if [[ -n "${VANTREL_DB_PASSWORD+set}" ]]; then
    password=$VANTREL_DB_PASSWORD; have_password=1
  elif [[ -n "${VANTREL_DB_PASSWORD_FILE:-}" ]]; then
    [[ -r "$VANTREL_DB_PASSWORD_FILE" ]] || db_fail "cannot read the password file $VANTREL_DB_PASSWORD_FILE"
    password=$(cat -- "$VANTREL_DB_PASSWORD_FILE"; echo x) || db_fail "cannot read the password file $VANTREL_DB_PASSWORD_FILE"
    password=${password%x}; password=${password%$'\n'}
    have_password=1
  elif [[ -z "${VANTREL_DB_SOCKET:-}" ]]; then
    db_fail "no database password: set VANTREL_DB_PASSWORD or VANTREL_DB_PASSWORD_FILE"
  fi
  db_cnf_dir=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/vantrel-db.XXXXXX") || db_fail "cannot make a temporary folder"
  if [[ -n "${VANTREL_DB_SOCKET:-}" ]] || (( ${#entries[@]} == 1 )); then
    db_parse_entry "${entries[0]}" "$port"
    db_write_options "$entry_host" "$entry_port"
  else
    # A cluster: the first node that can be used.
    for entry in "${entries[@]}"; do
      db_parse_entry "$entry" "$port"
      db_write_options "$entry_host" "$entry_port"
      problem=$(db_node_problem "$db_cnf_dir/client.cnf")
      [[ -z "$problem" ]] && break
      problems+="${problems:+; }$entry_host:$entry_port: $problem"
    done
    [[ -z "$problem" ]] || db_fail "no node of VANTREL_DB_HOST can be used ($problems)"
  fi
  db_opts=("--defaults-file=$db_cnf_dir/client.cnf")
}

# Writes the client option file for one host (or the socket) and sets db_where.
db_write_options() {  # host port
  local host=$1 port=$2
  {
    echo "[client]"
    echo "user=$(db_option_value "$user" VANTREL_DB_USER)"
    (( have_password )) && echo "password=$(db_option_value "$password" "the password")"
    if [[ -n "${VANTREL_DB_SOCKET:-}" ]]; then
      echo "protocol=socket"
      echo "socket=$(db_option_value "$VANTREL_DB_SOCKET" VANTREL_DB_SOCKET)"
      db_where="$user@$VANTREL_DB_SOCKET/$db_name"
    else
      echo "protocol=tcp"
      echo "host=$(db_option_value "$host" VANTREL_DB_HOST)"
      echo "port=$port"
      if [[ "$host" == *:* ]]; then db_where="$user@[$host]:$port/$db_name"; else db_where="$user@$host:$port/$db_name"; fi
    fi
    echo "default-character-set=utf8mb4"
    # The command-line client's own group (mariadb-dump has no such option).
    echo "[mysql]"
    echo "connect-timeout=10"
  } > "$db_cnf_dir/client.cnf"
}

db_disconnect() {
  if [[ -n "$db_cnf_dir" ]]; then rm -rf -- "$db_cnf_dir"; db_cnf_dir=; fi
}

# One statement (or several) on the database, tab-separated rows without a header.
db_query() { mariadb "${db_opts[@]}" --batch --skip-column-names "$db_name" -e "$1"; }
