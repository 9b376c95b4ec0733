#!/usr/bin/env zsh
# Runs the zsh completion's logic on the tools of the build (BIN) and a runtime
# directory holding a service's socket and a client's. zsh's completion
# builtins are replaced by recorders: what is checked is what the function
# offers, filtered by the word's prefix as compadd would.
#
#   test-completion.zsh COMPLETION_FILE BIN
emulate -L zsh
setopt extendedglob
completion=$1
bin=$2
path=($bin $path)

work=$(mktemp -d)
trap 'rm -rf $work' EXIT
export KEL_RUNTIME_DIR=$work/run
mkdir -m 700 $KEL_RUNTIME_DIR
python3 - $KEL_RUNTIME_DIR <<'PY'
import socket, sys
for name in ("sysinfo", "syslog", "extern.4242.4243"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(sys.argv[1] + "/" + name)
    s.close()
PY
touch $KEL_RUNTIME_DIR/notasocket

typeset -ga offered
compadd() {
    local suffix= word
    while [[ $1 == -* && $1 != -- ]]; do
        [[ $1 == -S ]] && { suffix=$2; shift; }
        shift
    done
    [[ $1 == -- ]] && shift
    for word in "$@"; do
        [[ $word == ${PREFIX}* ]] && offered+=("$word$suffix")
    done
}
_files() { offered+=("<files>") }
_message() { offered+=("<message>") }
_call_program() { shift; "$@" }

failures=0
# check "LINE" "EXPECTED": completes the last word of LINE.
check() {
    local line=$1 want=$2 got
    words=(${(z)line})
    [[ $line == *' ' ]] && words+=('')
    CURRENT=${#words}
    PREFIX=${words[CURRENT]}
    offered=()
    if (( ! $+functions[_kel_services] )); then
        source $completion
    else
        _kelquery
    fi
    got=${(j: :)${(o)offered}}
    if [[ $got != $want ]]; then
        print -r -- "FAIL: '$line': got '$got', want '$want'"
        (( failures++ ))
    else
        print -r -- "ok: '$line' -> '$got'"
    fi
}

check "kelquery sys" "sysinfo: syslog:"
check "kelquery " "sysinfo: syslog:"
check "kelquery ext" ""
check "kelquery --js" "--json"
check "kelquery --wait sy" "sysinfo syslog"
check "kelquery --interval " "<message>"
check "kelquery --watch o" "<files>"
check "kelquery -w s" "<files>"
check "kelquery sysinfo:up" ""
check "kel-mock --verb" "--verbose"
check "kel-mock svc s" "<files>"
KEL_RUNTIME_DIR=$work/none check "kelquery s" ""
exit $(( failures > 0 ))
