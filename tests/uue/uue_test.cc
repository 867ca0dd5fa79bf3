// UUE files made by uuencode, through the library's interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "archive/entry_list.h"
#include "archive/format.h"
#include "host/platform.h"
#include "kvarc.h"
#include "kvarc_ext.h"
#include "uue/uue_archive.h"
#include "util/strings.h"
#include "support/test_support.h"
#include "util/fault.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// ReadFile gives Bytes; the tests that look for lines and prefixes need the same content as a
// string they can search and cut.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The names of the long_name_N fixtures: N characters, ending in ".bin".
std::string LongName(size_t n) { return std::string(n - 4, 'n') + ".bin"; }

TEST(Uue, ListsAndExtractsFilesMadeByUuencode) {
  struct Case {
    const char* fixture;
    uint32_t type;
    std::string entry;
    const char* original;
  };
  const Case cases[] = {
      {"uue/data.uue", ARC_TYPE_UUE, "data.bin", "uue/data.bin"},
      {"uue/mail_crlf.txt", ARC_TYPE_UUE2, "notes.txt", "uue/notes.txt"},
      // "Subject: notes for beginners" holds "begin" but is no begin line.
      {"uue/mail_beginners.txt", ARC_TYPE_UUE2, "notes.txt", "uue/notes.txt"},
      {"uue/report.uue", ARC_TYPE_UUE, "report.doc", "uue/notes.txt"},
      // Begin lines of 78 characters and more are read whole.
      {"uue/long_name_68.uue", ARC_TYPE_UUE, LongName(68), "uue/data.bin"},
      {"uue/long_name_120.uue", ARC_TYPE_UUE, LongName(120), "uue/data.bin"},
      // "end" closes the data without the zero-count line before it.
      {"uue/end_without_zero_line.uue", ARC_TYPE_UUE, "data.bin", "uue/data.bin"},
  };
  for (const Case& c : cases) {
    ScratchDir out;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    EXPECT_EQ(h->archive_type, c.type);
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{c.entry});
    ArcFindData find{};
    // Extraction must not look this name up: a library that matched it against the listing would
    // find nothing and return 0.
    find.entry_name = "ignored: the only entry is extracted";
    ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u);
    EXPECT_EQ(ReadFile(out.path() / c.entry), ReadFile(Fixture(c.original))) << c.fixture;
    // Counting the directory's entries catches a second output or a leftover temporary file, which
    // the content check above would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
        << c.fixture;
  }
}

// The two fixtures stand on either side of the limit for names: 290 characters are listed in full,
// 291 are refused. A name cut to fit would show here as a successful listing with the wrong text.
TEST(Uue, NamesLongerThanTheLibraryHoldsAreRefusedNotCut) {
  struct Case {
    const char* fixture;
    uint32_t list_status;
    uint32_t extract_status;
  };
  const Case cases[] = {
      // Listed whole; no output path of 260 characters can hold it.
      {"uue/long_name_290.uue", ARC_STATUS_OK, ARC_STATUS_FILE_ERROR},
      {"uue/long_name_291.uue", ARC_STATUS_UNSUPPORTED, ARC_STATUS_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    ScratchDir out;
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture(c.fixture).c_str()), 1u) << c.fixture;
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), c.list_status) << c.fixture;
    if (c.list_status == ARC_STATUS_OK) {
      EXPECT_EQ(std::string(find.entry_name), LongName(290));
    }
    // Extraction fails in both cases but for different reasons: the 290-character name gets as far
    // as building an output path, while the 291-character one is refused as it was in the listing.
    // The status tells them apart.
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 0u) << c.fixture;
    EXPECT_EQ(h->status, c.extract_status) << c.fixture;
    EXPECT_TRUE(fs::is_empty(out.path())) << c.fixture;
  }
}

