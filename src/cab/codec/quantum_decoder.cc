#include "cab/codec/quantum_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/msb_bit_reader.h"
#include "codec/window_copy.h"

#if defined(__SSE2__)
#define KVARC_QUANTUM_SSE2 1
#include <emmintrin.h>
#endif

namespace kvarc {
namespace {

// ---- Length and position slots ---------------------------------------------
//
// A slot stands for a base and a number of plain bits added to it; each
// slot's base is the previous base plus 2 to the power of the previous slot's
// extra bits.

constexpr unsigned kLengthSlots = 27;
constexpr unsigned kPositionSlots = 42;

// Lengths: six slots of no extra bits, four each of 1 to 5, and a last one of
// none (bases 0 to 254); a longer match is its slot's length plus 5.
constexpr std::array<uint8_t, kLengthSlots> kLengthExtra = [] {
  std::array<uint8_t, kLengthSlots> extra{};
  for (unsigned i = 6; i + 1 < kLengthSlots; ++i) extra[i] = static_cast<uint8_t>(1 + (i - 6) / 4);
  return extra;
}();
// Positions: four slots of no extra bits, then two each of 1 to 19 (bases 0
// to 1572864); a match's distance is its position plus 1.
constexpr std::array<uint8_t, kPositionSlots> kPositionExtra = [] {
  std::array<uint8_t, kPositionSlots> extra{};
  for (unsigned i = 4; i < kPositionSlots; ++i) extra[i] = static_cast<uint8_t>((i - 2) / 2);
  return extra;
}();

template <size_t N>
constexpr std::array<uint32_t, N> SlotBases(const std::array<uint8_t, N>& extra) {
  std::array<uint32_t, N> base{};
  for (size_t i = 1; i < N; ++i) base[i] = base[i - 1] + (uint32_t{1} << extra[i - 1]);
  return base;
}
constexpr std::array<uint32_t, kLengthSlots> kLengthBase = SlotBases(kLengthExtra);
constexpr std::array<uint32_t, kPositionSlots> kPositionBase = SlotBases(kPositionExtra);

static_assert(kLengthBase[26] == 254 && kLengthBase[7] == 8 && kLengthExtra[25] == 5);
static_assert(kPositionBase[7] == 12 && kPositionBase[41] == 1572864 && kPositionExtra[41] == 19);

constexpr uint32_t kShortMatchLength = 3;  // selector 4
constexpr uint32_t kMediumMatchLength = 4;  // selector 5
constexpr uint32_t kLongMatchMinLength = 5;  // selector 6: the length slot's value plus this

// The position models of 3- and 4-byte matches cover the slots whose bases
// lie below 2^12 and 2^18, and below the window's size.
constexpr uint32_t kShortMatchReachBits = 12;
constexpr uint32_t kMediumMatchReachBits = 18;

// The number of position slots whose bases lie below 2^bits: two for each bit
// (slots 2k and 2k + 1 start at 2^k and 3 * 2^(k-1)).
constexpr unsigned SlotsBelow(uint32_t bits) { return 2 * bits; }
static_assert(kPositionBase[SlotsBelow(kShortMatchReachBits) - 1] < (1u << kShortMatchReachBits) &&
              kPositionBase[SlotsBelow(kShortMatchReachBits)] == 1u << kShortMatchReachBits);
static_assert(kPositionBase[SlotsBelow(kMediumMatchReachBits)] == 1u << kMediumMatchReachBits);
// The largest distance a window's models can state, the last slot's base
// plus its extra bits plus 1, is the window's size: no match reaches further
// back than the window holds.
constexpr bool DistancesFitWindows() {
  for (uint32_t bits = 1; bits <= kQuantumMaxWindowBits; ++bits) {
    const unsigned last = SlotsBelow(bits) - 1;
    if (kPositionBase[last] + (uint32_t{1} << kPositionExtra[last]) != uint32_t{1} << bits) return false;
  }
  return true;
}
static_assert(DistancesFitWindows());

// ---- Adaptive models -----------------------------------------------------------
//
// A model of n symbols keeps n + 1 cumulative frequencies, strictly
// decreasing to 0 in the last, and a symbol for each of the first n; entry i
// stands for the frequencies from its own cumulative frequency down to the
// next entry's. The cumulative frequencies past the last stay 0, so that a
// search and an update can run over a fixed span of entries, whole vectors
// at a time, without a loop that stops at the model's end.

constexpr unsigned kMaxModelSymbols = 64;
constexpr uint16_t kFrequencyStep = 8;      // added for every symbol decoded
constexpr uint16_t kFrequencyLimit = 3800;  // a larger total makes the model rescale
constexpr uint16_t kFirstReorder = 4;       // rescales after a reset until the first reorder
constexpr uint16_t kReorderInterval = 50;   // rescales from one reorder to the next
// The spans searched and updated: multiples of 8 entries (a 16-byte
// vector), at least a model's symbol entries.
constexpr unsigned kSpanUnit = 8;
constexpr unsigned kMaxSpan = kMaxModelSymbols;

// A division by the total as a multiplication: with m = ceil(2^40 / t), e =
// m * t - 2^40 < t, and x = q * t + r (r < t), x * m / 2^40 = q + (r + x * e /
// 2^40) / t, whose floor is q while x * e < 2^40. The coder divides x =
// frequency * range, at most t * 2^16, so t * t * 2^16 <= 2^40 holds for
// every total up to 2^12, and x * m (formed as frequency * (range * m))
// stays below 2^57. A model's total never
// passes kFrequencyLimit + kFrequencyStep before it is rescaled, and a
// rescale at least halves it.
constexpr unsigned kReciprocalBits = 40;
static_assert(kFrequencyLimit + kFrequencyStep <= 1u << 12);
constexpr uint64_t Reciprocal(uint32_t total) {
  return ((uint64_t{1} << kReciprocalBits) + total - 1) / total;
}
constexpr bool ReciprocalsExact() {
  for (uint32_t t : {1u, 7u, 999u, 3800u, 4096u}) {
    const uint64_t m = Reciprocal(t);
    for (uint32_t f : {0u, 1u, t / 2, t - 1, t}) {
      for (uint32_t r : {1u, 16385u, 65535u, 65536u}) {
        if ((f * (r * m)) >> kReciprocalBits != f * r / t) return false;
      }
    }
  }
  return true;
}
static_assert(ReciprocalsExact());

constexpr unsigned SpanOf(unsigned symbols) { return (symbols + kSpanUnit - 1) / kSpanUnit * kSpanUnit; }

struct Model {
  uint16_t symbols = 0;
  uint16_t countdown = 0;  // rescales until the next reorder
  // Entries 0 to n, zeros after them up to the widest span's end and the
  // entry after it (a last symbol's next entry).
  alignas(16) std::array<uint16_t, kMaxSpan + kSpanUnit> cumulative{};
  std::array<uint8_t, kMaxModelSymbols> symbol{};
  uint64_t reciprocal = 0;  // of the total (cumulative[0])

