// The cabinet writer engine over files in memory: folders and their blocks,
// method changes, thresholds, exact fits and splits across cabinets of a set,
// the callbacks and status reports, the refusals, and every failure of a
// callback (the writer reports it, releases everything, and never leaves an
// incomplete cabinet that looks complete). Everything written is parsed here
// independently and read back through the reader engine.
#include "cab/engine/cab_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "cab/cab_test_util.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

// The tests rely on these names: "cab1.cab" is the first cabinet they look for, and "MyDisk" comes
// back as the previous disk of the second. A max_size of 0 sets no limit that any test here runs
// into.
CabSetParams DefaultParams(uint32_t max_size = 0, uint32_t threshold = 900000) {
  CabSetParams p;
  p.max_cabinet_size = max_size;
  p.folder_threshold = threshold;
  p.cabinet_number = 1;
  p.set_id = 12345;
  std::snprintf(p.disk_name, sizeof p.disk_name, "MyDisk");
  std::snprintf(p.cabinet_name, sizeof p.cabinet_name, "cab1.cab");
  return p;
}

struct CabReaderDeleter {
  void operator()(CabReader* r) const { CabReaderDestroy(r); }
};

// One writer with the memory files, callbacks and error record it works on. The order of the
// members matters: wfiles and progress are bound to files, so files is declared before them, and
// the writer is created in the constructor's body, when everything it refers to exists. The writer
// stays null if creation is refused.
struct Rig {
  explicit Rig(const CabSetParams& p = DefaultParams()) : params(p) { writer = CabWriterCreate(wfiles, p, error); }
  // Every test using a Rig ends with these leak checks. A test that destroys the writer itself
  // must set the pointer to null or to a new writer, or it would be destroyed twice here. One that
  // makes a delete fail must first erase the temporary file left behind.
  ~Rig() {
    if (writer) CabWriterDestroy(writer);
    EXPECT_EQ(files.live_blocks, 0);
    EXPECT_EQ(files.open_files(), 0u);
    EXPECT_EQ(wfiles.temp_files(), 0u);
  }
  // Sources lie under src/, and the slash in their path is what keeps them out of Cabinets().
  void Source(const std::string& name, const Bytes& bytes) { files.files["src/" + name] = bytes; }
  // The name is passed both as the source and as the entry name. A type word of 1 is MSZIP and 0
  // is stored; the writer accepts the same name more than once.
  bool Add(const std::string& name, uint16_t type_word = 1) {
    return CabWriterAddFile(*writer, name.c_str(), name.c_str(), false, progress, type_word);
  }
  bool Flush() { return CabWriterFlushCabinet(*writer, false, progress); }
  // Indexing the map creates an empty entry for a name that is not there. A missing cabinet is
  // thus parsed as no bytes at all, and Cabinets() lists it from then on, so take the list first
  // where it matters.
  ParsedCabinet Parsed(const std::string& name) { return ParseWrittenCabinet(files.files[name]); }
  // The cabinets written, in name order.
  std::vector<std::string> Cabinets() const {
    std::vector<std::string> names;
    for (const auto& [path, bytes] : files.files) {
      if (path.find('/') == std::string::npos) names.push_back(path);
    }
    return names;
  }
  // Every file of the set, extracted through the reader walking each
  // cabinet and following folders into the next.
  std::map<std::string, Bytes> ReadBack(const std::vector<std::string>& set) {
    MemoryFiles& f = files;
    CabError reader_error;
    std::unique_ptr<CabReader, CabReaderDeleter> reader(CabReaderCreate(f, 1, reader_error));
    std::map<std::string, Bytes> all;
    for (const std::string& cabinet : set) {
      WalkRecorder walk(f);
      // Answering 0 accepts the cabinet that the current one names as its successor.
      walk.next_cabinet = [](CabNotification&) { return 0; };
      EXPECT_TRUE(walk.Walk(*reader, cabinet.c_str())) << cabinet << " error " << static_cast<int>(reader_error.code);
      all.insert(walk.extracted.begin(), walk.extracted.end());
    }
    return all;
  }

  CabSetParams params;
  MemoryFiles files;
  MemoryWriterFiles wfiles{files};
  TestProgress progress{files};
  CabWriterError error;
  CabWriter* writer = nullptr;
};

