#!/usr/bin/env python3
"""Inputs of the benchmarks, the same bytes on every run of the same machine.

  bench_inputs.py zip-members N ARCHIVE [--dirs]
      an archive of N deflated members of 100 to 4000 bytes of text, with
      fixed times, named mNNNNNN.txt (under 50 directories dNN/ with
      --dirs); python's writer adds the ZIP64 end record past 65 535 members.
  bench_inputs.py member-files N DIR
      the same N members as files in DIR (for the tools that archive files).
  bench_inputs.py gather TOP MEBIBYTES OUT
      the regular files under TOP in name order, end to end, cut at
      MEBIBYTES MiB (the system's C headers are text, its programs binary).
  bench_inputs.py random MEBIBYTES OUT
      pseudo-random (incompressible) bytes of a fixed seed.
"""
import os
import random
import sys
import zipfile

WORDS = b"archive entry member header record window symbol stream block length ".split()
TIME = (2024, 1, 2, 15, 30, 24)


def member_text(i):
    size = 100 + (i * 7919) % 3900
    text = b" ".join(WORDS[(i + k * 3) % len(WORDS)] + str(k % 97).encode() for k in range(size // 8))
    return text[:size]


def member_name(i, dirs):
    return ("d%02d/m%06d.txt" % (i % 50, i)) if dirs else ("m%06d.txt" % i)


def zip_members(n, path, dirs=False):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(n):
            info = zipfile.ZipInfo(member_name(i, dirs), TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, member_text(i))


def member_files(n, d):
    os.makedirs(d, exist_ok=True)
    for i in range(n):
        with open(os.path.join(d, member_name(i, False)), "wb") as f:
            f.write(member_text(i))


def gather(top, limit):
    paths = []
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                paths.append(p)
    out = bytearray()
    for p in sorted(paths):
        if len(out) >= limit:
            break
        try:
            with open(p, "rb") as f:
                out += f.read(limit - len(out))
        except OSError:
            pass
    return bytes(out)


def random_bytes(mib, path, seed=19):
    r = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(r.randbytes(1 << 20))


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) in (3, 4) and a[0] == "zip-members":
        zip_members(int(a[1]), a[2], a[3:] == ["--dirs"])
    elif len(a) == 3 and a[0] == "member-files":
        member_files(int(a[1]), a[2])
    elif len(a) == 4 and a[0] == "gather":
        with open(a[3], "wb") as f:
            f.write(gather(a[1], int(a[2]) << 20))
    elif len(a) == 3 and a[0] == "random":
        random_bytes(int(a[1]), a[2])
    else:
        sys.exit(__doc__)
