#include "deflate/deflate_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "util/fault.h"

namespace kvarc::deflate {

bool DeflateCore::Allocate(const DeflateFraming& framing) noexcept {
  framing_ = framing;
  const uint32_t symbols = std::max<uint32_t>(framing.symbol_capacity, 2);
  framing_.symbol_capacity = symbols;
  window_ = AllocateArray<uint8_t>(kWindowBytes + kWindowSlack);
  finder_.Allocate(std::countr_zero(kWindowSize));
  lit_buf_ = AllocateArray<uint8_t>(symbols);
  dist_buf_ = AllocateArray<uint16_t>(symbols);
  flag_buf_ = AllocateArray<uint8_t>((symbols + 7) / 8);
  trees_ = AllocateObject<Trees>();
  if (!window_ || !finder_.allocated() || !lit_buf_ || !dist_buf_ || !flag_buf_ || !trees_) {
    window_.reset();
    finder_.Release();
    lit_buf_.reset();
    dist_buf_.reset();
    flag_buf_.reset();
    trees_.reset();
    return false;
  }
  StartBlock();
  return true;
}

void DeflateCore::ResetStream() noexcept {
  compressed_bits_ = 0;
  raw_ = false;
  // A stream abandoned after an output failure leaves its block half filled.
  StartBlock();
}

void DeflateCore::StartInput(DeflateInput& input) noexcept {
  input_ = &input;
  finder_.Reset();
  strstart_ = 0;
  block_start_ = 0;
  inserted_end_ = 0;
  lookahead_ = 0;
  end_of_input_ = false;
  const size_t n = input.Read(std::span<uint8_t>(window_.get(), kWindowBytes));
  if (n == 0) {
    end_of_input_ = true;
    return;
  }
  lookahead_ = static_cast<uint32_t>(std::min<size_t>(n, kWindowBytes));
  RefillIfShort();
}

void DeflateCore::StartWindowData(uint32_t position, uint32_t count) noexcept {
  input_ = nullptr;
  position = std::min(position, kWindowBytes);
  count = std::min(count, kWindowBytes - position);
  strstart_ = position;
  block_start_ = position;
  inserted_end_ = position;
  lookahead_ = count;
  end_of_input_ = true;
}

void DeflateCore::FillWindow() noexcept {
  uint32_t more = kWindowBytes - lookahead_ - strstart_;
  if (strstart_ >= kWindowSize + kMaxDistance) {
    // The upper half becomes the lower half; the upper half keeps its old
    // bytes until the read overwrites them.
    std::memcpy(window_.get(), window_.get() + kWindowSize, kWindowSize);
    inserted_end_ -= kWindowSize;
    strstart_ -= kWindowSize;
    block_start_ -= kWindowSize;
    SlideHistory();
    more += kWindowSize;
  }
  if (input_ == nullptr || more == 0) {
    end_of_input_ = true;
    return;
  }
  const size_t n = input_->Read(std::span<uint8_t>(window_.get() + strstart_ + lookahead_, more));
  if (n == 0) {
    end_of_input_ = true;
  } else {
    lookahead_ += static_cast<uint32_t>(std::min<size_t>(n, more));
  }
}

MatchFinder::Match DeflateCore::FindAt(uint32_t pos, uint32_t data_end, uint32_t prev_length, bool too_far) noexcept {
  uint32_t depth = tuning_.search_depth;
  if (prev_length >= tuning_.good_length) depth = std::max<uint32_t>(depth >> 2, 1);
  MatchFinder::Match m = finder_.FindAndInsert(window_.get(), pos, LimitsAt(pos, data_end, depth));
  inserted_end_ = pos + 1;
  if (m.length < kMinMatch || (too_far && m.length == kMinMatch && m.distance > kTooFar)) m.length = 0;
  return m;
}

bool DeflateCore::BlockFull() const noexcept {
  if (framing_.early_block_end && last_lit_ % kEarlyEndInterval == 0) {
    // Estimated size: 8 bits a symbol plus 5 and the extra bits per distance.
    uint64_t out_length = uint64_t{last_lit_} * 8;
    for (int code = 0; code < kDistanceSymbols; ++code) {
      out_length += uint64_t{trees_->dist.freq[static_cast<size_t>(code)]} *
                    (5u + kDistanceExtraBits[static_cast<size_t>(code)]);
    }
    out_length >>= 3;
    const int64_t in_length = int64_t{strstart_} - block_start_;
    if (last_dist_ < last_lit_ / 2 && static_cast<int64_t>(out_length) < in_length / 2) return true;
  }
  return last_lit_ == framing_.symbol_capacity - 1 || last_dist_ == framing_.symbol_capacity;
}

bool DeflateCore::RecordLiteral(uint8_t literal) noexcept {
  const uint32_t i = last_lit_++;
  lit_buf_[i] = literal;
  if ((i & 7) == 0) flag_buf_[i >> 3] = 0;
  ++trees_->lit.freq[literal];
  return BlockFull();
}

bool DeflateCore::RecordMatch(uint32_t distance, uint32_t length) noexcept {
  const uint32_t i = last_lit_++;
  const uint32_t lc = length - kMinMatch;
  const uint32_t dist = distance - 1;
  lit_buf_[i] = static_cast<uint8_t>(lc);
  if ((i & 7) == 0) flag_buf_[i >> 3] = 0;
  flag_buf_[i >> 3] = static_cast<uint8_t>(flag_buf_[i >> 3] | (1u << (i & 7)));
  dist_buf_[last_dist_++] = static_cast<uint16_t>(dist);
  ++trees_->lit.freq[static_cast<size_t>(kLiteralCount + 1 + LengthCode(lc))];
  ++trees_->dist.freq[static_cast<size_t>(DistanceCode(dist))];
  return BlockFull();
}

void DeflateCore::StartBlock() noexcept {
  Trees& t = *trees_;
  std::fill_n(t.lit.freq.begin(), kLitLenSymbols, 0u);
  std::fill_n(t.dist.freq.begin(), kDistanceSymbols, 0u);
  std::fill_n(t.bl.freq.begin(), kCodeLengthSymbols, 0u);
  t.lit.freq[kEndOfBlock] = 1;
  cost_ = BlockCost{};
  last_lit_ = 0;
  last_dist_ = 0;
}

DeflateOutcome DeflateCore::Run() noexcept {
  if (!allocated()) return DeflateOutcome{0, false, true};
  final_sent_ = false;
  after_flat_stretch_ = false;
  if (tuning_.lazy) {
    RunLazy();
  } else {
    RunGreedy();
  }
  // Whatever happened, the input is used up: another Run without new input
  // writes an empty stream, never this one's bytes again.
  block_start_ = strstart_;
  lookahead_ = 0;
  end_of_input_ = true;
  DeflateOutcome outcome;
  outcome.failed = writer_.failed();
  outcome.raw = raw_ && !outcome.failed;
  outcome.compressed_bytes = outcome.failed ? writer_.bytes_written() : compressed_bits_ >> 3;
  return outcome;
}

bool DeflateCore::EmitLiteral() noexcept {
  const bool full = RecordLiteral(window_[strstart_]);
  ++strstart_;
  --lookahead_;
  if (full) {
    if (!EndBlock(false)) return false;
    block_start_ = strstart_;
  }
  return true;
}

void DeflateCore::RunLazy() noexcept {
  inserted_end_ = strstart_;
  while (lookahead_ != 0) {
    if (last_lit_ == 0) {
      if (!StoreFlatStretches()) return;
      if (lookahead_ == 0) break;
    }
    const uint32_t data_end = strstart_ + lookahead_;
    MatchFinder::Match cur = FindAt(strstart_, data_end, 0, true);
    // Lazy evaluation: while the next position starts a better match, this
    // position's byte goes out as a literal.
    while (cur.length != 0 && cur.length < tuning_.lazy_limit && strstart_ + 1 < data_end) {
      const MatchFinder::Match next = FindAt(strstart_ + 1, data_end, cur.length, true);
      if (MatchFinder::Worth(next) <= MatchFinder::Worth(cur) + MatchFinder::kLazyMargin) break;
      if (!EmitLiteral()) return;
      cur = next;
    }
    if (cur.length == 0) {
      if (!EmitLiteral()) return;
    } else {
      const bool full = RecordMatch(cur.distance, cur.length);
      const uint32_t end = strstart_ + cur.length;
      for (uint32_t pos = std::max(inserted_end_, strstart_ + 1); pos < end; ++pos) InsertString(pos, data_end);
      inserted_end_ = std::max(inserted_end_, end);
      strstart_ = end;
      lookahead_ -= cur.length;
      if (full) {
        if (!EndBlock(false)) return;
        block_start_ = strstart_;
      }
    }
    RefillIfShort();
  }
  if (!final_sent_) EndBlock(true);
}

void DeflateCore::RunGreedy() noexcept {
  const uint8_t* const window = window_.get();
  while (lookahead_ != 0) {
    if (last_lit_ == 0) {
      if (!StoreFlatStretches()) return;
      if (lookahead_ == 0) break;
    }
    const uint32_t data_end = strstart_ + lookahead_;
    const MatchFinder::Match m = FindAt(strstart_, data_end, kMinMatch - 1, false);
    bool full;
    if (m.length != 0) {
      full = RecordMatch(m.distance, m.length);
      lookahead_ -= m.length;
      if (m.length <= tuning_.lazy_limit) {
        for (uint32_t k = m.length - 1; k != 0; --k) InsertString(++strstart_, data_end);
        ++strstart_;
      } else {
        // Long matches are skipped without entering their strings.
        strstart_ += m.length;
      }
    } else {
      full = RecordLiteral(window[strstart_]);
      --lookahead_;
      ++strstart_;
    }
    if (full) {
      if (!EndBlock(false)) return;
      block_start_ = strstart_;
    }
    RefillIfShort();
  }
  if (!final_sent_) EndBlock(true);
}

bool DeflateCore::EndBlock(bool final_block) noexcept {
  Trees& t = *trees_;
  ++blocks_with_trees_;
  after_flat_stretch_ = false;
  BuildTree(kLitLenShape, t.lit, cost_);
  BuildTree(kDistanceShape, t.dist, cost_);
  const auto count = [&t](int symbol, uint32_t, int) { ++t.bl.freq[static_cast<size_t>(symbol)]; };
  ForEachCodeLengthSymbol(t.lit.len.data(), t.lit.max_code, count);
  ForEachCodeLengthSymbol(t.dist.len.data(), t.dist.max_code, count);
  BuildTree(kCodeLengthShape, t.bl, cost_);
  // Code-length code lengths are sent in kCodeLengthOrder, trailing zeros cut
  // off, at least four of them.
  int max_blindex = kCodeLengthSymbols - 1;
  for (; max_blindex >= 3; --max_blindex) {
    if (t.bl.len[kCodeLengthOrder[static_cast<size_t>(max_blindex)]] != 0) break;
  }
  cost_.optimal_bits += 3 * (max_blindex + 1) + 5 + 5 + 4;

  // Sizes in bytes, counting the 3 header bits and up to 7 bits of padding.
  int64_t best_bytes = (cost_.optimal_bits + 3 + 7) >> 3;
  const int64_t fixed_bytes = (cost_.fixed_bits + 3 + 7) >> 3;
  if (fixed_bytes <= best_bytes) best_bytes = fixed_bytes;
  const int64_t stored_len = int64_t{strstart_} - block_start_;
  const bool in_window = block_start_ >= 0;
  const uint32_t final_bit = final_block ? 1 : 0;
  const std::span<const uint8_t> block_bytes =
      in_window ? std::span<const uint8_t>(window_.get() + block_start_,
                                           static_cast<size_t>(stored_len))
                : std::span<const uint8_t>();

  if (framing_.raw_fallback_symbols != 0 && last_lit_ <= framing_.raw_fallback_symbols && stored_len <= best_bytes && final_block && compressed_bits_ == 0 &&
      in_window && output_ != nullptr && output_->CanReposition()) {
    // The whole input in one block that would not shrink: no deflate framing
    // at all, the caller stores the data instead.
    writer_.WriteBytes(block_bytes);
    compressed_bits_ = static_cast<uint64_t>(stored_len) << 3;
    raw_ = true;
  } else if (stored_len + 4 <= best_bytes && in_window && stored_len <= 0xFFFF) {
    // LEN is 16 bits; under the block limits a block that stores smaller is
    // always far below that.
    SendStoredBlock(block_bytes, final_block);
  } else if (fixed_bytes == best_bytes) {
    writer_.SendBits((static_cast<uint32_t>(BlockType::kFixed) << 1) + final_bit, 3);
    SendSymbols(kFixedLitLenCodes.code.data(), kFixedLitLenCodes.length.data(),
                kFixedDistanceCodes.code.data(), kFixedDistanceCodes.length.data());
    compressed_bits_ += 3 + static_cast<uint64_t>(cost_.fixed_bits);
  } else {
    writer_.SendBits((static_cast<uint32_t>(BlockType::kDynamic) << 1) + final_bit, 3);
    SendTreeDescription(t.lit.max_code + 1, t.dist.max_code + 1, max_blindex + 1);
    SendSymbols(t.lit.code.data(), t.lit.len.data(), t.dist.code.data(), t.dist.len.data());
    compressed_bits_ += 3 + static_cast<uint64_t>(cost_.optimal_bits);
  }
  StartBlock();
  if (final_block) {
    writer_.Flush();
    compressed_bits_ += 7;
  }
  return !writer_.failed();
}

void DeflateCore::SendStoredBlock(std::span<const uint8_t> bytes, bool final_block) noexcept {
  writer_.SendBits((static_cast<uint32_t>(BlockType::kStored) << 1) + (final_block ? 1u : 0u), 3);
  compressed_bits_ = (compressed_bits_ + 3 + 7) & ~uint64_t{7};
  compressed_bits_ += static_cast<uint64_t>(bytes.size() + 4) << 3;
  writer_.AlignToByte();
  const auto len = static_cast<uint32_t>(bytes.size());
  writer_.SendBits(len, 16);
  writer_.SendBits(~len & 0xFFFF, 16);
  writer_.WriteBytes(bytes);
}

bool DeflateCore::Flat(std::span<const uint8_t> bytes) noexcept {
  // Four interleaved histograms keep the counting loop free of store-to-load
  // stalls on runs of one byte value.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    ++counts[0][bytes[i]];
    ++counts[1][bytes[i + 1]];
    ++counts[2][bytes[i + 2]];
    ++counts[3][bytes[i + 3]];
  }
  for (; i < bytes.size(); ++i) ++counts[0][bytes[i]];
  // n * H = n log2 n - sum c log2 c.
  double sum = 0;
  for (size_t b = 0; b < 256; ++b) {
    const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c > 1) sum += c * std::log2(static_cast<double>(c));
  }
  const auto n = static_cast<double>(bytes.size());
  return n * std::log2(n) - sum >= kFlatEntropy * n;
}