  void Reset(unsigned n) {
    symbols = static_cast<uint16_t>(n);
    countdown = kFirstReorder;
    cumulative.fill(0);
    for (unsigned i = 0; i <= n; ++i) cumulative[i] = static_cast<uint16_t>(n - i);
    for (unsigned i = 0; i < n; ++i) symbol[i] = static_cast<uint8_t>(i);
    reciprocal = Reciprocal(cumulative[0]);
  }

  // The entry whose share holds value (below the total): the number of
  // entries after the first whose cumulative frequency exceeds it. kSpan
  // covers entries 0 to n - 1; those after hold 0, which no value is below.
  // The search reads the same aligned vectors that the update writes, so
  // that the next search of the model takes them straight from the stores.
  template <unsigned kSpan>
  [[gnu::always_inline]] unsigned Find(uint32_t value) const {
#if KVARC_QUANTUM_SSE2
    // A bit for each entry above the value (signed compares: every
    // frequency and value is below 2^15); they form a run from entry 0.
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(value));
    const auto* c = reinterpret_cast<const __m128i*>(cumulative.data());
    uint64_t above = 0;
    for (unsigned k = 0; k < kSpan / kSpanUnit; k += 2) {
      const __m128i first = _mm_cmpgt_epi16(_mm_load_si128(c + k), v);
      const __m128i second = k + 1 < kSpan / kSpanUnit ? _mm_cmpgt_epi16(_mm_load_si128(c + k + 1), v)
                                                        : _mm_setzero_si128();
      above |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(first, second)))}
               << (k * kSpanUnit);
    }
    return static_cast<unsigned>(std::countr_one(above)) - 1;  // entry 0, the total, is above every value
