// LzxDecoder: the cabinet decoder of compression method 3 (LZX: an LZ77
// window of 2^15 to 2^21 bytes, canonical Huffman codes for literals, match
// lengths and positions, three repeated offsets, optional translation of x86
// CALL instructions).
//
// A folder's LZX stream is cut into frames of 32768 uncompressed bytes (the
// folder's last frame may be shorter); each cabinet data block holds the
// compressed bytes of one frame, and the decoder is asked for exactly one
// frame at a time. Code lengths, repeated offsets, the window and the state of
// the LZX block being decoded carry over from frame to frame; an LZX block may
// span several frames, and a frame may hold the end of one block and the
// start of the next. Reset starts a new folder.
//
// LzxDecoder is pure: it works in a window its owner provides and never
// allocates. The cabinet reader drives it through the four operations of
// cab_decoder.h (LzxDecoderCreate and the others below), whose handle owns
// the decoder and its window; the input capacity is the maximum output plus
// kLzxInputMargin. Whatever the data says, it reads nothing outside the frame's
// bytes and writes nothing outside the window and the frame's output. After a
// failure it keeps failing until the next Reset.
//
//   std::vector<uint8_t> window(LzxDecoder::WindowSize(bits));
//   LzxDecoder lzx(bits, window);           // bits: 15 to 21
//   for each data block of the folder:
//     lzx.DecodeFrame(block_bytes, std::span(out, block_uncompressed_count));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cab/codec/cab_decoder.h"
#include "codec/huffman_table.h"
#include "codec/msb_bit_reader.h"

namespace kvarc {

inline constexpr uint32_t kLzxMinWindowBits = 15;
inline constexpr uint32_t kLzxMaxWindowBits = 21;
// Uncompressed bytes per frame (and so per cabinet data block).
inline constexpr uint32_t kLzxFrameSize = 32768;
// How far a frame's compressed bytes may exceed its uncompressed size (an
// uncompressed LZX block's header and repeated offsets, trees, padding).
inline constexpr uint32_t kLzxInputMargin = 6144;

// The number of position slots of a window (30 for 2^15 up to 50 for 2^21).
constexpr uint32_t LzxPositionSlots(uint32_t window_bits) {
  // Extra bits: 0 for slots 0 to 3, then two slots each of 1, 2, ... 16, then
  // 17 for every slot from 36 on.
  uint32_t slots = 4;
  uint64_t position = 4;
  const uint64_t window = uint64_t{1} << window_bits;
  while (position < window) {
    const uint32_t extra = slots < 36 ? (slots - 2) / 2 : 17;
    position += uint64_t{1} << extra;
    ++slots;
  }
  return slots;
}

class LzxDecoder {
 public:
  static constexpr bool IsWindowBits(uint32_t bits) {
    return bits >= kLzxMinWindowBits && bits <= kLzxMaxWindowBits;
  }
  static constexpr size_t WindowSize(uint32_t bits) { return size_t{1} << bits; }

  // window: WindowSize(window_bits) bytes that outlive the decoder (its
  // contents are cleared here). window_bits must satisfy IsWindowBits.
  LzxDecoder(uint32_t window_bits, std::span<uint8_t> window) noexcept;
  LzxDecoder(const LzxDecoder&) = delete;
  LzxDecoder& operator=(const LzxDecoder&) = delete;

  // Starts a new folder: code lengths 0, repeated offsets 1, window position
  // 0, a block header (after the translation header) needed next. The window
  // is zero-filled, so a reference to history before the folder's start
  // reads zeros, never an earlier folder's bytes.
  void Reset() noexcept;

  // Decodes the next frame: input holds the frame's compressed bytes, output
  // receives exactly output.size() bytes (at most kLzxFrameSize). False when
  // the frame cannot be decoded (and for every frame after that until Reset).
  bool DecodeFrame(std::span<const uint8_t> input, std::span<uint8_t> output) noexcept;

  bool failed() const noexcept { return failed_; }

 private:
  using Bits = MsbBitReader<MsbBitUnit::kLe16>;

