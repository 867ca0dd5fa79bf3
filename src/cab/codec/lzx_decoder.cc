#include "cab/codec/lzx_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/window_copy.h"
#include "util/bytes.h"

namespace kvarc {
namespace {

// Position slots: extra bits and the match offset of the slot's first
// position (the format's position base minus 2). 51 slots serve the largest
// window.
constexpr size_t kSlotCount = 51;

struct SlotTable {
  std::array<uint8_t, kSlotCount> extra{};
  std::array<uint32_t, kSlotCount> offset{};
};

constexpr SlotTable kSlots = [] {
  SlotTable t;
  uint32_t base = 0;
  for (size_t i = 0; i < kSlotCount; ++i) {
    t.extra[i] = static_cast<uint8_t>(i < 4 ? 0 : i < 36 ? (i - 2) / 2 : 17);
    t.offset[i] = base - 2;  // slots 0 to 2 are the repeated offsets: never used
    base += uint32_t{1} << t.extra[i];
  }
  return t;
}();
static_assert(kSlots.offset[3] == 1 && kSlots.offset[4] == 2 && kSlots.offset[36] == 262144 - 2);
static_assert(kSlots.offset[49] + 2 == 1966080 && kSlots.extra[49] == 17);
// The longest match offset of each window is its size minus 3.
static_assert(kSlots.offset[49] + (1u << 17) - 1 == (1u << 21) - 3);
static_assert(LzxPositionSlots(15) == 30 && LzxPositionSlots(16) == 32 && LzxPositionSlots(17) == 34 &&
              LzxPositionSlots(18) == 36 && LzxPositionSlots(19) == 38 && LzxPositionSlots(20) == 42 &&
              LzxPositionSlots(21) == 50);

constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kMaxMatch = 257;
constexpr uint32_t kPrimaryLengths = 7;  // length headers 0 to 6; 7 means a length symbol follows
// The most bits one symbol of a compressed block takes: a main code, a length
// code, the direct extra bits of an aligned-offset match (17 - 3) and its
// aligned code (lengths are 3-bit fields).
constexpr uint64_t kMaxSymbolBits = 16 + 16 + 14 + 7;
// A step of the fast loop: two literals and a match at most.
constexpr uint64_t kMaxStepBits = 2 * 16 + kMaxSymbolBits;
constexpr uint32_t kMaxStepBytes = 2 + kMaxMatch;
// At most 17 extra bits of a match offset, or 14 and an aligned code of at
// most 7 bits (the aligned table's one level holds it whole).
constexpr unsigned kOffsetBits = 14 + 7;
// Input bytes unfetched that let the fast loop start a step: its bits lie
// wholly inside the input, and its refills load 8 bytes from no further on
// than its bits and a full buffer reach.
constexpr size_t kFastInputBytes = 8 + (kMaxStepBits + 48 + 7) / 8;
// Translation applies to the first 32768 frames of a folder only.
constexpr uint32_t kTranslatedFrames = 32768;
// The last bytes of a frame that translation leaves alone: an 0xE8 there
// would take its operand from beyond a full instruction before the end.
constexpr uint32_t kTranslationResidue = 10;

// A code length sent as a delta against the one it replaces: (previous +
// 34 - symbol) mod 17, from a table (lengths are at most 16 and pretree
// symbols at most 19, so the sum lies in 15 to 50).
constexpr std::array<uint8_t, 64> kMod17 = [] {
  std::array<uint8_t, 64> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i % 17);
  return t;
}();

uint8_t DeltaLength(uint8_t previous, uint32_t symbol) { return kMod17[(previous + 34u - symbol) & 63u]; }

// A match copied piece by piece around the window (source and destination
// may both wrap).
uint32_t CopyMatch(std::span<uint8_t> window, uint32_t pos, uint32_t offset, uint32_t length) {
  const auto mask = static_cast<uint32_t>(window.size() - 1);
  while (length > 0) {
    const uint32_t piece =
        CopyWindowPiece(window, pos, offset, length, static_cast<uint32_t>(window.size()), false);
    pos = (pos + piece) & mask;
    length -= piece;
  }
  return pos;
}

// A code of a table whose bits are held already (a whole lookup looks at 16
// bits at most).
template <unsigned kRootBits, class Bits>
inline uint32_t DecodeHeld(Bits& b, const HuffmanTableView& table) {
  HuffmanEntry e = table.entries[b.PeekHeld(kRootBits)];
  while (HuffmanOp::IsSubTable(e.op)) {
    b.DropHeld(e.bits);
    e = table.entries[e.value + b.PeekHeld(HuffmanOp::SubTableBits(e.op))];
  }
  b.DropHeld(e.bits);
  return e.value;
}

struct RepeatedOffsets {
  uint32_t r0, r1, r2;
};

// The offset of a match of position slot `slot` (section "match offsets" of
// the LZX format): the repeated offsets for slots 0 to 2, else the slot's
// first offset plus extra bits, the low three of them aligned-coded in an
// aligned-offset block when the slot has three or more. The caller has made
// sure that kOffsetBits bits are held.
template <bool kAlignedBlock, unsigned kAlignedRootBits, class Bits>
inline uint32_t MatchOffset(Bits& b, uint32_t slot, RepeatedOffsets& r, const HuffmanTableView& aligned) {
  if (slot < 3) {
    if (slot == 1) std::swap(r.r0, r.r1);
    if (slot == 2) std::swap(r.r0, r.r2);
    return r.r0;
  }
  const unsigned extra = kSlots.extra[slot];
  uint32_t offset = kSlots.offset[slot];
  if (kAlignedBlock && extra >= 3) {
    // The direct bits and the aligned code's first kAlignedRootBits in one
    // look.
    const uint32_t v = b.PeekHeld(extra - 3 + kAlignedRootBits);
    const HuffmanEntry e = aligned.entries[v & ((1u << kAlignedRootBits) - 1)];
    offset += ((v >> kAlignedRootBits) << 3) + e.value;
    b.DropHeld(extra - 3 + e.bits);
  } else {
    offset += b.PeekHeld(extra);
    b.DropHeld(extra);
  }
  r.r2 = r.r1;
  r.r1 = r.r0;
  r.r0 = offset;
  return offset;
}

}  // namespace