#else
    const auto v = static_cast<uint16_t>(value);
    unsigned above = 0;
    for (unsigned j = 0; j < kSpan; ++j) above += cumulative[j] > v;
    return above - 1;  // entry 0, the total, is above every value
#endif
  }

  // Entry i was decoded: kFrequencyStep more for it, and so for the
  // cumulative frequencies of every entry up to it (i < kSpan); past the
  // limit, a rescale. Then the reciprocal of the new total.
  template <unsigned kSpan>
  [[gnu::always_inline]] void Update(unsigned i) {
#if KVARC_QUANTUM_SSE2
    const __m128i last = _mm_set1_epi16(static_cast<int16_t>(i));
    const __m128i step = _mm_set1_epi16(kFrequencyStep);
    auto* c = reinterpret_cast<__m128i*>(cumulative.data());
    for (unsigned k = 0; k < kSpan / kSpanUnit; ++k) {
      const __m128i index = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                          _mm_set1_epi16(static_cast<int16_t>(k * kSpanUnit)));
      const __m128i add = _mm_andnot_si128(_mm_cmpgt_epi16(index, last), step);
      _mm_store_si128(c + k, _mm_add_epi16(_mm_load_si128(c + k), add));
    }
#else
    for (unsigned j = 0; j < kSpan; ++j) {
      cumulative[j] = static_cast<uint16_t>(cumulative[j] + (j <= i ? kFrequencyStep : 0));
    }
#endif
    if (cumulative[0] > kFrequencyLimit) Rescale();
    reciprocal = Reciprocal(cumulative[0]);
  }

  // frequency * range / total, for a frequency up to the total and a range
  // up to 2^16, by the reciprocal instead of a division: scaled_range is
  // range * reciprocal (below 2^54), which the coder forms before it knows
  // the frequency.
  static uint32_t Scale(uint32_t frequency, uint64_t scaled_range) {
    return static_cast<uint32_t>((frequency * scaled_range) >> kReciprocalBits);
  }

  // After the total passed kFrequencyLimit: halve the frequencies, and every
  // so often also sort the symbols by frequency, highest first.
  [[gnu::noinline]] void Rescale() {
    uint16_t* const c = cumulative.data();
    const unsigned n = symbols;
    if (--countdown != 0) {
      for (unsigned i = n; i-- > 0;) {
        c[i] = static_cast<uint16_t>(c[i] >> 1);
        if (c[i] <= c[i + 1]) c[i] = static_cast<uint16_t>(c[i + 1] + 1);
      }
      return;
    }
    countdown = kReorderInterval;
    for (unsigned i = 0; i < n; ++i) c[i] = static_cast<uint16_t>((c[i] - c[i + 1] + 1) >> 1);
    // A selection sort that swaps whenever a later entry is more frequent:
    // the order of equal frequencies that results is part of the format.
    for (unsigned i = 0; i + 1 < n; ++i) {
      for (unsigned j = i + 1; j < n; ++j) {
        if (c[j] > c[i]) {
          std::swap(c[i], c[j]);
          std::swap(symbol[i], symbol[j]);
        }
      }
    }
    for (unsigned i = n; i-- > 0;) c[i] = static_cast<uint16_t>(c[i] + c[i + 1]);
  }
};

constexpr unsigned kLiteralModels = 4;
constexpr unsigned kLiteralSymbols = 64;
constexpr unsigned kSelectorSymbols = 7;

// The spans of the models, each as wide as its largest size needs.
constexpr unsigned kSelectorSpan = SpanOf(kSelectorSymbols);
constexpr unsigned kLiteralSpan = SpanOf(kLiteralSymbols);
constexpr unsigned kLengthSpan = SpanOf(kLengthSlots);
constexpr unsigned kShortPositionSpan = SpanOf(2 * kShortMatchReachBits);
constexpr unsigned kMediumPositionSpan = SpanOf(2 * kMediumMatchReachBits);
constexpr unsigned kLongPositionSpan = SpanOf(kPositionSlots);
static_assert(kLiteralSpan <= kMaxSpan && kLongPositionSpan <= kMaxSpan);

struct Models {
  Model selector;  // 0-3 a literal of that model, 4 and 5 a 3- and 4-byte match, 6 a longer one
  std::array<Model, kLiteralModels> literal;
  Model length;
  Model short_position;   // 3-byte matches
  Model medium_position;  // 4-byte matches
  Model long_position;    // longer matches

