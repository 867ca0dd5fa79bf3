// Deleting and replacing ZIP members, at once and queued: what the new
// archive holds, and that a failure never changes the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <set>

#include "host/temp_file.h"
#include "kvarc.h"
#include "support/test_support.h"
#include "util/fault.h"
#include "zip/zip_test_util.h"

namespace kvarc::testing {
namespace {

namespace fs = std::filesystem;

// An archive copied into a scratch directory, opened with a work directory.
struct Opened {
  // The work directory and the queue mode are set before the open, because a queue mode set on an
  // open handle does not give it queues. A failed open shows only in ok, so tests assert it first.
  explicit Opened(const char* fixture, bool queued = false, uint32_t source_handling = 0) {
    path = CopyFixture(fixture, dir);
    fs::create_directory(dir.Sub("work"));
    kvArcSetWorkSpace(h.get(), dir.Sub("work").c_str());
    if (queued) kvArcUseHPQueues(h.get(), 1, source_handling);
    ok = kvArcOpenArch(h.get(), 1, path.c_str()) == 1;
  }
  // True means that the call answered 1. On a handle with queues this says that the deletion was
  // accepted, not that the member exists; the flush reports a missing name in the status.
  bool Delete(const char* name) {
    ArcFindData find{};
    find.entry_name = name;
    return kvArcDelete(h.get(), &find) == 1;
  }
  bool Replace(const char* name, const std::string& source) {
    ArcFindData find{};
    find.entry_name = name;
    return kvArcReplace(h.get(), &find, source.c_str()) == 1;
  }
  std::vector<std::string> Names() { return ListEntries(h.get()); }
  // Goes through a file in a scratch directory of its own, so nothing is added to the archive's
  // directory. A failure returns marker text rather than no bytes, which keeps it apart from an
  // empty member that was extracted correctly.
  Bytes Extract(const char* name) {
    ScratchDir out;
    ArcFindData find{};
    find.entry_name = name;
    if (!kvArcExtract2File(h.get(), &find, out.Sub("x").c_str())) return ToBytes("<not extracted>");
    return ReadFile(out.Sub("x"));
  }
  // Counts what lies directly in the directory the handle itself names as its work directory.
  size_t FilesLeftInWork() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(h->work_dir), fs::directory_iterator()));
  }
  // Members are destroyed in reverse order, so the handle h goes before dir and the archive's
  // directory outlives it.
  ScratchDir dir;
  std::string path;
  Handle h;
  bool ok = false;
};

// Reads the file from disk with ReadLayout and not through the handle, in central directory order.
// A directory that breaks off gives a shorter list, which the comparisons in the tests then show.
std::vector<std::string> StoredNames(const std::string& path) {
  std::vector<std::string> names;
  for (const CentralEntry& e : ReadLayout(ReadFile(path)).entries) names.push_back(e.name);
  return names;
}

// The peers' verdict on an archive, where the peers are installed; python's
// reader, slow on archives of many members, can be left out.
void ExpectPeersAccept(const std::string& path, bool with_python = true) {
  // The probe finds out whether the tool is there, and the command must exit with 0. Python's
  // testzip returns None when no member is bad, so the expression passed to sys.exit is then
  // False, which is exit status 0.
  struct Peer {
    const char* probe;
    std::string command;
  } peers[] = {
      {"command -v unzip", "unzip -tq '" + path + "'"},
      {"command -v zip", "zip -T '" + path + "'"},
      {"command -v 7z", "7z t '" + path + "'"},
      {"command -v python3",
       "python3 -c \"import sys,zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)\" '" +
           path + "'"},
  };
  for (const Peer& p : peers) {
    if (!with_python && p.command.starts_with("python3")) continue;
    // A tool that is not installed is passed over without a failure, so on a bare machine this
    // function may check nothing.
    if (std::system((std::string(p.probe) + " >/dev/null 2>&1").c_str()) != 0) continue;
    EXPECT_EQ(std::system((p.command + " >/dev/null 2>&1").c_str()), 0) << p.command;
  }
}

TEST(ZipUpdate, DeleteLeavesTheOtherMembersByteForByte) {
  Opened a("zip/infozip_level9.zip");
  ASSERT_TRUE(a.ok);
  const Bytes before = ReadFile(a.path);
  const ZipLayout old_layout = ReadLayout(before);
  ASSERT_TRUE(a.Delete("DOCS/GUIDE.TXT")) << a.h->status;  // compared without regard to case
  EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"notes.txt", "data.bin", "empty.txt", "docs/",
                                                          "UPPER/", "UPPER/README.TXT"}));
  const ZipLayout new_layout = ReadLayout(ReadFile(a.path));
  for (const CentralEntry& e : new_layout.entries) {
    // Records are paired by name because positions shift after a deletion. Local header offsets
    // are left out of the comparison, since members behind the deleted one move forward.
    for (const CentralEntry& o : old_layout.entries) {
      if (o.name != e.name) continue;
      EXPECT_EQ(e.crc32, o.crc32);
      EXPECT_EQ(e.flags, o.flags);
      EXPECT_EQ(e.external_attributes, o.external_attributes);
      EXPECT_EQ(e.version_made_by, o.version_made_by);
    }
  }
  EXPECT_EQ(a.Extract("notes.txt"), ReadFile(Fixture("zip/content/notes.txt")));
  EXPECT_EQ(a.FilesLeftInWork(), 0u);
  ExpectPeersAccept(a.path);
}

