// QuantumDecoder through its four operations: folders made by the test
// encoder decode to their bytes with the window in memory and in the spill
// file, hand-made frames show the format's edge cases, and every failure
// gives its result.
#include "cab/codec/quantum_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cab/cab_test_util.h"
#include "support/quantum_encoder.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

using Result = CabDecodeResult;

// This is the frame size wherever a case gives no other. 262144 bytes of hand-made literals split
// into exactly eight such frames, and a test below relies on that.
constexpr uint32_t kFrame = kCabBlockMax;

// ---- data ------------------------------------------------------------------------

uint32_t Next(uint32_t& state) {
  // The unsigned arithmetic wraps at 2^32 by definition, so a seed gives the same sequence
  // everywhere. The upper half is returned because the low bits of such a generator repeat after
  // short periods; results lie in 0 to 65535.
  state = state * 1103515245u + 12345u;
  return state >> 16;
}

// The seed is taken by value and advanced only in here, so equal arguments give equal bytes and
// the caller's own state does not move.
Bytes Random(size_t size, uint32_t seed) {
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(Next(seed));
  return b;
}

// Words from a small vocabulary: short and long matches at every distance.
Bytes Words(size_t size, uint32_t seed) {
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i) {
    std::string w;
    // Lengths run from 2 to 10 letters. The count is drawn once, before the letters, from the same
    // stream.
    for (uint32_t n = 2 + Next(seed) % 9; n > 0; --n) w.push_back(static_cast<char>('a' + Next(seed) % 26));
    words.push_back(w);
  }
  Bytes b;
  while (b.size() < size) {
    const std::string& w = words[Next(seed) % words.size()];
    b.insert(b.end(), w.begin(), w.end());
    b.push_back(Next(seed) % 8 == 0 ? '\n' : ' ');
  }
  // The loop stops only after a whole word and its separator, so it may overshoot; the cut brings
  // the text to the exact size asked.
  b.resize(size);
  return b;
}

// Bytes below 64 of very unequal frequencies: one literal model sees them
// all, rescales many times over and reorders its symbols again and again.
Bytes Skewed(size_t size, uint32_t seed) {
  Bytes b(size);
  for (uint8_t& x : b) {
    // r is uniform below 4096, so half the bytes stop at v = 0. Each pass maps the upper half back
    // onto the full range, which halves the chance of every further v. For example, r = 3000
    // becomes 1904 or 1905, which is below 2048, and v ends at 1.
    uint32_t r = Next(seed) % 4096;
    uint8_t v = 0;
    while (r >= 2048 && v < 63) {
      r = (r - 2048) * 2 + Next(seed) % 2;
      ++v;
    }
    // Multiplying by 7, which is odd, permutes the values 0 to 63. The commonest bytes become 0,
    // 7, 14 and so on, so the order by frequency differs from the order by value.
    x = static_cast<uint8_t>(v * 7 % 64);
  }
  return b;
}

// A random block of the window's size, three times over: matches from
// exactly the window's size back.
Bytes WindowPeriod(unsigned window_bits) {
  // The window bits also serve as the seed. Random content leaves little to match inside one
  // block, so the useful matches are those one whole block back: 1024 bytes for 10 bits.
  const Bytes block = Random(size_t{1} << window_bits, window_bits);
  Bytes b;
  for (int i = 0; i < 3; ++i) b.insert(b.end(), block.begin(), block.end());
  return b;
}

// Everything together, past the window's end several times.
Bytes Mixed(size_t size, uint32_t seed) {
  Bytes b;
  while (b.size() < size) {
    Bytes part;
    // The first part must be words: the copy case takes a remainder by b.size(), which would
    // divide by zero while b is empty.
    switch (b.empty() ? 0 : Next(seed) % 4) {
      case 0: part = Words(1 + Next(seed) % 30000, seed); break;
      case 1: part = Random(1 + Next(seed) % 3000, seed); break;
      case 2: part.assign(1 + Next(seed) % 5000, static_cast<uint8_t>(Next(seed))); break;
      default: {
        // A copy of something far back.
        const size_t from = Next(seed) * 97 % b.size();
        // The length is capped at what lies after the start, so the copy never runs past the end
        // of b. The part is a separate buffer because appending to b can move the storage it would
        // be read from.
        const size_t n = std::min<size_t>(b.size() - from, 1 + Next(seed) % 2000);
        part.assign(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + n));
      }
    }
    b.insert(b.end(), part.begin(), part.end());
  }
  b.resize(size);
  return b;
}