  void Reset(uint32_t window_bits) {
    selector.Reset(kSelectorSymbols);
    for (Model& m : literal) m.Reset(kLiteralSymbols);
    length.Reset(kLengthSlots);
    short_position.Reset(SlotsBelow(std::min(kShortMatchReachBits, window_bits)));
    medium_position.Reset(SlotsBelow(std::min(kMediumMatchReachBits, window_bits)));
    long_position.Reset(SlotsBelow(window_bits));
  }
};
static_assert(SlotsBelow(kQuantumMaxWindowBits) == kPositionSlots);

// ---- The arithmetic decoder ------------------------------------------------------
//
// Low, high and code are 16-bit values; the code is the 16 bits of the stream
// from the current position on. A symbol narrows [low, high] to its share of
// the model's total; then equal top bits of low and high, and the near-
// underflow state (low 01..., high 10...), are shifted out, a stream bit
// entering the code each time. The plain bits of lengths and positions are
// read from the same stream, after the bits the code holds.
//
// The shifts of one renormalisation are taken together. Each shift doubles
// high - low (plus the 1 entering high) and code - low (plus the bit
// entering the code), whichever kind it is; low itself doubles, and a shift
// out of the near-underflow state (low - 0x4000 doubled) then also has its
// top bit flipped. The kinds come in order: first the equal top bits, as
// many as low and high share, then the near-underflow shifts, as many as the
// bits after the first differing one where low has a 1 and high a 0; after
// those the two differ in the top bit and high - low is above 0x4000, so
// nothing more is shifted. Only the last shift's flip survives in low.
//
// kFast: the decoder holds at least kFastInputMargin unfetched input bytes
// at the start of every item, so its bit reader loads whole words without
// checking for the end.

// The fast loop loads a word before every read, whether or not the bits
// held would do, so that no branch waits on how many were taken. An item
// takes at most three symbols (16 bits each at most) and 24 plain bits, 72
// bits; with up to 63 held after a load, the reader has then fetched at most
// (72 + 63) / 8 = 17 bytes more than at the item's start, and a load reads 8.
constexpr size_t kFastInputMargin = 32;

class ArithmeticDecoder {
 public:
  explicit ArithmeticDecoder(std::span<const uint8_t> frame) : bits_(frame) { code_ = bits_.Read(16); }

  // Reading beyond the frame, or a coder state no stream reaches, fails the
  // frame; the symbol answered then is still one of the model's.
  bool ok() const { return !broken_ && !bits_.past_end(); }
  bool fast() const { return bits_.unfetched_bytes() >= kFastInputMargin; }

  template <bool kFast>
  [[gnu::always_inline]] uint32_t Plain(unsigned count) {
    return Take<kFast>(count);
  }

  // Inlined into the item loop, so that the coder's state stays in
  // registers there.
  template <unsigned kSpan, bool kFast>
  [[gnu::always_inline]] unsigned Decode(Model& model) {
    const uint32_t total = model.cumulative[0];
    // The coder keeps low <= code <= high, and after renormalising
    // high - low + 1 > 16384, far above any total: each symbol's share is
    // never empty. Checked all the same, so that no state reaches an index
    // outside the model.
    if (code_ < low_ || code_ > high_) return Broken();
    const uint32_t range = high_ - low_ + 1;
    const uint32_t value = ((code_ - low_ + 1) * total - 1) / range;
    if (value >= total) return Broken();
    const uint64_t scaled_range = range * model.reciprocal;
    // The first entry, after a reorder the most frequent symbol, without the
    // search: a branch that, where it is well predicted, does not wait for it.
    const unsigned i = value >= model.cumulative[1] ? 0 : model.Find<kSpan>(value);
    const uint32_t high = low_ + Model::Scale(model.cumulative[i], scaled_range) - 1;
    const uint32_t low = low_ + Model::Scale(model.cumulative[i + 1], scaled_range);
    if (high < low) return Broken();
    const unsigned symbol = model.symbol[i];

    // Equal top bits, then near-underflow shifts (see above).
    const auto equal = static_cast<unsigned>(std::countl_zero(static_cast<uint16_t>(low ^ high)));
    const uint32_t low_after_equal = (low << equal) & 0xFFFF;
    const uint32_t high_after_equal = ((high << equal) | ((uint32_t{1} << equal) - 1)) & 0xFFFF;
    const auto underflow = static_cast<unsigned>(
        std::countl_one(static_cast<uint16_t>((low_after_equal & ~high_after_equal) << 1)));
    const unsigned shifts = equal + underflow;
    const uint32_t new_low = ((low << shifts) & 0xFFFF) ^ (underflow != 0 ? 0x8000u : 0u);
    high_ = new_low + ((high - low + 1) << shifts) - 1;
    code_ = new_low + ((code_ - low) << shifts) + Take<kFast>(shifts);
    low_ = new_low;

    model.Update<kSpan>(i);
    return symbol;
  }

