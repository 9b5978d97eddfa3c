# bash completion for latchrun(1): its options, the pipe names a latchyard serves now, and the
# command with its own completion.

# The pipe names served on this machine: latchyard's sockets are listed as @\\.\pipe\NAME.
_latchrun_pipes() {
    ss -xlH 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if (index($i, "@\\\\.\\pipe\\") == 1) print substr($i, 11) }'
}

_latchrun() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        -w | --wait | --timeout | -E | --conflict-exit-code | --connect-timeout)
            return  # a number
            ;;
        -c | --command)
            return  # a shell command line of the user's own
            ;;
    esac

    # Find where the pipe name, the lock name and the command stand so far.
    local i word positional=0 options_ended=''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $options_ended || $word != -?* ]]; then
            ((positional++))
            if ((positional == 3)); then
                _command_offset "$i"
                return
            fi
        elif [[ $word == -- ]]; then
            options_ended=1
        elif [[ $word == @(-w|--wait|--timeout|-E|--conflict-exit-code|--connect-timeout|-c|--command) ]]; then
            ((i++))  # its value is the next word
        fi
    done

    if [[ -z $options_ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-s --shared -x -e --exclusive -w --wait --timeout
            -n --nonblock --nonblocking --nb -E --conflict-exit-code -o --close -F --no-fork
            -c --command -v --verbose --connect-timeout -h --help -V --version --' -- "$cur"))
        return
    fi
    case $positional in
        0) COMPREPLY=($(compgen -W "$(_latchrun_pipes)" -- "$cur")) ;;
        1) ;;  # the lock name: any name
        *) COMPREPLY=($(compgen -c -- "$cur")) ;;
    esac
} &&
    complete -F _latchrun latchrun