TEST(CabWriter, OneFileOf100BytesIsOneFolderOneBlockOneEntry) {
  Rig rig;
  ASSERT_NE(rig.writer, nullptr);
  const Bytes data = TextLike(100, 1);
  rig.Source("a.txt", data);
  ASSERT_TRUE(rig.Add("a.txt"));
  ASSERT_TRUE(rig.Flush());
  EXPECT_EQ(rig.Cabinets(), std::vector<std::string>{"cab1.cab"});
  const ParsedCabinet c = rig.Parsed("cab1.cab");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.set_id, 12345);
  // No flag is set: the cabinet has no previous one, no next one and no reserve areas.
  EXPECT_EQ(c.flags, 0);
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].type_word, 1);
  ASSERT_EQ(c.folders[0].blocks.size(), 1u);
  EXPECT_EQ(c.folders[0].blocks[0].uncompressed, 100);
  EXPECT_TRUE(c.folders[0].blocks[0].checksum_ok);
  ASSERT_EQ(c.files.size(), 1u);
  const TestFile& f = c.files[0];
  EXPECT_EQ(f.name, "a.txt");
  EXPECT_EQ(f.size, 100u);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_EQ(f.folder, 0);
  EXPECT_EQ(f.date, rig.progress.date);
  EXPECT_EQ(f.time, rig.progress.time);
  EXPECT_EQ(f.attributes, rig.progress.attributes);
  EXPECT_EQ(rig.ReadBack({"cab1.cab"}), (std::map<std::string, Bytes>{{"a.txt", data}}));
  // One block reported with its sizes, the cabinet with its actual size.
  ASSERT_FALSE(rig.progress.statuses.empty());
  EXPECT_EQ(rig.progress.statuses.front().first, CabStatusKind::kBlock);
  // For a block the pair holds the compressed and then the uncompressed size. For the cabinet,
  // checked below, the second value is the size of the finished file.
  EXPECT_EQ(rig.progress.statuses.front().second.first, c.folders[0].blocks[0].compressed);
  EXPECT_EQ(rig.progress.statuses.front().second.second, 100u);
  EXPECT_EQ(rig.progress.statuses.back().first, CabStatusKind::kCabinet);
  EXPECT_EQ(rig.progress.statuses.back().second.second, c.size);
  // Each record holds the name, the size and the cabinet, with "continued" before the cabinet if
  // the entry continues an earlier one.
  EXPECT_EQ(rig.wfiles.placed, std::vector<std::string>{"a.txt 100 cab1.cab"});
}

