#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests and for trying the
# PostgreSQL store by hand.  Never touches a server the machine runs.
#
#   pg-test-server.sh start            make a cluster in a new temporary folder,
#                                      start it, print its settings as
#                                      shell assignments (eval them)
#   pg-test-server.sh stop DIR         stop it and remove the folder
#   pg-test-server.sh restart DIR fast|immediate
#   pg-test-server.sh halt DIR         stop it, keep the folder
#   pg-test-server.sh resume DIR       start a halted one again (same port)
#
# The cluster listens on a Unix socket in DIR/socket and on a free loopback
# port; role and database "krq" (password in DIR/pgpass, which PGPASSFILE
# names), the database closed to PUBLIC as README says a queue manager's
# should be.  initdb and the server run as the "postgres" system user when
# started by root, since the server refuses to run as root.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail

bindir() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
  if [ -n "$found" ]; then echo "$found"; else dirname "$(command -v initdb)"; fi
}
BIN=$(bindir)

# Runs a command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_ctl start with the folder's recorded port.
start_server() {
  local dir=$1 port=$2
  as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/log/server.log" -w -t 60 \
    -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1" start >/dev/null
}

cmd=${1:-}
case "$cmd" in
  start)
    dir=$(mktemp -d "${TMPDIR:-/tmp}/krq-pg.XXXXXX")
    chmod 755 "$dir"
    mkdir "$dir/data" "$dir/socket" "$dir/log"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/data" "$dir/socket" "$dir/log"; fi
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    as_owner "$BIN/initdb" -D "$dir/data" --no-locale -E UTF8 --auth-local=trust \
      --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1
    cat >>"$dir/data/postgresql.conf" <<CONF
max_connections = 400
unix_socket_permissions = 0777
tcp_keepalives_idle = 10
tcp_keepalives_interval = 3
tcp_keepalives_count = 3
lc_messages = 'C'
CONF
    port=""
    for _ in $(seq 1 20); do
      candidate=$(( 20000 + RANDOM % 40000 ))
      if start_server "$dir" "$candidate" 2>>"$dir/start.log"; then port=$candidate; break; fi
    done
    if [ -z "$port" ]; then
      echo "pg-test-server: could not start a server; see $dir/log/server.log" >&2
      exit 1
    fi
    echo "$port" >"$dir/port"
    as_owner "$BIN/psql" -X -q -h "$dir/socket" -p "$port" -U postgres -d postgres \
      -v ON_ERROR_STOP=1 -c "CREATE ROLE krq LOGIN PASSWORD '$password'" \
      -c "CREATE DATABASE krq OWNER krq" \
      -c "REVOKE CONNECT, TEMPORARY ON DATABASE krq FROM PUBLIC" >/dev/null
    umask 077
    printf '127.0.0.1:%s:*:krq:%s\nlocalhost:%s:*:krq:%s\n' "$port" "$password" "$port" \
      "$password" >"$dir/pgpass"
    cat >"$dir/env" <<ENV
KRQ_TEST_PG_DIR=$dir
KRQ_TEST_PG_URI=postgresql://krq@127.0.0.1:$port/krq
KRQ_TEST_PG_SOCKET_URI=postgresql:///krq?host=$dir/socket&port=$port&user=krq
PGPASSFILE=$dir/pgpass
ENV
    sed "s/^\([A-Z_]*\)=\(.*\)$/export \1='\2'/" "$dir/env"
    ;;
  stop)
    dir=${2:?usage: pg-test-server.sh stop DIR}
    [ -f "$dir/env" ] || [ -d "$dir/data" ] || exit 0
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  restart)
    dir=${2:?usage: pg-test-server.sh restart DIR fast|immediate}
    mode=${3:-fast}
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null
    start_server "$dir" "$(cat "$dir/port")"
    ;;
  halt)
    dir=${2:?usage: pg-test-server.sh halt DIR}
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  resume)
    dir=${2:?usage: pg-test-server.sh resume DIR}
    start_server "$dir" "$(cat "$dir/port")"
    ;;
  *)
    echo "usage: pg-test-server.sh start | stop DIR | restart DIR fast|immediate | halt DIR | resume DIR" >&2
    exit 2
    ;;
esac
