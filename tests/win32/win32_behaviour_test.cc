// What the library relies on from Win32, through kvarc.dll as a host loads
// it: the sharing probe of the open, the read-only attribute, the names of
// temporary files, the replacement of a rewritten archive in one rename, the
// temporaries of a killed process, the LZ service on long paths, and output
// names that Windows would take for devices or streams.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "e2e/e2e_runner.h"
#include "support/test_support.h"
#include "util/crc32.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

const KvArcApi& Api() { return TheLibrary(); }

// A handle of this process on a file, as another program would hold it.
class Holder {
 public:
  // Opens an existing file only. When the access or share mode conflicts with a handle already
  // open, CreateFileA yields INVALID_HANDLE_VALUE, so held() tells whether the sharing rules let
  // this opener in.
  Holder(const std::string& path, DWORD access, DWORD share)
      : h_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // A copy would close the same handle twice, so copying is deleted. Tests that need a conditional
  // holder build it in place in a std::optional.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// What one open gave: the return value of OpenArch, the completion status, and the read_only field
// of the handle. They are kept apart because an open can return 1 and still carry a status other
// than OK.
struct Opened {
  uint32_t result, status, read_only;
};

// The status and the flag are read while the handle is still alive, after the open whose outcome
// they describe.
Opened OpenAndClose(const std::string& path) {
  ApiHandle h(Api());
  const uint32_t result = Api().OpenArch(h.get(), 1, path.c_str());
  return {result, Api().GetCompStatus(h.get()), h->read_only};
}

// Deletes the first listed entry and returns the completion status of the step that ended the
// attempt: the open, the search or the delete itself. The delete's own return value is dropped,
// since its status is read right after it. An empty work leaves the work space unset.
uint32_t DeleteFirst(const std::string& path, const std::string& work = {}) {
  ApiHandle h(Api());
  if (!work.empty()) Api().SetWorkSpace(h.get(), work.c_str());
  if (!Api().OpenArch(h.get(), 1, path.c_str())) return Api().GetCompStatus(h.get());
  ArcFindData find{};
  if (Api().FindFirst(h.get(), &find) != ARC_STATUS_OK) return Api().GetCompStatus(h.get());
  // The name is copied into a string of this function and find is pointed at the copy, so the
  // argument of Delete does not depend on storage behind the search result.
  const std::string name = find.entry_name;
  find.entry_name = name.c_str();
  Api().Delete(h.get(), &find);
  return Api().GetCompStatus(h.get());
}

// The volume serial number and file index of what path names.
std::pair<DWORD, uint64_t> FileIndexOf(HANDLE h) {
  // The pair identifies the file itself, not its name: two opens of one file give equal pairs,
  // while a new file under the old name gives another one. The two halves of the index are joined
  // into 64 bits, so high 1 and low 2 become 0x100000002.
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(h, &info));
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::pair<DWORD, uint64_t> FileIndexOf(const std::string& path) {
  // Asking for no access and sharing everything keeps this open from clashing with handles that
  // hold the file for reading or writing, so the index can be taken while the library has the
  // archive open.
  const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  const auto index = FileIndexOf(h);
  CloseHandle(h);
  return index;
}

// Lists files and directories alike. The iteration order of a directory is unspecified, so the
// names are sorted bytewise, with capitals before small letters; expected lists must be written in
// that order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "<prefix><8 hex digits>.<process id>.TMP", of this process by default.
bool IsOwnTempName(const std::string& name, const std::string& prefix, DWORD pid = GetCurrentProcessId()) {
  // For process 1234 the tail is ".1234.TMP", 9 characters, so a name with the prefix "KVT" must
  // have 3 + 8 + 9 = 20, as in "KVT0012ABCD.1234.TMP".
  const std::string tail = "." + std::to_string(pid) + ".TMP";
  // The length is compared first, which keeps the later offsets and iterator ranges inside the
  // name.
  if (name.size() != prefix.size() + 8 + tail.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  // The eight characters between prefix and tail must be hex digits with no small letters:
  // "0012ABCD" passes, "0012abcd" does not.
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()),
                     name.begin() + static_cast<ptrdiff_t>(prefix.size() + 8),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c); });
}

