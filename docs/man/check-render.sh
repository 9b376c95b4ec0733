#!/bin/sh
# Renders each manual page given as man(1) shows it at 80 columns and fails on
# any warning of man or groff, or on a line wider than the terminal.
export MANWIDTH=80 LC_ALL=C.UTF-8
status=0
for page in "$@"; do
    if [ ! -s "$page" ]; then
        echo "$page: missing or empty"
        status=1
        continue
    fi
    out=$(man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$out" ]; then
        printf '%s: warnings:\n%s\n' "$page" "$out"
        status=1
    fi
    width=$(man -l "$page" 2>/dev/null | wc -L)
    if [ "$width" -gt 80 ]; then
        echo "$page: a line $width columns wide"
        status=1
    fi
done
[ "$status" = 0 ] && echo "$# pages render cleanly"
exit $status
