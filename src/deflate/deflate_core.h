// The deflate compressor proper: a 64 KB window with hash chains, lazy or
// greedy match selection, blocks of a bounded number of symbols, and the
// choice of raw, stored, fixed-code or dynamic-code output for each block.
//
// The core is shared by the ZIP encoder (DeflateEncoder) and the cabinet
// side's MSZIP blocks. Everything that differs between them comes in through
// DeflateTuning (the match finder's effort), DeflateFraming (block size rules
// and the raw fallback), the input (refilled from a DeflateInput, or all
// present in the window) and the DeflateOutput that takes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/bit_writer.h"
#include "deflate/deflate_stream.h"
#include "deflate/deflate_tables.h"
#include "deflate/deflate_trees.h"

namespace kvarc::deflate {

inline constexpr uint32_t kWindowSize = 32768;                   // farthest back-reference
inline constexpr uint32_t kWindowMask = kWindowSize - 1;
inline constexpr uint32_t kWindowBytes = 2 * kWindowSize;        // history plus read-ahead
inline constexpr uint32_t kHashBits = 15;
inline constexpr uint32_t kHashSize = 1u << kHashBits;
inline constexpr uint32_t kHashMask = kHashSize - 1;
inline constexpr uint32_t kHashShift = 5;  // three shifts move a byte out of the hash
static_assert(kHashShift * kMinMatch >= kHashBits);
// The window is refilled whenever fewer bytes than this lie ahead, so that a
// full-length match and the hash's look at the next bytes always find data.
inline constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;
inline constexpr uint32_t kMaxDistance = kWindowSize - kMinLookahead;  // 32506
// A 3-byte match farther back than this costs more than its three literals.
inline constexpr uint32_t kTooFar = 4096;
// Zeroed bytes after the window. Near the end of the input a match is compared
// for its full 258 bytes before being cut to what is left, and the hash looks
// two bytes ahead; both reads stay inside this slack.
inline constexpr uint32_t kWindowSlack = kMaxMatch + 8;
// Early block ends are tested this often (in symbols).
inline constexpr uint32_t kEarlyEndInterval = 4096;

// How hard the match finder works: one row of the level table, or the cabinet
// side's settings.
struct DeflateTuning {
  uint16_t good_length;  // after a match this long, search a quarter of the chain
  uint16_t lazy_limit;   // lazy: no search after a match this long; greedy: longest match whose strings are hashed
  uint16_t nice_length;  // a match this long ends the search
  uint16_t chain_limit;  // most chain entries one search visits
  bool lazy;             // lazy evaluation, else greedy matching
};

// Block rules.
struct DeflateFraming {
  // Symbols one block can hold. A block ends at capacity - 1 symbols or at
  // capacity matches.
  uint32_t symbol_capacity;
  // Also end a block, every 4096 symbols, when it holds few matches and its
  // estimated size is below half its input.
  bool early_block_end;
  // A stream whose only block would not get smaller may be written raw.
  bool raw_fallback;
};

class DeflateCore {
 public:
  DeflateCore() noexcept = default;
  DeflateCore(const DeflateCore&) = delete;
  DeflateCore& operator=(const DeflateCore&) = delete;

  // Allocates the window, the hash chains and the symbol buffers for `framing`.
  // False when memory is short (nothing usable is left allocated then).
  bool Allocate(const DeflateFraming& framing) noexcept;
  bool allocated() const noexcept { return window_ != nullptr; }

  void SetTuning(const DeflateTuning& tuning) noexcept { tuning_ = tuning; }

  // Empties the bit writer and attaches the stream.
  void AttachOutput(DeflateOutput& out) noexcept {
    output_ = &out;
    writer_.Attach(out);
  }
  // Starts a stream: nothing counted as written, a fresh block.
  void ResetStream() noexcept;

  // Starts compressing `input` from window position 0: clears the hash heads
  // and the window, reads up to 64 KB and starts the running hash.
  void StartInput(DeflateInput& input) noexcept;

  // Window access for callers that place a block in the window themselves
  // (with no DeflateInput; the core then never refills).
  std::span<uint8_t> window() noexcept { return {window_.get(), kWindowBytes}; }
  void ClearHashHeads() noexcept;
  // Moves every hash head and link 32768 positions down; those that would
  // leave the window become empty.
  void SlideHashTables() noexcept;
  // The data to compress lies at window[position, position + count) and the
  // bytes before it serve as history; nothing more will come.
  void StartWindowData(uint32_t position, uint32_t count) noexcept;

