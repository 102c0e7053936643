# bench_pg_failover.sh -- what a synchronous standby costs and what the
# primary's loss costs, for scripts/bench.sh, which sources it
# (bench.sh --pg-failover runs only these).
#
#   sync      the same workload against a lone primary and against a
#             primary with a synchronous streaming standby
#             (scripts/pg-test-server.sh start --standby), in interleaved
#             slices whose order alternates: the direct libpq loop on one
#             connection (one commit per unit of work) and krq end to end
#             (persistent 1 KiB, 3 outputs) through the URI naming both
#             servers; ratios formed within a slice, then the median taken,
#             and the time each commit gains
#   failover  one client committing persistent puts through the URI naming
#             both servers; the primary killed (pg_ctl stop -m immediate),
#             the standby promoted at once; the time from the kill to the
#             first commit on the new primary, with its parts; one fresh
#             pair of servers per round
# Uses from bench.sh: bench, krq, data, work, results, quick, report_only.

# Run on its own it only explains itself: it is sourced by scripts/bench.sh.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]] && exit 0
  echo "run it through scripts/bench.sh" >&2
  exit 2
fi
foraw="$results/pg-failover.txt"
if (( quick )); then fo_slices=1; fo_count=100; fo_rounds=1; else fo_slices=5; fo_count=2000; fo_rounds=5; fi
server="$PWD/scripts/pg-test-server.sh"

# The value of NAME in the shell assignments pg-test-server.sh printed.
exported() { sed -n "s/^export $2='\(.*\)'$/\1/p" <<<"$1"; }

if (( ! report_only )); then
: >"$foraw"
chmod 755 "$data"
lone_dir=""; pair_dir=""
fo_cleanup() {
  [[ -n "$lone_dir" ]] && bash "$server" stop "$lone_dir"
  [[ -n "$pair_dir" ]] && bash "$server" stop "$pair_dir"
  rm -rf "$data"
}
trap fo_cleanup EXIT
# runfo SLICE WHERE LABEL ARGS...: one measurement, its RESULT line tagged.
runfo() {
  local slice=$1 where=$2 label=$3; shift 3
  local out
  if out=$("$bench" "$@" 2>"$results/last-error.txt"); then
    grep '^RESULT ' <<<"$out" | sed "s|\$| slice=$slice where=$where|" >>"$foraw"
  else
    echo "RESULT failed what=$label slice=$slice" >>"$foraw"
    echo "bench: $label failed: $(tail -n 3 "$results/last-error.txt" | tr '\n' ' ')" >&2
  fi
}
if lone_env=$(TMPDIR="$data" bash "$server" start 2>"$results/pg-server.txt") &&
   pair_env=$(TMPDIR="$data" bash "$server" start --standby 2>>"$results/pg-server.txt"); then
  lone_dir=$(exported "$lone_env" KRQ_TEST_PG_DIR)
  pair_dir=$(exported "$pair_env" KRQ_TEST_PG_DIR)
  lone_uri=$(exported "$lone_env" KRQ_TEST_PG_URI)
  pair_uri=$(exported "$pair_env" KRQ_TEST_PG_URI)
  pair_multi=$(exported "$pair_env" KRQ_TEST_PG_MULTI_URI)
  # One password file for both servers' ports.
  cat "$lone_dir/pgpass" "$pair_dir/pgpass" >"$data/pgpass"
  chmod 600 "$data/pgpass"
  export PGPASSFILE="$data/pgpass"
  for slice in $(seq 1 "$fo_slices"); do
    order="lone pair"; (( slice % 2 == 0 )) && order="pair lone"
    for where in $order; do
      if [[ $where == lone ]]; then uri=$lone_uri; store=$lone_uri; else uri=$pair_uri; store=$pair_multi; fi
      runfo "$slice" "$where" "pgloop-$where" pgloop --uri "$uri" --count "$(( fo_count * 2 ))" \
          --size 1024 --outputs 3 --connections 1
      MQI_STORE="$store" runfo "$slice" "$where" "krq-$where" krq --krq "$krq" --work "$work" \
          --label fokrq --count "$fo_count" --size 1024 --outputs 3 --persistent
    done
  done
  bash "$server" stop "$lone_dir"; lone_dir=""
  bash "$server" stop "$pair_dir"; pair_dir=""
  for round in $(seq 1 "$fo_rounds"); do
    if ! pair_env=$(TMPDIR="$data" bash "$server" start --standby 2>>"$results/pg-server.txt"); then
      echo "RESULT failed what=failover slice=$round" >>"$foraw"; continue
    fi
    pair_dir=$(exported "$pair_env" KRQ_TEST_PG_DIR)
    PGPASSFILE="$pair_dir/pgpass" MQI_STORE=$(exported "$pair_env" KRQ_TEST_PG_MULTI_URI) \
      runfo "$round" pair failover pgfailover --qmgr BENCHFAIL --script "$server" \
          --dir "$pair_dir" --warmup-ms 2000 --after 200 --size 1024
    bash "$server" stop "$pair_dir"; pair_dir=""
    # The queue manager's folder names the servers just removed.
    rm -rf "$MQI_DATA/BENCHFAIL"
  done
