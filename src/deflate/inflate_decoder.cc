#include "deflate/inflate_decoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/window_copy.h"
#include "util/bytes.h"
#include "util/fault.h"

namespace kvarc {
namespace {

static_assert(IsHistoryWindowSize(kInflateWindowSize));
constexpr uint32_t kMaxMatch = 258;  // RFC 1951 section 3.2.5

// RFC 1951 section 3.2.5: length symbols 257..285 and distance symbols 0..29.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385,
                                        24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 section 3.2.7: the order in which code length code lengths are sent.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kLiteralCodes = 288;  // what HLIT can express; 286 and 287 decode as invalid
constexpr unsigned kDistanceCodes = 32;  // what HDIST can express; 30 and 31 decode as invalid
constexpr unsigned kCodeLengthCodes = 19;
constexpr int kEndOfBlockSymbol = 256;

constexpr std::array<HuffmanSymbol, kLiteralCodes> MakeLiteralSymbols() {
  std::array<HuffmanSymbol, kLiteralCodes> s{};
  for (unsigned i = 0; i < 256; ++i) s[i] = {HuffmanOp::kLiteral, static_cast<uint16_t>(i)};
  s[256] = {HuffmanOp::kEndOfBlock, 0};
  for (unsigned i = 0; i < 29; ++i) s[257 + i] = {kLengthExtra[i], kLengthBase[i]};
  s[286] = s[287] = {HuffmanOp::kInvalid, 0};
  return s;
}
constexpr auto kLiteralSymbols = MakeLiteralSymbols();
static_assert(kLiteralSymbols[284].op == 5 && kLiteralSymbols[284].value == 227);
static_assert(kLiteralSymbols[285].op == 0 && kLiteralSymbols[285].value == 258);

constexpr std::array<HuffmanSymbol, kDistanceCodes> MakeDistanceSymbols() {
  std::array<HuffmanSymbol, kDistanceCodes> s{};
  for (unsigned i = 0; i < 30; ++i) s[i] = {kDistanceExtra[i], kDistanceBase[i]};
  s[30] = s[31] = {HuffmanOp::kInvalid, 0};
  return s;
}
constexpr auto kDistanceSymbols = MakeDistanceSymbols();
static_assert(kDistanceSymbols[29].op == 13 && kDistanceSymbols[29].value == 24577);

// Deflate64: length symbol 285 is 3 plus 16 extra bits, distance symbols 30
// and 31 reach into the 64 KiB window with 14 extra bits each.
constexpr std::array<HuffmanSymbol, kLiteralCodes> kLiteralSymbols64 = [] {
  std::array<HuffmanSymbol, kLiteralCodes> s = kLiteralSymbols;
  s[285] = {16, 3};
  return s;
}();
constexpr std::array<HuffmanSymbol, kDistanceCodes> kDistanceSymbols64 = [] {
  std::array<HuffmanSymbol, kDistanceCodes> s = kDistanceSymbols;
  s[30] = {14, 32769};
  s[31] = {14, 49153};
  return s;
}();
static_assert(kDistanceSymbols64[31].value + (1u << kDistanceSymbols64[31].op) - 1 == kInflate64WindowSize);
static_assert(kLiteralSymbols64[285].value + (1u << kLiteralSymbols64[285].op) - 1 == 65538);

constexpr std::array<HuffmanSymbol, kCodeLengthCodes> MakeCodeLengthSymbols() {
  std::array<HuffmanSymbol, kCodeLengthCodes> s{};
  for (unsigned i = 0; i < kCodeLengthCodes; ++i) s[i] = {HuffmanOp::kLiteral, static_cast<uint16_t>(i)};
  return s;
}
constexpr auto kCodeLengthSymbols = MakeCodeLengthSymbols();

// RFC 1951 section 3.2.6.
constexpr std::array<uint8_t, kLiteralCodes> MakeFixedLiteralLengths() {
  std::array<uint8_t, kLiteralCodes> l{};
  for (unsigned i = 0; i < kLiteralCodes; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}
constexpr auto kFixedLiteralLengths = MakeFixedLiteralLengths();
static_assert(kFixedLiteralLengths[143] == 8 && kFixedLiteralLengths[144] == 9 &&
              kFixedLiteralLengths[279] == 7 && kFixedLiteralLengths[287] == 8);
// Only the 30 distances that exist get a code: the set is incomplete, and
// codes 30 and 31 find invalid entries.
constexpr std::array<uint8_t, 30> kFixedDistanceLengths = [] {
  std::array<uint8_t, 30> l{};
  l.fill(5);
  return l;
}();
// Deflate64's fixed code gives all 32 distances a code.
constexpr std::array<uint8_t, 32> kFixedDistanceLengths64 = [] {
  std::array<uint8_t, 32> l{};
  l.fill(5);
  return l;
}();

constexpr uint64_t Mask(unsigned bits) { return (uint64_t{1} << bits) - 1; }

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap64(v);
  return v;
}

InflateResult FromBuild(HuffmanBuildResult r) {
  switch (r) {
    case HuffmanBuildResult::kOk: return InflateResult::kOk;
    case HuffmanBuildResult::kIncomplete: return InflateResult::kBadData;
    case HuffmanBuildResult::kOversubscribed: return InflateResult::kBadBlock;
    case HuffmanBuildResult::kNoMemory: return InflateResult::kNoMemory;
    case HuffmanBuildResult::kInvalid: return InflateResult::kBadData;
  }
  return InflateResult::kBadData;
}

// The settings in which the users differ.
struct ZipSetting {
  static constexpr bool kZip = true;
  static constexpr bool kDeflate64 = false;
  // The output is linear: history, then the run of output being decoded.
  static constexpr uint32_t kHistory = kInflateWindowSize;
  // Every count a dynamic block header can express is accepted.
  static constexpr unsigned kMaxLiteralCodes = kLiteralCodes;
  static constexpr unsigned kMaxDistanceCodes = kDistanceCodes;
  // The member may end right after the final end-of-block code, and running
  // out of input is an error: no lookup may read past that code.
  static constexpr int kEndOfBlockRule = kEndOfBlockSymbol;
  static constexpr unsigned kFixedLiteralBits = 7;
  static constexpr unsigned kFixedDistanceBits = 5;
  static constexpr unsigned kLiteralBits = 11;
  static constexpr unsigned kDistanceBits = 8;
  static constexpr uint32_t kMaxLength = kMaxMatch;
  static constexpr const auto& kLiterals = kLiteralSymbols;
  static constexpr const auto& kDistances = kDistanceSymbols;
  static constexpr std::span<const uint8_t> kFixedDistances{kFixedDistanceLengths};
};
struct Zip64Setting : ZipSetting {
  static constexpr bool kDeflate64 = true;
  static constexpr uint32_t kHistory = kInflate64WindowSize;
  static constexpr uint32_t kMaxLength = 65538;
  static constexpr const auto& kLiterals = kLiteralSymbols64;
  static constexpr const auto& kDistances = kDistanceSymbols64;
  static constexpr std::span<const uint8_t> kFixedDistances{kFixedDistanceLengths64};
};
struct MszipSetting {
  static constexpr bool kZip = false;
  static constexpr bool kDeflate64 = false;
  static constexpr uint32_t kHistory = kInflateWindowSize;
  static constexpr unsigned kMaxLiteralCodes = 286;
  static constexpr unsigned kMaxDistanceCodes = 30;
  // Missing input reads as zero, so looking ahead costs nothing.
  static constexpr int kEndOfBlockRule = -1;
  static constexpr unsigned kFixedLiteralBits = 9;
  static constexpr unsigned kFixedDistanceBits = 5;
  // The fixed sizes of the cabinet decoder's table storage.
  static constexpr unsigned kLiteralBits = 9;
  static constexpr unsigned kDistanceBits = 6;
  static constexpr uint32_t kMaxLength = kMaxMatch;
  static constexpr const auto& kLiterals = kLiteralSymbols;
  static constexpr const auto& kDistances = kDistanceSymbols;
  static constexpr std::span<const uint8_t> kFixedDistances{kFixedDistanceLengths};
};

// The ZIP decoder's buffer: the longest history, a run of output, and the
// slack the fast copies may write past a match.
constexpr size_t kInflateBufferSize = kInflate64WindowSize + InflateDecoder::kOutputRun + kMatchOverrunSlack;
static_assert(InflateDecoder::kOutputRun % kInflateWindowSize == 0 &&
              InflateDecoder::kOutputRun >= kInflate64WindowSize);

struct ZipIo {
  ChunkSource& source;
  ByteSink& sink;
  HuffmanTable& fixed_literals;
  HuffmanTable& fixed_distances;
  // A dynamic block's tables (code lengths, literals/lengths, distances),
  // rebuilt in the same storage block after block.
  std::array<HuffmanTable, 3>& block_tables;
};
struct MszipIo {
  MszipInflateDecoder::TableStorage& tables;
};

struct MszipFixedTables {
  std::array<HuffmanEntry, 512> literals{};
  std::array<HuffmanEntry, 32> distances{};
  HuffmanTableView literal_view;
  HuffmanTableView distance_view;
};

// Built on first use; the function-local static makes the build happen once
// even when the first decoders are created on several threads at once.
const MszipFixedTables& GetMszipFixedTables() {
  static const MszipFixedTables tables = [] {
    MszipFixedTables t;
    const HuffmanCodeSet literals = LsbFirstCodeSet(kFixedLiteralLengths, kLiteralSymbols,
                                                 MszipSetting::kFixedLiteralBits, MszipSetting::kEndOfBlockRule);
    const HuffmanCodeSet distances =
        LsbFirstCodeSet(kFixedDistanceLengths, kDistanceSymbols, MszipSetting::kFixedDistanceBits);
    const HuffmanPlan lp = PlanHuffmanTable(literals);
    const HuffmanPlan dp = PlanHuffmanTable(distances);
    FillHuffmanTable(literals, lp, t.literals);
    FillHuffmanTable(distances, dp, t.distances);
    t.literal_view = {t.literals.data(), lp.root_bits};
    t.distance_view = {t.distances.data(), dp.root_bits};
    return t;
  }();
  return tables;
}

enum class TableSlot { kCodeLengths = 0, kLiterals = 1, kDistances = 2 };

template <class Setting>
class InflateEngine {
 public:
  using Io = std::conditional_t<Setting::kZip, ZipIo, MszipIo>;
  static constexpr uint32_t kHistory = Setting::kHistory;

