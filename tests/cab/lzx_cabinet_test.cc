// LzxDecoder behind the cabinet decoder interface: its sizes, tags, counts
// and sticky failures; LZX folders walked through the reader engine; and the
// shared corpus's LZX cabinets decoded by the engine to their references.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "cab/cab_test_util.h"
#include "cab/codec/lzx_decoder.h"
#include "cab/codec/mszip_codec.h"
#include "cab/lzx_test_stream.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// ---- The decoder interface --------------------------------------------------

TEST(LzxCabDecoder, CreateChecksTheWindowAndGivesTheSizes) {
  struct Case {
    uint32_t window_bits;
    uint32_t max_in;
    CabDecodeResult result;
    uint32_t max_out;
    uint32_t capacity;
  };
  const Case cases[] = {
      {14, 32768, CabDecodeResult::kBadConfig, 32768, 0}, {15, 32768, CabDecodeResult::kOk, 32768, 38912},
      {21, 32768, CabDecodeResult::kOk, 32768, 38912},    {22, 32768, CabDecodeResult::kBadConfig, 32768, 0},
      {0, 32768, CabDecodeResult::kBadConfig, 32768, 0},  {16, 0, CabDecodeResult::kOk, 32768, 38912},
      {16, 40000, CabDecodeResult::kOk, 32768, 38912},    {16, 1000, CabDecodeResult::kOk, 1000, 7144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window_bits << " " << c.max_in);
    MemoryFiles files;
    const CabDecoderConfig config{c.window_bits, 1};
    uint32_t max = c.max_in;
    uint32_t capacity = 0;
    EXPECT_EQ(LzxDecoderCreate(max, config, files, capacity, nullptr), c.result);
    EXPECT_EQ(files.allocations, 0);
    if (c.result != CabDecodeResult::kOk) continue;
    EXPECT_EQ(max, c.max_out);
    EXPECT_EQ(capacity, c.capacity);
    CabDecoderHandle* handle = nullptr;
    ASSERT_EQ(LzxDecoderCreate(max, config, files, capacity, &handle), CabDecodeResult::kOk);
    ASSERT_NE(handle, nullptr);
    // The window and the decoder's fixed state: nothing the data can grow.
    EXPECT_LE(files.live_bytes, (size_t{1} << c.window_bits) + (64u << 10));
    EXPECT_EQ(LzxDecoderDestroy(handle), CabDecodeResult::kOk);
    EXPECT_EQ(files.live_blocks, 0);
  }
}

TEST(LzxCabDecoder, EveryAllocationMayFail) {
  for (int n = 1; n <= 2; ++n) {
    MemoryFiles files;
    files.fail_alloc_at = n;
    uint32_t max = 32768, capacity = 0;
    CabDecoderHandle* handle = nullptr;
    EXPECT_EQ(LzxDecoderCreate(max, {21, 1}, files, capacity, &handle), CabDecodeResult::kNoMemory);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(files.live_blocks, 0);
  }
}

// A decoder made through the interface, destroyed at the end.
struct CabLzx {
  explicit CabLzx(uint32_t bits) {
    uint32_t max = kCabBlockMax, capacity = 0;
    EXPECT_EQ(LzxDecoderCreate(max, {bits, 1}, files, capacity, &handle), CabDecodeResult::kOk);
  }
  ~CabLzx() {
    EXPECT_EQ(LzxDecoderDestroy(handle), CabDecodeResult::kOk);
    EXPECT_EQ(files.live_blocks, 0);
  }
  CabDecodeResult Decode(const Bytes& in, Bytes& out, uint32_t count) {
    out.assign(kCabBlockMax, 0);
    const CabDecodeResult r = LzxDecoderDecode(handle, in, out, count);
    out.resize(r == CabDecodeResult::kOk ? count : 0);
    return r;
  }
  MemoryFiles files;
  CabDecoderHandle* handle = nullptr;
};

Bytes SmallFrame(const char* text, LzxWriter& w) {
  const Bytes t(text, text + std::strlen(text));
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, static_cast<uint32_t>(t.size())).Literals(t);
  return w.EndFrame();
}

