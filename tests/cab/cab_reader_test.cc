// The reader engine through its callbacks, over cabinets built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cab/cab_test_util.h"
#include "cab/common/cab_format.h"
#include "support/codec_io.h"

namespace kvarc::testing {
namespace {

// The first n bytes.
Bytes Head(Bytes bytes, size_t n) {
  // The callers pass an n below the size, so this cuts the copy short. A larger n would append
  // zero bytes instead.
  bytes.resize(n);
  return bytes;
}

std::vector<std::pair<std::string, Bytes>> SampleFiles() {
  // Together 75000 bytes, so the folder takes three blocks of at most 32768. "beta.bin" runs from
  // 5000 to 75000 and crosses both block borders, and "empty" ends the folder without adding a
  // byte.
  return {{"alpha.txt", TextLike(5000, 1)}, {"beta.bin", PatternBytes(70000, 2)}, {"empty", {}}};
}

// A cabinet with one stored folder (small blocks) and one MSZIP folder.
TestCabinet TwoFolders() {
  TestCabinet c;
  // 5500 bytes in blocks of 1000 give five full blocks and one of 500. "stored/two" begins at
  // 2500, in the middle of the third block, so a reader that declined "stored/one" must still find
  // its way to that offset.
  c.AddFolder(0, {{"stored/one", TextLike(2500, 5)}, {"stored/two", PatternBytes(3000, 6)}}, 1000);
  c.AddFolder(1, SampleFiles());
  return c;
}

// Pairs names with contents by position alone: i runs on across folders, so data must be nested
// and ordered just as the folders and files were added to c. A name that occurs twice keeps the
// last contents.
std::map<std::string, Bytes> ContentsOf(const TestCabinet& c, const std::vector<std::vector<Bytes>>& data) {
  std::map<std::string, Bytes> out;
  size_t i = 0;
  for (const auto& folder : data) {
    for (const Bytes& b : folder) out[c.files[i++].name] = b;
  }
  return out;
}

TEST(CabReader, IsCabinetReadsTheHeaderOnly) {
  TestCabinet plain;
  plain.AddFolder(0, {{"a", Bytes(10, 'a')}});
  // The variants start as copies of plain, so each case differs from a good cabinet by just the
  // fields set here.
  TestCabinet flagged = plain;
  flagged.reserve = true;
  flagged.next = {{"next.cab", "disk"}};
  flagged.previous = {{"prev.cab", "disk"}};
  flagged.set_id = 0x1234;
  flagged.index = 3;
  TestCabinet v104 = plain;
  v104.version = 0x0104;
  Bytes bad_signature = BuildCabinet(plain);
  bad_signature[0] = 'N';
  struct Case {
    const char* what;
    Bytes bytes;
    bool cabinet;
    CabErr error;
    int32_t extra;
  };
  const Case cases[] = {
      {"a plain cabinet", BuildCabinet(plain), true, CabErr::kNone, 77},
      {"reserve, previous and next", BuildCabinet(flagged), true, CabErr::kNone, 77},
      {"35 bytes", Head(BuildCabinet(plain), 35), false, CabErr::kNone, 77},
      {"another signature", bad_signature, false, CabErr::kNone, 77},
      {"version 1.4", BuildCabinet(v104), false, CabErr::kUnknownVersion, 0x0104},
  };
  for (const Case& c : cases) {
    Engine e;
    e.error.extra = 77;  // a failure sets all three fields; otherwise they stay
    e.files.files["x.cab"] = c.bytes;
    const int32_t file = e.files.Open("x.cab", kCabOpenReadOnly, 0);
    CabInfo info;
    EXPECT_EQ(CabReaderIsCabinet(*e.reader, file, info), c.cabinet) << c.what;
    EXPECT_EQ(e.error.code, c.error) << c.what;
    EXPECT_EQ(e.error.extra, c.extra) << c.what;
    EXPECT_EQ(e.error.flag, c.error == CabErr::kNone ? 0 : 1) << c.what;
    // The probe consumes the 36 fixed header bytes and does not seek back, also where previous and
    // next names follow them. The 35-byte case stops at its end, hence the minimum. A caller that
    // goes on to read the file must set the position itself.
    EXPECT_EQ(e.files.Seek(file, 0, kCabSeekCurrent), std::min<int64_t>(36, static_cast<int64_t>(c.bytes.size())))
        << c.what;
    EXPECT_EQ(e.files.Close(file), 0) << "the file stays open: " << c.what;
  }
  // The fields of the flagged cabinet.
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(flagged);
  const int32_t file = e.files.Open("x.cab", kCabOpenReadOnly, 0);
  CabInfo info;
  ASSERT_TRUE(CabReaderIsCabinet(*e.reader, file, info));
  EXPECT_EQ(info.cabinet_size, e.files.files["x.cab"].size());
  EXPECT_EQ(info.folder_count, 1);
  EXPECT_EQ(info.file_count, 1);
  EXPECT_EQ(info.set_id, 0x1234);
  EXPECT_EQ(info.cabinet_index, 3);
  EXPECT_EQ(info.has_reserve, 1);
  EXPECT_EQ(info.has_previous, 1);
  // has_next carries 2, the value of the header's flag bit, where has_previous and has_reserve
  // carry 1. Code that uses it must test for nonzero and not compare with 1.
  EXPECT_EQ(info.has_next, 2);
  e.files.Close(file);
}

TEST(CabReader, AWalkOffersEveryFileAndDecodesThoseAccepted) {
  TestCabinet c = TwoFolders();
  // Index 1 is "stored/two", the first file accepted below, so its attributes turn up in
  // closes[0].
  c.files[1].attributes = 0x21 | kCabAttrRunAfterExtract;
  Engine e;
  e.files.files["dir/two.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  // A declined file still gets its copy event but no close event, and the walk goes on with the
  // file after it in the same folder.
  walk.accept = [](const std::string& name) { return name != "stored/one"; };
  // The path is put in front of the name as it stands, with no separator added: "dir/" and
  // "two.cab" make the key "dir/two.cab".
  ASSERT_TRUE(walk.Walk(*e.reader, "two.cab", "dir/")) << static_cast<int>(e.error.code);
  EXPECT_EQ(e.error.flag, 0);
  const std::vector<std::string> expected_events = {
      "info",       "enum",         "copy stored/one", "copy stored/two", "close stored/two",
      "copy alpha.txt", "close alpha.txt", "copy beta.bin",  "close beta.bin", "copy empty",
      "close empty", "enum"};
  EXPECT_EQ(walk.events, expected_events);
  const auto all = ContentsOf(c, {{TextLike(2500, 5), PatternBytes(3000, 6)},
                                  {TextLike(5000, 1), PatternBytes(70000, 2), {}}});
  for (const auto& [name, data] : walk.extracted) EXPECT_EQ(data, all.at(name)) << name;
  // Four of the five files: the loop above checks only what was extracted, so without this count a
  // lost file would pass unnoticed.
  EXPECT_EQ(walk.extracted.size(), 4u);
  // The close event: bit 0x40 moves into the size field; date and time as stored.
  ASSERT_EQ(walk.closes.size(), 4u);
  EXPECT_EQ(walk.closes[0].size, 1);
  EXPECT_EQ(walk.closes[0].attributes, 0x21);
  // closes[1] belongs to "alpha.txt", which is c.files[2], because the declined file has no close
  // event. Without the run bit the size field is 0 and the attributes arrive unchanged.
  EXPECT_EQ(walk.closes[1].size, 0);
  EXPECT_EQ(walk.closes[1].attributes, 0x20);
  EXPECT_EQ(walk.closes[1].date, c.files[2].date);
  EXPECT_EQ(walk.closes[1].time, c.files[2].time);
  EXPECT_EQ(e.files.open_files(), 0u);
  // Both cabinet files opened read-only with the run-time's binary flag.
  ASSERT_GE(e.files.open_log.size(), 2u);
  EXPECT_EQ(e.files.open_log[0], std::make_pair(std::string("dir/two.cab"), kCabOpenBinary));
}

TEST(CabReader, FilesOfSizeZeroAndFilesFromAPreviousCabinetDecodeNothing) {
  TestCabinet c;
  c.previous = {{"before.cab", "disk 1"}};
  c.AddFolder(0, {{"kept", Bytes(100, 'k')}});
  TestFile continued{"continued", 500, 0, kCabContinuedFromPrevious};
  TestFile nothing{"nothing", 0, 0, 99};  // no such folder, and none is read
  // The continued file goes to the front so that the walk meets it before "kept". It must raise a
  // partial event in place of copy and close, and must not disturb the decoding of the file after
  // it.
  c.files.insert(c.files.begin(), continued);
  c.files.push_back(nothing);
  Engine e;
  e.files.files["c.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  ASSERT_TRUE(walk.Walk(*e.reader, "c.cab"));
  const std::vector<std::string> expected = {"info", "enum", "partial continued", "copy kept", "close kept",
                                             "copy nothing", "close nothing", "enum"};
  EXPECT_EQ(walk.events, expected);
  EXPECT_EQ(walk.extracted["nothing"], Bytes());
  EXPECT_EQ(walk.extracted["kept"], Bytes(100, 'k'));
}

// Corrupts a built cabinet at a byte.
Bytes Patched(const TestCabinet& c, size_t at, std::initializer_list<uint8_t> bytes) {
  Bytes b = BuildCabinet(c);
  // Overwrites in place and does not extend: at plus the number of bytes must stay within the
  // built cabinet. Stored sizes and checksums are left as they were.
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
  return b;
}

// The header holds the offset of the file list as a little-endian 32-bit number at byte 16, so cab
// needs at least 20 bytes.
size_t FirstFileEntry(const Bytes& cab) { return LoadLe32(cab.data() + 16); }

// Damages one thing per case in a cabinet that is otherwise good, or lets one callback refuse,
// then checks the full error record and that no file stays open. The extra field tells failures
// with the same code apart: among the kDecoder cases it is 3 for a missing CK, 4 for bad data and
// 5 for window bits out of range, and for an unknown version it holds the version itself.
TEST(CabReader, FailuresStopTheWalkWithTheirCodes) {
  // The low four bits of the type word are the method and the bits from 8 up are the window bits.
  // 0x0E03 is method 3 with 0x0E = 14 window bits, and 0x1602 is method 2 with 0x16 = 22.
  auto one = [](uint16_t type_word, Bytes data) {
    TestCabinet c;
    c.AddFolder(type_word, {{"f", std::move(data)}});
    return c;
  };
  const TestCabinet stored = one(0, TextLike(3000, 9));
  const TestCabinet mszip = one(1, TextLike(3000, 9));
  // Takes the cabinet by value, so a change made for one case does not reach the shared stored and
  // mszip cabinets that later cases build from.
  auto with = [](TestCabinet c, auto&& change) {
    change(c);
    return BuildCabinet(c);
  };
  struct Case {
    const char* what;
    Bytes cabinet;
    CabErr error;
    int32_t extra;
    // Runs after the cabinet is placed under "x.cab" and before the walk, so it can replace or
    // remove the file as well as set the answers of the recorder.
    std::function<void(WalkRecorder&, MemoryFiles&)> setup = nullptr;
    std::string path = "";
  };
  // Byte offset of the flags field in the header. The case that uses it sets the value 4, which
  // says that four bytes of reserve sizes follow the 36 fixed ones; the file was cut to 38 bytes,
  // so two of them are absent.
  const size_t header_flags = 30;
  const Case cases[] = {
      {"a checksum that does not match", with(stored, [](TestCabinet& c) { c.folders[0].blocks[0].corrupt_checksum = true; }),
       CabErr::kCorrupt, 0},
      {"method 4", with(stored, [](TestCabinet& c) { c.folders[0].type_word = 4; }), CabErr::kBadMethod, 0},
      {"method 15", with(stored, [](TestCabinet& c) { c.folders[0].type_word = 15; }), CabErr::kBadMethod, 0},
      {"a folder index at the folder count", with(stored, [](TestCabinet& c) { c.files[0].folder = 1; }),
       CabErr::kCorrupt, 0},
      {"a continuing file in a cabinet without folders",
       with(stored, [](TestCabinet& c) { c.files[0].folder = kCabContinuedToNext; c.folder_count = 0; }),
       CabErr::kCorrupt, 0},
      {"a stored block whose counts differ", with(stored, [](TestCabinet& c) { c.folders[0].blocks[0].uncompressed = 100; }),
       CabErr::kDecoder, 0},
      {"a stored block beyond the input capacity",
       with(one(0, Bytes(40000, 's')), [](TestCabinet& c) {
         // AddFolder splits 40000 bytes into two blocks; one is kept and given the whole 40000.
         // Both of its counts are set to the same number, so the case cannot fail as "counts
         // differ" (kDecoder) and has to fail on the size of the input (kCorrupt).
         c.folders[0].blocks.resize(1);
         c.folders[0].blocks[0].bytes = Bytes(40000, 's');
         c.folders[0].blocks[0].uncompressed = 40000;
       }),
       CabErr::kCorrupt, 0},
      {"an MSZIP block without CK", with(mszip, [](TestCabinet& c) { c.folders[0].blocks[0].bytes[0] = 'X'; }),
       CabErr::kDecoder, 3},
      {"an MSZIP block of invalid deflate data",
       with(mszip, [](TestCabinet& c) { c.folders[0].blocks[0].bytes = {'C', 'K', 0x07}; }), CabErr::kDecoder, 4},
      {"an MSZIP block that yields less than it says",
       with(mszip, [](TestCabinet& c) { c.folders[0].blocks[0].uncompressed = 2999; }), CabErr::kDecoder, 0},
      {"LZX, data that is not LZX", with(stored, [](TestCabinet& c) { c.folders[0].type_word = 0x1203; }),
       CabErr::kDecoder, 4},
      {"LZX window bits 14", with(stored, [](TestCabinet& c) { c.folders[0].type_word = 0x0E03; }),
       CabErr::kDecoder, 5},
      {"Quantum window bits 22", with(stored, [](TestCabinet& c) { c.folders[0].type_word = 0x1602; }),
       CabErr::kDecoder, 5},
      {"Quantum data that ends early",
       with(one(0x1202, TextLike(3000, 9)), [](TestCabinet& c) { c.folders[0].blocks[0].bytes.pop_back(); }),
       CabErr::kDecoder, 4},
      {"a file beyond its folder's blocks, the next cabinet refused",
       with(stored, [](TestCabinet& c) { c.files[0].size = 5000; }), CabErr::kAborted, 0},
      {"no such cabinet", BuildCabinet(stored), CabErr::kCabinetNotFound, 0,
       [](WalkRecorder&, MemoryFiles& f) { f.files.clear(); }},
      {"a path longer than 255 characters", BuildCabinet(stored), CabErr::kCabinetNotFound, 0, nullptr,
       std::string(256, 'p')},
      {"a path and name longer than 255 characters together", BuildCabinet(stored), CabErr::kCabinetNotFound, 0,
       nullptr, std::string(250, 'p')},
      {"a header of 20 bytes", Head(BuildCabinet(stored), 20),
       CabErr::kNotCabinet, 0},
      {"another signature", Patched(stored, 0, {'X'}), CabErr::kNotCabinet, 0},
      {"version 1.2", Patched(stored, 24, {0x02, 0x01}), CabErr::kUnknownVersion, 0x0102},
      {"reserve fields cut short", Head(BuildCabinet(stored), 38), CabErr::kNotCabinet, 0,
       [&](WalkRecorder&, MemoryFiles& f) { f.files["x.cab"][header_flags] = 4; }},
      {"a file name without terminator within 256 bytes",
       with(stored, [](TestCabinet& c) { c.files[0].name = std::string(300, 'n'); }), CabErr::kCorrupt, 0},
      {"a file list cut short", [&] {
         Bytes b = BuildCabinet(stored);
         // Keeps 10 of the 16 fixed bytes of the first entry, so the list breaks off before the
         // name begins.
         b.resize(FirstFileEntry(b) + 10);
         return b;
       }(),
       CabErr::kCorrupt, 0},
      {"a failed read", BuildCabinet(stored), CabErr::kCorrupt, kCabExtraIoFailure,
       [](WalkRecorder&, MemoryFiles& f) { f.fail_read_at = 2; }},
      {"the cabinet-info event stops the walk", BuildCabinet(stored), CabErr::kAborted, 0,
       [](WalkRecorder& w, MemoryFiles&) { w.cabinet_info_answer = -1; }},
      {"the copy event stops the walk", BuildCabinet(stored), CabErr::kAborted, 0,
       [](WalkRecorder& w, MemoryFiles&) { w.copy_answer = -1; }},
      {"the enumerate event stops the walk", BuildCabinet(stored), CabErr::kAborted, 0,
       [](WalkRecorder& w, MemoryFiles&) { w.enumerate = [](CabNotification&) { return -1; }; }},
      {"the close event answers 0: the walk stops after the file", BuildCabinet(stored), CabErr::kTargetFile, 0,
       [](WalkRecorder& w, MemoryFiles&) { w.close_answer = 0; }},
      {"the output cannot be written", BuildCabinet(stored), CabErr::kOutputWrite, 0,
       [](WalkRecorder& w, MemoryFiles&) { w.copy_answer = 999; }},
  };
  for (const Case& c : cases) {
    // A new engine for each case: the error record outlives a walk, and a reader that has failed
    // once must not influence the next case.
    Engine e;
    e.files.files["x.cab"] = c.cabinet;
    WalkRecorder walk(e.files);
    if (c.setup) c.setup(walk, e.files);
    EXPECT_FALSE(walk.Walk(*e.reader, "x.cab", c.path.c_str())) << c.what;
    EXPECT_EQ(e.error.code, c.error) << c.what;
    EXPECT_EQ(e.error.extra, c.extra) << c.what;
    // The flag is what says that code and extra are valid; the walk that succeeds above leaves it
    // 0.
    EXPECT_EQ(e.error.flag, 1) << c.what;
    // The failures strike at different moments, some before the cabinet is open and some while an
    // output is being written. In each of them the reader has to close what it opened.
    EXPECT_EQ(e.files.open_files(), 0u) << "files left open: " << c.what;
  }
}

TEST(CabReader, AStoredChecksumOfZeroIsNeverVerified) {
  TestCabinet c;
  c.AddFolder(0, {{"f", Bytes(100, 'a')}});
  // Leaves the checksum field of the block 0, which the reader takes as "no checksum given". With
  // a real checksum the change below would end the walk with kCorrupt.
  c.folders[0].blocks[0].checksum = false;
  Bytes cab = BuildCabinet(c);
  // The last byte of the cabinet is the last data byte of its one block, and a stored block passes
  // its bytes through, so exactly the last character of "f" changes.
  cab[cab.size() - 1] = 'b';  // the data changes; no checksum tells
  Engine e;
  e.files.files["x.cab"] = cab;
  WalkRecorder walk(e.files);
  ASSERT_TRUE(walk.Walk(*e.reader, "x.cab"));
  Bytes expected(100, 'a');
  expected.back() = 'b';
  EXPECT_EQ(walk.extracted["f"], expected);
}

TEST(CabReader, TheCloseEventAnsweringZeroEndsTheWalkAfterACompleteFile) {
  TestCabinet c;
  c.AddFolder(1, {{"first", TextLike(40000, 1)}, {"second", TextLike(10, 2)}});
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  // The answer comes after the output was closed. The file counts as extracted although the walk
  // returns false, and "second" is not extracted any more.
  walk.close_answer = 0;
  EXPECT_FALSE(walk.Walk(*e.reader, "x.cab"));
  EXPECT_EQ(e.error.code, CabErr::kTargetFile);
  EXPECT_EQ(walk.extracted.size(), 1u);
  EXPECT_EQ(walk.extracted["first"], TextLike(40000, 1));
}

TEST(CabReader, AStopAfterTheFileAndAnOutputThatCannotBeWrittenAreTwoOutcomes) {
  // The close event answering 0 ends the walk after a file written whole; a
  // write to the output that fails ends it with the file incomplete. A
  // caller must tell them apart by the code alone.
  TestCabinet c;
  // "first" needs 40000 bytes and a block yields at most 32768, so it is written in two pieces,
  // 32768 and then 7232. That gives the third case its second write to fail.
  c.AddFolder(1, {{"first", TextLike(40000, 1)}, {"second", TextLike(10, 2)}});
  const Bytes cabinet = BuildCabinet(c);
  struct Case {
    const char* what;
    int32_t close_answer;
    // Counted from 1; 0 lets all writes succeed.
    int fail_write_at;
  };
  const Case cases[] = {
      {"the close event answers 0", 0, 0},
      {"the first write fails", 1, 1},
      {"the write of the second block fails", 1, 2},
  };
  CabErr codes[3] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Engine e;
    e.files.files["x.cab"] = cabinet;
    e.files.fail_write_at = cases[i].fail_write_at;
    WalkRecorder walk(e.files);
    walk.close_answer = cases[i].close_answer;
    EXPECT_FALSE(walk.Walk(*e.reader, "x.cab")) << cases[i].what;
    EXPECT_EQ(e.error.flag, 1) << cases[i].what;
    EXPECT_EQ(e.files.open_files(), 0u) << cases[i].what;
    codes[i] = e.error.code;
  }
  // Flag and return value are the same in all three cases, so the code is the only thing a caller
  // can go by.
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_EQ(codes[0], CabErr::kTargetFile);
  EXPECT_EQ(codes[1], CabErr::kOutputWrite);
  EXPECT_EQ(codes[2], CabErr::kOutputWrite);
}

// Counts the data blocks the reader reads.
int g_blocks_read = 0;
// A hook gets calls for the header and the folder too, so the kind is checked. The count goes to a
// global that nothing resets by itself: set it to 0 before each walk. The answer 0 lets the walk
// go on.
int32_t CountBlocks(CabHookRecord& r) {
  if (r.kind == CabHookKind::kData) ++g_blocks_read;
  return 0;
}

TEST(CabReader, AFolderIsDecodedOnceInOrderAndAgainForAnEarlierFile) {
  // Four blocks; the list names the files out of their order in the folder.
  const Bytes a = TextLike(40000, 1), b = TextLike(60000, 2), d = TextLike(31072, 3);
  TestCabinet c;
  c.AddFolder(1, {{"a", a}, {"b", b}, {"d", d}});
  // 40000 + 60000 + 31072 = 131072 bytes, exactly 4 times 32768. "a" lies in blocks 0 and 1, "b"
  // in 1 to 3, and "d" begins at 100000, inside block 3. The block counts below rest on this
  // layout.
  ASSERT_EQ(c.folders[0].blocks.size(), 4u);
  Engine e;
  e.files.files["in_order.cab"] = BuildCabinet(c);
  // Only the list changes. Each entry keeps its offset in the folder, so the blocks are the same
  // as in the first cabinet.
  c.files = {c.files[2], c.files[0], c.files[1]};
  e.files.files["d_first.cab"] = BuildCabinet(c);
  struct Case {
    const char* cabinet;
    int blocks;
  };
  // In order each block is read once; "d" first leaves the reader at the
  // last block, so "a" starts the folder again and "b" goes on from there.
  for (const Case& k : {Case{"in_order.cab", 4}, Case{"d_first.cab", 4 + 2 + 2}}) {
    WalkRecorder walk(e.files);
    g_blocks_read = 0;
    ASSERT_TRUE(walk.Walk(*e.reader, k.cabinet, "", 0, CountBlocks)) << k.cabinet;
    EXPECT_EQ(g_blocks_read, k.blocks) << k.cabinet;
    EXPECT_EQ(walk.extracted["a"], a);
    EXPECT_EQ(walk.extracted["b"], b);
    EXPECT_EQ(walk.extracted["d"], d);
  }
}

TEST(CabReader, ResumingKeepsTheFolderBetweenWalksOfAnUnchangedCabinet) {
  const Bytes a = TextLike(40000, 1), b = TextLike(60000, 2), d = TextLike(31072, 3);
  TestCabinet c;
  c.AddFolder(1, {{"a", a}, {"b", b}, {"d", d}});
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  // One walk that accepts a single file, on the reader shared by all steps; that reader is what
  // carries the folder from one call to the next. The recorder is new each time, so the bytes
  // returned come from this walk alone.
  auto only = [&](const char* name, uint32_t flags) {
    WalkRecorder walk(e.files);
    walk.accept = [name](const std::string& n) { return n == name; };
    g_blocks_read = 0;
    EXPECT_TRUE(walk.Walk(*e.reader, "x.cab", "", flags, CountBlocks));
    return std::make_pair(walk.extracted[name], g_blocks_read);
  };
  struct Step {
    const char* name;
    uint32_t flags;
    int blocks;  // data blocks read by this walk
  };
  // The steps depend on their order, since each count follows from the block at which the step
  // before it left the reader. Inserting or moving a step changes the counts after it.
  const Step steps[] = {
      {"a", kCabCopyResume, 2},  // nothing to resume yet: blocks 0 and 1
      {"b", kCabCopyResume, 2},  // goes on in block 1: blocks 2 and 3
      {"d", kCabCopyResume, 0},  // all in block 3, still in the buffer
      {"a", kCabCopyResume, 2},  // before the current block: the folder again
      {"b", 0, 4},               // without the flag every walk starts afresh
  };
  const std::map<std::string, Bytes> data = {{"a", a}, {"b", b}, {"d", d}};
  for (const Step& s : steps) {
    const auto [bytes, blocks] = only(s.name, s.flags);
    EXPECT_EQ(bytes, data.at(s.name)) << s.name;
    EXPECT_EQ(blocks, s.blocks) << s.name;
  }
  // Resumed walks of files already decoded need no read of the cabinet at all.
  only("d", 0);
  const int opens = e.files.opens;
  only("d", kCabCopyResume);
  // Not even the file list is read again. A resumed walk may thus run without touching the
  // cabinet, and cannot be relied on to notice that its contents changed: the caller has to leave
  // out kCabCopyResume in that case.
  EXPECT_EQ(e.files.opens, opens + 1) << "only the output is opened";
  // A cabinet that changed under the same name is walked without the flag.
  TestCabinet changed;
  changed.set_id = 9;
  // The contents are swapped: "b" now holds the 40000 bytes of a, from 60000 to 100000. Its end
  // lies beyond 98304, in the fourth block, so the fresh walk reads 4 blocks.
  changed.AddFolder(1, {{"a", b}, {"b", a}});
  e.files.files["x.cab"] = BuildCabinet(changed);
  const auto [bytes, blocks] = only("b", 0);
  EXPECT_EQ(bytes, a);
  EXPECT_EQ(blocks, 4);
  // Resuming works again once a walk without the flag has taken in the new cabinet.
  EXPECT_EQ(only("b", kCabCopyResume).first, a);
}

int32_t g_hook_answer = 0;
std::vector<std::string> g_hook_log;
// Logs "kind:reserve size:reserve bytes" and for data blocks also ":data size:split". The entry is
// added before the answer is returned, so a call that stops the walk is logged too.
int32_t LogHook(CabHookRecord& r) {
  std::string entry = std::to_string(static_cast<int>(r.kind)) + ":" + std::to_string(r.reserve_size) + ":";
  // The pointer decides, not the size: without reserve fields the header record comes with a null
  // pointer and the size 65535.
  if (r.reserve) entry.append(reinterpret_cast<const char*>(r.reserve), r.reserve_size);
  if (r.kind == CabHookKind::kData) {
    entry += ":" + std::to_string(r.data_size) + ":" + std::to_string(r.split);
    // Flipping bit 0x20 swaps the case of ASCII letters: 'a' is 0x61 and becomes 0x41, 'A'. The
    // output shows the change, so the hook runs before the bytes are decoded or copied.
    for (uint32_t i = 0; i < r.data_size; ++i) r.data[i] ^= 0x20;  // the hook may change the bytes
  }
  g_hook_log.push_back(entry);
  return g_hook_answer;
}

TEST(CabReader, TheBlockHookSeesReserveAreasAndMayChangeTheBytes) {
  TestCabinet c;
  c.reserve = true;
  // The three areas have different lengths (3, 2 and 4), so a mixed-up size or pointer would show
  // in the log.
  c.header_reserve = ToBytes("HDR");
  c.folder_reserve = 2;
  c.data_reserve = 4;
  c.AddFolder(0, {{"f", ToBytes("abcdef")}});
  c.folders[0].reserve = ToBytes("FO");
  c.folders[0].blocks[0].reserve = ToBytes("DATA");
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  g_hook_log.clear();
  g_hook_answer = 0;
  WalkRecorder walk(e.files);
  ASSERT_TRUE(walk.Walk(*e.reader, "x.cab", "", 0, LogHook));
  // Kinds 0, 1 and 2 are the header, the folder and a data block, in the order in which the reader
  // comes to them. The data record has 6 bytes and is not split.
  const std::vector<std::string> expected = {"0:3:HDR", "1:2:FO", "2:4:DATA:6:0"};
  EXPECT_EQ(g_hook_log, expected);
  EXPECT_EQ(walk.extracted["f"], ToBytes("ABCDEF"));
  // Without reserve fields the areas are null; the header reserve size stays unknown.
  Engine plain;
  TestCabinet p;
  p.AddFolder(0, {{"f", ToBytes("x")}});
  plain.files.files["x.cab"] = BuildCabinet(p);
  g_hook_log.clear();
  WalkRecorder w2(plain.files);
  ASSERT_TRUE(w2.Walk(*plain.reader, "x.cab", "", 0, LogHook));
  const std::vector<std::string> expected_plain = {"0:65535:", "1:0:", "2:0::1:0"};
  EXPECT_EQ(g_hook_log, expected_plain);
  // -1 stops the walk.
  g_hook_answer = -1;
  WalkRecorder w3(plain.files);
  EXPECT_FALSE(w3.Walk(*plain.reader, "x.cab", "", 0, LogHook));
  EXPECT_EQ(plain.error.code, CabErr::kAborted);
  // The answer is a global, so it is set back to keep a later walk with this hook from stopping at
  // once.
  g_hook_answer = 0;
}

// At the enumerate event the size field carries the position of the next file entry and
// folder_index the number of entries left. The callback may overwrite both, and the reader goes on
// from the values it finds there.
TEST(CabReader, TheEnumerateEventMayMoveAndCountTheFileList) {
  TestCabinet c;
  c.AddFolder(0, {{"one", ToBytes("1")}, {"two", ToBytes("22")}, {"three", ToBytes("333")}});
  const Bytes cab = BuildCabinet(c);
  // An entry is 16 fixed bytes, the name and its zero byte. "one" and "two" take 20 bytes each, so
  // the third entry begins 40 bytes after the first.
  const int64_t third = static_cast<int64_t>(FirstFileEntry(cab) + (16 + 4) + (16 + 4));
  Engine e;
  e.files.files["x.cab"] = cab;
  WalkRecorder walk(e.files);
  int calls = 0;
  std::vector<std::pair<int64_t, uint16_t>> seen;
  walk.enumerate = [&](CabNotification& n) {
    seen.emplace_back(n.size, n.folder_index);
    // Only the first call changes the fields. The closing call is left alone, so that what the
    // reader itself reports at the end can be checked.
    if (calls++ == 0) {
      n.size = third;
      n.folder_index = 1;
    }
    return 0;
  };
  ASSERT_TRUE(walk.Walk(*e.reader, "x.cab"));
  const std::vector<std::string> expected = {"info", "enum", "copy three", "close three", "enum"};
  EXPECT_EQ(walk.events, expected);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(static_cast<int64_t>(FirstFileEntry(cab)), uint16_t{3}));
  // The reader has moved past the entry of "three", 16 bytes plus 6 for the name with its zero,
  // and has counted the one file it was told of down to 0.
  EXPECT_EQ(seen[1], std::make_pair(third + 16 + 6, uint16_t{0}));
  EXPECT_EQ(walk.extracted["three"], ToBytes("333"));
}

// A set of two cabinets: folder 0 runs from the first into the second, its
// second block split between them.
struct TwoCabinets {
  // The cabinets by their full path, "set/one.cab" and "set/two.cab"; the three byte strings are
  // the contents to expect from the files of the same names.
  std::map<std::string, Bytes> files;
  Bytes whole, spanning, after;
};

TwoCabinets MakeSet(uint16_t method) {
  // 66236 bytes in blocks of 32768, 32768 and 700. "whole" is 0 to 1000, "spanning" 1000 to 37768
  // and "after" the rest, so "spanning" ends inside block 1, the one that is split between the
  // cabinets.
  const Bytes folder_data = TextLike(2 * kCabBlockMax + 700, 4);
  TwoCabinets set;
  set.whole.assign(folder_data.begin(), folder_data.begin() + 1000);
  set.spanning.assign(folder_data.begin() + 1000, folder_data.begin() + kCabBlockMax + 5000);
  set.after.assign(folder_data.begin() + kCabBlockMax + 5000, folder_data.end());
  std::vector<TestBlock> blocks;
  for (size_t at = 0; at < folder_data.size(); at += kCabBlockMax) {
    const size_t n = std::min<size_t>(kCabBlockMax, folder_data.size() - at);
    const std::span<const uint8_t> part(folder_data.data() + at, n);
    TestBlock b;
    b.uncompressed = static_cast<uint16_t>(n);
    if (method == 1) {
      // Each block is compressed with the folder's earlier data as history. Block 1 may refer back
      // into block 0, so the reader has to keep its window when it changes cabinets.
      b.bytes = MszipBlock(part, std::span<const uint8_t>(folder_data.data(), at));
    } else {
      b.bytes.assign(part.begin(), part.end());
    }
    blocks.push_back(b);
  }
  // Block 1 is split: its first third stays in the first cabinet.
  TestBlock first_part = blocks[1];
  TestBlock second_part = blocks[1];
  const size_t cut = blocks[1].bytes.size() / 3;
  first_part.bytes.resize(cut);
  // An uncompressed count of 0 marks a block that goes on in the next cabinet. The second part
  // carries the real count, and the data can be decoded only after both parts are joined. A stored
  // block of 32768 is cut into 10922 and 21846 bytes.
  first_part.uncompressed = 0;
  second_part.bytes.erase(second_part.bytes.begin(), second_part.bytes.begin() + static_cast<ptrdiff_t>(cut));

  TestCabinet one;
  one.set_id = 77;
  one.index = 0;
  one.next = {{"two.cab", "disk 2"}};
  one.folders.push_back({method, {blocks[0], first_part}, {}, {}});
  one.files.push_back({"whole", 1000, 0, 0});
  // Both cabinets list "spanning" with the same size and offset. The special folder index is what
  // tells whether the file goes on in the next cabinet or comes from the previous one.
  one.files.push_back({"spanning", static_cast<uint32_t>(set.spanning.size()), 1000, kCabContinuedToNext});

  TestCabinet two;
  two.set_id = 77;
  two.index = 1;
  two.previous = {{"one.cab", "disk 1"}};
  two.folders.push_back({method, {second_part, blocks[2]}, {}, {}});
  two.files.push_back({"spanning", static_cast<uint32_t>(set.spanning.size()), 1000, kCabContinuedFromPrevious});
  // The offset counts from the start of the folder in the first cabinet, not from the first data
  // the second cabinet holds.
  two.files.push_back({"after", static_cast<uint32_t>(set.after.size()), kCabBlockMax + 5000, 0});
  set.files["set/one.cab"] = BuildCabinet(one);
  set.files["set/two.cab"] = BuildCabinet(two);
  return set;
}

TEST(CabReader, AFolderFollowedIntoTheNextCabinetYieldsTheContinuedFileWhole) {
  // Stored and MSZIP folders are both tried: joining the split block matters to both, keeping the
  // history only to MSZIP.
  for (const uint16_t method : {uint16_t{0}, uint16_t{1}}) {
    const TwoCabinets set = MakeSet(method);
    Engine e;
    e.files.files = set.files;
    WalkRecorder walk(e.files);
    std::vector<std::string> asked;
    // The event already holds the reader's own proposal: the walk's path, the name and disk label
    // from the first header, the set id, and the index after the current one. Answering 0 without
    // a change accepts it.
    walk.next_cabinet = [&](CabNotification& n) {
      asked.push_back(std::string(n.text3) + n.name + " " + n.text2 + " " + std::to_string(n.set_id) + " " +
                      std::to_string(n.cabinet_index));
      return 0;
    };
    ASSERT_TRUE(walk.Walk(*e.reader, "one.cab", "set/")) << method << " " << static_cast<int>(e.error.code);
    EXPECT_EQ(asked, std::vector<std::string>{"set/two.cab disk 2 77 1"});
    EXPECT_EQ(walk.extracted["whole"], set.whole);
    EXPECT_EQ(walk.extracted["spanning"], set.spanning) << method;
    // The continuation ends at the first file that did not begin before.
    const std::vector<std::string> expected = {"info", "enum", "copy whole", "close whole", "copy spanning", "next",
                                               "info", "close spanning", "enum"};
    EXPECT_EQ(walk.events, expected);
    // The second cabinet on its own: the continued file is partial.
    WalkRecorder second(e.files);
    // Declines the file, so "after" appears in the events with its copy but without a close.
    second.accept = [](const std::string&) { return false; };
    ASSERT_TRUE(second.Walk(*e.reader, "two.cab", "set/"));
    const std::vector<std::string> alone = {"info", "enum", "partial spanning", "copy after", "enum"};
    EXPECT_EQ(second.events, alone);
  }
}

TEST(CabReader, TheNextCabinetEventDecidesWhereTheSetGoesOn) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, Bytes>&)> change;
    std::function<int32_t(CabNotification&, int call)> answer;
    bool ran_to_end;
    CabErr error;
    // The error each event came with, in order. The first request has 0; a rejected cabinet makes
    // the reader raise the event again with the reason, until the callback supplies a fitting one
    // or answers -1.
    std::vector<int32_t> errors_seen;
  };
  const Case cases[] = {
      {"-1 stops the walk", nullptr, [](CabNotification&, int) { return -1; }, false, CabErr::kAborted, {0}},
      {"another set id: the event is raised again with error 10",
       [](std::map<std::string, Bytes>& f) { f["set/two.cab"][32] = 78; },
       [](CabNotification&, int call) { return call == 0 ? 0 : -1; }, false, CabErr::kAborted, {0, 10}},
      {"a missing cabinet: error 1, then the callback names another",
       [](std::map<std::string, Bytes>& f) {
         f["elsewhere/renamed.cab"] = f["set/two.cab"];
         f.erase("set/two.cab");
       },
       [](CabNotification& n, int call) {
         // The second request is answered by writing another name and path into the event's own
         // buffers. The path needs its trailing slash, since path and name are simply joined.
         if (call == 1) {
           std::strcpy(n.name, "renamed.cab");
           std::strcpy(n.text3, "elsewhere/");
         }
         return 0;
       },
       true, CabErr::kCabinetNotFound, {0, 1}},  // the failed attempt stays recorded
      {"a data reserve other than the first cabinet's",
       [](std::map<std::string, Bytes>& f) {
         Bytes& two = f["set/two.cab"];
         // Give the second cabinet reserve fields of 0, 0 and 4.
         Bytes out(two.begin(), two.begin() + 36);
         // Bit 4 of the flags announces the reserve sizes, which belong right after the 36 fixed
         // bytes: two bytes for the header, one for the folder and one for the data. The first
         // cabinet has no data reserve, so 4 does not fit the set and is reported as error 9.
         out[30] = static_cast<uint8_t>(out[30] | 4);
         out.insert(out.end(), {0, 0, 0, 4});
         out.insert(out.end(), two.begin() + 36, two.end());
         two = out;
       },
       [](CabNotification&, int call) { return call == 0 ? 0 : -1; }, false, CabErr::kAborted, {0, 9}},
  };
  for (const Case& c : cases) {
    TwoCabinets set = MakeSet(1);
    if (c.change) c.change(set.files);
    Engine e;
    e.files.files = set.files;
    WalkRecorder walk(e.files);
    int calls = 0;
    walk.next_cabinet = [&](CabNotification& n) { return c.answer(n, calls++); };
    EXPECT_EQ(walk.Walk(*e.reader, "one.cab", "set/"), c.ran_to_end) << c.what;
    // A walk that recovered returns true and still shows the code of the failed attempt. Success
    // has to be read from the return value, not from the error record.
    EXPECT_EQ(e.error.code, c.error) << c.what;
    EXPECT_EQ(walk.next_cabinet_errors, c.errors_seen) << c.what;
    if (c.ran_to_end) {
      EXPECT_EQ(walk.extracted["spanning"], set.spanning) << c.what;
    }
    EXPECT_EQ(e.files.open_files(), 0u) << c.what;
  }
}

