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
# kel-web needs libmicrohttpd; without it the build has no such target.
web=
if [ -d "$build/tools/kel-web/CMakeFiles/kel-web.dir" ]; then
    if cmake --build "$build" -j"$jobs" --target kel-web >"$log" 2>&1; then
        web=$bin/kel-web
    else
        cat "$log" >&2
        rm -f "$log"
        echo "demo: the build of kel-web failed" >&2
        exit 1
    fi
fi
rm -f "$log"
echo "built: $bin/kelquery $bin/kel-sysinfo${web:+ $web}"
bin=$(cd "$bin" && pwd)
PATH=$bin:$PATH

# A runtime directory of our own: the service's socket and the clients' live
# there, and nothing else on the machine sees them.
KEL_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kel-demo.XXXXXX")
export KEL_RUNTIME_DIR
service_pid=
web_pid=
web_log=
cleanup() {
    if [ -n "$web_pid" ] && kill -0 "$web_pid" 2>/dev/null; then
        kill -TERM "$web_pid" 2>/dev/null || true
        wait "$web_pid" 2>/dev/null || true
    fi
    [ -z "$web_log" ] || rm -f "$web_log"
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

# An HTTP GET to stdout, with curl or else Python.
fetch() {
    if command -v curl >/dev/null; then
        curl -fsS "$1"
    else
        python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=10).read())' "$1"
    fi
}

if [ -z "$web" ]; then
    heading "kel-web skipped: no libmicrohttpd in this build (Debian: apt-get install libmicrohttpd-dev)"
else
    heading "kel-web: the same table as a web page, JSON and metrics, on a free loopback port"
    web_log=$(mktemp)
    printf '%s\n' "\$ kel-web examples/sysinfo.table --listen 127.0.0.1:0 --interval 1 &"
    kel-web examples/sysinfo.table --listen 127.0.0.1:0 --interval 1 >"$web_log" &
    web_pid=$!
    # It says where it serves once its first run is done: 10 s at most.
    url=
    for _ in $(seq 100); do
        url=$(sed -n 's|^kel-web: serving .* on \(http://[^ ]*\)$|\1|p' "$web_log")
        [ -n "$url" ] && break
        kill -0 "$web_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$url" ]; then
        echo "demo: kel-web did not come up" >&2
        exit 1
    fi
    echo "the page: $url (live while kel-web runs)"
    show fetch "${url}api/table"
    echo
    printf '%s\n' "\$ fetch ${url}metrics | grep -E '^kel_web_(entry_value|runs_total)'"
    fetch "${url}metrics" | grep -E '^kel_web_(entry_value|runs_total)'
    kill -TERM "$web_pid"
    status=0
    wait "$web_pid" || status=$?
    web_pid=
    if [ "$status" != 0 ]; then
        echo "demo: kel-web ended with $status" >&2
        exit 1
    fi
    echo "kel-web stopped"
fi

heading "stopping kel-sysinfo"
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=
if [ -e "$KEL_RUNTIME_DIR/sysinfo" ]; then
    echo "demo: the service left its socket behind" >&2
    exit 1
fi
echo "stopped; its socket is gone"
