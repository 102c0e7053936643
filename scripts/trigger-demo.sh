#!/usr/bin/env bash
# Triggered KRQ runs from nothing, as README.md (Triggered runs) sets them up:
# builds krq and qmctl, creates a queue manager in a throw-away data
# directory, defines the output queues, the initiation queue, the process
# and the triggered input queue, writes krq.ini, starts the trigger
# monitor, puts two batches of messages and shows the two runs' log.
# Everything it creates is removed when it ends, the monitor included.
# KRQ_BUILD_DIR names another build folder than build/.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
monitor=
cleanup() {
  if [ -n "$monitor" ] && kill -0 "$monitor" 2>/dev/null; then
    kill -TERM "$monitor" 2>/dev/null || true
    wait "$monitor" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build=${KRQ_BUILD_DIR:-build}
echo "== Building krq and qmctl ($build/)"
if ! { cmake -S . -B "$build" && cmake --build "$build" -j --target krq qmctl; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
bin="$(cd "$build" && pwd)/bin"
qmctl="$bin/qmctl"

# The monitor passes its environment to krq: both see this data directory.
export MQI_DATA="$work/qmdata"
cd "$work"

echo "== Queue manager, output queues, initiation queue, process, triggered input queue"
"$qmctl" create APP.QM
for queue in APP.COPY.A APP.COPY.B APP.COPY.C; do
  "$qmctl" define APP.QM "$queue"
done
"$qmctl" define APP.QM APP.INITQ
"$qmctl" define-process APP.QM KRQ.PROCESS --appl-id "$bin/krq"
"$qmctl" define APP.QM APP.IN --trigger --trigger-type first \
  --initq APP.INITQ --process KRQ.PROCESS --trigger-data "$work/krq.ini"

cat >"$work/krq.ini" <<INI
LogFile=$work/krq.log
TimeOut=2
DestructiveGet=Y
QMgrName=APP.QM
InputQName=APP.IN
OutputQCount=3
OutputQName01=APP.COPY.A
OutputQName02=APP.COPY.B
OutputQName03=APP.COPY.C
INI
echo "== $work/krq.ini"
cat "$work/krq.ini"

echo "== Starting the trigger monitor"
"$qmctl" trigger-monitor APP.QM APP.INITQ 2>"$work/monitor.log" &
monitor=$!

# Waits up to 20 s until the monitor has seen $1 runs end.
wait_for_runs() {
  for _ in $(seq 400); do
    if [ "$(grep -c 'exited with status' "$work/monitor.log" || true)" -ge "$1" ]; then
      return 0
    fi
    sleep 0.05
  done
  echo "no run ended in time" >&2
  cat "$work/monitor.log" >&2
  return 1
}

echo "== First batch: three messages on the empty APP.IN"
"$qmctl" put APP.QM APP.IN --text "order 1" --text "order 2" --text "order 3"
wait_for_runs 1
echo "== Second batch, after the first run ended"
"$qmctl" put APP.QM APP.IN --text "order 4" --text "order 5"
wait_for_runs 2

echo "== Stopping the monitor (SIGTERM)"
kill -TERM "$monitor"
status=0
wait "$monitor" || status=$?
monitor=
echo "monitor exit status: $status"
echo "== Monitor output"
cat "$work/monitor.log"
echo "== Queues"
"$qmctl" show APP.QM
echo "== The runs in $work/krq.log (banners, ends, statistics)"
grep -E "KRQ is now|RC=2033|Messages (Read|Written)" "$work/krq.log"