 private:
  template <bool kFast>
  [[gnu::always_inline]] uint32_t Take(unsigned count) {
    if constexpr (kFast) {
      bits_.RefillWhole();
    } else {
      bits_.Ensure(count);
    }
    const uint32_t v = bits_.PeekHeld(count);
    bits_.DropHeld(count);
    return v;
  }

  unsigned Broken() {
    broken_ = true;
    return 0;
  }

  MsbBitReader<MsbBitUnit::kByte> bits_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFF;
  uint32_t code_ = 0;
  bool broken_ = false;
};

// ---- Spill paging ------------------------------------------------------------------
//
// The window as pages of the spill file, with a buffer per page in memory at
// most. A page is read from the file when it was written there since the
// reset, and starts as zeros otherwise; a buffer is written back only when it
// was written to. The buffer of the page being written is never evicted, so
// a copy needs only one more buffer for its source.

constexpr uint32_t kMaxPages = (uint32_t{1} << kQuantumMaxWindowBits) / kQuantumPageSize;

struct PageBuffer {
  int32_t page = -1;  // -1: none
  bool dirty = false;
  uint64_t last_use = 0;  // 0: empty, evicted first
  std::array<uint8_t, kQuantumPageSize> data;
};

class SpillPaging {
 public:
  SpillPaging(CabCallbacks& callbacks, int32_t file, uint32_t window_size) noexcept
      : callbacks_(callbacks), file_(file),
        page_size_(std::min(window_size, kQuantumPageSize)),
        page_count_(window_size / page_size_) {
    Clear();
  }
  ~SpillPaging() {
    for (uint32_t i = 0; i < buffer_count_; ++i) CabDelete(callbacks_, buffers_[i]);
    callbacks_.Close(file_);
  }
  SpillPaging(const SpillPaging&) = delete;
  SpillPaging& operator=(const SpillPaging&) = delete;

  // Allocates buffers up to one per page (at least kQuantumMinPageBuffers);
  // false when fewer than kQuantumMinPageBuffers could be had.
  bool AllocateBuffers() noexcept {
    const uint32_t wanted = std::max(page_count_, kQuantumMinPageBuffers);
    while (buffer_count_ < wanted) {
      PageBuffer* b = CabNew<PageBuffer>(callbacks_);
      if (!b) break;
      buffers_[buffer_count_++] = b;
    }
    return buffer_count_ >= kQuantumMinPageBuffers;
  }

  // Every page empty and not on the file; the failure cleared.
  void Clear() {
    for (uint32_t i = 0; i < buffer_count_; ++i) {
      buffers_[i]->page = -1;
      buffers_[i]->dirty = false;
      buffers_[i]->last_use = 0;
    }
    slot_of_page_.fill(-1);
    on_file_.fill(false);
    output_ = nullptr;
    clock_ = 0;
    failed_ = false;
  }

  bool failed() const { return failed_; }
  uint32_t page_size() const { return page_size_; }

  // The buffer of the page holding window position pos, to write at pos
  // (nullptr after a failure).
  PageBuffer* OutputFor(uint32_t pos) {
    if (!output_ && !failed_) output_ = Fetch(pos / page_size_, true);
    return output_;
  }
  // The next write lies in the following page.
  void OutputPageFull() { output_ = nullptr; }
  // The buffer of the page holding pos, to read (nullptr after a failure).
  PageBuffer* SourceFor(uint32_t pos) { return failed_ ? nullptr : Fetch(pos / page_size_, false); }