// The kept members' bytes as the old archive has them: each from its local
// header to the next member's (the last to the central directory), in file
// order, behind the same prefix; the new archive must be the prefix, those
// bytes one after another, and a central directory that points at each.
void ExpectKeptByteForByte(const Bytes& before, const Bytes& after, const std::vector<std::string>& kept) {
  const ZipLayout old_layout = ReadLayout(before), new_layout = ReadLayout(after);
  ASSERT_TRUE(old_layout.ok && new_layout.ok);
  std::vector<CentralEntry> old_entries = old_layout.entries;
  // Each member's end is taken from the start of its neighbour, which works only in file order;
  // the directory may list the members in another order.
  std::sort(old_entries.begin(), old_entries.end(),
            [](const CentralEntry& a, const CentralEntry& b) { return a.local_header_offset < b.local_header_offset; });
  // Whatever lies in front of the first local header counts as prefix. The recorded offsets are
  // used directly as positions in before, so they must already count any leading bytes.
  const uint64_t prefix = old_entries.empty() ? old_layout.directory_offset : old_entries.front().local_header_offset;
  Bytes expected(before.begin(), before.begin() + static_cast<long>(prefix));
  // A set keeps the lookup cheap for the archives of tens of thousands of members that also come
  // through here.
  const std::set<std::string> kept_names(kept.begin(), kept.end());
  std::vector<std::pair<std::string, uint64_t>> expected_offsets;
  for (size_t i = 0; i < old_entries.size(); ++i) {
    if (!kept_names.count(old_entries[i].name)) continue;
    const uint64_t from = old_entries[i].local_header_offset;
    // The span ends at the next member of the old archive, whether that one is kept or not. Taking
    // it from the neighbours rather than from the compressed size brings a data descriptor along
    // and does not depend on sizes escaped to ZIP64 fields.
    const uint64_t to = i + 1 < old_entries.size() ? old_entries[i + 1].local_header_offset : old_layout.directory_offset;
    // The new offset is what has been gathered so far. With old members at 0, 100 and 250 and the
    // directory at 400, leaving out the middle one gives offsets 0 and 100 and a directory at 250.
    expected_offsets.emplace_back(old_entries[i].name, expected.size());
    expected.insert(expected.end(), before.begin() + static_cast<long>(from), before.begin() + static_cast<long>(to));
  }
  // Comes before the byte comparison, which reads expected.size() bytes from after and relies on
  // that many being there.
  ASSERT_EQ(new_layout.directory_offset, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin())) << "the members' bytes";
  std::vector<std::pair<std::string, uint64_t>> offsets;
  for (const CentralEntry& e : new_layout.entries) offsets.emplace_back(e.name, e.local_header_offset);
  // Compared as ordered lists, so the new directory must also name the members in file order.
  EXPECT_EQ(offsets, expected_offsets);
}

TEST(ZipUpdate, KeptMembersAreCopiedByteForByteWhateverIsLeftOut) {
  // One rewrite leaves out the members named: the first, the last, two
  // adjacent ones, every other one, all of them.
  const struct Case {
    const char* fixture;
    std::vector<std::string> deleted;
  } cases[] = {
      {"zip/infozip_level9.zip", {"notes.txt"}},
      {"zip/infozip_level9.zip", {"UPPER/README.TXT"}},
      {"zip/infozip_level9.zip", {"data.bin", "empty.txt"}},
      {"zip/infozip_level9.zip", {"notes.txt", "empty.txt", "docs/guide.txt", "UPPER/README.TXT"}},
      {"zip/infozip_level9.zip", {"data.bin", "docs/", "UPPER/"}},
      {"zip/infozip_level9.zip",
       {"notes.txt", "data.bin", "empty.txt", "docs/", "docs/guide.txt", "UPPER/", "UPPER/README.TXT"}},
      {"zip/infozip_streamed.zip", {"notes.txt"}},
      {"detect/pk00.zip", {"notes.txt"}},
      {"zip/infozip_zip64.zip", {"docs/guide.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " less " + c.deleted.front() + " ...");
    // With queues the deletions of one row are gathered and carried out by a single flush. At
    // once, each would be a rewrite of its own, and leaving out adjacent members together would
    // not be tested.
    Opened a(c.fixture, /*queued=*/true);
    ASSERT_TRUE(a.ok);
    const Bytes before = ReadFile(a.path);
    // Worked out from the old archive with an exact comparison of names, so the names in the table
    // must be spelled as they are stored.
    std::vector<std::string> kept;
    for (const CentralEntry& e : ReadLayout(before).entries) {
      if (std::find(c.deleted.begin(), c.deleted.end(), e.name) == c.deleted.end()) kept.push_back(e.name);
    }
    for (const std::string& name : c.deleted) ASSERT_TRUE(a.Delete(name.c_str()));
    kvArcFlushHPQueues(a.h.get());
    // The deletions only reported that they were queued; the outcome of the rewrite is in the
    // status after the flush.
    ASSERT_EQ(a.h->status, ARC_STATUS_OK);
    EXPECT_EQ(StoredNames(a.path), kept);
    ExpectKeptByteForByte(before, ReadFile(a.path), kept);
    if (!kept.empty()) ExpectPeersAccept(a.path);
  }
}

TEST(ZipUpdate, DeletingTheOnlyMemberLeavesTheEndRecord) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.Delete("notes.txt"));
  ASSERT_TRUE(a.Delete("data.bin"));
  // An end record without a comment is a 4 byte signature and 18 bytes of fields, so 22 bytes
  // means that no member, directory record or ZIP64 record is left.
  EXPECT_EQ(fs::file_size(a.path), 22u);
  uint32_t type = 0;
  EXPECT_EQ(kvArcGetTypeInfo(a.path.c_str(), &type), ARC_STATUS_FILE_ERROR) << "under 150 bytes";
}

