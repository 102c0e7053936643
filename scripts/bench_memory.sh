#!/usr/bin/env bash
# qmctl's peak memory with one large message, against the message's own
# size.  Sourced by scripts/bench.sh (which sets qmctl, data, results and
# quick; --memory runs only these); prints its own table and verdicts.
#
#   put       qmctl put --size N (a generated body of N bytes)
#   put-json  qmctl put --json --file of that message as get --json wrote it
#   browse    qmctl browse --json of it, to /dev/null
#   get       qmctl get --json of it, to /dev/null
#
# Peak resident memory (GNU time's maximum resident set size) of each
# command, on the journal store, as a multiple of N (100 MiB; 8 MiB with
# --quick).  The target is about twice the body: at most 2.2 N beyond what
# the same command costs with an empty body; 2.4 N for put-json, whose line
# alone is 4/3 N (base64) and is read whole before its body is decoded.

# Run on its own it only explains itself: it is sourced by scripts/bench.sh.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  sed -n '1{/^#!/d};/^$/q;/^[^#]/q;s/^# \{0,1\}//p' "$0"
  [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]] && exit 0
  echo "run it through scripts/bench.sh" >&2
  exit 2
fi
if (( quick )); then m_size=8388608; else m_size=104857600; fi
m_data="$data/memory"
mkdir -p -m 0770 "$m_data"
mraw="$results/memory.txt"
: >"$mraw"
# m_peak KIB_VAR COMMAND...: runs the command under GNU time, stdout to
# /dev/null, and prints its peak RSS in KiB (or "failed").
m_peak() {
  local out
  if out=$(/usr/bin/time -f 'RSS %M' "$@" 2>&1 >/dev/null); then
    awk '/^RSS / { print $2 }' <<<"$out" | tail -n 1
  else
    echo failed
    echo "bench: memory: $* failed: $(tail -n 2 <<<"$out" | tr '\n' ' ')" >&2
  fi
}
if [[ ! -x /usr/bin/time ]]; then
  echo "bench: memory: /usr/bin/time (GNU time) is missing; nothing measured" >&2
else
  (
    export MQI_DATA="$m_data" MQI_STORE=journal
    "$qmctl" create BENCHMEM >/dev/null || exit 1
    "$qmctl" define BENCHMEM BIG --max-msg-length 104857600 --max-depth 10 >/dev/null || exit 1
    for size in 0 "$m_size"; do
      "$qmctl" clear BENCHMEM BIG --quiet >/dev/null 2>&1
      echo "put $size $(m_peak "$qmctl" put BENCHMEM BIG --size "$size" --quiet)" >>"$mraw"
      "$qmctl" browse BENCHMEM BIG --json --quiet >"$m_data/dump.jsonl" || exit 1
      echo "browse $size $(m_peak "$qmctl" browse BENCHMEM BIG --json --quiet)" >>"$mraw"
      echo "get $size $(m_peak "$qmctl" get BENCHMEM BIG --json --quiet)" >>"$mraw"
      echo "put-json $size $(m_peak "$qmctl" put BENCHMEM BIG --json --file "$m_data/dump.jsonl" --quiet)" >>"$mraw"
      rm -f "$m_data/dump.jsonl"
    done
  ) || echo "bench: memory: the queue manager could not be set up" >&2
fi
echo
echo "qmctl peak memory with one message of $m_size bytes (journal store)"
awk -v size="$m_size" '
  { peak[$1 " " $2] = $3; if (!seen[$1]++) order[++n] = $1 }
  END {
    printf "  %-9s %14s %14s %10s  %s\n", "command", "empty KiB", "large KiB", "extra / N", "verdict"
    for (i = 1; i <= n; i++) {
      c = order[i]; e = peak[c " 0"]; l = peak[c " " size]
      if (e == "failed" || l == "failed" || e == "" || l == "") { printf "  %-9s %14s %14s %10s  failed\n", c, e, l, "-"; continue }
      r = (l - e) * 1024 / size; bound = (c == "put-json") ? 2.4 : 2.2
      printf "  %-9s %14d %14d %10.2f  %s (<= %.1f)\n", c, e, l, r, (r <= bound ? "ok" : "TOO MUCH"), bound
    }
  }' "$mraw" | tee "$results/memory-table.txt"
