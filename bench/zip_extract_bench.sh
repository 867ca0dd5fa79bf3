#!/usr/bin/env bash
# A host lists a ZIP archive and then extracts every entry, one call each:
# kvarc extract-all against unzip -q -o -d, bsdtar -x and 7z x on the same
# archives of small deflated members (1 000, 10 000 and 100 000 of them by
# default). Whole processes, each run into a fresh output directory. Every
# round runs each tool once (hyperfine --runs 1), so the tools' runs are
# interleaved; the table gives the medians over the rounds, the time per
# member and kvarc's time over each peer's (below 1: kvarc is faster).
# KVARC_BASELINE=path adds another kvarc (an earlier build, say) to every
# round, and the column kvarc/baseline: what a change costs.
#   bench/zip_extract_bench.sh [path to kvarc] [rounds] [member counts...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
rounds=${2:-7}
shift $(( $# < 2 ? $# : 2 ))
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1000 10000 100000)
for tool in hyperfine unzip bsdtar 7z python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
baseline=()
[ -n "${KVARC_BASELINE:-}" ] && baseline=(-n baseline "$(realpath "$KVARC_BASELINE") extract-all members.zip out")
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'rm -rf "%s/out"\nmkdir "%s/out"\n' "$work" "$work" > prepare.sh

for n in "${counts[@]}"; do
  # Members of 100 to 4000 bytes of text, deflated, in one directory (kvarc
  # writes every entry under its last name component; the peers would make
  # the directories).
  python3 "$root/bench/bench_inputs.py" zip-members "$n" members.zip
  # kvarc must write what unzip writes.
  bash prepare.sh && "$kvarc" extract-all members.zip out && mv out kvarc.out
  bash prepare.sh && unzip -q -o members.zip -d out && diff -r -q kvarc.out out >/dev/null || {
    echo "kvarc and unzip disagree on $n members" >&2
    exit 1
  }
  rm -rf kvarc.out
  for r in $(seq 1 "$rounds"); do
    hyperfine -N --runs 1 --style none --prepare "bash $work/prepare.sh" --export-json "round$n.$r.json" \
      -n kvarc "$kvarc extract-all members.zip out" \
      -n unzip "unzip -q -o members.zip -d out" \
      -n bsdtar "bsdtar -xf members.zip -C out" \
      -n 7z "7z x -y -bso0 -bsp0 -oout members.zip" "${baseline[@]}" >/dev/null
  done
done

python3 - "${counts[@]}" <<'PY'
import glob, json, statistics, sys
tools = ["kvarc", "unzip", "bsdtar", "7z"]
if glob.glob("round*.json") and any(r["command"] == "baseline" for r in json.load(open(glob.glob("round*.json")[0]))["results"]):
    tools.append("baseline")
print("| members | " + " | ".join(f"{t} median (per member)" for t in tools) +
      " | " + " | ".join(f"kvarc/{t}" for t in tools[1:]) + " |")
print("|---" * (1 + 2 * len(tools) - 1) + "|")
for n in sys.argv[1:]:
    times = {t: [] for t in tools}
    for f in glob.glob(f"round{n}.*.json"):
        for r in json.load(open(f))["results"]:
            times[r["command"]].extend(r["times"])
    med = {t: statistics.median(v) for t, v in times.items()}
    cells = [f"{med[t]:.3f} s ({med[t] / int(n) * 1e6:.1f} µs)" for t in tools]
    ratios = [f"{med['kvarc'] / med[t]:.2f}" for t in tools[1:]]
    print(f"| {int(n):,} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
PY