// The source is chosen to show the line structure: 100 bytes make two full lines of 45 and a rest
// of 10. After Replace nothing of the old file may remain, so the text is checked line by line
// from the begin line to the end line.
TEST(Uue, ReplaceWritesOnlyAFreshEncodedSection) {
  ScratchDir src;
  Bytes hundred(100);
  // Since 7 is odd, the products modulo 256 do not repeat within 256 steps. All 100 bytes
  // therefore differ, and a lost, swapped or repeated line changes the decoded result.
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i * 7);
  WriteFile(src.Sub("hundred.bin"), hundred);
  WriteFile(src.Sub("empty.bin"), Bytes{});

  ScratchDir dir;
  const std::string path = CopyFixture("uue/report.uue", dir);
  Handle h;
  kvArcSetWorkSpace(h.get(), dir.path().c_str());
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcReplace(h.get(), &find, src.Sub("hundred.bin").c_str()), 1u);
  // The prefix checked next is 22 characters long: 10 for "begin 600 ", 10 for "report.doc" and 2
  // for the line end.
  const std::string text = Text(ReadFile(path));
  // The mode and name of the last scan; counts M (45), M (45), "*" (10).
  ASSERT_EQ(text.substr(0, 22), "begin 600 report.doc\r\n");
  std::vector<std::string> lines;
  // Splits at "\r\n" only, so a line ended by a bare "\n" would stay joined to the next and upset
  // the count of six. The final "\r\n" moves at to the end of the text, so no empty last line is
  // added.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  ASSERT_EQ(lines.size(), 6u);
  // A full line is one count character and 45 / 3 * 4 = 60 data characters.
  EXPECT_EQ(lines[1].size(), 61u);
  EXPECT_EQ(lines[1][0], 'M');
  EXPECT_EQ(lines[2][0], 'M');
  EXPECT_EQ(lines[3][0], '*');
  // The count character is 32 plus the length, so 10 bytes give 42, which is "*". Ten bytes need
  // four groups of three, the last one filled up, hence 16 characters after the count.
  EXPECT_EQ(lines[3].size(), 1u + 16u);
  EXPECT_EQ(lines[4], "`");
  EXPECT_EQ(lines[5], "end");
  EXPECT_EQ(text.substr(text.size() - 5), "end\r\n") << "the end line is a whole line";

  // The replaced file decodes back to the source.
  ScratchDir out;
  // The same handle and find data still serve after the rewrite, so extraction has to read the new
  // file and not anything kept from the old one.
  ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u);
  EXPECT_EQ(ReadFile(out.path() / "report.doc"), hundred);

  // An empty source has no data lines: the zero-count line follows the begin line at once.
  ASSERT_EQ(kvArcReplace(h.get(), &find, src.Sub("empty.bin").c_str()), 1u);
  EXPECT_EQ(Text(ReadFile(path)), "begin 600 report.doc\r\n`\r\nend\r\n");
  // Deleting the only entry does not remove the file. It leaves an empty section with the begin
  // line intact, the same text as replacing the entry with an empty file.
  ASSERT_EQ(kvArcDelete(h.get(), &find), 1u);
  EXPECT_EQ(Text(ReadFile(path)), "begin 600 report.doc\r\n`\r\nend\r\n");
}

TEST(Uue, ReplacementIsWhatUuencodeWritesAndDecodesWithUudecode) {
  // data.uue is uuencode's encoding of data.bin: replacing its entry with
  // data.bin gives the same text, with "\r\n" line ends.
  ScratchDir dir;
  const std::string path = CopyFixture("uue/data.uue", dir);
  Handle h;
  kvArcSetWorkSpace(h.get(), dir.path().c_str());
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcReplace(h.get(), &find, Fixture("uue/data.bin").c_str()), 1u);
  kvArcCloseArch(h.get());
  std::string text = Text(ReadFile(path));
  // The first "\n" must be the second half of a "\r\n". Without this check the erase below would
  // hide output written with bare line feeds.
  ASSERT_EQ(text.find('\n'), text.find("\r\n") + 1);
  std::erase(text, '\r');
  EXPECT_EQ(text, Text(ReadFile(Fixture("uue/data.uue"))));

  // The shell's exit status tells whether the tool is installed. The comparison with the fixture
  // has already run by now, so skipping loses only the cross-check with an independent decoder.
  if (std::system("command -v uudecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "no uudecode";
  const std::string cmd = "cd '" + dir.path().string() + "' && uudecode -o decoded " + path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(dir.path() / "decoded"), ReadFile(Fixture("uue/data.bin")));
}

// The fixture has mail text around its section. Delete writes the file anew from the section
// alone, so that text goes, while the mode 644 and the name stay.
TEST(Uue, DeleteDropsTextAroundTheSection) {
  ScratchDir dir;
  const std::string path = CopyFixture("uue/mail_crlf.txt", dir);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  // No scan ran on the handle: the mode is read from the file.
  ASSERT_EQ(kvArcDelete(h.get(), &find), 1u);
  EXPECT_EQ(Text(ReadFile(path)), "begin 644 notes.txt\r\n`\r\nend\r\n");
}

