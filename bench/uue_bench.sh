#!/usr/bin/env bash
# UUE speed, whole process, in one run on the same files: kvarc extract-all
# against uudecode on a uuencoded file of some mebibytes of binary data, and
# kvarc replace against uuencode on that data. Prints the median times
# (hyperfine) and kvarc's time over the peer's (below 1: kvarc is faster).
#   bench/uue_bench.sh [path to kvarc] [mebibytes] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
mib=${2:-8}
runs=${3:-30}
for tool in hyperfine uuencode uudecode; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 -c "import random, sys; random.seed(1); open('data.bin', 'wb').write(random.randbytes(int(sys.argv[1]) << 20))" "$mib"
uuencode data.bin data.bin > data.uue
cp data.uue replaced.uue
mkdir k p
ls -l data.bin data.uue | awk '{printf "%s: %d bytes\n", $9, $5}'

# Both sides give the right bytes before anything is timed.
"$kvarc" extract-all data.uue k && cmp k/data.bin data.bin
uudecode -o p/data.bin data.uue && cmp p/data.bin data.bin
"$kvarc" replace replaced.uue data.bin data.bin && uudecode -o p/check.bin replaced.uue && cmp p/check.bin data.bin
uuencode data.bin data.bin | cmp - data.uue

timing() {  # timing JSON [hyperfine options] COMMAND
  local json=$1
  shift
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" "$@" >/dev/null
}
timing dk.json "$kvarc extract-all data.uue k"
timing dp.json "uudecode -o p/data.bin data.uue"
# The kvarc side rewrites replaced.uue in place; uuencode writes the same
# text to a file of its own, which hyperfine truncates before each run.
timing ek.json "$kvarc replace replaced.uue data.bin data.bin"
timing ep.json --output=./peer.uue "uuencode data.bin data.bin"

python3 - "$mib" <<'PY'
import json, sys
def median(name):
    return json.load(open(name))["results"][0]["median"]
rows = [("decode: kvarc extract-all / uudecode", median("dk.json"), median("dp.json")),
        ("encode: kvarc replace / uuencode", median("ek.json"), median("ep.json"))]
print(f"{sys.argv[1]} MiB of binary data, medians")
print(f"| {'':36} | {'kvarc':>8} | {'peer':>8} | kvarc/peer |")
print(f"|{'-' * 38}|{'-' * 10}|{'-' * 10}|{'-' * 12}|")
for name, k, p in rows:
    print(f"| {name:36} | {k * 1000:5.1f} ms | {p * 1000:5.1f} ms | {k / p:10.2f} |")
PY
