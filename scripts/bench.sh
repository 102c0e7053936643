#!/usr/bin/env bash
# Usage: scripts/bench.sh [--quick | --report | --journal | --pg | --pg-failover | --serve | --memory]
#
# Builds the benchmarks and krq in Release without sanitizers (build-bench/),
# runs every measurement side by side on one throw-away queue manager data
# directory, prints one table and the target ratios, and writes a plot of
# messages per second against the number of output queues and against the
# message size (build-bench/results/bench.png).
#
#   disk   4 KiB write + fdatasync per second on the data directory's disk
#   store  the same unit of work done directly on SQLite (the ceiling)
#   mqi    MQGET under syncpoint, one MQPUT per output queue, MQCMIT
#   krq    the krq program end to end, input preloaded and ending in a quit
#          message, so no wait is timed
#   show   qmctl show on a queue of 200,000 messages, paired with the same on
#          an empty queue manager
#   batch  krq with MessagesPerCommit 1, 10 and 100 (persistent 1 KiB to 3
#          outputs), in slices each paired with the disk's sync rate
#   checksum  the store's message checksums, against the MQI loop
#   journal   the journal store, every figure paired with its reference in
#             interleaved slices (scripts/bench_journal.sh); --journal runs
#             only these
#   pg     (scripts/bench_pg.sh; --pg runs only these) the PostgreSQL
#          store on a throw-away local server (default
#          PostgreSQL 15 settings, over loopback TCP, its cluster on the same
#          disk): krq on it against krq on the local stores and the disk's
#          sync rate; the same unit of work done directly through libpq on
#          1, 4 and 8 connections (the server's ceiling); 1, 2, 4 and 8 krq
#          instances sharing one input queue; in slices, each timing the
#          disk first, ratios formed within a slice
#   pg-failover  (scripts/bench_pg_failover.sh; --pg-failover runs only
#          these, and only there) what a synchronous standby costs each
#          commit, paired with a lone primary in interleaved slices, and
#          the time from the primary's loss to the first commit on the
#          promoted standby
#   serve  (scripts/bench_serve.sh; --serve runs only these) qmctl serve's
#          scrape of 1,000 queues and queue table against qmctl show --json,
#          and the server's CPU with one console page open
#   memory (scripts/bench_memory.sh; --memory runs only these) qmctl's peak
#          memory putting, browsing and getting one 100 MiB message,
#          against the message's size
#
# --quick runs every measurement on a few messages: a sanity run of seconds,
# whose figures mean little.  --report measures nothing: it prints the
# table and draws the plot again from the last run's results.  The script fails only when the build fails;
# a measurement that cannot be made shows as "failed" and is reported.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -uo pipefail
cd "$(dirname "$0")/.."
# The report helpers every table below starts its awk program with.
bench_awk=$(<scripts/bench_lib.awk)

case "${1:-}" in
  ""|--quick|--report|--journal|--pg|--pg-failover|--serve|--memory) ;;
  *) echo "usage: scripts/bench.sh [--quick | --report | --journal | --pg | --pg-failover | --serve | --memory | --help]" >&2
     exit 2 ;;
esac
quick=0
report_only=0
[[ "${1:-}" == "--quick" ]] && quick=1
[[ "${1:-}" == "--report" ]] && report_only=1
journal_only=0
[[ "${1:-}" == "--journal" ]] && journal_only=1
pg_only=0
[[ "${1:-}" == "--pg" ]] && pg_only=1
serve_only=0
[[ "${1:-}" == "--serve" ]] && serve_only=1
failover_only=0
[[ "${1:-}" == "--pg-failover" ]] && failover_only=1
memory_only=0
[[ "${1:-}" == "--memory" ]] && memory_only=1

build=build-bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRQ_SANITIZE=OFF \
      -DKRQ_BUILD_TESTS=OFF -DKRQ_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j"$jobs" --target krqbench krq qmctl >/dev/null || {
  echo "bench: build failed" >&2; exit 1; }

bench="$PWD/$build/bin/krqbench"
krq="$PWD/$build/bin/krq"
qmctl="$PWD/$build/bin/qmctl"
results="$PWD/$build/results"
mkdir -p "$results"
raw="$results/results.txt"
# The queue manager data lives under the build folder, so that the disk
# measured is the one the data directory is on.
data=$(mktemp -d "$PWD/$build/data.XXXXXX")
export MQI_DATA="$data/mqi"
# The main table is the SQLite store's (its ceiling is SQLite itself) unless
# MQI_STORE says otherwise; the journal store has its section at the end.
export MQI_STORE="${MQI_STORE:-sqlite}"
mkdir -p -m 0770 "$MQI_DATA"  # owner and group only, or the queue managers are refused
work="$data/work"
trap 'rm -rf "$data"' EXIT