// A UUE file of the given text, padded so that detection accepts it.
std::string MakeUue(const ScratchDir& dir, const std::string& body, const char* name = "made.uue") {
  // Blank lines after the data stop decoding just as the trailer would.
  std::string text = body;
  while (text.size() < 200) text += "\n";
  // The trailer comes after the padding, so the file is at least 206 bytes long: 200 of body and 6
  // of trailer. A test that keeps the default name overwrites made.uue with each new case.
  text += "`\nend\n";
  WriteFile(dir.path() / name, text);
  return (dir.path() / name).string();
}

// The decoy lines that carry a name use wrong.bin, so taking one of them for the begin line shows
// up in the listing. The last case has no decoy and proves that the plain section itself is
// accepted.
TEST(Uue, TheBeginLineIsTheFirstInUuencodesForm) {
  // "begin", a space, an octal mode, a space and a name, from the start of a
  // line; the data lines follow it.
  struct Case {
    const char* what;
    std::string before;  // lines before "begin 644 out.bin"
  };
  const Case cases[] = {
      {"a header holding begin", "Subject: notes for beginners\n"},
      {"begin inside a line", "see begin 644 wrong.bin\n"},
      {"a word starting with begin", "beginners 644 wrong.bin\n"},
      {"no mode", "begin wrong.bin\n"},
      {"a mode that is not octal", "begin 9 wrong.bin\n"},
      {"no name", "begin 644\nbegin 644 \n"},
      {"two blanks", "begin  644 wrong.bin\nbegin 644  wrong.bin\n"},
      {"nothing before it", ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    ScratchDir out;
    // In "#86)C" the count "#" is 35 - 32 = 3 bytes. The characters 8, 6, ) and C less 32 are 24,
    // 22, 9 and 35; as four groups of 6 bits they join to 0x616263, which is "abc". The other
    // hand-made bodies reuse this line.
    const std::string path = MakeUue(dir, c.before + "begin 644 out.bin\n#86)C\n");
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.what;
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{"out.bin"}) << c.what;
    ArcFindData find{};
    ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u) << c.what;
    EXPECT_EQ(ReadFile(out.path() / "out.bin"), ToBytes("abc")) << c.what;
  }
}

// Both ways of rewriting, delete and replace, produce a new begin line, and both must derive its
// mode by the same rules: octal digits without a leading zero, permission bits only, and 644 where
// the line gives no usable mode.
TEST(Uue, RewritesWriteNoMoreThanTheSectionsOwnMode) {
  struct Case {
    const char* begin;
    const char* written;  // the new begin line
  };
  const Case cases[] = {
      {"begin 640 out.bin", "begin 640 out.bin"},
      {"begin 0600 out.bin", "begin 600 out.bin"},
      // Set-user-id and the like are never written.
      {"begin 4755 out.bin", "begin 755 out.bin"},
      // A begin line with no mode that serves: owner read and write, others read.
      {"begin out.bin", "begin 644 out.bin"},
      {"begin 999 out.bin", "begin 644 out.bin"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    for (const bool replace : {false, true}) {
      // A handle that was never listed reads the mode from the file.
      const std::string path = MakeUue(dir, std::string(c.begin) + "\n#86)C\n");
      Handle h;
      kvArcSetWorkSpace(h.get(), dir.path().c_str());
      ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.begin;
      ArcFindData find{};
      find.entry_name = "out.bin";
      ASSERT_EQ(replace ? kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str()) : kvArcDelete(h.get(), &find),
                1u)
          << c.begin;
      const std::string text = Text(ReadFile(path));
      // The text up to the first "\r\n" is the whole begin line, so extra digits in the mode or
      // anything added after the name would fail the comparison.
      EXPECT_EQ(text.substr(0, text.find("\r\n")), c.written) << c.begin << (replace ? " replace" : " delete");
    }
  }
  // A listing that read another mode than the file now holds does not count.
  const std::string path = CopyFixture("uue/mail_beginners.txt", dir);
  Handle h;
  kvArcSetWorkSpace(h.get(), dir.path().c_str());
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  // The file is exchanged behind the open handle after the listing has read its mode. Replace must
  // write the 600 the file holds now; reusing the mode remembered from the listing would give the
  // wrong permissions.
  WriteFile(path, ToBytes(std::string(200, '\n') + "begin 600 notes.txt\n`\nend\n"));
  ASSERT_EQ(kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str()), 1u);
  EXPECT_EQ(Text(ReadFile(path)).substr(0, 21), "begin 600 notes.txt\r\n");
  kvArcCloseArch(h.get());

  // uudecode gives the decoded file the mode of the begin line.
  if (std::system("command -v uudecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "no uudecode";
  // Copying the fixture again undoes the rewrites above, so the begin line has its own mode once
  // more.
  const std::string mail = CopyFixture("uue/mail_beginners.txt", dir);
  Handle fresh;
  kvArcSetWorkSpace(fresh.get(), dir.path().c_str());
  ASSERT_EQ(kvArcOpenArch(fresh.get(), 1, mail.c_str()), 1u);
  // The name in find was filled in through h, which is closed by now, so a literal takes its place
  // before the fresh handle uses it.
  find.entry_name = "notes.txt";
  ASSERT_EQ(kvArcReplace(fresh.get(), &find, Fixture("uue/data.bin").c_str()), 1u);
  kvArcCloseArch(fresh.get());
  const std::string cmd = "cd '" + dir.path().string() + "' && uudecode -o decoded.bin '" + mail + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(dir.path() / "decoded.bin"), ReadFile(Fixture("uue/data.bin")));
  // Masking with perms::all leaves the nine read, write and execute bits. The 0640 must have
  // passed from the fixture's begin line through Replace into the new begin line, and from there
  // through uudecode to the file.
  EXPECT_EQ(fs::status(dir.path() / "decoded.bin").permissions() & fs::perms::all, fs::perms(0640));
}

