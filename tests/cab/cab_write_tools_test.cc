// Cabinets written through include/kvarc_cab.h onto disk, checked by other
// programs: every cabinet and every set passes cabextract's test and
// extracts to the same bytes (cabextract follows a set), gcab lists every
// cabinet that holds no file continued across cabinets (gcab reads no such
// file), and this library's reader (its engine following the set, and the
// exports for single cabinets) gives the same bytes back.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cab/cab_host_callbacks.h"
#include "cab/cab_test_util.h"
#include "kvarc_cab.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// Stderr is folded into the captured output, so a failing check can print the tool's own complaint
// and CheckSet has one text to search.
CommandRun Shell(const std::string& command) { return RunCommand(command + " 2>&1"); }

bool Have(const char* tool) { return Shell(std::string("command -v ") + tool + " >/dev/null").status == 0; }

// Quotes a path for the shell, so that a space in it does not split it into two arguments. The
// path must hold no single quote itself.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// The name serves twice, as the file name under src/ and as the entry name in the cabinet, so
// names must differ within one list of sources.
struct Source {
  std::string name;
  Bytes data;
  uint16_t method = KV_CAB_METHOD_MSZIP;
};

// Builds the names from the number already standing in next. The pattern has to agree with
// set1.cab in Write, which afterwards looks for the cabinets by these names; answering 0 lets the
// writer go on.
int32_t NextCabinet(KvCabSetParams* next, uint32_t, void*) {
  std::snprintf(next->cabinet_name, sizeof next->cabinet_name, "set%d.cab", next->cabinet_number);
  std::snprintf(next->disk_name, sizeof next->disk_name, "DISK%d", next->cabinet_number);
  return 0;
}

// Writes the sources into dir as set1.cab, set2.cab, ...; the names written.
std::vector<std::string> Write(const ScratchDir& dir, const std::vector<Source>& sources, uint32_t max_size,
                               uint32_t threshold = 900000) {
  // Value-initialised, so the fields not set below are zero. The single-cabinet test passes 0 as
  // max_size and expects no split.
  KvCabSetParams params{};
  params.max_cabinet_size = max_size;
  params.folder_threshold = threshold;
  params.cabinet_number = 1;
  params.set_id = 4242;
  std::snprintf(params.cabinet_name, sizeof params.cabinet_name, "set1.cab");
  std::snprintf(params.cabinet_path, sizeof params.cabinet_path, "%s/", dir.path().c_str());
  std::snprintf(params.disk_name, sizeof params.disk_name, "DISK1");
  fs::create_directories(dir.path() / "src");
  KvCabError error{};
  // Every file entry is reported as it goes into a cabinet.
  size_t placed = 0;
  // Captures nothing, so it converts to the plain function pointer the writer takes; the counter
  // is reached through the context instead.
  auto count = [](const KvCabSetParams*, const char*, uint32_t, int32_t, void* context) -> int32_t {
    ++*static_cast<size_t*>(context);
    return 0;
  };
  KvCabWriter* w = kvCabWriterCreate(&params, dir.Sub("").c_str(), count, &placed, &error);
  // An EXPECT and an early return, since the ASSERT macros need a function returning void. The
  // empty list then fails the callers' checks of the number of cabinets.
  EXPECT_NE(w, nullptr) << error.code;
  if (!w) return {};
  for (const Source& s : sources) {
    const fs::path path = dir.path() / "src" / s.name;
    WriteFile(path, s.data);
    EXPECT_EQ(kvCabWriterAddFile(w, path.c_str(), s.name.c_str(), 0, s.method, NextCabinet, nullptr, nullptr), 1u);
  }
  // The flush closes the last cabinet, so it has to come before the destroy and before the
  // directory is searched.
  EXPECT_EQ(kvCabWriterFlushCabinet(w, 0, NextCabinet, nullptr, nullptr), 1u);
  EXPECT_EQ(kvCabWriterDestroy(w), 1u);
  // At least, not exactly: a file continued into another cabinet has an entry there too and is
  // reported again.
  EXPECT_GE(placed, sources.size());
  std::vector<std::string> names;
  // Stops at the first missing number, so the list is in set order and begins with the first
  // cabinet, as CheckSet needs.
  for (int i = 1; fs::exists(dir.path() / ("set" + std::to_string(i) + ".cab")); ++i) {
    names.push_back("set" + std::to_string(i) + ".cab");
  }
  return names;
}