TEST(ZipUpdate, DescriptorsAndLeadingBytesAreKept) {
  {
    Opened a("zip/infozip_streamed.zip");
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(a.Delete("data.bin"));
    const ZipLayout layout = ReadLayout(ReadFile(a.path));
    ASSERT_EQ(layout.entries.size(), 1u);
    EXPECT_EQ(layout.entries[0].flags & 8, 8) << "the central record keeps bit 3";
    const Bytes b = ReadFile(a.path);
    // 30 bytes of fixed local header and the 9 characters of notes.txt, with the member at the
    // start of the file and no extra field in its local header. A compressed size of 40 would put
    // the descriptor at 79. The size comes from the central record, as a streamed member's local
    // header does not give it.
    const size_t data_end = 30 + 9 + layout.entries[0].compressed_size;
    EXPECT_EQ(std::string(b.begin() + static_cast<long>(data_end), b.begin() + static_cast<long>(data_end) + 4),
              "PK\x07\x08")
        << "the descriptor is copied with its member";
    EXPECT_EQ(a.Extract("notes.txt"), ReadFile(Fixture("zip/content/notes.txt")));
    ExpectPeersAccept(a.path);
  }
  {
    Opened a("detect/pk00.zip");
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(a.Delete("data.bin"));
    const Bytes b = ReadFile(a.path);
    // The first four bytes are the leading ones and the next four a local header signature, so the
    // rewrite must neither drop the prefix nor move the first member.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("PK00PK\x03\x04", 8));
    EXPECT_EQ(a.Names(), std::vector<std::string>{"notes.txt"});
  }
}

TEST(ZipUpdate, ReplaceStoresTheNewDataUnderTheEntrysName) {
  Opened a("zip/infozip_level9.zip");
  ASSERT_TRUE(a.ok);
  const std::string source = a.dir.Sub("new.bin");
  // 5015 bytes, nearly all of them one repeated letter, so that compression pays and the member is
  // deflated; very small sources are stored instead.
  WriteFile(source, std::string(5000, 'r') + "the replacement");
  ASSERT_TRUE(a.Replace("docs/guide.txt", source)) << a.h->status;
  const ZipLayout layout = ReadLayout(ReadFile(a.path));
  ASSERT_EQ(layout.entries.back().name, "docs/guide.txt") << "the new member comes last";
  const CentralEntry& e = layout.entries.back();
  EXPECT_EQ(e.method, 8);
  EXPECT_EQ(e.version_made_by, 0x0B15) << "a volume with long names";
  EXPECT_EQ(e.version_needed, 20);
  // Bit 1 marks maximum compression for deflate. Bit 3 is clear, so the sizes stand in the local
  // header and no descriptor follows the data.
  EXPECT_EQ(e.flags, 2) << "level 9, sizes known";
  EXPECT_EQ(e.internal_attributes, 0xFFFF);
  // 0x81B6 is octal 100666, a regular file that everyone may read and write. It fills the upper
  // half, which makes the whole value 0x81B60020.
  EXPECT_EQ(e.external_attributes, (0x81B6u << 16) | 0x20) << "the mode word and the archive bit";
  EXPECT_EQ(a.Extract("docs/guide.txt"), ReadFile(source));
  const std::vector<std::string> names = StoredNames(a.path);
  // A count of one shows that the old member was taken out and not merely followed by a second one
  // of the same name.
  EXPECT_EQ(std::count(names.begin(), names.end(), "docs/guide.txt"), 1);
  ExpectPeersAccept(a.path);
}

TEST(ZipUpdate, SmallAndEmptySourcesAreStored) {
  struct Case {
    std::string content;
    uint16_t internal_attributes;
  };
  // One byte and no bytes: both are stored, but the internal attributes are 0 only for the empty
  // source.
  const Case cases[] = {{"x", 0xFFFF}, {"", 0}};
  for (const Case& c : cases) {
    Opened a("zip/infozip_level1.zip");
    ASSERT_TRUE(a.ok);
    WriteFile(a.dir.Sub("src"), c.content);
    ASSERT_TRUE(a.Replace("notes.txt", a.dir.Sub("src")));
    // The new member is the last entry. It is copied because the layout is a temporary that is
    // gone after this statement.
    const CentralEntry e = ReadLayout(ReadFile(a.path)).entries.back();
    EXPECT_EQ(e.method, 0);
    // Version 1.0 is enough for a stored member, where the deflated one in the test above needs
    // 2.0.
    EXPECT_EQ(e.version_needed, 10);
    EXPECT_EQ(e.compressed_size, c.content.size());
    EXPECT_EQ(e.internal_attributes, c.internal_attributes);
    EXPECT_EQ(a.Extract("notes.txt"), ToBytes(c.content));
    ExpectPeersAccept(a.path);
  }
}

TEST(ZipUpdate, ModeWordAndReadOnlySource) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  const std::string exe = a.dir.Sub("tool.EXE");
  WriteFile(exe, std::string(3000, 'e'));
  // Leaves mode 0400. The expected mode word still grants reading to everyone, so it is built from
  // the file being read-only and not copied from its permission bits.
  fs::permissions(exe, fs::perms::owner_read);
  ASSERT_TRUE(a.Replace("data.bin", exe));
  const CentralEntry e = ReadLayout(ReadFile(a.path)).entries.back();
  // Read-only, executable by its name: 0x8124 + execute bits = 0x816D.
  EXPECT_EQ(e.external_attributes, (0x816Du << 16) | 0x21);
}

