#!/usr/bin/env bash
# Usage: scripts/lint.sh [--check | --format] [--tests]
#
# --check (the default, and what CI runs): changes nothing.  Fails when a
#   source file differs from what clang-format makes of it (.clang-format
#   and the per-folder ones), or when clang-tidy (.clang-tidy: bug-prone and
#   performance checks) reports anything in mqi/, src/, tools/, bench/ or
#   fuzz/.  clang-tidy reads the compile commands of a configure-only clang
#   build in build-lint/ (nothing is compiled).
# --format: rewrites every source file but krq's own (src/, whose line
#   numbers its log shows) in place with clang-format; runs no clang-tidy.
# --tests: clang-tidy also over tests/ (several times slower; not in CI).

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
tidy_dirs="mqi src tools bench fuzz"
for arg in "$@"; do
  case $arg in
    --check) mode=check ;;
    --format) mode=format ;;
    --tests) tidy_dirs="$tidy_dirs tests" ;;
    *) echo "usage: scripts/lint.sh [--check | --format] [--tests]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)

# Every C and C++ source the repository holds.
sources() { git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp'; }
# The sources the formatter owns: all but krq's own.  Every krq log record
# carries the source line of the call that wrote it, and README.md's sample
# log and the tests show those numbers, so src/ keeps the lines it has.
formatted() { sources | grep -v '^src/'; }

if [[ $mode == format ]]; then
  formatted | xargs -r -P"$jobs" -n 16 clang-format -i
  echo "lint: formatted $(formatted | wc -l) files"
  exit 0
fi

status=0
# ---- format ----------------------------------------------------------------
to_check=$(formatted)
if ! out=$(xargs -r -P"$jobs" -n 16 clang-format --dry-run -Werror <<<"$to_check" 2>&1); then
  status=1
  echo "$out" | grep -E 'error:' | sed 's/:[0-9]*:[0-9]*: error: .*//' | sort -u |
    sed 's/^/lint: not formatted: /' >&2
  echo "lint: scripts/lint.sh --format rewrites them" >&2
fi
echo "lint: format checked on $(wc -l <<<"$to_check") files"

# ---- clang-tidy ------------------------------------------------------------
CC=clang CXX=clang++ cmake -S . -B build-lint -DKRQ_BUILD_TESTS="$([[ $tidy_dirs == *tests* ]] && echo ON || echo OFF)" \
  -DKRQ_BUILD_BENCH=ON -DKRQ_BUILD_FUZZ=ON -DKRQ_WERROR=OFF >/dev/null
pattern=$(sed 's/ /|/g' <<<"$tidy_dirs")
files=$(sources | grep -E '\.(c|cpp)$' | grep -E "^($pattern)/" | sed "s|^|$PWD/|")
if ! run-clang-tidy -p build-lint -j "$jobs" -quiet $files >build-lint/tidy.log 2>&1; then
  status=1
  grep -E 'warning:|error:' build-lint/tidy.log | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2
  echo "lint: clang-tidy findings above (full output in build-lint/tidy.log)" >&2
fi
echo "lint: clang-tidy checked $(wc -w <<<"$files") files in: $tidy_dirs"
exit $status
