#!/usr/bin/env bash
# Cabinet (MSZIP) extraction, whole process: kvarc extract-all against
# cabextract, gcab and 7z on the same cabinets, made here by gcab:
#   large   a few files of some tens of megabytes (text and binary-like data)
#   many    one folder of 20 000 small files
# Each command runs several times into an empty directory; the table gives
# the median wall time, the ratio kvarc/peer (below 1: kvarc is faster) and
# the largest peak resident memory of the runs. Every output is compared with
# cabextract's first.
#   bench/cab_bench.sh [path to kvarc] [runs] [megabytes of the large cabinet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
runs=${2:-7}
mb=${3:-40}
for tool in gcab cabextract 7z python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$mb" <<'PY'
import os, random, sys
mb = int(sys.argv[1])
random.seed(1)
words = ("archive entry member header record window symbol stream block length scanner library "
         "folder cabinet value table index offset checksum decoder").split()
os.makedirs("large", exist_ok=True)
with open("large/text.txt", "w") as f:
    size = 0
    while size < (mb * 6 // 10) << 20:
        line = " ".join(random.choice(words) for _ in range(12)) + " %d\n" % random.getrandbits(24)
        f.write(line)
        size += len(line)
data = bytearray()
while len(data) < (mb * 4 // 10) << 20:
    chunk = bytes(random.getrandbits(8) for _ in range(512))
    data += chunk * random.randint(1, 4)  # repeats give matches, as in real binaries
open("large/binary.bin", "wb").write(data[: (mb * 4 // 10) << 20])
os.makedirs("many", exist_ok=True)
for i in range(20000):
    n = random.randint(100, 3000)
    text = " ".join(random.choice(words) for _ in range(n // 6))[:n]
    open("many/file%05d.txt" % i, "w").write(text)
PY
(cd large && gcab -c -z ../large.cab text.txt binary.bin)
(cd many && gcab -c -z ../many.cab $(ls | sort))

# median wall time and peak memory of one command, run $runs times into a
# fresh directory (GNU time reports the command's own peak resident size)
measure() {  # measure OUTDIR CMD...
  python3 - "$runs" "$@" <<'PY'
import os, shutil, statistics, subprocess, sys, time
runs, out, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
times, peak = [], 0
for _ in range(runs):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "peak.txt"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
    if p.returncode != 0:
        sys.exit("failed: " + " ".join(cmd))
    peak = max(peak, int(open("peak.txt").read().split()[-1]))
print(f"{statistics.median(times):.4f} {peak}")
PY
}

same_tree() {  # the same files with the same bytes
  diff -r "$1" "$2" >/dev/null || { echo "output of $3 differs from cabextract's"; exit 1; }
}

printf '%-6s %-11s %10s %10s %14s\n' cabinet tool median peak_KiB "kvarc/tool"
for cab in large many; do
  ls -l "$cab.cab" | awk -v c=$cab '{printf "%s.cab: %.1f MiB\n", c, $5 / 1048576}' >&2
  read -r t_ref mem_ref < <(measure ref cabextract -q -d ref "$cab.cab")
  read -r t_k mem_k < <(measure k "$kvarc" extract-all "$cab.cab" k)
  same_tree ref k kvarc
  read -r t_g mem_g < <(measure g gcab -x -C g "$cab.cab")
  same_tree ref g gcab
  read -r t_7 mem_7 < <(measure s 7z x -y -os "$cab.cab")
  same_tree ref s 7z
  printf '%-6s %-11s %9.3fs %10s %14s\n' "$cab" kvarc "$t_k" "$mem_k" -
  for peer in "cabextract $t_ref $mem_ref" "gcab $t_g $mem_g" "7z $t_7 $mem_7"; do
    set -- $peer
    printf '%-6s %-11s %9.3fs %10s %14.2f\n' "$cab" "$1" "$2" "$3" "$(python3 -c "print($t_k/$2)")"
  done
done