if (( quick )); then
  count=50; sizes="1024 65536"; depths="100 1000"; idle=1; wakes=20; disk_s=1; show_count=2000
  batch_slices=1; batch_count=200; pg_slices=1; pg_count=100
elif (( report_only )); then
  sizes=$(awk '$2 == "store" { for (i = 3; i <= NF; i++) if ($i ~ /^size=/) print substr($i, 6) }' \
          "$raw" 2>/dev/null | sort -nu | tr '\n' ' ')
  quick=$(grep -q ' count=50$' "$raw" 2>/dev/null && echo 1 || echo 0)
else
  count=2000; sizes="1024 16384 65536"; depths="1000 20000 200000"; idle=10; wakes=200; disk_s=5
  show_count=200000
  batch_slices=5; batch_count=2000; pg_slices=3; pg_count=2000
fi

# run LABEL ARGS...: one measurement; its RESULT line goes to $raw.
run() {
  local label=$1; shift
  local out
  if out=$("$bench" "$@" 2>"$results/last-error.txt"); then
    grep '^RESULT ' <<<"$out" >>"$raw"
  else
    echo "RESULT failed what=$label" >>"$raw"
    echo "bench: $label failed: $(tail -n 3 "$results/last-error.txt" | tr '\n' ' ')" >&2
  fi
}

if (( memory_only )); then
  source "$PWD/scripts/bench_memory.sh"
  exit 0
fi
if (( journal_only )); then
  count=2000
  source "$PWD/scripts/bench_journal.sh"
  exit 0
fi
if (( pg_only )); then
  source "$PWD/scripts/bench_pg.sh"
  exit 0
fi
if (( serve_only )); then
  source "$PWD/scripts/bench_serve.sh"
  exit 0
fi
if (( failover_only )); then
  source "$PWD/scripts/bench_pg_failover.sh"
  exit 0
fi

if (( ! report_only )); then
: >"$raw"
echo "bench: measuring (quick=$quick, $count messages per point) ..." >&2
run disk disk --dir "$data" --seconds "$disk_s"
for persistence in P N; do
  flag=""; [[ $persistence == P ]] && flag="--persistent"
  for size in $sizes; do
    for outputs in 1 3 10; do
      # The plot by size uses 3 outputs only; other sizes skip 1 and 10.
      [[ $size != 1024 && $size != 65536 && $outputs != 3 ]] && continue
      common=(--count "$count" --size "$size" --outputs "$outputs" $flag)
      run "store $persistence $size $outputs" store --dir "$data" "${common[@]}"
      run "mqi $persistence $size $outputs" mqi "${common[@]}"
      for logging in N Y; do
        lflag=""; [[ $logging == Y ]] && lflag="--logging"
        run "krq $persistence $size $outputs $logging" krq --krq "$krq" --work "$work" \
            "${common[@]}" $lflag
      done
    done
  done
done
# Where krq's time goes: the MQI loop with the get options krq adds
# (MQGMO_WAIT, MQGMO_CONVERT), 1 KiB to 3 outputs.
for persistence in P N; do
  flag=""; [[ $persistence == P ]] && flag="--persistent"
  for variant in "--wait" "--convert" "--wait --convert"; do
    run "mqi $persistence $variant" mqi --count "$count" --size 1024 --outputs 3 $flag $variant
  done
done
# What the store's message checksum costs: the checksums it computes for a
# message (the get's check and one per put of a copy, 3 outputs), timed in
# slices interleaved with the MQI loop that moves the same messages.
for persistence in P N; do
  flag=""; [[ $persistence == P ]] && flag="--persistent"
  for size in $sizes; do
    run "checksum $persistence $size" checksum --count "$count" --size "$size" --outputs 3 $flag
  done
done
# MessagesPerCommit: the same krq run with 1, 10 and 100 messages per unit
# of work, in slices that each time the disk's syncs first; every ratio is
# formed within a slice, then the median taken.  KRQ_BENCH_STORES names the
# store kinds to measure (default: sqlite journal).
# Once per store kind: the target compares batch sizes on the same store.
for kind in ${KRQ_BENCH_STORES:-sqlite journal}; do
  MQI_STORE=$kind run "batch-$kind" batch --krq "$krq" --work "$work" --dir "$data" \
      --slices "$batch_slices" --count "$batch_count" --size 1024 --outputs 3 --persistent