TEST(CabReader, AWindowIsZeroFilledWhenAFolderIsSelectedAnew) {
  // Folder 0 fills the output buffer with 'x'; folder 1's only block starts
  // with a copy of 3 bytes at distance 4, before the folder's first byte.
  BitWriter w;
  // One final block with fixed Huffman codes, written by hand: 257 as the 7-bit code 1 means
  // length 3, distance code 3 means distance 4, and the 7-bit code 0 ends the block. There is no
  // literal, so the output comes entirely from the window.
  w.Bits(1, 1).Bits(1, 2).Code(257 - 256, 7).Code(3, 5).Code(0, 7);  // length 3, distance 4, end
  const Bytes block = WithCk(w.bytes());
  TestCabinet c;
  // Exactly one full block of 'x'. If the buffer were not cleared between the folders, "back"
  // would come out as three 'x' and not as three zero bytes.
  c.AddFolder(1, {{"xs", Bytes(kCabBlockMax, 'x')}});
  TestBlock back;
  back.bytes = block;
  back.uncompressed = 3;
  // Added by hand, as the block refers to data before its own start, which compressing real
  // contents would not produce.
  c.folders.push_back({1, {back}, {}, {}});
  c.files.push_back({"back", 3, 0, 1});
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  ASSERT_TRUE(walk.Walk(*e.reader, "x.cab"));
  EXPECT_EQ(walk.extracted["xs"], Bytes(kCabBlockMax, 'x'));
  EXPECT_EQ(walk.extracted["back"], Bytes(3, 0));
}

