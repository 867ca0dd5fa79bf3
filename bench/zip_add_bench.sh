#!/usr/bin/env bash
# Adding a file to a ZIP archive at level 9: kvarc replace against Info-ZIP
# zip -9 on the same files (text and binary), best of three runs each, and the
# compressed sizes of the members both write, in one run.
#   bench/zip_add_bench.sh [path to kvarc]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${1:-$root/build/kvarc}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
{ cat /usr/share/common-licenses/* /usr/include/*.h 2>/dev/null || true; } | head -c 8000000 > text.dat || true
{ for f in /usr/bin/*; do [ -f "$f" ] && head -c 1000000 "$f"; done 2>/dev/null || true; } | head -c 8000000 > binary.dat || true
head -c 300 /dev/urandom > seed.bin && zip -q -X -0 base.zip seed.bin  # over the 150 bytes detection needs
best() {
  python3 - "$@" <<'PY'
import shutil, subprocess, sys, time
times = []
for _ in range(3):
    shutil.copy("base.zip", "run.zip")
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print(f"{min(times):.3f}")
PY
}
member_size() {  # compressed size of a member
  python3 -c "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).compress_size)" "$1" "$2"
}
printf '%-7s %9s %9s %9s %12s %12s %10s\n' file kvarc zip-9 zip/kvarc kvarc-bytes zip-bytes size-ratio
for f in text.dat binary.dat; do
  k=$(best "$kvarc" replace run.zip "$f" "$f")
  cp run.zip kvarc.zip
  z=$(best zip -q -X -9 run.zip "$f")
  cp run.zip zip.zip
  unzip -tq kvarc.zip >/dev/null
  ks=$(member_size kvarc.zip "$f")
  zs=$(member_size zip.zip "$f")
  printf '%-7s %8ss %8ss %9.2f %12s %12s %10.4f\n' "${f%.dat}" "$k" "$z" "$(python3 -c "print($z/$k)")" \
    "$ks" "$zs" "$(python3 -c "print($ks/$zs)")"
done