// Several bodies repeat "#86)C" after the line that should stop decoding, so running on would give
// "abcabc" in place of "abc". In the two cases with overlong lines the repeat has to be decoded:
// the surplus belongs to the first line and must neither end the data nor be read as a line of its
// own.
TEST(Uue, DecodingStopsAtTheFirstLineThatIsNotData) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string body;
    Bytes expected;
  };
  const Case cases[] = {
      {"grave accent count", "begin 644 out.bin\n#86)C\n`\n#86)C\n", ToBytes("abc")},
      {"space count", "begin 644 out.bin\n#86)C\n \n#86)C\n", ToBytes("abc")},
      {"control character", "begin 644 out.bin\n#86)C\n\t#86)C\n", ToBytes("abc")},
      // A line announcing more bytes than it carries is padded with zeros.
      {"short line", "begin 644 out.bin\n&86)C\n", Bytes{'a', 'b', 'c', 0, 0, 0}},
      // Carriage returns are cut wherever they stand.
      {"crlf", "begin 644 out.bin\r\n#86)C\r\n", ToBytes("abc")},
      {"end line", "begin 644 out.bin\r\n#86)C\r\nend\r\n#86)C\r\n", ToBytes("abc")},
      // Characters past those the count needs are ignored, however many.
      {"long lines", "begin 644 out.bin\n#86)C" + std::string(70, ' ') + "\n#86)C\n",
       ToBytes("abcabc")},
      {"line longer than the read buffer",
       "begin 644 out.bin\n#86)C" + std::string(600000, 'x') + "\n#86)C\n", ToBytes("abcabc")},
  };
  for (const Case& c : cases) {
    ScratchDir out;
    const std::string path = MakeUue(dir, c.body);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.what;
    ArcFindData find{};
    ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u) << c.what;
    EXPECT_EQ(ReadFile(out.path() / "out.bin"), c.expected) << c.what;
  }
}

// Here the begin line itself outgrows the read buffer. As long as the name lies near the front,
// the rest of the line is passed over and the data line after it still decodes; the name ends at
// the blank or carriage return that follows it.
TEST(Uue, BeginLinesLongerThanTheReadBuffer) {
  const std::string blanks(600000, ' ');
  struct Case {
    const char* what;
    std::string begin;
    uint32_t status;  // of listing and extraction alike
  };
  const Case cases[] = {
      {"blanks after the name", "begin 644 out.bin" + blanks + "and more", ARC_STATUS_OK},
      {"line cut after the name", "begin 644 out.bin\r" + blanks + "x", ARC_STATUS_OK},
      // The name lies past what is read of the line: refused, not guessed.
      {"name past the buffer", "begin 644" + blanks + "out.bin", ARC_STATUS_UNSUPPORTED},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    ScratchDir out;
    const std::string path = MakeUue(dir, c.begin + "\n#86)C\n");
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.what;
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), c.status) << c.what;
    const uint32_t extracted = c.status == ARC_STATUS_OK ? 1u : 0u;
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), extracted) << c.what;
    // Listing and extraction must agree: a name that could not be listed is not extracted under
    // some substitute either, and the directory stays empty.
    EXPECT_EQ(h->status, c.status) << c.what;
    if (c.status == ARC_STATUS_OK) {
      EXPECT_EQ(std::string(find.entry_name), "out.bin");
      EXPECT_EQ(ReadFile(out.path() / "out.bin"), ToBytes("abc")) << c.what;
    } else {
      EXPECT_TRUE(fs::is_empty(out.path())) << c.what;
    }
  }
}