 private:
  PageBuffer* Fetch(uint32_t page, bool write) {
    if (slot_of_page_[page] >= 0) {
      PageBuffer* b = buffers_[static_cast<uint32_t>(slot_of_page_[page])];
      b->last_use = ++clock_;
      b->dirty = b->dirty || write;
      return b;
    }
    uint32_t victim = buffer_count_;
    for (uint32_t i = 0; i < buffer_count_; ++i) {
      if (buffers_[i] == output_) continue;
      if (victim == buffer_count_ || buffers_[i]->last_use < buffers_[victim]->last_use) victim = i;
    }
    PageBuffer* b = buffers_[victim];
    if (b->page >= 0) {
      const auto old = static_cast<uint32_t>(b->page);
      slot_of_page_[old] = -1;
      b->page = -1;
      if (b->dirty) {
        if (!Transfer(old, b, true)) return Fail();
        on_file_[old] = true;
      }
    }
    if (on_file_[page]) {
      if (!Transfer(page, b, false)) return Fail();
    } else {
      std::memset(b->data.data(), 0, page_size_);
    }
    b->page = static_cast<int32_t>(page);
    b->dirty = write;
    b->last_use = ++clock_;
    slot_of_page_[page] = static_cast<int16_t>(victim);
    return b;
  }

  // Writes the buffer to the page's place in the file, or reads it from there.
  bool Transfer(uint32_t page, PageBuffer* b, bool write) {
    const int64_t at = int64_t{page} * page_size_;
    if (callbacks_.Seek(file_, at, kCabSeekBegin) != at) return false;
    const std::span<uint8_t> bytes(b->data.data(), page_size_);
    const int32_t done = write ? callbacks_.Write(file_, bytes) : callbacks_.Read(file_, bytes);
    return done == static_cast<int32_t>(page_size_);
  }

  PageBuffer* Fail() {
    failed_ = true;
    return nullptr;
  }

  CabCallbacks& callbacks_;
  int32_t file_;
  uint32_t page_size_;   // the page size, or the whole window when it is smaller
  uint32_t page_count_;  // pages of the window
  uint32_t buffer_count_ = 0;
  std::array<PageBuffer*, std::max(kMaxPages, kQuantumMinPageBuffers)> buffers_{};
  std::array<int16_t, kMaxPages> slot_of_page_{};  // the page's buffer, or -1
  std::array<bool, kMaxPages> on_file_{};
  PageBuffer* output_ = nullptr;  // the buffer of the page being written, or nullptr
  uint64_t clock_ = 0;
  bool failed_ = false;
};

// ---- The decoder state ---------------------------------------------------------------

struct QuantumState final : CabDecoderHandle {
  static constexpr uint32_t kTag = CabDecoderTag("QDIC");

  QuantumState(CabCallbacks& c, uint32_t max, const CabDecoderConfig& config) noexcept
      : callbacks(c), max_output(max), window_bits(config.window_bits),
        window_size(uint32_t{1} << config.window_bits), processor_type(config.processor_type), window(c) {
    tag = kTag;
  }
  ~QuantumState() { CabDelete(callbacks, paging); }
  QuantumState(const QuantumState&) = delete;
  QuantumState& operator=(const QuantumState&) = delete;

  CabCallbacks& callbacks;
  uint32_t max_output;
  uint32_t window_bits;
  uint32_t window_size;
  int32_t processor_type;  // kept, never acted on
  bool failed = false;     // sticky until the next reset
  uint32_t position = 0;   // bytes decoded since the reset, modulo the window's size
  Models models;
  CabBuffer window;               // the window in memory, or empty when it is paged
  SpillPaging* paging = nullptr;  // the window in the spill file
};

// The window in memory. The windows are small values that a frame's
// decoding copies into locals and hands back its position at the end.
class MemoryWindow {
 public:
  explicit MemoryWindow(QuantumState& s) : window_(s.window.span()), pos_(s.position), mask_(s.window_size - 1) {}

  bool failed() const { return false; }
  uint32_t position() const { return pos_; }

  void Literal(uint8_t byte, uint8_t* out) {
    window_[pos_] = byte;
    *out = byte;
    pos_ = (pos_ + 1) & mask_;
  }