TEST(Win32Open, TheSharingProbeFailsWhileAnotherHandleHoldsTheArchive) {
  ScratchDir dir;
  const std::string zip = CopyFixture("detect/plain.zip", dir);
  const Bytes before = ReadFile(zip);
  {
    // Held for reading, sharing reading: the probe for exclusive read and
    // write access fails, the kept read handle opens.
    Holder reader(zip, GENERIC_READ, FILE_SHARE_READ);
    // Without the holder in place the expectations below would prove nothing, so the test stops
    // here if it could not open the file.
    ASSERT_TRUE(reader.held());
    const Opened o = OpenAndClose(zip);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.status, static_cast<uint32_t>(ARC_STATUS_NOT_WRITABLE));
    EXPECT_EQ(o.read_only, 1u);
    // The open inside DeleteFirst succeeds on the read-only handle, so the status returned is that
    // of the refused delete.
    EXPECT_EQ(DeleteFirst(zip), static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
  }
  {
    // Held without any sharing: detection cannot read it.
    Holder exclusive(zip, GENERIC_READ, 0);
    ASSERT_TRUE(exclusive.held());
    const Opened o = OpenAndClose(zip);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.status, static_cast<uint32_t>(ARC_STATUS_FILE_ERROR));
  }
  // Both holders are gone by now. The same archive opens writable with status OK, which ties the
  // earlier results to the holders and not to the file.
  const Opened o = OpenAndClose(zip);
  EXPECT_EQ(o.status, static_cast<uint32_t>(ARC_STATUS_OK));
  EXPECT_EQ(o.read_only, 0u);
  EXPECT_EQ(ReadFile(zip), before);
}

// The kept archive file is held for reading, sharing reading: detection and a
// second handle (which opens read-only) still read the archive.
TEST(Win32Open, ASecondHandleOfAnArchiveOpensReadOnlyAndLists) {
  for (const char* fixture : {"detect/plain.zip", "detect/plain.lzh"}) {
    ScratchDir dir;
    const std::string archive = CopyFixture(fixture, dir);
    // This handle stays open until the end of the loop body, so the second open meets the file as
    // the first one keeps it.
    ApiHandle first(Api());
    ASSERT_EQ(Api().OpenArch(first.get(), 1, archive.c_str()), 1u) << fixture;
    EXPECT_EQ(first->read_only, 0u) << fixture;
    ApiHandle second(Api());
    ASSERT_EQ(Api().OpenArch(second.get(), 1, archive.c_str()), 1u)
        << fixture << ": status " << Api().GetCompStatus(second.get());
    EXPECT_EQ(second->read_only, 1u) << fixture;
    ArcFindData find{};
    EXPECT_EQ(Api().FindFirst(second.get(), &find), static_cast<uint32_t>(ARC_STATUS_OK)) << fixture;
    ASSERT_NE(find.entry_name, nullptr);
    EXPECT_STREQ(find.entry_name, "notes.txt") << fixture;
  }
}