  // ZIP: `out` is the decoder's buffer, the history before `position`, and
  // out_end where a run of output is handed over (decoding goes on behind
  // the run's last kHistory bytes). MSZIP: `out` is the circular window and
  // out_end the output limit.
  InflateEngine(Io& io, uint8_t* out, uint32_t position, uint32_t out_end, std::span<const uint8_t> input)
      : io_(io), out_(out), pos_(position), out_end_(out_end),
        in_next_(input.data()), in_end_(input.data() + input.size()) {
    if constexpr (Setting::kZip) {
      // Room for the longest match of the fast loop; the buffer has the
      // copies' slack past out_end.
      fast_end_ = static_cast<int32_t>(out_end_) - static_cast<int32_t>(kMaxMatch + 1);
    } else {
      // Room for the longest match plus a spare word past it (the fast copy
      // writes whole words and restores the word after the match).
      const uint32_t room = std::min<uint32_t>(out_end_, kInflateWindowSize - 8);
      fast_end_ = static_cast<int32_t>(room) - static_cast<int32_t>(kMaxMatch + 1);
      full_ = out_end_ == 0;
    }
  }

  InflateResult Run();
  uint32_t position() const { return pos_; }

  // ZIP, after Run: the sink gets every whole window not yet handed over
  // (all of the output on success), and `window` the last kInflateWindowSize
  // bytes of history and output at their circular positions.
  void Finish(InflateResult result, uint8_t* window);