  static constexpr size_t kMainSymbolsMax = 256 + 8 * 50;
  static constexpr size_t kLengthSymbols = 249;
  static constexpr size_t kAlignedSymbols = 8;
  static constexpr size_t kPretreeSymbols = 20;
  static constexpr unsigned kMainRootBits = 11;
  static constexpr unsigned kLengthRootBits = 8;
  static constexpr unsigned kAlignedRootBits = 7;  // aligned lengths are 3-bit fields: no code is longer
  static constexpr unsigned kPretreeRootBits = 8;

  enum class BlockType : uint8_t { kNone = 0, kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

  bool DecodeFrameBody(std::span<const uint8_t> input, uint32_t n);
  bool ReadBlockHeader(Bits& bits, std::span<const uint8_t> input, size_t& raw);
  bool ReadLengths(Bits& bits, std::span<uint8_t> lengths);
  bool BuildCode(std::span<const uint8_t> lengths, unsigned root_bits, std::span<HuffmanEntry> storage,
                 HuffmanTableView& view);
  static bool LengthCodesCommon(std::span<const uint8_t> main);
  template <bool kAlignedBlock, bool kLookAheadLength>
  bool DecodeCompressed(Bits& bits, uint32_t count);
  bool DecodeUncompressed(std::span<const uint8_t> input, size_t& raw, uint32_t count);
  void Translate(std::span<uint8_t> frame);
  bool Exhausted(const Bits& bits) const;

  uint8_t* window_;
  uint32_t window_size_;
  uint32_t window_mask_;
  uint32_t main_symbols_;
  uint32_t pos_ = 0;
  // Bytes of the window the folder may have changed, from its start (the
  // whole window once a frame has wrapped); Reset clears only these.
  uint32_t dirty_ = 0;
  uint32_t r0_ = 1, r1_ = 1, r2_ = 1;

  BlockType block_type_ = BlockType::kNone;
  uint32_t block_size_ = 0;
  uint32_t block_left_ = 0;
  bool header_needed_ = true;
  bool first_header_ = true;
  bool failed_ = false;
  // Whether the block's fast loop looks the length code up before it knows
  // that the match has one (LengthCodesCommon).
  bool look_ahead_length_ = false;
  uint32_t translation_size_ = 0;
  uint32_t translation_pos_ = 0;
  uint32_t frame_count_ = 0;
  // Bits of the current frame's input from where the bit reader last
  // started, in whole 16-bit words: a symbol may not start at or after them.
  uint64_t end_bits_ = 0;

  std::array<uint8_t, kMainSymbolsMax> main_lengths_{};
  std::array<uint8_t, kLengthSymbols> length_lengths_{};
  std::array<uint8_t, kAlignedSymbols> aligned_lengths_{};
  HuffmanTableView main_table_;
  HuffmanTableView length_table_;
  HuffmanTableView aligned_table_;
  std::array<HuffmanEntry, HuffmanTableBound(kMainSymbolsMax, kMainRootBits)> main_storage_{};
  std::array<HuffmanEntry, HuffmanTableBound(kLengthSymbols, kLengthRootBits)> length_storage_{};
  std::array<HuffmanEntry, size_t{1} << kAlignedRootBits> aligned_storage_{};
  std::array<HuffmanEntry, HuffmanTableBound(kPretreeSymbols, kPretreeRootBits)> pretree_storage_{};
};

// The cabinet decoder interface (cab_decoder.h) of method 3. Create refuses
// window bits outside 15 to 21 with kBadConfig, even when only the sizes are
// asked for, and allocates the handle and a zero-filled window of 2^bits
// bytes through the callbacks. Decode produces exactly output_count bytes
// (at most the maximum output) or fails.
CabDecodeResult LzxDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config, CabCallbacks& callbacks,
                                 uint32_t& input_capacity, CabDecoderHandle** handle);
CabDecodeResult LzxDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                 std::span<uint8_t> output, uint32_t& output_count);
CabDecodeResult LzxDecoderReset(CabDecoderHandle* handle);
CabDecodeResult LzxDecoderDestroy(CabDecoderHandle* handle);

}  // namespace kvarc
