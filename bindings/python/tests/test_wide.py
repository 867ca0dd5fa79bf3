"""Wide reading (kvarc_ext.h): detect(wide=True) and Archive(wide=True) read
what the fourteen functions leave, read-only; without wide, the failure
says that wide reading would read the file; scan() reads wide unless strict."""
import pytest

import kvarc
from conftest import fixture

pytestmark = pytest.mark.skipif(not kvarc.has_wide_reading(), reason="the library has no wide reading")


def test_wide_detection_and_reading(tmp_path):
    cases = [  # (fixture, type found wide, entries, an entry and its content's fixture)
        ("wide/comment.zip", kvarc.ArcType.ZIP, ["notes.txt", "a.txt"], ("a.txt", "wide/content/a.txt")),
        ("wide/tiny.lzh", kvarc.ArcType.LHA, ["a.txt"], ("a.txt", "wide/content/a.txt")),
        ("wide/base64_mail.txt", kvarc.ArcType.UUE2, ["notes.txt"], ("notes.txt", "wide/content/notes.txt")),
    ]
    for name, type_, entries, (entry, content) in cases:
        path = fixture(name)
        assert kvarc.detect(path) == (False, kvarc.ArcType.UNKNOWN, kvarc.ArcStatus.FILE_ERROR), name
        assert kvarc.detect(path, wide=True) == (True, type_, kvarc.ArcStatus.READ_ONLY_TYPE), name
        with pytest.raises(kvarc.KvarcError) as refused:
            kvarc.Archive(path)
        assert "use wide=True" in str(refused.value), name
        with kvarc.Archive(path, wide=True) as a:
            assert a.read_only and a.names() == entries, name
            assert a.extract(entry, tmp_path).read_bytes() == fixture(content).read_bytes(), name
            with pytest.raises(kvarc.KvarcError):
                a.delete(entry)
    # A method only wide reading decodes: refused strictly, read wide.
    with kvarc.Archive(fixture("lha/lh7.lzh")) as a:
        with pytest.raises(kvarc.KvarcError):
            a.extract("notes.txt", tmp_path)
    with kvarc.Archive(fixture("lha/lh7.lzh"), wide=True) as a:
        assert a.extract("notes.txt", tmp_path).stat().st_size > 0


def test_scan_reads_wide_unless_strict():
    path = fixture("wide/comment.zip")
    kinds = {item["path"]: item["kind"] for item in kvarc.scan(path)}
    assert kinds[str(path)] == "zip" and kinds[f"{path}//a.txt"] == "file"
    assert [item["kind"] for item in kvarc.scan(path, strict=True)] == ["file"]
