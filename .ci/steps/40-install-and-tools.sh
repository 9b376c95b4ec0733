#!/usr/bin/env bash
# The install as other projects see it, and the main job:
#   1. installs the ci build into a scratch prefix and checks what lies there;
#   2. builds examples/client.c against it through pkg-config, and the examples
#      directory as a find_package(kelquery) consumer linking kelquery::kelquery
#      alone;
#   3. runs the installed kel-sysinfo and kelquery and both clients, without
#      LD_LIBRARY_PATH (the installed programs find their libraries by RPATH);
#   4. runs ./demo.sh: exit 0, no process or socket left behind.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KEL_CI_BUILD:-build/ci}  # the build of the README test command
[ -f "$build/CMakeCache.txt" ] || {
    echo "$build is not configured" >&2
    exit 1
}
cmake --build "$build" >/dev/null

source .ci/lib.sh

echo "-- install into a scratch prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kelquery.pc -print -quit)
[ -n "$pc" ] || fail "no kelquery.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(realpath "$(pkg-config --variable=libdir kelquery)")
for f in "$libdir/libkelquery.so.1" "$libdir/libkelquery.so" "$libdir/libkelplatform.so.1" \
    "$prefix/include/kelquery/kelquery.h" "$prefix/include/kelquery/kelhost.h" \
    "$prefix/include/kelquery/kel_platform.h" "$prefix/include/kelquery/kel_msg.h" \
    "$prefix/bin/kelquery" "$prefix/bin/kel-sysinfo"; do
    [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -n "$(find "$prefix" -name kelqueryConfig.cmake)" ] || fail "no CMake package installed"
for f in share/doc/kelquery/examples/sysinfo.table share/doc/kelquery/examples/client.c \
    share/bash-completion/completions/kelquery share/zsh/site-functions/_kelquery; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Every tool: its version is the project's, it has a manual page (when the
# build made them) and a completion.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
with_man=$([ -d "$build/man" ] && echo 1 || true)
for tool in "$prefix"/bin/*; do
    name=${tool##*/}
    [ "$("$tool" --version)" = "$name $version" ] || fail "$name --version: $("$tool" --version)"
    [ -z "$with_man" ] || [ -e "$prefix/share/man/man1/$name.1" ] || fail "no manual page for $name"
    [ -e "$prefix/share/bash-completion/completions/$name" ] || fail "no completion for $name"
done
for page in libkelquery.3 kelhost.3; do
    [ -z "$with_man" ] || [ -e "$prefix/share/man/man3/$page" ] || fail "not installed: $page"
done
libs=$(pkg-config --libs kelquery)
cflags=$(pkg-config --cflags kelquery)
[[ " $libs " == *" -lkelquery "* && " $libs " == *" -lkelplatform "* ]] || fail "Libs: $libs"
# The .pc file is relocatable: its paths go through its own directory.
incdir=$(pkg-config --variable=includedir kelquery)
[[ $cflags =~ ^-I([^ ]+)\ *$ ]] && [ "$(realpath "${BASH_REMATCH[1]}")" = "$(realpath "$incdir/kelquery")" ] &&
    [ "$(realpath "$incdir")" = "$(realpath "$prefix/include")" ] || fail "Cflags: $cflags"
echo "pkg-config: $cflags $libs"

echo "-- examples/client.c through pkg-config"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/client.c -o "$work/client" \
    $cflags $libs -Wl,-rpath,"$libdir"

echo "-- examples/ as a find_package(kelquery) consumer"
cmake -S examples -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/consumer" >/dev/null
consumer=$(find "$work/consumer" -name kel_example_client -type f -perm -u+x -print -quit)
[ -n "$consumer" ] || fail "the consumer build made no client"

echo "-- the installed tools and both clients"
export KEL_RUNTIME_DIR=$work/run
start_sysinfo "$prefix/bin/kel-sysinfo"
"$prefix/bin/kelquery" sysinfo:uptime | grep -Eq '^[0-9]+$' || fail "kelquery sysinfo:uptime"
[ "$("$work/client" 'sysinfo:echo via pkg-config')" = "via pkg-config" ] || fail "client"
[ "$("$consumer" 'sysinfo:echo via find_package')" = "via find_package" ] || fail "consumer"
status=0
"$prefix/bin/kelquery" nobody:uptime 2>/dev/null || status=$?
[ "$status" = 3 ] || fail "kelquery against no service: exit $status, not 3"
stop_sysinfo
unset KEL_RUNTIME_DIR
echo "ok"

echo "-- ./demo.sh"
# The demo makes its runtime directory under TMPDIR: a fresh one shows what it
# leaves behind.
demo_tmp=$work/demo-tmp
mkdir "$demo_tmp"
status=0
TMPDIR=$demo_tmp ./demo.sh >"$work/demo.log" 2>&1 || status=$?
cat "$work/demo.log"
[ "$status" = 0 ] || fail "demo.sh exited $status"
grep -q '^== watching' "$work/demo.log" || fail "the demo did not get to the watch"
grep -Pq '\t\*$' "$work/demo.log" || fail "no watch round marked a change"
[ -z "$(ls -A "$demo_tmp")" ] || fail "demo.sh left files: $(ls -A "$demo_tmp")"
# Any process still running with the demo's runtime directory in its environment.
for environ in /proc/[0-9]*/environ; do
    if grep -qzs "^KEL_RUNTIME_DIR=$demo_tmp" "$environ"; then
        fail "demo.sh left a process running: ${environ%/environ}"
    fi
done
echo "demo.sh: exit 0, nothing left behind"
