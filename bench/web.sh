#!/usr/bin/env bash
# Builds kel-web-bench optimised and runs bench/web_bench.py: /api/table against
# a fixed buffer on the same server, 200 event-stream clients, RSS with 1,000
# entries. Needs wrk (Debian: apt-get install wrk).
#   bench/web.sh            the full run (about a minute)
#   bench/web.sh --short    a few seconds, to check that it runs
# KEL_BENCH_BUILD names the build directory (default build/bench-release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KEL_BENCH_BUILD:-build/bench-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kel-web-bench kel-sysinfo -j"$(nproc)" >/dev/null
exec python3 bench/web_bench.py --bin "$build/bin" --json "$build/web-bench.json" "$@"