LzxDecoder::LzxDecoder(uint32_t window_bits, std::span<uint8_t> window) noexcept
    : window_(window.data()),
      window_size_(static_cast<uint32_t>(WindowSize(window_bits))),
      window_mask_(window_size_ - 1),
      main_symbols_(256 + 8 * LzxPositionSlots(window_bits)) {
  std::memset(window_, 0, window_size_);
  Reset();
}

void LzxDecoder::Reset() noexcept {
  std::memset(window_, 0, dirty_);
  dirty_ = 0;
  pos_ = 0;
  r0_ = r1_ = r2_ = 1;
  block_type_ = BlockType::kNone;
  block_size_ = 0;
  block_left_ = 0;
  header_needed_ = true;
  first_header_ = true;
  failed_ = false;
  translation_size_ = 0;
  translation_pos_ = 0;
  frame_count_ = 0;
  main_lengths_.fill(0);
  length_lengths_.fill(0);
  aligned_lengths_.fill(0);
  main_table_ = length_table_ = aligned_table_ = ConstantHuffmanTable(0);
}

bool LzxDecoder::DecodeFrame(std::span<const uint8_t> input, std::span<uint8_t> output) noexcept {
  if (failed_ || output.size() > kLzxFrameSize) {
    failed_ = true;
    return false;
  }
  const auto n = static_cast<uint32_t>(output.size());
  const uint32_t start = pos_;
  dirty_ = start + n > window_size_ ? window_size_ : std::max(dirty_, start + n);
  if (!DecodeFrameBody(input, n)) {
    failed_ = true;
    return false;
  }
  // The frame's bytes, from both ends of the window when it wrapped.
  const uint32_t first = std::min(n, window_size_ - start);
  if (first != 0) std::memcpy(output.data(), window_ + start, first);
  if (n != first) std::memcpy(output.data() + first, window_, n - first);
  if (translation_size_ != 0 && frame_count_ < kTranslatedFrames) Translate(output);
  translation_pos_ += n;
  if (frame_count_ < kTranslatedFrames) ++frame_count_;
  return true;
}

