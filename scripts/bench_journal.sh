#!/usr/bin/env bash
# The journal store's figures, each paired with its reference.  Sourced by
# scripts/bench.sh (which sets bench, krq, qmctl, data, work, results and
# quick); prints its own table and verdicts.
#
# The disk's sync rate swings widely within minutes, so no figure stands
# alone: each round runs a short slice of the 4 KiB fdatasync probe, a
# slice of the workload, and the probe again, and the round's ratio is the
# workload's rate over the mean of the two probes around it (the store
# comparison: the journal's rate over SQLite's in the same round).  The
# verdicts judge the median of the rounds' ratios.
#
#   P journal   krq, persistent 1 KiB, 3 outputs, journal store   / disk
#   P sqlite    the same on the SQLite store                       / disk
#   group       4 copiers (the MQI loop krq runs) sharing one input
#               while 4 producers feed it, persistent, journal     / disk
#               (copies, and all commits: copies and producers' puts)
#   N           krq non-persistent on the journal / on SQLite
#   N4          4 non-persistent copiers sharing one input / 1 copier
#               alone, the same messages, run one after the other
#   depth       krq non-persistent at input depth 200,000 / 20,000 (the
#               20,000 run before and after it)
#   browse      qmctl browse --all / get --all of the same messages, at
#               depths 10,000 to 200,000
#   browse depth  krq in browse mode (DestructiveGet=N), per message at
#               depth 200,000 / 20,000 (the 20,000 run before and after it)

# Run on its own it only explains itself: it is sourced by scripts/bench.sh.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]] && exit 0
  echo "run it through scripts/bench.sh" >&2
  exit 2
fi

jraw="$results/journal.txt"
# journal_report_only=1 (bench.sh --report): the table again from the last run.
if [[ -z "${journal_report_only:-}" ]]; then
: >"$jraw"
if (( quick )); then
  rounds=1; jp=200; sp=50; gc=400; jn=2000; sn=200; nc=2000; d_small=2000; d_big=20000; reopen=20000
  jidle=1; jwakes=20; browse_depths="2000 5000"
else
  rounds=5; jp=2000; sp=300; gc=4000; jn=20000; sn=2000; nc=40000; d_small=20000; d_big=200000
  reopen=1000000; jidle=10; jwakes=200; browse_depths="10000 25000 50000 100000 200000"
fi

# jrun TAG ROUND ARGS...: one measurement, its RESULT line tagged.
jrun() {
  local tag=$1 round=$2; shift 2
  local out
  if out=$("$bench" "$@" 2>"$results/last-error.txt"); then
    grep '^RESULT ' <<<"$out" | sed "s/^RESULT /RESULT $tag round=$round /" >>"$jraw"
  else
    echo "RESULT $tag round=$round failed" >>"$jraw"
    echo "bench: journal $tag failed: $(tail -n 3 "$results/last-error.txt" | tr '\n' ' ')" >&2
  fi
}
probe() { jrun disk "$1" disk --dir "$data" --seconds 1; }

