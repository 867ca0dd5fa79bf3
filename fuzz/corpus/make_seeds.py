#!/usr/bin/env python3
"""Writes the small seed inputs of the fuzz targets (run from any directory).

The seeds of the target NAME_fuzzer live in NAME/ beside this script.
inflate_fuzzer and mszip_inflate_fuzzer: raw deflate streams made by zlib at
several levels and strategies, behind each target's header bytes.
explode_fuzzer and unshrink_fuzzer: imploded and shrunk streams made by the
two minimal encoders below (flat trees, greedy matches; plain LZW with code
widening and one partial clearing), behind each target's header bytes.
mszip_roundtrip_fuzzer: recipes of folders (literal runs, copies of earlier
data, runs of one byte, padding up to a block boundary, folder ends) in the
target's own op codes.
"""
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = (b"The decoder reads the stream one block at a time; each block is stored, "
        b"fixed or dynamic. A match copies bytes from the window. " * 6)
BINARY = bytes((i * i + 7 * (i >> 3)) & 0xFF for i in range(1500))


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data)


def raw_deflate(data, level, strategy):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):  # least significant bit first
        for i in range(count):
            self.acc |= ((value >> i) & 1) << self.n
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def code(self, value, count):  # most significant bit first
        for i in reversed(range(count)):
            self.bits((value >> i) & 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc)
        return bytes(self.out)


def implode(data, literal_tree, large_dictionary):
    """Flat trees: 8-bit literal codes, 6-bit length and distance codes."""
    w = Bits()
    def tree(n, length):
        runs = n // 16
        w.bits(runs - 1, 8)
        for _ in range(runs):
            w.bits(0xF0 | (length - 1), 8)
    if literal_tree:
        tree(256, 8)
    tree(64, 6)
    tree(64, 6)
    low = 7 if large_dictionary else 6
    dictionary = 1 << (low + 6)
    minimum = 3 if literal_tree else 2
    longest = minimum + 63 + 255
    i = 0
    while i < len(data):
        best, where = 0, 0
        for j in range(max(0, i - dictionary), i):
            k = 0
            while k < longest and i + k < len(data) and data[j + k] == data[i + k]:
                k += 1
            if k > best:
                best, where = k, j
        if best >= minimum:
            d = i - where - 1
            w.bits(0, 1)
            w.bits(d & ((1 << low) - 1), low)
            w.code(~(d >> low) & 63, 6)
            extra = best - minimum
            w.code(~min(extra, 63) & 63, 6)
            if extra >= 63:
                w.bits(extra - 63, 8)
            i += best
        else:
            w.bits(1, 1)
            if literal_tree:
                w.code(~data[i] & 0xFF, 8)
            else:
                w.bits(data[i], 8)
            i += 1
    return w.done()


def shrink(data, clear_at=None):
    """LZW with 9- to 13-bit codes; widens when needed, clears once if asked."""
    w = Bits()
    width = 9
    table = {bytes([i]): i for i in range(256)}
    next_code = 257
    def emit(code):
        nonlocal width
        while code >= (1 << width):
            w.bits(256, width)
            w.bits(1, width)
            width += 1
        w.bits(code, width)
    s = b""
    for pos, byte in enumerate(data):
        c = bytes([byte])
        if s + c in table:
            s += c
            continue
        emit(table[s])
        if next_code < 8192:
            table[s + c] = next_code
            next_code += 1
        s = c
        if clear_at is not None and pos == clear_at:
            # Clearing frees every code without children; rebuild the same
            # view of the table the decoder will have.
            w.bits(256, width)
            w.bits(2, width)
            break
    if s:
        emit(table[s])
    return w.done()


def recipe_literals(data):
    """Literal runs of at most 192 bytes: op = length - 1, then the bytes."""
    out = bytearray()
    for i in range(0, len(data), 192):
        chunk = data[i:i + 192]
        out.append(len(chunk) - 1)
        out += chunk
    return bytes(out)


def recipe_copy(distance, length_units, scale):
    """A copy of length_units * scale bytes from distance back: op 0xC0 + scale - 1,
    the distance - 1 in 3 bytes, length_units - 1 in 2 bytes."""
    d = distance - 1
    return bytes([0xC0 + scale - 1, d >> 16, (d >> 8) & 0xFF, d & 0xFF,
                  (length_units - 1) >> 8, (length_units - 1) & 0xFF])


def main():
    for name, data in (("text", TEXT), ("binary", BINARY)):
        for level, strategy, tag in ((1, zlib.Z_DEFAULT_STRATEGY, "fast"), (9, zlib.Z_DEFAULT_STRATEGY, "best"),
                                     (6, zlib.Z_FIXED, "fixed"), (0, zlib.Z_DEFAULT_STRATEGY, "stored"),
                                     (6, zlib.Z_HUFFMAN_ONLY, "huffman")):
            stream = raw_deflate(data, level, strategy)
            write("inflate", f"{name}_{tag}", bytes([3, 7, 200, 1]) + stream)
            write("mszip_inflate", f"{name}_{tag}", bytes([0x80, 0x00, 0x55]) + stream)
    for literal_tree in (False, True):
        for large in (False, True):
            flags = (4 if literal_tree else 0) | (2 if large else 0)
            stream = implode(TEXT[:400], literal_tree, large)
            size = 400
            write("explode", f"flags{flags}", bytes([flags, size >> 16, (size >> 8) & 0xFF, size & 0xFF]) + stream)
    write("unshrink", "text", bytes([10]) + shrink(TEXT))
    write("unshrink", "binary", bytes([11]) + shrink(BINARY))
    write("unshrink", "cleared", bytes([9]) + shrink(TEXT, clear_at=300))
    # Text copied on past several blocks; binary then a copy 3000 bytes back;
    # runs and folder ends (0xFF); an empty folder.
    write("mszip_roundtrip", "text_copies",
          recipe_literals(TEXT) + recipe_copy(200, 0x3000, 8) + recipe_copy(0x100, 0x4000, 4))
    write("mszip_roundtrip", "binary_then_copy", recipe_literals(BINARY) + recipe_copy(1400, 0x2000, 8))
    write("mszip_roundtrip", "runs_and_folders",
          bytes([0xFE, 0x80, 0x00, ord("a"), 0xFF]) + recipe_literals(b"xyz" * 50) + bytes([0xFE, 0xFF, 0xFF, 0, 0xFF]))
    write("mszip_roundtrip", "empty", b"")
    # A first block of period 100 ending in "XY", then a second block whose
    # "WXY\0" repeats and is followed by a copy of the block's start: the
    # first block's last strings must not lead the second's search astray.
    noise = bytes((i * 73 + 41) & 0xFF for i in range(100))
    tail = bytes((i * 151 + 7) & 0xFF for i in range(200))
    recipe = recipe_literals(noise) + recipe_copy(100, 32766 - 100, 1) + recipe_literals(b"XYA" + tail)
    recipe += recipe_literals(b"WXY\0" + bytes(range(20)) + b"WXY\0") + recipe_copy(200 + 4 + 20 + 4, 200, 1)
    write("mszip_roundtrip", "block_boundary", recipe + recipe_literals(noise))
    # The same fault as the fuzz target found it: a pad up to a block's end, copies across.
    write("mszip_roundtrip", "found_block_end",
          bytes.fromhex("01e64000bf0004f9efe64832a60000d06200bf0004f9efe64832a60000d062000000d00001e402"))


if __name__ == "__main__":
    main()
