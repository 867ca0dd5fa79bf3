// The Win32 backend of the platform layer where it differs from the POSIX
// one: temporary files marked by their owner's handle and reclaimed once
// their process has ended, outputs that replace what stands at their name,
// paths with drive letters and both separators, names Windows would take for
// something else.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <set>

#include "host/path.h"
#include "host/platform.h"
#include "host/temp_file.h"
#include "support/test_support.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;
using host::TempFile;

bool Write(TempFile& t, std::string_view text) {
  return t.file().Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The id of a process that has ended: a child that exits at once.
DWORD EndedProcessId() {
  // CreateProcessA takes the command line as a non-const pointer, so it is passed in a local array
  // and not as a string literal.
  char cmd[] = "cmd.exe /c exit 0";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // A return of 0 stands for a child that could not be started; the reclaiming test checks for it
  // before it builds names from the id.
  if (!CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child)) {
    return 0;
  }
  // Without the wait the child could still be running when its id is used as that of an ended
  // process.
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  // An open handle keeps the process object known to the system after the child has exited, so
  // both are closed before the id is handed out.
  CloseHandle(child.hProcess);
  return child.dwProcessId;
}

TEST(Win32TempFile, HeldByItsOwnerUntilItIsGone) {
  ScratchDir dir;
  const std::string target = dir.Sub("archive.zip");
  WriteFile(target, "old");
  // The target already exists with other content, so the commit below has to replace a file, not
  // just rename into a free name.
  auto t = TempFile::ForReplacement(dir.path().string(), target, "ZIP");
  ASSERT_TRUE(t);
  const std::string name = t->AccessPath();
  EXPECT_TRUE(host::IsTempName(fs::path(name).filename().string(), "ZIP")) << name;
  // The owner's handle shares reading and writing, never deleting.
  EXPECT_FALSE(DeleteFileA(name.c_str()));
  // The error code is read straight after the failed delete, because a later system call may
  // overwrite it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // This opens the file a second time while the owner still has it open, which works only because
  // reading is shared. Nothing has been written yet, so it is empty.
  EXPECT_EQ(ReadFile(name), Bytes());
  ASSERT_TRUE(Write(*t, "new"));
  ASSERT_TRUE(t->CommitReplacing(target));
  EXPECT_EQ(ReadFile(target), ToBytes("new"));
  // One name left means that the temporary name went away with the commit.
  EXPECT_EQ(DirectoryNames(dir.path()), std::set<std::string>{"archive.zip"});
}