TEST(CabWriter, FilesShareAFolderUntilTheMethodChangesOrTheThresholdPasses) {
  const Bytes a = TextLike(20000, 2), b = PatternBytes(30000, 3), c = TextLike(40000, 4), d = TextLike(5000, 5);
  struct Case {
    const char* what;
    std::vector<uint16_t> methods;  // of a, b, c, d
    uint32_t threshold;
    std::vector<uint16_t> folder_of;
    std::vector<uint16_t> folder_types;
  };
  // The threshold case in numbers: the 20000 bytes of a fill no block, so b joins folder 0. With b
  // the folder holds 50000, one block of 32768 is written, and that passes 30000, so the folder
  // closes. Then c fills a block of its own and closes folder 1, which leaves d in folder 2.
  const Case cases[] = {
      {"one method", {1, 1, 1, 1}, 900000, {0, 0, 0, 0}, {1}},
      {"stored, then MSZIP", {0, 1, 1, 1}, 900000, {0, 1, 1, 1}, {0, 1}},
      {"MSZIP, stored, MSZIP", {1, 0, 0, 1}, 900000, {0, 1, 1, 2}, {1, 0, 1}},
      // Only written blocks count: the folder passes 30000 compressed bytes
      // once b (and then c) has filled a block.
      {"a threshold", {0, 0, 0, 0}, 30000, {0, 0, 1, 2}, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig(DefaultParams(0, k.threshold));
    const std::vector<std::pair<std::string, Bytes>> sources = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
    for (size_t i = 0; i < sources.size(); ++i) {
      rig.Source(sources[i].first, sources[i].second);
      ASSERT_TRUE(rig.Add(sources[i].first, k.methods[i]));
    }
    ASSERT_TRUE(rig.Flush());
    const ParsedCabinet cab = rig.Parsed("cab1.cab");
    ASSERT_TRUE(cab.ok);
    ASSERT_EQ(cab.files.size(), 4u);
    std::vector<uint16_t> folder_of, types;
    for (const TestFile& f : cab.files) folder_of.push_back(f.folder);
    for (const ParsedFolder& f : cab.folders) {
      // The folders are compared by their type words in order, so a wrong split and a wrong method
      // both show.
      types.push_back(f.type_word);
      // Every block but a folder's last yields 32768 bytes.
      for (size_t i = 0; i + 1 < f.blocks.size(); ++i) EXPECT_EQ(f.blocks[i].uncompressed, 32768);
      for (const ParsedBlock& block : f.blocks) EXPECT_TRUE(block.checksum_ok);
    }
    EXPECT_EQ(folder_of, k.folder_of);
    EXPECT_EQ(types, k.folder_types);
    // Offsets are cumulative within each folder.
    uint32_t expected = 0;
    // An offset counts uncompressed bytes from the start of the folder. With one method the four
    // files lie at 0, 20000, 50000 and 90000; with the threshold they lie at 0, 20000, 0 and 0,
    // because c and d each begin a folder.
    for (size_t i = 0; i < cab.files.size(); ++i) {
      if (i > 0 && cab.files[i].folder != cab.files[i - 1].folder) expected = 0;
      EXPECT_EQ(cab.files[i].offset, expected) << cab.files[i].name;
      expected += cab.files[i].size;
    }
    EXPECT_EQ(rig.ReadBack({"cab1.cab"}), (std::map<std::string, Bytes>{{"a", a}, {"b", b}, {"c", c}, {"d", d}}));
  }
}

// The size of a cabinet of one stored file of n bytes named "x.bin".
uint32_t OneStoredFileCabinetSize(uint32_t n) {
  // Rounds up to whole blocks: 40000 gives 72767 / 32768 = 2. The cabinet then takes 36 for the
  // header, 8 for the folder entry, 22 for the file entry, 16 for the block headers and the data,
  // 40082 in all.
  const uint32_t blocks = (n + 32767) / 32768;
  return 36 + 8 + (16 + 6) + blocks * 8 + n;
}

TEST(CabWriter, ACabinetThatFitsExactlyIsWrittenWholeAndOneByteLessSplits) {
  const Bytes data = PatternBytes(40000, 6);
  const uint32_t exact = OneStoredFileCabinetSize(40000);
  // The limit is inclusive. At 40082 everything fits, and at 40081 the same file needs a second
  // cabinet.
  for (const uint32_t max : {exact, exact - 1}) {
    SCOPED_TRACE(max);
    Rig rig(DefaultParams(max));
    rig.Source("x.bin", data);
    ASSERT_TRUE(rig.Add("x.bin", 0));
    ASSERT_TRUE(rig.Flush());
    const std::vector<std::string> cabinets = rig.Cabinets();
    if (max == exact) {
      ASSERT_EQ(cabinets, std::vector<std::string>{"cab1.cab"});
      EXPECT_EQ(rig.Parsed("cab1.cab").size, exact);
      // No estimate was recorded, so the writer did not ask for a successor it had no use for.
      EXPECT_TRUE(rig.progress.estimates.empty());
    } else {
      ASSERT_EQ(cabinets, (std::vector<std::string>{"cab1.cab", "cab2.cab"}));
      EXPECT_EQ(rig.Parsed("cab1.cab").size, max) << "the split fills the cabinet to its maximum";
    }
    for (const std::string& name : cabinets) EXPECT_TRUE(rig.Parsed(name).ok) << name;
    // Only the first cabinet is passed in both rounds. After a split the reader has to reach the
    // second one through the names in the first.
    EXPECT_EQ(rig.ReadBack({"cab1.cab"}), (std::map<std::string, Bytes>{{"x.bin", data}}));
  }
}

TEST(CabWriter, AFolderAcrossThreeCabinetsLinksTheSet) {
  // Three files of incompressible bytes in one MSZIP folder, cabinets of at
  // most 40000 bytes: blocks split at both cabinet ends.
  const Bytes a = PatternBytes(30000, 7), b = PatternBytes(30000, 8), c = PatternBytes(30000, 9);
  Rig rig(DefaultParams(40000));
  for (const auto& [name, data] : {std::pair{"a", a}, std::pair{"b", b}, std::pair{"c", c}}) {
    rig.Source(name, data);
    ASSERT_TRUE(rig.Add(name));
  }
  ASSERT_TRUE(rig.Flush());
  ASSERT_EQ(rig.Cabinets(), (std::vector<std::string>{"cab1.cab", "cab2.cab", "cab3.cab"}));
  const ParsedCabinet c1 = rig.Parsed("cab1.cab"), c2 = rig.Parsed("cab2.cab"), c3 = rig.Parsed("cab3.cab");
  for (const ParsedCabinet* cab : {&c1, &c2, &c3}) {
    ASSERT_TRUE(cab->ok);
    EXPECT_EQ(cab->set_id, 12345);
    EXPECT_LE(cab->size, 40000u);
    ASSERT_EQ(cab->folders.size(), 1u);
    for (const ParsedBlock& block : cab->folders[0].blocks) EXPECT_TRUE(block.checksum_ok);
  }
  EXPECT_EQ(c1.index, 0);
  EXPECT_EQ(c2.index, 1);
  EXPECT_EQ(c3.index, 2);
  // The closed cabinets end with the first part of a split block.
  EXPECT_EQ(c1.folders[0].blocks.back().uncompressed, 0);
  EXPECT_EQ(c2.folders[0].blocks.back().uncompressed, 0);
  // Names: next in the first two, previous in the last two; the third's
  // previous names are the second's.
  EXPECT_EQ(c1.flags, 2);
  EXPECT_EQ(c1.next_cabinet, "cab2.cab");
  EXPECT_EQ(c1.next_disk, "disk2");
  EXPECT_EQ(c2.flags, 3);
  EXPECT_EQ(c2.previous_cabinet, "cab1.cab");
  EXPECT_EQ(c2.previous_disk, "MyDisk");
  EXPECT_EQ(c2.next_cabinet, "cab3.cab");
  EXPECT_EQ(c3.flags, 1);
  EXPECT_EQ(c3.previous_cabinet, "cab2.cab");
  EXPECT_EQ(c3.previous_disk, "disk2");
  // Files: continued ones marked on both sides of every cabinet boundary.
  auto indexes = [](const ParsedCabinet& cab) {
    std::vector<std::pair<std::string, uint16_t>> v;
    for (const TestFile& f : cab.files) v.emplace_back(f.name, f.folder);
    return v;
  };
  using V = std::vector<std::pair<std::string, uint16_t>>;
  // The folder's second block covers bytes 32768 to 65535 and is split between the first two
  // cabinets. It holds the end of b and, from byte 60000, the start of c, so both are listed in
  // the first cabinet as going on. In the second, b ends with the rest of that block, while c runs
  // on through the third block, which is split again.
  EXPECT_EQ(indexes(c1), (V{{"a", 0}, {"b", 0xFFFE}, {"c", 0xFFFE}}));
  EXPECT_EQ(indexes(c2), (V{{"b", 0xFFFD}, {"c", 0xFFFF}}));
  EXPECT_EQ(indexes(c3), (V{{"c", 0xFFFD}}));
  EXPECT_EQ(rig.wfiles.placed, (std::vector<std::string>{"a 30000 cab1.cab", "b 30000 cab1.cab", "c 30000 cab1.cab",
                                                         "b 30000 continued cab2.cab", "c 30000 continued cab2.cab",
                                                         "c 30000 continued cab3.cab"}));
  // The successor was asked for twice, with the sizes the closed cabinets came to.
  ASSERT_EQ(rig.progress.estimates.size(), 2u);
  EXPECT_EQ(rig.ReadBack({"cab1.cab", "cab2.cab", "cab3.cab"}),
            (std::map<std::string, Bytes>{{"a", a}, {"b", b}, {"c", c}}));
}

TEST(CabWriter, AFolderThatFindsNoRoomStartsTheNextCabinetWhole) {
  // The first folder fills the cabinet to 25 bytes of its maximum; nothing
  // of the second fits (its entries alone take 26), so it goes, whole and not
  // continued, into the next one, which its previous names fit.
  const Bytes a = PatternBytes(32768, 15), b = PatternBytes(32768, 16);
  // This is 32838 bytes, so the maximum is 32863. The second folder needs 8 for its entry and 16 +
  // 2 for its file's entry before any data, 26 against the 25 left. In the second cabinet,
  // "cab1.cab" and "MyDisk" add 9 + 7 to the same 32838, and 32854 fits.
  const uint32_t first = 36 + 8 + (16 + 2) + 8 + 32768;
  // A threshold of 0 closes the folder after each file, so b cannot simply continue the folder of
  // a.
  Rig rig(DefaultParams(first + 25, 0));
  rig.Source("a", a);
  rig.Source("b", b);
  ASSERT_TRUE(rig.Add("a", 0));
  ASSERT_TRUE(rig.Add("b", 0));
  ASSERT_TRUE(rig.Flush());
  ASSERT_EQ(rig.Cabinets(), (std::vector<std::string>{"cab1.cab", "cab2.cab"}));
  const ParsedCabinet c1 = rig.Parsed("cab1.cab"), c2 = rig.Parsed("cab2.cab");
  ASSERT_TRUE(c1.ok);
  ASSERT_TRUE(c2.ok);
  ASSERT_EQ(c1.folders.size(), 1u);
  ASSERT_EQ(c1.files.size(), 1u);
  EXPECT_EQ(c1.files[0].folder, 0);
  EXPECT_EQ(c1.next_cabinet, "cab2.cab");
  ASSERT_EQ(c2.folders.size(), 1u);
  ASSERT_EQ(c2.files.size(), 1u);
  EXPECT_EQ(c2.files[0].name, "b");
  EXPECT_EQ(c2.files[0].folder, 0) << "b begins in the second cabinet";
  EXPECT_EQ(c2.previous_cabinet, "cab1.cab");
  for (const ParsedCabinet* c : {&c1, &c2}) {
    for (const ParsedFolder& f : c->folders) EXPECT_GT(f.block_count, 0) << "a folder entry without blocks";
  }
  // The next cabinet's names are all the first cabinet grows beyond its maximum by.
  EXPECT_EQ(c1.size, first + c1.next_cabinet.size() + 1 + c1.next_disk.size() + 1);
  EXPECT_EQ(rig.ReadBack({"cab1.cab", "cab2.cab"}), (std::map<std::string, Bytes>{{"a", a}, {"b", b}}));
}

TEST(CabWriter, EverySetOfASweepOfSizesReadsBackOrIsRefusedWhole) {
  // Mixed files and methods over many maximum sizes and thresholds: each set
  // is sound (complete cabinets, no folder entry without blocks, sizes within
  // the maximum and the next names) and reads back, or the writer refuses it.
  const std::vector<std::tuple<std::string, Bytes, uint16_t>> sources = {
      {"t1", TextLike(90000, 30), 1}, {"r1", PatternBytes(50000, 31), 1}, {"s1", PatternBytes(20000, 32), 0},
      {"t2", TextLike(3000, 33), 0},  {"e", {}, 1},                        {"t3", TextLike(40000, 34), 1}};
  // The empty file "e" is expected as well, so an entry without data must survive the round trip.
  std::map<std::string, Bytes> expected;
  for (const auto& [name, data, method] : sources) expected[name] = data;
  int written = 0, refused = 0;
  // The maxima run from 34000 to 138979 in 22 steps, which with three thresholds makes 66 sets.
  // The odd step moves the cabinet ends to ever different places in the blocks.
  for (uint32_t max = 34000; max < 140000; max += 4999) {
    for (const uint32_t threshold : {0u, 25000u, 900000u}) {
      SCOPED_TRACE(std::to_string(max) + " " + std::to_string(threshold));
      Rig rig(DefaultParams(max, threshold));
      bool ok = true;
      for (const auto& [name, data, method] : sources) {
        rig.Source(name, data);
        // After a refusal nothing more is added or flushed, but the cabinets closed by then are
        // still checked below.
        ok = ok && rig.Add(name, method);
      }
      ok = ok && rig.Flush();
      const std::vector<std::string> cabinets = rig.Cabinets();
      for (const std::string& name : cabinets) {
        const ParsedCabinet c = rig.Parsed(name);
        ASSERT_TRUE(c.ok) << name;
        // The 15 bytes are the next names, "cab2.cab" and "disk2", with their terminators.
        EXPECT_LE(c.size, max + 15) << name;
        for (const ParsedFolder& f : c.folders) EXPECT_GT(f.block_count, 0) << name;
      }
      if (!ok) {
        EXPECT_EQ(rig.error.code, CabWriterErr::kCabinetFile);
        ++refused;
        continue;
      }
      ++written;
      EXPECT_EQ(rig.ReadBack(cabinets), expected);
    }
  }
  EXPECT_GT(written, 50);
  EXPECT_EQ(refused, 0) << "every maximum of the sweep holds a whole block";
}

TEST(CabWriter, AMaximumSizeTooSmallForTheRestOfASplitBlockIsRefused) {
  // A block of 32768 incompressible bytes cannot be cut into parts that fit
  // cabinets of 9000 bytes: the reader joins only two parts of a block.
  Rig rig(DefaultParams(9000));
  rig.Source("r", PatternBytes(40000, 17));
  // The refusal may come from the add or from the flush, so either one returning false will do.
  EXPECT_FALSE(rig.Add("r") && rig.Flush());
  EXPECT_EQ(rig.error.code, CabWriterErr::kCabinetFile);
  EXPECT_EQ(rig.error.extra, 0);
  for (const std::string& name : rig.Cabinets()) EXPECT_TRUE(rig.Parsed(name).ok) << name;
}

TEST(CabWriter, AFlushWithTheNextCabinetFlagLinksTheCabinetToTheNext) {
  Rig rig;
  rig.Source("a", TextLike(5000, 18));
  rig.Source("b", TextLike(6000, 19));
  ASSERT_TRUE(CabWriterAddFile(*rig.writer, "a", "a", true, rig.progress, 1));
  // The first argument after the writer asks for a link to a next cabinet although nothing has run
  // out of room. The flush also closes the folder, so b begins folder 0 of the second cabinet and
  // is not marked as continued.
  ASSERT_TRUE(CabWriterFlushCabinet(*rig.writer, true, rig.progress));
  ASSERT_TRUE(rig.Add("b"));
  ASSERT_TRUE(rig.Flush());
  ASSERT_EQ(rig.Cabinets(), (std::vector<std::string>{"cab1.cab", "cab2.cab"}));
  const ParsedCabinet c1 = rig.Parsed("cab1.cab"), c2 = rig.Parsed("cab2.cab");
  ASSERT_TRUE(c1.ok && c2.ok);
  EXPECT_EQ(c1.next_cabinet, "cab2.cab");
  EXPECT_EQ(c2.previous_cabinet, "cab1.cab");
  EXPECT_EQ(c2.index, 1);
  ASSERT_EQ(c1.files.size(), 1u);
  EXPECT_EQ(c1.files[0].folder, 0);
  // The true given to the add for a appears as bit 0x40 in the entry, on top of the attributes the
  // callback supplied.
  EXPECT_EQ(c1.files[0].attributes, rig.progress.attributes | 0x40) << "run after extraction";
  ASSERT_EQ(c2.files.size(), 1u);
  EXPECT_EQ(c2.files[0].folder, 0);
}

TEST(CabWriter, ReserveAreasAreWrittenAndReadBack) {
  CabSetParams p = DefaultParams();
  // 300 is more than one byte holds, so the check of the header field below covers both of its
  // bytes: 0x2C at 36 and 1 at 37.
  p.header_reserve = 300;
  p.folder_reserve = 3;
  p.data_reserve = 5;
  Rig rig(p);
  // 70000 bytes make three blocks, so the reader has to skip the reserve of several block headers.
  const Bytes data = TextLike(70000, 10);
  rig.Source("r.txt", data);
  ASSERT_TRUE(rig.Add("r.txt"));
  ASSERT_TRUE(rig.Flush());
  const Bytes& cab = rig.files.files["cab1.cab"];
  ASSERT_GE(cab.size(), 40u);
  // Bit 4 of the flags announces the reserve sizes, which follow the fixed 36 bytes: two bytes for
  // the header, then one each for the folder and the data reserve.
  EXPECT_EQ(cab[30] & 4, 4);
  EXPECT_EQ(cab[36] | cab[37] << 8, 300);
  EXPECT_EQ(cab[38], 3);
  EXPECT_EQ(cab[39], 5);
  EXPECT_EQ(rig.ReadBack({"cab1.cab"}), (std::map<std::string, Bytes>{{"r.txt", data}}));
  // Each value is one more than its field can hold, 65535 for the header and 255 for the other
  // two. The refusal comes at creation, and the destructor of the Rig checks that it left nothing
  // behind.
  for (const auto& [field, value] : {std::pair{&CabSetParams::header_reserve, 65536u},
                                     std::pair{&CabSetParams::folder_reserve, 256u},
                                     std::pair{&CabSetParams::data_reserve, 256u}}) {
    CabSetParams wide = DefaultParams();
    wide.*field = value;
    Rig refused(wide);
    EXPECT_EQ(refused.writer, nullptr);
    EXPECT_EQ(refused.error.code, CabWriterErr::kCabinetFile);
  }
}

TEST(CabWriter, AFlushWithNothingAddedWritesAnEmptyCabinetAndASecondFlushTheNextIndex) {
  Rig rig;
  ASSERT_TRUE(rig.Flush());
  ParsedCabinet c = rig.Parsed("cab1.cab");
  ASSERT_TRUE(c.ok);
  // An empty cabinet is the bare header of 36 bytes.
  EXPECT_EQ(c.size, 36u);
  EXPECT_TRUE(c.folders.empty());
  EXPECT_TRUE(c.files.empty());
  rig.Source("a", TextLike(10, 1));
  ASSERT_TRUE(rig.Add("a"));
  ASSERT_TRUE(rig.Flush());
  // The flush without the next flag asked for no new name, so this cabinet replaces the empty one
  // under cab1.cab. Its index still moves on to 1, but no flag links it to another.
  c = rig.Parsed("cab1.cab");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.index, 1);
  EXPECT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.flags, 0);
}