TEST(LzxCabDecoder, EveryOperationChecksTheTag) {
  CabLzx lzx(15);
  MemoryFiles files;
  uint32_t max = kCabBlockMax, capacity = 0;
  CabDecoderHandle* mszip = nullptr;
  ASSERT_EQ(MszipDecoderCreate(max, {}, files, capacity, &mszip), CabDecodeResult::kOk);
  CabDecoderHandle blank;
  for (CabDecoderHandle* wrong : {mszip, &blank, static_cast<CabDecoderHandle*>(nullptr)}) {
    Bytes out(kCabBlockMax);
    uint32_t count = 10;
    EXPECT_EQ(LzxDecoderDecode(wrong, Bytes(10), out, count), CabDecodeResult::kBadTag);
    EXPECT_EQ(LzxDecoderReset(wrong), CabDecodeResult::kBadTag);
    EXPECT_EQ(LzxDecoderDestroy(wrong), CabDecodeResult::kBadTag);
  }
  EXPECT_EQ(MszipDecoderDestroy(mszip), CabDecodeResult::kOk);
  // An LZX handle is refused by the other decoders alike.
  EXPECT_EQ(MszipDecoderReset(lzx.handle), CabDecodeResult::kBadTag);
  LzxWriter w(15);
  const Bytes frame = SmallFrame("still usable", w);
  Bytes out;
  EXPECT_EQ(lzx.Decode(frame, out, 12), CabDecodeResult::kOk);
  EXPECT_EQ(out, w.expected());
}

TEST(LzxCabDecoder, CountsOutOfBoundsAndStickyFailures) {
  CabLzx lzx(15);
  LzxWriter w(15);
  const Bytes frame = SmallFrame("twelve bytes", w);
  Bytes out;
  EXPECT_EQ(lzx.Decode(frame, out, kCabBlockMax + 1), CabDecodeResult::kBadCounts);
  EXPECT_EQ(lzx.Decode(Bytes(38913), out, 100), CabDecodeResult::kBadCounts);
  EXPECT_EQ(lzx.Decode(frame, out, 12), CabDecodeResult::kOk);
  EXPECT_EQ(out, w.expected());
  // Data that cannot be decoded fails, and so does every frame after it
  // until the next folder starts.
  EXPECT_EQ(lzx.Decode(Bytes(20, 0), out, 100), CabDecodeResult::kBadData);
  EXPECT_EQ(LzxDecoderReset(lzx.handle), CabDecodeResult::kOk);
  EXPECT_EQ(lzx.Decode(frame, out, 12), CabDecodeResult::kOk);
  EXPECT_EQ(lzx.Decode(Bytes(20, 0), out, 100), CabDecodeResult::kBadData);
  EXPECT_EQ(lzx.Decode(frame, out, 12), CabDecodeResult::kBadData);
  EXPECT_EQ(LzxDecoderReset(lzx.handle), CabDecodeResult::kOk);
  EXPECT_EQ(lzx.Decode(frame, out, 12), CabDecodeResult::kOk);
  EXPECT_EQ(out, w.expected());
}

// ---- LZX folders through the reader engine ----------------------------------

// A folder from an LZX stream: one data block per frame, the files laid
// over its output one after another.
uint16_t AddLzxFolder(TestCabinet& c, uint32_t bits, LzxWriter& w, const std::vector<Bytes>& frames,
                      const std::vector<std::pair<std::string, size_t>>& files) {
  const auto index = static_cast<uint16_t>(c.folders.size());
  TestFolder folder;
  folder.type_word = static_cast<uint16_t>(bits << 8 | 3);
  for (size_t i = 0; i < frames.size(); ++i) {
    TestBlock block;
    block.bytes = frames[i];
    block.uncompressed = static_cast<uint16_t>(w.frame_sizes()[i]);
    folder.blocks.push_back(block);
  }
  c.folders.push_back(folder);
  uint32_t offset = 0;
  for (const auto& [name, size] : files) {
    c.files.push_back({name, static_cast<uint32_t>(size), offset, index});
    offset += static_cast<uint32_t>(size);
  }
  return index;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
}

