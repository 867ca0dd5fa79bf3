#!/usr/bin/env bash
# Cabinet (Quantum) extraction, whole process: kvarc extract-all against 7z
# (and cabextract) on the same cabinets. No tool here writes Quantum
# cabinets, so bench/quantum_encode (built with -DKVARC_BENCH=ON, the test
# encoder of the Quantum tests) makes the folders and bench/cab_frames.py
# wraps them into cabinets; 7z's output is checked against the original
# files first, so the cabinets are sound Quantum whatever our decoder thinks
# of them.
#   binaries  some tens of megabytes of this system's executables and
#             libraries, window 2^21
#   text      the same size of text, window 2^21
# Each command runs several times into an empty directory, the tools taking
# turns; the table gives the median wall time, the ratio kvarc/peer (below 1:
# kvarc is faster) and the largest peak resident memory of the runs.
#   bench/quantum_bench.sh [build dir with kvarc and bench/quantum_encode] [runs] [megabytes per cabinet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
runs=${2:-7}
mb=${3:-40}
kvarc=$build/kvarc
encode=$build/bench/quantum_encode
for tool in cabextract 7z python3 /usr/bin/time "$kvarc" "$encode"; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 "$root/bench/cab_frames.py" inputs "$mb"

make_cab() {  # make_cab CAB WINDOW_BITS DIR
  local cab=$1 bits=$2 dir=$3
  (cd "$dir" && ls | sort > ../"$cab".list)
  (cd "$dir" && "$encode" "$bits" $(cat ../"$cab".list)) > "$cab".frames
  python3 "$root/bench/cab_frames.py" cab "$cab" "$dir" "$cab".list "$cab".frames quantum
  # The cabinet is sound Quantum: 7z gives back the original files.
  rm -rf check && 7z x -y -ocheck "$cab" >/dev/null && diff -r check "$dir" >/dev/null ||
    { echo "7z does not give back $dir from $cab"; exit 1; }
}
make_cab binaries.cab 21 binaries
make_cab text.cab 21 text

printf '%-9s %-11s %10s %10s %11s\n' cabinet tool median peak_KiB "kvarc/tool"
for cab in binaries text; do
  ls -l "$cab.cab" | awk -v c=$cab -v mb="$(du -sm $cab | cut -f1)" \
    '{printf "%s.cab: %.1f MiB holding %s MiB\n", c, $5 / 1048576, mb}' >&2
  python3 "$root/bench/cab_frames.py" run "$runs" "$cab.cab" "$cab" "$kvarc"
done
