#!/usr/bin/env python3
"""Shared pieces of the cabinet benchmarks that make their own folders.

  cab_frames.py inputs MEGABYTES
      makes binaries/ (executables and shared libraries of this system, up
      to MEGABYTES MiB) and text/text.txt (as many MiB of lines of words and
      numbers) in the current directory.
  cab_frames.py cab CABINET DIR LISTING FRAMES lzx|quantum
      wraps the frames of bench/lzx_encode or bench/quantum_encode (their
      header, then per frame its uncompressed and compressed sizes, 16 bits
      each, little-endian, and its bytes) into a one-folder cabinet holding
      the files of DIR named in LISTING, in that order (CFHEADER, CFFOLDER,
      CFFILE, CFDATA with checksums).
  cab_frames.py run RUNS CABINET ORIGINAL_DIR KVARC
      extracts the cabinet with kvarc, cabextract and 7z in turns (kvarc,
      cabextract, 7z, kvarc, ...), so that whatever else the machine does
      weighs on each alike; each run writes into a fresh directory, and the
      first run of each tool is compared with the original files. Prints one
      line per tool: the median wall time, the largest peak resident memory
      of the runs and the ratio kvarc/tool (below 1: kvarc is faster).
"""
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

# Per method: the header's length, the window bits it states, the method's
# number in the compression type word.
METHODS = {
    "lzx": (1, lambda h: h[0] + 15, 3),
    "quantum": (2, lambda h: h[0] + 10, 2),
}


def make_inputs(megabytes):
    limit = megabytes << 20
    os.makedirs("binaries", exist_ok=True)
    os.makedirs("text", exist_ok=True)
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


def checksum(data, seed=0):
    c = seed
    whole = len(data) // 4 * 4
    for (w,) in struct.iter_unpack("<I", data[:whole]):
        c ^= w
    v = 0
    for b in data[whole:]:
        v = (v << 8) | b
    return c ^ v


def make_cab(cab, d, listing, frames, method):
    header_length, window_bits, number = METHODS[method]
    names = open(listing).read().split()
    raw = open(frames, "rb").read()
    bits = window_bits(raw[:header_length])
    blocks, at = [], header_length
    while at < len(raw):
        out, n = struct.unpack_from("<HH", raw, at)
        blocks.append((out, raw[at + 4: at + 4 + n]))
        at += 4 + n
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
    folder = struct.pack("<IHH", first_block, len(blocks), (bits << 8) | number)
    open(cab, "wb").write(header + folder + files + data)


def run(runs, cab, original, kvarc):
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
        print("%-9s %-11s %9.3fs %10d %11s" % (os.path.splitext(os.path.basename(cab))[0], tool, m, peak[tool], ratio))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "inputs":
        make_inputs(int(sys.argv[2]))
    elif len(sys.argv) == 7 and sys.argv[1] == "cab" and sys.argv[6] in METHODS:
        make_cab(*sys.argv[2:7])
    elif len(sys.argv) == 6 and sys.argv[1] == "run":
        run(int(sys.argv[2]), *sys.argv[3:6])
    else:
        sys.exit(__doc__)