// ---- decoding ---------------------------------------------------------------------

// A folder as the reader hands it over: frames and what each must yield.
struct Folder {
  // The two vectors run in parallel: counts[i] is the number of bytes that frames[i] decodes to,
  // and the decoder has to be told it.
  std::vector<Bytes> frames;
  std::vector<uint32_t> counts;
};

Folder Compress(const Bytes& data, unsigned window_bits, uint32_t frame_size = kFrame) {
  Folder f;
  f.frames = QuantumCompress(data, window_bits, frame_size);
  // The counts must follow the same split as the encoder's. 200000 bytes in frames of 32767 give
  // six full counts and a last one of 3398. Empty data gives no counts.
  for (size_t at = 0; at < data.size(); at += frame_size) {
    f.counts.push_back(static_cast<uint32_t>(std::min<size_t>(frame_size, data.size() - at)));
  }
  return f;
}

// Window and spill placement forced through the allocator.
enum class Window { kMemory, kSpill, kSpillThreeBuffers };

// This has to run before the decoder is created, since the limits apply to the allocations made by
// create. Plain kSpill refuses just the window and leaves the number of page buffers unlimited;
// the three-buffer form also caps the live blocks.
void Force(MemoryFiles& callbacks, Window window) {
  if (window == Window::kMemory) return;
  callbacks.fail_alloc_at = 2;  // the state, then the window
  // The state, the paging and its page buffers.
  if (window == Window::kSpillThreeBuffers) callbacks.max_live_blocks = 2 + kQuantumMinPageBuffers;
}

// Owns one decoder handle, from create to destroy. It keeps a reference to the callbacks, which
// must outlive it because destroying the handle gives its blocks and its spill file back through
// them. The tests therefore declare the callbacks first.
class Decoder {
 public:
  Decoder(MemoryFiles& callbacks, unsigned window_bits, uint32_t max_output = 0)
      : callbacks_(callbacks), max_output_(max_output) {
    const CabDecoderConfig config{window_bits, 1};
    // The maximum goes in as asked, with 0 meaning the default, and comes back as the value create
    // settled on. A failed create leaves the handle null, which is how the destructor knows there
    // is nothing to destroy.
    create_result_ = QuantumDecoderCreate(max_output_, config, callbacks_, input_capacity_, &handle_);
  }
  ~Decoder() {
    if (handle_) {
      EXPECT_EQ(QuantumDecoderDestroy(handle_), Result::kOk);
    }
  }
  // A copy would destroy the same handle a second time.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result create_result() const { return create_result_; }
  CabDecoderHandle* handle() const { return handle_; }
  uint32_t input_capacity() const { return input_capacity_; }

  // One frame into a reader-sized output buffer; the bytes on success.
  std::variant<Result, Bytes> Frame(const Bytes& frame, uint32_t count) {
    // Every frame gets a new buffer, so earlier output is gone by the next call. Matches into
    // previous frames can work only from the window the decoder keeps itself.
    Bytes output(kCabBlockMax);
    // The count is an in and out argument: the bytes asked for go in, the bytes produced come out.
    uint32_t produced = count;
    const Result r = QuantumDecoderDecode(handle_, frame, output, produced);
    if (r != Result::kOk) return r;
    EXPECT_EQ(produced, count);
    output.resize(produced);
    return output;
  }

