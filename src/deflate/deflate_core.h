// The deflate compressor proper: a 64 KB window searched by the shared
// binary-tree match finder, lazy or greedy match selection, blocks of a bounded number of symbols, and the
// choice of raw, stored, fixed-code or dynamic-code output for each block.
//
// The core is shared by the ZIP encoder (DeflateEncoder) and the cabinet
// side's MSZIP blocks. Everything that differs between them comes in through
// DeflateTuning (the match finder's effort), DeflateFraming (block size rules
// and the raw fallback), the input (refilled from a DeflateInput, or all
// present in the window) and the DeflateOutput that takes the bytes.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/bit_writer.h"
#include "codec/match_finder.h"
#include "deflate/deflate_stream.h"
#include "deflate/deflate_tables.h"
#include "deflate/deflate_trees.h"

namespace kvarc::deflate {

inline constexpr uint32_t kWindowSize = 32768;                   // farthest back-reference
inline constexpr uint32_t kWindowMask = kWindowSize - 1;
inline constexpr uint32_t kWindowBytes = 2 * kWindowSize;        // history plus read-ahead
// The window is refilled whenever fewer bytes than this lie ahead, so that a
// full-length match and the hash's look at the next bytes always find data.
inline constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;
inline constexpr uint32_t kMaxDistance = kWindowSize - kMinLookahead;  // 32506
// A 3-byte match farther back than this costs more than its three literals.
inline constexpr uint32_t kTooFar = 4096;
// Zeroed bytes after the window (the match finder reads no byte past the
// data; the slack keeps a stray word load in bounds).
inline constexpr uint32_t kWindowSlack = 8;
// Early block ends are tested this often (in symbols).
inline constexpr uint32_t kEarlyEndInterval = 4096;
// A block start looks at the next bytes up to this many (and at least
// kFlatStretchMin of them): when their byte histogram is flat (an order-0
// entropy of kFlatEntropy bits a byte or more) and they hold no repeat of
// kFlatRepeat bytes, they go out as a stored block, with no trees built and
// their strings entered for longer matches only.
inline constexpr uint32_t kFlatStretchMax = 32768;
inline constexpr uint32_t kFlatStretchMin = 4096;
inline constexpr double kFlatEntropy = 7.95;
inline constexpr uint32_t kFlatRepeat = 16;

// How hard the match finder works: one row of the level table, or the cabinet
// side's settings.
struct DeflateTuning {
  uint16_t good_length;   // after a match this long, search a quarter as deep
  uint16_t lazy_limit;    // lazy: no search after a match this long; greedy: longest match whose strings are entered
  uint16_t nice_length;   // a match this long ends the search
  uint16_t search_depth;  // most tree nodes one search visits
  bool lazy;              // lazy evaluation, else greedy matching
};

// Block rules.
struct DeflateFraming {
  // Symbols one block can hold. A block ends at capacity - 1 symbols or at
  // capacity matches.
  uint32_t symbol_capacity;
  // Also end a block, every 4096 symbols, when it holds few matches and its
  // estimated size is below half its input.
  bool early_block_end;
  // A stream whose only block holds at most this many symbols and would not
  // get smaller may be written raw; 0: never.
  uint32_t raw_fallback_symbols;
};

class DeflateCore {
 public:
  DeflateCore() noexcept = default;
  DeflateCore(const DeflateCore&) = delete;
  DeflateCore& operator=(const DeflateCore&) = delete;

  // Allocates the window, the match finder and the symbol buffers for `framing`.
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

  // Starts compressing `input` from window position 0: empties the match
  // finder and the window and reads up to 64 KB.
  void StartInput(DeflateInput& input) noexcept;

  // Window access for callers that place a block in the window themselves
  // (with no DeflateInput; the core then never refills).
  std::span<uint8_t> window() noexcept { return {window_.get(), kWindowBytes}; }
  // Forgets every string of the window.
  void ForgetHistory() noexcept { finder_.Reset(); }
  // Moves every string of the match finder 32768 positions down; those that
  // would leave the window are forgotten.
  void SlideHistory() noexcept { finder_.Slide(kWindowSize); }
  // The data to compress lies at window[position, position + count) and the
  // bytes before it serve as history; nothing more will come.
  void StartWindowData(uint32_t position, uint32_t count) noexcept;

