// Quantum folders in whole cabinets: through the reader engine and through
// the library's exports, checked against the peers that decode Quantum
// (cabextract, 7z) where they are installed, and with the window paged to a
// spill file in the handle's work directory when it cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cab/cab_test_util.h"
#include "cab/codec/quantum_decoder.h"
#include "host/temp_file.h"
#include "kvarc.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t Quantum(unsigned window_bits) { return static_cast<uint16_t>(2 | window_bits << 8); }

struct Member {
  std::string name;
  Bytes data;
};

// Folders of several methods and windows, the Quantum ones in several
// blocks: the reader makes a new decoder where the type word changes and
// resets it where a folder of the same word follows.
std::vector<Member> Members() {
  return {
      {"small-window-a.txt", TextLike(50000, 1)},  {"small-window-b.bin", PatternBytes(20000, 2)},
      {"deflated.txt", TextLike(40000, 3)},        {"large-window.txt", TextLike(200000, 4)},
      {"large-window-2.bin", PatternBytes(90000, 5)}, {"same-word.txt", TextLike(70000, 6)},
      {"empty", {}},
  };
}

TestCabinet MixedCabinet() {
  const std::vector<Member> m = Members();
  TestCabinet c;
  c.AddFolder(Quantum(10), {{m[0].name, m[0].data}, {m[1].name, m[1].data}});
  c.AddFolder(1, {{m[2].name, m[2].data}});
  c.AddFolder(Quantum(21), {{m[3].name, m[3].data}, {m[4].name, m[4].data}});
  c.AddFolder(Quantum(21), {{m[5].name, m[5].data}, {m[6].name, m[6].data}});
  return c;
}

TEST(QuantumCabinet, TheEngineDecodesQuantumFoldersBesideOtherMethods) {
  MemoryFiles files;
  CabError error;
  CabReader* reader = CabReaderCreate(files, 1, error);
  ASSERT_NE(reader, nullptr);
  files.files["q.cab"] = BuildCabinet(MixedCabinet());
  {
    WalkRecorder walk(files);
    ASSERT_TRUE(walk.Walk(*reader, "q.cab")) << static_cast<int>(error.code) << " " << error.extra;
    for (const Member& m : Members()) EXPECT_EQ(walk.extracted[m.name], m.data) << m.name;
  }
  {
    // The files of the second Quantum window only: a walk that skips folders.
    WalkRecorder walk(files);
    walk.accept = [](const std::string& name) { return name.rfind("large-window", 0) == 0; };
    ASSERT_TRUE(walk.Walk(*reader, "q.cab"));
    EXPECT_EQ(walk.extracted.size(), 2u);
    EXPECT_EQ(walk.extracted["large-window-2.bin"], Members()[4].data);
  }
  EXPECT_TRUE(CabReaderDestroy(reader));
  EXPECT_EQ(files.live_blocks, 0);
}

uint32_t Extract(ArcHandle* h, const std::string& name, const std::string& dir) {
  ArcFindData find{};
  find.entry_name = name.c_str();
  kvArcExtract(h, &find, dir.c_str());
  return h->status;
}

// Listed, then extracted one call at a time, in list order and backwards
// (each file before the reader's position starts its folder again).
TEST(QuantumCabinet, FilesExtractThroughTheExportsInAnyOrder) {
  ScratchDir dir;
  const std::string path = dir.Sub("q.cab");
  WriteFile(path, BuildCabinet(MixedCabinet()));
  std::vector<Member> members = Members();
  for (bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "in list order");
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    std::vector<std::string> listed;
    for (const Member& m : members) listed.push_back(m.name);
    EXPECT_EQ(ListEntries(h.get()), listed);
    if (backwards) std::reverse(members.begin(), members.end());
    ScratchDir out;
    for (const Member& m : members) {
      ASSERT_EQ(Extract(h.get(), m.name, out.path().string()), static_cast<uint32_t>(ARC_STATUS_OK)) << m.name;
      EXPECT_EQ(ReadFile(out.Sub(m.name)), m.data) << m.name;
    }
  }
}