TEST(CabReader, MemoryIsBoundedByTheBuffersNeverBySizesTheCabinetClaims) {
  // A file that claims 4 GiB in a folder that claims 65535 blocks, and a
  // header reserve and names as large as the format allows.
  TestCabinet c;
  c.reserve = true;
  c.header_reserve = Bytes(65535, 'r');
  c.folder_reserve = 255;
  c.data_reserve = 255;
  c.next = {{std::string(255, 'n'), std::string(255, 'd')}};
  c.AddFolder(1, {{"huge", TextLike(70000, 3)}});
  // The real data is 70000 bytes in three blocks. The claimed size and block count go far beyond
  // it, so the walk must end with kCorrupt, having allocated nothing in proportion to either
  // claim.
  c.files[0].size = 0xFFFFFFFF;
  c.folders[0].block_count = 65535;
  Engine e;
  e.files.files["x.cab"] = BuildCabinet(c);
  WalkRecorder walk(e.files);
  EXPECT_FALSE(walk.Walk(*e.reader, "x.cab"));
  EXPECT_EQ(e.error.code, CabErr::kCorrupt);
  // The reader, its two stream buffers, one block of input and of output,
  // the MSZIP tables, and the reserve areas: well under 256 KiB.
  EXPECT_LT(e.files.peak_bytes, size_t{256} << 10) << e.files.peak_bytes;
}