  // Sends bits ahead of the first block (a framing signature).
  void SendBits(uint32_t value, int bits) noexcept { writer_.SendBits(value, bits); }

  // Compresses all input, ending with the final block, and flushes the output.
  // With an output failure it stops at the block where the failure was seen.
  DeflateOutcome Run() noexcept;

  // Blocks ended through Huffman tree construction since Allocate (stored
  // blocks of flat stretches build none).
  uint64_t blocks_with_trees() const noexcept { return blocks_with_trees_; }

 private:
  // The match finder's limits at pos, whose data ends at data_end: no string
  // is compared past the data, so a string entered near the end of a block
  // stays correctly placed when the window carries over to the next block
  // (MSZIP history).
  MatchFinder::Limits LimitsAt(uint32_t pos, uint32_t data_end, uint32_t depth) const noexcept {
    return {std::min(kMaxMatch, data_end - pos), tuning_.nice_length, depth, kMaxDistance};
  }
  // The longest match at pos (its length 0 when shorter than 3 bytes, or, with
  // `too_far`, a 3-byte match farther back than kTooFar), entering the string.
  // After a match of good_length the search goes a quarter as deep.
  MatchFinder::Match FindAt(uint32_t pos, uint32_t data_end, uint32_t prev_length, bool too_far) noexcept;
  void InsertString(uint32_t pos, uint32_t data_end) noexcept {
    finder_.Insert(window_.get(), pos, LimitsAt(pos, data_end, tuning_.search_depth));
  }
  void FillWindow() noexcept;
  void RefillIfShort() noexcept {
    while (lookahead_ < kMinLookahead && !end_of_input_) FillWindow();
  }
  // At a block start: while the bytes ahead form a flat stretch with few
  // matches, sends them as stored blocks (final when they end the input).
  // False once the output failed.
  bool StoreFlatStretches() noexcept;
  enum class Stretch { kStored, kParsed, kFailed };  // kParsed: a block goes on from strstart_
  Stretch StoreFlatStretch() noexcept;
  // Whether the byte histogram of `bytes` is flat (see kFlatEntropy).
  static bool Flat(std::span<const uint8_t> bytes) noexcept;
  void SendStoredBlock(std::span<const uint8_t> bytes, bool final_block) noexcept;

  bool RecordLiteral(uint8_t literal) noexcept;
  // Records the literal at strstart_ and steps over it, ending the block when
  // it is full. False once the output failed.
  bool EmitLiteral() noexcept;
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
  MatchFinder finder_;
  std::unique_ptr<uint8_t[]> lit_buf_;  // literal, or match length - 3
  std::unique_ptr<uint16_t[]> dist_buf_;  // distance - 1 of each match
  std::unique_ptr<uint8_t[]> flag_buf_;   // one bit per symbol, 1 = match
  std::unique_ptr<Trees> trees_;

  uint32_t strstart_ = 0;    // current position
  uint32_t lookahead_ = 0;   // valid bytes from strstart_ on
  uint32_t inserted_end_ = 0;  // the strings before this position are in the match finder
  int64_t block_start_ = 0;  // negative once the block's start has been slid out
  bool end_of_input_ = true;

  uint32_t last_lit_ = 0;   // symbols in the block
  uint32_t last_dist_ = 0;  // matches in the block
  BlockCost cost_{};
  uint64_t compressed_bits_ = 0;  // whole stream so far
  bool raw_ = false;
  bool final_sent_ = false;  // the final block went out as a stored flat stretch
  bool after_flat_stretch_ = false;  // the last block was a stored flat stretch
  uint64_t blocks_with_trees_ = 0;

  DeflateOutput* output_ = nullptr;
  BitWriter<HuffmanBitOrder::kLsbFirst> writer_;
};

}  // namespace kvarc::deflate