bool LzxDecoder::DecodeFrameBody(std::span<const uint8_t> input, uint32_t n) {
  // Every frame starts on a fresh 16-bit word; the bytes of an uncompressed
  // block that goes on from the previous frame start at the frame's first
  // byte.
  Bits bits(input);
  size_t raw = 0;
  end_bits_ = 16 * ((uint64_t{input.size()} + 1) / 2);
  while (n > 0) {
    if (header_needed_ && !ReadBlockHeader(bits, input, raw)) return false;
    const uint32_t count = std::min(block_left_, n);
    bool ok = false;
    switch (block_type_) {
      case BlockType::kVerbatim:
        ok = look_ahead_length_ ? DecodeCompressed<false, true>(bits, count)
                                : DecodeCompressed<false, false>(bits, count);
        break;
      case BlockType::kAligned:
        ok = look_ahead_length_ ? DecodeCompressed<true, true>(bits, count)
                                : DecodeCompressed<true, false>(bits, count);
        break;
      case BlockType::kUncompressed:
        ok = DecodeUncompressed(input, raw, count);
        break;
      case BlockType::kNone:
        break;
    }
    if (!ok) return false;
    block_left_ -= count;
    n -= count;
    if (block_left_ == 0) header_needed_ = true;
  }
  return true;
}

bool LzxDecoder::Exhausted(const Bits& bits) const {
  // Four bytes past the frame's data read as zeros (look-ahead); taking a
  // whole word beyond them means the data ran out.
  return bits.bits_consumed() >= end_bits_ + 16;
}

bool LzxDecoder::ReadBlockHeader(Bits& bits, std::span<const uint8_t> input, size_t& raw) {
  if (first_header_) {
    // The translation header: one bit, then the 32-bit translation size
    // (high half first) when it is set.
    first_header_ = false;
    translation_size_ = bits.Read(1) != 0 ? bits.Read(32) : 0;
  }
  if (block_type_ == BlockType::kUncompressed) {
    // An uncompressed block of odd size is followed by a pad byte; the bit
    // stream goes on after it.
    if ((block_size_ & 1) != 0 && raw < input.size()) ++raw;
    bits.Restart(raw);
    end_bits_ = 16 * ((uint64_t{input.size() - raw} + 1) / 2);
  }
  const uint32_t type = bits.Read(3);
  block_size_ = block_left_ = bits.Read(24);
  block_type_ = BlockType::kNone;
  switch (type) {
    case static_cast<uint32_t>(BlockType::kAligned):
      for (uint8_t& len : aligned_lengths_) len = static_cast<uint8_t>(bits.Read(3));
      if (!BuildCode(aligned_lengths_, kAlignedRootBits, aligned_storage_, aligned_table_)) return false;
      [[fallthrough]];
    case static_cast<uint32_t>(BlockType::kVerbatim): {
      // The main code's lengths in two runs (literals, then matches), each
      // with its own pretree, then the length code's.
      const std::span<uint8_t> main(main_lengths_.data(), main_symbols_);
      if (!ReadLengths(bits, main.first(256)) || !ReadLengths(bits, main.subspan(256)) ||
          !BuildCode(main, kMainRootBits, main_storage_, main_table_) || !ReadLengths(bits, length_lengths_) ||
          !BuildCode(length_lengths_, kLengthRootBits, length_storage_, length_table_)) {
        return false;
      }
      look_ahead_length_ = LengthCodesCommon(main);
      break;
    }
    case static_cast<uint32_t>(BlockType::kUncompressed): {
      // 1 to 16 bits of padding up to a 16-bit boundary (a whole word when
      // the header ended on one), then R0, R1 and R2 as 32-bit little-endian
      // values, then the block's bytes.
      raw = bits.NextUnitOffset() + (bits.bits_consumed() % 16 == 0 ? 2 : 0);
      if (raw > input.size() || input.size() - raw < 12) return false;
      r0_ = LoadLe32(input.data() + raw);
      r1_ = LoadLe32(input.data() + raw + 4);
      r2_ = LoadLe32(input.data() + raw + 8);
      raw += 12;
      break;
    }
    default:
      return false;  // types 0 and 4 to 7 do not exist
  }
  block_type_ = static_cast<BlockType>(type);
  header_needed_ = false;
  return true;
}