// The reader engine over the library's files, following the set.
struct DiskWalk {
  fs::path out;
  std::map<std::string, Bytes> extracted;
  // Static, because the engine takes a plain function; the walk comes back through the context. A
  // file to copy is answered with an open handle, which the close event hands back.
  static int32_t Notify(CabNotify event, CabNotification& n) {
    auto* self = static_cast<DiskWalk*>(n.context);
    switch (event) {
      case CabNotify::kCopyFile:
        return CabHostCallbacks().Open((self->out / n.name).c_str(),
                                       kCabOpenWriteOnly | kCabOpenCreate | kCabOpenTruncate | kCabOpenBinary,
                                       kCabPermissionRead | kCabPermissionWrite);
      case CabNotify::kCloseFileInfo:
        // The close comes before the read, so that the file is complete when its bytes are taken.
        CabHostCallbacks().Close(n.handle);
        self->extracted[n.name] = ReadFile(self->out / n.name);
        return 1;
      case CabNotify::kNextCabinet:
        return 0;
      default:
        return 0;
    }
  }
};

std::map<std::string, Bytes> Expected(const std::vector<Source>& sources) {
  std::map<std::string, Bytes> m;
  for (const Source& s : sources) m[s.name] = s.data;
  return m;
}

// Needs the cabinets in set order. Each reader extracts into a directory of its own, so none can
// pass on the files of another.
void CheckSet(const ScratchDir& dir, const std::vector<std::string>& cabinets, const std::vector<Source>& sources) {
  ASSERT_FALSE(cabinets.empty());
  const std::map<std::string, Bytes> expected = Expected(sources);
  bool continued_files = false;
  for (const std::string& name : cabinets) {
    const ParsedCabinet c = ParseWrittenCabinet(ReadFile(dir.path() / name));
    EXPECT_TRUE(c.ok) << name;
    bool continued = false;
    // Folder indexes from 0xFFFD up mark continued files: 0xFFFD from the previous cabinet, 0xFFFE
    // into the next, 0xFFFF both.
    for (const TestFile& f : c.files) continued = continued || f.folder >= 0xFFFD;
    continued_files = continued_files || continued;
    if (!continued) {
      const CommandRun gcab = Shell("gcab -l " + Q(dir.path() / name));
      EXPECT_EQ(gcab.status, 0) << name << "\n" << gcab.out;
      // The space ends the name; without it f1 would also be found in the line of f10.
      for (const TestFile& f : c.files) EXPECT_NE(gcab.out.find(f.name + " "), std::string::npos) << f.name;
    }
  }
  const fs::path first = dir.path() / cabinets[0];
  // Only the first cabinet is named, so cabextract has to find the others through the next names
  // stored in the cabinets.
  const CommandRun test = Shell("cabextract -t " + Q(first));
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("All done, no errors."), std::string::npos) << test.out;
  const fs::path by_cabextract = dir.path() / "cabextract";
  const CommandRun extract = Shell("cabextract -q -d " + Q(by_cabextract) + " " + Q(first));
  EXPECT_EQ(extract.status, 0) << extract.out;
  for (const auto& [name, data] : expected) EXPECT_TRUE(ReadFile(by_cabextract / name) == data) << name;

  // This library's reader: every cabinet walked, folders followed into the next.
  DiskWalk walk{dir.path() / "reader", {}};
  fs::create_directories(walk.out);
  CabError error;
  CabReader* reader = CabReaderCreate(CabHostCallbacks(), 1, error);
  ASSERT_NE(reader, nullptr);
  const std::string path = dir.path().string() + "/";
  for (const std::string& name : cabinets) {
    EXPECT_TRUE(CabReaderCopy(*reader, name.c_str(), path.c_str(), 0, DiskWalk::Notify, nullptr, &walk))
        << name << " " << static_cast<int>(error.code);
  }
  CabReaderDestroy(reader);
  // Whole maps are compared, so a missing file, an extra one and differing bytes all fail here.
  EXPECT_EQ(walk.extracted, expected);

  // And through the exports (which take a cabinet of 150 bytes or more).
  if (cabinets.size() == 1 && !continued_files && fs::file_size(first) >= 150) {
    Handle h;
    kvArcOpenArch(h.get(), 1, first.c_str());
    ASSERT_EQ(h->status, ARC_STATUS_READ_ONLY_TYPE);
    const std::vector<std::string> listed = ListEntries(h.get());
    EXPECT_EQ(listed.size(), sources.size());
    const fs::path by_exports = dir.path() / "exports";
    fs::create_directories(by_exports);
    for (const std::string& name : listed) {
      ArcFindData find{};
      find.entry_name = name.c_str();
      ASSERT_EQ(kvArcExtract(h.get(), &find, by_exports.c_str()), 1u) << name;
      EXPECT_TRUE(ReadFile(by_exports / name) == expected.at(name)) << name;
    }
  }
}

class WrittenCabinets : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!Have("cabextract") || !Have("gcab")) GTEST_SKIP() << "cabextract or gcab missing";
  }
};

