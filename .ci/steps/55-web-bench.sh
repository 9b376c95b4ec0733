#!/usr/bin/env bash
# kel-web's benchmark, short, so that it does not rot: it must run to the end
# and its two figures that are no timings must hold: 200 event-stream clients
# add no queries to the service, and the gateway's peak RSS with 1,000
# entries stays under 16 MiB. The rates it prints are not checked: they mean
# nothing on a shared CI machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
KEL_BENCH_BUILD=build/bench-ci-web bench/web.sh --short
python3 - build/bench-ci-web/web-bench.json <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
ratio = doc["streams"]["queries_ratio"]
peak = doc["rss"]["entries_1000"]["peak_kib"]
if abs(ratio - 1) > 0.2:
    sys.exit("web bench: 200 clients changed the queries per run by a factor %.2f" % ratio)
if peak >= 16 * 1024:
    sys.exit("web bench: peak RSS %d KiB with 1000 entries, not under 16 MiB" % peak)
print("web bench: queries per run x%.2f with 200 clients, peak RSS %.1f MiB" % (ratio, peak / 1024))
PY