TEST(ZipUpdate, SourcesAreTakenLiterally) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  // Read as a pattern, a[1].txt would match the file a1.txt written next and not itself, so the
  // extracted text tells which of the two was taken.
  WriteFile(a.dir.Sub("a[1].txt"), "bracketed");
  WriteFile(a.dir.Sub("a1.txt"), "not this one");
  WriteFile(a.dir.Sub("*"), "a star");
  ASSERT_TRUE(a.Replace("notes.txt", a.dir.Sub("a[1].txt")));
  EXPECT_EQ(a.Extract("notes.txt"), ToBytes("bracketed"));
  ASSERT_TRUE(a.Replace("data.bin", a.dir.Sub("*")));
  EXPECT_EQ(a.Extract("data.bin"), ToBytes("a star"));
  // As a pattern, the star would match several files in the directory; the member count shows that
  // one source gave one member.
  EXPECT_EQ(StoredNames(a.path).size(), 2u);
}

TEST(ZipUpdate, RefusedRequestsChangeNothing) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  const Bytes before = ReadFile(a.path);
  // The flag replace picks the call; for a deletion the source is not used and stays empty.
  struct Case {
    const char* what;
    bool replace;
    const char* name;
    std::string source;
    uint32_t status;
  };
  fs::create_directory(a.dir.Sub("a_directory"));
  const Case cases[] = {
      {"missing source", true, "notes.txt", a.dir.Sub("missing.txt"), ARC_STATUS_FILE_ERROR},
      {"source pattern", true, "notes.txt", a.dir.Sub("*.txt"), ARC_STATUS_FILE_ERROR},
      {"the archive itself", true, "notes.txt", a.path, ARC_STATUS_FILE_ERROR},
      {"a directory as source", true, "notes.txt", a.dir.Sub("a_directory"), ARC_STATUS_FILE_ERROR},
      {"empty name", true, "", Fixture("zip/content/notes.txt"), ARC_STATUS_BAD_ARGUMENT},
      {"empty name", false, "", "", ARC_STATUS_BAD_ARGUMENT},
      {"absent member", false, "absent.txt", "", ARC_STATUS_NO_ENTRY},
  };
  // The rows share one handle, so a refusal must also leave it fit for the next request. Comparing
  // the archive after each row ties a change to the request that made it.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.replace ? a.Replace(c.name, c.source) : a.Delete(c.name)) << c.what;
    EXPECT_EQ(a.h->status, c.status) << c.what;
    EXPECT_EQ(ReadFile(a.path), before) << c.what;
  }
  EXPECT_EQ(a.FilesLeftInWork(), 0u);
}

TEST(ZipUpdate, ReplacingAnAbsentNameAddsTheMember) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.Replace("added/new.txt", Fixture("zip/content/guide.txt")));
  // The kept members stay in their order and the addition goes to the end. No entry for the
  // directory added/ is made along with it.
  EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"notes.txt", "data.bin", "added/new.txt"}));
}

TEST(ZipUpdate, MembersStoredWithOddNamesCanBeDeleted) {
  Opened a("zip/odd_names.zip");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.Delete("dir\\back.txt"));
  ASSERT_TRUE(a.Delete("/rooted.txt"));
  EXPECT_EQ(StoredNames(a.path), std::vector<std::string>{"plain.txt"});
}

TEST(ZipUpdate, InconsistentArchiveIsNotChanged) {
  Opened a("zip/crc_mismatch.zip");
  // The open accepts this archive; the refusal comes when a change is asked for.
  ASSERT_TRUE(a.ok);
  const Bytes before = ReadFile(a.path);
  EXPECT_FALSE(a.Delete("data.bin"));
  EXPECT_EQ(a.h->status, ARC_STATUS_FILE_ERROR);
  EXPECT_EQ(ReadFile(a.path), before);
}

TEST(ZipUpdate, ArchivesTheReaderCannotReadExactlyAreNotChanged) {
  const struct {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"a directory worked around", ReadFile(Fixture("zip/end_count_one.zip"))},
      {"no entry from any walk", NoEntryArchive()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One of the archives is built in memory and not a fixture, so the test writes the file and
    // opens the handle itself.
    ScratchDir dir;
    WriteFile(dir.Sub("a.zip"), c.archive);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("a.zip").c_str()), 1u);
    ArcFindData find{};
    // Elsewhere a deletion of a missing name gives ARC_STATUS_NO_ENTRY and a replacement adds the
    // member. Here both must give ARC_STATUS_FILE_ERROR, so it is the state of the archive that
    // stops them.
    find.entry_name = "readme.txt";
    EXPECT_EQ(kvArcDelete(h.get(), &find), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
    EXPECT_EQ(kvArcReplace(h.get(), &find, Fixture("zip/content/notes.txt").c_str()), 0u);
    EXPECT_EQ(h->status, ARC_STATUS_FILE_ERROR);
    EXPECT_EQ(ReadFile(dir.Sub("a.zip")), c.archive);
  }
}

