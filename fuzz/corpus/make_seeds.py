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
quantum_fuzzer: folders of Quantum frames made by the minimal encoder below
(the format's adaptive models and arithmetic coder, greedy matches), in the
target's layout.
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


class Quantum:
    """Quantum frames: adaptive models, a 16-bit arithmetic coder, greedy matches."""
    LENGTH_EXTRA = [0] * 6 + [e for e in range(1, 6) for _ in range(4)] + [0]
    POSITION_EXTRA = [0] * 4 + [e for e in range(1, 20) for _ in range(2)]

    def __init__(self, window_bits):
        self.window_bits = window_bits
        self.reset()
        self.start_frame()

    def reset(self):
        b = self.window_bits
        sizes = [7, 64, 64, 64, 64, 27, 2 * min(12, b), 2 * min(18, b), 2 * b]
        # [cumulative frequencies, symbols, rescales left until a reorder]
        self.models = [[list(range(n, -1, -1)), list(range(n + 1)), 4] for n in sizes]

    def start_frame(self):
        self.low, self.high, self.pending, self.shifts = 0, 0xFFFF, 0, 0
        self.code, self.plain = [], []

    @staticmethod
    def bases(extra):
        out, base = [], 0
        for e in extra:
            out.append(base)
            base += 1 << e
        return out

    def symbol(self, m, sym):
        model = self.models[m]
        cum, syms = model[0], model[1]
        i = syms.index(sym)
        total, width = cum[0], self.high - self.low + 1
        self.high = self.low + cum[i] * width // total - 1
        self.low = self.low + cum[i + 1] * width // total
        while True:
            if not (self.low ^ self.high) & 0x8000:
                bit = self.high >> 15
                self.code += [bit] + [bit ^ 1] * self.pending
                self.pending = 0
            elif self.low & 0x4000 and not self.high & 0x4000:
                self.pending += 1
                self.low &= 0x3FFF
                self.high |= 0x4000
            else:
                break
            self.low = (self.low << 1) & 0xFFFF
            self.high = ((self.high << 1) | 1) & 0xFFFF
            self.shifts += 1
        for j in range(i + 1):
            cum[j] += 8
        if cum[0] > 3800:
            self.rescale(model)

    @staticmethod
    def rescale(model):
        cum, syms = model[0], model[1]
        n = len(syms) - 1
        model[2] -= 1
        if model[2]:
            for i in reversed(range(n)):
                cum[i] = max(cum[i] // 2, cum[i + 1] + 1)
            return
        model[2] = 50
        freq = [(cum[i] - cum[i + 1] + 1) // 2 for i in range(n)]
        for i in range(n - 1):
            for j in range(i + 1, n):
                if freq[j] > freq[i]:
                    freq[i], freq[j] = freq[j], freq[i]
                    syms[i], syms[j] = syms[j], syms[i]
        for i in reversed(range(n)):
            cum[i] = cum[i + 1] + freq[i]

    def slot(self, m, extra, value):
        bases = self.bases(extra)
        s = max(k for k in range(len(self.models[m][1]) - 1) if bases[k] <= value)
        self.symbol(m, s)
        for k in reversed(range(extra[s])):
            self.plain.append((16 + self.shifts, ((value - bases[s]) >> k) & 1))

    def literal(self, byte):
        self.symbol(0, byte // 64)
        self.symbol(1 + byte // 64, byte % 64)

    def match(self, length, distance):
        if length == 3:
            self.symbol(0, 4)
            self.slot(6, self.POSITION_EXTRA, distance - 1)
        elif length == 4:
            self.symbol(0, 5)
            self.slot(7, self.POSITION_EXTRA, distance - 1)
        else:
            self.symbol(0, 6)
            self.slot(5, self.LENGTH_EXTRA, length - 5)
            self.slot(8, self.POSITION_EXTRA, distance - 1)

    def reach(self, length):
        return 1 << {3: min(12, self.window_bits), 4: min(18, self.window_bits)}.get(length, self.window_bits)

    def end_frame(self):
        # 16 bits of low, the deferred bits behind its first, two zero bits.
        first = self.low >> 15
        self.code += [first] + [first ^ 1] * self.pending + [(self.low >> k) & 1 for k in reversed(range(15))]
        self.code += [0, 0]
        w, p = Bits(), 0
        for j in range(len(self.code) + 1):
            while p < len(self.plain) and self.plain[p][0] == j:
                w.code(self.plain[p][1], 1)
                p += 1
            if j < len(self.code):
                w.code(self.code[j], 1)
        self.start_frame()
        # Bits writes the first bit lowest; a Quantum byte starts at its highest.
        return bytes(int(f"{b:08b}"[::-1], 2) for b in w.done())

    def frames(self, data, frame_size):
        out, i = [], 0
        while i < len(data):
            end = min(len(data), i + frame_size)
            start = i
            while i < end:
                best, distance = 0, 0
                for j in range(max(0, i - min(self.reach(5), 2048)), i):
                    k = 0
                    while k < 259 and i + k < end and data[j + k] == data[i + k]:
                        k += 1
                    if k >= 3 and i - j <= self.reach(k) and k > best:
                        best, distance = k, i - j
                if best:
                    self.match(best, distance)
                    i += best
                else:
                    self.literal(data[i])
                    i += 1
            out.append((i - start, self.end_frame()))
        return out


def quantum_folder(window_bits, buffers, folders, frame_size):
    """quantum_fuzzer's layout: the header bytes, then each frame as its
    count, its size and its bytes; 0xFFFF between folders resets."""
    q = Quantum(window_bits)
    out = bytearray([window_bits - 10, buffers - 3])
    for n, data in enumerate(folders):
        if n:
            out += bytes([0xFF, 0xFF, 0, 0])
            q.reset()
        for count, frame in q.frames(data, frame_size):
            out += bytes([count & 0xFF, count >> 8, len(frame) & 0xFF, len(frame) >> 8]) + frame
    return bytes(out)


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
    write("quantum", "text_window10", quantum_folder(10, 3, [TEXT, BINARY[:600]], 700))
    write("quantum", "binary_window16", quantum_folder(16, 5, [BINARY * 3], 2000))
    write("quantum", "zeros_window21", quantum_folder(21, 3, [bytes(40000)], 32768))


if __name__ == "__main__":
    main()
