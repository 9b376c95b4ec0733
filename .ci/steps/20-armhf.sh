#!/usr/bin/env bash
# The 32-bit device target: cross build of the library (with the 32-bit record
# offset checks live), the host platform, the tools and the tests for
# arm-linux-gnueabihf, then every test under qemu-arm. CTest starts each test
# program through the emulator (CMAKE_CROSSCOMPILING_EMULATOR from the toolchain
# file); the test preset shortens the timer tick.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found (Debian: g++-arm-linux-gnueabihf, qemu-user)" >&2
        exit 1
    }
done

# Under emulation too, a test run leaves nothing in TMPDIR.
.ci/clean-tmpdir cmake --workflow --preset armhf --fresh

# The device build has 64-bit file offsets and time_t: the C library must not
# have made the configure step fall back to a 32-bit time_t.
grep -q '^KEL_HAVE_FILE_OFFSET_BITS_64:INTERNAL=1$' build/armhf/CMakeCache.txt &&
    grep -q '^KEL_HAVE_TIME_BITS_64:INTERNAL=1$' build/armhf/CMakeCache.txt || {
    echo "armhf: no 64-bit off_t or time_t (see cmake/time64.cmake)" >&2
    exit 1
}
echo "armhf: 64-bit off_t and time_t"
