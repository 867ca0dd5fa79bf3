#!/usr/bin/env bash
# Inflate in memory against libdeflate (bench/inflate_bench, built with
# -DKVARC_BENCH=ON), its runs interleaved: every round runs each build's
# kvarc case and libdeflate's once, for text and binary; the table gives the
# medians over the rounds of the throughput and each kvarc's time over
# libdeflate's in the same builds' rounds (below 1: kvarc is faster).
# Several inflate_bench builds may be compared, each named.
#   bench/inflate_memory_bench.sh [rounds] [NAME=path/to/inflate_bench ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
shift || true
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=("kvarc=$root/build/bench/inflate_bench")
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
names=()
for b in "${builds[@]}"; do names+=("${b%%=*}"); done
for r in $(seq 1 "$rounds"); do
  for b in "${builds[@]}"; do
    n=${b%%=*}
    "${b#*=}" --benchmark_filter='^(Kvarc|Libdeflate)/' --benchmark_format=json \
      --benchmark_min_time=0.5 > "$work/$n.$r.json" 2>/dev/null
  done
done
python3 - "$work" "$rounds" "${names[@]}" <<'PY'
import json, statistics, sys
work, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def runs(name, case):
    out = []
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{name}.{r}.json"))["benchmarks"]:
            if b["name"] == case:
                out.append(b)
    return out
head = "| data | libdeflate median | " + " | ".join(f"{n} median | {n}/libdeflate" for n in names) + " |"
print(head)
print("|---" * (head.count("|") - 1) + "|")
for data in ("text", "binary"):
    peer = [b for n in names for b in runs(n, f"Libdeflate/{data}")]
    peer_mbs = statistics.median(b["bytes_per_second"] for b in peer) / 1e6
    cells = []
    for n in names:
        ours = runs(n, f"Kvarc/{data}")
        theirs = runs(n, f"Libdeflate/{data}")
        mbs = statistics.median(b["bytes_per_second"] for b in ours) / 1e6
        ratio = statistics.median(b["real_time"] for b in ours) / statistics.median(b["real_time"] for b in theirs)
        cells.append(f"{mbs:.0f} MB/s | {ratio:.2f}")
    print(f"| {data} ({rounds} rounds) | {peer_mbs:.0f} MB/s | " + " | ".join(cells) + " |")
PY
