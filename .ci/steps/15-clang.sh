#!/usr/bin/env bash
# The same build and tests with clang instead of GCC (clang preset: warnings
# are errors), so that both compilers stay warning-free.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v clang++ >/dev/null || { echo "clang++ not found (Debian: clang)" >&2; exit 1; }
.ci/clean-tmpdir cmake --workflow --preset clang
