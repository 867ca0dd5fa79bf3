#!/usr/bin/env bash
# Whole-process extraction of one large deflated member: `kvarc extract-to`
# of a ZIP holding it against `libdeflate-gunzip` of a gzip file holding the
# same data, both deflated by zlib at level 6 with the same settings. Two
# inputs of 96 MiB: text (the system's C headers) and binary (the system's
# executables), each the files in name order, cut at 96 MiB. Every round
# runs each command once (hyperfine --runs 1), so the runs are interleaved;
# the table gives the medians over the rounds and each kvarc's time over the
# peer's (below 1: kvarc is faster). Several kvarc builds (an older one, say)
# may be compared in the same rounds, each named.
# MIB=n makes the inputs n MiB each.
#   [MIB=96] bench/inflate_extract_bench.sh [rounds] [NAME=path/to/kvarc ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${MIB:-96}
rounds=${1:-9}
shift || true
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=("kvarc=$root/build/kvarc")
for tool in hyperfine libdeflate-gunzip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (libdeflate-gunzip: Debian's libdeflate-tools)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$work" "$mib" "$root/bench" <<'PY'
import gzip, os, sys, zipfile, zlib
work, limit = sys.argv[1], int(sys.argv[2]) << 20
sys.path.insert(0, sys.argv[3])
from bench_inputs import gather
for name, top in (("text", "/usr/include"), ("binary", "/usr/bin")):
    data = gather(top, limit)
    with open(os.path.join(work, name + ".data"), "wb") as f:
        f.write(data)
    info = zipfile.ZipInfo(name + ".data", (2024, 1, 2, 15, 30, 24))
    info.compress_type = zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(os.path.join(work, name + ".zip"), "w", compresslevel=6) as z:
        z.writestr(info, data)
    with open(os.path.join(work, name + ".gz"), "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=6, mtime=0) as g:
            g.write(data)
    print(f"{name}: {len(data)} bytes", file=sys.stderr)
PY

names=()
for name in text binary; do
  mkdir -p "out.$name"
  cp "$name.gz" "out.$name/peer.gz"
  printf 'rm -f "%s/out.%s/"*.out "%s/out.%s/peer"\n' "$work" "$name" "$work" "$name" > "prepare.$name.sh"
  bash "prepare.$name.sh"
  # Every tool must write the input.
  libdeflate-gunzip -k -f "out.$name/peer.gz"
  cmp "$name.data" "out.$name/peer"
  commands=(-n libdeflate-gunzip "libdeflate-gunzip -k -f $work/out.$name/peer.gz")
  names=()
  for b in "${builds[@]}"; do
    n=${b%%=*}
    k=$(realpath "${b#*=}")
    names+=("$n")
    "$k" extract-to "$name.zip" "$name.data" "out.$name/$n.out"
    cmp "$name.data" "out.$name/$n.out"
    commands+=(-n "$n" "$k extract-to $work/$name.zip $name.data $work/out.$name/$n.out")
  done
  for r in $(seq 1 "$rounds"); do
    hyperfine -N --runs 1 --style none --prepare "bash $work/prepare.$name.sh" \
      --export-json "round.$name.$r.json" "${commands[@]}" >/dev/null
  done
done

python3 - "$mib" "${names[@]}" <<'PY'
import glob, json, statistics, sys
mib, builds = sys.argv[1], sys.argv[2:]
peer = "libdeflate-gunzip"
head = f"| member | {peer} median | " + " | ".join(f"{b} median | {b}/{peer}" for b in builds) + " |"
print(head)
print("|---" * (head.count("|") - 1) + "|")
for name in ("text", "binary"):
    times = {t: [] for t in [peer] + builds}
    for f in glob.glob(f"round.{name}.*.json"):
        for r in json.load(open(f))["results"]:
            times[r["command"]].extend(r["times"])
    med = {t: statistics.median(v) * 1e3 for t, v in times.items()}
    cells = " | ".join(f"{med[b]:.1f} ms | {med[b] / med[peer]:.2f}" for b in builds)
    print(f"| {mib} MiB {name} ({len(times[peer])} rounds) | {med[peer]:.1f} ms | {cells} |")
PY
