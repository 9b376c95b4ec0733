#!/usr/bin/env bash
# Prints the .text, .data and .bss sizes of a library and fails when one of them
# is above its budget in bytes.
#
# usage: footprint.sh SIZE LIBRARY TARGET_NAME TEXT_BUDGET DATA_BUDGET BSS_BUDGET
set -euo pipefail

size_tool=$1
lib=$2
target=$3
declare -A budget=([.text]=$4 [.data]=$5 [.bss]=$6)

sections=$("$size_tool" -A "$lib")
failed=0
printf '%-8s %-8s %8s %8s\n' target section bytes budget
for section in .text .data .bss; do
    bytes=$(awk -v s="$section" '$1 == s { print $2 }' <<<"$sections")
    bytes=${bytes:-0}
    printf '%-8s %-8s %8d %8d\n' "$target" "$section" "$bytes" "${budget[$section]}"
    if [ "$bytes" -gt "${budget[$section]}" ]; then
        echo "FAIL: $section of $(basename "$lib") is $bytes bytes, over its budget of" \
            "${budget[$section]} (raise the budget in tests/abi/CMakeLists.txt only on purpose)"
        failed=1
    fi
done
exit "$failed"
