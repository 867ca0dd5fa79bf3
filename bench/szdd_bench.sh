#!/usr/bin/env bash
# SZDD expansion speed: kvarc against 7z and msexpand on the same file of a
# few megabytes (text and binary), best of several runs each, in one run.
#   bench/szdd_bench.sh [path to kvarc] [megabytes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${1:-$root/build/kvarc}
mb=${2:-16}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$mb" <<'PY'
import sys, random
mb = int(sys.argv[1])
random.seed(1)
words = open("/usr/share/dict/words").read().split() if __import__("os").path.exists("/usr/share/dict/words") else \
        "archive entry member header record window symbol stream block length scanner library".split()
with open("text.dat", "w") as f:
    size = 0
    while size < mb << 20:
        line = " ".join(random.choice(words) for _ in range(12)) + "\n"
        f.write(line); size += len(line)
data = bytearray()
while len(data) < mb << 20:
    chunk = bytes(random.getrandbits(8) for _ in range(256))
    data += chunk * random.randint(1, 6)   # repeats give matches, like real binaries
open("binary.dat", "wb").write(data[: mb << 20])
PY
mscompress text.dat binary.dat
best() {  # best of 5 wall-clock seconds for a command
  python3 - "$@" <<'PY'
import subprocess, sys, time
times = []
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print(f"{min(times):.4f}")
PY
}
printf '%-8s %10s %10s %10s %12s %14s\n' file kvarc 7z msexpand "7z/kvarc" "msexpand/kvarc"
for f in text binary; do
  mkdir -p k s m
  k=$(best "$kvarc" extract "$f.dat_" "$f.dat" k)
  s=$(best 7z e -y -os "$f.dat_")
  cp "$f.dat_" m/
  m=$(best sh -c "rm -f m/$f.dat && msexpand m/$f.dat_")
  cmp -s k/$f.dat $f.dat || { echo "kvarc output differs from the original"; exit 1; }
  printf '%-8s %9.3fs %9.3fs %9.3fs %12.2f %14.2f\n' "$f" "$k" "$s" "$m" \
    "$(python3 -c "print($s/$k)")" "$(python3 -c "print($m/$k)")"
done
