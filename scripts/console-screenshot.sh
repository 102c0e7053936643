#!/usr/bin/env bash
# Takes the console screenshots of README.md from a scene that looks like
# work: a queue manager QM1 with ORDERS.IN and ORDERS.OUT.A/B/C, a trickle
# of puts onto ORDERS.IN, a copy loop that moves each batch of ORDERS.IN
# onto the three output queues (as krq does, here with qmctl get/put), a
# consumer that keeps up with ORDERS.OUT.A, one that falls behind on
# ORDERS.OUT.B and none on ORDERS.OUT.C.  After a warm-up (so that the
# server has minutes of history to plot) headless Chromium writes
# docs/console-overview.png and docs/console-queue.png (the ORDERS.OUT.B
# page).  Everything it starts is stopped, and its data directory removed,
# when it ends.
#
# usage: scripts/console-screenshot.sh [OUT_DIR]   (default docs/)
# KRQ_BUILD_DIR names the build folder holding bin/qmctl (default build-dev);
# KRQ_SHOT_WARMUP the seconds of warm-up (default 150).

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-docs}")
qmctl="$root/${KRQ_BUILD_DIR:-build-dev}/bin/qmctl"
warmup=${KRQ_SHOT_WARMUP:-150}
if [[ ! -x "$qmctl" ]]; then
  echo "console-screenshot.sh: no $qmctl; build qmctl first" >&2
  exit 1
fi
if ! [[ "$warmup" =~ ^[0-9]+$ ]]; then
  echo "console-screenshot.sh: KRQ_SHOT_WARMUP must be a whole number of seconds" >&2
  exit 1
fi
mkdir -p "$out"

work=$(mktemp -d)
pids=()
# The loops and the server, each by the id it was started with, then the
# scratch folder.
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export MQI_DATA="$work/qmdata"
mkdir -m 0770 "$MQI_DATA"

q() { "$qmctl" "$@"; }
q create QM1 >/dev/null
for name in ORDERS.IN ORDERS.OUT.A ORDERS.OUT.B ORDERS.OUT.C; do q define QM1 "$name" >/dev/null; done
q define QM1 ORDERS.DEAD >/dev/null

# Orders arrive a few at a time, a little over five a second.
(
  while true; do
    q put QM1 ORDERS.IN --size 420 --count $((RANDOM % 4 + 1)) --persistent -q || sleep 1
    sleep 0.4
  done
) &
pids+=($!)
# The copy: whatever came onto ORDERS.IN since the last pass, onto each
# output queue with its descriptor kept; passes close together, so that
# each refresh of the console spans several and the rates read steady.
(
  while true; do
    q get QM1 ORDERS.IN --all --json -q >"$work/batch" 2>/dev/null || true
    if [[ -s "$work/batch" ]]; then
      for o in A B C; do q put QM1 "ORDERS.OUT.$o" --json --file "$work/batch" -q || true; done
    fi
    sleep 0.3
  done
) &
pids+=($!)
# ORDERS.OUT.A's reader keeps up; ORDERS.OUT.B's takes one message a
# second, so its depth climbs; ORDERS.OUT.C has none.
(
  while true; do
    q get QM1 ORDERS.OUT.A --all -q >/dev/null 2>&1 || true
    q get QM1 ORDERS.OUT.B -q >/dev/null 2>&1 || true
    sleep 1
  done
) &
pids+=($!)

"$qmctl" serve --listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/.*serving \(http:[^ ]*\).*/\1/p' "$work/serve.out")
  [[ -n "$url" ]] && break
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "console-screenshot.sh: serve did not start: $(cat "$work/serve.err")" >&2
  exit 1
fi

/usr/bin/python3 - "$root/tests/serve" "$qmctl" "$url" "$out" "$warmup" "$work/profile" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
import console_browser as cb

cb.QMCTL, url, out, warmup, profile = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
browser = cb.Browser(profile)
try:
    # The overview page open through the warm-up, as an operator's would
    # be: its polls are what make the server keep history.
    browser.call("Page.navigate", url=url)
    browser.wait_for("Number(document.body.dataset.updates || 0) >= 1", 30, "first refresh")
    print(f"warming up for {warmup} s", flush=True)
    time.sleep(warmup)
    browser.call("Emulation.setDeviceMetricsOverride", width=1280, height=420,
                 deviceScaleFactor=1, mobile=False)
    time.sleep(2)
    browser.screenshot(os.path.join(out, "console-overview.png"))
    # A new document, so that the plot is drawn from the server's history.
    browser.call("Emulation.setDeviceMetricsOverride", width=1280, height=900,
                 deviceScaleFactor=1, mobile=False)
    browser.call("Page.navigate", url="about:blank")
    browser.call("Page.navigate", url=url + "#/q/QM1/ORDERS.OUT.B")
    browser.wait_for("Number(document.body.dataset.updates || 0) >= 2", 30, "queue page")
    browser.wait_for("document.querySelectorAll('#messages .message').length > 0", 30, "browse")
    browser.screenshot(os.path.join(out, "console-queue.png"))
    if browser.errors:
        cb.fail(f"console errors: {browser.errors}")
finally:
    browser.close()
print("wrote " + os.path.join(out, "console-overview.png") + " and console-queue.png")
PY