 private:
  // -- Input bits, least significant first (RFC 1951 section 3.1.1). --------
  //
  // Bits are appended a whole byte at a time. With at least 8 bytes left in
  // the current chunk a refill loads a word and keeps 56 to 63 bits: the
  // bytes come from the chunk in hand, so reading them early asks the source
  // for nothing. Near a chunk's end bytes are appended one by one, only until
  // the bits needed are held, so a new chunk is asked for exactly when a
  // byte-at-a-time reader would need it.
  //
  // The bits above bit_count_ may hold the low bits of the byte at in_next_
  // (after a word refill); they are ORed again, unchanged, when that byte is
  // appended.

  // What the fast loop needs left in the chunk: one refill per turn (two for
  // Deflate64, whose length and distance with their extra bits may exceed
  // what one refill holds).
  static constexpr ptrdiff_t kFastInput = Setting::kDeflate64 ? 16 : 8;

  bool CanRefillWord() const { return in_end_ - in_next_ >= 8; }
  static void RefillWord(uint64_t& buf, unsigned& count, const uint8_t*& in) {
    buf |= LoadLe64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
  bool Need(unsigned n) {
    if (bit_count_ >= n) return true;
    if (CanRefillWord()) {
      RefillWord(bit_buf_, bit_count_, in_next_);
      return true;
    }
    return NeedBytes(n);
  }
  bool NeedBytes(unsigned n);
  bool NextChunk();
  void Drop(unsigned n) {
    bit_buf_ >>= n;
    bit_count_ -= n;
  }
  bool Read(unsigned n, uint32_t& value) {
    if (!Need(n)) return false;
    value = static_cast<uint32_t>(bit_buf_ & Mask(n));
    Drop(n);
    return true;
  }
  // Follows sub-tables; holds each level's width before its lookup. The
  // entry's own bits are left for the caller to drop.
  bool LookUp(const HuffmanTableView& table, HuffmanEntry& entry) {
    if (!Need(table.root_bits)) return false;
    entry = table.entries[bit_buf_ & Mask(table.root_bits)];
    while (HuffmanOp::IsSubTable(entry.op)) {
      Drop(entry.bits);
      const unsigned bits = HuffmanOp::SubTableBits(entry.op);
      if (!Need(bits)) return false;
      entry = table.entries[entry.value + (bit_buf_ & Mask(bits))];
    }
    return true;
  }
  // Bytes of the MSZIP input not yet decoded (zero fill excluded).
  size_t RealBytesLeft() const {
    const size_t held = bit_count_ > 8 * zero_bytes_ ? (bit_count_ - 8 * zero_bytes_) / 8 : 0;
    return static_cast<size_t>(in_end_ - in_next_) + held;
  }

  // -- Output. -------------------------------------------------------------
  void OutputEnd() {
    if constexpr (Setting::kZip) {
      // The run goes to the sink, its last kHistory bytes become the history
      // of the next run. A sink that refuses (a failed write, a bound
      // reached) stops the decoding as the MSZIP limit does: nothing more
      // would be taken.
      if (!io_.sink.Write(std::span<const uint8_t>(out_ + kHistory, pos_ - kHistory))) full_ = true;
      std::memcpy(out_, out_ + pos_ - kHistory, kHistory);
      pos_ = kHistory;
    } else {
      full_ = true;
    }
  }
  void Put(uint8_t byte) {
    out_[pos_++] = byte;
    if (pos_ == out_end_) OutputEnd();
  }
  void Copy(uint32_t length, uint32_t distance);
  // done: the block ended (kOk) or failed; otherwise the bounds were reached.
  InflateResult FastCodes(const HuffmanTableView& literals, const HuffmanTableView& distances, bool& done);

  // -- Blocks. -------------------------------------------------------------
  InflateResult Stored();
  InflateResult Fixed();
  InflateResult Dynamic();
  InflateResult Codes(const HuffmanTableView& literals, const HuffmanTableView& distances);
  HuffmanBuildResult BuildBlockTable(TableSlot slot, const HuffmanCodeSet& set, HuffmanTableView& view);

  Io& io_;
  uint8_t* const out_;
  uint32_t pos_;
  const uint32_t out_end_;
  int32_t fast_end_;  // the fast loop runs while pos_ <= fast_end_
  bool full_ = false; // MSZIP: the output limit was reached; ZIP: the sink refused
  uint64_t bit_buf_ = 0;
  unsigned bit_count_ = 0;
  const uint8_t* in_next_;
  const uint8_t* in_end_;
  size_t zero_bytes_ = 0;  // MSZIP: zero bytes appended past the input
};

template <class Setting>
bool InflateEngine<Setting>::NextChunk() {
  if constexpr (Setting::kZip) {
    const std::span<const uint8_t> chunk = io_.source.NextChunk();
    if (chunk.empty()) return false;
    in_next_ = chunk.data();
    in_end_ = chunk.data() + chunk.size();
    return true;
  } else {
    return false;
  }
}

template <class Setting>
bool InflateEngine<Setting>::NeedBytes(unsigned n) {
  while (bit_count_ < n) {
    if (in_next_ == in_end_) {
      if constexpr (Setting::kZip) {
        if (!NextChunk()) return false;
        if (CanRefillWord()) {
          RefillWord(bit_buf_, bit_count_, in_next_);
          continue;
        }
      } else {
        // Past the end of an MSZIP block's data every bit reads as zero.
        ++zero_bytes_;
        bit_count_ += 8;
        continue;
      }
    }
    bit_buf_ |= uint64_t{*in_next_++} << bit_count_;
    bit_count_ += 8;
  }
  return true;
}

// A match, piece by piece: each time the output reaches its end the run is
// handed over (ZIP; the source lies in the history kept, since no distance
// exceeds it) or decoding stops (MSZIP, whose source may wrap round the
// window's end: see CopyWindowPiece).
template <class Setting>
void InflateEngine<Setting>::Copy(uint32_t length, uint32_t distance) {
  while (length > 0) {
    uint32_t piece;
    if constexpr (Setting::kZip) {
      piece = std::min(length, out_end_ - pos_);
      CopyMatchExact(out_ + pos_, distance, piece);
    } else {
      piece = CopyWindowPiece(std::span<uint8_t>(out_, kInflateWindowSize), pos_, distance, length, out_end_,
                              false);
    }
    pos_ += piece;
    length -= piece;
    if (pos_ == out_end_) {
      OutputEnd();
      if (full_) return;
    }
  }
}

// The fast loop: enough input in the chunk for a turn, room in the output for
// the longest match. After a refill 56 bits are held, enough for a
// literal/length code with its extra bits and a distance code with its extra
// bits (15 + 5 + 15 + 13); Deflate64 refills again before a distance when
// fewer than 29 are left. Code bits and extra bits are taken with one mask and
// one shift. The state lives in locals: stores into the output could
// otherwise alias it.
template <class Setting>
InflateResult InflateEngine<Setting>::FastCodes(const HuffmanTableView& literals,
                                                const HuffmanTableView& distances, bool& done) {
  const HuffmanEntry* const lit = literals.entries;
  const HuffmanEntry* const dist = distances.entries;
  const uint64_t lit_mask = Mask(literals.root_bits);
  const uint64_t dist_mask = Mask(distances.root_bits);
  uint64_t buf = bit_buf_;
  unsigned count = bit_count_;
  const uint8_t* in = in_next_;
  const uint8_t* const in_fast_end = in_end_ - kFastInput;
  uint8_t* const out = out_;
  uint8_t* next = out + pos_;
  uint8_t* const next_fast_end = out + fast_end_;
  auto save = [&] {
    bit_buf_ = buf;
    bit_count_ = count;
    in_next_ = in;
    pos_ = static_cast<uint32_t>(next - out);
  };
  // The next literal/length entry is looked up as soon as the bits before
  // it are taken, ahead of the refill and of the match copy. A refill makes
  // all 64 bits of the buffer stream bits, and no turn takes more than 48 of
  // them before that lookup (Deflate64 refills again where it could), so the
  // at most 11 bits it reads are the stream's even when fewer are counted.
  RefillWord(buf, count, in);
  HuffmanEntry e = lit[buf & lit_mask];
  // Each turn starts with a refill, once the bounds are seen to hold.
  auto next_turn = [&] {
    if (in > in_fast_end || next > next_fast_end) return false;
    RefillWord(buf, count, in);
    return true;
  };
  do {
    if (e.op == HuffmanOp::kLiteral) {
      // First-level literals are at most 11 bits: three fit in what a
      // refill holds.
      buf >>= e.bits;
      count -= e.bits;
      *next++ = static_cast<uint8_t>(e.value);
      e = lit[buf & lit_mask];
      if (e.op != HuffmanOp::kLiteral) continue;
      buf >>= e.bits;
      count -= e.bits;
      *next++ = static_cast<uint8_t>(e.value);
      e = lit[buf & lit_mask];
      if (e.op != HuffmanOp::kLiteral) continue;
      buf >>= e.bits;
      count -= e.bits;
      *next++ = static_cast<uint8_t>(e.value);
      e = lit[buf & lit_mask];
      continue;
    }
    // Lengths found at the first level come first; sub-tables, the end of
    // the block and invalid codes are rare.
    if (e.op > HuffmanOp::kMaxExtraBits) [[unlikely]] {
      while (HuffmanOp::IsSubTable(e.op)) {
        buf >>= e.bits;
        count -= e.bits;
        e = lit[e.value + (buf & Mask(HuffmanOp::SubTableBits(e.op)))];
      }
      if (e.op == HuffmanOp::kLiteral) {
        buf >>= e.bits;
        count -= e.bits;
        *next++ = static_cast<uint8_t>(e.value);
        e = lit[buf & lit_mask];
        continue;
      }
      if (e.op > HuffmanOp::kMaxExtraBits) {
        buf >>= e.bits;
        count -= e.bits;
        save();
        done = true;
        return e.op == HuffmanOp::kEndOfBlock ? InflateResult::kOk : InflateResult::kBadData;
      }
    }
    unsigned taken = e.bits + e.op;
    const uint32_t length = e.value + static_cast<uint32_t>((buf & Mask(taken)) >> e.bits);
    buf >>= taken;
    count -= taken;
    if constexpr (Setting::kDeflate64) {
      // A distance takes up to 29 bits, and the lookup after it 11 more.
      if (count < 39) RefillWord(buf, count, in);
    }
    HuffmanEntry d = dist[buf & dist_mask];
    if (d.op > HuffmanOp::kMaxExtraBits) [[unlikely]] {
      while (HuffmanOp::IsSubTable(d.op)) {
        buf >>= d.bits;
        count -= d.bits;
        d = dist[d.value + (buf & Mask(HuffmanOp::SubTableBits(d.op)))];
      }
      if (d.op > HuffmanOp::kMaxExtraBits) {
        buf >>= d.bits;
        count -= d.bits;
        save();
        done = true;
        return InflateResult::kBadData;
      }
    }
    taken = d.bits + d.op;
    const uint32_t distance = d.value + static_cast<uint32_t>((buf & Mask(taken)) >> d.bits);
    buf >>= taken;
    count -= taken;
    e = lit[buf & lit_mask];
    if constexpr (Setting::kZip) {
      // The history before pos_ is at least kHistory bytes, the longest
      // distance: every source lies in the buffer, behind the destination.
      if (Setting::kMaxLength > kMaxMatch && length > kMaxMatch) {
        save();
        Copy(length, distance);
        next = out + pos_;
      } else {
        CopyMatchOverrun(next, distance, length);
        next += length;
      }
    } else if (distance <= static_cast<uint32_t>(next - out)) {
      CopyWindowFast(out, static_cast<uint32_t>(next - out), distance, length);
      next += length;
    } else {
      // The source wraps round the window's end: the careful copy.
      save();
      Copy(length, distance);
      next = out + pos_;
    }
  } while (next_turn());
  save();
  return InflateResult::kOk;
}

template <class Setting>
InflateResult InflateEngine<Setting>::Codes(const HuffmanTableView& literals,
                                            const HuffmanTableView& distances) {
  for (;;) {
    if (in_end_ - in_next_ >= kFastInput && static_cast<int32_t>(pos_) <= fast_end_) {
      bool done = false;
      const InflateResult r = FastCodes(literals, distances, done);
      if (done) return r;
      continue;
    }

    // One code at a time, reading exactly as far as each step needs.
    HuffmanEntry e;
    if (!LookUp(literals, e)) return InflateResult::kBadData;
    Drop(e.bits);
    if (e.op == HuffmanOp::kLiteral) {
      Put(static_cast<uint8_t>(e.value));
      if (full_) return InflateResult::kOk;
      continue;
    }
    if (e.op > HuffmanOp::kMaxExtraBits) {
      return e.op == HuffmanOp::kEndOfBlock ? InflateResult::kOk : InflateResult::kBadData;
    }
    uint32_t extra;
    if (!Read(e.op, extra)) return InflateResult::kBadData;
    const uint32_t length = e.value + extra;
    HuffmanEntry d;
    if (!LookUp(distances, d)) return InflateResult::kBadData;
    Drop(d.bits);
    if (d.op > HuffmanOp::kMaxExtraBits) return InflateResult::kBadData;
    if (!Read(d.op, extra)) return InflateResult::kBadData;
    Copy(length, d.value + extra);
    if (full_) return InflateResult::kOk;
  }
}

template <class Setting>
InflateResult InflateEngine<Setting>::Stored() {
  Drop(bit_count_ & 7);
  uint32_t len;
  uint32_t nlen;
  if (!Read(16, len) || !Read(16, nlen)) return InflateResult::kBadData;
  if (len != (~nlen & 0xFFFF)) return InflateResult::kBadData;
  if constexpr (!Setting::kZip) {
    if (len > RealBytesLeft()) return InflateResult::kBadData;
  }
  // Whole bytes still in the bit buffer come first.
  for (; len > 0 && bit_count_ >= 8; --len) {
    const auto byte = static_cast<uint8_t>(bit_buf_);
    Drop(8);
    Put(byte);
    if (full_) return InflateResult::kOk;
  }
  if (bit_count_ == 0) bit_buf_ = 0;  // drop the copy of the byte at in_next_
  while (len > 0) {
    if (in_next_ == in_end_ && !NextChunk()) return InflateResult::kBadData;
    const auto piece = static_cast<uint32_t>(std::min<size_t>(
        {len, static_cast<size_t>(in_end_ - in_next_), size_t{out_end_ - pos_}}));
    std::memcpy(out_ + pos_, in_next_, piece);
    in_next_ += piece;
    pos_ += piece;
    len -= piece;
    if (pos_ == out_end_) {
      OutputEnd();
      if (full_) return InflateResult::kOk;
    }
  }
  return InflateResult::kOk;
}

template <class Setting>
InflateResult InflateEngine<Setting>::Fixed() {
  if constexpr (Setting::kZip) {
    HuffmanTable& literals = io_.fixed_literals;
    HuffmanTable& distances = io_.fixed_distances;
    if (!literals.built() || !distances.built()) {
      const HuffmanBuildResult lr = literals.Build(LsbFirstCodeSet(
          kFixedLiteralLengths, Setting::kLiterals, Setting::kFixedLiteralBits, Setting::kEndOfBlockRule));
      if (lr != HuffmanBuildResult::kOk) {
        literals.Reset();
        return FromBuild(lr);
      }
      const HuffmanBuildResult dr = distances.Build(
          LsbFirstCodeSet(Setting::kFixedDistances, Setting::kDistances, Setting::kFixedDistanceBits));
      if (dr != HuffmanBuildResult::kOk && dr != HuffmanBuildResult::kIncomplete) {
        literals.Reset();
        distances.Reset();
        return FromBuild(dr);
      }
    }
    return Codes(literals.view(), distances.view());
  } else {
    const MszipFixedTables& fixed = GetMszipFixedTables();
    return Codes(fixed.literal_view, fixed.distance_view);
  }
}

template <class Setting>
HuffmanBuildResult InflateEngine<Setting>::BuildBlockTable(TableSlot slot, const HuffmanCodeSet& set,
                                                           HuffmanTableView& view) {
  if constexpr (Setting::kZip) {
    HuffmanTable& table = io_.block_tables[static_cast<size_t>(slot)];
    const HuffmanBuildResult r = table.Build(set);
    view = table.view();
    return r;
  } else {
    MszipInflateDecoder::TableStorage& s = io_.tables;
    const std::span<HuffmanEntry> storage = slot == TableSlot::kCodeLengths ? std::span<HuffmanEntry>(s.code_lengths)
                                            : slot == TableSlot::kLiterals  ? std::span<HuffmanEntry>(s.literals)
                                                                            : std::span<HuffmanEntry>(s.distances);
    return BuildHuffmanTableInto(set, storage, view);
  }
}

template <class Setting>
InflateResult InflateEngine<Setting>::Dynamic() {
  uint32_t hlit;
  uint32_t hdist;
  uint32_t hclen;
  if (!Read(5, hlit) || !Read(5, hdist) || !Read(4, hclen)) return InflateResult::kBadData;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > Setting::kMaxLiteralCodes || hdist > Setting::kMaxDistanceCodes) return InflateResult::kBadData;

