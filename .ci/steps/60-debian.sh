#!/usr/bin/env bash
# The Debian packages, as a distribution would build them:
#   1. dpkg-buildpackage -us -uc -b in a clean clone of HEAD (tests included);
#   2. lintian on the result: no error (warnings and infos are shown);
#   3. the packages unpacked with dpkg -x (nothing is installed on this
#      machine): every tool runs and prints the version of debian/changelog,
#      has its manual page and completion;
#   4. examples/client.c built against the unpacked libkelquery-dev through
#      pkg-config, and examples/ as a find_package(kelquery) consumer, both run
#      against the unpacked kel-sysinfo.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found (Debian: dpkg-dev debhelper lintian)" >&2
        exit 1
    }
done

source .ci/lib.sh

echo "-- dpkg-buildpackage -us -uc -b in a clean clone"
git clone --quiet --no-local . "$work/src"
status=0
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
    tail -n 80 "$work/build.log"
    fail "dpkg-buildpackage exited $status"
fi
grep -E '^(dpkg-gensymbols|dpkg-shlibdeps): warning' "$work/build.log" || true
changes=$(ls "$work"/*.changes)
ls "$work"/*.deb | sed 's|.*/|built: |'

echo "-- lintian"
lintian --display-info "$changes" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.log" || true
! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"

echo "-- the packages, unpacked"
root=$work/root
for deb in "$work"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    dpkg -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$libdir
version=$(cd "$work/src" && dpkg-parsechangelog -SVersion)
version=${version%%-*}
for tool in "$root"/usr/bin/*; do
    name=${tool##*/}
    [ "$("$tool" --version)" = "$name $version" ] || fail "$name --version: $("$tool" --version)"
    [ -e "$root/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
    [ -e "$root/usr/share/bash-completion/completions/$name" ] || fail "no completion for $name"
done
[ -e "$root/usr/share/zsh/vendor-completions/_kelquery" ] || fail "no zsh completion"
echo "tools: $(ls "$root/usr/bin" | tr '\n' ' ')at version $version"

echo "-- examples/client.c against libkelquery-dev"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c11 -Wall -Wextra -Werror examples/client.c -o "$work/client" \
    $(pkg-config --cflags --libs kelquery)
cmake -S examples -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/consumer" >/dev/null

export KEL_RUNTIME_DIR=$work/run
start_sysinfo "$root/usr/bin/kel-sysinfo"
[ "$("$work/client" 'sysinfo:echo via pkg-config')" = "via pkg-config" ] || fail "client"
[ "$("$work/consumer/kel_example_client" 'sysinfo:echo via find_package')" = "via find_package" ] ||
    fail "consumer"
"$root/usr/bin/kelquery" sysinfo:uptime | grep -Eq '^[0-9]+$' || fail "kelquery sysinfo:uptime"
stop_sysinfo
echo "debian: packages built, lintian without errors, tools and clients run"