// First runs the walk undisturbed to learn how many allocations and reads it makes, then repeats
// it once for each of them with just that one failing. The set of two cabinets is used so that the
// change of cabinet is covered as well.
TEST(CabReader, EveryAllocationAndReadMayFailWithoutLeaksOrOpenFiles) {
  const TwoCabinets set = MakeSet(1);
  // The files and the error come from the caller, because both are examined after the reader is
  // gone.
  auto run = [&](int fail_alloc_at, int fail_read_at, MemoryFiles& files, CabError& error) {
    files.files = set.files;
    files.fail_alloc_at = fail_alloc_at;
    files.fail_read_at = fail_read_at;
    CabReader* reader = CabReaderCreate(files, 1, error);
    // A failed creation leaves no reader to destroy; the caller's check of live_blocks shows that
    // what was allocated up to then has been given back.
    if (!reader) return false;
    WalkRecorder walk(files);
    int calls = 0;
    // A failure while the second cabinet is opened raises the event again. Answering -1 from the
    // second call on ends the walk there, which is why kAborted is among the codes accepted for a
    // failed read.
    walk.next_cabinet = [&](CabNotification&) { return calls++ == 0 ? 0 : -1; };
    const bool ok = walk.Walk(*reader, "one.cab", "set/");
    if (ok) {
      EXPECT_EQ(walk.extracted["spanning"], set.spanning);
    }
    EXPECT_TRUE(CabReaderDestroy(reader));
    return ok;
  };
  MemoryFiles clean;
  CabError clean_error;
  // Failure points count from 1, so 0 and 0 mean that nothing fails. This run must succeed, since
  // its counters are the bounds of the loop below.
  ASSERT_TRUE(run(0, 0, clean, clean_error));
  for (int kind = 0; kind < 2; ++kind) {
    const int points = kind == 0 ? clean.allocations : clean.reads;
    for (int n = 1; n <= points; ++n) {
      MemoryFiles files;
      CabError error;
      const bool ok = kind == 0 ? run(n, 0, files, error) : run(0, n, files, error);
      EXPECT_EQ(files.live_blocks, 0) << kind << " " << n;
      EXPECT_EQ(files.open_files(), 0u) << kind << " " << n;
      // A run may get through in spite of the failure. There is no code to check then, and run has
      // already compared the bytes of "spanning".
      if (ok) continue;
      if (kind == 0) {
        EXPECT_EQ(error.code, CabErr::kNoMemory) << n;
      } else {
        // The code depends on where the read failed: in the first header, later in the cabinet, or
        // while going on to the second one.
        EXPECT_TRUE(error.code == CabErr::kCorrupt || error.code == CabErr::kNotCabinet ||
                    error.code == CabErr::kAborted)
            << n << " " << static_cast<int>(error.code);
      }
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
