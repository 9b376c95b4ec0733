# bash completion for kelquery and the kel-* tools.
#
# Options come from the tool's own --help, so that a new option completes
# without a change here. Arguments: files for FILE and TABLE; for kelquery, the
# services whose sockets lie in the runtime directory, as "NAME:". Installed as
# completions/kelquery and linked under each tool's name: the file registers
# the completion for the name it was loaded by.

# The runtime directory, found as the host platform finds it.
_kel_runtime_dir()
{
    if [[ -n ${KEL_RUNTIME_DIR-} ]]; then
        printf '%s\n' "$KEL_RUNTIME_DIR"
    elif [[ -n ${XDG_RUNTIME_DIR-} ]]; then
        printf '%s\n' "$XDG_RUNTIME_DIR/kel"
    else
        printf '%s\n' "/tmp/kel-${EUID:-$(id -u)}"
    fi
}

# Names of the services with a socket in the runtime directory. Clients'
# endpoints ("client.PID.TID") are no addressees and are left out.
_kel_services()
{
    local dir path name
    dir=$(_kel_runtime_dir)
    [[ -d $dir ]] || return 0
    for path in "$dir"/*; do
        [[ -S $path ]] || continue
        name=${path##*/}
        [[ $name =~ \.[0-9]+\.[0-9]+$ ]] && continue
        printf '%s\n' "$name"
    done
}

# The option lines of "TOOL --help": "  -x, --long ARG  text" or "  --long".
# Prints "--long ARG" (ARG empty for a flag) and "-x ARG", one per line.
_kel_options()
{
    "$1" --help 2>/dev/null | sed -n -E \
        -e 's/^ +(-[A-Za-z0-9]), (--[A-Za-z0-9-]+)( ([A-Z][A-Z_]*))?( .*)?$/\2 \4\n\1 \4/p' \
        -e 's/^ +(--[A-Za-z0-9-]+)( ([A-Z][A-Z_]*))?( .*)?$/\1 \3/p'
}

_kel_complete()
{
    local cur prev words cword
    _init_completion -n : || return

    local tool=${words[0]} options line opt arg
    options=$(_kel_options "$tool")

    # The argument of an option that takes one.
    if [[ $prev == -* ]]; then
        while read -r opt arg; do
            [[ $opt == "$prev" && -n $arg ]] || continue
            case $arg in
                FILE | TABLE | PATH | DIR*) _filedir ;;
                SERVICE) COMPREPLY=($(compgen -W "$(_kel_services)" -- "$cur")) ;;
            esac
            return
        done <<<"$options"
    fi

    if [[ $cur == -* ]]; then
        local names=()
        while read -r opt arg; do
            [[ $opt == --* ]] && names+=("$opt")
        done <<<"$options"
        COMPREPLY=($(compgen -W "${names[*]}" -- "$cur"))
        return
    fi

    if [[ ${tool##*/} == kelquery ]]; then
        local word watch=
        for word in "${words[@]:1:cword-1}"; do
            [[ $word == --watch || $word == -w ]] && watch=1
        done
        if [[ -n $watch ]]; then
            _filedir
            return
        fi
        # ADDRESSEE:QUERY: complete the addressee; the query text is free.
        if [[ $cur != *:* ]]; then
            COMPREPLY=($(compgen -W "$(_kel_services)" -S : -- "$cur"))
            compopt -o nospace 2>/dev/null
        fi
        return
    fi
    _filedir
}

complete -F _kel_complete kelquery
_kel_loaded_as=${BASH_SOURCE[0]##*/}
_kel_loaded_as=${_kel_loaded_as%.bash}
if [[ $_kel_loaded_as == kel-* ]]; then
    complete -F _kel_complete "$_kel_loaded_as"
fi
unset _kel_loaded_as