TEST(ZipUpdate, NamesCutInTheListingActOnTheSameMember) {
  // A name of 320 characters (listed cut to 258), a FAT volume label (listed
  // without its dot), a name with a zero byte inside (listed up to it).
  Opened listing("zip/cut_names.zip");
  ASSERT_TRUE(listing.ok);
  const std::vector<std::string> names = listing.Names();
  ASSERT_EQ(names.size(), 3u);
  ASSERT_EQ(names[0].size(), 258u);
  ASSERT_EQ(names[1], "disknameext");
  ASSERT_EQ(names[2], "nul");
  // Follows the same order as the listing, so the two can be paired by index below.
  const std::vector<std::string> stored = StoredNames(listing.path);
  struct Case {
    std::string listed, stored, output;
    Bytes data;
  };
  const Case cases[] = {
      {names[0], stored[0], "deep.txt", ReadFile(Fixture("zip/content/deep.txt"))},
      {names[1], stored[1], "DISKNAMEEXT", ReadFile(Fixture("zip/content/guide.txt"))},
      {names[2], stored[2], "nul", ToBytes("the member behind a zero byte\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Extraction writes under the last component of the whole name.
    const Extraction x = ExtractInto(listing.h.get(), c.listed);
    EXPECT_EQ(x.status, ARC_STATUS_OK);
    EXPECT_EQ(x.files, (std::vector<std::pair<std::string, Bytes>>{{c.output, c.data}}));
    // Deletion removes that member and no other.
    {
      // A fresh copy for each change, so that the names in stored remain the starting point for
      // every case.
      Opened a("zip/cut_names.zip");
      ASSERT_TRUE(a.Delete(c.listed.c_str())) << a.h->status;
      std::vector<std::string> left = stored;
      // The name was taken from this very list, so find has a match and erase gets a valid
      // position.
      left.erase(std::find(left.begin(), left.end(), c.stored));
      EXPECT_EQ(StoredNames(a.path), left);
    }
    // Replacement puts the new data under the member's whole name, and the
    // listed name extracts it.
    {
      Opened a("zip/cut_names.zip");
      ASSERT_TRUE(a.Replace(c.listed.c_str(), Fixture("zip/content/notes.txt"))) << a.h->status;
      const std::vector<std::string> now = StoredNames(a.path);
      // One match and an unchanged total belong together: if the cut name were taken as a new one,
      // the member would be added beside the old one and the archive would hold four.
      EXPECT_EQ(std::count(now.begin(), now.end(), c.stored), 1);
      EXPECT_EQ(now.size(), stored.size());
      if (c.output != "DISKNAMEEXT") {  // a new member is no volume label
        EXPECT_EQ(a.Extract(c.listed.c_str()), ReadFile(Fixture("zip/content/notes.txt")));
      }
    }
  }
}

TEST(ZipUpdate, PermissionBitsAndTheHandleSurviveTheSwap) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  // Mode 0640 is set on purpose before the change, because a newly created file would seldom have
  // it by default.
  fs::permissions(a.path, fs::perms(0640));
  ASSERT_TRUE(a.Delete("notes.txt"));
  EXPECT_EQ(fs::status(a.path).permissions(), fs::perms(0640));
  // The handle reads the new archive.
  EXPECT_EQ(a.Names(), std::vector<std::string>{"data.bin"});
  // A second change through the same handle shows that it can rewrite the new archive as well as
  // list it.
  ASSERT_TRUE(a.Delete("data.bin"));
}

TEST(ZipUpdate, WorkDirectoryOnAnotherFileSystem) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ScratchDir dir;
  const std::string path = CopyFixture("zip/infozip_level1.zip", dir);
  Handle h;
  // A rename cannot cross file systems, so a new archive cannot simply be renamed into place from
  // this work directory. Opened is not used because it puts the work directory beside the archive.
  kvArcSetWorkSpace(h.get(), "/dev/shm");
  ASSERT_EQ(kvArcOpenArch(h.get(), 1, path.c_str()), 1u);
  ArcFindData find{};
  find.entry_name = "notes.txt";
  ASSERT_EQ(kvArcDelete(h.get(), &find), 1u);
  EXPECT_EQ(StoredNames(path), std::vector<std::string>{"data.bin"});
  // The archive is the one entry left, so no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ZipUpdate, ArchivesWithZip64RecordsAreChanged) {
  // zip -fz escapes the end record's offset and the members' sizes to ZIP64
  // records and fields; python writes ZIP64 fields in the local headers. The
  // member kept keeps its ZIP64 fields, and the new one needs none.
  for (const char* fixture : {"zip/infozip_zip64.zip", "zip/python_zip64.zip"}) {
    SCOPED_TRACE(fixture);
    {
      Opened a(fixture);
      ASSERT_TRUE(a.ok);
      ASSERT_TRUE(a.Delete("docs/guide.txt")) << a.h->status;
      EXPECT_EQ(StoredNames(a.path), std::vector<std::string>{"UPPER/README.TXT"});
      EXPECT_EQ(a.Extract("upper/readme.txt"), ReadFile(Fixture("zip/content/README.TXT")));
      ExpectPeersAccept(a.path);
    }
    {
      Opened a(fixture);
      ASSERT_TRUE(a.ok);
      ASSERT_TRUE(a.Replace("upper/readme.txt", Fixture("zip/content/notes.txt"))) << a.h->status;
      // The request finds UPPER/README.TXT without regard to case, but the new member carries the
      // name as the caller spelled it.
      EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"docs/guide.txt", "upper/readme.txt"}));
      EXPECT_EQ(a.Extract("upper/readme.txt"), ReadFile(Fixture("zip/content/notes.txt")));
      EXPECT_EQ(a.Extract("docs/guide.txt"), ReadFile(Fixture("zip/content/guide.txt")));
      ExpectPeersAccept(a.path);
    }
  }
}