// Only the part after the last slash or backslash serves as the output name, so
// "../../escaped.bin" lands in the chosen directory as escaped.bin. Where that part is "..", or
// empty as in "sub/", there is no usable name and extraction is refused.
TEST(Uue, BeginLineNamesNeverLeaveTheDirectory) {
  ScratchDir dir;
  struct Case {
    const char* begin;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"begin 644 ../../escaped.bin", "escaped.bin"},
      {"begin 644 /tmp/absolute.bin", "absolute.bin"},
      {"begin 644 c:\\windows\\evil.exe", "evil.exe"},
      {"begin 644 ..", nullptr},
      {"begin 644 sub/", nullptr},
      {"begin 644", nullptr},
  };
  for (const Case& c : cases) {
    ScratchDir out;
    const std::string path = MakeUue(dir, std::string(c.begin) + "\n#86)C\n");
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.begin;
    ArcFindData find{};
    EXPECT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), c.written ? 1u : 0u) << c.begin;
    size_t files = 0;
    // The walk is recursive so that a file written into a newly made subdirectory is noticed too;
    // the directory itself would already raise the count.
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
      ++files;
      EXPECT_EQ(e.path(), out.path() / c.written) << c.begin;
    }
    EXPECT_EQ(files, c.written ? 1u : 0u) << c.begin;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.bin"));
}

// A replacement is built as a new file and then moved over the archive. A failure in any of the
// three stages, reading the source, writing the new file or the move, must leave the old archive
// byte for byte and clear up the work directory.
TEST(Uue, FailuresLeaveTheArchiveAsItWas) {
  struct Case {
    const char* what;
    fault::Op op;
    int nth;
  };
  const Case cases[] = {
      {"write of the new file", fault::Op::kWrite, 1},
      {"read of the source", fault::Op::kRead, 1},
      {"rename over the archive", fault::Op::kMove, 1},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = CopyFixture("uue/data.uue", dir);
    const Bytes before = ReadFile(path);
    // A work directory of its own, apart from the archive, lets the test demand at the end that it
    // is empty.
    fs::create_directory(dir.Sub("work"));
    Handle h;
    kvArcSetWorkSpace(h.get(), dir.Sub("work").c_str());
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
    // Armed only after opening and listing, so that the first read, write or move counted belongs
    // to Replace.
    fault::Arm(c.op, c.nth);
    EXPECT_EQ(kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str()), 0u) << c.what;
    fault::Reset();
    EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR) << c.what;
    EXPECT_EQ(ReadFile(path), before) << c.what;
    EXPECT_TRUE(fs::is_empty(h->work_dir)) << c.what << ": no temporary file left";
  }
}

// Replace may ask for no more than read access to its source. In both cases an open for writing
// would fail, once because of the file's permissions and once because of the other handle's share
// mode.
TEST(Uue, ReplacementSourceIsOnlyRead) {
  struct Case {
    const char* what;
    bool read_only;
    bool held_open;  // by another reader that lets others read only
  };
  const Case cases[] = {
      {"read-only source", true, false},
      {"source another handle holds open", false, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = CopyFixture("uue/data.uue", dir);
    const std::string source = CopyFixture("uue/notes.txt", dir, "source.txt");
    if (c.read_only) fs::permissions(source, fs::perms::owner_read);
    // Declared outside the if so that the file stays open, and its share mode in force, until the
    // end of the iteration, past the Replace call.
    host::File other;
    if (c.held_open) {
      other = host::File::Open(source, host::Access::kRead, host::Share::kRead,
                               host::Disposition::kOpenExisting);
      ASSERT_TRUE(other.IsOpen());
    }
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u) << c.what;
    ArcFindData find{};
    ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK) << c.what;
    ASSERT_EQ(kvArcReplace(h.get(), &find, source.c_str()), 1u) << c.what;
    ScratchDir out;
    ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u) << c.what;
    EXPECT_EQ(ReadFile(out.path() / "data.bin"), ReadFile(Fixture("uue/notes.txt"))) << c.what;
  }
}

