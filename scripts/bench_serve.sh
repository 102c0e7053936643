#!/usr/bin/env bash
# qmctl serve's costs, each paired with its reference.  Sourced by
# scripts/bench.sh (which sets qmctl, data, results and quick; --serve runs
# only these); prints its own table and verdicts.
#
#   scrape   GET /metrics of a queue manager of 1,000 queues (a third of
#            them holding a message), the figures read afresh each time
#   table    GET /api/v1/queues of the same, what the console polls
#   show     qmctl show --json of the same queue manager, the command-line
#            reference, process start included
#   idle     CPU of the server over a stretch with one console page open
#            in headless Chromium, as a share of one core
#
# Each round times every request kind in turn, so that a slower stretch of
# the machine weighs on all of them alike; the verdicts judge the medians.

# Run on its own it only explains itself: it is sourced by scripts/bench.sh.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]] && exit 0
  echo "run it through scripts/bench.sh" >&2
  exit 2
fi
sraw="$results/serve.txt"
: >"$sraw"
if (( quick )); then
  s_queues=100; s_rounds=1; s_requests=3; s_idle=3
else
  s_queues=1000; s_rounds=5; s_requests=10; s_idle=30
fi
s_data="$data/serve"
mkdir -p -m 0770 "$s_data"
(
  export MQI_DATA="$s_data"
  echo "bench: serve: defining $s_queues queues ..." >&2
  "$qmctl" create BENCH >/dev/null || exit 1
  for ((i = 1; i <= s_queues; i++)); do
    "$qmctl" define BENCH "Q.$(printf %04d $i)" >/dev/null || exit 1
    if (( i % 3 == 0 )); then
      "$qmctl" put BENCH "Q.$(printf %04d $i)" --text x --quiet >/dev/null || exit 1
    fi
  done
  "$qmctl" serve --listen 127.0.0.1:0 >"$s_data/serve.out" 2>"$s_data/serve.err" &
  server=$!
  trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null' EXIT
  for _ in $(seq 50); do grep -q serving "$s_data/serve.out" && break; sleep 0.1; done
  url=$(sed -n 's/^qmctl: serving //p' "$s_data/serve.out")
  [[ -n "$url" ]] || { echo "bench: serve did not start: $(cat "$s_data/serve.err")" >&2; exit 1; }

  for ((r = 1; r <= s_rounds; r++)); do
    for ((n = 1; n <= s_requests; n++)); do
      # Past the server's half-second reuse, so each scrape reads afresh.
      sleep 0.6
      curl -s -o /dev/null -w "scrape %{time_total}\n" "${url}metrics" >>"$sraw"
      sleep 0.6
      curl -s -o /dev/null -H 'Accept-Encoding: gzip' -w "table %{time_total}\n" \
        "${url}api/v1/queues" >>"$sraw"
      start=$(date +%s%N)
      "$qmctl" show BENCH --json >/dev/null
      echo "show $(( ($(date +%s%N) - start) / 1000 ))e-6" >>"$sraw"
    done
  done

  ticks=$(getconf CLK_TCK)
  cpu() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
  /usr/bin/python3 - "$qmctl" "$url" "$s_idle" "$ticks" "$server" >>"$sraw" <<'PY'
import os, sys, tempfile, time, shutil
qmctl, url, seconds, ticks, pid = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.argv = [sys.argv[0], qmctl, tempfile.gettempdir()]
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "serve"))
import console_browser
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
profile = tempfile.mkdtemp(prefix="krq-bench-")
browser = console_browser.Browser(profile)
try:
    t0, c0 = time.time(), cpu()
    time.sleep(seconds)
    print(f"idle_none {(cpu() - c0) / ticks / (time.time() - t0)}")
    browser.call("Page.navigate", url=url)
    browser.wait_for("Number(document.body.dataset.updates || 0) >= 2", 60, "the console")
    t0, c0 = time.time(), cpu()
    time.sleep(seconds)
    print(f"idle_page {(cpu() - c0) / ticks / (time.time() - t0)}")
finally:
    browser.close()
    shutil.rmtree(profile, ignore_errors=True)
PY
) || echo "bench: serve measurements failed" >&2

awk -v queues="$s_queues" '
  { v[$1, ++n[$1]] = $2 }
  function median(k,   i, j, t, a, m) {
    m = n[k]; if (m == 0) return -1
    for (i = 1; i <= m; i++) a[i] = v[k, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    printf "\nqmctl serve, %d queues\n", queues
    s = median("scrape"); t = median("table"); q = median("show")
    printf "  %-34s %8.1f ms\n", "GET /metrics (median)", s * 1000
    printf "  %-34s %8.1f ms\n", "GET /api/v1/queues (median)", t * 1000
    printf "  %-34s %8.1f ms\n", "qmctl show --json (median)", q * 1000
    if (q > 0) printf "  %-34s %8.2f\n", "scrape / show", s / q
    if (n["idle_none"]) printf "  %-34s %8.2f %% of a core\n", "server, no page open", v["idle_none", 1] * 100
    if (n["idle_page"]) printf "  %-34s %8.2f %% of a core\n", "server, one console page open", v["idle_page", 1] * 100
    if (s >= 0) printf "  verdict: a scrape of %d queues under 50 ms: %s\n", queues, (s < 0.050 ? "yes" : "NO")
    if (n["idle_page"]) printf "  verdict: the idle server under 1 %% of a core: %s\n", (v["idle_page", 1] < 0.01 ? "yes" : "NO")
  }' "$sraw"
