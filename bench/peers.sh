#!/usr/bin/env bash
# The peers' benchmark: installs sd-bus, dbus-daemon and ZeroMQ from Debian,
# builds kelbench with them and runs every workload for the bare datagram
# baseline, kelquery, sd-bus through a private dbus-daemon, sd-bus on a direct
# connection and ZeroMQ DEALER/ROUTER over ipc://, in the same run.
#   bench/peers.sh            the full run
#   bench/peers.sh --short    a few seconds, to check that it runs
set -euo pipefail
cd "$(dirname "$0")/.."
packages="libsystemd-dev dbus-daemon libzmq3-dev pkg-config"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "peers.sh: needs the Debian packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
build=${KEL_BENCH_BUILD:-build/bench-peers}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_BENCH_PEERS=ON \
  -DKEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelbench -j"$(nproc)" >/dev/null
exec "$build/bin/kelbench" --peers --json "$build/kelbench-peers.json" "$@"