  // A whole folder after a reset; the bytes, or the first failure.
  std::variant<Result, Bytes> Run(const Folder& folder) {
    // Resetting first lets one object run several folders in turn, and clears a failure left by an
    // earlier run.
    const Result reset = QuantumDecoderReset(handle_);
    if (reset != Result::kOk) return reset;
    Bytes all;
    for (size_t i = 0; i < folder.frames.size(); ++i) {
      auto r = Frame(folder.frames[i], folder.counts[i]);
      // The remaining frames are not tried after a failure, so the result returned is that of the
      // frame that failed first.
      if (auto* failure = std::get_if<Result>(&r)) return *failure;
      const Bytes& b = std::get<Bytes>(r);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }

 private:
  MemoryFiles& callbacks_;
  uint32_t max_output_;
  uint32_t input_capacity_ = 0;
  CabDecoderHandle* handle_ = nullptr;
  Result create_result_;
};

// A failure result and wrong bytes both count as not decoded; Describe then tells the two apart in
// the message.
bool Decodes(const std::variant<Result, Bytes>& got, const Bytes& want) {
  return std::holds_alternative<Bytes>(got) && std::get<Bytes>(got) == want;
}

// Only the size is given for bytes, which keeps a mismatch in a large folder from printing all of
// it.
std::string Describe(const std::variant<Result, Bytes>& got) {
  if (auto* r = std::get_if<Result>(&got)) return "result " + std::to_string(static_cast<int>(*r));
  return std::to_string(std::get<Bytes>(got).size()) + " bytes";
}

// ---- folders ----------------------------------------------------------------------

struct FolderCase {
  const char* name;
  Bytes data;
  unsigned window_bits;
  uint32_t frame_size;
};

// The sizes are chosen against the windows: 600000 bytes pass the end of a 16 KB window 36 times.
// Frames of 1000 or 32767 bytes do not divide the window, so frame ends fall at changing places in
// it.
std::vector<FolderCase> FolderCases() {
  return {
      {"words, smallest window", Words(150000, 1), 10, kFrame},
      {"words, 4 KB window, one page", Words(100000, 2), 12, kFrame},
      {"words, 64 KB window", Words(300000, 3), 16, kFrame},
      {"words, largest window", Words(300000, 4), 21, kFrame},
      {"random bytes", Random(70000, 5), 15, kFrame},
      {"zeros, runs of the longest match", Bytes(100000, 0), 13, kFrame},
      {"skewed literals, many reorders", Skewed(120000, 6), 16, kFrame},
      {"matches of exactly the window's size back, 1 KB", WindowPeriod(10), 10, kFrame},
      {"matches of exactly the window's size back, 8 KB", WindowPeriod(13), 13, kFrame},
      {"matches of exactly the window's size back, 128 KB", WindowPeriod(17), 17, kFrame},
      {"mixed, window wraps many times", Mixed(600000, 7), 14, kFrame},
      {"mixed, frames of 1000 bytes", Mixed(50000, 8), 11, 1000},
      {"mixed, frames of 32767 bytes", Mixed(200000, 9), 18, 32767},
      {"one byte", Bytes{42}, 10, kFrame},
  };
}

TEST(QuantumDecoderTest, FoldersDecodeToTheirBytesWithTheWindowInMemoryAndInTheSpillFile) {
  for (const FolderCase& c : FolderCases()) {
    // The folder is encoded once and decoded under all three placements, so the placement is the
    // only thing that differs between the runs.
    const Folder folder = Compress(c.data, c.window_bits, c.frame_size);
    for (Window window : {Window::kMemory, Window::kSpill, Window::kSpillThreeBuffers}) {
      SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(static_cast<int>(window)));
      MemoryFiles callbacks;
      Force(callbacks, window);
      {
        // The inner scope ends the decoder's life before the checks below it, which count what is
        // left after destroy.
        Decoder decoder(callbacks, c.window_bits);
        ASSERT_EQ(decoder.create_result(), Result::kOk);
        const auto got = decoder.Run(folder);
        EXPECT_TRUE(Decodes(got, c.data)) << Describe(got);
        // A second folder on the same handle decodes the same after the reset.
        EXPECT_TRUE(Decodes(decoder.Run(folder), c.data));
        // The spill file stays open as long as the handle lives, across folders and resets, and
        // there is one of it at most.
        EXPECT_EQ(callbacks.open_files(), window == Window::kMemory ? 0u : 1u);
      }
      EXPECT_EQ(callbacks.live_blocks, 0);
      EXPECT_EQ(callbacks.open_files(), 0u);
    }
  }
}