bool DeflateCore::StoreFlatStretches() noexcept {
  while (lookahead_ != 0 && last_lit_ == 0 && block_start_ == strstart_) {
    switch (StoreFlatStretch()) {
      case Stretch::kParsed:
        return true;
      case Stretch::kFailed:
        return false;
      case Stretch::kStored:
        if (final_sent_) return true;
        RefillIfShort();
        break;
    }
  }
  return true;
}

DeflateCore::Stretch DeflateCore::StoreFlatStretch() noexcept {
  // Read ahead as far as a whole stretch while the window has room (moving
  // it down no earlier than usual, so that no history is lost).
  while (lookahead_ < kFlatStretchMax && !end_of_input_ &&
         (strstart_ + lookahead_ < kWindowBytes || strstart_ >= kWindowSize + kMaxDistance)) {
    FillWindow();
  }
  const uint32_t limit = std::min({lookahead_, kFlatStretchMax, framing_.symbol_capacity - 1});
  const uint8_t* const window = window_.get();
  if (limit >= kFlatStretchMin) {
    if (!Flat({window + strstart_, limit})) return Stretch::kParsed;
  } else {
    // The few bytes before a full window's end, right after a flat stretch,
    // are judged together with the end of that stretch.
    if (limit == 0 || !after_flat_stretch_ || strstart_ + limit < kFlatStretchMin) return Stretch::kParsed;
    if (!Flat({window + strstart_ + limit - kFlatStretchMin, kFlatStretchMin})) return Stretch::kParsed;
  }

  // Every string is looked up (one candidate) and entered in the 4-byte
  // chains: a repeat of kFlatRepeat bytes or more is found, and the parse goes
  // on normally from there.
  const uint32_t data_end = strstart_ + lookahead_;
  const uint32_t stretch_end = strstart_ + limit;
  uint32_t pos = strstart_;
  for (; pos < stretch_end; ++pos) {
    if (finder_.FindAndChain(window, pos, LimitsAt(pos, data_end, 1)).length >= kFlatRepeat) break;
  }
  if (pos < stretch_end) {
    // The block goes on as any other, its first bytes literals up to the
    // string after the one where the repeat was found (a string is entered once).
    ++pos;
    for (; strstart_ < pos; ++strstart_, --lookahead_) RecordLiteral(window[strstart_]);
    inserted_end_ = std::max(inserted_end_, pos);
    return Stretch::kParsed;
  }
  strstart_ = pos;
  lookahead_ = data_end - pos;
  inserted_end_ = std::max(inserted_end_, pos);
  if (end_of_input_ && lookahead_ <= kMaxMatch) {
    // A few bytes left over at the end of the input: stored with the stretch
    // rather than in a block of their own.
    strstart_ += lookahead_;
    lookahead_ = 0;
  }
  const bool final_block = lookahead_ == 0 && end_of_input_;
  SendStoredBlock({window + block_start_, strstart_ - static_cast<uint32_t>(block_start_)}, final_block);
  StartBlock();
  block_start_ = strstart_;
  after_flat_stretch_ = true;
  if (final_block) {
    writer_.Flush();
    compressed_bits_ += 7;
    final_sent_ = true;
  }
  return writer_.failed() ? Stretch::kFailed : Stretch::kStored;
}