TEST(Win32Open, TheReadOnlyAttributeGivesStatus19) {
  ScratchDir dir;
  const std::string zip = CopyFixture("detect/plain.zip", dir);
  const Bytes before = ReadFile(zip);
  ASSERT_TRUE(SetFileAttributesA(zip.c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine run by root lets root write a read-only file, as the host system
  // does: where the attribute does not bind, there is nothing to prove.
  if (HANDLE w = CreateFileA(zip.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      w != INVALID_HANDLE_VALUE) {
    // The attribute is cleared again on this path as well as at the end of the test, because
    // Windows refuses to delete a read-only file and the scratch directory has to go.
    CloseHandle(w);
    SetFileAttributesA(zip.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "the read-only attribute does not bind this user (wine as root): "
                    "run the tests as another user, as scripts/test-win32.sh does";
  }
  const Opened o = OpenAndClose(zip);
  EXPECT_EQ(o.result, 1u);
  // The open still returns 1, as in the sharing test, but the status differs: a refusal by the
  // attribute is told apart from one by another open handle.
  EXPECT_EQ(o.status, static_cast<uint32_t>(ARC_STATUS_ACCESS_DENIED))
      << "the write probe must fail on a read-only file";
  EXPECT_EQ(o.read_only, 1u);
  EXPECT_EQ(DeleteFirst(zip), static_cast<uint32_t>(ARC_STATUS_READ_ONLY));
  SetFileAttributesA(zip.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(zip), before);
}

TEST(Win32TempFiles, NamesCarryThePrefixTheProcessAndTmp) {
  ScratchDir dir;
  const std::string zip = CopyFixture("detect/plain.zip", dir);
  const fs::path source = dir.path() / "new.txt";
  WriteFile(source, ReplacementData());
  fs::path work;
  {
    ApiHandle h(Api());
    Api().SetWorkSpace(h.get(), dir.path().string().c_str());
    // Copied out of the handle, because the path is needed after the handle is gone to check that
    // the directory was removed.
    work = h->work_dir;
    EXPECT_EQ(work.parent_path(), dir.path());
    EXPECT_TRUE(IsOwnTempName(work.filename().string(), "KVT")) << work;
    EXPECT_TRUE(fs::is_directory(work));
    // A queued replacement keeps a copy of its source in the work directory.
    EXPECT_EQ(Api().UseHPQueues(h.get(), 1, 0), 1u);
    ASSERT_EQ(Api().OpenArch(h.get(), 1, zip.c_str()), 1u);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    ASSERT_EQ(Api().Replace(h.get(), &find, source.string().c_str()), 1u);
    // Replace has only queued the work at this point. The one file in the work directory is the
    // copy of the source, and the archive is rewritten when the handle closes.
    const auto queued = Names(work);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(IsOwnTempName(queued.front(), "HPX")) << queued.front();
    // What the close-time clean-up of the work directory looks for.
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((work / "*.TMP").string().c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::string(found.cFileName), queued.front());
    FindClose(search);
  }
  EXPECT_FALSE(fs::exists(work)) << "the close removes the work directory";
  // The exact list proves two things at once: no temporary remains beside the archive, and new.txt
  // is still there because it was copied, not moved.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"new.txt", "plain.zip"}));
  const auto extracted = ExtractThrough(Api(), zip, {"notes.txt"}, dir.path());
  ASSERT_EQ(extracted.size(), 1u);
  ASSERT_EQ(extracted[0].files.size(), 1u);
  EXPECT_EQ(extracted[0].files[0].second, ReplacementData()) << "the queued replacement was carried out";
}

TEST(Win32TempFiles, AMovedQueuedSourceIsUsedOrGoesBack) {
  // The first round lets the flush succeed, the second makes it fail. The source has already left
  // its place in both, so a failure must bring it back or its data would be lost.
  for (const bool held_open : {false, true}) {
    ScratchDir dir;
    const std::string zip = CopyFixture("detect/plain.zip", dir);
    const Bytes before = ReadFile(zip);
    const fs::path source = dir.path() / "new.txt";
    WriteFile(source, ReplacementData());
    {
      ApiHandle h(Api());
      Api().SetWorkSpace(h.get(), dir.path().string().c_str());
      ASSERT_EQ(Api().UseHPQueues(h.get(), 1, 1), 1u) << "queued, sources moved";
      ASSERT_EQ(Api().OpenArch(h.get(), 1, zip.c_str()), 1u);
      ArcFindData find{};
      find.entry_name = "notes.txt";
      ASSERT_EQ(Api().Replace(h.get(), &find, source.string().c_str()), 1u);
      EXPECT_FALSE(fs::exists(source)) << "moved into the work directory";
      // Another program holding the archive open makes the flush fail.
      std::optional<Holder> reader;
      // The holder shares reading and writing but not deletion, which is what stops another file
      // from taking the archive's name. It is opened after the library's own open, so that one is
      // not affected.
      if (held_open) reader.emplace(zip, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
      Api().FlushHPQueues(h.get());
      // Compares two truth values: with held_open false the status must be OK, with held_open true
      // it must be anything else.
      EXPECT_EQ(Api().GetCompStatus(h.get()) == ARC_STATUS_OK, !held_open);
    }
    if (held_open) {
      EXPECT_EQ(ReadFile(zip), before) << "the archive as it was";
      EXPECT_EQ(ReadFile(source), ReplacementData()) << "the moved source is back where it was";
    } else {
      EXPECT_FALSE(fs::exists(source)) << "its data is in the archive";
      const auto x = ExtractThrough(Api(), zip, {"notes.txt"}, dir.path());
      ASSERT_EQ(x.size(), 1u);
      ASSERT_EQ(x[0].files.size(), 1u);
      EXPECT_EQ(x[0].files[0].second, ReplacementData());
    }
  }
}

TEST(Win32Replacement, ARewrittenArchiveTakesTheNameInOneRename) {
  ScratchDir dir;
  const std::string zip = CopyFixture("detect/plain.zip", dir);
  // Taken before the handle exists, as the mark of the original file. After the delete the same
  // name must lead to a different index, which writing in place would not give.
  const auto before = FileIndexOf(zip);
  {
    ApiHandle h(Api());
    ASSERT_EQ(Api().OpenArch(h.get(), 1, zip.c_str()), 1u);
    ArcFindData find{};
    find.entry_name = "notes.txt";
    ASSERT_EQ(Api().Delete(h.get(), &find), 1u) << "status " << Api().GetCompStatus(h.get());
    // Another file now has the name, and the handle holds that one, for
    // reading, sharing reading only.
    const auto after = FileIndexOf(zip);
    EXPECT_NE(after, before);
    // The handle stored in archive_file is asked directly, so this catches a library that replaced
    // the file but went on holding the old one.
    EXPECT_EQ(FileIndexOf(reinterpret_cast<HANDLE>(h->archive_file)), after);
    // This opener shares both reading and writing, so a refusal can only come from the share mode
    // of the kept handle, which does not admit write access.
    Holder writer(zip, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(writer.held()) << "the kept handle refuses writers";
    // This opener does not tolerate writers, so its success shows that the kept handle has no
    // write access either.
    Holder reader(zip, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_TRUE(reader.held());
  }
  EXPECT_EQ(ListThrough(Api(), zip).names, std::vector<std::string>{"data.bin"});
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain.zip"}) << "nothing else stays beside it";
}

TEST(Win32Replacement, AnArchiveAnotherProgramHoldsOpenStaysAsItWas) {
  for (const char* fixture : {"detect/plain.zip", "uue/data.uue"}) {
    ScratchDir dir;
    const std::string archive = CopyFixture(fixture, dir);
    const Bytes before = ReadFile(archive);
    const auto index = FileIndexOf(archive);
    // A work directory of its own lets the test look for leftovers in both places: beside the
    // archive and where the temporaries are made.
    const std::string work = (dir.path() / "work").string();
    fs::create_directory(work);
    {
      // A reader that shares everything but deleting: a file held so cannot
      // be replaced.
      Holder reader(archive, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_TRUE(reader.held());
      EXPECT_NE(DeleteFirst(archive, work), static_cast<uint32_t>(ARC_STATUS_OK)) << fixture;
    }
    EXPECT_EQ(ReadFile(archive), before) << fixture;
    // Equal bytes could also come from a copy put back under the name; an equal index shows that
    // it is still the very same file.
    EXPECT_EQ(FileIndexOf(archive), index) << fixture;
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{fs::path(archive).filename().string(), "work"}))
        << fixture;
    EXPECT_TRUE(fs::is_empty(work)) << fixture << ": no temporary stays";
  }
}

// A child process that leaves its temporaries as a killed one does: it
// queues a replacement (a copy of its source in its work directory) and
// waits until it is terminated.
constexpr const char* kChildVariable = "KVARC_TEST_HOLD_TEMPORARIES";

// Runs as a static initializer, before main and so before any test. In a normal run the variable
// is unset and it returns false at once. In the child it never returns, so no test runs there and
// the destructor of h, which would clean up, is never reached.
[[maybe_unused]] const bool kChild = [] {
  char dir[MAX_PATH] = {};
  if (GetEnvironmentVariableA(kChildVariable, dir, sizeof dir) == 0) return false;
  const fs::path base(dir);
  ApiHandle h(Api());
  Api().SetWorkSpace(h.get(), base.string().c_str());
  Api().UseHPQueues(h.get(), 1, 0);
  const std::string zip = (base / "plain.zip").string();
  Api().OpenArch(h.get(), 1, zip.c_str());
  ArcFindData find{};
  find.entry_name = "notes.txt";
  Api().Replace(h.get(), &find, (base / "new.txt").string().c_str());
  // Written after the replacement is queued, so that its presence tells the parent that the work
  // directory and the copy already exist.
  std::ofstream(base / "ready") << "ready";
  for (;;) Sleep(1000);
}();

TEST(Win32TempFiles, WhatAKilledProcessLeftGoesAtTheNextUse) {
  ScratchDir dir;
  CopyFixture("detect/plain.zip", dir);
  WriteFile(dir.path() / "new.txt", ReplacementData());
  char self[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  // The child inherits this environment, so the variable is set before the process is created. It
  // is cleared right after the call, ahead of the assertion, so it is gone even when the start
  // fails.
  ASSERT_TRUE(SetEnvironmentVariableA(kChildVariable, dir.path().string().c_str()));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // The path of this program is quoted in case it contains spaces. The child is the same test
  // program, which turns into the temporary holder through kChild.
  std::string command = std::string("\"") + self + "\"";
  const BOOL started =
      CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableA(kChildVariable, nullptr);
  ASSERT_TRUE(started);
  // Polls for at most 600 x 50 ms, about 30 seconds; the assertion after it separates a timeout
  // from success.
  for (int i = 0; i < 600 && !fs::exists(dir.path() / "ready"); ++i) Sleep(50);
  ASSERT_TRUE(fs::exists(dir.path() / "ready")) << "the child did not get ready";
  TerminateProcess(child.hProcess, 9);
  // Termination is asynchronous. Waiting for the process to end makes sure that its open files are
  // closed before the directory is examined.
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  fs::remove(dir.path() / "ready");

  // What the killed process left: its work directory with the queued copy.
  fs::path left;
  // The child's work directory is the single directory expected here; the other entries are plain
  // files.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.is_directory()) left = e.path();
  }
  ASSERT_FALSE(left.empty());
  // The name must carry the child's process id, not that of this process. The id is a plain number
  // and stays usable after the handles are closed.
  EXPECT_TRUE(IsOwnTempName(left.filename().string(), "KVT", child.dwProcessId)) << left;
  EXPECT_EQ(Names(left).size(), 1u);
  // The next work directory made there reclaims it.
  ApiHandle h(Api());
  Api().SetWorkSpace(h.get(), dir.path().string().c_str());
  EXPECT_FALSE(fs::exists(left)) << left << " stays";
  const fs::path work = h->work_dir;
  // The new work directory sorts first because its name starts with a capital K. The archive and
  // the source of the dead process remain untouched.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{work.filename().string(), "new.txt", "plain.zip"}));
}

TEST(Win32Lz, APathLongerThanTheServiceTakesGivesTheSameResults) {
  ScratchDir dir;
  // Each pass adds a separator and 36 characters. A base of 100 grows to 137, then 174, and stops.
  // From a base under 160 the directory ends at 196 at most, and with the file name at 207, still
  // below MAX_PATH.
  fs::path deep = dir.path();
  while (deep.string().size() < 160) deep /= "a_directory_that_makes_the_path_long";
  fs::create_directories(deep);
  const std::string short_path = CopyFixture("szdd/notes.txt_", dir);
  const std::string long_path = (deep / "notes.txt_").string();
  fs::copy_file(short_path, long_path);
  ASSERT_GT(long_path.size(), 128u);
  // Both copies hold the same bytes, so the expectations are shared and a difference can only stem
  // from the path.
  for (const std::string& path : {short_path, long_path}) {
    const Listing l = ListThrough(Api(), path);
    EXPECT_EQ(l.detect_type, static_cast<uint32_t>(ARC_TYPE_SZDD)) << path;
    EXPECT_EQ(l.names, std::vector<std::string>{"notes.txt"}) << path;
    const auto x = ExtractThrough(Api(), path, {"notes.txt"}, dir.path());
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(x[0].files.size(), 1u) << path;
    EXPECT_EQ(x[0].files[0].second, ReadFile(Fixture("szdd/notes.txt"))) << path;
  }
}

// The stated length decides, as with the library's own expander, whatever
// the service makes of such data.
TEST(Win32Lz, TheStatedLengthDecidesWhateverTheServiceAnswers) {
  struct Case {
    const char* what;
    const char* fixture;
    size_t keep;         // bytes kept of the file (0: all)
    size_t pad;          // bytes of 0xFF added (detection needs 150 bytes)
    int64_t length_add;  // added to the stated length
    bool extracts;
    size_t size;         // of what is extracted
  };
  const Case cases[] = {
      {"truncated", "szdd/notes.txt_", 2000, 0, 0, false, 0},
      {"stated length too long", "szdd/notes.txt_", 0, 0, 1, false, 0},
      {"data beyond an empty file's stated length", "szdd/empty.txt_", 0, 144, 0, true, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = CopyFixture(c.fixture, dir, "damaged.tx_");
    Bytes b = ReadFile(path);
    // Cutting and padding come before the length field is read; both leave bytes 10 to 13, where
    // it lies, as they were.
    if (c.keep) b.resize(c.keep);
    b.insert(b.end(), c.pad, 0xFF);
    // The length is stored little-endian. A stated 255 is FF 00 00 00; with length_add 1 it
    // becomes 256 and is written back as 00 01 00 00.
    const uint32_t stated = uint32_t{b[10]} | uint32_t{b[11]} << 8 | uint32_t{b[12]} << 16 | uint32_t{b[13]} << 24;
    const auto length = static_cast<uint32_t>(stated + c.length_add);
    for (int i = 0; i < 4; ++i) b[10 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    WriteFile(path, b);
    const auto x = ExtractThrough(Api(), path, {"damaged.tx"}, dir.path());
    ASSERT_EQ(x.size(), 1u) << c.what;
    // Too little data for the stated length must fail without leaving a file. Surplus data must
    // not: the empty file padded with 144 bytes still yields a file of 0 bytes.
    EXPECT_EQ(x[0].result, c.extracts ? 1u : 0u) << c.what;
    if (!c.extracts) {
      EXPECT_EQ(x[0].status, static_cast<uint32_t>(ARC_STATUS_FILE_ERROR)) << c.what;
      EXPECT_TRUE(x[0].files.empty()) << c.what << ": no partial output";
    } else {
      ASSERT_EQ(x[0].files.size(), 1u) << c.what;
      EXPECT_EQ(x[0].files[0].second.size(), c.size) << c.what;
    }
  }
}

// A ZIP archive of stored members, made here.
Bytes StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  // Local headers with their data go to out while the central directory grows beside it. It is
  // appended at the end, since it must follow all members and its offset is known only then.
  Bytes out, central;
  auto le16 = [](Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto le32 = [&](Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
  };
  for (const auto& [name, data] : members) {
    // Readers check the CRC of the stored bytes, so it is computed from the data and written to
    // both headers.
    const uint32_t crc = ComputeCrc32(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // Taken before the local header is written, as the central entry must point to its start. With
    // "nul.txt" and 200 bytes of data first, the second member starts at 30 + 7 + 200 = 237.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(data.size());
    const auto name_size = static_cast<uint32_t>(name.size());
    le32(out, 0x04034B50), le16(out, 10), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0x5821);
    // The size is written twice, as compressed and as original size; they are equal because the
    // members are stored.
    le32(out, crc), le32(out, size), le32(out, size), le16(out, name_size), le16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    le32(central, 0x02014B50), le16(central, 20), le16(central, 10), le16(central, 0), le16(central, 0);
    le16(central, 0), le16(central, 0x5821), le32(central, crc), le32(central, size), le32(central, size);
    le16(central, name_size), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
    le32(central, 0), le32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  const auto count = static_cast<uint32_t>(members.size());
  // The end record gives the member count twice, for this disk and in total, then the size and
  // offset of the central directory. The final zero is the length of an empty comment.
  le32(out, 0x06054B50), le16(out, 0), le16(out, 0), le16(out, count), le16(out, count);
  le32(out, static_cast<uint32_t>(central.size())), le32(out, central_offset), le16(out, 0);
  return out;
}

TEST(Win32Names, DevicesAndStreamsAreNeverWritten) {
  ScratchDir dir;
  const std::string text(200, 'x');
  // NUL, CON and COM1 are reserved as device names, even with an extension; a colon names a stream
  // of notes.txt; Windows drops a trailing dot. The ordinary name comes last, which the checks
  // below rely on.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"nul.txt", text}, {"CON", text}, {"com1.log", text}, {"notes.txt:hidden", text},
      {"trailing.", text}, {"fine.txt", text}};
  const fs::path zip = dir.path() / "names.zip";
  WriteFile(zip, StoredZip(members));
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  const auto x = ExtractThrough(Api(), zip.string(), names, dir.path());
  ASSERT_EQ(x.size(), members.size());
  // Stops one short of the end, so i covers the five refused names and leaves out fine.txt.
  for (size_t i = 0; i + 1 < members.size(); ++i) {
    EXPECT_EQ(x[i].result, 0u) << names[i];
    EXPECT_TRUE(x[i].files.empty()) << names[i];
  }
  // The ordinary member of the same archive is extracted, which shows that the others were refused
  // for their names and not because the archive could not be read.
  EXPECT_EQ(x.back().result, 1u);
  ASSERT_EQ(x.back().files.size(), 1u);
  EXPECT_EQ(x.back().files[0].first, "fine.txt");
}

}  // namespace
}  // namespace kvarc::testing