// The Quantum state belongs to the handle: decoders on two threads at once
// do not disturb each other.
TEST(QuantumDecoderTest, TwoHandlesDecodeAtOnceOnTwoThreads) {
  const Bytes a = Mixed(400000, 11);
  const Bytes b = Words(400000, 12);
  const Folder fa = Compress(a, 15);
  const Folder fb = Compress(b, 20);
  std::variant<Result, Bytes> got_a;
  std::variant<Result, Bytes> got_b;
  // Each thread has its own callbacks and decoder, so any interference could come only from state
  // shared between handles. The result of the last of three runs is kept.
  auto run = [](const Folder& f, unsigned bits, Window window, std::variant<Result, Bytes>& out) {
    MemoryFiles callbacks;
    Force(callbacks, window);
    Decoder decoder(callbacks, bits);
    for (int i = 0; i < 3; ++i) out = decoder.Run(f);
  };
  // std::thread copies its arguments. The reference wrappers avoid copying the folders and let the
  // lambda write to the results declared here.
  std::thread ta(run, std::cref(fa), 15u, Window::kMemory, std::ref(got_a));
  std::thread tb(run, std::cref(fb), 20u, Window::kSpill, std::ref(got_b));
  // Both threads must have ended before their results are read.
  ta.join();
  tb.join();
  EXPECT_TRUE(Decodes(got_a, a)) << Describe(got_a);
  EXPECT_TRUE(Decodes(got_b, b)) << Describe(got_b);
}

// ---- hand-made frames ------------------------------------------------------------

struct FrameCase {
  const char* name;
  unsigned window_bits;
  // Frames of one folder, each with the count asked; the last must yield want.
  std::function<void(QuantumEncoder&, std::vector<std::pair<Bytes, uint32_t>>&)> make;
  Bytes want;
};

Bytes Iota(size_t n) {
  Bytes b(n);
  // Within 256 bytes each value occurs once, because 7 is odd, and the next 256 are shifted by
  // one: b[0] is 0, b[1] is 7 and b[256] is 1. A copy from a slightly wrong distance therefore
  // shows.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return b;
}

void Literals(QuantumEncoder& e, const Bytes& bytes) {
  for (uint8_t x : bytes) e.Literal(x);
}

// n must not exceed the size of b.
Bytes Last(const Bytes& b, size_t n) { return Bytes(b.end() - static_cast<ptrdiff_t>(n), b.end()); }

// The bytes followed by matches (length, distance), copied a byte at a time;
// before the first byte there are zeros.
Bytes Expand(Bytes b, std::initializer_list<std::pair<uint32_t, uint32_t>> matches) {
  for (const auto& [length, distance] : matches) {
    // The size is read anew for each byte, so a match can read what it has just written. For {9}
    // and a match of 3 at distance 3, the first two bytes fall before the start and are 0, and the
    // third reads the 9: 9, 0, 0, 9.
    for (uint32_t i = 0; i < length; ++i) b.push_back(distance <= b.size() ? b[b.size() - distance] : 0);
  }
  return b;
}

