#!/usr/bin/env bash
# MSZIP compression, whole process: kvarc mkcab against gcab -c -z on the
# same inputs, one file per cabinet:
#   text       generated lines of words and numbers
#   binary     generated binary-like data (random chunks, some repeated)
#   headers    the system's C headers, concatenated (real text)
#   programs   the system's programs, concatenated (real binaries)
# Each command runs several times; the table gives the cabinet's size, the
# median wall time, and the ratios kvarc/gcab of both (below 1: kvarc's
# cabinet is smaller, or kvarc is faster). Every cabinet is checked with
# cabextract -t and extracts to the input's bytes.
#   bench/mszip_bench.sh [path to kvarc] [runs] [megabytes per input]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
runs=${2:-5}
mb=${3:-16}
for tool in gcab cabextract python3 cmp; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$mb" <<'PY'
import glob, os, random, sys
limit = int(sys.argv[1]) << 20
random.seed(1)
words = ("archive entry member header record window symbol stream block length scanner library "
         "folder cabinet value table index offset checksum decoder").split()
with open("text", "w") as f:
    size = 0
    while size < limit:
        line = " ".join(random.choice(words) for _ in range(12)) + " %d\n" % random.getrandbits(24)
        f.write(line)
        size += len(line)
data = bytearray()
while len(data) < limit:
    chunk = bytes(random.getrandbits(8) for _ in range(512))
    data += chunk * random.randint(1, 4)
open("binary", "wb").write(data[:limit])
def concatenate(out, paths):
    with open(out, "wb") as f:
        size = 0
        for p in sorted(paths):
            if size >= limit or not os.path.isfile(p) or os.path.islink(p):
                continue
            b = open(p, "rb").read()[: limit - size]
            f.write(b)
            size += len(b)
concatenate("headers", glob.glob("/usr/include/**/*.h", recursive=True))
concatenate("programs", glob.glob("/usr/bin/*"))
PY

measure() {  # measure CMD...: the median wall time of runs
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(runs):
    t = time.perf_counter()
    if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit("failed: " + " ".join(cmd))
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.4f}")
PY
}

check() {  # check CABINET INPUT: cabextract passes it and gives the input back
  cabextract -t "$1" >/dev/null 2>&1 || { echo "cabextract -t fails on $1"; exit 1; }
  rm -rf x && mkdir x && cabextract -q -d x "$1" >/dev/null && cmp -s "x/$2" "$2" || { echo "$1 differs"; exit 1; }
}

printf '%-9s %9s %12s %12s %8s %9s %9s %8s\n' input MiB kvarc_bytes gcab_bytes size_k/g kvarc_s gcab_s time_k/g
for input in text binary headers programs; do
  [ -s "$input" ] || continue
  t_k=$(measure "$kvarc" mkcab k.cab "$input")
  t_g=$(measure gcab -c -z g.cab "$input")
  check k.cab "$input"
  check g.cab "$input"
  s_in=$(stat -c %s "$input")
  s_k=$(stat -c %s k.cab)
  s_g=$(stat -c %s g.cab)
  python3 -c "
print('%-9s %9.1f %12d %12d %8.3f %9.3f %9.3f %8.2f' % ('$input', $s_in / 1048576, $s_k, $s_g, $s_k / $s_g,
      $t_k, $t_g, $t_k / $t_g))"
done
