// The platform layer's home-platform semantics on this platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/platform.h"
#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;
using host::Access;
using host::Disposition;
using host::File;
using host::FileError;
using host::Share;

// Checks the host file layer against real files in scratch directories: conflicting opens within
// one process and across a fork, attributes, open errors, handle values, moves, injected faults
// and DOS times. Opening goes mostly through one helper that fixes the disposition to
// kOpenExisting, so a refused open shows in IsOpen() and its reason in the FileError passed in.
// Some tests change process-wide state, namely TZ, descriptor 0 and the armed fault, which later
// tests in the same process would see.
File OpenWith(const std::string& path, Access a, Share s, FileError* e = nullptr) {
  return File::Open(path, a, s, Disposition::kOpenExisting, e);
}

TEST(ShareModes, HonouredBetweenHandlesOfOneProcess) {
  ScratchDir dir;
  const std::string path = dir.Sub("archive");
  WriteFile(path, "contents");
  // The first pair is what the holder opens with, the second what a later open asks for while the
  // holder is still there; opens is the outcome expected of that later open.
  struct Case {
    Access held_access;
    Share held_share;
    Access new_access;
    Share new_share;
    bool opens;
  };
  const Case cases[] = {
      // A kept archive (read, sharing read) blocks the write probe but not readers.
      {Access::kRead, Share::kRead, Access::kReadWrite, Share::kNone, false},
      {Access::kRead, Share::kRead, Access::kRead, Share::kRead, true},
      // A read is never refused, whatever the holder has or refuses to share.
      {Access::kReadWrite, Share::kRead, Access::kRead, Share::kRead, true},
      {Access::kReadWrite, Share::kNone, Access::kRead, Share::kReadWrite, true},
      {Access::kReadWrite, Share::kNone, Access::kRead, Share::kNone, true},
      // Writers are refused by a holder that does not share writing, and
      // refuse to open beside one whose access they do not share.
      {Access::kReadWrite, Share::kRead, Access::kReadWrite, Share::kReadWrite, false},
      {Access::kReadWrite, Share::kNone, Access::kWrite, Share::kReadWrite, false},
      {Access::kReadWrite, Share::kReadWrite, Access::kReadWrite, Share::kRead, false},
      {Access::kRead, Share::kReadWrite, Access::kReadWrite, Share::kReadWrite, true},
  };
  for (const Case& c : cases) {
    // Both handles are local to the loop body, so they are gone before the next row; a holder left
    // over from one row would refuse opens in another.
    File held = OpenWith(path, c.held_access, c.held_share);
    ASSERT_TRUE(held.IsOpen());
    FileError error = FileError::kNone;
    File second = OpenWith(path, c.new_access, c.new_share, &error);
    EXPECT_EQ(second.IsOpen(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(error, FileError::kSharingViolation);
    }
  }
  // Closing releases the locks.
  EXPECT_TRUE(OpenWith(path, Access::kReadWrite, Share::kNone).IsOpen());
}

TEST(ShareModes, HonouredBetweenProcesses) {
  ScratchDir dir;
  const std::string path = dir.Sub("archive");
  WriteFile(path, "contents");
  File held = OpenWith(path, Access::kRead, Share::kRead);
  ASSERT_TRUE(held.IsOpen());
  // Forked after the open, so the parent holds the file all along and the child meets a holder in
  // another process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    held.Release();  // the child's copy of the descriptor is not the one under test
    FileError error = FileError::kNone;
    const bool probe = OpenWith(path, Access::kReadWrite, Share::kNone, &error).IsOpen();
    const bool reader = OpenWith(path, Access::kRead, Share::kRead).IsOpen();
    // _exit runs no destructors and no gtest teardown in the child, whose copy of dir names the
    // directory the parent is still using. The findings travel as the exit status: 0 only if the
    // write probe met a sharing violation and the reader got in.
    _exit(!probe && error == FileError::kSharingViolation && reader ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status to read, so WIFEXITED comes first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Files, CreateAlwaysDoesNotTruncateAFileItCannotShare) {
  ScratchDir dir;
  const std::string path = dir.Sub("held");
  WriteFile(path, "must survive");
  File held = OpenWith(path, Access::kReadWrite, Share::kNone);
  ASSERT_TRUE(held.IsOpen());
  FileError error = FileError::kNone;
  // kCreateAlways on an existing file empties it. Reading the old contents back shows that the
  // refusal came before any truncation.
  EXPECT_FALSE(File::Open(path, Access::kReadWrite, Share::kNone, Disposition::kCreateAlways, &error)
                   .IsOpen());
  EXPECT_EQ(error, FileError::kSharingViolation);
  EXPECT_EQ(ReadFile(path), ToBytes("must survive"));
}

TEST(Files, ReadOnlyAttributeHoldsForEveryUser) {
  ScratchDir dir;
  const std::string path = dir.Sub("readonly");
  WriteFile(path, "x");
  // Mode 0440, without a write bit. The kernel lets a privileged user write regardless of the
  // bits, so under such a user the refusal below has to come from the platform layer itself.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
  FileError error = FileError::kNone;
  EXPECT_FALSE(OpenWith(path, Access::kReadWrite, Share::kRead, &error).IsOpen());
  EXPECT_EQ(error, FileError::kAccessDenied);
  EXPECT_TRUE(OpenWith(path, Access::kRead, Share::kRead).IsOpen());
  EXPECT_EQ(*host::AttributesOf(path) & host::kAttrReadOnly, host::kAttrReadOnly);
  // A plain unlink asks for write permission on the directory, not on the file, and would succeed
  // here.
  EXPECT_FALSE(host::DeleteFile(path)) << "a read-only file is not deleted";
  EXPECT_TRUE(fs::exists(path));
}

TEST(Files, OpenErrors) {
  ScratchDir dir;
  FileError error = FileError::kNone;
  EXPECT_FALSE(OpenWith(dir.Sub("missing"), Access::kRead, Share::kRead, &error).IsOpen());
  EXPECT_EQ(error, FileError::kFileNotFound);
  EXPECT_FALSE(OpenWith(dir.path().string(), Access::kRead, Share::kRead, &error).IsOpen())
      << "a directory is not a file";
  // A blocking open of a FIFO for reading waits for a writer. None ever comes here, so an open
  // that waited would hang the test.
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(OpenWith(dir.Sub("fifo"), Access::kRead, Share::kRead, &error).IsOpen())
      << "a FIFO is refused without blocking";
}

TEST(Files, HandleValueIsNeverZero) {
  ScratchDir dir;
  const std::string path = dir.Sub("f");
  WriteFile(path, "x");
  // An open takes the lowest free descriptor. With 0 closed the next one gets 0, the case in which
  // a handle value equal to the descriptor would be zero; the duplicate lets standard input be put
  // back.
  const int saved = dup(0);
  close(0);
  File f = OpenWith(path, Access::kRead, Share::kRead);
  // Release hands out the value and leaves the file open, so Adopt at the end has to take it back
  // for closing.
  const host::NativeHandle value = f.Release();
  dup2(saved, 0);
  close(saved);
  EXPECT_NE(value, 0u);
  EXPECT_NE(value, host::kInvalidHandle);
  File::Adopt(value).Close();
}

TEST(Files, MoveWithoutReplaceKeepsAnExistingTarget) {
  ScratchDir dir;
  WriteFile(dir.Sub("a"), "a");
  WriteFile(dir.Sub("b"), "b");
  EXPECT_FALSE(host::MoveFile(dir.Sub("a"), dir.Sub("b"), false));
  EXPECT_EQ(ReadFile(dir.Sub("b")), ToBytes("b"));
  // The same move now succeeds, which also shows that the refused one left its source in place.
  EXPECT_TRUE(host::MoveFile(dir.Sub("a"), dir.Sub("b"), true));
  EXPECT_EQ(ReadFile(dir.Sub("b")), ToBytes("a"));
  EXPECT_FALSE(fs::exists(dir.Sub("a")));
}

TEST(Faults, TheNthOperationFails) {
  ScratchDir dir;
  WriteFile(dir.Sub("f"), "abcdef");
  File f = OpenWith(dir.Sub("f"), Access::kRead, Share::kRead);
  uint8_t buf[2];
  // Of three reads of two bytes the second fails. The failed one counts as well, so Seen gives 3.
  fault::Arm(fault::Op::kRead, 2);
  EXPECT_TRUE(f.Read(buf).has_value());
  EXPECT_FALSE(f.Read(buf).has_value());
  EXPECT_TRUE(f.Read(buf).has_value()) << "only the Nth fails";
  EXPECT_EQ(fault::Seen(fault::Op::kRead), 3);
  fault::Arm(fault::Op::kMove, 1);
  EXPECT_FALSE(host::MoveFile(dir.Sub("f"), dir.Sub("g"), true));
  // Disarms the fault. That the repeated move succeeds shows that the failed one had not touched
  // "f".
  fault::Reset();
  EXPECT_TRUE(host::MoveFile(dir.Sub("f"), dir.Sub("g"), true));
}

TEST(DosTime, RoundTripAndClamps) {
  // DOS times are local times, so the zone is pinned to make the fields below predictable; tzset
  // has the C library read TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-01-02 15:30:24 UTC.
  const int64_t t = 1704209424;
  const uint32_t dos = host::ToDosDateTime(t);
  // Years count from 1980, so 2024 is stored as 44, followed by month 1 and day 2.
  EXPECT_EQ(dos >> 16, (44u << 9) | (1u << 5) | 2u);
  // Seconds are stored halved: 24 becomes 12. An even second therefore survives the round trip
  // exactly.
  EXPECT_EQ(dos & 0xFFFF, (15u << 11) | (30u << 5) | 12u);
  EXPECT_EQ(host::FromDosDateTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos)), t);
  // t + 1 ends in :25, which no field value can hold, and goes up to the :26 of t + 2.
  EXPECT_EQ(host::ToDosDateTime(t + 1), host::ToDosDateTime(t + 2)) << "odd seconds round up";
  EXPECT_EQ(host::ToDosDateTime(0), (1u << 21) | (1u << 16)) << "before 1980: 1980-01-01";
  const uint32_t last = host::ToDosDateTime(int64_t{5000000000});  // in 2128
  // The year has seven bits, so 127, the year 2107, is the last. Later times become its final
  // moment, 23:59:58, with the seconds stored as 29.
  EXPECT_EQ(last >> 25, 127u);
  EXPECT_EQ(last & 0xFFFF, (23u << 11) | (59u << 5) | 29u);
  unsetenv("TZ");
  tzset();
}

