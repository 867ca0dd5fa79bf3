#!/usr/bin/env bash
# Builds kvarc and runs the whole test suite.
#   scripts/test.sh                      plain build in build/
#   BUILD_DIR=build-asan scripts/test.sh -DKVARC_SANITIZE=ON
# Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" "${generator[@]}" -DKVARC_WERROR=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