  std::array<uint8_t, kCodeLengthCodes> code_length_lengths{};
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t len;
    if (!Read(3, len)) return InflateResult::kBadData;
    code_length_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
  }
  HuffmanTableView code_lengths;
  if (const HuffmanBuildResult r = BuildBlockTable(
          TableSlot::kCodeLengths, LsbFirstCodeSet(code_length_lengths, kCodeLengthSymbols, 7), code_lengths);
      r != HuffmanBuildResult::kOk) {
    return FromBuild(r);
  }

  // RFC 1951 section 3.2.7: literal/length and distance code lengths as one
  // sequence, so repeats may cross from one to the other.
  std::array<uint8_t, kLiteralCodes + kDistanceCodes> lengths{};
  const uint32_t total = hlit + hdist;
  uint32_t n = 0;
  while (n < total) {
    HuffmanEntry e;
    if (!LookUp(code_lengths, e) || e.op == HuffmanOp::kInvalid) return InflateResult::kBadData;
    Drop(e.bits);
    if (e.value < 16) {
      lengths[n++] = static_cast<uint8_t>(e.value);
      continue;
    }
    uint32_t repeat;
    uint8_t fill = 0;
    if (e.value == 16) {
      if (!Read(2, repeat)) return InflateResult::kBadData;
      repeat += 3;
      if (n > 0) fill = lengths[n - 1];  // before the first length the previous one is 0
    } else if (e.value == 17) {
      if (!Read(3, repeat)) return InflateResult::kBadData;
      repeat += 3;
    } else {
      if (!Read(7, repeat)) return InflateResult::kBadData;
      repeat += 11;
    }
    if (repeat > total - n) return InflateResult::kBadData;
    std::fill_n(lengths.begin() + n, repeat, fill);
    n += repeat;
  }

