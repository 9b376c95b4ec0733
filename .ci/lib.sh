# Shared by the CI steps that run the tools: a scratch directory removed at
# exit (with the service still running, if any), fail, and a kel-sysinfo
# started and stopped as a user would.
#
#   source .ci/lib.sh     (sets work; KEL_RUNTIME_DIR must be set before start_sysinfo)

work=$(mktemp -d)
sysinfo_pid=
_ci_cleanup() {
    if [ -n "$sysinfo_pid" ]; then
        kill -TERM "$sysinfo_pid" 2>/dev/null || true
        wait "$sysinfo_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap _ci_cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# start_sysinfo PROGRAM: starts it and waits (10 s at most) for its socket.
start_sysinfo() {
    "$1" >"$work/sysinfo.log" 2>&1 &
    sysinfo_pid=$!
    for _ in $(seq 100); do
        [ -S "$KEL_RUNTIME_DIR/sysinfo" ] && return 0
        kill -0 "$sysinfo_pid" 2>/dev/null || fail "kel-sysinfo ended: $(cat "$work/sysinfo.log")"
        sleep 0.1
    done
    fail "kel-sysinfo did not come up"
}

# stop_sysinfo: SIGTERM; it must exit 0 and take its socket with it.
stop_sysinfo() {
    kill -TERM "$sysinfo_pid"
    wait "$sysinfo_pid" || fail "kel-sysinfo did not exit 0 on SIGTERM"
    sysinfo_pid=
    [ ! -e "$KEL_RUNTIME_DIR/sysinfo" ] || fail "kel-sysinfo left its socket"
}