TEST(QuantumDecoderTest, HandMadeFramesDecodeAsTheFormatSays) {
  const Bytes window_1k = Iota(1024);
  const Bytes reach_18 = Iota(262144);
  const std::vector<FrameCase> cases = {
      {"a literal from model 2, symbol 5, is 133", 10,
       [](QuantumEncoder& e, auto& frames) {
         // A literal takes two symbols: the selector names the model and the symbol is the offset
         // within its 64 values, so 2 * 64 + 5 = 133.
         e.Symbol(QuantumEncoder::kSelector, 2);
         e.Symbol(QuantumEncoder::kLiteral0 + 2, 5);
         frames.push_back({e.EndFrame(), 1});
       },
       {133}},
      {"a match before the folder's first byte reads zeros", 12,
       [](QuantumEncoder& e, auto& frames) {
         e.Literal(9);
         e.Match(3, 3);
         e.Match(7, 100);
         frames.push_back({e.EndFrame(), 11});
       },
       Expand({9}, {{3, 3}, {7, 100}})},
      {"a match from exactly the window's size back", 10,
       [&](QuantumEncoder& e, auto& frames) {
         Literals(e, window_1k);
         // The literals have filled the window exactly. The match reads its oldest bytes, each
         // from the very slot it is about to overwrite, so the read has to come before the write.
         e.Match(5, 1024);
         frames.push_back({e.EndFrame(), 1029});
       },
       Expand(window_1k, {{5, 1024}})},
      {"4-byte matches reach 2^18 back, 3-byte matches 2^12", 19,
       [&](QuantumEncoder& e, auto& frames) {
         for (size_t at = 0; at < reach_18.size(); at += kFrame) {
           Literals(e, Bytes(reach_18.begin() + static_cast<ptrdiff_t>(at),
                             reach_18.begin() + static_cast<ptrdiff_t>(at + kFrame)));
           frames.push_back({e.EndFrame(), kFrame});
         }
         // Eight full frames put this match at position 262144, so it reads the folder's first
         // four bytes. The next one starts at 262148 and reads from 258052. The 19-bit window
         // holds 524288 bytes, enough for both.
         e.Match(4, 262144);
         e.Match(3, 4096);
         frames.push_back({e.EndFrame(), 7});
       },
       Last(Expand(reach_18, {{4, 262144}, {3, 4096}}), 7)},
      {"the longest match, 259 bytes, repeats the last byte", 10,
       [](QuantumEncoder& e, auto& frames) {
         e.Literal('z');
         // The distance is shorter than the length, so the copy must go byte by byte, feeding on
         // its own output; 1 + 259 gives the 260 asked for.
         e.Match(259, 1);
         frames.push_back({e.EndFrame(), 260});
       },
       Bytes(260, 'z')},
      {"matches reach back into the previous frame", 16,
       [](QuantumEncoder& e, auto& frames) {
         Literals(e, ToBytes("quantum"));
         frames.push_back({e.EndFrame(), 7});
         e.Match(7, 7);
         // By now 14 bytes are out, 7 from each frame's start, so a distance of 14 reaches the
         // folder's first byte and yields "qua".
         e.Match(3, 14);
         frames.push_back({e.EndFrame(), 10});
       },
       ToBytes("quantumqua")},
      {"bytes after the frame's end are ignored", 10,
       [](QuantumEncoder& e, auto& frames) {
         e.Literal('a');
         Bytes f = e.EndFrame();
         f.insert(f.end(), 100, 0xA5);
         frames.push_back({f, 1});
       },
       {'a'}},
  };
  for (const FrameCase& c : cases) {
    for (Window window : {Window::kMemory, Window::kSpill}) {
      SCOPED_TRACE(std::string(c.name) + (window == Window::kMemory ? ", memory" : ", spill"));
      // A new encoder for each placement is needed because making the frames advances its models
      // and its position.
      QuantumEncoder encoder(c.window_bits);
      std::vector<std::pair<Bytes, uint32_t>> frames;
      c.make(encoder, frames);
      MemoryFiles callbacks;
      Force(callbacks, window);
      Decoder decoder(callbacks, c.window_bits);
      ASSERT_EQ(decoder.create_result(), Result::kOk);
      std::variant<Result, Bytes> got;
      // The decoder is used straight from create, without a reset. Only the last result is kept,
      // but bad data in an earlier frame still shows, as it sticks until a reset.
      for (const auto& [bytes, count] : frames) got = decoder.Frame(bytes, count);
      EXPECT_TRUE(Decodes(got, c.want)) << Describe(got);
    }
  }
}