done
for depth in $depths; do
  run "depth $depth" krq --krq "$krq" --work "$work" --label depth --count "$depth" \
      --size 1024 --outputs 3
done
run show show --count "$show_count" --qmctl "$qmctl"
run idle idle --krq "$krq" --work "$work" --seconds "$idle"
run wake wake --self "$bench" --count "$wakes"
run wake-krq wake-krq --krq "$krq" --work "$work" --count "$wakes"
fi


# ---- table, targets, plot -------------------------------------------------
awk -v quick="$quick" -v dir="$results" -v size_list="$sizes" "$bench_awk"'
function rate(kind, p, s, o, l,   key) {
  key = kind "|" p "|" s "|" o "|" l
  return (key in r) ? r[key] : "failed"
}
function ratio_line(text, a, b, limit, ge) {
  if (a == "failed" || b == "failed" || a == "" || b == "" || b + 0 == 0) {
    printf "  %-58s n/a (a measurement failed)\n", text; return }
  q = a / b
  printf "  %-58s %6.2f  %s\n", text, q, verdict(ge ? q >= limit : q <= limit)
}
{
  kind = $2
  if (kind == "disk") disk = field($0, "syncs_per_s")
  else if (kind == "store" || kind == "mqi" || kind == "krq") {
    l = (kind == "krq") ? field($0, "logging") : "-"
    if (kind == "mqi" && field($0, "get") != "plain" && field($0, "get") != "") l = field($0, "get")
    r[kind "|" field($0, "persistent") "|" field($0, "size") "|" field($0, "outputs") "|" l] = field($0, "msgs_per_s")
  }
  else if (kind == "depth") { depth_us[field($0, "count")] = field($0, "us_per_msg"); depth_rss[field($0, "count")] = field($0, "max_rss_kib"); nd++; dcount[nd] = field($0, "count") }
  else if (kind == "idle") { idle = field($0, "core_percent"); idle_s = field($0, "wait_s") }
  else if (kind == "wake") { wake_med = field($0, "median_ms"); wake_p99 = field($0, "p99_ms") }
  else if (kind == "wake_krq") { wk_med = field($0, "median_ms"); wk_p99 = field($0, "p99_ms") }
  else if (kind == "checksum") { nc++; crow[nc] = sprintf("%-5s %7s | %12s %12s %8s", field($0, "persistent"), field($0, "size"), field($0, "loop_us_per_msg"), field($0, "checksum_us_per_msg"), field($0, "share_percent")) }
  else if (kind == "show") { show_n = field($0, "count"); show_cd = field($0, "call_deep_ms"); show_ce = field($0, "call_empty_ms"); show_qd = field($0, "qmctl_deep_ms"); show_qe = field($0, "qmctl_empty_ms") }
  else if (kind == "batch_slice") { nb++; brow[nb] = sprintf("  %-8s %5s %10s | %9s %9s %9s", field($0, "store"), field($0, "slice"), field($0, "disk_syncs_per_s"), field($0, "per_commit_1"), field($0, "per_commit_10"), field($0, "per_commit_100")) }
  else if (kind == "batch") { ns++; bs[ns] = field($0, "store"); b_disk[ns] = field($0, "disk_syncs_per_s"); b1[ns] = field($0, "per_commit_1"); b10[ns] = field($0, "per_commit_10"); b100[ns] = field($0, "per_commit_100"); b_od[ns] = field($0, "one_over_disk"); b_10[ns] = field($0, "ten_over_one"); b_100[ns] = field($0, "hundred_over_one") }
  else if (kind == "failed") failed = failed " " field($0, "what")
}
END {
  printf "\nDisk limit: %s synchronous 4 KiB writes per second\n\n", disk
  printf "Messages per second (one unit of work per message)\n"
  printf "%-5s %7s %7s | %8s %8s %9s %9s\n", "pers", "size", "outputs", "store", "mqi", "krq log N", "krq log Y"
  n = split(size_list, order, " ")
  for (pi = 1; pi <= 2; pi++) {
    p = (pi == 1) ? "Y" : "N"
    for (si = 1; si <= n; si++) {
      s = order[si]
      for (oi = 1; oi <= 3; oi++) {
        o = (oi == 1) ? 1 : (oi == 2) ? 3 : 10
        if (rate("store", p, s, o, "-") == "failed" && rate("krq", p, s, o, "N") == "failed") continue
        printf "%-5s %7s %7s | %8s %8s %9s %9s\n", p, s, o, rate("store", p, s, o, "-"), rate("mqi", p, s, o, "-"), rate("krq", p, s, o, "N"), rate("krq", p, s, o, "Y")
      }
    }
  }
  printf "\nMQI loop by the get options krq adds (1 KiB, 3 outputs; W = MQGMO_WAIT, C = MQGMO_CONVERT)\n"
  printf "%-5s | %8s %8s %8s %8s | %9s\n", "pers", "plain", "W", "C", "W+C", "krq log N"
  for (pi = 1; pi <= 2; pi++) { p = (pi == 1) ? "Y" : "N"
    printf "%-5s | %8s %8s %8s %8s | %9s\n", p, rate("mqi", p, 1024, 3, "-"), rate("mqi", p, 1024, 3, "W"), rate("mqi", p, 1024, 3, "C"), rate("mqi", p, 1024, 3, "WC"), rate("krq", p, 1024, 3, "N") }
  printf "\nMessage checksum (CRC-32C over descriptor and body: one check per get + one per put to 3 outputs), paired with the MQI loop in interleaved slices\n"
  printf "%-5s %7s | %12s %12s %8s\n", "pers", "size", "loop us/msg", "crc us/msg", "share %"
  for (i = 1; i <= nc; i++) print crow[i]
  printf "\nMessages per commit (krq MessagesPerCommit; persistent 1 KiB to 3 outputs), slices paired with the disk\n"
  printf "  %-8s %5s %10s | %9s %9s %9s\n", "store", "slice", "disk syncs", "1/commit", "10/commit", "100/commit"
  for (i = 1; i <= nb; i++) print brow[i]
  for (i = 1; i <= ns; i++) {
    printf "  %-8s %5s %10s | %9s %9s %9s   (medians, msgs/s)\n", bs[i], "all", b_disk[i], b1[i], b10[i], b100[i]
    printf "  %-8s paired ratios (medians of the slices): 1/commit / disk %s, 10/commit / 1/commit %s, 100/commit / 1/commit %s\n", bs[i], b_od[i], b_10[i], b_100[i]
  }
  printf "\nPer-message time by input depth (krq, non-persistent 1 KiB, 3 outputs)\n"
  for (i = 1; i <= nd; i++) printf "  depth %7s: %8s us/message, peak RSS %s KiB\n", dcount[i], depth_us[dcount[i]], depth_rss[dcount[i]]
  printf "\nqmctl show with %s messages on one queue, medians of interleaved slices (reference: an empty queue manager)\n", show_n
  printf "  whole qmctl show process: %s ms (empty: %s ms); the show call alone: %s ms (empty: %s ms)\n", show_qd, show_qe, show_cd, show_ce
  printf "\nkrq waiting %s s on an empty queue: %s %% of one core\n", idle_s, idle
  printf "Wake-up after a commit by another process: MQGET wait median %s ms, p99 %s ms\n", wake_med, wake_p99
  printf "  through krq (its wake-up + unit of work + a waiting get on the copy): median %s ms, p99 %s ms\n", wk_med, wk_p99
  if (failed != "") printf "\nFailed measurements:%s\n", failed

  printf "\nTargets (measured in this run%s)\n", quick ? "; --quick figures are only a sanity check" : ""
  ratio_line("persistent 1 KiB x3: krq / disk syncs >= 0.5", rate("krq", "Y", 1024, 3, "N"), disk, 0.5, 1)
  ratio_line("persistent 1 KiB x3: krq / MQI loop >= 0.9", rate("krq", "Y", 1024, 3, "N"), rate("mqi", "Y", 1024, 3, "-"), 0.9, 1)
  ratio_line("non-persistent 1 KiB x3: krq / store ceiling >= 0.8", rate("krq", "N", 1024, 3, "N"), rate("store", "N", 1024, 3, "-"), 0.8, 1)
  if (nd >= 2) {
    ratio_line(sprintf("time per message, depth %s / depth %s <= 1.2", dcount[nd], dcount[1]), depth_us[dcount[nd]], depth_us[dcount[1]], 1.2, 0)
    # Memory is judged between the two deepest runs: the page cache of the
    # store fills during the first thousands of messages and then stays,
    # while any growth per message would show as a ratio near 10.
    ratio_line(sprintf("peak memory, depth %s / depth %s <= 1.1", dcount[nd], dcount[nd - 1]), depth_rss[dcount[nd]], depth_rss[dcount[nd - 1]], 1.1, 0)
  } else printf "  %-58s n/a\n", "depth"
  if (show_qd != "") printf "  %-58s %6s  %s\n", sprintf("qmctl show, %s messages: ms < 50", show_n), show_qd, verdict(show_qd + 0 < 50); else printf "  %-58s n/a\n", "qmctl show"
  ratio_line("qmctl show: deep / empty queue manager <= 1.5", show_qd, show_qe, 1.5, 0)
  if (idle != "") printf "  %-58s %6s  %s\n", "waiting: % of one core < 1", idle, verdict(idle + 0 < 1); else printf "  %-58s n/a\n", "waiting"
  if (wake_med != "") printf "  %-58s %6s  %s\n", "wake-up median ms < 5", wake_med, verdict(wake_med + 0 < 5); else printf "  %-58s n/a\n", "wake-up"
  for (i = 1; i <= ns; i++) printf "  %-58s %6s  %s\n", sprintf("persistent 1 KiB x3, %s: 100 per commit / 1 per commit >= 10", bs[i]), b_100[i], verdict(b_100[i] + 0 >= 10)
  if (ns == 0) printf "  %-58s n/a\n", "messages per commit"

  # Plot data: by outputs (1 KiB, logging N) and by size (3 outputs).
  f = dir "/by_outputs.dat"
  printf "# outputs store_P mqi_P krq_P store_N mqi_N krq_N\n" > f
  for (oi = 1; oi <= 3; oi++) { o = (oi == 1) ? 1 : (oi == 2) ? 3 : 10
    printf "%d %s %s %s %s %s %s\n", o, rate("store","Y",1024,o,"-"), rate("mqi","Y",1024,o,"-"), rate("krq","Y",1024,o,"N"), rate("store","N",1024,o,"-"), rate("mqi","N",1024,o,"-"), rate("krq","N",1024,o,"N") > f }
  close(f)
  f = dir "/by_size.dat"
  printf "# size_kib store_P mqi_P krq_P store_N mqi_N krq_N\n" > f
  for (si = 1; si <= n; si++) { s = order[si]
    printf "%g %s %s %s %s %s %s\n", s / 1024, rate("store","Y",s,3,"-"), rate("mqi","Y",s,3,"-"), rate("krq","Y",s,3,"N"), rate("store","N",s,3,"-"), rate("mqi","N",s,3,"-"), rate("krq","N",s,3,"N") > f }
  close(f)
}' "$raw" | tee "$results/table.txt"