TEST(CabWriter, RefusedMethodsAndNamesWriteNothing) {
  struct Case {
    uint16_t type_word;
    const char* name;
    CabWriterErr error;
  };
  const std::string long_name(256, 'n');
  // The low four bits of the type word select the method, so 0x1503 is method 3 with parameters
  // above it. The last two cases use a valid method and fail on the name alone, at 0 and 256
  // characters. long_name has to outlive the table, which keeps a pointer into it.
  const Case cases[] = {
      {2, "a", CabWriterErr::kBadMethod},      {0x1503, "a", CabWriterErr::kBadMethod},
      {4, "a", CabWriterErr::kBadMethod},      {15, "a", CabWriterErr::kBadMethod},
      {1, "", CabWriterErr::kOpenSource},      {1, long_name.c_str(), CabWriterErr::kOpenSource},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type_word);
    Rig rig;
    rig.Source("a", TextLike(10, 1));
    EXPECT_FALSE(CabWriterAddFile(*rig.writer, "a", k.name, false, rig.progress, k.type_word));
    EXPECT_EQ(rig.error.code, k.error);
    EXPECT_EQ(rig.error.flag, 1);
    EXPECT_TRUE(rig.Cabinets().empty());
  }
  // A name of 255 characters is taken.
  Rig rig;
  rig.Source("a", TextLike(10, 1));
  EXPECT_TRUE(CabWriterAddFile(*rig.writer, "a", std::string(255, 'n').c_str(), false, rig.progress, 1));
}

