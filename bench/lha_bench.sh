#!/usr/bin/env bash
# LHA (lh5) extraction speed and memory: kvarc against 7z and lhasa, whole
# process, on the same archives made by lha (jlha-utils): one of some tens of
# megabytes (text and binary members) and one of 20000 small members. Each
# command runs several times in turn with the others; the table gives the
# medians and the ratios kvarc/peer (below 1: kvarc is faster), then the peak
# resident memory of one run of each (GNU time).
#   bench/lha_bench.sh [path to kvarc] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
runs=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import os, random
random.seed(1)
words = ("archive entry member header record window symbol stream block length scanner "
         "library decoder table offset").split()
with open("text.dat", "w") as f:
    size = 0
    while size < 24 << 20:
        line = " ".join(random.choice(words) for _ in range(12)) + "\n"
        f.write(line); size += len(line)
data = bytearray()
while len(data) < 16 << 20:
    chunk = bytes(random.getrandbits(8) for _ in range(256))
    data += chunk * random.randint(1, 6)   # repeats give matches, like real binaries
open("binary.dat", "wb").write(data[: 16 << 20])
os.mkdir("many")
for i in range(20000):
    n = random.randint(50, 1500)
    s = " ".join(random.choice(words) for _ in range(n // 6))
    with open(f"many/f{i:05d}.txt", "w") as f:
        f.write(s[:n] + "\n")
PY
lha a big.lzh text.dat binary.dat >/dev/null
(cd many && ls | xargs lha a ../many.lzh >/dev/null)
echo "big.lzh: $(stat -c %s big.lzh) bytes, $(($(stat -c %s text.dat) + $(stat -c %s binary.dat))) unpacked; many.lzh: 20000 members, $(stat -c %s many.lzh) bytes"

# Wall-clock seconds of one run of a command (its output directory fresh).
run() {  # run DIR COMMAND...
  local dir=$1; shift
  rm -rf "$dir" && mkdir "$dir"
  python3 - "$dir" "$@" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[2:], cwd=sys.argv[1], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{time.perf_counter() - t:.4f}")
PY
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak() {  # peak resident KiB of one run
  local dir=$1; shift
  rm -rf "$dir" && mkdir "$dir"
  (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
}

printf '%-10s %10s %10s %10s %12s %14s %22s\n' archive kvarc 7z lhasa "kvarc/7z" "kvarc/lhasa" "peak KiB kvarc/7z/lhasa"
for a in big many; do
  : > k.t; : > s.t; : > l.t
  for i in $(seq "$runs"); do
    run k "$kvarc" extract-all "../$a.lzh" . >> k.t
    run s 7z x -y "../$a.lzh" >> s.t
    run l lhasa xq "../$a.lzh" >> l.t
  done
  if [ "$a" = big ]; then
    cmp -s k/text.dat text.dat && cmp -s k/binary.dat binary.dat || { echo "kvarc output differs"; exit 1; }
  else
    diff -rq k many >/dev/null || { echo "kvarc output differs"; exit 1; }
  fi
  k=$(median < k.t); s=$(median < s.t); l=$(median < l.t)
  mk=$(peak k "$kvarc" extract-all "../$a.lzh" .); ms=$(peak s 7z x -y "../$a.lzh"); ml=$(peak l lhasa xq "../$a.lzh")
  printf '%-10s %9.3fs %9.3fs %9.3fs %12.2f %14.2f %22s\n' "$a.lzh" "$k" "$s" "$l" \
    "$(python3 -c "print($k/$s)")" "$(python3 -c "print($k/$l)")" "$mk/$ms/$ml"
done