TEST(Uue, RefusedRewrites) {
  ScratchDir dir;
  const std::string path = CopyFixture("uue/data.uue", dir);
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  const Bytes before = ReadFile(path);
  // A missing source and a directory are both turned down before the archive is touched, as the
  // comparison with the earlier bytes shows.
  EXPECT_EQ(kvArcReplace(h.get(), &find, dir.Sub("missing.txt").c_str()), 0u);
  EXPECT_EQ(kvArcReplace(h.get(), &find, dir.path().c_str()), 0u) << "a directory is no source";
  EXPECT_EQ(ReadFile(path), before);
  // A section needs a name: none is a missing argument.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    ArcFindData unnamed{};
    // A null name and an empty one are treated alike: both give the bad-argument status, for
    // delete as well as for replace.
    unnamed.entry_name = name;
    EXPECT_EQ(kvArcDelete(h.get(), &unnamed), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(kvArcReplace(h.get(), &unnamed, Fixture("uue/notes.txt").c_str()), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_BAD_ARGUMENT);
  }
  EXPECT_EQ(ReadFile(path), before);
  // An archive whose read-only attribute is set is not replaced.
  fs::permissions(path, fs::perms::owner_read);
  // The name is valid here, so the refusal comes from the read-only file. On POSIX systems a
  // rename needs write permission on the directory, not on the file it replaces, so the move alone
  // would not respect the attribute.
  EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(Uue, ExtractionThatFailsToReadOrWriteLeavesNoOutput) {
  // Over a megabyte of text: it takes several reads and writes.
  ScratchDir dir;
  // Each data line is "M", 60 characters and a line feed, 62 bytes in all. 20000 of them make
  // 1,240,000 bytes of text and 900,000 bytes of output.
  std::string text = "begin 644 big.bin\n";
  for (int i = 0; i < 20000; ++i) {
    text += "M" + std::string(60, static_cast<char>('!' + i % 60)) + "\n";
  }
  text += "`\nend\n";
  WriteFile(dir.path() / "big.uue", text);
  for (const fault::Op op : {fault::Op::kRead, fault::Op::kWrite}) {
    // Every read and write of one extraction fails in turn.
    for (int nth = 1;; ++nth) {
      ScratchDir out;
      Handle h;
      ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("big.uue").c_str()), 1u);
      ArcFindData find{};
      // Armed after the open, so its own reads do not count and nth numbers the operations of the
      // extraction alone.
      fault::Arm(op, nth);
      const uint32_t extracted = kvArcExtract(h.get(), &find, out.path().c_str());
      // The count is taken before Reset. If extraction makes three reads, nth 1 to 3 each hit one
      // and must fail, while nth 4 is never reached: that run is undisturbed, must succeed, and
      // ends the loop.
      const bool reached = fault::Seen(op) >= nth;
      fault::Reset();
      if (!reached) {
        EXPECT_EQ(extracted, 1u);
        // An extraction that bypassed the counted operations would end the loop at nth 1 with
        // nothing tested, so that is a failure.
        EXPECT_GT(nth, 1) << "no read or write seen";
        break;
      }
      EXPECT_EQ(extracted, 0u) << nth;
      EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR) << nth;
      EXPECT_TRUE(fs::is_empty(out.path())) << nth;
    }
  }
}

// The rewrite puts a new file in the archive's place, so the old file's bits have to be carried
// over; otherwise the archive would take on the permissions the new file was created with.
TEST(Uue, RewriteKeepsThePermissionBits) {
  ScratchDir dir;
  const std::string path = CopyFixture("uue/data.uue", dir);
  fs::permissions(path, fs::perms(0640));
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcDelete(h.get(), &find), 1u);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

TEST(Uue, WorkDirectoryOnAnotherFileSystem) {
  // /dev/shm is a memory file system wherever it exists.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ScratchDir dir;
  const std::string path = CopyFixture("uue/data.uue", dir);
  Handle h;
  // A rename cannot cross file systems, so with the work directory here the finished file has to
  // reach the archive's place some other way. The last check makes sure this leaves no helper file
  // next to the archive.
  kvArcSetWorkSpace(h.get(), "/dev/shm");
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  ASSERT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_OK);
  ASSERT_EQ(kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str()), 1u);
  ScratchDir out;
  ASSERT_EQ(kvArcExtract(h.get(), &find, out.path().c_str()), 1u);
  EXPECT_EQ(ReadFile(out.path() / "data.bin"), ReadFile(Fixture("uue/notes.txt")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "nothing left beside the archive";
}

}  // namespace
}  // namespace kvarc::testing