// Extracts the cabinet at path into out (emptied first) with each installed
// peer that decodes Quantum, and calls check after each that succeeded;
// answers how many peers are installed.
int WithEachPeer(const std::string& path, const std::string& out, const std::function<void()>& check) {
  struct Peer {
    const char* probe;
    std::string command;
  };
  const Peer peers[] = {
      {"command -v cabextract", "cabextract -q -d " + out + " " + path},
      {"command -v 7z", "7z x -y -o" + out + " " + path},
  };
  int installed = 0;
  for (const Peer& p : peers) {
    if (std::system((std::string(p.probe) + " >/dev/null 2>&1").c_str()) != 0) continue;
    ++installed;
    SCOPED_TRACE(p.command);
    fs::remove_all(out);
    const int status = std::system((p.command + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0);
    if (status == 0) check();
  }
  return installed;
}

// The peers agree with the test encoder's cabinets byte for byte, so what
// the decoder is tested against is the format, not a mirror of itself.
TEST(QuantumCabinet, PeersExtractTheTestEncodersCabinetsToTheSameBytes) {
  ScratchDir dir;
  const std::string path = dir.Sub("q.cab");
  TestCabinet c;
  // Windows from the smallest to the largest, each over data that wraps it.
  for (unsigned bits : {10u, 13u, 16u, 19u, 21u}) {
    c.AddFolder(Quantum(bits), {{"w" + std::to_string(bits), TextLike(160000 + bits * 1000, bits)}});
  }
  WriteFile(path, BuildCabinet(c));
  const std::string out = dir.Sub("out");
  const int peers = WithEachPeer(path, out, [&] {
    for (unsigned bits : {10u, 13u, 16u, 19u, 21u}) {
      EXPECT_EQ(ReadFile(out + "/w" + std::to_string(bits)), TextLike(160000 + bits * 1000, bits)) << bits;
    }
  });
  if (peers == 0) GTEST_SKIP() << "no peer that decodes Quantum";
}

// Every window size, the smallest inputs, runs, random bytes and text, and
// sizes on either side of the block (and so the frame) boundaries, each a
// folder of one cabinet: the reader engine gives back the encoder's input,
// and so do the peers from the same cabinet. The peers see only the folders
// of 32768-byte blocks: they take a frame as 32768 bytes of output whatever
// the blocks hold, where the reader takes one frame from each block.
TEST(QuantumCabinet, TheEngineAndThePeersGiveBackTheEncodersInputsOverATableOfInputs) {
  struct Case {
    std::string name;
    unsigned window_bits;
    Bytes data;
    uint32_t block_size = kCabBlockMax;
  };
  std::vector<Case> cases;
  for (unsigned bits = kQuantumMinWindowBits; bits <= kQuantumMaxWindowBits; ++bits) {
    // Text past the window's end for the small windows, with random stretches
    // whose literals spread over all four literal models.
    Bytes data = TextLike(40000 + bits * 2000, bits);
    const Bytes noise = PatternBytes(3000, bits);
    data.insert(data.begin() + 20000, noise.begin(), noise.end());
    cases.push_back({"window-" + std::to_string(bits), bits, data});
  }
  const Case more[] = {
      {"empty", 15, {}},
      {"one-byte", 10, {0xE5}},
      {"two-bytes", 12, {'q', 'q'}},
      {"three-bytes", 12, {'a', 'a', 'a'}},
      {"zeros", 16, Bytes(150000, 0)},
      {"run-of-one-byte", 11, Bytes(70000, 0xFF)},
      {"random", 16, PatternBytes(100000, 99)},
      {"random-largest-window", 21, PatternBytes(100000, 98)},
      {"text", 18, TextLike(300000, 97)},
      {"block-less-one", 15, TextLike(32767, 1)},
      {"one-block", 15, TextLike(32768, 2)},
      {"block-and-one", 15, TextLike(32769, 3)},
      {"two-blocks-less-one", 15, PatternBytes(65535, 4)},
      {"two-blocks", 15, PatternBytes(65536, 5)},
      {"two-blocks-and-one", 15, PatternBytes(65537, 6)},
      {"frames-of-4096", 13, TextLike(3 * 4096 + 1, 7), 4096},
      {"frames-of-32767", 17, TextLike(100000, 8), 32767},
      {"frames-of-one-byte", 10, TextLike(300, 9), 1},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));

  TestCabinet cabinet;
  TestCabinet whole_frames;
  for (const Case& c : cases) {
    cabinet.AddFolder(Quantum(c.window_bits), {{c.name, c.data}}, c.block_size);
    if (c.block_size == kCabBlockMax) whole_frames.AddFolder(Quantum(c.window_bits), {{c.name, c.data}});
  }

  MemoryFiles files;
  files.files["q.cab"] = BuildCabinet(cabinet);
  CabError error;
  CabReader* reader = CabReaderCreate(files, 1, error);
  ASSERT_NE(reader, nullptr);
  {
    WalkRecorder walk(files);
    ASSERT_TRUE(walk.Walk(*reader, "q.cab")) << static_cast<int>(error.code) << " " << error.extra;
    for (const Case& c : cases) EXPECT_EQ(walk.extracted[c.name], c.data) << c.name;
  }
  EXPECT_TRUE(CabReaderDestroy(reader));
  EXPECT_EQ(files.live_blocks, 0);

  ScratchDir dir;
  const std::string path = dir.Sub("q.cab");
  WriteFile(path, BuildCabinet(whole_frames));
  const std::string out = dir.Sub("out");
  const int peers = WithEachPeer(path, out, [&] {
    for (const Case& c : cases) {
      if (c.block_size == kCabBlockMax) {
        EXPECT_EQ(ReadFile(out + "/" + c.name), c.data) << c.name;
      }
    }
  });
  if (peers == 0) GTEST_SKIP() << "no peer that decodes Quantum";
}

