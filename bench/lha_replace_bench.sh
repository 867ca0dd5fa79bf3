#!/usr/bin/env bash
# Compressing a file into an LHA archive with lh5: kvarc replace against
# Debian's jlha-utils lha on the same files (text and binary, 4 MB each), the
# median of five runs each as whole processes, and the packed sizes of the
# members both write, in one run. Ratios are kvarc over lha: a time ratio
# below 1 means kvarc is faster, a size ratio below 1 that it packs smaller.
#   bench/lha_replace_bench.sh [path to kvarc]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${1:-$root/build/kvarc}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
{ cat /usr/share/common-licenses/* /usr/include/*.h 2>/dev/null || true; } | head -c 4000000 > text.dat || true
{ for f in /usr/bin/*; do [ -f "$f" ] && head -c 500000 "$f"; done 2>/dev/null || true; } | head -c 4000000 > binary.dat || true
# The archive both start from: one small member, which kvarc replaces and
# next to which lha adds the file.
head -c 2000 /usr/share/common-licenses/GPL-3 > seed.txt
lha aq base.lzh seed.txt >/dev/null
median() {
  python3 - "$@" <<'PY'
import shutil, statistics, subprocess, sys, time
times = []
for _ in range(5):
    shutil.copy("base.lzh", "run.lzh")
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.3f}")
PY
}
packed_size() {  # the packed size lhasa lists for a member
  lhasa v "$1" | awk -v m="$2" '$NF == m { print $(NF-8) }'
}
printf '%-7s %9s %9s %12s %12s %12s %11s\n' file kvarc lha kvarc/lha kvarc-bytes lha-bytes kvarc/lha
for f in text.dat binary.dat; do
  k=$(median "$kvarc" replace run.lzh seed.txt "$f")
  cp run.lzh kvarc.lzh
  l=$(median lha aq run.lzh "$f")
  cp run.lzh lha.lzh
  lhasa tq kvarc.lzh
  cmp <(lhasa pq kvarc.lzh seed.txt) "$f"
  ks=$(packed_size kvarc.lzh seed.txt)
  ls=$(packed_size lha.lzh "$f")
  printf '%-7s %8ss %8ss %12.2f %12s %12s %11.4f\n' "${f%.dat}" "$k" "$l" "$(python3 -c "print($k/$l)")" \
    "$ks" "$ls" "$(python3 -c "print($ks/$ls)")"
done
