// The cabinet rebuild behind deletion and replacement (include/kvarc_cab.h,
// which reaches the adapter's rebuild through the dispatch layer): what the
// new cabinet holds, the names it refuses, cabinets it leaves alone, and that
// the archive is never lost: a failure at any write, move, read or
// allocation, another change under way, a killed process or several
// processes at once leave it byte for byte as it was or wholly changed, and
// nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cab/cab_test_util.h"
#include "host/archive_change.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "kvarc_cab.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, Bytes>>;

// Every source MakeCabinet writes gets this one time, so a test can tell kept entries, dated
// 2001-02-03, from a replacement that was given a later date.
constexpr int64_t kStamp = 981173106;  // 2001-02-03 04:05:06 UTC

// One file to put in a test cabinet. The name goes in exactly as written, so it may repeat, differ
// only in case or hold a backslash.
struct Entry {
  std::string name;
  Bytes data;
  uint16_t method = KV_CAB_METHOD_MSZIP;
};

// Writes a cabinet of the entries with the library's writer, every source
// dated kStamp.
std::string MakeCabinet(const fs::path& dir, const std::string& name, const std::vector<Entry>& entries,
                        uint32_t max_size = 0) {
  // Zeroed first, so fields not set below stay 0. With max_size left at 0 the tests get a single
  // cabinet; a nonzero value can make the writer go on to part2.cab and further.
  KvCabSetParams params{};
  params.max_cabinet_size = max_size;
  params.folder_threshold = 900000;
  params.cabinet_number = 1;
  // Differs from the 12345 that a rebuilt cabinet is expected to carry, so a test can see that the
  // rebuild writes its own set id and does not copy this one.
  params.set_id = 777;
  std::snprintf(params.cabinet_name, sizeof params.cabinet_name, "%s", name.c_str());
  std::snprintf(params.cabinet_path, sizeof params.cabinet_path, "%s/", dir.c_str());
  std::snprintf(params.disk_name, sizeof params.disk_name, "DISK1");
  ScratchDir sources;
  KvCabError error{};
  // The sources directory doubles as the writer's fallback for temporaries. Under the Rebuild
  // fixture TMP names an existing directory, and that one is used.
  KvCabWriter* w = kvCabWriterCreate(&params, sources.path().c_str(), nullptr, nullptr, &error);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_NE(w, nullptr);
  // Names each further cabinet by its number: cabinet 2 becomes part2.cab. The first keeps the
  // caller's name, so a caller who wants an even series passes part1.cab.
  auto next = [](KvCabSetParams* p, uint32_t, void*) -> int32_t {
    std::snprintf(p->cabinet_name, sizeof p->cabinet_name, "part%d.cab", p->cabinet_number);
    return 0;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    // Sources are named by index, not by entry name, so entries such as "x" and "X" or
    // "Sub\Gamma.txt" cannot clash or need a subdirectory on disk.
    const std::string source = sources.Sub(std::to_string(i));
    WriteFile(source, entries[i].data);
    const struct utimbuf times = {kStamp, kStamp};
    // Must come after WriteFile, which would set the modification time to now, and before the add,
    // where the writer meets the file.
    utime(source.c_str(), &times);
    // The writer's calls answer 1 for success, whereas kvCabDelete and kvCabReplace answer 0.
    EXPECT_EQ(kvCabWriterAddFile(w, source.c_str(), entries[i].name.c_str(), 0, entries[i].method, next, nullptr,
                                 nullptr),
              1u);
  }
  // Takes the same naming callback as the add, because data still held back may spill into another
  // cabinet during the flush.
  EXPECT_EQ(kvCabWriterFlushCabinet(w, 0, next, nullptr, nullptr), 1u);
  kvCabWriterDestroy(w);
  return (dir / name).string();
}

// The upper 16 bits of the packed value are the date: years since 1980, month and day in 7, 4 and
// 5 bits. For 2001-02-03 that is 21*512 + 2*32 + 3 = 10819.
uint16_t DosDate(int64_t t) { return static_cast<uint16_t>(host::ToDosDateTime(t) >> 16); }

