#!/usr/bin/env bash
# Deleting one member of a large ZIP archive is bound by copying bytes and,
# since the new archive is flushed to the disk before it takes the old one's
# name (and the directory after), by the disk: kvarc against zip -d on the
# same archive of some hundreds of megabytes. Runs alternate between the two,
# each on a fresh copy written back to the disk first; medians of the runs.
#   bench/zip_delete_bench.sh [path to kvarc] [megabytes] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
mb=${2:-400}
runs=${3:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src
for i in $(seq -w 1 40); do head -c $((mb * 1024 * 1024 / 40)) /dev/urandom > "src/member$i.bin"; done
(cd src && zip -q -0 ../big.zip member*.bin)
rm -rf src
ls -l big.zip | awk '{printf "archive: %.0f MB, 40 members, %d runs each\n", $5 / 1048576, '"$runs"'}'

seconds() {  # seconds COMMAND...: the wall time of one run on a fresh copy
  cp big.zip run.zip
  sync
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
k=() z=()
for _ in $(seq "$runs"); do
  k+=("$(seconds "$kvarc" delete run.zip member20.bin)")
  z+=("$(seconds zip -q -d run.zip member20.bin)")
done
cp big.zip check.zip && "$kvarc" delete check.zip member20.bin && unzip -tq check.zip >/dev/null
python3 - "${k[*]}" "${z[*]}" <<'EOF'
import statistics, sys
k = statistics.median(map(float, sys.argv[1].split()))
z = statistics.median(map(float, sys.argv[2].split()))
print("| kvarc delete | zip -d | kvarc / zip |")
print("|---|---|---|")
print(f"| {k:.3f} s | {z:.3f} s | {k / z:.2f} |")
EOF
