#!/usr/bin/env bash
# What a change of a large ZIP archive costs, and what reading a large stored
# member costs, against the tool that does the same job: kvarc delete against
# zip -d and kvarc replace against zip's update of one member, on archives of
# 60 000 small deflated members, kvarc delete against zip -d on one of 100 000
# (which needs the ZIP64 end record), and kvarc extract-to of a 256 MiB
# stored member against cat of the same bytes. Whole processes, each change
# run on a fresh copy of the archive. Every round runs each tool once
# (hyperfine --runs 1), so the runs are interleaved; the table gives the
# medians over the rounds and kvarc's time over the peer's (below 1: kvarc is
# faster). The inputs are made here, the same bytes every time.
# Smaller inputs may be asked for (the members' count must stay past 30 025,
# the ZIP64 archive's past 65 535).
#   bench/zip_rewrite_bench.sh [path to kvarc] [rounds] [members] [ZIP64 members] [stored MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
rounds=${2:-9}
members=${3:-60000}
members64=${4:-100000}
stored_mib=${5:-256}
for tool in hyperfine zip unzip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Archives of small deflated members in 50 directories; python's writer adds
# the ZIP64 end record past 65 535 members.
python3 "$root/bench/bench_inputs.py" zip-members "$members" m60k.zip --dirs
python3 "$root/bench/bench_inputs.py" zip-members "$members64" m100k.zip --dirs
# The replacement: a member of the same kind, from a file named as the entry
# (zip stores a file under its path).
mkdir -p d25
python3 -c "
import sys
words = b'replacement data of one member '
sys.stdout.buffer.write(words * 100)" > d25/m030025.txt
# 256 MiB of pseudo-random bytes (incompressible), stored.
python3 "$root/bench/bench_inputs.py" random "$stored_mib" member.bin
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("stored.zip", "w", zipfile.ZIP_STORED) as z:
    z.write("member.bin")
PY
# How a file was written shapes its cached pages (python's zipfile writes in
# 8 KiB pieces, and such a file is slower to read for every reader): both
# files are written once more the same way, so that both readers read alike.
for f in member.bin stored.zip; do dd if="$f" of="$f.tmp" bs=1M status=none && mv "$f.tmp" "$f"; done

# What kvarc writes must pass the peers' tests.
check() { unzip -tq "$1" >/dev/null && { ! command -v 7z >/dev/null || 7z t -bso0 -bsp0 "$1"; }; }
cp m60k.zip c.zip && "$kvarc" delete c.zip d10/m030010.txt && check c.zip
cp m60k.zip c.zip && "$kvarc" replace c.zip d25/m030025.txt d25/m030025.txt && check c.zip
cp m100k.zip c.zip && "$kvarc" delete c.zip d10/m050010.txt && check c.zip
rm -f out && "$kvarc" extract-to stored.zip member.bin out && cmp out member.bin
rm -f c.zip out

for r in $(seq 1 "$rounds"); do
  hyperfine -N --runs 1 --style none --export-json "delete60k.$r.json" --prepare "cp $work/m60k.zip $work/run.zip" \
    -n kvarc "$kvarc delete run.zip d10/m030010.txt" \
    -n peer "zip -q -d run.zip d10/m030010.txt" >/dev/null
  hyperfine -N --runs 1 --style none --export-json "replace60k.$r.json" --prepare "cp $work/m60k.zip $work/run.zip" \
    -n kvarc "$kvarc replace run.zip d25/m030025.txt d25/m030025.txt" \
    -n peer "zip -q -9 run.zip d25/m030025.txt" >/dev/null
  hyperfine -N --runs 1 --style none --export-json "delete100k.$r.json" --prepare "cp $work/m100k.zip $work/run.zip" \
    -n kvarc "$kvarc delete run.zip d10/m050010.txt" \
    -n peer "zip -q -d run.zip d10/m050010.txt" >/dev/null
  # Both through the same shell, each writing a new file.
  hyperfine -N --runs 1 --style none --export-json "stored.$r.json" --prepare "rm -f $work/out" \
    -n kvarc "sh -c '$kvarc extract-to stored.zip member.bin out'" \
    -n peer "sh -c 'cat member.bin > out'" >/dev/null
done

python3 - "$members" "$members64" "$stored_mib" <<'PY'
import glob, json, statistics, sys
members, members64, stored_mib = map(int, sys.argv[1:])
rows = [
    ("delete60k", f"delete one member of {members:,}".replace(",", " "), "zip -d"),
    ("replace60k", f"replace one member of {members:,}".replace(",", " "), "zip (update)"),
    ("delete100k", f"delete one member of {members64:,} (ZIP64 end record)".replace(",", " "), "zip -d"),
    ("stored", f"extract-to of a {stored_mib} MiB stored member", "cat"),
]
print("| workload | kvarc median | peer | peer median | kvarc/peer |")
print("|---|---|---|---|---|")
for key, what, peer in rows:
    times = {"kvarc": [], "peer": []}
    for f in glob.glob(f"{key}.*.json"):
        for r in json.load(open(f))["results"]:
            times[r["command"]].extend(r["times"])
    k, p = statistics.median(times["kvarc"]), statistics.median(times["peer"])
    print(f"| {what} | {k * 1000:.1f} ms | {peer} | {p * 1000:.1f} ms | {k / p:.2f} |")
PY
