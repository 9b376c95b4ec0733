#!/usr/bin/env bash
# The main job: builds the tools, starts the sample service kel-sysinfo on a
# private runtime directory, asks it a few things with kelquery, watches a
# table of its values for a few rounds, and stops it again. Leaves nothing
# running and no socket behind.
#
#   ./demo.sh            (build directory: build/demo; KEL_DEMO_BUILD to change it)
set -euo pipefail
cd "$(dirname "$0")"

build=${KEL_DEMO_BUILD:-build/demo}
bin=$build/bin

heading() { printf '\n== %s\n' "$*"; }
# Shows a command (words with blanks or quotes in single quotes), then runs it.
show() {
    local word line=\$
    for word in "$@"; do
        case $word in
            *[[:space:]\"]*) line+=" '$word'" ;;
            *) line+=" $word" ;;
        esac
    done
    printf '%s\n' "$line"
    "$@"
}

for tool in cmake c++; do
    if ! command -v "$tool" >/dev/null; then
        echo "demo: $tool not found; on Debian: apt-get install cmake g++" >&2
        exit 1
    fi
done

heading "building kelquery and kel-sysinfo into $build"
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BUILD_TESTS=OFF \
    -DKEL_BENCH=OFF && cmake --build "$build" -j"$jobs" --target kelquery_cli kel-sysinfo; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: the build failed" >&2
    exit 1
fi
rm -f "$log"
echo "built: $bin/kelquery $bin/kel-sysinfo"
bin=$(cd "$bin" && pwd)
PATH=$bin:$PATH

# A runtime directory of our own: the service's socket and the clients' live
# there, and nothing else on the machine sees them.
KEL_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kel-demo.XXXXXX")
export KEL_RUNTIME_DIR
service_pid=
cleanup() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$KEL_RUNTIME_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

heading "starting kel-sysinfo in $KEL_RUNTIME_DIR"
kel-sysinfo &
service_pid=$!
# Bounded wait for its socket: 10 s at most.
for _ in $(seq 100); do
    [ -S "$KEL_RUNTIME_DIR/sysinfo" ] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$KEL_RUNTIME_DIR/sysinfo" ]; then
    echo "demo: kel-sysinfo did not come up" >&2
    exit 1
fi

heading "a single value"
show kelquery sysinfo:uptime
show kelquery sysinfo:hostname

heading "several queries, one after another"
show kelquery sysinfo:mem.total sysinfo:mem.free sysinfo:load

heading "a reply in several parts: one part per key"
show kelquery sysinfo:all

heading "an unknown query: a value with a negative state, exit code 1"
status=0
show kelquery sysinfo:no.such.key || status=$?
echo "exit code: $status"

heading "no such service: exit code 3"
status=0
show kelquery nobody:uptime || status=$?
echo "exit code: $status"

heading "JSON, and a reply that comes too late (ticks of 20 ms: timeout 0.5 s)"
show kelquery --json sysinfo:time "sysinfo:echo say \"hi\""
status=0
KEL_TIMER_TICK_MS=20 show kelquery --json "sysinfo:sleep 2000" || status=$?
echo "exit code: $status"

heading "watching examples/sysinfo.table: 3 runs, 1.1 s apart, '*' marks a change"
show kelquery --watch --plain --count 3 --interval 1.1 examples/sysinfo.table

heading "stopping kel-sysinfo"
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=
if [ -e "$KEL_RUNTIME_DIR/sysinfo" ]; then
    echo "demo: the service left its socket behind" >&2
    exit 1
fi
echo "stopped; its socket is gone"
