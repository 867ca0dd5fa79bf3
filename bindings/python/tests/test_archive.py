"""An Archive as a collection of its entries, paths of every kind, and what
extract() answers."""
import datetime
import os
import time
from pathlib import Path

import kvarc
from conftest import copy_of, fixture


def test_an_archive_is_a_collection_of_its_entries(tmp_path):
    cases = [  # (archive, entries in order)
        ("zip/infozip_level9.zip", ["notes.txt", "data.bin", "empty.txt", "docs/", "docs/guide.txt",
                                    "upper/", "upper/readme.txt"]),
        ("cab/stored_dirs.cab", ["notes.txt", "sub\\deep\\data.bin", "empty.txt"]),
        ("lha/level2.lzh", ["notes.txt", "data.bin", "docs\\", "docs\\guide.txt", "sub\\", "sub\\deep\\",
                            "sub\\deep\\readme.txt", "empty.txt"]),
        ("szdd/notes.txt_", ["notes.txt"]),
    ]
    for name, listed in cases:
        with kvarc.Archive(fixture(name)) as a:
            entries = list(a)
            assert [e.name for e in entries] == listed, name
            # Sizes where the format records them (not SZDD): the size of
            # what the entry extracts to.
            for entry in entries:
                if name.startswith("szdd/"):
                    assert entry.size is None, (name, entry)
                elif not entry.is_dir:
                    assert entry.size == a.extract(entry, tmp_path).stat().st_size, (name, entry)
            assert len(a) == len(listed)
            assert [e.is_dir for e in entries] == [n.endswith(("/", "\\")) for n in listed]
            for entry in entries:
                assert entry in a and entry.name in a and os.fsencode(entry.name) in a
                assert entry.name.upper() in a  # names compare without regard to case
            assert "absent.txt" not in a and 3 not in a


def test_extract_answers_the_path_written_and_touches_nothing_else(tmp_path):
    cases = [  # (archive, entry, the file's name as the format writes it, content)
        ("zip/infozip_level9.zip", "UPPER/README.TXT", "readme.txt", "zip/content/README.TXT"),
        ("cab/stored_dirs.cab", "sub\\deep\\data.bin", "Data.BIN", "lha/content/data.bin"),
        ("lha/level2.lzh", "Docs\\Guide.txt", "Guide.txt", "lha/content/guide.txt"),
        ("szdd/notes.txt_", "notes.txt", "notes.txt", "szdd/notes.txt"),
    ]
    for i, (name, entry, written, content) in enumerate(cases):
        out = tmp_path / str(i)
        out.mkdir()
        (out / written).write_bytes(b"an older file")
        (out / "copy").write_bytes(b"an older file")
        with kvarc.Archive(fixture(name)) as a:
            path = a.extract(entry, out)
            assert path == out / written and isinstance(path, Path), name
            assert path.read_bytes() == fixture(content).read_bytes(), name
            path.write_bytes(b"a neighbour")
            assert a.extract_to(entry, out / "copy") == out / "copy"
        assert (out / "copy").read_bytes() == fixture(content).read_bytes(), name
        assert path.read_bytes() == b"a neighbour", name
        assert sorted(os.listdir(out)) == sorted(["copy", written]), name


def test_paths_of_every_kind(tmp_path):
    archive = copy_of("zip/infozip_level9.zip", tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    for path in (archive, str(archive), os.fsencode(archive)):
        assert kvarc.detect(path).type == kvarc.ArcType.ZIP
        with kvarc.Archive(path, workdir=tmp_path) as a:
            entry = kvarc.Entry("docs/guide.txt")
            assert a.extract(entry, os.fsencode(out)) == out / "guide.txt"
            assert a.extract_to(entry, os.fsencode(out / "copy.txt")) == out / "copy.txt"
            assert (out / "copy.txt").read_bytes() == (out / "guide.txt").read_bytes()
            a.replace(b"notes.txt", out / "copy.txt")
    with kvarc.Archive(archive) as a:
        assert a.extract("notes.txt", out).read_bytes() == (out / "guide.txt").read_bytes()
    assert [i["path"] for i in kvarc.scan(Path(archive))][0] == str(archive)


def test_extraction_near_the_longest_path_the_library_takes(tmp_path):
    # A directory whose path leaves room for the entry's name (the library
    # takes 258 bytes at most) but not for a fresh directory inside it too.
    room = 258 - len("/notes.txt") - len(os.fsencode(tmp_path)) - 1
    out = tmp_path / ("d" * (room - 8))
    out.mkdir()
    assert 258 - 16 < len(os.fsencode(out / "notes.txt")) <= 258
    with kvarc.Archive(fixture("zip/infozip_level9.zip")) as a:
        assert a.extract("notes.txt", out) == out / "notes.txt"
        assert a.extract_to("data.bin", out / "copy.bin") == out / "copy.bin"
    assert (out / "notes.txt").read_bytes() == fixture("zip/content/notes.txt").read_bytes()
    assert (out / "copy.bin").read_bytes() == fixture("zip/content/data.bin").read_bytes()
    assert sorted(os.listdir(out)) == ["copy.bin", "notes.txt"]


def test_entries_carry_what_the_archive_records(monkeypatch):
    # The fixtures were made at 2024-01-02 15:30:24 UTC, MS-DOS times under
    # TZ=UTC: read as local time, they need the same zone.
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    made = datetime.datetime(2024, 1, 2, 15, 30, 24, tzinfo=datetime.timezone.utc)
    try:
        for name, packed in (("zip/infozip_level9.zip", True), ("lha/level0.lzh", True),
                             ("lha/level2.lzh", True), ("cab/stored_dirs.cab", False)):
            with kvarc.Archive(fixture(name)) as a:
                notes = next(e for e in a if e.name == "notes.txt")
                assert notes.modified == made, name
                assert (notes.packed_size is not None) == packed, name
                assert notes.size is not None and notes.size > 0, name
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()
