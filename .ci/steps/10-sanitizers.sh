#!/usr/bin/env bash
# Memory and thread checks, zero findings allowed:
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer (asan preset);
#   2. the tests that run more than one thread under ThreadSanitizer (tsan preset:
#      the ctest label "threads", and the tests named after threads);
#   3. the end-to-end tests once under valgrind memcheck (ci build, label "e2e"),
#      leaks counted as errors.
# No suppression file is used: nothing third-party has needed one. A system
# call valgrind does not handle fails the step too.
set -euo pipefail
cd "$(dirname "$0")/../.."

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "-- ASan + UBSan: every test"
cmake --workflow --preset asan

echo "-- TSan: multi-threaded tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -L threads --no-tests=error
ctest --preset tsan -R '[Tt]hread' -LE threads --no-tests=error

echo "-- valgrind memcheck: end-to-end tests (label e2e)"
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --test-dir build/ci -L e2e --show-only=json-v1 >build/ci/e2e-tests.json
python3 - build/ci/e2e-tests.json <<'PY'
# Runs each test's own command line, in its working directory and with its
# environment, under valgrind. ctest's memcheck mode would need a dashboard
# configuration; this keeps to what ctest itself reports.
import json, os, subprocess, sys, time

VALGRIND = ["valgrind", "--error-exitcode=1", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect",
            "--show-leak-kinds=definite,indirect", "--quiet"]
tests = json.load(open(sys.argv[1]))["tests"]
if not tests:
    sys.exit("valgrind: no test carries the label e2e")
failed = []
for t in tests:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    start = time.monotonic()
    run = subprocess.run(VALGRIND + t["command"], cwd=props.get("WORKING_DIRECTORY"), env=env,
                         stderr=subprocess.PIPE, text=True, errors="replace")
    sys.stderr.write(run.stderr)
    rc = run.returncode
    # A system call valgrind does not know runs unchecked: the test must not
    # make one (such a line in the log would then mean something).
    if rc == 0 and "unhandled" in run.stderr and "syscall" in run.stderr:
        rc = -1
    print(f"valgrind: {t['name']}: {'ok' if rc == 0 else 'FAILED rc=%d' % rc}"
          f" ({time.monotonic() - start:.1f} s)", flush=True)
    if rc != 0:
        failed.append(t["name"])
if failed:
    sys.exit("valgrind: findings in " + ", ".join(failed))
print(f"valgrind: {len(tests)} tests, no finding")
PY