namespace kvarc::testing {
namespace {

// With the context taken away, calls must fail with a status and not follow the null pointer.
// Listing and extraction report a bad argument, delete a file error.
TEST(Uue, MissingContextIsNeverUsed) {
  Handle h;
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, Fixture("uue/data.uue").c_str()), 1u);
  void* context = h->context;
  h->context = nullptr;
  ScratchDir dir;
  ArcFindData find{};
  find.entry_name = "data.bin";
  EXPECT_EQ(kvArcFindFirst(h.get(), &find), ARC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(kvArcExtract(h.get(), &find, dir.path().c_str()), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
  EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
  // Put back before the handle goes out of scope, so that it ends in the state that opening gave
  // it.
  h->context = context;
}

// The failing allocation moves forward by one each round. If it falls within the open, the status
// must be the out-of-memory one. Later on, results are not checked: the calls just have to return,
// whichever step the failure hits.
TEST(Uue, AllocationFailuresGiveAStatus) {
  for (int nth = 1; nth <= 8; ++nth) {
    ScratchDir dir;
    const std::string path = CopyFixture("uue/data.uue", dir);
    Handle h;
    // Armed before the open, unlike the read and write faults above, because the allocations made
    // while opening are part of what is tested.
    fault::Arm(fault::Op::kAlloc, nth);
    if (kvArcOpenArch(h.get(), 1, path.c_str())) {
      ArcFindData find{};
      if (kvArcFindFirst(h.get(), &find) == ARC_STATUS_OK) {
        kvArcExtract(h.get(), &find, dir.path().c_str());
        kvArcReplace(h.get(), &find, Fixture("uue/notes.txt").c_str());
      }
    } else {
      EXPECT_EQ(h->status, ARC_STATUS_NO_MEMORY) << nth;
    }
    fault::Reset();
  }
}

// ---- begin-base64 sections, in wide reading ----------------------------------

// Opens path as a UUE file (type 9) without type detection, which finds no
// uuencoded section in a file holding only a base64 one.
struct OpenedAsUue : Handle {
  OpenedAsUue(const std::string& path, bool wide) {
    // The reading is set before the format opens the file. Without wide the handle keeps its
    // default, which the tests use as strict reading.
    if (wide) kvArcExtSetReading(get(), KVARC_READ_WIDE);
    // The fields below and the empty entry list are filled in by hand, and the format's own Open
    // is then called directly. They have to be in place first, since Open is handed this same
    // handle.
    h.archive_type = ARC_TYPE_UUE;
    h.read_only = 1;
    CopyBounded(h.archive_path, path);
    EntryListCreate(h);
    ok = UueFormat().Open(h, path);
  }
  // A constructor cannot return the result of Open, so it is kept here for the tests to assert
  // before they use the handle.
  bool ok = false;
};

// The only entry of the handle, extracted into out.
Bytes ExtractOnly(ArcHandle* h, const ScratchDir& out, const std::string& name) {
  ArcFindData find{};
  // EXPECT and not ASSERT: a fatal assertion returns without a value and so does not compile in a
  // function that returns Bytes.
  EXPECT_EQ(kvArcExtract(h, &find, out.path().c_str()), 1u) << name;
  return fs::exists(out.path() / name) ? ReadFile(out.path() / name) : Bytes{};
}

// Files made by uuencode -m: wide reading lists and decodes their base64
// section; strict reading does not take it for one.
TEST(Uue, Base64SectionsMadeByUuencodeInWideReading) {
  struct Case {
    const char* fixture;
    const char* entry;
    const char* original;
  } cases[] = {
      {"uue/data_base64.uue", "data.bin", "uue/data.bin"},
      {"uue/mail_base64_crlf.txt", "notes.txt", "uue/notes.txt"},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      OpenedAsUue h(Fixture(c.fixture), wide);
      ASSERT_TRUE(h.ok) << c.fixture;
      ScratchDir out;
      if (wide) {
        EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{c.entry}) << c.fixture;
        EXPECT_EQ(ExtractOnly(h.get(), out, c.entry), ReadFile(Fixture(c.original))) << c.fixture;
      } else {
        // Strict reading is not held to a particular status here, so the results are ignored. What
        // counts is that no file it may have written equals the decoded original.
        ListEntries(h.get());
        ArcFindData find{};
        kvArcExtract(h.get(), &find, out.path().c_str());
        for (const auto& e : fs::directory_iterator(out.path())) {
          EXPECT_NE(ReadFile(e.path()), ReadFile(Fixture(c.original))) << c.fixture << ": strict reading";
        }
      }
    }
  }
}