// Temporary directories of the test's own: TMP (where the writer's
// temporaries go) and TMPDIR (the platform's), both empty at the end, and a
// base for work directories.
class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMP", "TMPDIR"}) {
      const char* old = std::getenv(name);
      // Saved before the setenv calls below and copied into a string, since the pointer from
      // getenv may not outlive them. An unset variable is kept as nullopt, so that TearDown can
      // tell it from an empty one.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("TMP", tmp_.path().c_str(), 1);
    setenv("TMPDIR", tmpdir_.path().c_str(), 1);
  }
  // Runs after a failed ASSERT too, and before the ScratchDir members are destroyed, so the
  // directories can still be inspected. The forced naming is switched off here because it is
  // process-wide and would carry over into later tests.
  void TearDown() override {
    host::ForceNamedTempFilesForTesting(false);
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the writer's temporary directory";
    EXPECT_TRUE(fs::is_empty(tmpdir_.path())) << "the platform's temporary directory";
    EXPECT_TRUE(fs::is_empty(work_.path())) << "the work directory";
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Returns the status unchanged: 0 for a change made, 1 when no entry has the name, otherwise an
  // ARC_STATUS value.
  uint32_t Delete(const std::string& cab, const std::string& entry) {
    return kvCabDelete(cab.c_str(), entry.c_str(), work_.path().c_str());
  }
  uint32_t Replace(const std::string& cab, const std::string& entry, const std::string& source) {
    return kvCabReplace(cab.c_str(), entry.c_str(), source.c_str(), work_.path().c_str());
  }

  // The first three must be empty at the end of each test. dir_ holds archives and sources and is
  // not checked there, so tests compare its listing themselves where it matters.
  ScratchDir tmp_, tmpdir_, work_, dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Rebuild, ReplacingTheSecondOfThreeKeepsNamesOrderAndStamps) {
  const Bytes alpha = TextLike(50000, 1), beta = PatternBytes(20000, 2), gamma = TextLike(7000, 3);
  const std::string cab = MakeCabinet(dir_.path(), "three.cab",
                                      {{"Alpha.TXT", alpha, KV_CAB_METHOD_STORED},
                                       {"Beta.bin", beta},
                                       {"Sub\\Gamma.txt", gamma, KV_CAB_METHOD_STORED}});
  const ParsedCabinet before = ParseWrittenCabinet(ReadFile(cab));
  ASSERT_TRUE(before.ok);
  const Bytes replacement = TextLike(12345, 4);
  const std::string source = dir_.Sub("new.bin");
  WriteFile(source, replacement);
  // 400 days after kStamp, that is 2002-03-10, so the DOS date of the replacement cannot be
  // mistaken for that of the kept entries.
  const int64_t replaced_at = kStamp + 86400 * 400;
  const struct utimbuf times = {replaced_at, replaced_at};
  utime(source.c_str(), &times);

  // The name is given in another case than the stored "Beta.bin" to show that matching ignores
  // case.
  ASSERT_EQ(Replace(cab, "BETA.BIN", source), 0u);
  // The rebuild writes names in lower case, for kept entries as well as for the replaced one, and
  // keeps their order.
  EXPECT_EQ(ReadCabinetFiles(cab),
            (Files{{"alpha.txt", alpha}, {"beta.bin", replacement}, {"sub\\gamma.txt", gamma}}));
  const ParsedCabinet after = ParseWrittenCabinet(ReadFile(cab));
  ASSERT_TRUE(after.ok);
  // The result stands alone whatever the source's header said: a fixed set id, the first index,
  // and no flags linking it to a previous or next cabinet.
  EXPECT_EQ(after.set_id, 12345);
  EXPECT_EQ(after.index, 0);
  EXPECT_EQ(after.flags, 0);
  // Alpha and Gamma went in stored, so this also shows that kept entries are compressed anew and
  // not copied over in their old form.
  for (const ParsedFolder& f : after.folders) EXPECT_EQ(f.type_word, KV_CAB_METHOD_MSZIP);
  ASSERT_EQ(after.files.size(), 3u);
  // Kept entries keep their stamps; the replacement has its file's.
  for (const size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(after.files[i].date, before.files[i].date);
    EXPECT_EQ(after.files[i].time, before.files[i].time);
    EXPECT_EQ(after.files[i].attributes, before.files[i].attributes);
  }
  EXPECT_EQ(after.files[1].date, DosDate(replaced_at));
  EXPECT_EQ(TreeNames(dir_.path()), (std::set<std::string>{"three.cab", "new.bin"}));
}

