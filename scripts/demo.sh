#!/usr/bin/env bash
# One KRQ run from start to end: builds KRQ, creates a queue manager with an
# input queue and three output queues in a throw-away data directory, puts
# three messages and a quit message, runs krq, and shows the copies, the log
# and the statistics.  Everything it creates is removed when it ends.
# KRQ_BUILD_DIR names another build folder than build/.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MQI_DATA="$work/qmdata"

# A fresh machine has none of the build's packages yet.
bash scripts/setup.sh

build=${KRQ_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
echo "== Building KRQ ($build/)"
if ! cmake -S . -B "$build" >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
# The build's own progress lines ("[ 42%] Building ...") show as it goes;
# everything goes to the log too, which is shown when the build fails.
status=0
cmake --build "$build" -j"$jobs" --target krq qmctl 2>&1 | tee -a "$work/build.log" |
  { grep --line-buffered '^\[ *[0-9]*%\]' || true; } || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/build.log"
  exit 1
fi
qmctl="$(cd "$build" && pwd)/bin/qmctl"
krq="$(cd "$build" && pwd)/bin/krq"

echo "== Creating queue manager DEMO.QM in $MQI_DATA"
"$qmctl" create DEMO.QM --default
for queue in DEMO.IN DEMO.OUT1 DEMO.OUT2 DEMO.OUT3; do
  "$qmctl" define DEMO.QM "$queue"
done

echo "== Putting three messages and a quit message on DEMO.IN"
"$qmctl" put DEMO.QM DEMO.IN --text "order 1: two apples" \
  --text "order 2: one pear" --text "order 3: five plums"
"$qmctl" put DEMO.QM DEMO.IN --text "end of the day" --feedback quit

cat >"$work/krq.ini" <<'INI'
LogFile=krq.log
PerformLogging=Y
TimeOut=5
GetBufferSize=65536
DestructiveGet=Y
GetWithConvert=N
UseArchive=Y
ArchiveFile=krq-archive.txt
OpenInputQShared=Y
QMgrName=DEMO.QM
InputQName=DEMO.IN
OutputQCount=3
OutputQName01=DEMO.OUT1
OutputQName02=DEMO.OUT2
OutputQName03=DEMO.OUT3
INI
echo "== krq.ini"
cat "$work/krq.ini"

echo "== Running: krq -i krq.ini"
(cd "$work" && "$krq" -i krq.ini)

echo "== Queues after the run"
"$qmctl" show DEMO.QM
echo "== Copies on DEMO.OUT1"
"$qmctl" browse DEMO.QM DEMO.OUT1 --all
echo "== Archive (krq-archive.txt)"
cat "$work/krq-archive.txt"
echo "== Log (krq.log)"
cat "$work/krq.log"
echo "== Statistics"
sed -n '/Statistics of this executions:/,$p' "$work/krq.log"
