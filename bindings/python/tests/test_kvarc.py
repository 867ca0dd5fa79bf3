"""Tests of the Python package against a build of the library.

  KVARC_LIBRARY=build/libkvarc.so KVARC_COMMAND=build/kvarc \\
  PYTHONPATH=bindings/python python3 -m unittest discover -s bindings/python/tests

KVARC_FIXTURES (default tests/fixtures) and KVARC_HEADER (default
include/kvarc.h) are found from the source tree otherwise.
"""
import ctypes
import os
import re
import shutil
import tempfile
import unittest

import kvarc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
FIXTURES = os.environ.get("KVARC_FIXTURES", os.path.join(ROOT, "tests", "fixtures"))
HEADER = os.environ.get("KVARC_HEADER", os.path.join(ROOT, "include", "kvarc.h"))


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class HeaderAgreement(unittest.TestCase):
    """The enums and the handle's layout are the header's."""

    def test_enums_match_the_header(self):
        text = read(HEADER).decode()
        for enum_type, prefix in ((kvarc.ArcType, "ARC_TYPE_"), (kvarc.ArcStatus, "ARC_STATUS_")):
            header = {m.group(1): int(m.group(2))
                      for m in re.finditer(r"\b" + prefix + r"(\w+) = (\d+)", text)}
            self.assertEqual(header, {e.name: e.value for e in enum_type})

    def test_handle_layout_matches_the_header(self):
        text = read(HEADER).decode()
        handle = kvarc._ArcHandle
        if ctypes.sizeof(ctypes.c_void_p) == 8:
            # The offsets the header gives for x86-64 and AArch64 Linux.
            listed = re.search(r"the offsets are\s+\*(.*?)and the record is (\d+) bytes", text, re.S)
            self.assertIsNotNone(listed)
            pairs = re.findall(r"(\d+) (\w+)", listed.group(1))
            self.assertEqual(len(pairs), len(handle._fields_))
            for offset, field in pairs:
                self.assertEqual(getattr(handle, field).offset, int(offset), field)
            self.assertEqual(ctypes.sizeof(handle), int(listed.group(2)))
        else:
            # The record shared with existing hosts: offsets in the field comments.
            body = text[text.index("typedef struct ArcHandle {"):text.index("} ArcHandle;")]
            pairs = re.findall(r"(\w+)(?:\[\w+\])?;\s+/\*\s*(\d+):", body)
            self.assertEqual(len(pairs), len(handle._fields_))
            for field, offset in pairs:
                self.assertEqual(getattr(handle, field).offset, int(offset), field)
            self.assertEqual(ctypes.sizeof(handle), 1088)


class Detect(unittest.TestCase):
    def test_types_and_statuses(self):
        cases = [
            ("detect/plain.zip", True, kvarc.ArcType.ZIP, kvarc.ArcStatus.OK),
            ("detect/plain.cab", True, kvarc.ArcType.CAB, kvarc.ArcStatus.READ_ONLY_TYPE),
            ("detect/mail.txt", True, kvarc.ArcType.UUE2, kvarc.ArcStatus.OK),
            ("detect/size149.zip", False, kvarc.ArcType.UNKNOWN, kvarc.ArcStatus.FILE_ERROR),
            ("detect/missing.zip", False, kvarc.ArcType.UNKNOWN, kvarc.ArcStatus.FILE_ERROR),
        ]
        for name, supported, type_, status in cases:
            with self.subTest(name):
                found = kvarc.detect(fixture(name))
                self.assertEqual(found, (supported, type_, status))
                self.assertIsInstance(found.type, kvarc.ArcType)
                self.assertIsInstance(found.status, kvarc.ArcStatus)