  void Copy(uint32_t distance, uint32_t length, uint8_t* out) {
    const uint32_t from = (pos_ - distance) & mask_;
    if (std::max(pos_, from) + length <= mask_ + 1) {
      // Neither side reaches the window's end (nearly every match): a byte
      // at a time, as the format defines a copy, which for matches this
      // short beats two block copies.
      uint8_t* const w = window_.data();
      for (uint32_t i = 0; i < length; ++i) out[i] = w[pos_ + i] = w[from + i];
      pos_ = (pos_ + length) & mask_;
      return;
    }
    while (length > 0) {
      const uint32_t piece = CopyWindowPiece(window_, pos_, distance, length, mask_ + 1, false);
      std::memcpy(out, window_.data() + pos_, piece);
      out += piece;
      length -= piece;
      pos_ = (pos_ + piece) & mask_;
    }
  }

 private:
  std::span<uint8_t> window_;
  uint32_t pos_;
  uint32_t mask_;
};

// The window in the spill file.
class PagedWindow {
 public:
  explicit PagedWindow(QuantumState& s)
      : paging_(s.paging), pos_(s.position), mask_(s.window_size - 1), page_mask_(paging_->page_size() - 1) {}

  bool failed() const { return paging_->failed(); }
  uint32_t position() const { return pos_; }

  void Literal(uint8_t byte, uint8_t* out) {
    PageBuffer* page = paging_->OutputFor(pos_);
    if (!page) return;
    page->data[pos_ & page_mask_] = byte;
    *out = byte;
    Advance(1);
  }

  void Copy(uint32_t distance, uint32_t length, uint8_t* out) {
    uint32_t from = (pos_ - distance) & mask_;
    while (length > 0) {
      PageBuffer* to_page = paging_->OutputFor(pos_);
      PageBuffer* from_page = to_page ? paging_->SourceFor(from) : nullptr;
      if (!from_page) return;
      const uint32_t to = pos_ & page_mask_;
      const uint32_t from_offset = from & page_mask_;
      uint32_t piece;
      if (from_page == to_page) {
        piece = CopyWindowPiece(std::span<uint8_t>(to_page->data.data(), page_mask_ + 1), to,
                                (to - from_offset) & page_mask_, length, page_mask_ + 1, false);
      } else {
        piece = std::min({length, page_mask_ + 1 - to, page_mask_ + 1 - from_offset});
        std::memcpy(to_page->data.data() + to, from_page->data.data() + from_offset, piece);
      }
      std::memcpy(out, to_page->data.data() + to, piece);
      out += piece;
      length -= piece;
      from = (from + piece) & mask_;
      Advance(piece);
    }
  }

 private:
  void Advance(uint32_t n) {
    pos_ = (pos_ + n) & mask_;
    if ((pos_ & page_mask_) == 0) paging_->OutputPageFull();
  }

  SpillPaging* paging_;
  uint32_t pos_;
  uint32_t mask_;
  uint32_t page_mask_;
};

// Decodes items while output is left and the frame holds, and, with kFast,
// while the coder holds its margin of input; false after a match beyond the
// frame's end.
template <bool kFast, class Window>
bool DecodeItems(Models& models, ArithmeticDecoder& coder, Window& window, uint8_t*& out, uint32_t& left) {
  while (left > 0 && coder.ok() && !window.failed() && (!kFast || coder.fast())) {
    const unsigned selector = coder.Decode<kSelectorSpan, kFast>(models.selector);
    if (selector < kLiteralModels) {
      const unsigned symbol = coder.Decode<kLiteralSpan, kFast>(models.literal[selector]);
      window.Literal(static_cast<uint8_t>(symbol + kLiteralSymbols * selector), out);
      ++out;
      --left;
      continue;
    }
    uint32_t length;
    unsigned slot;
    if (selector == 4) {
      length = kShortMatchLength;
      slot = coder.Decode<kShortPositionSpan, kFast>(models.short_position);
    } else if (selector == 5) {
      length = kMediumMatchLength;
      slot = coder.Decode<kMediumPositionSpan, kFast>(models.medium_position);
    } else {
      const unsigned length_slot = coder.Decode<kLengthSpan, kFast>(models.length);
      length = kLengthBase[length_slot] + coder.Plain<kFast>(kLengthExtra[length_slot]) + kLongMatchMinLength;
      slot = coder.Decode<kLongPositionSpan, kFast>(models.long_position);
    }
    const uint32_t distance = kPositionBase[slot] + coder.Plain<kFast>(kPositionExtra[slot]) + 1;
    if (length > left) return false;  // a match beyond the frame's end
    window.Copy(distance, length, out);
    out += length;
    left -= length;
  }
  return true;
}

