#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests and for trying the
# PostgreSQL store by hand.  Never touches a server the machine runs.
#
#   pg-test-server.sh start            make a cluster in a new temporary folder,
#                                      start it, print its settings as
#                                      shell assignments (eval them)
#   pg-test-server.sh start --standby  the same plus a streaming standby of it
#                                      on a port of its own, synchronous (every
#                                      commit waits for the standby); also prints
#                                      KRQ_TEST_PG_STANDBY_PORT and
#                                      KRQ_TEST_PG_MULTI_URI, a URI naming both
#                                      that reaches whichever accepts writes
#   pg-test-server.sh stop DIR         stop it (and its standby), remove the folder
#   pg-test-server.sh restart DIR fast|immediate
#   pg-test-server.sh halt DIR [fast|immediate]
#                                      stop it, keep the folder (immediate: a crash)
#   pg-test-server.sh resume DIR       start a halted one again (same port)
#   pg-test-server.sh promote DIR      make the standby a primary that accepts
#                                      writes (after the primary's loss)
#
# With KRQ_PG_TEST_OWNER=PID in the environment, start also leaves a
# watcher that stops the cluster once process PID has ended without
# stopping it (a test killed by its runner's timeout, say).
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

# pg_ctl start of the cluster in DIR/NAME (default data) on PORT, logging
# to DIR/log/NAME.log (the primary's keeps its old name, server.log).
start_server() {
  local dir=$1 port=$2 name=${3:-data}
  local log="$dir/log/server.log"
  [ "$name" = data ] || log="$dir/log/$name.log"
  as_owner "$BIN/pg_ctl" -D "$dir/$name" -l "$log" -w -t 60 \
    -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1" start >/dev/null
}

# Runs SQL as the superuser on the server at PORT in DIR; prints the answer.
superuser_sql() {
  local dir=$1 port=$2 sql=$3
  as_owner "$BIN/psql" -X -q -At -h "$dir/socket" -p "$port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -c "$sql"
}

# Starts a synchronous streaming standby of the primary in DIR (port PORT)
# in DIR/standby on a free port, which it writes to DIR/standby_port.
# The standby is made before the primary waits for it, and the primary
# waits for it only once it streams, so no commit hangs on the way.
start_standby() {
  local dir=$1 port=$2
  mkdir -m 0700 "$dir/standby"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/standby"; fi
  # A replication slot keeps the WAL the standby has not yet received.
  as_owner "$BIN/pg_basebackup" -h "$dir/socket" -p "$port" -U postgres -D "$dir/standby" \
    -X stream -c fast -C -S krq_standby >"$dir/log/basebackup.log" 2>&1
  as_owner touch "$dir/standby/standby.signal"
  cat <<CONF | as_owner tee -a "$dir/standby/postgresql.auto.conf" >/dev/null
primary_conninfo = 'host=$dir/socket port=$port user=postgres application_name=krq_standby'
primary_slot_name = 'krq_standby'
CONF
  local standby_port=""
  for _ in $(seq 1 20); do
    candidate=$(( 20000 + RANDOM % 40000 ))
    [ "$candidate" = "$port" ] && continue
    if start_server "$dir" "$candidate" standby 2>>"$dir/start.log"; then
      standby_port=$candidate
      break
    fi
  done
  if [ -z "$standby_port" ]; then
    echo "pg-test-server: could not start the standby; see $dir/log/standby.log" >&2
    return 1
  fi
  echo "$standby_port" >"$dir/standby_port"
  superuser_sql "$dir" "$port" "ALTER SYSTEM SET synchronous_standby_names = 'krq_standby'" \
    >/dev/null
  superuser_sql "$dir" "$port" "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 1 600); do
    state=$(superuser_sql "$dir" "$port" \
      "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'krq_standby'")
    [ "$state" = sync ] && return 0
    sleep 0.1
  done
  echo "pg-test-server: the standby did not become synchronous; see $dir/log/standby.log" >&2
  return 1
}

cmd=${1:-}
case "$cmd" in
  start)
    standby=0
    case "${2:-}" in
      "") ;;
      --standby) standby=1 ;;
      *) echo "usage: pg-test-server.sh start [--standby]" >&2; exit 2 ;;
    esac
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
    if (( standby )) && ! start_standby "$dir" "$port"; then
      bash "$0" stop "$dir"
      exit 1
    fi
    umask 077
    printf '127.0.0.1:%s:*:krq:%s\nlocalhost:%s:*:krq:%s\n' "$port" "$password" "$port" \
      "$password" >"$dir/pgpass"
    cat >"$dir/env" <<ENV
KRQ_TEST_PG_DIR=$dir
KRQ_TEST_PG_URI=postgresql://krq@127.0.0.1:$port/krq
KRQ_TEST_PG_SOCKET_URI=postgresql:///krq?host=$dir/socket&port=$port&user=krq
PGPASSFILE=$dir/pgpass
ENV
    if (( standby )); then
      sport=$(cat "$dir/standby_port")
      # The standby has the primary's roles, so the same password.
      printf '127.0.0.1:%s:*:krq:%s\nlocalhost:%s:*:krq:%s\n' "$sport" "$password" "$sport" \
        "$password" >>"$dir/pgpass"
      cat >>"$dir/env" <<ENV
KRQ_TEST_PG_STANDBY_PORT=$sport
KRQ_TEST_PG_MULTI_URI=postgresql://krq@127.0.0.1:$port,127.0.0.1:$sport/krq?target_session_attrs=read-write
ENV
    fi
    if [ -n "${KRQ_PG_TEST_OWNER:-}" ]; then
      # Detached, its output nowhere, so that whoever reads this script's
      # output does not wait for it; it ends with the folder too.
      setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done
        [ -d "$2" ] && bash "$0" stop "$2"' "$(readlink -f "$0")" "$KRQ_PG_TEST_OWNER" "$dir" \
        </dev/null >/dev/null 2>&1 &
    fi
    sed "s/^\([A-Z_]*\)=\(.*\)$/export \1='\2'/" "$dir/env"
    ;;
  stop)
    dir=${2:?usage: pg-test-server.sh stop DIR}
    [ -f "$dir/env" ] || [ -d "$dir/data" ] || exit 0
    if [ -d "$dir/standby" ]; then
      as_owner "$BIN/pg_ctl" -D "$dir/standby" -m immediate -w stop >/dev/null 2>&1 || true
    fi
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
    dir=${2:?usage: pg-test-server.sh halt DIR [fast|immediate]}
    mode=${3:-fast}
    case "$mode" in fast|immediate) ;; *) echo "pg-test-server: halt mode fast or immediate" >&2; exit 2 ;; esac
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null
    ;;
  resume)
    dir=${2:?usage: pg-test-server.sh resume DIR}
    start_server "$dir" "$(cat "$dir/port")"
    ;;
  promote)
    dir=${2:?usage: pg-test-server.sh promote DIR}
    [ -d "$dir/standby" ] || { echo "pg-test-server: $dir has no standby" >&2; exit 1; }
    # -w: back once the standby accepts writes.
    as_owner "$BIN/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null
    ;;
  *)
    echo "usage: pg-test-server.sh start [--standby] | stop DIR | restart DIR fast|immediate |" \
      "halt DIR [fast|immediate] | resume DIR | promote DIR" >&2
    exit 2
    ;;
esac