// A reset forgets the previous folder: its bytes are not what a match before
// the new folder's start reads.
TEST(QuantumDecoderTest, AResetZeroFillsTheWindow) {
  for (Window window : {Window::kMemory, Window::kSpill}) {
    MemoryFiles callbacks;
    Force(callbacks, window);
    Decoder decoder(callbacks, 16);
    const Bytes first = Random(100000, 3);  // fills the window and the spill file
    ASSERT_TRUE(Decodes(decoder.Run(Compress(first, 16)), first));
    QuantumEncoder e(16);
    e.Literal(1);
    // From position 1 this reaches before the folder's start, and the next match, from position
    // 201, goes back by the whole window. Both would land on bytes of the first folder if the
    // reset left them. The count is 1 + 200 + 100 = 301.
    e.Match(200, 30000);
    e.Match(100, 65536);
    Folder second{{e.EndFrame()}, {301}};
    Bytes want(301, 0);
    want[0] = 1;
    EXPECT_TRUE(Decodes(decoder.Run(second), want));
  }
}

// ---- failures ----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  Bytes frame;
  uint32_t count;
  Result want;
  // Comes last, with a default, so that only the cases about the output's size need to give it.
  size_t output_size = kCabBlockMax;
};

Bytes OneLiteralFrame() {
  QuantumEncoder e(10);
  e.Literal('a');
  return e.EndFrame();
}

TEST(QuantumDecoderTest, EachFailureGivesItsResultAndBadDataSticksUntilTheReset) {
  const Bytes words = Words(5000, 21);
  const Bytes frame = Compress(words, 10).frames[0];
  Bytes cut = frame;
  cut.pop_back();
  QuantumEncoder long_match(10);
  long_match.Literal('a');
  // The literal and this match make 6 bytes. The case asks for 3, so 2 are left when a match of 5
  // arrives.
  long_match.Match(5, 1);
  const Bytes too_long = long_match.EndFrame();
  QuantumEncoder short_frame(10);
  short_frame.Literal('a');
  short_frame.Literal('b');
  const Bytes two_literals = short_frame.EndFrame();

  // Each bad-count case breaks one limit alone. For the count above the maximum the output is
  // enlarged by one byte too, so that its size cannot be the reason for the refusal.
  const std::vector<FailureCase> cases = {
      {"the input ends before the count asked", cut, 5000, Result::kBadData},
      {"a frame asked for more than it holds", two_literals, 3, Result::kBadData},
      {"no input at all", {}, 1, Result::kBadData},
      {"a match longer than the frame has left", too_long, 3, Result::kBadData},
      {"a count above the maximum", frame, kCabBlockMax + 1, Result::kBadCounts, kCabBlockMax + 1},
      {"an output smaller than the count", frame, 5000, Result::kBadCounts, 4999},
      {"input beyond the capacity", Bytes(kCabBlockMax + kQuantumInputMargin + 1, 0), 10, Result::kBadCounts},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFiles callbacks;
    Decoder decoder(callbacks, 10);
    Bytes output(c.output_size);
    uint32_t count = c.count;
    EXPECT_EQ(QuantumDecoderDecode(decoder.handle(), c.frame, output, count), c.want);
    if (c.want == Result::kBadData) {
      // Bad data reports nothing produced, even though some bytes may have been decoded before the
      // fault was met.
      EXPECT_EQ(count, 0u);
      // Sticky: a good frame fails too, until the reset.
      EXPECT_EQ(std::get<Result>(decoder.Frame(OneLiteralFrame(), 1)), Result::kBadData);
      EXPECT_EQ(QuantumDecoderReset(decoder.handle()), Result::kOk);
    }
    // Bad counts touch nothing: the same handle decodes a good folder.
    EXPECT_TRUE(Decodes(decoder.Run(Folder{{frame}, {5000}}), words));
  }
}