// The expected list is read from the cabinet before the change, less its first entry and with
// names lowered as the rebuild writes them. The size and name checks make sure that the entry
// erased from the list is the one deleted from the cabinet.
TEST_F(Rebuild, DeletingFromGcabCabinetsKeepsTheRestWithDirectoryNames) {
  for (const char* fixture : {"cab/stored_dirs.cab", "cab/mszip_dirs.cab"}) {
    SCOPED_TRACE(fixture);
    ScratchDir dir;
    const std::string cab = CopyFixture(fixture, dir);
    Files kept = ReadCabinetFiles(cab);
    ASSERT_GE(kept.size(), 3u);
    ASSERT_EQ(kept[0].first, "notes.txt");
    kept.erase(kept.begin());
    for (auto& [name, data] : kept) name = LowerAsciiCopy(name);
    ASSERT_EQ(Delete(cab, "Notes.Txt"), 0u);
    EXPECT_EQ(ReadCabinetFiles(cab), kept);
  }
}

// Each case runs on a fresh cabinet. Status 1 means no entry matched and the bytes must be
// unchanged; status 0 with no expected files means that the last entry went and the cabinet with
// it.
TEST_F(Rebuild, NamesAreComparedAlwaysAndACabinetLeftEmptyGoes) {
  const Bytes a = TextLike(3000, 5), b = TextLike(4000, 6);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool replace;
    const char* name;
    uint32_t status;
    std::optional<Files> after;  // nullopt: the cabinet is gone
  };
  const Bytes r = TextLike(500, 7);
  // A name covers every entry that matches it without regard to case: deleting "x" from {x, X}
  // empties the cabinet, and replacing "X" in {x, X, y} gives both the new data. Kept entries of
  // one name must not be mixed up, hence the two "same" entries with different data.
  const Case cases[] = {
      {"one entry, another name", {{"only.txt", a}}, false, "other.txt", 1, Files{{"only.txt", a}}},
      {"one entry, its name", {{"only.txt", a}}, false, "ONLY.txt", 0, std::nullopt},
      {"one entry, replacing another name", {{"only.txt", a}}, true, "other.txt", 1, Files{{"only.txt", a}}},
      {"two entries, a name neither has", {{"a", a}, {"b", b}}, false, "c", 1, Files{{"a", a}, {"b", b}}},
      {"two entries of one name, deleted", {{"x", a}, {"X", b}}, false, "x", 0, std::nullopt},
      {"two entries of one name, replaced", {{"x", a}, {"X", b}, {"y", a}}, true, "X", 0,
       Files{{"x", r}, {"x", r}, {"y", a}}},
      {"entries of one name keep their own data", {{"same", a}, {"same", b}, {"other", a}}, true, "other", 0,
       Files{{"same", a}, {"same", b}, {"other", r}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    const std::string cab = MakeCabinet(dir.path(), "c.cab", k.entries);
    const Bytes before = ReadFile(cab);
    const std::string source = dir.Sub("r");
    WriteFile(source, r);
    EXPECT_EQ(k.replace ? Replace(cab, k.name, source) : Delete(cab, k.name), k.status);
    if (!k.after) {
      EXPECT_FALSE(fs::exists(cab));
      continue;
    }
    // Stricter than the comparison of contents below: a refused change may not even rewrite the
    // cabinet with equal files.
    if (k.status != 0) {
      EXPECT_EQ(ReadFile(cab), before);
    }
    EXPECT_EQ(ReadCabinetFiles(cab), *k.after);
  }
}

TEST_F(Rebuild, CabinetsOfASetAndCabinetsUnderAnotherChangeAreLeftAlone) {
  // Two files of 30000 bytes that do not compress make 60000, more than the 40000 allowed for one
  // cabinet, so the writer has to go on to part2.cab.
  const std::string first = MakeCabinet(dir_.path(), "part1.cab",
                                        {{"a", PatternBytes(30000, 8)}, {"b", PatternBytes(30000, 9)}}, 40000);
  ASSERT_TRUE(fs::exists(dir_.path() / "part2.cab"));
  // Both ends are tried, since the first cabinet is linked only forward and the last only
  // backward.
  for (const std::string name : {"part1.cab", "part2.cab"}) {
    const std::string cab = (dir_.path() / name).string();
    const Bytes before = ReadFile(cab);
    EXPECT_EQ(Delete(cab, "a"), static_cast<uint32_t>(ARC_STATUS_UNSUPPORTED)) << name;
    EXPECT_EQ(ReadFile(cab), before);
  }
  ScratchDir dir;
  const std::string cab = MakeCabinet(dir.path(), "busy.cab", {{"a", TextLike(300, 1)}, {"b", TextLike(300, 2)}});
  const Bytes before = ReadFile(cab);
  host::ChangeError error = host::ChangeError::kNone;
  // The change is held until the end of the test, so the Delete below meets it under way and must
  // answer READ_ONLY instead of waiting for it or going ahead.
  auto change = host::ArchiveChange::Begin(cab, &error);
  ASSERT_TRUE(change);
  EXPECT_EQ(Delete(cab, "a"), static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
  EXPECT_EQ(ReadFile(cab), before);
}

TEST_F(Rebuild, NobodysFilesAreTouched) {
  // The new cabinet is never made under a fixed name beside the archive, and
  // kept entries are never extracted under their names into a shared place.
  const Bytes notes = TextLike(2000, 10);
  const std::string cab = MakeCabinet(dir_.path(), "x.cab", {{"notes.txt", notes}, {"gone.txt", TextLike(50, 11)}});
  WriteFile(dir_.path() / "x.CAO", ToBytes("someone's file"));
  WriteFile(dir_.path() / "notes.txt", ToBytes("another file"));
  // A base directory of its own, because it keeps a file to the end and TearDown requires work_ to
  // be empty.
  ScratchDir base;
  WriteFile(base.path() / "notes.txt", ToBytes("a third"));
  ASSERT_EQ(kvCabDelete(cab.c_str(), "gone.txt", base.path().c_str()), 0u);
  EXPECT_EQ(ReadCabinetFiles(cab), (Files{{"notes.txt", notes}}));
  EXPECT_EQ(ReadFile(dir_.path() / "x.CAO"), ToBytes("someone's file"));
  EXPECT_EQ(ReadFile(dir_.path() / "notes.txt"), ToBytes("another file"));
  EXPECT_EQ(TreeNames(dir_.path()), (std::set<std::string>{"x.cab", "x.CAO", "notes.txt"}));
  EXPECT_EQ(TreeNames(base.path()), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(ReadFile(base.path() / "notes.txt"), ToBytes("a third"));
}

TEST_F(Rebuild, CabinetsOfOtherMethodsComeOutMszip) {
  const fs::path corpus = CorpusDir();
  const fs::path lzx = corpus / "cab/libarchive/test_read_format_cab_3.cab";
  // The empty check comes first: with no corpus directory the joined path would be relative to the
  // current directory.
  if (corpus.empty() || !fs::exists(lzx)) GTEST_SKIP() << "no corpus";
  ScratchDir dir;
  const std::string cab = (dir.path() / "lzx.cab").string();
  fs::copy_file(lzx, cab);
  const Bytes before = ReadFile(cab);
  // Read before the deletion, because an empty list here decides which outcome is right: a refusal
  // that leaves the bytes alone, or a rebuild without the entry.
  Files files = ReadCabinetFiles(cab);
  const uint32_t status = Delete(cab, "empty");
  if (files.empty()) {
    // The library does not decode this method yet: nothing can be kept.
    EXPECT_EQ(status, static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
    EXPECT_EQ(ReadFile(cab), before);
    return;
  }
  ASSERT_EQ(status, 0u);
  // The entry is dropped under its stored spelling, and only then are the names lowered to match
  // what the rebuild writes.
  std::erase_if(files, [](const auto& f) { return f.first == "empty"; });
  for (auto& [name, data] : files) name = LowerAsciiCopy(name);
  EXPECT_EQ(ReadCabinetFiles(cab), files);
  for (const ParsedFolder& f : ParseWrittenCabinet(ReadFile(cab)).folders) EXPECT_EQ(f.type_word, 1);
}

// The kept entry alone is 30000000 bytes that do not compress, so with headers the result is over
// the limit. The first cabinet can be that large because MakeCabinet sets no maximum; the limit is
// met only in the rebuild.
TEST_F(Rebuild, AResultBeyond30000000BytesLeavesTheArchive) {
  const std::string cab = MakeCabinet(
      dir_.path(), "big.cab", {{"big.bin", PatternBytes(30000000, 12), KV_CAB_METHOD_STORED}, {"tiny", {1}}});
  const auto before = ReadFile(cab);
  EXPECT_EQ(Delete(cab, "tiny"), static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
  EXPECT_TRUE(ReadFile(cab) == before);
}

// The parameter says whether temporaries are forced to have names (true) or take the platform's
// default form (false), so both ways of cleaning up are covered.
class RebuildFaults : public Rebuild, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Forms, RebuildFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Named" : "Unnamed"; });

// For each kind of operation, a first run counts how often it happens in a successful replacement.
// Then the same replacement runs once per count with the n-th operation failing: 5 writes seen
// would mean five runs, n = 1 to 5.
TEST_P(RebuildFaults, EveryFailingWriteMoveReadOrAllocationLeavesTheArchiveWhole) {
  host::ForceNamedTempFilesForTesting(GetParam());
  const Bytes a = TextLike(40000, 13), b = PatternBytes(9000, 14), c = TextLike(100, 15), r = TextLike(3000, 16);
  const std::string original = MakeCabinet(dir_.path(), "orig.cab", {{"a", a}, {"b", b}, {"c", c}});
  const Bytes before = ReadFile(original);
  const std::string cab = dir_.Sub("f.cab");
  const std::string source = dir_.Sub("r");
  WriteFile(source, r);
  const Files replaced = {{"a", a}, {"b", r}, {"c", c}};
  // The only names allowed beside the archive after each run, so a leftover temporary or a
  // half-moved cabinet shows up at once.
  const std::set<std::string> beside = {"orig.cab", "f.cab", "r"};
  for (const fault::Op op : {fault::Op::kWrite, fault::Op::kMove, fault::Op::kRead, fault::Op::kAlloc}) {
    WriteFile(cab, before);
    fault::Arm(op, 0);  // counting
    ASSERT_EQ(Replace(cab, "b", source), 0u);
    // Read before the Reset that ends the counting.
    const int seen = fault::Seen(op);
    fault::Reset();
    ASSERT_GT(seen, 0);
    int failed = 0;
    for (int n = 1; n <= seen; ++n) {
      // The archive is restored before the fault is armed. The other way round, this write could
      // use up the fault meant for the rebuild.
      WriteFile(cab, before);
      fault::Arm(op, n);
      const uint32_t status = Replace(cab, "b", source);
      // Disarmed before the checks, which read files and allocate themselves.
      fault::Reset();
      const std::string what = std::to_string(static_cast<int>(op)) + " " + std::to_string(n);
      // Some failures can be got over, so success is allowed, but then the replacement must be
      // complete. There is no third outcome between that and the old bytes.
      if (status == 0) {
        EXPECT_EQ(ReadCabinetFiles(cab), replaced) << what;
      } else {
        ++failed;
        EXPECT_TRUE(ReadFile(cab) == before) << what << " status " << status;
      }
      EXPECT_EQ(TreeNames(dir_.path()), beside) << what;
      EXPECT_TRUE(fs::is_empty(tmp_.path())) << what;
      EXPECT_TRUE(fs::is_empty(work_.path())) << what;
    }
    // If no injected failure ever reached the caller, the runs above would have shown nothing for
    // this operation.
    EXPECT_GT(failed, 0) << static_cast<int>(op);
  }
}

TEST_P(RebuildFaults, AKilledRebuildLeavesTheArchiveAndNothingTheNextUseDoesNotReclaim) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no per-process I/O counts";
  const std::string cab = MakeCabinet(dir_.path(), "k.cab", {{"a", TextLike(100000, 17)}, {"b", TextLike(10, 18)}});
  const Bytes before = ReadFile(cab);
  // A replacement that does not compress: its rebuild takes a while.
  const std::string source = dir_.Sub("noise");
  // 24 << 20 is 25165824 bytes: enough to keep the rebuild busy, yet under the 30000000 at which
  // it would be refused.
  WriteFile(source, PatternBytes(24 << 20, 19));
  const auto beside = TreeNames(dir_.path());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so only the child's copy of the switch changes.
    host::ForceNamedTempFilesForTesting(GetParam());
    kvCabReplace(cab.c_str(), "b", source.c_str(), work_.path().c_str());
    // _exit skips the destructors and test teardown the child inherited, which would otherwise
    // remove the directories the parent still uses.
    _exit(3);  // not killed in time
  }
  // Killed once the rebuild has written some of its temporary data.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 4 MiB is well short of the 24 MiB the rebuild has to write, so the kill lands in the middle.
  // The deadline keeps the test from hanging if the count never gets there.
  while (BytesWritten(child) < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The pid stays valid even if the child has already ended, since it is not reaped until waitpid;
  // the WIFSIGNALED check then reports that case.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuild ended before it was killed";

  EXPECT_TRUE(ReadFile(cab) == before);
  EXPECT_EQ(TreeNames(dir_.path()), beside) << "nothing beside the archive";
  // What stays is reclaimed by the next use of the library in those places.
  for (const ScratchDir* d : {&tmp_, &work_}) host::ReclaimTemporaries(d->path().string());
}

// Four processes each delete a different entry of one cabinet, sharing a work directory. Each must
// either make its change or be turned away with READ_ONLY, and its exit status must agree with
// what the cabinet holds afterwards.
TEST_F(Rebuild, ConcurrentProcessesNeverLoseAChange) {
  constexpr int kRounds = 30;
  const std::vector<std::string> names = {"n0", "n1", "n2", "n3"};
  std::vector<Entry> entries;
  // The digit's character code seeds the data, so every entry has contents of its own.
  for (const std::string& n : names) entries.push_back({n, TextLike(20000, static_cast<uint32_t>(n[1]))});
  entries.push_back({"kept", TextLike(1000, 99)});
  int lost = 0, phantom = 0, broken = 0, succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    const std::string cab = MakeCabinet(dir.path(), "c.cab", entries);
    std::vector<pid_t> pids;
    for (size_t i = 0; i < names.size(); ++i) {
      pids.push_back(StartProcess(KVARC_CLI, {"--workdir", work_.path().string(), "cab-delete", cab, names[i]},
                                  dir.Sub("errors" + std::to_string(i))));
      ASSERT_GT(pids.back(), 0);
    }
    std::vector<int> exits;
    // All processes are waited for before the cabinet is read, so the names found are the final
    // state of the round.
    for (pid_t pid : pids) exits.push_back(WaitExitStatus(pid));
    std::set<std::string> left;
    for (const auto& [name, data] : ReadCabinetFiles(cab)) left.insert(name);
    if (!left.count("kept")) ++broken;
    for (size_t i = 0; i < names.size(); ++i) {
      // A process that did not change the cabinet found another change under way.
      EXPECT_TRUE(exits[i] == 0 || exits[i] == ARC_STATUS_READ_ONLY) << exits[i];
      const bool gone = !left.count(names[i]);
      succeeded += exits[i] == 0 ? 1 : 0;
      // Lost: a process reported success but its entry is still there, as when another rebuild
      // from an older copy overwrites the change. Phantom, below, is the reverse: the entry is
      // gone although its process reported a refusal.
      if (exits[i] == 0 && !gone) ++lost;
      if (exits[i] != 0 && gone) ++phantom;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(phantom, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_GE(succeeded, kRounds) << "every round, one change at least";
}

TEST_F(Rebuild, TheWritersTemporaryFilesArePrivateAndGoWhereTmpSays) {
  // Temporaries without names would not appear in a directory listing, and the callback below
  // counts them by listing.
  host::ForceNamedTempFilesForTesting(true);
  ScratchDir temp_dir;
  struct Case {
    const char* what;
    bool tmp_exists;
  };
  for (const Case& k : {Case{"TMP names a directory", true}, Case{"TMP names none", false}}) {
    SCOPED_TRACE(k.what);
    // In the second case the path is never created, so the writer has to fall back to the
    // directory passed to kvCabWriterCreate.
    setenv("TMP", k.tmp_exists ? tmp_.path().c_str() : dir_.Sub("missing").c_str(), 1);
    const fs::path expected = k.tmp_exists ? tmp_.path() : temp_dir.path();
    KvCabSetParams params{};
    std::snprintf(params.cabinet_name, sizeof params.cabinet_name, "t.cab");
    std::snprintf(params.cabinet_path, sizeof params.cabinet_path, "%s/", dir_.path().c_str());
    KvCabError error{};
    KvCabWriter* w = kvCabWriterCreate(&params, temp_dir.path().c_str(), nullptr, nullptr, &error);
    ASSERT_NE(w, nullptr);
    // Seen from a block's status report: the temporaries exist, named "xx...", mode 0600.
    struct Seen {
      fs::path dir;
      size_t files = 0;
      bool private_mode = true;
    } seen{expected};
    // Each report counts afresh, so files ends as the number at the last report, while
    // private_mode stays false once a single file has failed the check.
    auto status = [](int32_t, uint32_t, uint32_t, void* context) -> int32_t {
      auto* s = static_cast<Seen*>(context);
      s->files = 0;
      for (const auto& e : fs::directory_iterator(s->dir)) {
        ++s->files;
        struct stat st {};
        stat(e.path().c_str(), &st);
        s->private_mode = s->private_mode && (st.st_mode & 0777) == 0600 &&
                          e.path().filename().string().rfind("xx", 0) == 0;
      }
      return 0;
    };
    const std::string source = dir_.Sub("s");
    // 40000 bytes are more than one cabinet data block of 32768, so a block is completed, and
    // reported, within the add itself.
    WriteFile(source, TextLike(40000, 20));
    ASSERT_EQ(kvCabWriterAddFile(w, source.c_str(), "s", 0, 1, nullptr, status, &seen), 1u);
    EXPECT_GE(seen.files, 5u);
    EXPECT_TRUE(seen.private_mode);
    // No naming callback is needed: the maximum size is 0 and the test expects no second cabinet.
    EXPECT_EQ(kvCabWriterFlushCabinet(w, 0, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(kvCabWriterDestroy(w), 1u);
    EXPECT_TRUE(fs::is_empty(expected));
    // Cabinet and source are removed so that the second case starts from the same state as the
    // first.
    fs::remove(dir_.path() / "t.cab");
    fs::remove(source);
  }
  setenv("TMP", tmp_.path().c_str(), 1);
}

TEST_F(Rebuild, AWriterThatFailsLeavesWhatStoodUnderEveryNameOfTheSet) {
  // Sets named OUT.cab, OUT2.cab, ...: a set that cannot be finished, in
  // the flush or in the add, replaces nothing and leaves no name taken;
  // one that is finished replaces what stood under its names.
  struct Case {
    const char* what;
    size_t size;                  // incompressible bytes of the one file
    uint32_t max_size;
    int stop_at_cabinet;          // the status report of this cabinet answers -1 (0: never)
    uint32_t failing_call_error;  // 0: the set is written
  };
  // A block holds up to 32768 bytes and may span two cabinets, not three. 30000 bytes stay pending
  // until the flush, where 12000 per cabinet would need three pieces. 40000 bytes fill a block
  // during the add, and 9000 per cabinet is again too little. 50000 bytes make blocks of 32768 and
  // 17232; with 40000 per cabinet the second runs over into OUT2.cab.
  const Case cases[] = {
      {"a block the flush would split three ways", 30000, 12000, 0, KV_CAB_ERR_CABINET_FILE},
      {"the flush stopped once two cabinets are written", 50000, 40000, 2, KV_CAB_ERR_ABORTED},
      {"a block the add would split three ways", 40000, 9000, 0, KV_CAB_ERR_CABINET_FILE},
      {"two cabinets written", 50000, 40000, 0, 0},
  };
  auto next = [](KvCabSetParams* p, uint32_t, void*) -> int32_t {
    std::snprintf(p->cabinet_name, sizeof p->cabinet_name, "OUT%d.cab", p->cabinet_number);
    return 0;
  };
  struct Stop {
    int at = 0;
    int cabinets = 0;
  };
  auto status = [](int32_t kind, uint32_t, uint32_t, void* context) -> int32_t {
    auto* stop = static_cast<Stop*>(context);
    // Only cabinet reports are counted, as the && skips the increment for other kinds. The count
    // is raised before it is compared, so it starts at 1 and an `at` of 0 never stops the writer.
    return kind == KV_CAB_STATUS_CABINET && ++stop->cabinets == stop->at ? -1 : 0;
  };
  for (const Case& c : cases) {
    for (const bool names_taken : {true, false}) {
      const std::string what = std::string(c.what) + (names_taken ? ", names taken" : ", names free");
      ScratchDir out, sources;
      const Bytes old_first = TextLike(700, 1), old_second = TextLike(900, 2);
      if (names_taken) {
        WriteFile(out.path() / "OUT.cab", old_first);
        WriteFile(out.path() / "OUT2.cab", old_second);
      }
      KvCabSetParams params{};
      params.max_cabinet_size = c.max_size;
      params.folder_threshold = 900000;
      params.cabinet_number = 1;
      std::snprintf(params.cabinet_name, sizeof params.cabinet_name, "OUT.cab");
      std::snprintf(params.cabinet_path, sizeof params.cabinet_path, "%s/", out.path().c_str());
      KvCabError error{};
      KvCabWriter* w = kvCabWriterCreate(&params, sources.path().c_str(), nullptr, nullptr, &error);
      ASSERT_NE(w, nullptr) << what;
      const std::string source = sources.Sub("a");
      WriteFile(source, PatternBytes(c.size, 3));
      Stop stop{c.stop_at_cabinet};
      // The flush is not called once the add has failed. Both calls share one Stop, so the count
      // of cabinets runs on from the add into the flush.
      const bool written = kvCabWriterAddFile(w, source.c_str(), "a", 0, KV_CAB_METHOD_MSZIP, next, status,
                                              &stop) == 1 &&
                           kvCabWriterFlushCabinet(w, 0, next, status, &stop) == 1;
      // The error is fetched while the writer still exists. Destroying it must succeed after a
      // failure too, and only then is the output directory examined.
      kvCabWriterGetError(w, &error);
      EXPECT_EQ(kvCabWriterDestroy(w), 1u) << what;
      fs::remove(source);
      if (c.failing_call_error != 0) {
        EXPECT_FALSE(written) << what;
        EXPECT_EQ(static_cast<uint32_t>(error.code), c.failing_call_error) << what;
        if (names_taken) {
          // The old files must be back or untouched under both names, with no extra name beside
          // them, even when both new cabinets had been written before the stop.
          EXPECT_EQ(TreeNames(out.path()), (std::set<std::string>{"OUT.cab", "OUT2.cab"})) << what;
          EXPECT_TRUE(ReadFile(out.path() / "OUT.cab") == old_first) << what;
          EXPECT_TRUE(ReadFile(out.path() / "OUT2.cab") == old_second) << what;
        } else {
          EXPECT_TRUE(fs::is_empty(out.path())) << what;
        }
      } else {
        EXPECT_TRUE(written) << what;
        EXPECT_EQ(TreeNames(out.path()), (std::set<std::string>{"OUT.cab", "OUT2.cab"})) << what;
        for (const char* name : {"OUT.cab", "OUT2.cab"}) {
          const Bytes cabinet = ReadFile(out.path() / name);
          // Guards the begin() + 4 below, which would run past the end of a shorter file.
          ASSERT_GE(cabinet.size(), 4u) << what << " " << name;
          // MSCF is the signature that opens a cabinet, so this tells a new cabinet from the old
          // text that stood under the name.
          EXPECT_EQ(std::string(cabinet.begin(), cabinet.begin() + 4), "MSCF") << what << " " << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvarc::testing