// Decodes one frame into output, which it must fill exactly; the window's
// position afterwards goes to position. The fast part works on copies of the
// coder and the window whose addresses never leave it, so that they stay in
// registers across the stores into the window.
template <class Window>
bool DecodeFrame(Models& models, const Window& start, std::span<const uint8_t> frame, std::span<uint8_t> output,
                 uint32_t& position) {
  ArithmeticDecoder coder(frame);
  Window window = start;
  uint8_t* out = output.data();
  auto left = static_cast<uint32_t>(output.size());
  bool fits = true;
  {
    ArithmeticDecoder fast_coder = coder;
    Window fast_window = window;
    uint8_t* fast_out = out;
    uint32_t fast_left = left;
    fits = DecodeItems<true>(models, fast_coder, fast_window, fast_out, fast_left);
    coder = fast_coder;
    window = fast_window;
    out = fast_out;
    left = fast_left;
  }
  fits = fits && DecodeItems<false>(models, coder, window, out, left);
  position = window.position();
  return fits && left == 0 && coder.ok() && !window.failed();
}

void ResetState(QuantumState& s) {
  s.failed = false;
  s.position = 0;
  if (s.paging) {
    s.paging->Clear();
  } else {
    std::memset(s.window.data(), 0, s.window.size());
  }
  s.models.Reset(s.window_bits);
}

// The window in the spill file instead of memory.
bool SetUpPaging(QuantumState& s) {
  const int32_t file = s.callbacks.Open(kQuantumSpillName, kQuantumSpillFlags, kQuantumSpillMode);
  if (file == -1) return false;
  s.paging = CabNew<SpillPaging>(s.callbacks, s.callbacks, file, s.window_size);
  if (!s.paging) {
    s.callbacks.Close(file);
    return false;
  }
  if (!s.paging->AllocateBuffers()) {
    CabDelete(s.callbacks, s.paging);
    s.paging = nullptr;
    return false;
  }
  return true;
}

}  // namespace

CabDecodeResult QuantumDecoderCreate(uint32_t& max_output, const CabDecoderConfig& config, CabCallbacks& callbacks,
                                     uint32_t& input_capacity, CabDecoderHandle** handle) {
  if (config.window_bits < kQuantumMinWindowBits || config.window_bits > kQuantumMaxWindowBits) {
    return CabDecodeResult::kBadConfig;
  }
  CabDecoderSizes(max_output, kQuantumInputMargin, input_capacity);
  if (!handle) return CabDecodeResult::kOk;
  *handle = nullptr;
  QuantumState* state = CabNew<QuantumState>(callbacks, callbacks, max_output, config);
  if (!state) return CabDecodeResult::kNoMemory;
  if (!state->window.Allocate(state->window_size) && !SetUpPaging(*state)) {
    CabDelete(callbacks, state);
    return CabDecodeResult::kNoMemory;
  }
  ResetState(*state);
  *handle = state;
  return CabDecodeResult::kOk;
}

CabDecodeResult QuantumDecoderDecode(CabDecoderHandle* handle, std::span<const uint8_t> input,
                                     std::span<uint8_t> output, uint32_t& output_count) {
  QuantumState* state = CabDecoderStateOf<QuantumState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  if (output_count > state->max_output || output_count > output.size() ||
      input.size() > state->max_output + kQuantumInputMargin) {
    return CabDecodeResult::kBadCounts;
  }
  if (!state->failed) {
    const std::span<uint8_t> frame_output = output.first(output_count);
    state->failed = !(state->paging
                          ? DecodeFrame(state->models, PagedWindow(*state), input, frame_output, state->position)
                          : DecodeFrame(state->models, MemoryWindow(*state), input, frame_output, state->position));
  }
  if (state->failed) {
    output_count = 0;
    return CabDecodeResult::kBadData;
  }
  return CabDecodeResult::kOk;
}

CabDecodeResult QuantumDecoderReset(CabDecoderHandle* handle) {
  QuantumState* state = CabDecoderStateOf<QuantumState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  ResetState(*state);
  return CabDecodeResult::kOk;
}

CabDecodeResult QuantumDecoderDestroy(CabDecoderHandle* handle) {
  QuantumState* state = CabDecoderStateOf<QuantumState>(handle);
  if (!state) return CabDecodeResult::kBadTag;
  state->tag = 0;
  CabDelete(state->callbacks, state);
  return CabDecodeResult::kOk;
}

}  // namespace kvarc
