#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a few
# seconds on its seeds: fuzz/corpus/NAME/ for the target NAME_fuzzer, and the
# shared corpus's NAME/ where present. New inputs go to a scratch directory.
#   scripts/fuzz.sh [seconds per target] [target...]   (NAME or NAME_fuzzer)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-10}
shift || true
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKVARC_FUZZ=ON -DKVARC_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-6}"
targets=()
for t in "$@"; do targets+=("${t%_fuzzer}"); done
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzzer; do targets+=("$(basename "$f" _fuzzer)"); done
fi
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  seeds="$root/fuzz/corpus/$t"
  [ -d "$seeds" ] || { echo "fuzz target ${t}_fuzzer has no seeds in $seeds"; exit 1; }
  # Real archives of the shared corpus seed the format's reading path where present.
  shared="$root/../shared/corpus/$t"
  [ -d "$shared" ] && seeds="$seeds $shared"
  echo "== $t: ${seconds}s"
  # New inputs go to the scratch directory, never into the committed seeds.
  rc=0
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
    "$work" $seeds >"$work.log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE|ERROR|SUMMARY' "$work.log" || true
  # A failure is a non-zero exit or any artifact the fuzzer left (a crash, a
  # leak, a timeout or running out of memory).
  artifacts=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -print)
  if [ "$rc" -ne 0 ] || [ -n "$artifacts" ]; then
    echo "fuzz target $t found a failure (exit $rc):"
    tail -n 40 "$work.log"
    echo "$artifacts"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
