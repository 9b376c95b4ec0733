#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, and runs each for
# a bounded time (FUZZ_SECONDS, default 60) over a scratch copy of its seed
# corpus, all targets at once. Any crash, sanitizer report, leak or timeout fails
# the step; the reproducer is kept under build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(msg_parse recv wire_roundtrip)

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DKEL_WERROR=ON -DKEL_FUZZ=ON -DKEL_SANITIZE=address,undefined -DKEL_BUILD_TESTS=OFF &&
       cmake --build "$build" --target "${targets[@]/#/fuzz_}"; } >"$build/build.log" 2>&1; then
  tail -n 80 "$build/build.log"
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$build/artifacts/$t"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$PWD/$build/artifacts/$t/" \
    "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    secs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log")
    cov=$(grep -Eo 'cov: [0-9]+' "$work/$t.log" | tail -1)
    echo "fuzz $t: ${runs:-?} runs in ${seconds} s (${secs:-?}/s), ${cov:-cov: ?}, no finding"
  else
    status=1
    echo "fuzz $t: FINDING, log tail:"
    tail -n 60 "$work/$t.log"
    ls -l "$build/artifacts/$t/"
  fi
done
exit $status
