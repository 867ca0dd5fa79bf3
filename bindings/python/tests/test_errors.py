"""Failures: the system's reason as the OSError subclass it names, with errno
and filename, where there is one; otherwise a KvarcError naming the status's
meaning. Every one is still a KvarcError with its status."""
import errno
import os
import shutil

import pytest

import kvarc
from conftest import copy_of, fixture, run_python

ZIP = "zip/infozip_level9.zip"


def test_opening_what_is_not_a_readable_archive(tmp_path):
    (tmp_path / "plain.txt").write_text("not an archive at all\n" * 20)
    (tmp_path / "directory").mkdir()
    deep = tmp_path / ("d" * 200) / ("e" * 60 + ".zip")
    deep.parent.mkdir()
    shutil.copy(fixture(ZIP), deep)
    cases = [  # (path, the OSError subclass or None, errno, the message's end)
        (tmp_path / "missing.zip", FileNotFoundError, errno.ENOENT, ": No such file or directory"),
        (tmp_path / "directory", IsADirectoryError, errno.EISDIR, ": Is a directory"),
        (tmp_path / "plain.txt" / "x.zip", NotADirectoryError, errno.ENOTDIR, ": Not a directory"),
        (tmp_path / "plain.txt", None, None, ": not an archive (status 4)"),
        (deep, None, None, ": the path is longer than 258 bytes (status 4)"),
    ]
    for path, oserror, number, end in cases:
        with pytest.raises(kvarc.KvarcError) as caught:
            kvarc.Archive(path)
        error = caught.value
        assert (error.operation, error.status) == ("open", kvarc.ArcStatus.FILE_ERROR), path
        assert str(error) == f"open {path}{end}"
        if oserror is None:
            assert not isinstance(error, OSError), path
        else:
            assert isinstance(error, oserror), path
            assert (error.errno, error.filename) == (number, str(path))


def test_failing_operations_name_the_status(tmp_path):
    cases = [  # (operation, action, status, words of the message)
        ("extract", lambda: kvarc.Archive(fixture("zip/encrypted.zip")).extract("notes.txt", tmp_path),
         kvarc.ArcStatus.ENCRYPTED, "notes.txt: the entry is encrypted (status 7)"),
        ("extract", lambda: kvarc.Archive(fixture("cab/stored_dirs.cab")).extract("none.txt", tmp_path),
         kvarc.ArcStatus.NO_ENTRY, "none.txt: no entry of that name (status 1)"),
        ("delete", lambda: kvarc.Archive(fixture("cab/stored_dirs.cab")).delete("notes.txt"),
         kvarc.ArcStatus.READ_ONLY, "notes.txt: the archive is open read-only (status 16)"),
        ("replace", lambda: kvarc.Archive(fixture("szdd/notes.txt_")).replace("notes.txt", fixture("szdd/data.bin")),
         kvarc.ArcStatus.FILE_ERROR, "notes.txt: a file could not be opened, read, written, moved or deleted (status 4)"),
    ]
    for operation, action, status, words in cases:
        with pytest.raises(kvarc.KvarcError) as caught:
            action()
        assert (caught.value.operation, caught.value.status) == (operation, status)
        assert isinstance(caught.value.status, kvarc.ArcStatus)
        assert str(caught.value).endswith(words), str(caught.value)
        assert not isinstance(caught.value, OSError)


def test_the_files_an_operation_needs_are_checked(tmp_path):
    archive = copy_of(ZIP, tmp_path)
    plain = tmp_path / "plain.txt"
    plain.write_text("x")
    (tmp_path / "taken").mkdir()
    a = kvarc.Archive(archive)
    cases = [  # (action, the OSError subclass, filename)
        (lambda: a.extract("notes.txt", tmp_path / "missing"), FileNotFoundError, tmp_path / "missing"),
        (lambda: a.extract("notes.txt", plain), NotADirectoryError, plain),
        (lambda: a.extract_to("notes.txt", tmp_path / "missing" / "n.txt"), FileNotFoundError,
         tmp_path / "missing"),
        (lambda: a.extract_to("notes.txt", tmp_path / "taken"), IsADirectoryError, tmp_path / "taken"),
        (lambda: a.replace("notes.txt", tmp_path / "gone.txt"), FileNotFoundError, tmp_path / "gone.txt"),
        (lambda: a.replace("notes.txt", tmp_path / "taken"), IsADirectoryError, tmp_path / "taken"),
    ]
    with a:
        for action, oserror, filename in cases:
            with pytest.raises(oserror) as caught:
                action()
            error = caught.value
            assert isinstance(error, kvarc.KvarcError)
            assert error.entry == "notes.txt"
            assert error.filename == str(filename)
            assert str(error) == f"{error.operation} {archive}: notes.txt: {filename}: {error.strerror}"
        # A directory standing at the entry's name is not replaced.
        (tmp_path / "out" / "notes.txt").mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            a.extract("notes.txt", tmp_path / "out")
        assert os.listdir(tmp_path / "out") == ["notes.txt"]
        assert sorted(os.listdir(tmp_path)) == sorted([archive.name, "plain.txt", "taken", "out"])


def test_refusals_are_permission_errors(tmp_path):
    archive = copy_of(ZIP, tmp_path)
    unreadable = copy_of("zip/python.zip", tmp_path)
    unreadable.chmod(0)
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o555)
    code = """
import sys, kvarc
archive, unreadable, closed = sys.argv[1:]
for action in (lambda: kvarc.Archive(unreadable), lambda: kvarc.Archive(archive).extract("notes.txt", closed),
               lambda: kvarc.Archive(archive).extract_to("notes.txt", closed + "/n.txt")):
    try:
        action()
    except PermissionError as e:
        assert isinstance(e, kvarc.KvarcError), e
        print(e.errno, e.filename)
"""
    done = run_python(code, str(archive), str(unreadable), str(closed), unprivileged=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{errno.EACCES} {unreadable}", f"{errno.EACCES} {closed}",
                                        f"{errno.EACCES} {closed}"]