void DeflateCore::SendTreeDescription(int lit_codes, int dist_codes, int bl_codes) noexcept {
  const Trees& t = *trees_;
  writer_.SendBits(static_cast<uint32_t>(lit_codes - (kLiteralCount + 1)), 5);
  writer_.SendBits(static_cast<uint32_t>(dist_codes - 1), 5);
  writer_.SendBits(static_cast<uint32_t>(bl_codes - 4), 4);
  for (int rank = 0; rank < bl_codes; ++rank) {
    writer_.SendBits(t.bl.len[kCodeLengthOrder[static_cast<size_t>(rank)]], 3);
  }
  const auto send = [this, &t](int symbol, uint32_t extra, int extra_bits) {
    SendCode(t.bl, symbol);
    if (extra_bits != 0) writer_.SendBits(extra, extra_bits);
  };
  ForEachCodeLengthSymbol(t.lit.len.data(), lit_codes - 1, send);
  ForEachCodeLengthSymbol(t.dist.len.data(), dist_codes - 1, send);
}

void DeflateCore::SendSymbols(const uint16_t* lit_code, const uint8_t* lit_len,
                              const uint16_t* dist_code, const uint8_t* dist_len) noexcept {
  uint32_t dx = 0;
  for (uint32_t i = 0; i < last_lit_; ++i) {
    const uint32_t lc = lit_buf_[i];
    if (((flag_buf_[i >> 3] >> (i & 7)) & 1) == 0) {
      writer_.SendBits(lit_code[lc], lit_len[lc]);
      continue;
    }
    const auto code = static_cast<size_t>(LengthCode(lc));
    const size_t symbol = kLiteralCount + 1 + code;
    writer_.SendBits(lit_code[symbol], lit_len[symbol]);
    if (const int extra = kLengthExtraBits[code]; extra != 0) {
      writer_.SendBits(lc - kLengthBase[code], extra);
    }
    const uint32_t dist = dist_buf_[dx++];
    const auto dcode = static_cast<size_t>(DistanceCode(dist));
    writer_.SendBits(dist_code[dcode], dist_len[dcode]);
    if (const int extra = kDistanceExtraBits[dcode]; extra != 0) {
      writer_.SendBits(dist - kDistanceBase[dcode], extra);
    }
  }
  writer_.SendBits(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
}

}  // namespace kvarc::deflate
