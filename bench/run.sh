#!/usr/bin/env bash
# Builds kelbench optimised and runs it: a table on stdout, every round in JSON.
#   bench/run.sh                 the full run (a minute or two)
#   bench/run.sh --short         a few seconds, to check that it runs
#   bench/run.sh --only rt,bulk  some groups only (rt, table, bulk, threads)
# Options after the script name go to kelbench (kelbench --help lists them).
# KEL_BENCH_BUILD names the build directory (default build/bench-release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KEL_BENCH_BUILD:-build/bench-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_BUILD_TESTS=OFF \
  ${KEL_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target kelbench -j"$(nproc)" >/dev/null
exec "$build/bin/kelbench" --json "$build/kelbench.json" "$@"
