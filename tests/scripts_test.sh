#!/usr/bin/env bash
# Every script under scripts/ answers --help with its own description and
# does nothing else (no build, no run), and every script meant to be run is
# executable in the checkout, so that `eval "$(scripts/X.sh ...)"` never
# hides a "Permission denied".  Argument: the source folder.
set -uo pipefail
root=${1:?usage: scripts_test.sh SOURCE_DIR}
cd "$root" || exit 1
status=0
# Sourced by scripts/bench.sh, never run on their own.
sourced="bench_journal.sh bench_pg.sh bench_pg_failover.sh bench_serve.sh bench_memory.sh"
for script in scripts/*.sh; do
  name=${script#scripts/}
  before=$(ls -A)
  out=$(bash "$script" --help 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ]; then echo "FAIL $script --help: status $rc"; status=1; fi
  if [ "$(wc -l <<<"$out")" -lt 2 ]; then echo "FAIL $script --help: says too little: $out"; status=1; fi
  if grep -q '^==' <<<"$out"; then echo "FAIL $script --help: it started working"; status=1; fi
  if [ "$(ls -A)" != "$before" ]; then echo "FAIL $script --help: it made files"; status=1; fi
  case " $sourced " in
    *" $name "*) ;;
    *) if [ ! -x "$script" ]; then echo "FAIL $script is not executable"; status=1; fi ;;
  esac
done
# An argument the benchmark script does not know is refused, not taken for
# "run everything".
bash scripts/bench.sh --bogus >/dev/null 2>&1
rc=$?
if [ "$rc" -ne 2 ]; then echo "FAIL scripts/bench.sh --bogus: status $rc, not 2"; status=1; fi
[ "$status" -eq 0 ] && echo "every script answers --help"
exit "$status"
