# bench_pg.sh -- the PostgreSQL measurements of scripts/bench.sh, which
# sources it (bench.sh --pg runs only these): krq on the PostgreSQL store
# against krq on the local stores and the disk's sync rate, the same unit of
# work done directly through libpq on 1, 4 and 8 connections (the server's
# ceiling), and 1, 2, 4 and 8 krq instances sharing one input queue, in
# slices that each time the disk first; every ratio is formed within a
# slice, then the median taken.  The server is a throw-away one
# (scripts/pg-test-server.sh) with its cluster beside the data directory,
# on the same disk; the clients reach it over loopback TCP.
# Uses from bench.sh: bench, krq, data, work, results, quick, report_only.

# Run on its own it only explains itself: it is sourced by scripts/bench.sh.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]] && exit 0
  echo "run it through scripts/bench.sh" >&2
  exit 2
fi
pgraw="$results/pg.txt"
if (( quick )); then pg_slices=1; pg_count=100; pg_disk_s=1; else pg_slices=3; pg_count=2000; pg_disk_s=5; fi
if (( ! report_only )); then
: >"$pgraw"
# PostgreSQL: a server of its own with its cluster beside the data
# directory (same disk); every RESULT line gets its slice number and store.
chmod 755 "$data"
if pg_env=$(TMPDIR="$data" bash scripts/pg-test-server.sh start 2>"$results/pg-server.txt"); then
  eval "$pg_env"
  trap 'bash scripts/pg-test-server.sh stop "$KRQ_TEST_PG_DIR"; rm -rf "$data"' EXIT
  runpg() {  # runpg SLICE STORE LABEL ARGS...
    local slice=$1 store=$2 label=$3; shift 3
    local out
    if out=$(MQI_STORE="$store" "$bench" "$@" 2>"$results/last-error.txt"); then
      grep '^RESULT ' <<<"$out" | sed "s|\$| slice=$slice store=${store%%:*}|" >>"$pgraw"
    else
      echo "RESULT failed what=$label slice=$slice" >>"$pgraw"
      echo "bench: $label failed: $(tail -n 3 "$results/last-error.txt" | tr '\n' ' ')" >&2
    fi
  }
  for slice in $(seq 1 "$pg_slices"); do
    runpg "$slice" - disk disk --dir "$data" --seconds "$pg_disk_s"
    for store in sqlite journal "$KRQ_TEST_PG_URI"; do
      runpg "$slice" "$store" "krq-on-${store%%:*}" krq --krq "$krq" --work "$work" --label pgkrq \
          --count "$pg_count" --size 1024 --outputs 3 --persistent
    done
    for connections in 1 4 8; do
      runpg "$slice" - "pgloop-$connections" pgloop --uri "$KRQ_TEST_PG_URI" --count "$(( pg_count * 2 ))" \
          --size 1024 --outputs 3 --connections "$connections"
    done
    for instances in 1 2 4 8; do
      runpg "$slice" "$KRQ_TEST_PG_URI" "krq-x$instances" krqmulti --krq "$krq" --work "$work/multi" \
          --count "$(( pg_count * 2 ))" --size 1024 --outputs 3 --persistent --instances "$instances"
    done
  done
else
  echo "bench: no PostgreSQL server could be started; see $results/pg-server.txt" >&2
fi
fi

# ---- the PostgreSQL table ------------------------------------------------
if [[ -s "$pgraw" ]]; then
awk "$bench_awk"'
{
  s = field($0, "slice"); kind = $2
  if (kind == "disk") { x["disk", s] = field($0, "syncs_per_s"); add("disk", x["disk", s]) }
  else if (kind == "pgkrq") { st = field($0, "store"); x["krq_" st, s] = field($0, "msgs_per_s"); add("krq_" st, x["krq_" st, s]) }
  else if (kind == "pgloop") { c = field($0, "connections"); x["loop" c, s] = field($0, "msgs_per_s"); add("loop" c, x["loop" c, s]) }
  else if (kind == "krqmulti") { i = field($0, "instances"); x["multi" i, s] = field($0, "msgs_per_s"); add("multi" i, x["multi" i, s]) }
  else if (kind == "failed") failed = failed " " field($0, "what") "(slice " s ")"
  if (s > slices) slices = s
}
function ratio(a, b,   s, list) {
  list = ""
  for (s = 1; s <= slices; s++) if (x[a, s] != "" && x[b, s] + 0 > 0) list = list " " (x[a, s] / x[b, s])
  return median(list)
}
function show(text, q, limit) {
  if (q == "") { printf "  %-62s n/a (a measurement failed)\n", text; return }
  if (limit == "") printf "  %-62s %6.2f\n", text, q
  else printf "  %-62s %6.2f  %s\n", text, q, (q >= limit) ? "met" : "MISSED"
}
END {
  printf "\nPostgreSQL store (server: scripts/pg-test-server.sh, PostgreSQL 15 defaults with max_connections 400, fsync and synchronous_commit on, loopback TCP; persistent 1 KiB, 3 outputs; medians of %d slices, msgs/s)\n", slices
  printf "  disk 4 KiB fdatasync/s %s\n", median(v["disk"])
  printf "  krq on sqlite %s, on journal %s, on postgresql %s\n", median(v["krq_sqlite"]), median(v["krq_journal"]), median(v["krq_postgresql"])
  printf "  direct libpq loop: 1 connection %s, 4 connections %s, 8 connections %s\n", median(v["loop1"]), median(v["loop4"]), median(v["loop8"])
  printf "  krq instances sharing one input: 1 %s, 2 %s, 4 %s, 8 %s\n", median(v["multi1"]), median(v["multi2"]), median(v["multi4"]), median(v["multi8"])
  printf "  paired ratios (medians of the per-slice ratios):\n"
  show("direct libpq loop, 1 connection / disk syncs", ratio("loop1", "disk"), "")
  show("krq on postgresql / krq on sqlite", ratio("krq_postgresql", "krq_sqlite"), "")
  show("krq on postgresql / krq on journal", ratio("krq_postgresql", "krq_journal"), "")
  show("krq on postgresql / disk syncs", ratio("krq_postgresql", "disk"), "")
  show("krq on postgresql / direct libpq loop (1 connection) >= 0.8", ratio("krq_postgresql", "loop1"), 0.8)
  show("2 krq instances / 1", ratio("multi2", "multi1"), "")
  show("4 krq instances / 1", ratio("multi4", "multi1"), "")
  show("8 krq instances / 1 >= 5", ratio("multi8", "multi1"), 5)
  show("direct libpq loop, 8 connections / 1", ratio("loop8", "loop1"), "")
  if (failed != "") printf "  failed:%s\n", failed
}' "$pgraw" | tee "$results/pg-table.txt"
fi