// An archive of count empty stored members named by their number.
Bytes NumberedMembers(uint32_t count) {
  ZipBuilder builder;
  for (uint32_t i = 0; i < count; ++i) {
    char name[16];
    // The numbers start at zero, so 65536 members end with 65535. Five digits keep the names
    // equally long up to 100000 members, and the buffer has room for any 32-bit number.
    std::snprintf(name, sizeof name, "%05u", i);
    builder.Add({name, {}});
  }
  return builder.Build();
}

bool HasZip64EndRecord(const Bytes& b) {
  // Searches the raw bytes, so it also finds a ZIP64 end record that nothing leads to; ReadLayout
  // looks for one only when the end record escapes a field. The length 4 is given along with the
  // signature.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  return text.find(std::string_view("PK\x06\x06", 4)) != std::string_view::npos;
}

TEST(ZipUpdate, MoreThan65535MembersTakeTheZip64EndRecord) {
  // The end record counts up to 65535 members; past that the rewrite writes
  // the ZIP64 end record and its locator, and an archive back below the
  // limit gets none.
  struct Case {
    const char* what;
    uint32_t members;
    bool replace;
    const char* name;
    size_t members_after;
    bool zip64_after;
  };
  // The limit is crossed in both directions: 65535 + 1 needs the ZIP64 record, 70000 - 1 still
  // does, and 65536 - 1 fits the end record again.
  const Case cases[] = {
      {"one more than the end record holds", 65535, true, "one-more.txt", 65536, true},
      {"a deletion from 70000 members", 70000, false, "00010", 69999, true},
      {"a deletion back to 65535 members", 65536, false, "65535", 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const Bytes before = NumberedMembers(c.members);
    const ZipLayout layout_before = ReadLayout(before);
    // Makes sure that the archive starts on the intended side of the limit; otherwise the checks
    // after the change would prove little.
    ASSERT_EQ(layout_before.zip64, c.members > 65535);
    WriteFile(dir.Sub("many.zip"), before);
    Handle h;
    ASSERT_EQ(kvArcOpenArch(h.get(), 1, dir.Sub("many.zip").c_str()), 1u);
    ArcFindData find{};
    find.entry_name = c.name;
    if (c.replace) {
      ASSERT_EQ(kvArcReplace(h.get(), &find, Fixture("zip/content/guide.txt").c_str()), 1u) << h->status;
    } else {
      ASSERT_EQ(kvArcDelete(h.get(), &find), 1u) << h->status;
    }
    const Bytes after = ReadFile(dir.Sub("many.zip"));
    const ZipLayout layout = ReadLayout(after);
    ASSERT_TRUE(layout.ok);
    EXPECT_EQ(layout.zip64, c.zip64_after);
    EXPECT_EQ(HasZip64EndRecord(after), c.zip64_after);
    EXPECT_EQ(layout.entries.size(), c.members_after);
    // The library's own listing has to reach the same number as the independent reading, through
    // the handle that made the change.
    EXPECT_EQ(ListEntries(h.get()).size(), c.members_after);
    if (c.replace) {
      ScratchDir out;
      ASSERT_EQ(kvArcExtract2File(h.get(), &find, out.Sub("x").c_str()), 1u) << h->status;
      EXPECT_EQ(ReadFile(out.Sub("x")), ReadFile(Fixture("zip/content/guide.txt")));
    } else {
      std::vector<std::string> kept;
      for (const CentralEntry& e : layout_before.entries) {
        if (e.name != c.name) kept.push_back(e.name);
      }
      ExpectKeptByteForByte(before, after, kept);
    }
    ExpectPeersAccept(dir.Sub("many.zip"), /*with_python=*/false);
  }
}

// ---- queued mode -------------------------------------------------------------

TEST(ZipQueues, QueuedChangesAreCarriedOutTogether) {
  Opened a("zip/infozip_level9.zip", /*queued=*/true);
  ASSERT_TRUE(a.ok);
  const std::string one = a.dir.Sub("one.txt"), two = a.dir.Sub("two.txt");
  WriteFile(one, "first replacement");
  WriteFile(two, "second replacement");
  const Bytes before = ReadFile(a.path);
  // Queued under another spelling than the stored notes.txt, to show that the flush matches
  // without regard to case.
  ASSERT_TRUE(a.Replace("NOTES.TXT", one));
  ASSERT_TRUE(a.Replace("data.bin", two));
  ASSERT_TRUE(a.Delete("docs/guide.txt"));
  ASSERT_TRUE(a.Delete("absent.txt")) << "queued deletions answer 0 at once";
  EXPECT_EQ(ReadFile(a.path), before) << "nothing happens before the flush";
  EXPECT_TRUE(fs::exists(one)) << "source handling 0 copies";
  kvArcFlushHPQueues(a.h.get());
  EXPECT_EQ(a.h->status, ARC_STATUS_NO_ENTRY) << "absent.txt named nothing; the rest is carried out";
  // The members not named keep their old order, and the replacements follow in the order in which
  // they were queued.
  EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"empty.txt", "docs/", "UPPER/", "UPPER/README.TXT",
                                                          "notes.txt", "data.bin"}))
      << "new members under the lower-cased names";
  EXPECT_EQ(a.Extract("notes.txt"), ToBytes("first replacement"));
  EXPECT_EQ(a.Extract("data.bin"), ToBytes("second replacement"));
  EXPECT_EQ(a.FilesLeftInWork(), 0u) << "the library's copies are gone";
  const Bytes after = ReadFile(a.path);
  kvArcFlushHPQueues(a.h.get());
  // Closing flushes as well, so it is a third chance for the finished changes to be applied again.
  // The archive is read by its path afterwards and does not need the handle.
  kvArcCloseArch(a.h.get());
  EXPECT_EQ(ReadFile(a.path), after) << "a second flush and the close find nothing to do";
  ExpectPeersAccept(a.path);
}

