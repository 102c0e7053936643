#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping what is already there.  Safe to run again.

# --help (or -h) prints the comment above and does nothing else.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  exit 0
fi
set -euo pipefail

packages=(cmake g++ make pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev
          libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev clang-format clang-tidy
          gnuplot-nox
          libpq-dev postgresql postgresql-15
          libcpp-httplib-dev libssl-dev openssl chromium python3-prometheus-client
          python3-websocket prometheus zsh)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# prometheus is here for its promtool only: its package would start a
# Prometheus server (and, without systemd, through its init script).  A
# policy that refuses every start, for the length of the install, unless
# the machine has one of its own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# set by KRQ scripts/setup.sh for one install\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The package also enables its server for the next boot, listening on every
# address without authentication: only the promtool is wanted, so a server
# this script brought in is switched off again.
if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null &&
   [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
