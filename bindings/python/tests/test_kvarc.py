"""The binding against the library: the header's enums and layout, detection,
listing, extraction, changes, scanning."""
import ctypes
import os
import re

import pytest

import kvarc
from conftest import FIXTURES, HEADER, copy_of, fixture


def test_enums_match_the_header():
    text = HEADER.read_text()
    for enum_type, prefix in ((kvarc.ArcType, "ARC_TYPE_"), (kvarc.ArcStatus, "ARC_STATUS_")):
        header = {m.group(1): int(m.group(2))
                  for m in re.finditer(r"\b" + prefix + r"(\w+) = (\d+)", text)}
        assert header == {e.name: e.value for e in enum_type}
    assert all(status.meaning for status in kvarc.ArcStatus)


def test_handle_layout_matches_the_header():
    text = HEADER.read_text()
    handle = kvarc._ArcHandle
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        # The offsets the header gives for x86-64 and AArch64 Linux.
        listed = re.search(r"the offsets are\s+\*(.*?)and the record is (\d+) bytes", text, re.S)
        assert listed is not None
        pairs = re.findall(r"(\d+) (\w+)", listed.group(1))
        assert len(pairs) == len(handle._fields_)
        for offset, field in pairs:
            assert getattr(handle, field).offset == int(offset), field
        assert ctypes.sizeof(handle) == int(listed.group(2))
    else:
        # The record shared with existing hosts: offsets in the field comments.
        body = text[text.index("typedef struct ArcHandle {"):text.index("} ArcHandle;")]
        pairs = re.findall(r"(\w+)(?:\[\w+\])?;\s+/\*\s*(\d+):", body)
        assert len(pairs) == len(handle._fields_)
        for field, offset in pairs:
            assert getattr(handle, field).offset == int(offset), field
        assert ctypes.sizeof(handle) == 1088


@pytest.mark.parametrize("name, supported, type_, status", [
    ("detect/plain.zip", True, kvarc.ArcType.ZIP, kvarc.ArcStatus.OK),
    ("detect/plain.cab", True, kvarc.ArcType.CAB, kvarc.ArcStatus.READ_ONLY_TYPE),
    ("detect/mail.txt", True, kvarc.ArcType.UUE2, kvarc.ArcStatus.OK),
    ("detect/size149.zip", False, kvarc.ArcType.UNKNOWN, kvarc.ArcStatus.FILE_ERROR),
    ("detect/missing.zip", False, kvarc.ArcType.UNKNOWN, kvarc.ArcStatus.FILE_ERROR),
])
def test_detect(name, supported, type_, status):
    found = kvarc.detect(fixture(name))
    assert found == (supported, type_, status)
    assert isinstance(found.type, kvarc.ArcType)
    assert isinstance(found.status, kvarc.ArcStatus)


def test_list_and_extract(tmp_path):
    archive = copy_of("zip/infozip_level9.zip", tmp_path)
    with kvarc.Archive(archive) as a:
        assert a.type == kvarc.ArcType.ZIP
        assert not a.read_only
        names = a.names()
        assert a.listing_status == kvarc.ArcStatus.NO_ENTRY
        assert "upper/readme.txt" in names  # listed in small letters
        written = a.extract("upper/readme.txt", tmp_path)
        assert written.read_bytes() == fixture("zip/content/README.TXT").read_bytes()
        target = tmp_path / "other.bin"
        assert a.extract_to("data.bin", target) == target
        assert target.read_bytes() == fixture("zip/content/data.bin").read_bytes()


def test_replace_and_delete_change_the_archive(tmp_path):
    archive = copy_of("zip/infozip_level9.zip", tmp_path)
    source = tmp_path / "new.txt"
    source.write_bytes(b"replaced contents\n" * 20)
    with kvarc.Archive(archive) as a:
        a.replace("notes.txt", source)
        a.delete("data.bin")
    with kvarc.Archive(archive) as a:
        assert "data.bin" not in a
        assert "notes.txt" in a
        out = tmp_path / "out"
        out.mkdir()
        assert a.extract("notes.txt", out).read_bytes() == source.read_bytes()


def test_queued_changes_happen_at_flush(tmp_path):
    archive = copy_of("zip/infozip_level9.zip", tmp_path)
    with kvarc.Archive(archive, queue=True) as a:
        a.delete("data.bin", "notes.txt")
        with kvarc.Archive(archive) as other:
            assert "data.bin" in other
        a.flush()
    with kvarc.Archive(archive) as a:
        assert not {"data.bin", "notes.txt"} & set(a.names())


def test_extract_all_keeps_paths_inside_the_directory(tmp_path):
    out = tmp_path / "out"
    elsewhere = tmp_path / "elsewhere"
    (out / "a").mkdir(parents=True)
    elsewhere.mkdir()
    os.symlink(elsewhere, out / "a" / "b")
    with kvarc.Archive(fixture("scan/tree/sub/names.zip")) as a:
        failures = a.extract_all(out, keep_paths=True)
    assert set(failures) == {"a/b/c.txt"}
    notes = fixture("scan/content/notes.txt").read_bytes()
    for kept in ("escape.txt", "abs/root.txt", "win/drive.txt", "\x1b[31mred.txt",
                 os.fsdecode(b"caf\xe9.txt")):
        assert (out / kept).read_bytes() == notes, kept
    assert os.listdir(elsewhere) == []
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "out"]


def test_names_keep_bytes_that_are_not_text():
    with kvarc.Archive(fixture("scan/tree/sub/names.zip")) as a:
        assert b"caf\xe9.txt" in [os.fsencode(n) for n in a.names()]
        assert b"caf\xe9.txt" in a


def test_scan_items_of_nested_archives(tmp_path):
    items = list(kvarc.scan([fixture("scan/tree/mixed.zip"), fixture("scan/tree/sub/names.zip")],
                            jobs=2, workdir=tmp_path))
    assert os.listdir(tmp_path) == []
    by_path = {i["path"][len(str(FIXTURES)) + 1:]: i for i in items}
    expect = {
        "scan/tree/mixed.zip": ("zip", 3, "ok"),
        "scan/tree/mixed.zip//notes.uue//notes.txt": ("file", 11, "ok"),
        "scan/tree/mixed.zip//sub/small.cab//data.bin": ("file", 11, "ok"),
        "scan/tree/mixed.zip//sub/": ("directory", None, "ok"),
    }
    for path, (kind, type_, status) in expect.items():
        item = by_path[path]
        assert (item["kind"], item["type"], item["status"]) == (kind, type_, status), path
    names = [os.fsencode(i["path"]) for i in items]
    assert any(n.endswith(b"//caf\xe9.txt") for n in names)


def test_scan_limits_and_errors():
    items = list(kvarc.scan(fixture("scan/limits/bomb.zip"), max_bytes="1M"))
    assert [(i["status"], i.get("limit")) for i in items] == [("ok", None), ("limited", "bytes")]
    with pytest.raises(kvarc.KvarcError):
        list(kvarc.scan(fixture("scan/limits/bomb.zip"), depth="deep"))
