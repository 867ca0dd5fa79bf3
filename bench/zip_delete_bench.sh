#!/usr/bin/env bash
# Deleting one member of a large ZIP archive is bound by copying bytes: kvarc
# against zip -d on the same archive of some hundreds of megabytes, best of
# three runs each on a fresh copy, in one run.
#   bench/zip_delete_bench.sh [path to kvarc] [megabytes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${1:-$root/build/kvarc}
mb=${2:-400}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src
for i in $(seq -w 1 40); do head -c $((mb * 1024 * 1024 / 40)) /dev/urandom > "src/member$i.bin"; done
(cd src && zip -q -0 ../big.zip member*.bin)
ls -l big.zip | awk '{printf "archive: %.0f MB, 40 members\n", $5 / 1048576}'
time_best() {  # time_best COMMAND...: best of three on fresh copies, in seconds
  local best=
  for _ in 1 2 3; do
    cp big.zip run.zip
    sync
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    local t
    t=$(python3 -c "print($t1 - $t0)")
    best=$(python3 -c "print(min(${best:-$t}, $t))")
  done
  echo "$best"
}
k=$(time_best "$kvarc" delete run.zip member20.bin)
cp big.zip check.zip && "$kvarc" delete check.zip member20.bin && unzip -tq check.zip >/dev/null
z=$(time_best zip -q -d run.zip member20.bin)
printf 'kvarc delete: %.3fs   zip -d: %.3fs   zip/kvarc: %.2f\n' "$k" "$z" "$(python3 -c "print($z/$k)")"
