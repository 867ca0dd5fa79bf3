#include "lha/lh5_encoder.h"

#include <algorithm>
#include <bit>

#include "util/fault.h"

namespace kvarc {

namespace {

constexpr unsigned kLh5DictBits = 13;
constexpr unsigned kLh4DictBits = 12;

// Bits of a distance value: its position slot (0 for 0).
inline uint32_t BitLength(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

// Symbols of a code with a nonzero frequency: the one used (or 0), and how
// many there are, up to 2.
struct Usage {
  int count = 0;
  int symbol = 0;
};

template <size_t N>
Usage UsageOf(const PrefixCodeTree<N>& tree, int symbols) {
  Usage u;
  for (int n = 0; n < symbols && u.count < 2; ++n) {
    if (tree.freq[static_cast<size_t>(n)] != 0) {
      if (u.count == 0) u.symbol = n;
      ++u.count;
    }
  }
  return u;
}

// Builds the code, or for fewer than two used symbols gives every symbol
// length 0: a code of one symbol takes no bits.
template <size_t N>
Usage BuildCode(PrefixCodeTree<N>& tree, int symbols) {
  const Usage u = UsageOf(tree, symbols);
  if (u.count >= 2) {
    tree.Build(symbols, LhaEncoder::kMaxCodeBits, HuffmanBitOrder::kMsbFirst);
  } else {
    std::fill_n(tree.len.begin(), symbols, uint8_t{0});
    std::fill_n(tree.code.begin(), symbols, uint16_t{0});
    tree.max_code = u.count == 0 ? -1 : u.symbol;
  }
  return u;
}

// The character code's lengths len[0..n) as code-length symbols: a length k
// as symbol k + 2; runs of zeros as symbol 0 (one zero), symbol 1 with 4 bits
// (3 to 18 zeros) or symbol 2 with 9 bits (20 or more); a run of 19 as one
// zero and a run of 18. Calls emit(symbol, extra_value, extra_bits).
template <class Emit>
void ForEachCharacterLengthSymbol(const uint8_t* len, int n, Emit&& emit) {
  int i = 0;
  while (i < n) {
    const int k = len[i++];
    if (k != 0) {
      emit(k + 2, 0u, 0);
      continue;
    }
    int run = 1;
    while (i < n && len[i] == 0) {
      ++i;
      ++run;
    }
    if (run <= 2) {
      for (int r = 0; r < run; ++r) emit(0, 0u, 0);
    } else if (run <= 18) {
      emit(1, static_cast<uint32_t>(run - 3), 4);
    } else if (run == 19) {
      emit(0, 0u, 0);
      emit(1, 15u, 4);
    } else {
      emit(2, static_cast<uint32_t>(run - 20), LhaEncoder::kCBit);
    }
  }
}

}  // namespace

LhaEncoder::LhaEncoder() noexcept = default;
LhaEncoder::~LhaEncoder() = default;

LhaEncodeMethod LhaEncoder::Setup() noexcept {
  if (Allocate(kLh5DictBits)) {
    method_ = LhaEncodeMethod::kLh5;
  } else if (Allocate(kLh4DictBits)) {
    method_ = LhaEncodeMethod::kLh4;
  } else {
    method_ = LhaEncodeMethod::kNone;
  }
  return method_;
}

bool LhaEncoder::Allocate(unsigned dict_bits) noexcept {
  Release();
  if (!window_.Allocate(dict_bits)) return false;
  for (size_t size = kBlockBufferBytes; size >= kSmallestBlockBuffer; size = size / 10 * 9) {
    buffer_ = AllocateArray<uint8_t>(size);
    if (buffer_) {
      buffer_size_ = size;
      break;
    }
  }
  trees_ = AllocateObject<Trees>();
  if (!buffer_ || !trees_) {
    Release();
    return false;
  }
  return true;
}

void LhaEncoder::Release() noexcept {
  window_.Release();
  buffer_.reset();
  buffer_size_ = 0;
  trees_.reset();
  method_ = LhaEncodeMethod::kNone;
}

LhaEncodeOutcome LhaEncoder::Encode(ChunkSource& source, ByteSink& sink, uint64_t size,
                                    uint64_t output_limit) noexcept {
  LhaEncodeOutcome outcome;
  if (method_ == LhaEncodeMethod::kNone) {
    outcome.write_failed = true;
    return outcome;
  }
  LhaEncoderInput in(source, size);
  writer_.Attach(sink);
  limit_ = output_limit;
  unpackable_ = false;
  std::fill_n(trees_->c.freq.begin(), kNC, 0u);
  std::fill_n(trees_->p.freq.begin(), kNP, 0u);
  buffer_pos_ = 0;
  flag_pos_ = 0;
  flag_mask_ = 0;
  items_ = 0;

  const uint32_t dict_mask = window_.dict_size() - 1;
  window_.Start(in);
  while (window_.remainder() > 0 && !unpackable_ && !writer_.failed()) {
    uint32_t last_length = window_.match_length();
    const uint32_t last_pos = window_.match_position();
    window_.Advance(in);
    window_.CutMatchToInput();
    const uint32_t last_distance = (window_.position() - 1 - last_pos) & dict_mask;
    const uint32_t distance = (window_.position() - window_.match_position()) & dict_mask;
    if (last_length < kLhaMinMatch || MatchFinder::Worth({window_.match_length(), distance}) >
                                          MatchFinder::Worth({last_length, last_distance}) + MatchFinder::kLazyMargin) {
      // No match, or a better one starts at the next byte: a literal.
      Output(window_.text(window_.position() - 1), 0);
    } else {
      Output(last_length + (256 - kLhaMinMatch), last_distance - 1);
      // The strings inside the match are only entered; the one after it is
      // searched.
      while (--last_length > 0) window_.Advance(in, last_length == 1);
      window_.CutMatchToInput();
    }
  }
  if (!unpackable_) {
    WriteBlock();
    writer_.Flush();  // pads the last byte with zero bits
    CheckLimit();
  }
  outcome.compressed_bytes = writer_.bytes_written();
  outcome.bytes_read = in.bytes_read();
  outcome.crc = in.crc();
  outcome.unpackable = unpackable_;
  outcome.write_failed = writer_.failed() && !unpackable_;
  return outcome;
}

void LhaEncoder::Output(uint32_t c, uint32_t p) noexcept {
  flag_mask_ >>= 1;
  if (flag_mask_ == 0) {
    flag_mask_ = 0x80;
    if (buffer_pos_ >= buffer_size_ - 24) {
      WriteBlock();
      if (unpackable_) return;
      buffer_pos_ = 0;
    }
    flag_pos_ = buffer_pos_;
    buffer_[buffer_pos_++] = 0;
  }
  buffer_[buffer_pos_++] = static_cast<uint8_t>(c);
  ++trees_->c.freq[c];
  ++items_;
  if (c >= 256) {
    buffer_[flag_pos_] = static_cast<uint8_t>(buffer_[flag_pos_] | flag_mask_);
    buffer_[buffer_pos_++] = static_cast<uint8_t>(p >> 8);
    buffer_[buffer_pos_++] = static_cast<uint8_t>(p);
    ++trees_->p.freq[BitLength(p)];
  }
}

void LhaEncoder::WriteBlock() noexcept {
  Trees& t = *trees_;
  const Usage c_usage = BuildCode(t.c, kNC);
  writer_.SendBits(items_, 16);
  if (c_usage.count >= 2) {
    int n = kNC;
    while (n > 0 && t.c.len[static_cast<size_t>(n - 1)] == 0) --n;
    std::fill_n(t.t.freq.begin(), kNT, 0u);
    ForEachCharacterLengthSymbol(t.c.len.data(), n, [&t](int symbol, uint32_t, int) {
      ++t.t.freq[static_cast<size_t>(symbol)];
    });
    const Usage t_usage = BuildCode(t.t, kNT);
    if (t_usage.count >= 2) {
      SendPositionLengths(kNT, kTBit, kTSpecial);
    } else {
      writer_.SendBits(0, kTBit);
      writer_.SendBits(static_cast<uint32_t>(t_usage.symbol), kTBit);
    }
    SendCharacterLengths();
  } else {
    writer_.SendBits(0, kTBit);
    writer_.SendBits(0, kTBit);
    writer_.SendBits(0, kCBit);
    writer_.SendBits(static_cast<uint32_t>(c_usage.symbol), kCBit);
  }
  const Usage p_usage = BuildCode(t.p, kNP);
  if (p_usage.count >= 2) {
    SendPositionLengths(kNP, kPBit, -1);
  } else {
    writer_.SendBits(0, kPBit);
    writer_.SendBits(static_cast<uint32_t>(p_usage.symbol), kPBit);
  }

  const uint8_t* const buf = buffer_.get();
  size_t at = 0;
  uint32_t flags = 0;
  for (uint32_t i = 0; i < items_; ++i) {
    if ((i & 7) == 0) {
      CheckLimit();
      if (unpackable_) return;
      flags = buf[at++];
    } else {
      flags <<= 1;
    }
    if ((flags & 0x80) != 0) {
      const size_t c = size_t{buf[at]} + 256;
      writer_.SendBits(t.c.code[c], t.c.len[c]);
      SendPosition(uint32_t{buf[at + 1]} << 8 | buf[at + 2]);
      at += 3;
    } else {
      const size_t c = buf[at++];
      writer_.SendBits(t.c.code[c], t.c.len[c]);
    }
  }
  CheckLimit();
  std::fill_n(t.c.freq.begin(), kNC, 0u);
  std::fill_n(t.p.freq.begin(), kNP, 0u);
  items_ = 0;
}

void LhaEncoder::SendPosition(uint32_t p) noexcept {
  const Trees& t = *trees_;
  const uint32_t slot = BitLength(p);
  writer_.SendBits(t.p.code[slot], t.p.len[slot]);
  if (slot > 1) writer_.SendBits(p & ((1u << (slot - 1)) - 1), static_cast<int>(slot - 1));
}

// Lengths of the code-length code (special >= 0) or of the position code,
// both kept in the tree of their own: a count, then each length in 3 bits
// up to 6, above that as (length - 4) one bits and a zero.
void LhaEncoder::SendPositionLengths(int n, int count_bits, int special) noexcept {
  const uint8_t* const len = special >= 0 ? trees_->t.len.data() : trees_->p.len.data();
  while (n > 0 && len[n - 1] == 0) --n;
  writer_.SendBits(static_cast<uint32_t>(n), count_bits);
  int i = 0;
  while (i < n) {
    const int k = len[i++];
    if (k <= 6) {
      writer_.SendBits(static_cast<uint32_t>(k), 3);
    } else {
      writer_.SendBits((1u << (k - 3)) - 2, k - 3);
    }
    if (i == special) {
      while (i < 6 && len[i] == 0) ++i;
      writer_.SendBits(static_cast<uint32_t>(i - special), 2);
    }
  }
}

void LhaEncoder::SendCharacterLengths() noexcept {
  const Trees& t = *trees_;
  int n = kNC;
  while (n > 0 && t.c.len[static_cast<size_t>(n - 1)] == 0) --n;
  writer_.SendBits(static_cast<uint32_t>(n), kCBit);
  ForEachCharacterLengthSymbol(t.c.len.data(), n, [this, &t](int symbol, uint32_t extra, int extra_bits) {
    writer_.SendBits(t.t.code[static_cast<size_t>(symbol)], t.t.len[static_cast<size_t>(symbol)]);
    if (extra_bits != 0) writer_.SendBits(extra, extra_bits);
  });
}

}  // namespace kvarc