TEST(Win32TempFile, ReclaimedOnlyWhenTheOwnerHasEndedAndNothingHoldsIt) {
  ScratchDir dir;
  const DWORD ended = EndedProcessId();
  ASSERT_NE(ended, 0u);
  // The names consist of letters, eight hex digits, the owner's process id and .TMP: an id of 4321
  // gives ZIP0000ABCD.4321.TMP. The four names differ in whether that process has ended and
  // whether something holds the file.
  const std::string dead = "ZIP0000ABCD." + std::to_string(ended) + ".TMP";
  const std::string dead_held = "UUE0000ABCD." + std::to_string(ended) + ".TMP";
  const std::string live = "HPX0000ABCD." + std::to_string(GetCurrentProcessId()) + ".TMP";
  const std::string dead_work = "KVT0000ABCD." + std::to_string(ended) + ".TMP";
  for (const std::string& n : {dead, dead_held, live}) WriteFile(dir.path() / n, "left");
  // This name carries no process id, so no owner can be looked up and it has to stay although it
  // starts with ZIP.
  WriteFile(dir.path() / "ZIP1234.TMP", "a host's file of the unique-name service's form");
  fs::create_directory(dir.path() / dead_work);
  // The file makes the directory non-empty, so reclaiming has to empty it first. Its own name has
  // no process id either, yet it goes with the directory that does.
  WriteFile(dir.path() / dead_work / "HPX1234.TMP", "a queued copy");
  // The holder shares reading but not deleting, so Windows refuses to delete this file even though
  // its owner has ended.
  const HANDLE holder = CreateFileA((dir.path() / dead_held).string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  host::ReclaimTemporaries(dir.path().string());
  // Of the five entries two are gone: the free file and the work directory of the ended process.
  EXPECT_EQ(DirectoryNames(dir.path()), (std::set<std::string>{dead_held, live, "ZIP1234.TMP"}));
  CloseHandle(holder);
}

TEST(Win32TempFile, WorkTreesGoWholeOnceNothingHoldsThem) {
  ScratchDir base;
  // Builds a tree that is awkward to delete: two levels of directories and a file with the
  // read-only attribute, which DeleteFile refuses until the attribute is cleared.
  const auto fill = [](const fs::path& tree) {
    fs::create_directories(tree / "a" / "b");
    WriteFile(tree / "a" / "b" / "entry.bin", "entry");
    WriteFile(tree / "a" / "read_only.bin", "entry");
    SetFileAttributesA((tree / "a" / "read_only.bin").string().c_str(), FILE_ATTRIBUTE_READONLY);
  };
  const std::optional<std::string> own = host::CreateWorkTree(base.path().string(), "tst.");
  ASSERT_TRUE(own);
  fill(*own);
  const std::string dead = "tst.0000DEAD." + std::to_string(EndedProcessId()) + ".TMP";
  // Same form and an ended owner as well, but another prefix, so only the prefix can save it from
  // the reclaiming below.
  const std::string other = "oth.0000DEAD." + std::to_string(EndedProcessId()) + ".TMP";
  fill(base.path() / dead);
  fill(base.path() / other);
  // Held by this process's mark: only the dead one of the prefix goes.
  host::ReclaimWorkTrees(base.path().string(), "tst.");
  EXPECT_EQ(DirectoryNames(base.path()), (std::set<std::string>{fs::path(*own).filename().string(), other}));
  EXPECT_EQ(ReadFile(fs::path(*own) / "a" / "b" / "entry.bin"), ToBytes("entry"));
  // The owner can remove its own tree while it is still running, which reclaiming refused to do
  // just above.
  host::RemoveWorkTree(*own, "tst.");
  EXPECT_EQ(DirectoryNames(base.path()), std::set<std::string>{other});
  // The tree that stays still contains a read-only file; with the attribute cleared it can be
  // deleted like the others.
  SetFileAttributesA((base.path() / other / "a" / "read_only.bin").string().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32TempFile, AnOutputReplacesWhatStandsThereUnlessItIsHeld) {
  ScratchDir dir;
  const std::string target = dir.Sub("out.txt");
  WriteFile(target, "stale");
  {
    // The inner scope ends the temporary file's life before the target is read and opened again
    // below.
    auto t = TempFile::ForOutput(target);
    ASSERT_TRUE(t && Write(*t, "fresh"));
    ASSERT_TRUE(t->CommitAsOutput(target));
  }
  EXPECT_EQ(ReadFile(target), ToBytes("fresh"));
  // Reading and writing are shared but deleting is not, and replacing a file needs delete access
  // to the old one. The commit below therefore has to fail.
  const HANDLE holder =
      CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  {
    auto t = TempFile::ForOutput(target);
    ASSERT_TRUE(t && Write(*t, "refused"));
    EXPECT_FALSE(t->CommitAsOutput(target));
  }
  CloseHandle(holder);
  EXPECT_EQ(ReadFile(target), ToBytes("fresh"));
  // The refused temporary file left nothing behind once its object went out of scope.
  EXPECT_EQ(DirectoryNames(dir.path()), std::set<std::string>{"out.txt"});
  fs::create_directory(dir.path() / "sub");
  // Creating the temporary file succeeds even though the name belongs to a directory; the refusal
  // comes at the commit.
  auto t = TempFile::ForOutput(dir.Sub("sub"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->CommitAsOutput(dir.Sub("sub"))) << "never over a directory";
}

TEST(Win32Paths, DrivesAndBothSeparators) {
  std::string path = "C:\\work";
  ASSERT_TRUE(host::PathAppendName(path, "name.txt"));
  EXPECT_EQ(path, "C:\\work\\name.txt");
  // The path already ends in a separator, so none is added and the forward slash stays as it is.
  path = "C:\\work/";
  ASSERT_TRUE(host::PathAppendName(path, "name.txt"));
  EXPECT_EQ(path, "C:\\work/name.txt");
  EXPECT_EQ(host::PathGetFileName("C:\\a/b\\c.txt"), "c.txt");
  EXPECT_EQ(host::PathRemoveFileName("C:\\a\\c.txt"), "C:\\a");
  // The separator is kept where it belongs to a root: C: without it would mean the current
  // directory of that drive. The share and the lone backslash below follow the same rule, while
  // C:\a above loses its separator.
  EXPECT_EQ(host::PathRemoveFileName("C:\\c.txt"), "C:\\");
  EXPECT_EQ(host::PathRemoveFileName("\\\\server\\share\\c.txt"), "\\\\server\\share\\");
  EXPECT_EQ(host::PathRemoveFileName("\\c.txt"), "\\");
}

TEST(Win32Paths, NamesWindowsWouldTakeForSomethingElse) {
  // The refused names fall into groups: device names in either case, also with an extension or a
  // space before it; a colon, which names a drive or a stream; a trailing dot or space, which
  // Windows drops; and wildcards, reserved characters and control characters. com0 and console
  // only resemble devices and pass, as does a name with bytes above ASCII.
  const struct {
    const char* name;
    bool plain;
  } names[] = {{"notes.txt", true},   {"con", false},        {"CON.txt", false},    {"nul", false},
               {"aux.c", false},      {"prn", false},        {"com1", false},       {"LPT9.doc", false},
               {"com0", true},        {"console", true},     {"a:b", false},        {"x.txt:stream", false},
               {"dot.", false},       {"space ", false},     {"what?", false},      {"star*", false},
               {"pipe|", false},      {"quote\"", false},    {"less<", false},      {"tab\tname", false},
               {"\xE9t\xE9.txt", true}, {"conin$", false},   {"con .txt", false}};
  for (const auto& n : names) EXPECT_EQ(host::IsSafeOutputName(n.name), n.plain) << n.name;
}

TEST(Win32Files, TheReadOnlyAttributeIsThePermission) {
  ScratchDir dir;
  const std::string path = dir.Sub("f.txt");
  WriteFile(path, "x");
  host::File f = host::File::Open(path, host::Access::kReadWrite, host::Share::kRead, host::Disposition::kOpenExisting);
  ASSERT_TRUE(f.IsOpen());
  // 0444 has no write bit, which Windows can express only as the read-only attribute; 0644 below
  // has one and clears it again.
  ASSERT_TRUE(f.SetPermissionBits(0444));
  EXPECT_EQ(*host::AttributesOf(path) & host::kAttrReadOnly, host::kAttrReadOnly);
  EXPECT_EQ(host::StatusOf(path)->permission_bits, 0444u);
  ASSERT_TRUE(f.SetPermissionBits(0644));
  EXPECT_EQ(*host::AttributesOf(path) & host::kAttrReadOnly, 0u);
}

TEST(Win32Files, DosTimesInTheLocalZoneOfTheirDate) {
  // Whatever the zone, a DOS time read back gives the same DOS time.
  for (const int64_t t : {int64_t{1704209424}, int64_t{1720000000}, int64_t{315532800 + 86400}}) {
    // The date is in the upper 16 bits and the time in the lower 16. DOS times count in steps of
    // two seconds, so the comparison is between DOS values and not between seconds. The inputs
    // fall in January and July, to meet both winter and summer time, and on 2 January 1980, a day
    // clear of the lower limit in every zone.
    const uint32_t dos = host::ToDosDateTime(t);
    const auto back = host::FromDosDateTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(host::ToDosDateTime(*back), dos) << t;
  }
  // Month 1 sits at bit 21 and day 1 at bit 16; the year field counts from 1980 and is 0, like the
  // time.
  EXPECT_EQ(host::ToDosDateTime(0), (1u << 21) | (1u << 16)) << "before 1980: 1980-01-01";
  // The year field is the top seven bits, so 127 is its largest value: 1980 + 127 = 2107.
  EXPECT_EQ(host::ToDosDateTime(int64_t{5000000000}) >> 25, 127u) << "after 2107: its last day";
}

}  // namespace
}  // namespace kvarc::testing
