#!/usr/bin/env bash
# README.md's examples run as they are written, in order, against the
# programs just built, in a throw-away data directory; what they print is
# compared with what README.md shows, where it is deterministic (clock
# times are masked, and the byte counts of compact).
#
#   1. The queue-manager session of "### Queue managers", command by
#      command.
#   2. The log of the run scripts/demo.sh makes, under "### The log".
#
# Arguments: the source folder and the folder of the built qmctl and krq.
set -uo pipefail
root=${1:?usage: readme_examples_test.sh SOURCE_DIR BIN_DIR}
bin=${2:?usage: readme_examples_test.sh SOURCE_DIR BIN_DIR}
readme="$root/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0770 "$work/data"
export MQI_DATA="$work/data"
unset MQI_STORE
status=0

# The code block that follows the first line of README.md containing $1.
block_after() {
  awk -v marker="$1" '
    !found && index($0, marker) { found = 1; next }
    found && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$readme"
}

mask() { sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #YYYY/MM/DD hh:mm:ss #; s#([0-9]+) bytes before, ([0-9]+) after#N bytes before, M after#'; }

# 1. The queue-manager session.
session=$(block_after '| `errors QMGR [--follow]')
if [ -z "$session" ]; then echo "FAIL: no queue-manager session in README.md"; status=1; fi
expected="$work/session.expected"
actual="$work/session.actual"
: >"$expected"
: >"$actual"
while IFS= read -r line; do
  if [[ "$line" == '$ '* ]]; then
    echo "$line" >>"$expected"
    echo "$line" >>"$actual"
    command=${line#\$ }
    command=${command%%#*}
    # Word splitting as a shell would (the examples hold no quoting tricks).
    read -r -a words <<<"$command"
    if [ "${words[0]}" != qmctl ]; then echo "FAIL: not a qmctl line: $line"; status=1; continue; fi
    "$bin/qmctl" "${words[@]:1}" >>"$actual" 2>&1
  else
    echo "$line" >>"$expected"
  fi
done <<<"$session"
if ! diff -u <(mask <"$expected") <(mask <"$actual"); then
  echo "FAIL: the queue-manager session prints other lines than README.md shows"
  status=1
fi

# 2. The demo's log, made as scripts/demo.sh makes it.
rm -rf "$MQI_DATA" && mkdir -m 0770 "$MQI_DATA"
q="$bin/qmctl"
{
  "$q" create DEMO.QM --default
  for queue in DEMO.IN DEMO.OUT1 DEMO.OUT2 DEMO.OUT3; do "$q" define DEMO.QM "$queue"; done
  "$q" put DEMO.QM DEMO.IN --text "order 1: two apples" --text "order 2: one pear" \
    --text "order 3: five plums"
  "$q" put DEMO.QM DEMO.IN --text "end of the day" --feedback quit
} >"$work/demo-setup.txt" 2>&1 || { cat "$work/demo-setup.txt"; status=1; }
sed -n '/^cat >"\$work\/krq.ini" <<.INI.$/,/^INI$/p' "$root/scripts/demo.sh" | sed '1d;$d' >"$work/krq.ini"
(cd "$work" && "$bin/krq" -i krq.ini >"$work/krq.out" 2>&1) || status=1
[ -s "$work/krq.out" ] && { echo "krq wrote:"; cat "$work/krq.out"; }
log=$(block_after 'This is the log of the run that `scripts/demo.sh` makes')
if ! diff -u <(mask <<<"$log") <(mask <"$work/krq.log"); then
  echo "FAIL: the demo's log differs from the one README.md shows"
  status=1
fi
[ "$status" -eq 0 ] && echo "README.md's examples print what it shows"
exit "$status"
