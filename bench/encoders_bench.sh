#!/usr/bin/env bash
# The three encoders against their peers, whole processes, on deterministic
# inputs of the same size:
#   binary          the system's programs (/usr/bin, name order), concatenated
#   text            the system's C headers and licence texts, concatenated
#   incompressible  bytes of a seeded generator
# Rows:
#   deflate -9   kvarc replace of a ZIP member   vs libdeflate-gzip -9 (sizes also against zlib -9)
#   MSZIP        kvarc mkcab                      vs gcab -c -z
#   lh5          kvarc replace of an LHA member   vs the same with a baseline kvarc, when given
# Every command of a row runs in turn, `runs` times (interleaved); the table
# gives both medians, the ratio kvarc/peer (below 1: kvarc is faster) and the
# sizes. Every output is checked by a peer's decoder before it is counted.
#   bench/encoders_bench.sh [kvarc] [runs] [MiB] [baseline kvarc]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvarc=$(realpath "${1:-$root/build/kvarc}")
runs=${2:-7}
mib=${3:-32}
base=${4:-}
[ -n "$base" ] && base=$(realpath "$base")
for tool in libdeflate-gzip gcab cabextract lha lhasa python3 unzip zip; do
  command -v $tool >/dev/null || { echo "needs $tool (libdeflate-tools, gcab, cabextract, lhasa, jlha-utils, zip, unzip)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$mib" <<'PY'
import glob, os, random, sys
limit = int(sys.argv[1]) << 20
def concatenate(out, paths):
    with open(out, "wb") as f:
        size = 0
        for p in sorted(paths):
            if size >= limit:
                break
            if not os.path.isfile(p) or os.path.islink(p):
                continue
            b = open(p, "rb").read()[: limit - size]
            f.write(b)
            size += len(b)
concatenate("binary", glob.glob("/usr/bin/*"))
concatenate("text", glob.glob("/usr/include/**/*.h", recursive=True) + glob.glob("/usr/share/common-licenses/*"))
random.seed(19)
open("incompressible", "wb").write(random.randbytes(limit))
PY

head -c 300 /usr/share/common-licenses/GPL-3 > seed
zip -q -X -0 base.zip seed
lha aq base.lzh seed >/dev/null

# interleave NAME:SETUP:CMD...: runs every command once per round, `runs`
# rounds; prints "NAME MEDIAN" lines. SETUP is a file copied to run.<ext>
# before each run (or -).
interleave() {
  python3 - "$runs" "$@" <<'PY'
import shlex, shutil, statistics, subprocess, sys, time
runs, specs = int(sys.argv[1]), sys.argv[2:]
cmds = []
for s in specs:
    name, setup, cmd = s.split("|", 2)
    cmds.append((name, setup, shlex.split(cmd)))
times = {name: [] for name, _, _ in cmds}
for _ in range(runs):
    for name, setup, cmd in cmds:
        if setup != "-":
            shutil.copy(setup, setup.replace("base", "run." + name, 1))
        t = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE if cmd[0].endswith("gzip") else subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - t)
        if out.returncode != 0:
            sys.exit("failed: " + " ".join(cmd))
        if cmd[0].endswith("gzip"):
            open(name + ".gz", "wb").write(out.stdout)
for name, _, _ in cmds:
    print(name, f"{statistics.median(times[name]):.4f}")
PY
}

member_size() {  # ZIP member's compressed size
  python3 -c "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).compress_size)" "$1" "$2"
}
zlib9_size() {
  python3 -c "import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, -15, 8); print(len(c.compress(open(sys.argv[1],'rb').read()) + c.flush()))" "$1"
}
gzip_deflate_size() {  # the deflate stream's size inside a gzip file (RFC 1952)
  python3 -c "
import sys
b = open(sys.argv[1], 'rb').read()
at = 10
if b[3] & 4: at += 2 + b[10] + 256 * b[11]
for flag in (8, 16):
    if b[3] & flag: at = b.index(0, at) + 1
if b[3] & 2: at += 2
print(len(b) - at - 8)" "$1"
}
lha_size() {  # packed size lhasa lists for a member
  lhasa v "$1" | awk -v m="$2" '$NF == m { print $(NF-8) }'
}
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
t_of() { awk -v n="$1" '$1 == n { print $2 }' times; }

echo "| workload | input | kvarc s | peer | peer s | time kvarc/peer | kvarc bytes | peer bytes | other |"
echo "|---|---|---|---|---|---|---|---|---|"
for input in binary text incompressible; do
  # Deflate level 9: the member replaced with the input's bytes (deflated, or
  # stored when it does not shrink), against libdeflate-gzip -9 to stdout.
  interleave "kz|base.zip|$kvarc replace run.kz.zip seed $input" "lg|-|libdeflate-gzip -9 -c $input" > times
  unzip -tq run.kz.zip >/dev/null
  cmp <(unzip -p run.kz.zip seed) "$input"
  gzip -t lg.gz
  ks=$(member_size run.kz.zip seed)
  gs=$(gzip_deflate_size lg.gz)
  zs=$(zlib9_size "$input")
  echo "| deflate -9 (replace) | $input | $(t_of kz) | libdeflate-gzip -9 | $(t_of lg) | $(ratio "$(t_of kz)" "$(t_of lg)") | $ks | $gs | zlib -9 $zs bytes, kvarc/zlib $(ratio "$ks" "$zs") |"

  # MSZIP: one cabinet of the one file.
  interleave "kc|-|$kvarc mkcab k.cab $input" "gc|-|gcab -c -z g.cab $input" > times
  cabextract -q -t k.cab >/dev/null
  rm -rf x && mkdir x && cabextract -q -d x k.cab >/dev/null && cmp "x/$input" "$input"
  kc=$(stat -c %s k.cab)
  gcs=$(stat -c %s g.cab)
  other=""
  if [ -n "$base" ]; then
    "$base" mkcab b.cab "$input" >/dev/null
    other="baseline kvarc $(stat -c %s b.cab) bytes, kvarc/baseline $(ratio "$kc" "$(stat -c %s b.cab)")"
  fi
  echo "| MSZIP (mkcab) | $input | $(t_of kc) | gcab -z | $(t_of gc) | $(ratio "$(t_of kc)" "$(t_of gc)") | $kc | $gcs | $other |"

  # lh5: the member replaced (packed, or stored when it does not shrink).
  if [ -n "$base" ]; then
    interleave "kl|base.lzh|$kvarc replace run.kl.lzh seed $input" "bl|base.lzh|$base replace run.bl.lzh seed $input" > times
    peer="baseline kvarc"
  else
    interleave "kl|base.lzh|$kvarc replace run.kl.lzh seed $input" "bl|base.lzh|lha aq run.bl.lzh $input" > times
    peer="lha a"
  fi
  lhasa tq run.kl.lzh
  cmp <(lhasa pq run.kl.lzh seed) "$input"
  kl=$(lha_size run.kl.lzh seed)
  # The baseline replaces the member; lha adds the input beside it.
  if [ -n "$base" ]; then bls=$(lha_size run.bl.lzh seed); else bls=$(lha_size run.bl.lzh "$input"); fi
  echo "| lh5 (replace) | $input | $(t_of kl) | $peer | $(t_of bl) | $(ratio "$(t_of kl)" "$(t_of bl)") | $kl | $bls | |"
done