class Operations(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvarc-py-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_list_and_extract(self):
        # A copy: another process that holds the fixture open makes it read-only here.
        archive = os.path.join(self.dir, "copy.zip")
        shutil.copy(fixture("zip/infozip_level9.zip"), archive)
        with kvarc.Archive(archive) as a:
            self.assertEqual(a.type, kvarc.ArcType.ZIP)
            self.assertFalse(a.read_only)
            names = a.names()
            self.assertEqual(a.listing_status, kvarc.ArcStatus.NO_ENTRY)
            self.assertIn("upper/readme.txt", names)  # listed in small letters
            written = a.extract("upper/readme.txt", self.dir)
            self.assertEqual(read(written), read(fixture("zip/content/README.TXT")))
            target = os.path.join(self.dir, "other.bin")
            a.extract_to("data.bin", target)
            self.assertEqual(read(target), read(fixture("zip/content/data.bin")))

    def test_failures_carry_the_status(self):
        cases = [
            (lambda: kvarc.Archive(os.path.join(self.dir, "missing.zip")), "open",
             kvarc.ArcStatus.FILE_ERROR),
            (lambda: kvarc.Archive(fixture("zip/encrypted.zip")).extract("notes.txt", self.dir),
             "extract", kvarc.ArcStatus.ENCRYPTED),
            (lambda: kvarc.Archive(fixture("cab/stored_dirs.cab")).delete("notes.txt"), "delete",
             kvarc.ArcStatus.READ_ONLY),
            (lambda: kvarc.Archive(fixture("szdd/notes.txt_")).replace("notes.txt", fixture("szdd/data.bin")),
             "replace", kvarc.ArcStatus.FILE_ERROR),
        ]
        for action, operation, status in cases:
            with self.subTest(operation):
                with self.assertRaises(kvarc.KvarcError) as caught:
                    action()
                self.assertEqual(caught.exception.operation, operation)
                self.assertEqual(caught.exception.status, status)
                self.assertIsInstance(caught.exception.status, kvarc.ArcStatus)

    def test_replace_and_delete_change_the_archive(self):
        archive = os.path.join(self.dir, "copy.zip")
        shutil.copy(fixture("zip/infozip_level9.zip"), archive)
        source = os.path.join(self.dir, "new.txt")
        with open(source, "wb") as f:
            f.write(b"replaced contents\n" * 20)
        with kvarc.Archive(archive) as a:
            a.replace("notes.txt", source)
            a.delete("data.bin")
        with kvarc.Archive(archive) as a:
            names = a.names()
            self.assertNotIn("data.bin", names)
            self.assertIn("notes.txt", names)
            out = os.path.join(self.dir, "out")
            os.mkdir(out)
            self.assertEqual(read(a.extract("notes.txt", out)), read(source))

    def test_queued_changes_happen_at_flush(self):
        archive = os.path.join(self.dir, "copy.zip")
        shutil.copy(fixture("zip/infozip_level9.zip"), archive)
        with kvarc.Archive(archive, queue=True) as a:
            a.delete("data.bin", "notes.txt")
            self.assertIn("data.bin", kvarc.Archive(archive).names())
            a.flush()
        self.assertFalse({"data.bin", "notes.txt"} & set(kvarc.Archive(archive).names()))

    def test_extract_all_keeps_paths_inside_the_directory(self):
        out = os.path.join(self.dir, "out")
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.makedirs(os.path.join(out, "a"))
        os.mkdir(elsewhere)
        os.symlink(elsewhere, os.path.join(out, "a", "b"))
        with kvarc.Archive(fixture("scan/tree/sub/names.zip")) as a:
            failures = a.extract_all(out, keep_paths=True)
        self.assertEqual(set(failures), {"a/b/c.txt"})
        notes = read(fixture("scan/content/notes.txt"))
        for kept in ("escape.txt", "abs/root.txt", "win/drive.txt", "\x1b[31mred.txt",
                     os.fsdecode(b"caf\xe9.txt")):
            self.assertEqual(read(os.path.join(out, kept)), notes, kept)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["elsewhere", "out"])

    def test_names_keep_bytes_that_are_not_text(self):
        with kvarc.Archive(fixture("scan/tree/sub/names.zip")) as a:
            self.assertIn(b"caf\xe9.txt", [os.fsencode(n) for n in a.names()])


class Scan(unittest.TestCase):
    def test_items_of_nested_archives(self):
        work = tempfile.mkdtemp(prefix="kvarc-py-")
        try:
            items = list(kvarc.scan([fixture("scan/tree/mixed.zip"), fixture("scan/tree/sub/names.zip")],
                                    jobs=2, workdir=work))
            self.assertEqual(os.listdir(work), [])
        finally:
            shutil.rmtree(work)
        by_path = {i["path"][len(FIXTURES) + 1:]: i for i in items}
        expect = {
            "scan/tree/mixed.zip": ("zip", 3, "ok"),
            "scan/tree/mixed.zip//notes.uue//notes.txt": ("file", 11, "ok"),
            "scan/tree/mixed.zip//sub/small.cab//data.bin": ("file", 11, "ok"),
            "scan/tree/mixed.zip//sub/": ("directory", None, "ok"),
        }
        for path, (kind, type_, status) in expect.items():
            with self.subTest(path):
                item = by_path[path]
                self.assertEqual((item["kind"], item["type"], item["status"]), (kind, type_, status))
        names = [os.fsencode(i["path"]) for i in items]
        self.assertTrue(any(n.endswith(b"//caf\xe9.txt") for n in names))

    def test_limits_and_errors(self):
        items = list(kvarc.scan(fixture("scan/limits/bomb.zip"), max_bytes="1M"))
        self.assertEqual([(i["status"], i.get("limit")) for i in items], [("ok", None), ("limited", "bytes")])
        with self.assertRaises(kvarc.KvarcError):
            list(kvarc.scan(fixture("scan/limits/bomb.zip"), depth="deep"))


if __name__ == "__main__":
    unittest.main()