// Another decoder's handle, or none, is refused by every operation.
TEST(QuantumDecoderTest, EveryOperationChecksTheTag) {
  // Only the tag tells handles apart. This one has the common base and another decoder's tag, and
  // it lives on the stack, so a destroy that did not check first would release memory it does not
  // own.
  struct Other : CabDecoderHandle {
    Other() { tag = CabDecoderTag("LDIC"); }
  } other;
  for (CabDecoderHandle* h : {static_cast<CabDecoderHandle*>(&other), static_cast<CabDecoderHandle*>(nullptr)}) {
    Bytes output(10);
    uint32_t count = 1;
    EXPECT_EQ(QuantumDecoderDecode(h, OneLiteralFrame(), output, count), Result::kBadTag);
    EXPECT_EQ(QuantumDecoderReset(h), Result::kBadTag);
    EXPECT_EQ(QuantumDecoderDestroy(h), Result::kBadTag);
  }
  EXPECT_EQ(other.tag, CabDecoderTag("LDIC"));
}

TEST(QuantumDecoderTest, CreateChecksWindowBitsAndSizesWithoutAllocating) {
  struct Case {
    unsigned window_bits;
    uint32_t max_in;
    Result want;
    uint32_t max_out;
  };
  const Case cases[] = {
      {9, 0, Result::kBadConfig, 0},       {22, 0, Result::kBadConfig, 0},
      {0, 0, Result::kBadConfig, 0},       {31, 0, Result::kBadConfig, 0},
      {10, 0, Result::kOk, 32768},         {21, 40000, Result::kOk, 32768},
      {15, 1000, Result::kOk, 1000},       {15, 32768, Result::kOk, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_bits);
    MemoryFiles callbacks;
    uint32_t max = c.max_in;
    uint32_t capacity = 0;
    // With a null handle pointer create only answers the sizes. The maximum is normalised in
    // place: 0 and 40000 both become 32768, 1000 stays, and the input capacity is that plus the
    // margin.
    EXPECT_EQ(QuantumDecoderCreate(max, CabDecoderConfig{c.window_bits, 1}, callbacks, capacity, nullptr), c.want);
    if (c.want == Result::kOk) {
      EXPECT_EQ(max, c.max_out);
      EXPECT_EQ(capacity, c.max_out + kQuantumInputMargin);
    }
    EXPECT_EQ(callbacks.allocations, 0);
    EXPECT_EQ(callbacks.opens, 0);
    if (c.want == Result::kBadConfig) {
      CabDecoderHandle* h = nullptr;
      // A refused configuration must fail in the same way when a handle is really asked for,
      // before anything is allocated.
      EXPECT_EQ(QuantumDecoderCreate(max, CabDecoderConfig{c.window_bits, 1}, callbacks, capacity, &h), c.want);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(callbacks.allocations, 0);
    }
  }
}

// A smaller maximum holds for every frame.
TEST(QuantumDecoderTest, TheMaximumGivenAtCreateBoundsTheCount) {
  MemoryFiles callbacks;
  Decoder decoder(callbacks, 10, 100);
  EXPECT_EQ(decoder.input_capacity(), 100 + kQuantumInputMargin);
  QuantumEncoder e(10);
  // The frame is well formed and the output is large enough, so the maximum of 100 is the only
  // thing that 101 bytes can break.
  for (int i = 0; i < 101; ++i) e.Literal('x');
  Bytes output(kCabBlockMax);
  uint32_t count = 101;
  EXPECT_EQ(QuantumDecoderDecode(decoder.handle(), e.EndFrame(), output, count), Result::kBadCounts);
}

