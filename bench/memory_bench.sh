#!/usr/bin/env bash
# Peak resident memory of a host that lists an archive and then extracts
# every entry: kvarc list and kvarc extract-all against 7z l and 7z x, whole
# processes, on archives of many small members made here deterministically:
#   ZIP      100 000 deflated members (Python's zipfile, fixed times)
#   LHA      100 000 lh5 members (lha, jlha-utils)
#   cabinet   60 000 files in one MSZIP folder (gcab)
# Every round runs each command once, in turn with the others (interleaved),
# into a fresh output directory; the table gives the median peak (GNU time's
# maximum resident set size) over the rounds and the ratio kvarc/7z (below 1:
# kvarc needs less).
#   bench/memory_bench.sh [path to kvarc] [rounds] [ZIP and LHA members] [cabinet files]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
rounds=${2:-7}
members=${3:-100000}
cab_files=${4:-60000}
for tool in 7z lha gcab python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$members" <<'PY'
import os, sys, zipfile
n = int(sys.argv[1])
words = b"archive entry member header record window symbol stream block length ".split()
def text(i):
    size = 100 + (i * 7919) % 3900
    return b" ".join(words[(i + k * 3) % len(words)] + str(k % 97).encode() for k in range(size // 8))[:size]
with zipfile.ZipFile("members.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(n):
        info = zipfile.ZipInfo("m%06d.txt" % i, (2024, 1, 2, 15, 30, 24))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, text(i))
os.makedirs("files", exist_ok=True)
for i in range(n):
    with open("files/m%06d.txt" % i, "wb") as f:
        f.write(text(i)[:300])
    os.utime("files/m%06d.txt" % i, (1704209424, 1704209424))
PY
(cd files && ls | sort | xargs lha aq ../members.lzh >/dev/null)
(cd files && gcab -c -z ../files.cab $(ls | sort | head -n "$cab_files"))
rm -rf files
echo "members.zip: $members members; members.lzh: $members members; files.cab: $cab_files files" >&2

peak() {  # peak KiB of one run of a command, into a fresh directory out
  rm -rf out && mkdir out
  /usr/bin/time -f %M -o peak.txt "$@" >/dev/null 2>&1 || true
  tail -1 peak.txt
}
: > peaks.tsv
for r in $(seq 1 "$rounds"); do
  for a in members.zip members.lzh files.cab; do
    printf '%s\tlist\tkvarc\t%s\n' "$a" "$(peak "$kvarc" list "$a")" >> peaks.tsv
    printf '%s\tlist\t7z\t%s\n' "$a" "$(peak 7z l "$a")" >> peaks.tsv
    printf '%s\textract-all\tkvarc\t%s\n' "$a" "$(peak "$kvarc" extract-all "$a" out)" >> peaks.tsv
    printf '%s\textract-all\t7z\t%s\n' "$a" "$(peak 7z x -y -bso0 -bsp0 -oout "$a")" >> peaks.tsv
  done
done
python3 - "$rounds" <<'PY'
import statistics, sys
rows = {}
for line in open("peaks.tsv"):
    a, op, tool, kib = line.split()
    rows.setdefault((a, op), {}).setdefault(tool, []).append(int(kib))
names = {"members.zip": "ZIP", "members.lzh": "LHA", "files.cab": "cabinet"}
print(f"peak resident memory, median of {sys.argv[1]} interleaved runs")
print()
print("| archive | operation | kvarc median | 7z median | kvarc/7z |")
print("|---|---|---|---|---|")
for (a, op), t in rows.items():
    k, p = statistics.median(t["kvarc"]), statistics.median(t["7z"])
    print(f"| {names[a]} | {op} | {k / 1024:.1f} MiB | {p / 1024:.1f} MiB | {k / p:.2f} |")
PY
