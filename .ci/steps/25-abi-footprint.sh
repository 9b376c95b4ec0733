#!/usr/bin/env bash
# ABI guard and size budget of libkelquery.so.1 for both targets: exports, SONAME,
# NEEDED and undefined symbols, the public interface against the committed
# baseline, and .text/.data/.bss against the budget. Uses the x86_64 build of the
# README command (build/ci) and the armhf build of the step before (build/armhf).
set -euo pipefail
cd "$(dirname "$0")/../.."

for dir in build/ci build/armhf; do
    echo "-- $dir"
    [ -f "$dir/CTestTestfile.cmake" ] || {
        echo "$dir is not built" >&2
        exit 1
    }
    # All three guards must be there: a check the configure step left out (no
    # abigail-tools, no debug information) must not pass as green.
    count=$(ctest --test-dir "$dir" -N -L '^abi$' | sed -n 's/^Total Tests: //p')
    if [ "$count" != 3 ]; then
        echo "expected the three abi tests in $dir, found ${count:-none}" >&2
        exit 1
    fi
    ctest --test-dir "$dir" -L '^abi$' --output-on-failure -V
done