disk_rate=$(awk '$2 == "disk" { sub("syncs_per_s=", "", $3); print $3 }' "$raw")
if command -v gnuplot >/dev/null; then
  gnuplot <<EOF 2>"$results/gnuplot-errors.txt" || echo "bench: gnuplot failed, see $results/gnuplot-errors.txt" >&2
set terminal pngcairo size 1400,560 noenhanced
set output "$results/bench.png"
set datafile missing "failed"
set multiplot layout 1,2 title "krq benchmarks on this machine (disk: ${disk_rate:-see table} syncs/s)"
set grid
set key outside right top vertical
set ylabel "messages per second"
set logscale y
set title "by number of output queues (1 KiB, PerformLogging N)"
set xlabel "output queues"
set xtics (1, 3, 10)
plot "$results/by_outputs.dat" u 1:2 w lp t "store P", "" u 1:3 w lp t "mqi P", "" u 1:4 w lp t "krq P", \
     "" u 1:5 w lp dt 2 t "store N", "" u 1:6 w lp dt 2 t "mqi N", "" u 1:7 w lp dt 2 t "krq N", \
     ${disk_rate:-1/0} w l lw 2 dt 3 lc "black" t "disk syncs/s"
set title "by message size (3 output queues, PerformLogging N)"
set xlabel "message size (KiB)"
set logscale x 2
set xtics auto
plot "$results/by_size.dat" u 1:2 w lp t "store P", "" u 1:3 w lp t "mqi P", "" u 1:4 w lp t "krq P", \
     "" u 1:5 w lp dt 2 t "store N", "" u 1:6 w lp dt 2 t "mqi N", "" u 1:7 w lp dt 2 t "krq N"
unset multiplot
EOF
  [[ -s "$results/bench.png" ]] && echo "plot: $results/bench.png"
fi
if (( report_only )); then
  journal_report_only=1
  [[ -s "$results/journal.txt" ]] && source "$PWD/scripts/bench_journal.sh"
else
  source "$PWD/scripts/bench_journal.sh"
fi
source "$PWD/scripts/bench_pg.sh"
(( report_only )) || source "$PWD/scripts/bench_serve.sh"
(( report_only )) || source "$PWD/scripts/bench_memory.sh"
echo "raw results: $raw"
exit 0
