#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/ and runs every test.  Exit status 0 only when all pass.
# KRQ_WERROR=ON (as CI sets it) makes every compiler warning an error.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
# A PostgreSQL server of the tests' own, removed at the end whatever happens.
pg_env=$(bash scripts/pg-test-server.sh start)
eval "$pg_env"
trap 'bash scripts/pg-test-server.sh stop "$KRQ_TEST_PG_DIR"' EXIT
cmake -S . -B build-test -DKRQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKRQ_WERROR="${KRQ_WERROR:-OFF}" \
  "-DKRQ_TEST_STORES=sqlite;journal;postgresql" \
  "-DKRQ_TEST_PG_URI=$KRQ_TEST_PG_URI" "-DKRQ_TEST_PG_PASSFILE=$PGPASSFILE" >/dev/null
cmake --build build-test -j"$jobs"
# Leaks are reported by LeakSanitizer; a leak fails the test that has it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests that wait for wake-ups or time a run keep generous bounds; a few at a
# time keeps them honest on a two-core machine.
ctest --test-dir build-test --output-on-failure -j"$(( jobs < 4 ? jobs : 4 ))"
