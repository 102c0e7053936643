#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR C_COMPILER CXX_COMPILER
#
# Installs the build in BUILD_DIR into a temporary prefix, then builds the
# outside programs of consumer/ against that tree twice -- through
# find_package(mqi) and through pkg-config mqi -- and runs each against a
# scratch queue manager in a temporary data directory: make_queue (C++,
# mqi_admin.h) creates a queue manager and a queue, put_get (C, mqi.h)
# puts a message and gets it back, the installed qmctl shows the queue.
# Everything it makes is removed at the end.  Exit status 0 when all of it
# worked.
set -euo pipefail
build=$1 cc=$2 cxx=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/krq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -m 0770 "$work/data"  # owner and group only, or the queue manager refuses it
export MQI_DATA=$work/data
export MQI_STORE=${MQI_STORE:-journal}

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in bin/krq bin/qmctl include/mqi/mqi.h include/mqi/mqi_admin.h \
         share/man/man1/qmctl.1 share/man/man1/krq.1 \
         share/bash-completion/completions/qmctl share/zsh/site-functions/_qmctl; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
# The pages hold every command's help, and the completion loads in bash.
for command in $("$prefix/bin/qmctl" __complete commands); do
  [ "$command" = help ] && continue
  grep -q "^\.SS $command\$" "$prefix/share/man/man1/qmctl.1" || fail "qmctl.1 has no $command"
done
grep -q '^\.SH EXIT STATUS' "$prefix/share/man/man1/qmctl.1" || fail "qmctl.1 has no exit statuses"
grep -q 'ini_filename' "$prefix/share/man/man1/krq.1" || fail "krq.1 has no usage"
bash -c ". '$prefix/share/bash-completion/completions/qmctl' && complete -p qmctl" >/dev/null ||
  fail "the bash completion does not load"
libdir=$(dirname "$(find "$prefix" -name libmqi.a | head -n 1)")
[ -f "$libdir/libmqi.a" ] || fail "libmqi.a was not installed"
[ -f "$libdir/pkgconfig/mqi.pc" ] || fail "mqi.pc was not installed"
[ -f "$libdir/cmake/mqi/mqiConfig.cmake" ] || fail "the CMake package was not installed"

# run QMGR DIR: the programs in DIR against a new queue manager QMGR.
run() {
  local qmgr=$1 dir=$2
  "$dir/make_queue" "$qmgr" APP.Q || fail "make_queue ($dir) failed"
  "$dir/put_get" "$qmgr" APP.Q || fail "put_get ($dir) failed"
  [ "$("$dir/make_queue" "$qmgr" APP.Q --depth)" = 0 ] || fail "APP.Q is not empty after the get"
  "$prefix/bin/qmctl" show "$qmgr" APP.Q >/dev/null || fail "the installed qmctl cannot show APP.Q"
}

# Through CMake.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2; fail "the consumer project does not build with find_package(mqi)"; }
run QM.CMAKE "$work/cmake-build"

# Through pkg-config, the C program compiled as C.
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir "$work/pc-build"
# shellcheck disable=SC2046  # the flags are words
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror -x c "$here/consumer/put_get.c" \
      $(pkg-config --cflags --libs mqi) -o "$work/pc-build/put_get" ||
  fail "put_get does not build with pkg-config mqi"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$here/consumer/make_queue.cpp" \
      $(pkg-config --cflags --libs mqi) -o "$work/pc-build/make_queue" ||
  fail "make_queue does not build with pkg-config mqi"
run QM.PKGCONFIG "$work/pc-build"
echo "install_test: installed tree builds and runs through CMake and pkg-config"