// Without memory for the window the decoder pages it to a file "*"; without
// memory for that either, create answers out of memory and leaves nothing.
TEST(QuantumDecoderTest, CreateFallsBackToTheSpillFileOrAnswersOutOfMemory) {
  struct Case {
    const char* name;
    unsigned window_bits;
    int fail_alloc_at;
    int max_live_blocks;
    int fail_open_at;
    Result want;
    // True wherever an open is attempted, including rows where create then fails. With no memory
    // for the paging the open is still logged, so a failing create has a file to close as well as
    // blocks to free.
    bool spill;
    int live_blocks;  // after create: the state, the window or the paging and its buffers
  };
  constexpr int kAny = std::numeric_limits<int>::max();
  // The first allocation is the state and the second the window, so failing number 2 leads to
  // paging. A 64 KB window gets 16 buffers, 18 blocks with the state and the paging; a 2 KB window
  // still gets the minimum of three. Limits of 5 and 4 live blocks lie on either side of that
  // minimum.
  const Case cases[] = {
      {"the window in memory", 16, 0, kAny, 0, Result::kOk, false, 2},
      {"no memory for the state", 16, 1, kAny, 0, Result::kNoMemory, false, 0},
      {"the window paged, a buffer per page", 16, 2, kAny, 0, Result::kOk, true, 2 + 16},
      {"a small window paged, three buffers", 11, 2, kAny, 0, Result::kOk, true, 2 + 3},
      {"the window paged with the fewest buffers", 16, 2, 2 + 3, 0, Result::kOk, true, 2 + 3},
      {"too few page buffers", 16, 2, 2 + 2, 0, Result::kNoMemory, true, 0},
      {"no memory for the paging", 16, 2, 1, 0, Result::kNoMemory, true, 0},
      {"the spill file does not open", 16, 2, kAny, 1, Result::kNoMemory, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFiles callbacks;
    callbacks.fail_alloc_at = c.fail_alloc_at;
    callbacks.max_live_blocks = c.max_live_blocks;
    callbacks.fail_open_at = c.fail_open_at;
    {
      Decoder decoder(callbacks, c.window_bits);
      EXPECT_EQ(decoder.create_result(), c.want);
      EXPECT_EQ(callbacks.live_blocks, c.live_blocks);
      if (c.want == Result::kOk) {
        EXPECT_NE(decoder.handle(), nullptr);
      } else {
        EXPECT_EQ(decoder.handle(), nullptr);
      }
      ASSERT_EQ(callbacks.open_log.size(), c.spill ? 1u : 0u);
      if (c.spill) {
        EXPECT_EQ(callbacks.open_log[0].first, "*");
        EXPECT_EQ(callbacks.open_log[0].second, 0x8102);
      }
      // A create that fails after opening the file must have closed it by the time it returns.
      EXPECT_EQ(callbacks.open_files(), c.want == Result::kOk && c.spill ? 1u : 0u);
    }
    EXPECT_EQ(callbacks.live_blocks, 0);
    EXPECT_EQ(callbacks.open_files(), 0u);
  }
}

// A read, write or seek of the spill file that fails fails the frame; the
// failure holds until the reset, after which the folder decodes whole.
TEST(QuantumDecoderTest, SpillFileFailuresFailTheFrameUntilTheReset) {
  // The folder is more than four times the 64 KB window, and three buffers hold only a part of it,
  // so pages are both written out and read back while it decodes.
  const Bytes data = Mixed(300000, 31);
  const Folder folder = Compress(data, 16);
  struct Case {
    const char* name;
    // A pointer to member lets one loop set any of the three failure counters.
    int MemoryFiles::*counter;
  };
  const Case cases[] = {
      {"a write", &MemoryFiles::fail_write_at},
      {"a read", &MemoryFiles::fail_read_at},
      {"a seek", &MemoryFiles::fail_seek_at},
  };
  for (const Case& c : cases) {
    for (int nth : {1, 7}) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(nth));
      MemoryFiles callbacks;
      Force(callbacks, Window::kSpillThreeBuffers);
      // Set before create, which has to succeed nevertheless; the failure is meant to strike
      // during decoding.
      callbacks.*c.counter = nth;
      Decoder decoder(callbacks, 16);
      ASSERT_EQ(decoder.create_result(), Result::kOk);
      const auto failed = decoder.Run(folder);
      ASSERT_TRUE(std::holds_alternative<Result>(failed));
      // A failing spill file gives the same result as a corrupt frame, so a caller cannot tell the
      // two apart by it.
      EXPECT_EQ(std::get<Result>(failed), Result::kBadData);
      // Run resets first, which clears the failure. The folder must then decode from its first
      // frame, with nothing left over from the pages of the broken run.
      EXPECT_TRUE(Decodes(decoder.Run(folder), data));
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