echo "bench: journal store, $rounds paired rounds ..." >&2
# What else ran: the figures of a shared machine are read with its load.
load_of() { cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?"; }
load_start=$(load_of)
for (( r = 1; r <= rounds; r++ )); do
  common=(--krq "$krq" --work "$work" --size 1024 --outputs 3)
  probe "$r"
  MQI_STORE=journal jrun jP "$r" krq "${common[@]}" --count "$jp" --persistent
  probe "$r"
  MQI_STORE=sqlite jrun sP "$r" krq "${common[@]}" --count "$sp" --persistent
  probe "$r"
  MQI_STORE=journal jrun gJ "$r" group --count "$gc" --size 1024 --outputs 3
  probe "$r"
  MQI_STORE=journal jrun jN "$r" krq "${common[@]}" --count "$jn"
  MQI_STORE=sqlite jrun sN "$r" krq "${common[@]}" --count "$sn"
  # One copier alone, then four on the same number of messages.
  for copiers in 1 4; do
    MQI_STORE=journal jrun "n$copiers" "$r" group --count "$nc" --size 1024 --outputs 3 \
        --copiers "$copiers" --producers 0 --non-persistent
  done
done
echo "RESULT load round=1 start=$load_start end=$(load_of) cpus=$(nproc 2>/dev/null || echo '?')" >>"$jraw"
# Depth: the shallow run on both sides of the deep one.
for depth in "$d_small" "$d_big" "$d_small"; do
  MQI_STORE=journal jrun depth 1 krq --krq "$krq" --work "$work" --size 1024 --outputs 3 \
      --count "$depth"
  if [[ $depth == "$d_big" ]]; then
    # What the deep run leaves: 3 x depth messages on the output queues.
    idx=$(du -k "$MQI_DATA/BENCH/index" | cut -f1)
    jdir=$(du -sk "$MQI_DATA/BENCH/journal" | cut -f1)
    echo "RESULT files round=1 live=$(( 3 * d_big )) passed=$(( 4 * d_big )) index_kib=$idx journal_kib=$jdir" >>"$jraw"
  fi
done
# Reopening after a kill: the index must be rebuilt from the journal.
# Removing it forces exactly what a death inside the index mutex does.
MQI_STORE=journal "$bench" prepare --work "$work" --count "$reopen" --size 1024 --outputs 1 \
    >/dev/null 2>&1
if [[ -d "$MQI_DATA/BENCH/journal" ]]; then
  t0=$(date +%s.%N); "$qmctl" show BENCH >/dev/null 2>&1; t1=$(date +%s.%N)
  rm -f "$MQI_DATA/BENCH/index"
  t2=$(date +%s.%N); "$qmctl" show BENCH >/dev/null 2>&1; t3=$(date +%s.%N)
  jdir=$(du -sk "$MQI_DATA/BENCH/journal" | cut -f1)
  echo "RESULT reopen round=1 messages=$reopen warm_s=$(echo "$t1 - $t0" | bc) rebuild_s=$(echo "$t3 - $t2" | bc) journal_kib=$jdir" >>"$jraw"
fi
# Browse: `qmctl browse --all` of a queue, then `get --all` of the same
# messages, at each depth; then krq in browse mode, shallow, deep, shallow.
for depth in $browse_depths; do
  if MQI_STORE=journal "$bench" prepare --work "$work" --count "$depth" --size 1024 \
       --outputs 1 >/dev/null 2>&1; then
    t0=$(date +%s.%N)
    "$qmctl" browse BENCH BENCH.IN --all -q >/dev/null 2>&1; b=$?
    t1=$(date +%s.%N)
    "$qmctl" get BENCH BENCH.IN --all -q >/dev/null 2>&1; g=$?
    t2=$(date +%s.%N)
  else
    b=1; g=1
  fi
  if (( b == 0 && g == 0 )); then
    echo "RESULT browse round=1 count=$depth browse_s=$(echo "$t1 - $t0" | bc) get_s=$(echo "$t2 - $t1" | bc)" >>"$jraw"
  else
    echo "RESULT browse round=1 count=$depth failed" >>"$jraw"
  fi
done
for depth in "$d_small" "$d_big" "$d_small"; do
  MQI_STORE=journal jrun bdepth 1 krq --krq "$krq" --work "$work" --size 1024 --outputs 3 \
      --count "$depth" --browse
done
MQI_STORE=journal jrun idle 1 idle --krq "$krq" --work "$work" --seconds "$jidle"
MQI_STORE=journal jrun wake 1 wake --self "$bench" --count "$jwakes"
fi

awk "$bench_awk"'
{ kind = $2; round = field($0, "round"); seq++
  tag[seq] = kind; rd[seq] = round
  if (kind == "disk") val[seq] = field($0, "syncs_per_s")
  else if (kind == "jP" || kind == "sP" || kind == "jN" || kind == "sN" || kind == "gJ" || kind == "n1" || kind == "n4") val[seq] = field($0, "msgs_per_s")
  if (kind == "gJ") commits[seq] = field($0, "commits_per_s")
  else if (kind == "bdepth") { nb++; bus[nb] = field($0, "us_per_msg"); bcount[nb] = field($0, "count") }
  else if (kind == "browse" && field($0, "browse_s") != "") { nbr++; brc[nbr] = field($0, "count"); brb[nbr] = field($0, "browse_s"); brg[nbr] = field($0, "get_s") }
  else if (kind == "depth") { nd++; dus[nd] = field($0, "us_per_msg"); drss[nd] = field($0, "max_rss_kib"); dpriv[nd] = field($0, "max_private_kib"); dcount[nd] = field($0, "count") }
  else if (kind == "files") { live = field($0, "live"); passed = field($0, "passed"); idx_kib = field($0, "index_kib"); jr_kib = field($0, "journal_kib") }
  else if (kind == "reopen") { rmsg = field($0, "messages"); warm = field($0, "warm_s"); rebuild = field($0, "rebuild_s"); rj = field($0, "journal_kib") }
  else if (kind == "idle") idle = field($0, "core_percent")
  else if (kind == "load") { load_start = field($0, "start"); load_end = field($0, "end"); cpus = field($0, "cpus") }
  else if (kind == "wake") { wmed = field($0, "median_ms"); wp99 = field($0, "p99_ms") }
  if ($0 ~ / failed$/) failed = failed " " kind
}
END {
  # Each workload slice against the probes just before and after it.
  for (i = 1; i <= seq; i++) {
    k = tag[i]
    if (k != "jP" && k != "sP" && k != "gJ") continue
    before = ""; after = ""
    for (j = i - 1; j >= 1; j--) if (tag[j] == "disk") { before = val[j]; break }
    for (j = i + 1; j <= seq; j++) if (tag[j] == "disk") { after = val[j]; break }
    ref = (before != "" && after != "") ? (before + after) / 2 : (before != "" ? before : after)
    if (ref == "" || val[i] == "") continue
    n[k]++; ratio[k, n[k]] = val[i] / ref; rate[k, n[k]] = val[i]; refs[k, n[k]] = ref
    if (k == "gJ") { n["gC"]++; ratio["gC", n["gC"]] = commits[i] / ref; rate["gC", n["gC"]] = commits[i]; refs["gC", n["gC"]] = ref }
  }
  for (i = 1; i <= seq; i++) if (tag[i] == "jN") {
    for (j = i + 1; j <= seq; j++) if (tag[j] == "sN") break
    if (j <= seq && val[j] > 0) { n["N"]++; ratio["N", n["N"]] = val[i] / val[j]; rate["N", n["N"]] = val[i]; refs["N", n["N"]] = val[j] }
  }
  # Four non-persistent copiers against the one that ran just before them.
  for (i = 1; i <= seq; i++) if (tag[i] == "n4") {
    for (j = i - 1; j >= 1; j--) if (tag[j] == "n1") break
    if (j >= 1 && rd[j] == rd[i] && val[j] > 0) { n["N4"]++; ratio["N4", n["N4"]] = val[i] / val[j]; rate["N4", n["N4"]] = val[i]; refs["N4", n["N4"]] = val[j] }
  }
  printf "\nJournal store, paired figures (median of %d rounds, lowest-highest; per round: rate, its reference, ratio)\n", n["jP"]
  split("jP sP gJ gC N N4", keys, " ")
  names["jP"] = "persistent krq, journal / disk syncs"; names["sP"] = "persistent krq, SQLite / disk syncs"
  names["gJ"] = "4 copiers + 4 producers: copies / disk syncs"; names["N"] = "non-persistent krq, journal / SQLite"
  names["gC"] = "4 copiers + 4 producers: all commits / disk syncs"
  names["N4"] = "4 non-persistent copiers / 1 copier"
  for (q = 1; q <= 6; q++) { k = keys[q]
    line = ""; list = ""
    for (i = 1; i <= n[k]; i++) { list = list " " ratio[k, i]; line = line sprintf(" %.0f/%.0f=%.2f", rate[k, i], refs[k, i], ratio[k, i]) }
    med[k] = median(list)
    printf "  %-52s %6s %11s  |%s\n", names[k], (med[k] == "" ? "n/a" : sprintf("%.2f", med[k])), range(list, "%.2f"), line
  }
  if (load_start != "") printf "  load average over the paired rounds: %s at the start, %s at the end, on %s CPUs\n", load_start, load_end, cpus
  if (nd >= 3) {
    shallow = (dus[1] + dus[3]) / 2
    printf "  per-message time: depth %s %.1f us (mean of the runs before and after), depth %s %.1f us\n", dcount[1], shallow, dcount[2], dus[2]
    printf "  krq peak RSS: depth %s %s / %s KiB, depth %s %s KiB\n", dcount[1], drss[1], drss[3], dcount[2], drss[2]
    printf "    (RSS counts the shared index pages krq touches; they belong to the queue manager, sized above)\n"
    printf "  krq peak private memory: depth %s %s / %s KiB, depth %s %s KiB\n", dcount[1], dpriv[1], dpriv[3], dcount[2], dpriv[2]
  }
  if (nb >= 3) {
    bshallow = (bus[1] + bus[3]) / 2
    printf "  krq in browse mode, per message: depth %s %.1f us (mean of the runs before and after), depth %s %.1f us\n", bcount[1], bshallow, bcount[2], bus[2]
  }
  worst = ""
  for (i = 1; i <= nbr; i++) {
    q = brg[i] > 0 ? brb[i] / brg[i] : 0
    if (worst == "" || q > worst) worst = q
    printf "  qmctl, %d messages: browse --all %.2f s, get --all %.2f s, browse / get %.2f\n", brc[i], brb[i], brg[i], q
  }
  if (live != "") printf "  after the deep run: %d live messages (%d passed through): index %d KiB allocated (%.1f MiB per 100,000 live), journal %.1f MiB\n", live, passed, idx_kib, idx_kib / 1024 * 100000 / live, jr_kib / 1024
  if (rmsg != "") printf "  reopening with %d messages: %.2f s with its index, %.2f s rebuilding it from the journal (%.0f MiB)\n", rmsg, warm, rebuild, rj / 1024
  printf "  krq waiting on an empty queue: %s %% of one core; wake-up median %s ms, p99 %s ms\n", idle, wmed, wp99
  if (failed != "") printf "  failed:%s\n", failed
  printf "\nJournal targets\n"
  printf "  %-58s %6s  %s\n", "persistent krq, journal / disk syncs >= 0.9", sprintf("%.2f", med["jP"]), verdict(med["jP"] >= 0.9)
  printf "  %-58s %6s  %s\n", "4 copiers + 4 producers, copies / disk syncs >= 2.5", sprintf("%.2f", med["gJ"]), verdict(med["gJ"] >= 2.5)
  printf "  %-58s %6s  %s\n", "4 copiers + 4 producers, all commits / disk syncs >= 4", sprintf("%.2f", med["gC"]), verdict(med["gC"] >= 4)
  printf "  %-58s %6s  %s\n", "4 non-persistent copiers / 1 copier >= 2.5", sprintf("%.2f", med["N4"]), verdict(med["N4"] >= 2.5)
  printf "  %-58s %6s  %s\n", "non-persistent krq, journal / SQLite >= 20", sprintf("%.2f", med["N"]), verdict(med["N"] >= 20)
  if (nd >= 3) printf "  %-58s %6s  %s\n", "per-message time, deep / shallow <= 1.05", sprintf("%.2f", dus[2] / shallow), verdict(dus[2] / shallow <= 1.05)
  if (nb >= 3) printf "  %-58s %6s  %s\n", "browse mode, per-message time, deep / shallow <= 1.1", sprintf("%.2f", bus[2] / bshallow), verdict(bus[2] / bshallow <= 1.1)
  if (nbr > 0) printf "  %-58s %6s  %s\n", "browse --all / get --all, worst depth <= 1.2", sprintf("%.2f", worst), verdict(worst <= 1.2)
  if (nd >= 3 && dpriv[1] > 0) printf "  %-58s %6s  %s\n", "krq peak private memory, deep / shallow <= 1.1", sprintf("%.2f", dpriv[2] / dpriv[1]), verdict(dpriv[2] / dpriv[1] <= 1.1)
  if (nd >= 3) printf "  %-58s %6s  %s\n", "krq peak RSS with shared index pages, deep / shallow", sprintf("%.2f", drss[2] / drss[1]), "(shown)"
  printf "  %-58s %6s  %s\n", "waiting: % of one core < 1", idle, verdict(idle != "" && idle + 0 < 1)
  printf "  %-58s %6s  %s\n", "wake-up median ms < 1", wmed, verdict(wmed != "" && wmed + 0 < 1)
}' "$jraw" | tee "$results/journal-table.txt"
