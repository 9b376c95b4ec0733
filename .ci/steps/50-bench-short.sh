#!/usr/bin/env bash
# The benchmark's short variant, with and without the peers, so that neither
# rots. It checks that every workload runs and answers correctly (kelbench
# fails on a wrong or missing reply) and that the JSON is complete; it asserts
# no timings, which mean nothing on a shared CI machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
check_json() {
  python3 - "$1" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
names = [c["name"] for c in doc["comparisons"]]
want = ["round trip", "table refresh", "bulk 10", "bulk 1000", "bulk 100000",
        "bulk 1000000", "threads 1", "threads 2", "threads 4", "threads 8"]
missing = [n for n in want if n not in names]
if missing:
    sys.exit("kelbench JSON lacks: " + ", ".join(missing))
for c in doc["comparisons"]:
    for x in c["contenders"]:
        if not x["rounds"] or any(r["ops"] <= 0 for r in x["rounds"]):
            sys.exit("kelbench: %s / %s completed nothing" % (c["name"], x["name"]))
rss = doc.get("client_peak_rss_bytes_per_value")
if not isinstance(rss, (int, float)) or rss <= 0:
    sys.exit("kelbench: no client peak RSS per value of the 1,000,000-value reply")
print("kelbench JSON complete: %d comparisons" % len(names))
PY
}
echo "-- kelbench --short"
KEL_BENCH_BUILD=build/bench-ci bench/run.sh --short
check_json build/bench-ci/kelbench.json
echo "-- bench/peers.sh --short"
KEL_BENCH_BUILD=build/bench-ci-peers bench/peers.sh --short
check_json build/bench-ci-peers/kelbench-peers.json
