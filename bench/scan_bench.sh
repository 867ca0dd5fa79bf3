#!/usr/bin/env bash
# kvarc scan over a tree of a few hundred archives, made here by real tools:
# ZIP (some holding cabinets and ZIP archives), MSZIP cabinets, LHA, UUE and
# SZDD files. The tree is scanned with 1, 4 and all jobs; each run goes
# several times, taking turns with the peer's, and the table gives the
# median wall time, the speed-up over one job and the ratio of that time
# over one job's (below 1: faster). As a
# peer for the scaling, 7z tests the same top-level archives with as many
# processes (xargs -P): it decodes every member once but does not look
# inside nested archives, so its times are a guide, not a like-for-like.
# Every run's items are checked against the first one's. KVARC_SCAN_ARGS
# adds options to every kvarc scan (--memory 0: every entry on disk).
#   bench/scan_bench.sh [path to kvarc] [runs] [archives per kind]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
runs=${2:-5}
per_kind=${3:-60}
read -r -a scan_args <<< "${KVARC_SCAN_ARGS:-}"
for tool in zip gcab lha uuencode mscompress 7z python3; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Members: text and binary-like data of a few to some hundred kilobytes.
python3 - "$per_kind" <<'PY'
import os, random, sys
per_kind = int(sys.argv[1])
random.seed(7)
words = ("archive entry member header record window symbol stream block length scanner "
         "library folder cabinet value table index offset checksum decoder").split()
os.makedirs("src", exist_ok=True)
for i in range(24):
    with open(f"src/text{i:02d}.txt", "w") as f:
        for _ in range(random.randint(200, 3000)):
            f.write(" ".join(random.choice(words) for _ in range(10)) + "\n")
    data = bytearray()
    while len(data) < random.randint(20000, 200000):
        data += bytes(random.getrandbits(8) for _ in range(256)) * random.randint(1, 6)
    open(f"src/data{i:02d}.bin", "wb").write(data)
PY
mkdir tree
members() {  # members N: N member files, picked by the archive's number
  ls src | awk -v n="$1" -v k="$2" 'NR % 48 >= k % 48 && NR % 48 < k % 48 + n' | sed 's|^|src/|'
}
for i in $(seq 1 "$per_kind"); do
  m=$(members 8 $i)
  zip -q -j -6 tree/z$i.zip $m
  gcab -c -z -n tree/c$i.cab $m
  lha aq tree/l$i.lzh $m >/dev/null
  f=$(echo $m | awk '{print $1}')
  uuencode "$f" "$(basename "$f")" > tree/u$i.uue
  cp "$f" tree/s$i.tx && mscompress tree/s$i.tx && rm tree/s$i.tx
  # nested: a ZIP holding a cabinet and a ZIP
  (cd tree && zip -q -0 n$i.zip c$i.cab z$i.zip)
done
count=$(ls tree | wc -l)
size=$(du -sm tree | cut -f1)
echo "tree: $count archives, $size MiB; $(nproc) processors" >&2

medians() {  # medians CMD... -- CMD...: median wall times of $runs runs of each, taking turns
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, args = int(sys.argv[1]), sys.argv[2:]
cut = args.index("--")
cmds = [args[:cut], args[cut + 1:]]
times = [[], []]
for _ in range(runs):
    for cmd, out in zip(cmds, times):
        t = time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out.append(time.perf_counter() - t)
        if p.returncode not in (0, 1):
            sys.exit("failed: " + " ".join(cmd))
print(" ".join(f"{statistics.median(t):.4f}" for t in times))
PY
}

"$kvarc" scan "${scan_args[@]}" --json --jobs 1 tree > items1.json || true
items=$(wc -l < items1.json)
all=$(nproc)
printf '%-8s %12s %12s %10s %14s %12s %14s\n' jobs kvarc_median speed-up "N/1" 7z_median "7z_speed-up" "kvarc/7z"
t1=""
p1=""
for jobs in 1 4 "$all"; do
  "$kvarc" scan "${scan_args[@]}" --json --jobs "$jobs" tree > items.json || true
  cmp -s items1.json items.json || { echo "--jobs $jobs gives other items than --jobs 1"; exit 1; }
  read -r t p < <(medians "$kvarc" scan "${scan_args[@]}" --json --jobs "$jobs" tree -- \
    sh -c "ls tree/*.zip tree/*.cab tree/*.lzh | xargs -n 1 -P $jobs 7z t -bd >/dev/null")
  t1=${t1:-$t}
  p1=${p1:-$p}
  python3 - "$jobs" "$t" "$t1" "$p" "$p1" <<'PY'
import sys
jobs, t, t1, p, p1 = sys.argv[1], *map(float, sys.argv[2:])
print(f"{jobs:<8} {t:12.3f} {t1 / t:12.2f} {t / t1:10.2f} {p:14.3f} {p1 / p:12.2f} {t / p:14.2f}")
PY
done
echo "items per scan: $items" >&2