// Two LZX folders of different windows in one cabinet, with files across
// frame boundaries and translation on in the first; the second folder starts
// with a match before its first byte, which reads zeros, never the first
// folder's bytes.
TEST(LzxCabinet, FoldersDecodeThroughTheEngine) {
  LzxWriter a(21);
  std::vector<Bytes> frames_a;
  a.Translation(true, 5000000).CompressedBlock(LzxBlock::kAligned, 80000);
  std::mt19937 rng(3);
  const Bytes alphabet = {'a', 'b', 'c', ' ', 0xE8, 0x00, 0xFF, '\n'};
  for (size_t total = 0; total < 80000;) {
    if (a.pending_size() == 32768) frames_a.push_back(a.EndFrame());
    const size_t room = std::min<size_t>(32768 - a.pending_size(), 80000 - total);
    size_t n = 1;
    if (total > 1000 && room >= 3 && rng() % 3 == 0) {
      n = std::min<size_t>(room, 3 + rng() % 60);
      a.Match(static_cast<uint32_t>(n), 1 + static_cast<uint32_t>(rng() % total));
    } else {
      a.Literal(alphabet[rng() % alphabet.size()]);
    }
    total += n;
  }
  frames_a.push_back(a.EndFrame());

  LzxWriter b(15);
  b.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 1000).Match(257, 30000).Literals(Bytes(743, 'b'));
  const std::vector<Bytes> frames_b = {b.EndFrame()};
  ASSERT_EQ(Slice(b.expected(), 0, 257), Bytes(257, 0));

  TestCabinet c;
  AddLzxFolder(c, 21, a, frames_a, {{"one", 30000}, {"two", 40000}, {"three", 10000}});
  AddLzxFolder(c, 15, b, frames_b, {{"b", 1000}});
  Engine e;
  e.files.files["lzx.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  ASSERT_TRUE(walk.Walk(*e.reader, "lzx.cab")) << static_cast<int>(e.error.code) << " " << e.error.extra;
  EXPECT_EQ(walk.extracted["one"], Slice(a.expected(), 0, 30000));
  EXPECT_EQ(walk.extracted["two"], Slice(a.expected(), 30000, 40000));
  EXPECT_EQ(walk.extracted["three"], Slice(a.expected(), 70000, 10000));
  EXPECT_EQ(walk.extracted["b"], b.expected());
}

TEST(LzxCabinet, CorruptFramesStopTheWalkWithTheDecodersCode) {
  LzxWriter w(16);
  w.Translation(false).CompressedBlock(LzxBlock::kVerbatim, 100);
  for (int i = 0; i < 100; ++i) w.Literal(static_cast<uint8_t>(i));
  Bytes frame = w.EndFrame();
  frame.resize(frame.size() - 40);  // the literals run out
  TestCabinet c;
  AddLzxFolder(c, 16, w, {frame}, {{"cut", 100}});
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  EXPECT_FALSE(walk.Walk(*e.reader, "x.cab"));
  EXPECT_EQ(e.error.code, CabErr::kDecoder);
  EXPECT_EQ(e.error.extra, static_cast<int32_t>(CabDecodeResult::kBadData));
}

// ---- The shared corpus through the engine -----------------------------------

// Every LZX cabinet whose members the peers agree on, walked through the
// engine (so that cabinets the type detection does not take are decoded too):
// each member extracts to its reference bytes.
TEST(LzxCabinet, CorpusMembersExtractToTheirReferences) {
  std::map<std::string, std::vector<ReferenceRow>> by_archive;
  for (ReferenceRow& r : ReadReferenceRows("cab")) {
    if (r.verdict == "ok" && r.method.rfind("LZX", 0) == 0 && r.sha256 != "-") by_archive[r.archive].push_back(r);
  }
  if (by_archive.empty()) GTEST_SKIP() << "no corpus";
  size_t checked = 0;
  for (const auto& [archive, rows] : by_archive) {
    SCOPED_TRACE(archive);
    const fs::path path = CorpusDir() / archive;
    Engine e;
    e.files.files["x.cab"] = ReadFile(path);
    WalkRecorder walk(e.files);
    std::set<std::string> names;
    for (const ReferenceRow& r : rows) names.insert(r.entry);
    walk.accept = [&](const std::string& name) { return names.count(name) != 0; };
    ASSERT_TRUE(walk.Walk(*e.reader, "x.cab")) << static_cast<int>(e.error.code);
    for (const ReferenceRow& r : rows) {
      ASSERT_EQ(walk.extracted.count(r.entry), 1u) << r.entry;
      EXPECT_EQ(Sha256Hex(walk.extracted[r.entry]), r.sha256) << r.entry;
      ++checked;
    }
  }
  EXPECT_GE(checked, 15u);
}

}  // namespace
}  // namespace kvarc::testing