TEST(CabWriter, CountsBeyondTheir16BitFieldsAreRefused) {
  struct Case {
    const char* what;
    uint32_t threshold;  // 0: every file closes its folder
    uint32_t files;
    bool ok;
  };
  // 65535 is the largest count a 16-bit field holds. With the threshold at 0 the folder count runs
  // over together with the file count.
  const Case cases[] = {
      {"65535 files", 900000, 65535, true},
      {"65536 files", 900000, 65536, false},
      {"65536 folders", 0, 65536, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig(DefaultParams(0, k.threshold));
    rig.Source("f", Bytes{1});
    bool ok = true;
    // One source of a single byte is added again and again, which keeps the run small. The loop
    // ends at the first refusal, and a count that is refused only by the flush is caught after it.
    for (uint32_t i = 0; i < k.files && ok; ++i) ok = rig.Add("f", 0);
    ok = ok && rig.Flush();
    EXPECT_EQ(ok, k.ok);
    if (k.ok) {
      const ParsedCabinet c = rig.Parsed("cab1.cab");
      ASSERT_TRUE(c.ok);
      EXPECT_EQ(c.files.size(), k.files);
    } else {
      EXPECT_EQ(rig.error.code, CabWriterErr::kCabinetFile);
      EXPECT_EQ(rig.error.extra, 0);
      EXPECT_TRUE(rig.Cabinets().empty());
    }
  }
}

TEST(CabWriter, ACallbackAnsweringMinusOneStopsWithError7) {
  const Bytes data = PatternBytes(90000, 11);
  struct Case {
    const char* what;
    std::function<void(Rig&)> arm;
  };
  const Case cases[] = {
      {"a block status", [](Rig& r) { r.progress.abort_status_at = {{CabStatusKind::kBlock, 1}}; }},
      {"a progress status", [](Rig& r) { r.progress.abort_status_at = {{CabStatusKind::kProgress, 3}}; }},
      {"a cabinet status", [](Rig& r) { r.progress.abort_status_at = {{CabStatusKind::kCabinet, 1}}; }},
      {"the next cabinet", [](Rig& r) { r.progress.next_cabinet = [](CabSetParams&, uint32_t) { return -1; }; }},
      {"a file placed", [](Rig& r) { r.wfiles.placed_answer = -1; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The 90000 incompressible bytes do not fit 50000, so a second cabinet is needed and the
    // callback asking for it is reached.
    Rig rig(DefaultParams(50000));
    k.arm(rig);
    rig.Source("a", data);
    const bool ok = rig.Add("a") && rig.Flush();
    EXPECT_FALSE(ok);
    EXPECT_EQ(rig.error.code, CabWriterErr::kAborted);
  }
}

TEST(CabWriter, TemporaryFilesAreAskedFor11TimesEach) {
  MemoryFiles files;
  // Both writers' callbacks in this test share one set of files, so live_blocks counts the
  // allocations of both.
  MemoryWriterFiles wfiles(files);
  wfiles.temp_names_fail = true;
  CabWriterError error;
  EXPECT_EQ(CabWriterCreate(wfiles, DefaultParams(), error), nullptr);
  EXPECT_EQ(error.code, CabWriterErr::kTempFile);
  EXPECT_EQ(wfiles.temp_names, 11);
  EXPECT_EQ(files.live_blocks, 0);
  // Names that exist already are passed over: the open creates exclusively.
  MemoryWriterFiles taken(files);
  for (int i = 1; i <= 10; ++i) files.files["tmp/xx" + std::to_string(i)] = {};
  CabWriter* writer = CabWriterCreate(taken, DefaultParams(), error);
  ASSERT_NE(writer, nullptr);
  // The first file finds ten names taken and gets the eleventh, the last it may ask for. The other
  // four files take one name each, which makes 11 + 4 = 15.
  EXPECT_EQ(taken.temp_names, 15);
  EXPECT_TRUE(CabWriterDestroy(writer));
  EXPECT_EQ(files.live_blocks, 0);
}

// The scenario of the failure tests: two folders, a split across two
// cabinets, a flush.
bool Scenario(Rig& rig) {
  if (!rig.writer) return false;
  rig.Source("a", TextLike(50000, 12));
  rig.Source("b", PatternBytes(40000, 13));
  rig.Source("c", TextLike(3000, 14));
  return rig.Add("a") && rig.Add("b") && rig.Add("c", 0) && rig.Flush();
}

TEST(CabWriter, EveryFailingCallIsReportedReleasedAndLeavesNoIncompleteCabinet) {
  Rig reference(DefaultParams(30000));
  ASSERT_TRUE(Scenario(reference));
  const std::vector<std::string> cabinets = reference.Cabinets();
  ASSERT_EQ(cabinets.size(), 2u);
  // Pairs the counter of a callback with the number of the call that is to fail. As pointers to
  // members they let one loop serve all the kinds.
  struct Kind {
    const char* what;
    int MemoryWriterFiles::*fail_at;
    int MemoryWriterFiles::*count;
  };
  const Kind kinds[] = {
      {"open", &MemoryWriterFiles::fail_open_at, &MemoryWriterFiles::opens},
      {"read", &MemoryWriterFiles::fail_read_at, &MemoryWriterFiles::reads},
      {"write", &MemoryWriterFiles::fail_write_at, &MemoryWriterFiles::writes},
      {"close", &MemoryWriterFiles::fail_close_at, &MemoryWriterFiles::closes},
      {"seek", &MemoryWriterFiles::fail_seek_at, &MemoryWriterFiles::seeks},
      {"delete", &MemoryWriterFiles::fail_delete_at, &MemoryWriterFiles::deletes},
      {"temporary name", &MemoryWriterFiles::fail_temp_name_at, &MemoryWriterFiles::temp_names},
  };
  auto check = [&](Rig& rig, bool ok, const std::string& what) {
    if (ok) {
      // Only a failure the writer need not heed (a source's close) lets it succeed.
      for (const std::string& name : cabinets) {
        EXPECT_EQ(rig.files.files[name], reference.files.files[name]) << what;
      }
    } else {
      EXPECT_EQ(rig.error.flag, 1) << what;
      EXPECT_NE(rig.error.code, CabWriterErr::kNone) << what;
    }
    // Whatever stands under a cabinet's name is a complete cabinet.
    for (const std::string& name : rig.Cabinets()) EXPECT_TRUE(rig.Parsed(name).ok) << what << " " << name;
  };
  for (const Kind& k : kinds) {
    // The reference writer is still alive here, so the count covers creation and scenario but not
    // the calls its destruction makes.
    const int calls = reference.wfiles.*k.count;
    ASSERT_GT(calls, 0) << k.what;
    for (int n = 1; n <= calls; ++n) {
      const std::string what = std::string(k.what) + " " + std::to_string(n);
      auto rig = std::make_unique<Rig>(DefaultParams(30000));
      // Calls are counted from the creation on: re-create with the fault armed.
      CabWriterDestroy(rig->writer);
      rig->writer = nullptr;
      rig->wfiles.*k.count = 0;
      rig->wfiles.*k.fail_at = n;
      rig->writer = CabWriterCreate(rig->wfiles, rig->params, rig->error);
      const bool ok = Scenario(*rig);
      check(*rig, ok, what);
      // Destroyed here and not by the Rig, because the search for leftover temporary files makes
      // sense only once the writer has had its chance to delete them.
      CabWriterDestroy(rig->writer);
      rig->writer = nullptr;
      // Temporary files are gone, but for one whose delete failed.
      for (auto it = rig->files.files.begin(); it != rig->files.files.end();) {
        const bool temp = it->first.rfind("tmp/", 0) == 0;
        if (temp && k.fail_at != &MemoryWriterFiles::fail_delete_at) ADD_FAILURE() << what << " " << it->first;
        // Leftovers are erased while iterating, going on from the iterator that erase returns. The
        // destructor of the Rig would otherwise count them as a leak.
        it = temp ? rig->files.files.erase(it) : std::next(it);
      }
    }
  }
  // Allocations through the callbacks, then the deflate buffers' through the
  // fault seam.
  const int callback_allocations = reference.files.allocations;
  // A run with nothing failing counts the allocations that pass through the seam, so the loop
  // below knows how many to fail in turn.
  fault::Arm(fault::Op::kAlloc, 0);  // counting, never failing
  {
    Rig r(DefaultParams(30000));
    ASSERT_TRUE(Scenario(r));
  }
  const int seam_allocations = fault::Seen(fault::Op::kAlloc);
  fault::Reset();
  ASSERT_GT(seam_allocations, 0);
  for (int seam = 0; seam < 2; ++seam) {
    for (int n = 1; n <= (seam ? seam_allocations : callback_allocations); ++n) {
      const std::string what = (seam ? "seam allocation " : "allocation ") + std::to_string(n);
      Rig rig(DefaultParams(30000));
      CabWriterDestroy(rig.writer);
      if (seam) {
        fault::Arm(fault::Op::kAlloc, n);
      } else {
        // This counter is not set back, so the target is relative: if the first writer brought it
        // to 12, n = 1 fails the 13th allocation, the first one of the new writer.
        rig.files.fail_alloc_at = rig.files.allocations + n;
      }
      rig.writer = CabWriterCreate(rig.wfiles, rig.params, rig.error);
      const bool ok = Scenario(rig);
      // Disarmed before the checks, so a fault that has not fired yet cannot strike there or in
      // the next round.
      fault::Reset();
      check(rig, ok, what);
      if (!ok) {
        // Either code will do, since a failed buffer may be reported as missing memory or as a
        // failure of the compressor.
        EXPECT_TRUE(rig.error.code == CabWriterErr::kNoMemory || rig.error.code == CabWriterErr::kCompressor)
            << what << " " << static_cast<int>(rig.error.code);
      }
    }
  }
}

TEST(CabWriter, DestroyReportsAFailedDeleteAndStillReleasesEverything) {
  Rig rig;
  rig.Source("a", TextLike(100, 1));
  ASSERT_TRUE(rig.Add("a"));
  // Aims at the next delete to come, which is the first one the destroy makes. Nothing was
  // flushed, so the temporary files are still there.
  rig.wfiles.fail_delete_at = rig.wfiles.deletes + 1;
  EXPECT_FALSE(CabWriterDestroy(rig.writer));
  // The writer is gone even though the destroy returned false; without this the Rig would destroy
  // it again.
  rig.writer = nullptr;
  EXPECT_EQ(rig.files.live_blocks, 0);
  EXPECT_EQ(rig.files.open_files(), 0u);
  // The one temporary file whose delete failed is all that stays.
  EXPECT_EQ(rig.wfiles.temp_files(), 1u);
  // Erases the file left behind, because the destructor of the Rig expects to find no temporary
  // files.
  for (auto it = rig.files.files.begin(); it != rig.files.files.end();) {
    it = it->first.rfind("tmp/", 0) == 0 ? rig.files.files.erase(it) : std::next(it);
  }
}

}  // namespace
}  // namespace kvarc::testing