  const std::span<const uint8_t> all(lengths.data(), total);
  HuffmanTableView literals;
  HuffmanTableView distances;
  if (const HuffmanBuildResult r =
          BuildBlockTable(TableSlot::kLiterals,
                          LsbFirstCodeSet(all.first(hlit), Setting::kLiterals, Setting::kLiteralBits,
                                          Setting::kEndOfBlockRule),
                          literals);
      r != HuffmanBuildResult::kOk) {
    return FromBuild(r);
  }
  if (const HuffmanBuildResult r =
          BuildBlockTable(TableSlot::kDistances,
                          LsbFirstCodeSet(all.subspan(hlit), Setting::kDistances, Setting::kDistanceBits), distances);
      r != HuffmanBuildResult::kOk) {
    return FromBuild(r);
  }
  return Codes(literals, distances);
}

template <class Setting>
InflateResult InflateEngine<Setting>::Run() {
  for (;;) {
    if (full_) return InflateResult::kOk;
    uint32_t final_block;
    uint32_t type;
    if (!Read(1, final_block) || !Read(2, type)) return InflateResult::kBadData;
    InflateResult result;
    switch (type) {
      case 0: result = Stored(); break;
      case 1: result = Fixed(); break;
      case 2: result = Dynamic(); break;
      default: return InflateResult::kBadBlock;
    }
    if (result != InflateResult::kOk) return result;
    if (final_block != 0) return InflateResult::kOk;
  }
}

template <class Setting>
void InflateEngine<Setting>::Finish(InflateResult result, uint8_t* window) {
  uint32_t run = pos_ - kHistory;
  if (result != InflateResult::kOk) run -= run % static_cast<uint32_t>(kInflateWindowSize);
  if (result == InflateResult::kOk || run > 0) io_.sink.Write(std::span<const uint8_t>(out_ + kHistory, run));
  // Runs are handed over in whole windows, so buffer offsets and output
  // offsets agree modulo the window's size.
  constexpr auto kMask = static_cast<uint32_t>(kInflateWindowSize - 1);
  static_assert(kHistory % kInflateWindowSize == 0 && InflateDecoder::kOutputRun % kInflateWindowSize == 0);
  const uint32_t last = pos_ - static_cast<uint32_t>(kInflateWindowSize);
  const uint32_t split = pos_ & ~kMask;
  std::memcpy(window + (last & kMask), out_ + last, split - last);
  std::memcpy(window, out_ + split, pos_ - split);
}

template <class Setting>
InflateResult RunZipEngine(ZipIo& io, uint8_t* buffer, uint8_t* window) {
  constexpr uint32_t kHistory = Setting::kHistory;
  // The history before the first byte: the window, and zero beyond it.
  std::memset(buffer, 0, kHistory - kInflateWindowSize);
  std::memcpy(buffer + kHistory - kInflateWindowSize, window, kInflateWindowSize);
  InflateEngine<Setting> engine(io, buffer, kHistory, kHistory + static_cast<uint32_t>(InflateDecoder::kOutputRun), {});
  const InflateResult result = engine.Run();
  engine.Finish(result, window);
  return result;
}

}  // namespace