TEST_F(WrittenCabinets, SingleCabinetsPassThePeers) {
  struct Case {
    const char* what;
    std::vector<Source> sources;
  };
  const Case cases[] = {
      {"one file of 100 bytes", {{"hundred.txt", TextLike(100, 1)}}},
      {"three files sharing a folder", {{"a.txt", TextLike(20000, 2)}, {"b.bin", PatternBytes(30000, 3)},
                                        {"c.txt", TextLike(70000, 4)}}},
      {"a method change starting folder 1",
       {{"stored.bin", PatternBytes(40000, 5), KV_CAB_METHOD_STORED}, {"zipped.txt", TextLike(90000, 6)}}},
      {"an empty file and a run", {{"empty", {}}, {"run", Bytes(200000, 'r')}}},
      {"the fixtures' text and binary", {{"notes.txt", FixtureText(400)}, {"data.bin", FixtureBinary(5000)}}},
      // One file per folder method change: every block of each starts at its
      // own offset, so matches reach across 32768-byte block ends at many
      // points, in text, random bytes, runs and repeats.
      {"sizes around the block and window",
       {{"one", Bytes(1, 'x')},
        {"b32767.txt", TextLike(32767, 8), KV_CAB_METHOD_STORED},
        {"b32768.txt", TextLike(32768, 9)},
        {"b32769.bin", RandomBytes(32769, 10), KV_CAB_METHOD_STORED},
        {"b65539.bin", BinaryBytes(65539, 11)},
        {"r98304", Bytes(98304, 'r'), KV_CAB_METHOD_STORED},
        {"p100000", RepetitiveBytes(100000, 12)}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    const std::vector<std::string> cabinets = Write(dir, k.sources, 0);
    ASSERT_EQ(cabinets.size(), 1u);
    CheckSet(dir, cabinets, k.sources);
  }
}

TEST_F(WrittenCabinets, SetsWithSplitFoldersAndBlocksPassThePeers) {
  struct Case {
    const char* what;
    std::vector<Source> sources;
    uint32_t max_size;
    uint32_t threshold;
    size_t at_least;  // cabinets
  };
  // The counts follow from the incompressible bytes: 90000 do not fit two cabinets of 40000, nor
  // 70000 + 45000 three of 33000. In the third case the maximum is 32855. The first folder's
  // cabinet takes 36 + 8 + 18 + 8 + 32768 = 32838, and the 17 bytes left are fewer than the 26 of
  // another folder and file entry.
  const Case cases[] = {
      {"a folder across three cabinets",
       {{"a", PatternBytes(30000, 7)}, {"b", PatternBytes(30000, 8)}, {"c", PatternBytes(30000, 9)}}, 40000,
       900000, 3},
      {"folders closed by the threshold, split where the cabinets end",
       {{"t1.txt", TextLike(150000, 10)}, {"r1.bin", PatternBytes(70000, 11)}, {"t2.txt", TextLike(60000, 12)},
        {"r2.bin", PatternBytes(45000, 13), KV_CAB_METHOD_STORED}, {"small", TextLike(10, 14)}},
       33000, 20000, 4},
      {"a folder that finds no room starts the next cabinet",
       {{"a", PatternBytes(32768, 40), KV_CAB_METHOD_STORED}, {"b", PatternBytes(32768, 41), KV_CAB_METHOD_STORED},
        {"c", TextLike(1000, 42), KV_CAB_METHOD_STORED}},
       36 + 8 + 17 + 8 + 32768 + 5 + 13, 0, 2},
      {"many small files in small cabinets",
       [] {
         std::vector<Source> v;
         for (uint32_t i = 0; i < 60; ++i) v.push_back({"f" + std::to_string(i), TextLike(3000 + 37 * i, 20 + i)});
         return v;
       }(),
       6000, 900000, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    const std::vector<std::string> cabinets = Write(dir, k.sources, k.max_size, k.threshold);
    EXPECT_GE(cabinets.size(), k.at_least);
    // A cabinet may pass its maximum by the next cabinet's names ("setN.cab",
    // "DISKN"), when a folder that closed exactly at the limit is followed by
    // one that finds no room in it.
    for (const std::string& name : cabinets) EXPECT_LE(fs::file_size(dir.path() / name), k.max_size + 15) << name;
    CheckSet(dir, cabinets, k.sources);
  }
}

TEST_F(WrittenCabinets, AnExactFitIsOneCabinet) {
  // One stored file of 40000 bytes: header, folder entry, file entry with
  // its name, two block headers and the data.
  const std::vector<Source> sources = {{"x.bin", PatternBytes(40000, 30), KV_CAB_METHOD_STORED}};
  // 40000 bytes make two blocks, 32768 and 7232, and "x.bin" takes 6 bytes with its terminator,
  // which gives 40082. The data is stored, so the size does not depend on a compressor.
  const uint32_t exact = 36 + 8 + 16 + 6 + 2 * 8 + 40000;
  ScratchDir dir;
  const std::vector<std::string> cabinets = Write(dir, sources, exact);
  ASSERT_EQ(cabinets.size(), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / cabinets[0]), exact);
  CheckSet(dir, cabinets, sources);
}

}  // namespace
}  // namespace kvarc::testing
