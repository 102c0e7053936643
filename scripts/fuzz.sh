#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [seconds]
#
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for
# the given number of seconds (default 60), starting from the committed
# seeds in fuzz/corpus/<target>/; what the fuzzer finds on the way stays in
# build-fuzz/corpus/<target>/.  A target passes when it ends without a
# crash, a leak, a broken contract or an input running longer than 10 s.
# Crashing inputs are kept in build-fuzz/artifacts/<target>/.  Exit status
# 0 when every target passed.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets="fuzz_config fuzz_invocation fuzz_mqi_calls fuzz_journal_recovery fuzz_journal_index"
build="$PWD/build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$build" -DKRQ_BUILD_FUZZ=ON -DKRQ_BUILD_TESTS=OFF \
      -DKRQ_BUILD_BENCH=OFF -DKRQ_WERROR="${KRQ_WERROR:-OFF}" >/dev/null || exit 1
cmake --build "$build" -j"$jobs" --target $targets >/dev/null || {
  echo "fuzz: build failed" >&2; exit 1; }

# fuzz_one TARGET: one bounded run; its verdict line on standard output.
fuzz_one() {
  local target=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/$1.log"
  mkdir -p "$corpus" "$artifacts"
  # New inputs go to the first folder; the seeds are read from the second.
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$corpus" "$PWD/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    echo "$target: passed, ${runs:-?} inputs in ${seconds}s, corpus $(ls "$corpus" | wc -l) files"
  else
    echo "$target: FAILED, see $log; inputs kept in $artifacts/"
    grep -E 'ERROR|SUMMARY|contract broken' "$log" | head -5
    return 1
  fi
}

# Each fuzzer uses one core: as many run side by side as there are cores,
# each for the full time; the verdicts are printed in the targets' order.
status=0
pids=()
running=0
for target in $targets; do
  fuzz_one "$target" >"$build/$target.verdict" &
  pids+=("$!")
  running=$(( running + 1 ))
  if (( running >= jobs )); then wait -n || true; running=$(( running - 1 )); fi
done
i=0
for target in $targets; do
  wait "${pids[$i]}" || status=1
  cat "$build/$target.verdict"
  i=$(( i + 1 ))
done
exit $status