// Local times convert as mktime converts them, in hours the conversion keeps
// and through daylight-saving changes: at 02:00, at 00:01 (St. John's until
// 2011) and by half an hour (Lord Howe), also under a TZ too long to be kept
// beside the cached hours. An ambiguous time may take either of
// its instants, a skipped one what mktime makes of it.
TEST(DosTime, LocalTimesAsMktimeGivesThem) {
  const struct {
    const char* zone;
    int year;
  } kZones[] = {{"Europe/Berlin", 2024},
                {"America/St_Johns", 2010},
                {"Australia/Lord_Howe", 2024},
                {"././././././././././././././././././././././././././././America/St_Johns", 2010}};
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the text that getenv pointed to.
  const std::string saved_tz = saved ? saved : "";
  for (const auto& z : kZones) {
    if (!fs::exists(std::string("/usr/share/zoneinfo/") + z.zone)) continue;
    setenv("TZ", z.zone, 1);
    tzset();
    // Leaves out tm_isdst, so two instants that show the same wall clock compare equal.
    const auto fields = [](time_t t) {
      struct tm tm {};
      localtime_r(&t, &tm);
      return std::vector<int>{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    };
    int checked = 0;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass meets the kept hours
      for (int month = 1; month <= 12; ++month) {
        // Runs to 31 in every month, so impossible dates are covered too: mktime turns 30 February
        // 2024 into 1 March, and the conversion must agree.
        for (int day = 1; day <= 31; ++day) {
          for (int hour = 0; hour < 24; ++hour) {
            for (const int minute : {0, 1, 2, 30, 59}) {
              // Even seconds only, since the field holds half of them: 58 is stored as 29.
              for (const int second : {0, 58}) {
                const auto date = static_cast<uint16_t>(((z.year - 1980) << 9) | (month << 5) | day);
                const auto time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
                const auto ours = host::FromDosDateTime(date, time);
                struct tm tm {};
                tm.tm_year = z.year - 1900;
                tm.tm_mon = month - 1;
                tm.tm_mday = day;
                tm.tm_hour = hour;
                tm.tm_min = minute;
                tm.tm_sec = second;
                // Leaves it to mktime whether daylight-saving time applies.
                tm.tm_isdst = -1;
                const time_t want = mktime(&tm);
                ASSERT_TRUE(ours.has_value());
                // Different instants pass only if they read the same on the clock. In Berlin 02:30
                // on 27 October 2024 occurs twice, an hour apart, and either will do.
                if (*ours != want) {
                  ASSERT_EQ(fields(static_cast<time_t>(*ours)), fields(want))
                      << z.zone << " " << month << "/" << day << " " << hour << ":" << minute << ":" << second;
                }
                ++checked;
              }
            }
          }
        }
      }
    }
    EXPECT_GT(checked, 0);
  }
  // Here saved only tells whether TZ was set at all; the text comes from the copy.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kvarc::testing