bool LzxDecoder::LengthCodesCommon(std::span<const uint8_t> main) {
  // The share of the main code's match space that the matches with a length
  // code take (a code of n bits stands for 2^-n of it): from a third to
  // two thirds, a jump on it would be mispredicted often.
  uint64_t matches = 0;
  uint64_t with_length = 0;
  for (size_t sym = 256; sym < main.size(); ++sym) {
    if (main[sym] == 0) continue;
    const uint64_t weight = uint64_t{1} << (kMaxHuffmanCodeBits - main[sym]);
    matches += weight;
    if ((sym & 7) == kPrimaryLengths) with_length += weight;
  }
  return 3 * with_length >= matches && 3 * with_length <= 2 * matches;
}

bool LzxDecoder::ReadLengths(Bits& bits, std::span<uint8_t> lengths) {
  // A fresh pretree of 20 4-bit lengths codes the new lengths as deltas
  // against the previous block's, with runs of zeros and of one value.
  std::array<uint8_t, kPretreeSymbols> pre{};
  for (uint8_t& len : pre) len = static_cast<uint8_t>(bits.Read(4));
  HuffmanTableView pretree;
  if (!BuildCode(pre, kPretreeRootBits, pretree_storage_, pretree)) return false;
  const size_t count = lengths.size();
  // An element takes 33 bits at most: a pretree code and 5 bits, or a bit
  // and a second pretree code. The reader is a local copy that no call
  // sees, refilled a whole word at a time while 8 input bytes are left (near
  // the end through the caller's reader).
  constexpr unsigned kMaxElementBits = 2 * kMaxHuffmanCodeBits + 1;
  Bits b = bits;
  auto take = [&b](unsigned n) {
    const uint32_t v = b.PeekHeld(n);
    b.DropHeld(n);
    return v;
  };
  size_t i = 0;
  while (i < count) {
    if (b.unfetched_bytes() >= 8) {
      b.EnsureWhole(kMaxElementBits);
    } else {
      bits = b;
      bits.Ensure(kMaxElementBits);
      b = bits;
    }
    const uint32_t symbol = DecodeHeld<kPretreeRootBits>(b, pretree);
    if (symbol <= 16) {
      lengths[i] = DeltaLength(lengths[i], symbol);
      ++i;
      continue;
    }
    size_t run;
    uint8_t value = 0;
    if (symbol == 17) {
      run = 4 + take(4);
    } else if (symbol == 18) {
      run = 20 + take(5);
    } else {
      run = 4 + take(1);
      value = DeltaLength(lengths[i], DecodeHeld<kPretreeRootBits>(b, pretree));
    }
    run = std::min(run, count - i);  // a run is cut at the end of the lengths
    std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), run, value);
    i += run;
  }
  bits = b;
  return !Exhausted(bits);
}

bool LzxDecoder::BuildCode(std::span<const uint8_t> lengths, unsigned root_bits, std::span<HuffmanEntry> storage,
                           HuffmanTableView& view) {
  // A code is complete, or has no code at all: then every lookup gives
  // symbol 0 and takes no bits. Either way the first level is root_bits
  // wide, so that the fast loop looks up with a constant width.
  if (std::all_of(lengths.begin(), lengths.end(), [](uint8_t len) { return len == 0; })) {
    std::fill_n(storage.begin(), size_t{1} << root_bits, HuffmanEntry{0, HuffmanOp::kSymbol, 0});
    view = {storage.data(), root_bits};
    return true;
  }
  return BuildHuffmanTableInto(MsbFirstCodeSet(lengths, PlainHuffmanSymbols(lengths.size()), root_bits), storage,
                               view) == HuffmanBuildResult::kOk;
}

