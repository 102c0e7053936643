# bash completion for qmctl: commands, options, queue manager, queue and
# process names.  The words come from qmctl itself (qmctl __complete), so
# they follow the installed binary; names are read from the data directory
# ($MQI_DATA) as qmctl would read them.

# _qmctl_words WHAT [ARG]: the words qmctl offers, one a line.
_qmctl_words() {
  "${_qmctl_program:-qmctl}" __complete "$@" 2>/dev/null
}

_qmctl() {
  local cur prev command i word positional=0
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  _qmctl_program=${COMP_WORDS[0]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words commands) --help --version" -- "$cur")
    return
  fi
  command=${COMP_WORDS[1]}
  if [[ $command == help ]]; then
    ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words commands)" -- "$cur")
    return
  fi
  local options
  options=$(_qmctl_words options "$command")
  # The value of an option: files for --file and the TLS and token files,
  # queues for --initq, processes for --process, nothing else guessed.
  if [[ $prev == --* ]] && grep -qx -- "$prev VALUE" <<<"$options"; then
    case $prev in
      --file | --token-file | --tls-cert | --tls-key) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
      --initq) mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words queues "${COMP_WORDS[2]}")" -- "$cur") ;;
      --process) mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words processes "${COMP_WORDS[2]}")" -- "$cur") ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(sed 's/ VALUE$//' <<<"$options") --help" -- "$cur")
    return
  fi
  # Which positional argument this is: the words after the command that
  # are neither options nor an option's value.
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --* ]]; then
      grep -qx -- "$word VALUE" <<<"$options" && ((i++))
    elif [[ $word != -* ]]; then
      ((positional++))
    fi
  done
  case $command in
    create | attach | list | serve) return ;;  # a new name, or none
  esac
  if ((positional == 0)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words qmgrs)" -- "$cur")
  elif [[ $command == alter-process || $command == delete-process ]] && ((positional == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words processes "${COMP_WORDS[2]}")" -- "$cur")
  elif [[ $command != define && $command != define-process ]] && { ((positional == 1)) || [[ $command == watch ]]; }; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qmctl_words queues "${COMP_WORDS[2]}")" -- "$cur")
  fi
}
complete -F _qmctl qmctl
