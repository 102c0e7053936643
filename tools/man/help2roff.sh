#!/usr/bin/env bash
# Usage: help2roff.sh qmctl|krq BINARY VERSION OUTPUT
#
# Writes the manual page of qmctl or krq to OUTPUT from the help the built
# BINARY prints, so that the page says what --help says and cannot drift
# from it: for qmctl the overview (`qmctl help`, with its exit statuses and
# environment) and every command's own help (`qmctl help COMMAND`); for krq
# its usage (`krq -?`).  The help texts are set as they are printed
# (preformatted), under the usual section headings.
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,/^$/{/^$/q;s/^# \{0,1\}//p}' "$0"
  exit 0
fi
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: help2roff.sh qmctl|krq BINARY VERSION OUTPUT" >&2
  exit 2
fi
name=$1 version=$3 output=$4
binary=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")  # krq runs in a scratch folder

# Preformatted text: backslashes doubled, a leading dot or quote guarded.
roff_text() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
# A block of help output, kept as printed.
block() {
  printf '.nf\n'
  roff_text
  printf '.fi\n'
}

tmp=$(mktemp "${output}.XXXXXX")
trap 'rm -f "$tmp"' EXIT
work=$(mktemp -d)
trap 'rm -f "$tmp"; rm -rf "$work"' EXIT
upper=$(tr '[:lower:]' '[:upper:]' <<<"$name")
{
  printf '.TH %s 1 "" "KRQ %s" "User Commands"\n' "$upper" "$version"
  printf '.SH NAME\n'
  case $name in
    qmctl)
      overview=$("$binary" help)
      # The first line reads "qmctl -- what it does".
      printf '%s\n' "$(head -n 1 <<<"$overview" | sed 's/ -- / \\- /')"
      printf '.SH SYNOPSIS\n.B qmctl\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n'
      printf '.SH DESCRIPTION\n'
      tail -n +2 <<<"$overview" | sed '/^Exit status:/,$d' | block
      printf '.SH COMMANDS\n'
      "$binary" __complete commands | while read -r command; do
        [[ $command == help ]] && continue
        printf '.SS %s\n' "$command"
        "$binary" help "$command" | sed "/^'qmctl help COMMAND'/,\$d" | block
      done
      printf '.SH EXIT STATUS\n'
      sed -n '/^Exit status:/,/^$/p' <<<"$overview" | tail -n +2 | block
      printf '.SH ENVIRONMENT\n'
      sed -n '/^Environment:/,$p' <<<"$overview" | tail -n +2 | block
      ;;
    krq)
      # krq prints its usage, then the log lines of its stop, to standard
      # output; it is run in a scratch folder so that nothing is left.
      usage=$(cd "$work" && { "$binary" '-?' 2>&1 || true; })
      printf 'krq \\- copy each message of an input queue to its output queues\n'
      printf '.SH SYNOPSIS\n.B krq\n\\fB\\-i\\fR \\fIini_filename\\fR\n'
      printf '.SH OPTIONS\n'
      { grep -E '^-' <<<"$usage" || true; } | sed -e 's/[[:space:]]*$//' | block
      printf '.SH USAGE\nThe usage krq prints for\n.BR \\-? :\n'
      sed -e '/^[0-9]\{4\}\/[0-9][0-9]\/[0-9][0-9] /d' -e "s#$binary#krq#" -e 's/[[:space:]]*$//' \
          <<<"$usage" | sed '/./,$!d' | block
      ;;
    *)
      echo "help2roff.sh: no manual page for $name" >&2
      exit 2
      ;;
  esac
  printf '.SH SEE ALSO\n'
  [[ $name == qmctl ]] && printf '.BR krq (1)\n' || printf '.BR qmctl (1)\n'
} >"$tmp"
mv "$tmp" "$output"
trap - EXIT
rm -rf "$work"
