#!/usr/bin/env bash
# Drives the bash completion as readline would, on the tools of the build
# (BIN) and a runtime directory holding a service's socket and a client's.
#
#   test-completion.sh COMPLETION_FILE BIN
set -uo pipefail
completion=$1
bin=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KEL_RUNTIME_DIR=$work/run
mkdir -m 700 "$KEL_RUNTIME_DIR"
python3 - "$KEL_RUNTIME_DIR" <<'PY'
import socket, sys
for name in ("sysinfo", "syslog", "extern.4242.4243"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(sys.argv[1] + "/" + name)
    s.close()
PY
touch "$KEL_RUNTIME_DIR/notasocket"
mkdir "$work/tables"
touch "$work/tables/sysinfo.table" "$work/tables/other.table"

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# As bash-completion loads it for kel-mock: through a link of that name.
ln -s "$completion" "$work/kel-mock"
# shellcheck disable=SC1090
source "$completion"
# shellcheck disable=SC1090
source "$work/kel-mock"
PATH=$bin:$PATH
cd "$work/tables" || exit 1

failures=0
# check "LINE" "EXPECTED WORDS": completes the last word of LINE.
check() {
    local line=$1 want=$2 got
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _kel_complete
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line': got '$got', want '$want'"
        failures=$((failures + 1))
    else
        echo "ok: '$line' -> '$got'"
    fi
}

check "kelquery sys" "sysinfo: syslog:"
check "kelquery sysi" "sysinfo:"
check "kelquery " "sysinfo: syslog:"
check "kelquery ext" ""
check "kelquery --wa" "--wait --watch"
check "kelquery --wait sy" "sysinfo syslog"
check "kelquery --js" "--json"
check "kelquery --interval " ""
check "kelquery --watch o" "other.table"
check "kelquery -w s" "sysinfo.table"
check "kel-mock --verb" "--verbose"
check "kel-mock svc s" "sysinfo.table"
[[ $(complete -p kel-mock 2>/dev/null) == *_kel_complete* ]] ||
    { echo "FAIL: kel-mock has no completion"; failures=$((failures + 1)); }

# With no runtime directory there is nothing to offer, and no error.
KEL_RUNTIME_DIR=$work/none check "kelquery s" ""
exit $((failures > 0))
