#!/usr/bin/env bash
# lh6, lh7 and Deflate64 decoding speed: one member of 100 MB (text runs,
# and binary runs whose repeats lie up to some tens of kilobytes apart, so
# that the larger dictionaries find them), packed by lha (jlha-utils) -o6 and
# -o7 and by 7z (ZIP, -mm=Deflate64), extracted by a host reading wide (bench/wide_extract, built with
# -DKVARC_BENCH=ON) against 7z x -so. Both write the whole member (kvarc to a
# file, 7z to a pipe into /dev/null), whole process, the tools taking turns;
# the table gives the medians and the ratio kvarc/7z (below 1: kvarc is
# faster). kvarc's output is compared with the original first.
#   bench/lha_wide_bench.sh [build dir with bench/wide_extract] [runs] [megabytes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
runs=${2:-7}
mb=${3:-100}
extract=$build/bench/wide_extract
for tool in lha 7z python3 "$extract"; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$mb" <<'PY'
import random, sys
random.seed(1)
words = ("archive entry member header record window symbol stream block length scanner "
         "library decoder table offset").split()
target = int(sys.argv[1]) << 20
out = bytearray()
while len(out) < target:
    out += "".join(" ".join(random.choice(words) for _ in range(12)) + "\n" for _ in range(2000)).encode()
    chunk = random.randbytes(4096)
    for _ in range(random.randint(2, 12)):
        out += chunk
        out += random.randbytes(random.randint(100, 20000))
open("member.dat", "wb").write(out[:target])
PY
lha a2o6 lh6.lzh member.dat >/dev/null
lha a2o7 lh7.lzh member.dat >/dev/null
7z a -tzip -mm=Deflate64 -mx=5 deflate64.zip member.dat >/dev/null

time_of() {  # wall-clock seconds of one run of a shell command
  python3 - "$1" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[1], shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{time.perf_counter() - t:.4f}")
PY
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-9s %12s %10s %10s %10s\n' method packed kvarc 7z kvarc/7z
for a in lh6.lzh lh7.lzh deflate64.zip; do
  m=${a%.*}
  rm -f out.dat
  "$extract" "$a" member.dat out.dat
  cmp -s out.dat member.dat || { echo "kvarc output of $m differs"; exit 1; }
  : > k.t; : > s.t
  for _ in $(seq "$runs"); do
    rm -f out.dat
    time_of "'$extract' $a member.dat out.dat" >> k.t
    time_of "7z x -so $a > /dev/null" >> s.t
  done
  k=$(median < k.t); s=$(median < s.t)
  printf '%-9s %12s %9.3fs %9.3fs %10.2f\n' "$m" "$(stat -c %s "$a")" "$k" "$s" "$(python3 -c "print($k/$s)")"
done
