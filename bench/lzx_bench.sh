#!/usr/bin/env bash
# Cabinet (LZX) extraction, whole process: kvarc extract-all against
# cabextract and 7z on the same cabinets. No tool here writes LZX cabinets, so
# bench/lzx_encode (built with -DKVARC_BENCH=ON) makes the folders and the
# script below wraps them into cabinets; cabextract's output is checked
# against the original files first, so the cabinets are sound LZX whatever
# our decoder thinks of them.
#   binaries  some tens of megabytes of this system's executables and
#             libraries (x86 code: call translation on), window 2^21
#   text      the same size of text, window 2^16, no translation
# Each command runs several times into an empty directory, the tools taking
# turns; the table gives the median wall time, the ratio kvarc/peer (below 1:
# kvarc is faster) and the largest peak resident memory of the runs.
#   bench/lzx_bench.sh [build dir with kvarc and bench/lzx_encode] [runs] [megabytes per cabinet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
runs=${2:-7}
mb=${3:-32}
kvarc=$build/kvarc
encode=$build/bench/lzx_encode
for tool in cabextract 7z python3 /usr/bin/time "$kvarc" "$encode"; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Inputs: executables and shared libraries of this system, and text.
python3 "$root/bench/cab_frames.py" inputs "$mb"

# A one-folder cabinet from lzx_encode's frames (CFHEADER, CFFOLDER, CFFILE,
# CFDATA with checksums).
make_cab() {  # make_cab CAB WINDOW_BITS TRANSLATION DIR
  local cab=$1 bits=$2 translation=$3 dir=$4
  (cd "$dir" && ls | sort > ../"$cab".list)
  (cd "$dir" && "$encode" "$bits" "$translation" $(cat ../"$cab".list)) > "$cab".frames
  python3 "$root/bench/cab_frames.py" cab "$cab" "$dir" "$cab".list "$cab".frames lzx
  # The cabinet is sound LZX: cabextract gives back the original files.
  rm -rf check && cabextract -q -d check "$cab" && diff -r check "$dir" >/dev/null ||
    { echo "cabextract does not give back $dir from $cab"; exit 1; }
}
make_cab binaries.cab 21 12000000 binaries
make_cab text.cab 16 0 text

# The three tools in turns, each run into a fresh directory (see
# bench/cab_frames.py).
run_all() {  # run_all CABINET ORIGINAL_DIR
  python3 "$root/bench/cab_frames.py" run "$runs" "$1" "$2" "$kvarc"
}

printf '%-9s %-11s %10s %10s %11s\n' cabinet tool median peak_KiB "kvarc/tool"
for cab in binaries text; do
  ls -l "$cab.cab" | awk -v c=$cab -v mb="$(du -sm $cab | cut -f1)" \
    '{printf "%s.cab: %.1f MiB holding %s MiB\n", c, $5 / 1048576, mb}' >&2
  run_all "$cab.cab" "$cab"
done