std::vector<std::string> SpillFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("QTM", 0) == 0) names.push_back(name);
  }
  return names;
}

// Every allocation of an extraction made to fail in turn: the extraction
// answers out of memory or a file error, or, where the window was refused,
// decodes through a spill file in the work directory, which goes away with
// the handle.
TEST(QuantumCabinet, AWindowThatCannotBeAllocatedIsPagedToTheWorkDirectory) {
  ScratchDir dir;
  const std::string path = dir.Sub("q.cab");
  const Bytes data = TextLike(300000, 7);
  TestCabinet c;
  c.AddFolder(Quantum(21), {{"big.txt", data}});
  WriteFile(path, BuildCabinet(c));
  // Named, so that the test can see the spill file.
  host::ForceNamedTempFilesForTesting(true);
  int spilled = 0;
  for (int n = 1;; ++n) {
    ScratchDir base;
    Handle h;
    kvArcSetWorkSpace(h.get(), base.path().c_str());
    const std::string work(h->work_dir);
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    ListEntries(h.get());
    ScratchDir out;
    fault::Arm(fault::Op::kAlloc, n);
    const uint32_t status = Extract(h.get(), "big.txt", out.path().string());
    const bool reached = fault::Seen(fault::Op::kAlloc) >= n;
    fault::Reset();
    if (status == ARC_STATUS_OK) {
      EXPECT_EQ(ReadFile(out.Sub("big.txt")), data) << n;
      if (!SpillFilesIn(work).empty()) ++spilled;
    } else {
      EXPECT_TRUE(status == ARC_STATUS_NO_MEMORY || status == ARC_STATUS_FILE_ERROR) << n << " " << status;
    }
    EXPECT_FALSE(fs::exists("*"));
    kvArcCloseArch(h.get());
    EXPECT_FALSE(fs::exists(work)) << n << ": the work directory holds something still";
    if (!reached) break;
  }
  host::ForceNamedTempFilesForTesting(false);
  EXPECT_GE(spilled, 1);
}

}  // namespace
}  // namespace kvarc::testing