template <bool kAlignedBlock, bool kLookAheadLength>
bool LzxDecoder::DecodeCompressed(Bits& bits, uint32_t count) {
  // The reader and the positions live in locals, so that stores into the
  // window cannot alias them.
  Bits b = bits;
  const std::span<uint8_t> window(window_, window_size_);
  uint8_t* const w = window_;
  const uint32_t size = window_size_;
  const uint32_t mask = window_mask_;
  const HuffmanTableView main = main_table_;
  const HuffmanTableView lengths = length_table_;
  const HuffmanTableView aligned = aligned_table_;
  RepeatedOffsets r{r0_, r1_, r2_};
  uint32_t pos = pos_;
  uint32_t left = count;
  const uint32_t fast_end = window_size_ - kWindowCopyWideSlack;

  // Fast loop: each step (up to two literals and one more symbol) starts
  // with room for its bytes in the frame, the block and the window, and with
  // its bits wholly inside the input and 8 bytes more, so that its refills
  // need no check. The reader is a copy that never leaves this loop, so that
  // it stays in registers.
  const uint32_t start = pos;
  const uint32_t room = pos < fast_end ? std::min(left, fast_end - pos) : 0;
  if (room >= kMaxStepBytes) {
    // The most bits a match takes after its main code: a length code and
    // the widest offset of the window's slots (an aligned code takes up to
    // 7 bits for 3 extra bits). Where it is 32 or less (verbatim blocks of
    // windows up to 2^18 bytes), a match that is a step's first symbol
    // never needs a refill.
    const unsigned max_extra = kSlots.extra[(main_symbols_ - 256) / 8 - 1];
    const unsigned match_bits = kMaxHuffmanCodeBits + max_extra + (kAlignedBlock ? 4 : 0);
    Bits fb = b;
    const uint32_t last = pos + room - kMaxStepBytes;  // the last position a step may start at
    while (pos <= last && fb.unfetched_bytes() >= kFastInputBytes) {
      // 48 bits held cover three main codes.
      fb.RefillWhole();
      uint32_t symbol = DecodeHeld<kMainRootBits>(fb, main);
      if (symbol < 256) {
        w[pos++] = static_cast<uint8_t>(symbol);
        symbol = DecodeHeld<kMainRootBits>(fb, main);
        if (symbol < 256) {
          w[pos++] = static_cast<uint8_t>(symbol);
          symbol = DecodeHeld<kMainRootBits>(fb, main);
          if (symbol < 256) {
            w[pos++] = static_cast<uint8_t>(symbol);
            continue;
          }
        }
      }
      fb.EnsureWhole(match_bits);
      const uint32_t header = (symbol - 256) & 7;
      uint32_t length = header + kMinMatch;
      // The length code's first level is looked up whether or not the match
      // has one, and taken only if it has: a jump on the header would be
      // mispredicted about as often as taken.
      const HuffmanEntry le = lengths.entries[fb.PeekHeld(kLengthRootBits)];
      const bool has_length_code = header == kPrimaryLengths;
      if (!kLookAheadLength) {
        if (has_length_code) length += DecodeHeld<kLengthRootBits>(fb, lengths);
      } else if (has_length_code & HuffmanOp::IsSubTable(le.op)) {
        length += DecodeHeld<kLengthRootBits>(fb, lengths);
      } else {
        const uint32_t take = has_length_code ? ~0u : 0u;
        length += le.value & take;
        fb.DropHeld(le.bits & take);
      }
      const uint32_t offset = MatchOffset<kAlignedBlock, kAlignedRootBits>(fb, (symbol - 256) >> 3, r, aligned);
      // The match ends at least kWindowCopyWideSlack bytes before the
      // window's end.
      if (!CopyWindowWide(w, size, pos, (pos - offset) & mask, length)) CopyMatch(window, pos, offset, length);
      pos += length;
    }
    b = fb;
  }
  left -= pos - start;

  // Careful loop: the end of the frame's data, the block or the frame, and
  // the window's end, checked at every symbol.
  bool ok = true;
  while (left > 0) {
    if (b.bits_consumed() >= end_bits_) {
      ok = false;
      break;
    }
    const uint32_t symbol = b.Decode(main).value;
    if (symbol < 256) {
      w[pos] = static_cast<uint8_t>(symbol);
      pos = (pos + 1) & mask;
      --left;
      continue;
    }
    const uint32_t header = (symbol - 256) & 7;
    uint32_t length = header + kMinMatch;
    if (header == kPrimaryLengths) length += b.Decode(lengths).value;
    b.Ensure(kOffsetBits);
    const uint32_t offset = MatchOffset<kAlignedBlock, kAlignedRootBits>(b, (symbol - 256) >> 3, r, aligned);
    if (length > left) {
      ok = false;  // a match may not run past the block or the frame
      break;
    }
    pos = CopyMatch(window, pos, offset, length);
    left -= length;
  }

  bits = b;
  pos_ = pos;
  r0_ = r.r0;
  r1_ = r.r1;
  r2_ = r.r2;
  return ok;
}