else
  echo "bench: no PostgreSQL servers could be started; see $results/pg-server.txt" >&2
fi
fi

# ---- the table ---------------------------------------------------------------
if [[ -s "$foraw" ]]; then
awk "$bench_awk"'
function distinct(list,   n, a, i, seen, out) {
  n = split(list, a, " "); out = ""
  for (i = 1; i <= n; i++) if (!(a[i] in seen)) { seen[a[i]] = 1; out = out (out == "" ? "" : ",") a[i] }
  return out
}
{
  s = field($0, "slice"); w = field($0, "where"); kind = $2
  if (kind == "pgloop" || kind == "fokrq") { x[kind, w, s] = field($0, "msgs_per_s"); add(kind w, x[kind, w, s]); if (s > slices) slices = s }
  else if (kind == "pgfailover") {
    rounds++
    add("failover", field($0, "failover_ms")); add("kill", field($0, "kill_ms"))
    add("promote", field($0, "promote_ms")); add("after", field($0, "after_promote_ms"))
    add("seen", field($0, "seen_after_ms")); add("reason", field($0, "reason"))
  }
  else if (kind == "failed") failed = failed " " field($0, "what") "(" s ")"
}
function ratio(kind,   s, list) {
  list = ""
  for (s = 1; s <= slices; s++) if (x[kind, "pair", s] != "" && x[kind, "lone", s] + 0 > 0) list = list " " (x[kind, "pair", s] / x[kind, "lone", s])
  return median(list)
}
# Milliseconds one commit gains with the standby (the loop commits once
# per unit of work), per slice, then the median.
function gain(kind,   s, list) {
  list = ""
  for (s = 1; s <= slices; s++) if (x[kind, "pair", s] + 0 > 0 && x[kind, "lone", s] + 0 > 0) list = list " " (1000 / x[kind, "pair", s] - 1000 / x[kind, "lone", s])
  return median(list)
}
function show(text, q) {
  if (q == "") printf "  %-66s n/a (a measurement failed)\n", text
  else printf "  %-66s %6.2f\n", text, q
}
END {
  printf "\nPostgreSQL synchronous standby and failover (scripts/pg-test-server.sh, PostgreSQL 15 defaults, loopback TCP, both clusters on the same disk; persistent 1 KiB, 3 outputs; medians of %d slices, msgs/s)\n", slices
  printf "  direct libpq loop, 1 connection: lone primary %s, with synchronous standby %s\n", median(v["pglooplone"]), median(v["pglooppair"])
  printf "  krq: lone primary %s, with synchronous standby (URI naming both) %s\n", median(v["fokrqlone"]), median(v["fokrqpair"])
  printf "  paired ratios (medians of the per-slice ratios):\n"
  show("direct libpq loop with standby / lone primary", ratio("pgloop"))
  show("krq with standby / lone primary", ratio("fokrq"))
  show("ms each commit gains with the standby (direct loop)", gain("pgloop"))
  show("ms each message gains with the standby (krq, a commit each)", gain("fokrq"))
  if (rounds > 0) {
    f = median(v["failover"])
    printf "  failover, %d rounds (ms, median and range): primary killed to first commit on the new primary %.0f (%s)\n", rounds, f, range(v["failover"], "%.0f")
    printf "    parts: kill %.0f, promote %.0f, promoted to first commit %.0f; the client saw the loss %.0f ms after the kill, reasons %s\n", median(v["kill"]), median(v["promote"]), median(v["after"]), median(v["seen"]), distinct(v["reason"])
    printf "  %-66s %6.0f  %s\n", "failover ms < 10000 (the store'"'"'s connect_timeout)", f, (f < 10000) ? "met" : "MISSED"
  }
  if (failed != "") printf "  failed:%s\n", failed
}' "$foraw" | tee "$results/pg-failover-table.txt"
fi