  // Sends bits ahead of the first block (a framing signature).
  void SendBits(uint32_t value, int bits) noexcept { writer_.SendBits(value, bits); }

  // Compresses all input, ending with the final block, and flushes the output.
  // With an output failure it stops at the block where the failure was seen.
  DeflateOutcome Run() noexcept;

 private:
  uint32_t InsertString(uint32_t pos) noexcept {
    ins_h_ = ((ins_h_ << kHashShift) ^ window_[pos + kMinMatch - 1]) & kHashMask;
    const uint16_t candidate = head_[ins_h_];
    link_[pos & kWindowMask] = candidate;
    head_[ins_h_] = static_cast<uint16_t>(pos);
    return candidate;
  }
  // Inserts the string at pos only when all three of its bytes lie before
  // data_end. A string hashed with bytes that are not its own would sit in
  // a chain it does not belong to, and a search trusts the hash for a
  // candidate's third byte: where the window carries over to another block
  // (MSZIP history), the next block's matches would go wrong.
  uint32_t InsertWhole(uint32_t pos, uint32_t data_end) noexcept {
    return pos + kMinMatch <= data_end ? InsertString(pos) : 0;
  }
  void StartHash(uint32_t pos) noexcept {
    ins_h_ = ((uint32_t{window_[pos]} << kHashShift) ^ window_[pos + 1]) & kHashMask;
  }
  uint32_t LongestMatch(uint32_t candidate, uint32_t prev_length) noexcept;
  void FillWindow() noexcept;
  void RefillIfShort() noexcept {
    while (lookahead_ < kMinLookahead && !end_of_input_) FillWindow();
  }

  bool RecordLiteral(uint8_t literal) noexcept;
  bool RecordMatch(uint32_t distance, uint32_t length) noexcept;
  bool BlockFull() const noexcept;

  void RunLazy() noexcept;
  void RunGreedy() noexcept;
  // Ends the block at the current position. Answers false once the output failed.
  bool EndBlock(bool final_block) noexcept;
  void StartBlock() noexcept;
  void SendTreeDescription(int lit_codes, int dist_codes, int bl_codes) noexcept;
  void SendSymbols(const uint16_t* lit_code, const uint8_t* lit_len, const uint16_t* dist_code,
                   const uint8_t* dist_len) noexcept;
  void SendCode(const HuffmanTree& tree, int symbol) noexcept {
    writer_.SendBits(tree.code[static_cast<size_t>(symbol)], tree.len[static_cast<size_t>(symbol)]);
  }

  struct Trees {
    HuffmanTree lit;
    HuffmanTree dist;
    HuffmanTree bl;
  };

  DeflateTuning tuning_{};
  DeflateFraming framing_{};
  DeflateInput* input_ = nullptr;  // nullptr: everything is already in the window

  std::unique_ptr<uint8_t[]> window_;   // kWindowBytes + kWindowSlack
  std::unique_ptr<uint16_t[]> head_;    // kHashSize chain heads, window positions, 0 = none
  std::unique_ptr<uint16_t[]> link_;    // kWindowSize links, by position modulo 32768
  std::unique_ptr<uint8_t[]> lit_buf_;  // literal, or match length - 3
  std::unique_ptr<uint16_t[]> dist_buf_;  // distance - 1 of each match
  std::unique_ptr<uint8_t[]> flag_buf_;   // one bit per symbol, 1 = match
  std::unique_ptr<Trees> trees_;

  uint32_t strstart_ = 0;    // current position
  uint32_t lookahead_ = 0;   // valid bytes from strstart_ on
  uint32_t match_start_ = 0;
  int64_t block_start_ = 0;  // negative once the block's start has been slid out
  bool end_of_input_ = true;
  uint32_t ins_h_ = 0;

  uint32_t last_lit_ = 0;   // symbols in the block
  uint32_t last_dist_ = 0;  // matches in the block
  BlockCost cost_{};
  uint64_t compressed_bits_ = 0;  // whole stream so far
  bool raw_ = false;

  DeflateOutput* output_ = nullptr;
  BitWriter<HuffmanBitOrder::kLsbFirst> writer_;
};

}  // namespace kvarc::deflate