InflateDecoder::InflateDecoder() noexcept = default;
InflateDecoder::~InflateDecoder() { Release(); }

void InflateDecoder::Begin(std::span<uint8_t, kWindowSize> window, InflateVariant variant) noexcept {
  window_ = window.data();
  variant_ = variant;
}

InflateResult InflateDecoder::Stream(ChunkSource& in, ByteSink& out) noexcept {
  if (window_ == nullptr) return InflateResult::kBadData;
  if (!buffer_) {
    buffer_ = AllocateArray<uint8_t>(kInflateBufferSize);
    if (!buffer_) return InflateResult::kNoMemory;
  }
  // The fixed tables decode one variant's symbols.
  if (fixed_variant_ != variant_) {
    fixed_literals_.Reset();
    fixed_distances_.Reset();
    fixed_variant_ = variant_;
  }
  ZipIo io{in, out, fixed_literals_, fixed_distances_, block_tables_};
  return variant_ == InflateVariant::kDeflate64 ? RunZipEngine<Zip64Setting>(io, buffer_.get(), window_)
                                                : RunZipEngine<ZipSetting>(io, buffer_.get(), window_);
}

void InflateDecoder::Release() noexcept {
  buffer_.reset();
  fixed_literals_.Reset();
  fixed_distances_.Reset();
  for (HuffmanTable& t : block_tables_) t.Reset();
}

MszipInflateDecoder::MszipInflateDecoder() noexcept { GetMszipFixedTables(); }

MszipInflateOutcome MszipInflateDecoder::Decode(std::span<const uint8_t> input,
                                                std::span<uint8_t, kWindowSize> window,
                                                size_t output_limit) noexcept {
  MszipIo io{tables_};
  const auto limit = static_cast<uint32_t>(std::min(output_limit, kWindowSize));
  InflateEngine<MszipSetting> engine(io, window.data(), 0, limit, input);
  const InflateResult result = engine.Run();
  return {result == InflateResult::kOk ? MszipInflateResult::kOk : MszipInflateResult::kInvalid,
          engine.position()};
}

}  // namespace kvarc
