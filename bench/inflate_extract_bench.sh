#!/usr/bin/env bash
# Whole-process extraction of one large deflated member: `kvarc extract-to`
# of a ZIP holding it against `libdeflate-gunzip` of a gzip file holding the
# same deflate stream (both made by zlib at level 6, so the two tools decode
# identical bits). Two inputs of 96 MiB: text (the system's C headers) and
# binary (the system's executables), each the files in name order, cut at
# 96 MiB. Every round runs each command once (hyperfine --runs 1), so the
# runs are interleaved; the table gives the medians over the rounds and
# kvarc's time over the peer's (below 1: kvarc is faster). A second kvarc
# (an older build, say) may be given to compare with in the same rounds.
#   bench/inflate_extract_bench.sh [path to kvarc] [rounds] [path to another kvarc]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
rounds=${2:-9}
other=${3:+$(realpath "$3")}
for tool in hyperfine libdeflate-gunzip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (libdeflate-gunzip: Debian's libdeflate-tools)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$work" <<'PY'
import gzip, os, sys, zipfile, zlib
work = sys.argv[1]
limit = 96 << 20
def gather(top):
    paths = []
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                paths.append(p)
    out = bytearray()
    for p in sorted(paths):
        if len(out) >= limit:
            break
        try:
            with open(p, "rb") as f:
                out += f.read(limit - len(out))
        except OSError:
            pass
    return bytes(out)
for name, top in (("text", "/usr/include"), ("binary", "/usr/bin")):
    data = gather(top)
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

for name in text binary; do
  mkdir -p "out.$name"
  cp "$name.gz" "out.$name/peer.gz"
  printf 'rm -f "%s/out.%s/kvarc" "%s/out.%s/other" "%s/out.%s/peer"\n' \
    "$work" "$name" "$work" "$name" "$work" "$name" > "prepare.$name.sh"
  # Every tool must write the input.
  bash "prepare.$name.sh"
  "$kvarc" extract-to "$name.zip" "$name.data" "out.$name/kvarc"
  libdeflate-gunzip -k -f "out.$name/peer.gz"
  cmp "$name.data" "out.$name/kvarc" && cmp "$name.data" "out.$name/peer"
  commands=(-n kvarc "$kvarc extract-to $work/$name.zip $name.data $work/out.$name/kvarc"
            -n libdeflate-gunzip "libdeflate-gunzip -k -f $work/out.$name/peer.gz")
  if [ -n "$other" ]; then
    "$other" extract-to "$name.zip" "$name.data" "out.$name/other" && cmp "$name.data" "out.$name/other"
    commands+=(-n other "$other extract-to $work/$name.zip $name.data $work/out.$name/other")
  fi
  for r in $(seq 1 "$rounds"); do
    hyperfine -N --runs 1 --style none --prepare "bash $work/prepare.$name.sh" \
      --export-json "round.$name.$r.json" "${commands[@]}" >/dev/null
  done
done

python3 - "$([ -n "$other" ] && echo 1 || echo 0)" <<'PY'
import glob, json, statistics, sys
with_other = sys.argv[1] == "1"
tools = ["kvarc", "libdeflate-gunzip"] + (["other"] if with_other else [])
head = "| member | kvarc median | libdeflate-gunzip median | kvarc/libdeflate-gunzip |"
if with_other:
    head += " other kvarc median | other/libdeflate-gunzip |"
print(head)
print("|---" * (head.count("|") - 1) + "|")
for name in ("text", "binary"):
    times = {t: [] for t in tools}
    for f in glob.glob(f"round.{name}.*.json"):
        for r in json.load(open(f))["results"]:
            times[r["command"]].extend(r["times"])
    med = {t: statistics.median(v) * 1e3 for t, v in times.items()}
    row = (f"| 96 MiB {name} | {med['kvarc']:.1f} ms | {med['libdeflate-gunzip']:.1f} ms | "
           f"{med['kvarc'] / med['libdeflate-gunzip']:.2f} |")
    if with_other:
        row += f" {med['other']:.1f} ms | {med['other'] / med['libdeflate-gunzip']:.2f} |"
    print(row)
PY
