#!/usr/bin/env bash
# Compares the public binary interface of libkelquery.so.1 (the five functions and
# every type they reach, as declared under include/ and platform/) with the
# committed baseline, or rewrites the baseline on purpose with --update.
#
# usage: abi-baseline.sh check|--update BASELINE LIBRARY HEADER_DIR...
set -euo pipefail

mode=$1
baseline=$2
lib=$3
shift 3
headers=()
for dir in "$@"; do headers+=(--headers-dir "$dir"); done

# No paths of this machine in the description, so that it compares the same anywhere.
describe() {
    abidw "${headers[@]}" --no-corpus-path --short-locs --no-comp-dir-path --out-file "$1" "$lib"
}

case $mode in
    --update)
        describe "$baseline"
        echo "wrote $baseline"
        ;;
    check)
        if [ ! -f "$baseline" ]; then
            echo "FAIL: no baseline $baseline; create it with the abi-baseline target"
            exit 1
        fi
        # Both sides are described the same way and compared as descriptions: a
        # library compared directly under a header filter hides changes whose
        # innermost type lives in a system header (int16_t becoming int32_t).
        current=$(basename "$baseline" .abi).current.abi
        describe "$current"
        # abidiff exits non-zero on any difference: a changed or removed public type
        # or function as well as an added one.
        if abidiff --no-show-locs "$baseline" "$current"; then
            echo "ok: public interface matches $(basename "$baseline")"
        else
            status=$?
            echo "FAIL: the public binary interface changed (abidiff status $status)."
            echo "If the change is intended, update the baseline and commit it:"
            echo "  cmake --build <build dir> --target abi-baseline"
            exit 1
        fi
        ;;
    *)
        echo "usage: $0 check|--update BASELINE LIBRARY HEADER_DIR..." >&2
        exit 2
        ;;
esac
