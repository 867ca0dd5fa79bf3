#!/usr/bin/env bash
# Cabinet (LZX) extraction, whole process: kvarc extract-all against
# cabextract and 7z on the same cabinets. No tool here writes LZX cabinets, so
# bench/lzx_encode (built with -DKVARC_BENCH=ON) makes the folders and the
# script below wraps them into cabinets; cabextract's output is checked
# against the original files first, so the cabinets are sound LZX whatever
# our decoder thinks of them.
#   binaries  some tens of megabytes of this system's executables and
#             libraries (x86 code: call translation on), window 2^21
#   text      the same size of text, window 2^16, no translation
# Each command runs several times into an empty directory, the tools taking
# turns; the table gives the median wall time, the ratio kvarc/peer (below 1:
# kvarc is faster) and the largest peak resident memory of the runs.
#   bench/lzx_bench.sh [build dir with kvarc and bench/lzx_encode] [runs] [megabytes per cabinet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
runs=${2:-7}
mb=${3:-32}
kvarc=$build/kvarc
encode=$build/bench/lzx_encode
for tool in cabextract 7z python3 /usr/bin/time "$kvarc" "$encode"; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Inputs: executables and shared libraries of this system, and text.
mkdir -p binaries text
python3 - "$mb" <<'PY'
import os, random, sys
limit = int(sys.argv[1]) << 20
total, n = 0, 0
for d in ("/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib"):
    for name in sorted(os.listdir(d)):
        p = os.path.join(d, name)
        if total >= limit or not os.path.isfile(p) or os.path.islink(p):
            continue
        data = open(p, "rb").read()
        if not data.startswith(b"\x7fELF") or len(data) > 8 << 20:
            continue
        data = data[: limit - total]
        open("binaries/b%04d.bin" % n, "wb").write(data)
        total += len(data)
        n += 1
random.seed(1)
words = ("archive entry member header record window symbol stream block length scanner library "
         "folder cabinet value table index offset checksum decoder translation frame").split()
with open("text/text.txt", "w") as f:
    size = 0
    while size < limit:
        line = " ".join(random.choice(words) for _ in range(12)) + " %d\n" % random.getrandbits(24)
        f.write(line)
        size += len(line)
PY

# A one-folder cabinet from lzx_encode's frames (CFHEADER, CFFOLDER, CFFILE,
# CFDATA with checksums).
make_cab() {  # make_cab CAB WINDOW_BITS TRANSLATION DIR
  local cab=$1 bits=$2 translation=$3 dir=$4
  (cd "$dir" && ls | sort > ../"$cab".list)
  (cd "$dir" && "$encode" "$bits" "$translation" $(cat ../"$cab".list)) > "$cab".frames
  python3 - "$cab" "$dir" "$cab".list "$cab".frames <<'PY'
import os, struct, sys
cab, d, listing, frames = sys.argv[1:]
names = open(listing).read().split()
raw = open(frames, "rb").read()
bits = raw[0] + 15
blocks, at = [], 1
while at < len(raw):
    out, n = struct.unpack_from("<HH", raw, at)
    blocks.append((out, raw[at + 4: at + 4 + n]))
    at += 4 + n

def checksum(data, seed=0):
    c = seed
    whole = len(data) // 4 * 4
    for (w,) in struct.iter_unpack("<I", data[:whole]):
        c ^= w
    rest = data[whole:]
    v = 0
    for b in rest:
        v = (v << 8) | b
    return c ^ v

files = b""
offset = 0
for name in names:
    size = os.path.getsize(os.path.join(d, name))
    files += struct.pack("<IIHHHH", size, offset, 0, 0x5821, 0x7A00, 0x20) + name.encode() + b"\0"
    offset += size
header_size, folder_size = 36, 8
first_file = header_size + folder_size
first_block = first_file + len(files)
data = b""
for out, packed in blocks:
    sizes = struct.pack("<HH", len(packed), out)
    data += struct.pack("<I", checksum(sizes, checksum(packed))) + sizes + packed
total = first_block + len(data)
header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, first_file, 0, 3, 1, 1, len(names), 0, 0, 0)
folder = struct.pack("<IHH", first_block, len(blocks), (bits << 8) | 3)
open(cab, "wb").write(header + folder + files + data)
PY
  # The cabinet is sound LZX: cabextract gives back the original files.
  rm -rf check && cabextract -q -d check "$cab" && diff -r check "$dir" >/dev/null ||
    { echo "cabextract does not give back $dir from $cab"; exit 1; }
}
make_cab binaries.cab 21 12000000 binaries
make_cab text.cab 16 0 text

# The three tools run in turns (kvarc, cabextract, 7z, kvarc, ...), so that
# whatever else the machine does weighs on each alike; each run writes into a
# fresh directory and is compared with the original files.
run_all() {  # run_all CABINET ORIGINAL_DIR
  python3 - "$runs" "$1" "$2" "$kvarc" <<'PY'
import os, shutil, statistics, subprocess, sys, time
runs, cab, original, kvarc = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
tools = {
    "kvarc": [kvarc, "extract-all", cab, "out"],
    "cabextract": ["cabextract", "-q", "-d", "out", cab],
    "7z": ["7z", "x", "-y", "-oout", cab],
}
times = {t: [] for t in tools}
peak = {t: 0 for t in tools}
for i in range(runs):
    for tool, cmd in tools.items():
        shutil.rmtree("out", ignore_errors=True)
        os.makedirs("out")
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "peak.txt"] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[tool].append(time.perf_counter() - t)
        if p.returncode != 0:
            sys.exit("failed: " + " ".join(cmd))
        peak[tool] = max(peak[tool], int(open("peak.txt").read().split()[-1]))
        if i == 0 and subprocess.run(["diff", "-r", "out", original], stdout=subprocess.DEVNULL).returncode:
            sys.exit("output of %s differs from the original files" % tool)
k = statistics.median(times["kvarc"])
for tool in tools:
    m = statistics.median(times[tool])
    ratio = "-" if tool == "kvarc" else "%.2f" % (k / m)
    print("%-9s %-11s %9.3fs %10d %11s" % (os.path.splitext(cab)[0], tool, m, peak[tool], ratio))
PY
}

printf '%-9s %-11s %10s %10s %11s\n' cabinet tool median peak_KiB "kvarc/tool"
for cab in binaries text; do
  ls -l "$cab.cab" | awk -v c=$cab -v mb="$(du -sm $cab | cut -f1)" \
    '{printf "%s.cab: %.1f MiB holding %s MiB\n", c, $5 / 1048576, mb}' >&2
  run_all "$cab.cab" "$cab"
done