// The flush reports a queued deletion that named nothing as the immediate
// deletion does, and still carries out the rest.
TEST(ZipQueues, ADeletionThatNamesNothingIsReportedAtTheFlush) {
  struct Case {
    const char* what;
    std::vector<const char*> deletions;
    const char* replaced;  // a replacement queued after the deletions, or none
    uint32_t status;
    std::vector<std::string> stored;  // afterwards; empty: the archive is byte for byte as it was
  };
  // In the row that names one member twice, the second deletion is not a missing name, although
  // the first already takes the member out. A missing name sets the status and does not hold back
  // the changes queued with it.
  const Case cases[] = {
      {"only a name the archive lacks: nothing is rewritten", {"absent.txt"}, nullptr, ARC_STATUS_NO_ENTRY, {}},
      {"one of two names", {"absent.txt", "data.bin"}, nullptr, ARC_STATUS_NO_ENTRY, {"notes.txt"}},
      {"one member named twice", {"notes.txt", "NOTES.TXT"}, nullptr, ARC_STATUS_OK, {"data.bin"}},
      {"a replacement of a name the archive lacks adds it", {}, "new.txt", ARC_STATUS_OK,
       {"notes.txt", "data.bin", "new.txt"}},
      {"a missing name beside a replacement", {"absent.txt"}, "notes.txt", ARC_STATUS_NO_ENTRY,
       {"data.bin", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened a("zip/infozip_level1.zip", /*queued=*/true);
    ASSERT_TRUE(a.ok);
    const Bytes before = ReadFile(a.path);
    for (const char* name : c.deletions) ASSERT_TRUE(a.Delete(name));
    if (c.replaced) {
      ASSERT_TRUE(a.Replace(c.replaced, Fixture("zip/content/guide.txt")));
    }
    kvArcFlushHPQueues(a.h.get());
    EXPECT_EQ(a.h->status, c.status);
    // An empty list stands for an untouched archive, which is compared by its bytes and not by its
    // names, so that a rewrite with the same members would be noticed.
    if (c.stored.empty()) {
      EXPECT_EQ(ReadFile(a.path), before);
    } else {
      EXPECT_EQ(StoredNames(a.path), c.stored);
    }
  }
}

TEST(ZipQueues, MovedSourcesAndNamesWithCommas) {
  Opened a("zip/infozip_level1.zip", /*queued=*/true, /*source_handling=*/1);
  ASSERT_TRUE(a.ok);
  // The source and the entry name both contain commas, so a queue that split its records at commas
  // would cut them apart.
  const std::string source = a.dir.Sub("moved,file.txt");
  WriteFile(source, "moved data");
  ASSERT_TRUE(a.Replace("a,b,c.txt", source));
  EXPECT_FALSE(fs::exists(source)) << "source handling 1 moves the caller's file";
  kvArcCloseArch(a.h.get());  // the close flushes
  EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"notes.txt", "data.bin", "a,b,c.txt"}));
}

TEST(ZipQueues, SourceGoneAtTheFlushKeepsItsEntry) {
  Opened a("zip/infozip_level1.zip", /*queued=*/true);
  ASSERT_TRUE(a.ok);
  host::ForceNamedTempFilesForTesting(true);  // a copy that can be removed by name
  ASSERT_TRUE(a.Replace("notes.txt", Fixture("zip/content/guide.txt")));
  host::ForceNamedTempFilesForTesting(false);
  ASSERT_TRUE(a.Delete("data.bin"));
  // Takes the queued copy away behind the library's back, between the queueing and the flush. The
  // caller's own source is still there, but the copy was what the replacement had to read.
  for (const auto& e : fs::directory_iterator(a.h->work_dir)) fs::remove(e.path());
  kvArcFlushHPQueues(a.h.get());
  // The replacement falls away and the old notes.txt stays with its old contents, while the
  // deletion queued beside it is still carried out.
  EXPECT_EQ(StoredNames(a.path), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(a.Extract("notes.txt"), ReadFile(Fixture("zip/content/notes.txt")));
}

TEST(ZipQueues, QueueingChecksTheSourceAndThePartsWhole) {
  Opened a("zip/infozip_level1.zip", /*queued=*/true);
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.Replace("notes.txt", a.dir.Sub("missing.txt")));
  EXPECT_EQ(a.h->status, ARC_STATUS_FILE_ERROR);
  // 259 characters are the longest name accepted here and 260 are refused when queueing, so the
  // limit is tested from both sides.
  const std::string long_name(259, 'n');
  EXPECT_TRUE(a.Replace(long_name.c_str(), Fixture("zip/content/guide.txt")));
  const std::string too_long(260, 'n');
  EXPECT_FALSE(a.Replace(too_long.c_str(), Fixture("zip/content/guide.txt")));
  EXPECT_EQ(a.h->status, ARC_STATUS_FILE_ERROR);
  // Fails the first allocation from here on. The fault is taken back before the checks, so that
  // the flush runs undisturbed.
  fault::Arm(fault::Op::kAlloc, 1);
  EXPECT_FALSE(a.Replace("data.bin", Fixture("zip/content/guide.txt")));
  fault::Reset();
  EXPECT_EQ(a.h->status, ARC_STATUS_NO_MEMORY);
  kvArcFlushHPQueues(a.h.get());
  // The three refused requests must leave nothing in the queue: data.bin keeps its place, and
  // notes.txt is neither replaced nor moved to the end.
  EXPECT_EQ(StoredNames(a.path), (std::vector<std::string>{"notes.txt", "data.bin", long_name}))
      << "only the one replacement was queued, whole";
}

