#!/usr/bin/env python3
"""Writes the seeds of lzx_fuzzer from the LZX folders of the shared corpus's
cabinets (run from any directory; the corpus is ../../../shared/corpus).

Each seed is the fuzzer's input format: one byte, the window bits minus 15,
then per data block of the folder a record of the block's uncompressed size
(16 bits), its compressed size (16 bits) and its compressed bytes, all
little-endian. At most the first few blocks of a folder are kept, so that a
seed decodes quickly.

With the path of bench/lzx_encode (built with -DKVARC_BENCH=ON) as its
argument it also writes two seeds of that encoder's making: x86 code with
call translation (aligned-offset, verbatim and uncompressed blocks) and text.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus", "cab")
MAX_BLOCKS = 4


def lzx_folders(cab):
    if len(cab) < 36 or cab[:4] != b"MSCF":
        return
    folders, flags = struct.unpack_from("<HH", cab, 26)[0], struct.unpack_from("<H", cab, 30)[0]
    at = 36
    folder_reserve = data_reserve = 0
    if flags & 4:
        header_reserve, folder_reserve, data_reserve = struct.unpack_from("<HBB", cab, at)
        at += 4 + header_reserve
    for bit in (1, 2):
        if flags & bit:
            for _ in range(2):
                at = cab.index(b"\0", at) + 1
    for _ in range(folders):
        first, blocks, type_word = struct.unpack_from("<IHH", cab, at)
        at += 8 + folder_reserve
        if type_word & 15 != 3:
            continue
        records = []
        pos = first
        for _ in range(min(blocks, MAX_BLOCKS)):
            if pos + 8 > len(cab):
                break
            _, packed, unpacked = struct.unpack_from("<IHH", cab, pos)
            pos += 8 + data_reserve
            if unpacked == 0:
                break  # split across cabinets
            records.append(struct.pack("<HH", unpacked, packed) + cab[pos:pos + packed])
            pos += packed
        yield (type_word >> 8) & 31, records


def main():
    if not os.path.isdir(CORPUS):
        sys.exit("no corpus at " + CORPUS)
    out = os.path.join(HERE, "lzx")
    os.makedirs(out, exist_ok=True)
    for root, _, names in sorted(os.walk(CORPUS)):
        for name in sorted(names):
            with open(os.path.join(root, name), "rb") as f:
                cab = f.read()
            try:
                folders = list(lzx_folders(cab))
            except (struct.error, ValueError):
                continue
            for i, (bits, records) in enumerate(folders):
                if not 15 <= bits <= 21 or not records:
                    continue
                seed = os.path.splitext(name)[0] + ("" if i == 0 else "_%d" % i)
                with open(os.path.join(out, seed), "wb") as f:
                    f.write(bytes([bits - 15]) + b"".join(records))
    if len(sys.argv) > 1:
        encoder_seeds(sys.argv[1], out)


def encoder_seeds(encode, out):
    random.seed(7)
    words = b"frame block window symbol offset length tree slot".split()
    text = b" ".join(random.choice(words) for _ in range(3000))[:20000]
    with open("/bin/sh", "rb") as f:
        code = f.read()[4096:4096 + 24000]
    noise = bytes(random.getrandbits(8) for _ in range(9000))
    for name, bits, translation, data in (("encoded_x86_w17", 17, 12000000, code + noise),
                                          ("encoded_text_w15", 15, 0, text)):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            seed = subprocess.run([encode, str(bits), str(translation), f.name],
                                  check=True, capture_output=True).stdout
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