bool LzxDecoder::DecodeUncompressed(std::span<const uint8_t> input, size_t& raw, uint32_t count) {
  if (input.size() - raw < count) return false;
  if (count == 0) return true;
  const uint32_t first = std::min(count, window_size_ - pos_);
  std::memcpy(window_ + pos_, input.data() + raw, first);
  if (count != first) std::memcpy(window_, input.data() + raw + first, count - first);
  pos_ = (pos_ + count) & window_mask_;
  raw += count;
  return true;
}

void LzxDecoder::Translate(std::span<uint8_t> frame) {
  // x86 CALL translation: the encoder turned the relative operand of every
  // 0xE8 byte into an absolute one within a file of translation_size_
  // bytes; this turns it back. c is the 0xE8's position in the folder's
  // output.
  const auto n = static_cast<uint32_t>(frame.size());
  if (n <= kTranslationResidue) return;
  uint8_t* const p = frame.data();
  const uint32_t limit = n - kTranslationResidue;
  uint32_t k = 0;
  while (k < limit) {
    const void* hit = std::memchr(p + k, 0xE8, limit - k);
    if (hit == nullptr) break;
    k = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p);
    const uint32_t v = LoadLe32(p + k + 1);
    const uint32_t c = translation_pos_ + k;
    if (v < translation_size_) {
      StoreLe32(p + k + 1, v - c);
    } else if (0u - v <= c) {
      StoreLe32(p + k + 1, v + translation_size_);
    }
    k += 5;
  }
}

// ---- The cabinet decoder interface ----------------------------------------

namespace {

struct LzxState final : CabDecoderHandle {
  static constexpr uint32_t kTag = CabDecoderTag("LDIC");

  LzxState(CabCallbacks& c, uint32_t max, uint32_t bits, std::span<uint8_t> w) noexcept
      : callbacks(c), max_output(max), window(w), lzx(bits, w) {
    tag = kTag;
  }
  ~LzxState() { callbacks.Free(window.data()); }
  LzxState(const LzxState&) = delete;
  LzxState& operator=(const LzxState&) = delete;

  CabCallbacks& callbacks;
  uint32_t max_output;
  std::span<uint8_t> window;  // from the callbacks' allocator, owned
  LzxDecoder lzx;
};

}  // namespace

CabDecodeResult LzxDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config, CabCallbacks& callbacks,
                                 uint32_t& input_capacity, CabDecoderHandle** handle) {
  if (!LzxDecoder::IsWindowBits(config.window_bits)) return CabDecodeResult::kBadConfig;
  CabDecoderSizes(max_output, kLzxInputMargin, input_capacity);
  if (!handle) return CabDecodeResult::kOk;
  // The window is the decoder's only large block: 2^21 bytes at most,
  // whatever the data claims.
  const size_t window_size = LzxDecoder::WindowSize(config.window_bits);
  auto* window = static_cast<uint8_t*>(callbacks.Alloc(window_size));
  if (!window) return CabDecodeResult::kNoMemory;
  LzxState* state =
      CabNew<LzxState>(callbacks, callbacks, max_output, config.window_bits, std::span(window, window_size));
  if (!state) {
    callbacks.Free(window);
    return CabDecodeResult::kNoMemory;
  }
  *handle = state;
  return CabDecodeResult::kOk;
}

CabDecodeResult LzxDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                 std::span<uint8_t> output, uint32_t& output_count) {
  LzxState* state = CabDecoderStateOf<LzxState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  if (output_count > state->max_output || output_count > output.size() ||
      input.size() > size_t{state->max_output} + kLzxInputMargin) {
    return CabDecodeResult::kBadCounts;
  }
  if (!state->lzx.DecodeFrame(input, output.first(output_count))) {
    output_count = 0;
    return CabDecodeResult::kBadData;
  }
  return CabDecodeResult::kOk;
}

CabDecodeResult LzxDecoderReset(CabDecoderHandle* handle) {
  LzxState* state = CabDecoderStateOf<LzxState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  state->lzx.Reset();
  return CabDecodeResult::kOk;
}

CabDecodeResult LzxDecoderDestroy(CabDecoderHandle* handle) {
  LzxState* state = CabDecoderStateOf<LzxState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  state->tag = 0;
  CabDelete(state->callbacks, state);
  return CabDecodeResult::kOk;
}

}  // namespace kvarc