TEST(ZipQueues, ModeSetAfterTheOpenHasNoQueues) {
  Opened a("zip/infozip_level1.zip");
  ASSERT_TRUE(a.ok);
  // The mode comes too late for a handle that is already open, so the deletion below changes the
  // archive without a flush.
  kvArcUseHPQueues(a.h.get(), 1, 0);
  ASSERT_TRUE(a.Delete("notes.txt"));
  EXPECT_EQ(StoredNames(a.path), std::vector<std::string>{"data.bin"}) << "carried out at once";
}

// ---- faults ------------------------------------------------------------------

// Runs an operation with the Nth operation of a kind failing, for every N the
// operation reaches: each run either succeeds or leaves the archive exactly
// as it was, and never leaves a temporary file.
template <class Setup, class Operation>
void EveryFaultLeavesTheArchive(const char* what, Setup setup, Operation operation) {
  for (fault::Op op : {fault::Op::kRead, fault::Op::kWrite, fault::Op::kMove, fault::Op::kAlloc}) {
    // Count the operations of this kind in a clean run.
    int count = 0;
    {
      Opened a("zip/infozip_level9.zip", /*queued=*/true, /*source_handling=*/1);
      ASSERT_TRUE(a.ok);
      // Runs before the faults are armed, so what the preparation reads, writes or allocates is
      // neither counted nor made to fail.
      setup(a);
      // With 0 no operation fails and they are only counted. The count has to be read before the
      // reset.
      fault::Arm(op, 0);
      operation(a);
      count = fault::Seen(op);
      fault::Reset();
    }
    // Every run reads, writes, renames and allocates.
    EXPECT_GT(count, 0) << what << ": operation kind " << static_cast<int>(op);
    std::printf("%s: %d operations of kind %d\n", what, count, static_cast<int>(op));
    // Faults are numbered from 1, so the last run fails the last operation seen in the clean run.
    // Each run starts from a new copy of the archive and a new handle.
    for (int n = 1; n <= count; ++n) {
      Opened a("zip/infozip_level9.zip", /*queued=*/true, /*source_handling=*/1);
      ASSERT_TRUE(a.ok);
      setup(a);
      // Taken after the setup, so it is the state that a failed operation has to leave behind.
      const Bytes before = ReadFile(a.path);
      fault::Arm(op, n);
      const bool ok = operation(a);
      // Must come before the archive is read again; an armed fault could otherwise hit the checks
      // and not the operation.
      fault::Reset();
      const Bytes after = ReadFile(a.path);
      // An operation may succeed in spite of the fault. Its archive can then differ from the old
      // one, but its directory has to be readable to the end.
      if (!ok) {
        EXPECT_EQ(after, before) << what << ": fault " << static_cast<int>(op) << " #" << n;
      } else {
        EXPECT_TRUE(ReadLayout(after).ok) << what << ": fault " << static_cast<int>(op) << " #" << n;
      }
      for (const auto& e : fs::directory_iterator(a.dir.path())) {
        const std::string name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix ZIP. The loop covers the archive's own directory and does not go into the work
        // directory.
        EXPECT_FALSE(name.rfind("ZIP", 0) == 0) << what << ": temporary archive left: " << name;
      }
    }
  }
}

TEST(ZipFaults, DeleteReplaceAndFlushNeverLoseTheArchive) {
  auto immediate = [](Opened& a) {
    // The helper opens its handles with queues. Clearing the field afterwards makes the delete and
    // replace runs change the archive within the call, where the fault is armed.
    a.h->queued_mode = 0;  // carried out at once on this handle
  };
  EveryFaultLeavesTheArchive("delete", immediate, [](Opened& a) { return a.Delete("data.bin"); });
  EveryFaultLeavesTheArchive("replace", immediate,
                             [](Opened& a) { return a.Replace("notes.txt", Fixture("zip/content/guide.txt")); });
  EveryFaultLeavesTheArchive(
      "queued flush",
      [](Opened& a) {
        WriteFile(a.dir.Sub("source.txt"), std::string(20000, 's'));
        // Source handling 1 moves the file away while queueing, so source.txt has already left its
        // place when the flush starts under a fault.
        ASSERT_TRUE(a.Replace("notes.txt", a.dir.Sub("source.txt")));
        ASSERT_TRUE(a.Delete("data.bin"));
      },
      [](Opened& a) {
        kvArcFlushHPQueues(a.h.get());
        // The outcome is taken from the handle's status, which is where the flush leaves it.
        const bool ok = a.h->status == ARC_STATUS_OK;
        // A failed flush puts the caller's moved file back.
        if (!ok) {
          // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
          // return a bool.
          EXPECT_TRUE(fs::exists(a.dir.Sub("source.txt")));
        }
        return ok;
      });
}

}  // namespace
}  // namespace kvarc::testing
