#!/usr/bin/env bash
# Builds kvarc as 32-bit Linux code (gcc -m32: Debian's g++-multilib and
# lib32z1-dev) and runs the test suite there, so that the handle's 1088-byte
# layout and every 32-bit size, offset and time are exercised on a real
# 32-bit ABI.
#   scripts/test-linux32.sh                      build in build-linux32/
#   BUILD_DIR=build-x REFERENCE_TRANSCRIPT=build/transcript.txt scripts/test-linux32.sh
# REFERENCE_TRANSCRIPT names the 64-bit build's transcript (kvarc_transcript),
# which the 32-bit build's must then equal. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-linux32}
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-linux-gnu.cmake" -DKVARC_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$jobs"
# The interpreter that runs the Python binding's tests is a 64-bit program and
# cannot load a 32-bit library: those tests run in the 64-bit builds only.
KVARC_REFERENCE_TRANSCRIPT="${REFERENCE_TRANSCRIPT:-}" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -E '^python'