// Hand-made sections: padding, groups across lines, what ends the data.
TEST(Uue, Base64DecodingAndWhatEndsIt) {
  // The expected texts are prefixes of "abcdef", so a glance shows where decoding stopped. "YWJj"
  // is "abc", "ZGVm" is "def", and "ZA==" is the single byte "d".
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string body;
    const char* output;
    std::string expected;
  };
  const std::string begin = "begin-base64 644 out.bin\n";
  const Case cases[] = {
      {"whole groups", begin + "YWJjZGVm\n====\n", "out.bin", "abcdef"},
      {"one byte of padding", begin + "YWJjZGU=\n====\n", "out.bin", "abcde"},
      {"two bytes of padding", begin + "YWJjZA==\n====\n", "out.bin", "abcd"},
      {"a group across lines", begin + "YW\nJjZ\nA==\n====\n", "out.bin", "abcd"},
      {"spaces and tabs are skipped", begin + "YW Jj\tZA==\n====\n", "out.bin", "abcd"},
      {"carriage returns", "begin-base64 644 out.bin\r\nYWJj\r\n====\r\n", "out.bin", "abc"},
      {"\"====\" ends the data", begin + "YWJj\n====\nZGVm\n", "out.bin", "abc"},
      {"padding ends the data", begin + "YQ==YWJj\nZGVm\n====\n", "out.bin", "a"},
      {"a character outside the alphabet ends it", begin + "YWJj\nZG!m\n====\n", "out.bin", "abc"},
      {"no end line", begin + "YWJj\n", "out.bin", "abc"},
      {"an empty section", begin + "====\n", "out.bin", ""},
      {"text before the begin line", "Subject: a file\n\n" + begin + "YWJj\n====\n", "out.bin", "abc"},
      // A uuencoded section is read as strict reading reads it, wherever a
      // base64 one stands.
      {"a uuencoded section wins", begin + "ZGVm\n====\nbegin 644 uu.bin\n#86)C\n`\nend\n", "uu.bin", "abc"},
  };
  for (const Case& c : cases) {
    // MakeUue adds blank lines and the uuencode trailer here as well. In the case without an end
    // line it is the grave accent of that trailer, no base64 character, that stops the data.
    const std::string path = MakeUue(dir, c.body);
    OpenedAsUue h(path, /*wide=*/true);
    ASSERT_TRUE(h.ok) << c.what;
    ScratchDir out;
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{c.output}) << c.what;
    EXPECT_EQ(ExtractOnly(h.get(), out, c.output), ToBytes(c.expected)) << c.what;
  }
}

// The base64 section of the corpus that the peers agree on decodes to their
// bytes in wide reading.
TEST(Uue, CorpusBase64SectionsGiveTheReferenceBytes) {
  if (CorpusDir().empty()) GTEST_SKIP() << "no shared corpus";
  size_t compared = 0;
  for (const ReferenceRow& r : ReadReferenceRows("uue")) {
    // Rows for other methods, and those without an "ok" verdict, are passed over: only for the
    // rest is there an agreed result to compare with.
    if (r.method != "base64" || r.verdict != "ok") continue;
    OpenedAsUue h((CorpusDir() / r.archive).string(), /*wide=*/true);
    ASSERT_TRUE(h.ok) << r.archive;
    ScratchDir out;
    EXPECT_EQ(ListEntries(h.get()), std::vector<std::string>{r.entry}) << r.archive;
    // The reference rows carry a SHA-256 digest of the content, so the extracted bytes are hashed
    // before they are compared.
    EXPECT_EQ(Sha256Hex(ExtractOnly(h.get(), out, r.entry)), r.sha256) << r.archive;
    ++compared;
  }
  // Without this a corpus with no matching row would pass with nothing compared.
  EXPECT_GE(compared, 1u);
}

}  // namespace
}  // namespace kvarc::testing
