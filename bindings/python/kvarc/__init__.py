"""kvarc from Python: look inside archive files and change them.

A ctypes binding of the kvarc shared library; nothing is compiled. Where the
library is taken from is told by library_path(): the first of

1. the KVARC_LIBRARY environment variable: the library file, or a directory
   that holds it (a build directory, PREFIX/lib);
2. the library that `cmake --install` installed the package with (it records
   where, in kvarc/_installed.py);
3. when the package is imported from a source tree (bindings/python), the
   library in that tree's build directory build/, where scripts/test.sh
   builds by default;
4. the system's loader (libkvarc.so.0 on its search path: a prefix such as
   /usr or /usr/local whose library directory the loader knows).

    import kvarc
    found = kvarc.detect("sample.zip")           # Detection(supported, type, status)
    with kvarc.Archive("sample.zip") as archive:
        print(len(archive), "docs/guide.txt" in archive)
        for entry in archive:                    # Entry(name)
            if not entry.is_dir:
                path = archive.extract(entry, "out")   # a pathlib.Path
    for item in kvarc.scan(["samples/"]):        # the kvarc scan command's items
        print(item["path"], item["status"])

Names are str decoded with the file system's encoding and "surrogateescape",
so bytes that are not text survive: os.fsencode(name) gives them back. Every
path argument may be a str, bytes or an os.PathLike.

Failures raise KvarcError, which carries the ArcStatus. Where the system gave
the reason (a missing file, one that may not be read, a directory given for a
file), the error is a KvarcOSError: also the OSError subclass of that reason
(FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError),
with errno, strerror and filename.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import datetime
import enum
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Union

__all__ = [
    "ArcType", "ArcStatus", "KvarcError", "KvarcOSError", "Detection", "Entry", "Archive",
    "detect", "scan", "library_path",
]

__version__ = "0.1.0"

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
EntryName = Union[str, bytes, "Entry"]


class ArcType(enum.IntEnum):
    """The archive type detection gives (kvarc.h ArcType)."""
    NONE = 0
    SZDD = 1
    CAB = 2
    ZIP = 3
    ZIP_SFX = 4
    ZIP_SFX2 = 5
    LHA_SFX = 6
    LHA = 7
    RESERVED = 8
    UUE = 9
    UUE2 = 10
    UNKNOWN = 11


class ArcStatus(enum.IntEnum):
    """The status of the last operation (kvarc.h ArcStatus)."""
    OK = 0
    NO_ENTRY = 1
    BAD_ARGUMENT = 2
    FILE_ERROR = 4
    SHORT_WRITE = 5
    UNSUPPORTED = 6
    ENCRYPTED = 7
    CORRUPT = 9
    OPEN_FAILED = 10
    NO_MEMORY = 11
    EXTRACT_FAILED = 12
    READ_ONLY = 16
    NOT_WRITABLE = 17
    READ_ONLY_TYPE = 18
    ACCESS_DENIED = 19

    @property
    def meaning(self) -> str:
        """What the status says, in words."""
        return _MEANINGS[self]


_MEANINGS = {
    ArcStatus.OK: "success",
    ArcStatus.NO_ENTRY: "no entry of that name",
    ArcStatus.BAD_ARGUMENT: "a required argument or the archive's state is missing",
    ArcStatus.FILE_ERROR: "a file could not be opened, read, written, moved or deleted",
    ArcStatus.SHORT_WRITE: "a write came up short",
    ArcStatus.UNSUPPORTED: "the operation or method is not available for this archive",
    ArcStatus.ENCRYPTED: "the entry is encrypted",
    ArcStatus.CORRUPT: "archive data is corrupt or ends too early",
    ArcStatus.OPEN_FAILED: "the archive file could not be opened",
    ArcStatus.NO_MEMORY: "out of memory",
    ArcStatus.EXTRACT_FAILED: "the entry could not be extracted",
    ArcStatus.READ_ONLY: "the archive is open read-only",
    ArcStatus.NOT_WRITABLE: "the archive cannot be written; it is opened read-only",
    ArcStatus.READ_ONLY_TYPE: "archives of this type are opened read-only",
    ArcStatus.ACCESS_DENIED: "write access to the archive was denied; it is opened read-only",
}


def _status(value: int) -> Union[ArcStatus, int]:
    try:
        return ArcStatus(value)
    except ValueError:
        return value


def _type(value: int) -> Union[ArcType, int]:
    try:
        return ArcType(value)
    except ValueError:
        return value


class KvarcError(Exception):
    """An operation failed: .operation ("open", "extract", ...), .path (the
    archive), .status (an ArcStatus), .entry (the entry acted on, when there
    was one). The message names the status's meaning:
    "open x.bin: not an archive (status 4)"."""

    def __init__(self, operation: str, path: StrPath, status: int, entry: Optional[str] = None,
                 detail: Optional[str] = None):
        self._set(operation, path, status, entry)
        if detail is None:
            known = isinstance(self.status, ArcStatus)
            detail = self.status.meaning if known else "unknown status"
        self.message = self._prefix() + f"{detail} (status {int(status)})"
        super().__init__(self.message)

    def _set(self, operation: str, path: StrPath, status: int, entry: Optional[str]) -> None:
        self.operation = operation
        self.path = os.fspath(path)
        self.status = _status(status)
        self.entry = entry

    def _prefix(self) -> str:
        where = os.fsdecode(self.path)
        return f"{self.operation} {where}: " + (f"{self.entry}: " if self.entry is not None else "")

    def __str__(self) -> str:
        return self.message


class KvarcOSError(KvarcError, OSError):
    """A KvarcError whose reason the system gave: an OSError as well, with
    errno, strerror and filename (the file or directory at fault)."""

    def __init__(self, operation: str, path: StrPath, status: int, error: OSError,
                 filename: StrPath, entry: Optional[str] = None):
        OSError.__init__(self, error.errno, error.strerror, os.fspath(filename))
        self._set(operation, path, status, entry)
        where = "" if os.fspath(filename) == self.path else f"{os.fsdecode(os.fspath(filename))}: "
        self.message = self._prefix() + where + str(error.strerror)


class KvarcFileNotFoundError(KvarcOSError, FileNotFoundError):
    """The file or directory does not exist."""


class KvarcPermissionError(KvarcOSError, PermissionError):
    """The system refused access."""


class KvarcIsADirectoryError(KvarcOSError, IsADirectoryError):
    """A directory was given where a file belongs."""


class KvarcNotADirectoryError(KvarcOSError, NotADirectoryError):
    """A file was given (or stands in a path) where a directory belongs."""


_OS_ERRORS = {
    errno.ENOENT: KvarcFileNotFoundError,
    errno.EACCES: KvarcPermissionError,
    errno.EPERM: KvarcPermissionError,
    errno.EISDIR: KvarcIsADirectoryError,
    errno.ENOTDIR: KvarcNotADirectoryError,
}


def _os_error(operation: str, path: StrPath, status: int, error: OSError, filename: StrPath,
              entry: Optional[str] = None) -> KvarcOSError:
    cls = _OS_ERRORS.get(error.errno, KvarcOSError)
    return cls(operation, path, status, error, filename, entry)


def _system_error(number: int) -> OSError:
    return OSError(number, os.strerror(number))


def _check_readable(path: StrPath) -> Optional[OSError]:
    """The system's reason why path cannot be read as a file, or None."""
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            return _system_error(errno.EISDIR)
        os.close(os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0)))
    except OSError as e:
        return e
    return None


Detection = NamedTuple("Detection", [("supported", bool), ("type", Union[ArcType, int]),
                                     ("status", Union[ArcStatus, int])])
Detection.__doc__ = """What detect() found: whether the library reads the file as an
archive, its ArcType and the detection's ArcStatus."""


class Entry(NamedTuple):
    """An entry as the listing reports it: its name, lower-cased A to Z by
    the library (UUE names excepted), and what the archive records of it
    where the format keeps it and the library tells it (kvarc_ext.h, the
    Linux library: ZIP, LHA and cabinet entries): its original size, the size
    of its data in the archive (ZIP, LHA) and its time (UTC). None where
    unknown."""
    name: str
    size: Optional[int] = None
    packed_size: Optional[int] = None
    modified: Optional[datetime.datetime] = None

    @property
    def is_dir(self) -> bool:
        """Whether the name is a directory's (it ends with a separator)."""
        return _is_directory_name(self.name)


_PATH_CHARS = 260
_NAME_MAX = 258  # the longest path or name the library takes, in bytes


class _ArcHandle(ctypes.Structure):
    # kvarc.h ArcHandle: the fields in order, each of its natural width.
    _fields_ = [
        ("archive_path", ctypes.c_char * _PATH_CHARS),
        ("archive_type", ctypes.c_uint32),
        ("status", ctypes.c_uint32),
        ("context", ctypes.c_void_p),
        ("entry_list", ctypes.c_void_p),
        ("activity", ctypes.c_uint32),
        ("find_cursor", ctypes.c_int32),
        ("archive_file", ctypes.c_size_t),
        ("read_only", ctypes.c_uint32),
        ("work_dir", ctypes.c_char * _PATH_CHARS),
        ("requested_name", ctypes.c_char * _PATH_CHARS),
        ("extract_dir", ctypes.c_char * _PATH_CHARS),
        ("queued_mode", ctypes.c_uint32),
        ("queued_source_handling", ctypes.c_uint32),
        ("replace_queue", ctypes.c_void_p),
        ("delete_queue", ctypes.c_void_p),
    ]


class _ArcFindData(ctypes.Structure):
    _fields_ = [
        ("format_context", ctypes.c_void_p),
        ("entry_name", ctypes.c_void_p),
        ("entry_size", ctypes.c_uint32),
        ("operation_data", ctypes.c_void_p),
        ("find_state", ctypes.c_size_t),
    ]


_U32 = ctypes.c_uint32
_H = ctypes.POINTER(_ArcHandle)
_F = ctypes.POINTER(_ArcFindData)
_S = ctypes.c_char_p
_SIGNATURES = {
    "kvArcGetTypeInfo": (_U32, [_S, ctypes.POINTER(_U32)]),
    "kvArcGetTypeInfoEx": (_U32, [_S, ctypes.POINTER(_U32), ctypes.POINTER(_U32)]),
    "kvArcOpenArch": (_U32, [_H, _U32, _S]),
    "kvArcCloseArch": (None, [_H]),
    "kvArcGetCompStatus": (_U32, [_H]),
    "kvArcFindFirst": (_U32, [_H, _F]),
    "kvArcFindNext": (_U32, [_H, _F]),
    "kvArcExtract": (_U32, [_H, _F, _S]),
    "kvArcExtract2File": (_U32, [_H, _F, _S]),
    "kvArcDelete": (_U32, [_H, _F]),
    "kvArcReplace": (_U32, [_H, _F, _S]),
    "kvArcSetWorkSpace": (None, [_H, _S]),
    "kvArcUseHPQueues": (_U32, [_H, _U32, _U32]),
    "kvArcFlushHPQueues": (None, [_H]),
}
# Wide reading (kvarc_ext.h): in the Linux library only, not in kvarc.dll.
_EXT_SIGNATURES = {
    "kvArcExtSetReading": (_U32, [_H, _U32]),
    "kvArcExtGetTypeInfo": (_U32, [_S, _U32, ctypes.POINTER(_U32), ctypes.POINTER(_U32)]),
}
_READ_WIDE = 1


class _EntryInfo(ctypes.Structure):
    # kvarc_ext.h KvArcEntryInfo.
    _fields_ = [
        ("size", ctypes.c_uint64),
        ("packed_size", ctypes.c_uint64),
        ("modified", ctypes.c_int64),
        ("known", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


# What the archive records of an entry (kvarc_ext.h; the Linux library).
_INFO_SIGNATURES = {
    "kvArcExtEntryInfo": (_U32, [_H, _F, ctypes.POINTER(_EntryInfo)]),
}
_INFO_SIZE, _INFO_PACKED_SIZE, _INFO_MODIFIED = 1, 2, 4

# The names the library goes by: the loader's name first, then the build's.
if os.name == "nt":
    _LIBRARY_NAMES = ("kvarc.dll", "libkvarc.dll")
elif sys.platform == "darwin":
    _LIBRARY_NAMES = ("libkvarc.0.dylib", "libkvarc.dylib")
else:
    _LIBRARY_NAMES = ("libkvarc.so.0", "libkvarc.so")

_HERE = os.path.dirname(os.path.abspath(__file__))
_loaded = None


def _in_directory(directory: str) -> Optional[str]:
    for name in _LIBRARY_NAMES:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def _installed_library() -> Optional[str]:
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        return None
    candidate = os.path.normpath(os.path.join(_HERE, _installed.LIBRARY))
    return candidate if os.path.isfile(candidate) else None


def _source_tree_library() -> Optional[str]:
    python_dir = os.path.dirname(_HERE)
    root = os.path.dirname(os.path.dirname(python_dir))
    if os.path.basename(python_dir) != "python" or not os.path.isfile(os.path.join(root, "include", "kvarc.h")):
        return None
    return _in_directory(os.path.join(root, "build"))


def library_path() -> str:
    """Where the shared library is taken from: KVARC_LIBRARY (a file, or a
    directory holding the library), else the library the package was
    installed with, else a source tree's build/ directory, else the name the
    system's loader is given. Raises FileNotFoundError when KVARC_LIBRARY
    names nothing usable."""
    given = os.environ.get("KVARC_LIBRARY")
    if given:
        given = os.path.abspath(given)
        if os.path.isdir(given):
            found = _in_directory(given)
            if found is None:
                raise FileNotFoundError(
                    errno.ENOENT, f"KVARC_LIBRARY: no {' or '.join(_LIBRARY_NAMES)} in the directory",
                    given)
            return found
        if not os.path.exists(given):
            raise FileNotFoundError(errno.ENOENT, "KVARC_LIBRARY: no such file", given)
        return given
    return _installed_library() or _source_tree_library() or _LIBRARY_NAMES[0]


def _lib() -> ctypes.CDLL:
    global _loaded
    if _loaded is None:
        path = library_path()
        # kvarc.dll's functions are __stdcall (KVARC_CALL).
        loader = ctypes.WinDLL if os.name == "nt" else ctypes.CDLL
        try:
            lib = loader(path)
        except OSError as e:
            raise OSError(f"the kvarc shared library could not be loaded from {path} ({e}): "
                          "set KVARC_LIBRARY to the library or the directory that holds it") from e
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        for name, (restype, argtypes) in {**_EXT_SIGNATURES, **_INFO_SIGNATURES}.items():
            function = getattr(lib, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
        _loaded = lib
    return _loaded


def _path(p: StrPath) -> bytes:
    return os.fsencode(p)


def _name(entry: EntryName) -> str:
    if isinstance(entry, Entry):
        return entry.name
    return os.fsdecode(entry)


# The library compares names without regard to case, A to Z only.
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _folded(name: str) -> str:
    return name.translate(_ASCII_LOWER)


def has_wide_reading() -> bool:
    """Whether the library reads wide (kvarc_ext.h: the Linux library;
    kvarc.dll does not)."""
    return all(hasattr(_lib(), name) for name in _EXT_SIGNATURES)


def _wide_function(name: str) -> "ctypes._FuncPointer":
    if not has_wide_reading():
        raise NotImplementedError(f"wide reading: {library_path()} has no {name} (kvarc_ext.h)")
    return getattr(_lib(), name)


def detect(path: StrPath, wide: bool = False) -> Detection:
    """Detection(supported, type, status) of a file: whether it is an archive
    the library reads, its ArcType and the detection's ArcStatus. With wide,
    wide detection (kvarc_ext.h): what other archive tools read too, an
    archive found only so with status READ_ONLY_TYPE. Never raises for the
    file's sake: a missing or unreadable file is (False, UNKNOWN,
    FILE_ERROR); NotImplementedError where the library has no wide reading."""
    type_ = _U32(ArcType.UNKNOWN)
    status = _U32(ArcStatus.FILE_ERROR)
    if wide:
        supported = _wide_function("kvArcExtGetTypeInfo")(_path(path), _READ_WIDE, ctypes.byref(type_),
                                                          ctypes.byref(status))
    else:
        supported = _lib().kvArcGetTypeInfoEx(_path(path), ctypes.byref(type_), ctypes.byref(status))
    return Detection(bool(supported), _type(type_.value), _status(status.value))


def _is_directory_name(name: str) -> bool:
    return name.endswith("/") or name.endswith("\\")


def _last_component(name: str) -> str:
    last = name.replace("\\", "/").rsplit("/", 1)[-1]
    if len(last) >= 2 and last[1] == ":":
        last = last[2:]
    return last


def _safe_components(name: str) -> List[str]:
    """The components an entry name contributes below a directory: no drive
    prefix, no empty, "." or ".." components."""
    if len(name) >= 2 and name[1] == ":" and name[0].isascii() and name[0].isalpha():
        name = name[2:]
    parts = name.replace("\\", "/").split("/")
    return [p for p in parts if p not in ("", ".", "..")]


def _open_directories(root_fd: int, parts: Sequence[str]) -> int:
    """A descriptor of the directory parts below root_fd, made where missing,
    each opened from its parent without following a link."""
    fd = os.dup(root_fd)
    try:
        for part in parts:
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
            try:
                next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_NOFOLLOW", 0),
                                  dir_fd=fd)
            except OSError as e:
                raise OSError(e.errno, f"{part}: a file or link stands where a directory would go")
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd


def _place(root_fd: int, components: Sequence[str], source: str) -> None:
    """Moves the file source to components below root_fd, never through a
    link, taking the place of a file or link at the name; a directory at the
    name is an error."""
    fd = _open_directories(root_fd, components[:-1])
    try:
        name = components[-1]
        try:
            if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                raise IsADirectoryError(errno.EISDIR, f"{name}: a directory stands at the name")
        except FileNotFoundError:
            pass
        try:
            os.rename(source, name, dst_dir_fd=fd)
        except OSError as e:
            if e.errno != errno.EXDEV:
                raise
            # Another file system: a copy under a fresh name, then the rename.
            temp = f".kvarc-{os.getpid()}"
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
            with open(source, "rb") as src, os.fdopen(os.open(temp, flags, 0o644, dir_fd=fd), "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.rename(temp, name, src_dir_fd=fd, dst_dir_fd=fd)
            os.unlink(source)
    finally:
        os.close(fd)


# The formats in a sentence, as the command names them.
_FORMAT_PHRASES = {
    ArcType.SZDD: "an SZDD file", ArcType.CAB: "a cabinet", ArcType.ZIP: "a ZIP archive",
    ArcType.ZIP_SFX: "a ZIP archive", ArcType.ZIP_SFX2: "a ZIP archive", ArcType.LHA_SFX: "an LHA archive",
    ArcType.LHA: "an LHA archive", ArcType.UUE: "a UUE text", ArcType.UUE2: "a UUE text",
}


class Archive:
    """An archive opened into a handle of its own; use it as a context manager
    or call close(). It is a collection of its entries: iterating gives
    Entry records in the archive's order, len() counts them and `name in
    archive` tells whether an entry of that name is listed (names compared
    as the library compares them, A to Z without regard to case). Each of
    these lists the archive afresh, so they see its changes.

    One Archive must not be used by two threads at once; different Archives
    may."""

    def __init__(self, path: StrPath, workdir: Optional[StrPath] = None, queue: bool = False,
                 move_sources: bool = False, wide: bool = False):
        """Opens path. workdir is the directory for temporary files; queue
        collects ZIP deletions and replacements until flush() or close()
        (move_sources: the sources of queued replacements are moved, not
        copied); wide reads wide (kvarc_ext.h: detected and decoded as other
        archive tools read, read-only where only wide detection finds the
        archive; NotImplementedError where the library has none). Raises a KvarcOSError (FileNotFoundError, PermissionError,
        IsADirectoryError, ...) where the system says why the file cannot be
        read, else a KvarcError naming the status."""
        self.path = os.fspath(path)
        self._handle = _ArcHandle()
        self._open = False
        self.listing_status: Optional[Union[ArcStatus, int]] = None
        self.wide = wide
        lib = _lib()
        h = ctypes.byref(self._handle)
        if wide and not _wide_function("kvArcExtSetReading")(h, _READ_WIDE):
            raise MemoryError("the handle's reading could not be set")
        if workdir is not None:
            lib.kvArcSetWorkSpace(h, _path(workdir))
        if queue:
            lib.kvArcUseHPQueues(h, 1, 1 if move_sources else 0)
        self._open = True  # even a failed open leaves something to close
        if not lib.kvArcOpenArch(h, 1, _path(self.path)):
            status = self._handle.status
            self.close()
            raise self._open_failure(status)

    def _open_failure(self, status: int) -> KvarcError:
        reason = _check_readable(self.path)
        if reason is not None:
            return _os_error("open", self.path, status, reason, self.path)
        detail = None
        if len(_path(self.path)) > _NAME_MAX:
            detail = f"the path is longer than {_NAME_MAX} bytes"
        elif status == ArcStatus.FILE_ERROR and not detect(self.path, self.wide).supported:
            detail = "not an archive"
            if not self.wide and has_wide_reading():
                found = detect(self.path, wide=True)
                if found.supported:
                    detail = (f"not an archive the library reads by default; wide reading finds "
                              f"{_FORMAT_PHRASES.get(found.type, 'an archive')}: use wide=True")
        return KvarcError("open", self.path, status, detail=detail)

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        return f"<kvarc.Archive {self.path!r} {state}>"

    def close(self) -> None:
        """Carries out queued work, releases everything, removes the work directory."""
        if self._open:
            self._open = False
            _lib().kvArcCloseArch(ctypes.byref(self._handle))

    def _h(self) -> "ctypes._Pointer[_ArcHandle]":
        if not self._open:
            raise ValueError("the archive is closed")
        return ctypes.byref(self._handle)

    @property
    def type(self) -> Union[ArcType, int]:
        """The archive's ArcType."""
        return _type(self._handle.archive_type)

    @property
    def status(self) -> Union[ArcStatus, int]:
        """The ArcStatus of the last operation."""
        return _status(self._handle.status)

    @property
    def read_only(self) -> bool:
        """Whether the archive may not be changed."""
        return bool(self._handle.read_only)

    def entries(self) -> List[Entry]:
        """Every entry as the library lists it. How the listing ended is in
        listing_status: NO_ENTRY, or a status saying that a damaged directory
        was worked around (EXTRACT_FAILED, CORRUPT)."""
        lib = _lib()
        h = self._h()
        find = _ArcFindData()
        out = []
        sized = self._handle.archive_type in (ArcType.LHA, ArcType.LHA_SFX)
        described = getattr(lib, "kvArcExtEntryInfo", None)
        info = _EntryInfo()
        r = lib.kvArcFindFirst(h, ctypes.byref(find))
        while r == ArcStatus.OK:
            name = os.fsdecode(ctypes.string_at(find.entry_name)) if find.entry_name else ""
            entry = Entry(name, int(find.entry_size) if sized else None)
            if described is not None and described(h, ctypes.byref(find), ctypes.byref(info)):
                entry = entry._replace(
                    size=info.size if info.known & _INFO_SIZE else entry.size,
                    packed_size=info.packed_size if info.known & _INFO_PACKED_SIZE else None,
                    modified=(datetime.datetime.fromtimestamp(info.modified, datetime.timezone.utc)
                              if info.known & _INFO_MODIFIED else None))
            out.append(entry)
            r = lib.kvArcFindNext(h, ctypes.byref(find))
        self.listing_status = _status(r)
        return out

    def names(self) -> List[str]:
        """Every entry name as the library lists it (lower-cased A to Z)."""
        return [entry.name for entry in self.entries()]

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries())

    def __len__(self) -> int:
        return len(self.entries())

    def __contains__(self, entry: object) -> bool:
        if not isinstance(entry, (str, bytes, Entry)):
            return False
        wanted = _folded(_name(entry))
        return any(_folded(e.name) == wanted for e in self.entries())

    def _act(self, operation: str, function: "ctypes._FuncPointer", entry: EntryName, *args: bytes,
             source: Optional[StrPath] = None) -> None:
        """Calls function on the entry; on failure raises the system's reason
        why source cannot be read, where there is one, else a KvarcError."""
        name = _name(entry)
        find = _ArcFindData()
        buffer = ctypes.create_string_buffer(os.fsencode(name))
        find.entry_name = ctypes.cast(buffer, ctypes.c_void_p)
        if function(self._h(), ctypes.byref(find), *args):
            return
        status = self._handle.status
        reason = None if source is None else _check_readable(source)
        if reason is not None:
            raise _os_error(operation, self.path, status, reason, source, entry=name)
        raise KvarcError(operation, self.path, status, entry=name)

    def extract(self, entry: EntryName, directory: StrPath) -> Path:
        """Extracts the entry into directory under the last component of its
        name, in the case of letters the format writes it, replacing a file
        of that name; answers the path written."""
        return self._extract(_name(entry), os.fsdecode(directory), None)

    def extract_to(self, entry: EntryName, path: StrPath) -> Path:
        """Extracts the entry to the file path, replacing a file there;
        answers path."""
        directory, file_name = os.path.split(os.fsdecode(path))
        return self._extract(_name(entry), directory or os.curdir, file_name)

    def _extract(self, name: str, directory: str, file_name: Optional[str]) -> Path:
        """Extracts into a fresh directory inside directory, so that what the
        library wrote is known for certain and nothing beside it is touched,
        then moves it to file_name (else the name it was written under)."""
        if file_name == "":
            raise _os_error("extract", self.path, ArcStatus.FILE_ERROR, _system_error(errno.EISDIR),
                            directory, entry=name)
        try:
            stage = tempfile.mkdtemp(prefix=".kvarc-", dir=directory)
        except OSError as e:
            raise _os_error("extract", self.path, ArcStatus.FILE_ERROR, OSError(e.errno, e.strerror),
                            directory, entry=name) from None
        try:
            longest = max(len(os.fsencode(_last_component(name))), len(os.fsencode(file_name or "")))
            if len(os.fsencode(stage)) + 1 + longest > _NAME_MAX:
                # No room for the fresh directory's name in the paths the
                # library takes: straight into place.
                if file_name is None:
                    self._act("extract", _lib().kvArcExtract, name, _path(directory))
                    return Path(directory, _last_component(name))
                target = os.path.join(directory, file_name)
                self._act("extract", _lib().kvArcExtract2File, name, _path(target))
                return Path(target)
            self._act("extract", _lib().kvArcExtract, name, _path(stage))
            written = os.listdir(stage)
            if len(written) != 1:
                raise KvarcError("extract", self.path, ArcStatus.EXTRACT_FAILED, entry=name,
                                 detail=f"{len(written)} files written")
            target = os.path.join(directory, file_name or written[0])
            try:
                os.replace(os.path.join(stage, written[0]), target)
            except OSError as e:
                raise _os_error("extract", self.path, ArcStatus.FILE_ERROR,
                                OSError(e.errno, e.strerror), target, entry=name) from None
            return Path(target)
        finally:
            shutil.rmtree(stage, ignore_errors=True)

    def extract_all(self, directory: StrPath, keep_paths: bool = False) -> Dict[str, Exception]:
        """Extracts every listed entry into directory (under the last
        component of its name, or with keep_paths the tree of its names made
        safe). Every entry is tried; answers {name: KvarcError or OSError} of
        those that failed."""
        failures: Dict[str, Exception] = {}
        names = self.names()
        if not keep_paths:
            for name in names:
                try:
                    self.extract(name, directory)
                except KvarcError as e:
                    failures[name] = e
            return failures
        os.makedirs(directory, exist_ok=True)
        root = os.open(os.fspath(directory), os.O_RDONLY | os.O_DIRECTORY)
        try:
            with tempfile.TemporaryDirectory(prefix="kvs.") as stage:
                for name in names:
                    parts = _safe_components(name)
                    try:
                        if _is_directory_name(name):
                            if parts:
                                os.close(_open_directories(root, parts))
                            continue
                        if not parts:
                            raise OSError(f"{name}: the name reduces to nothing")
                        written = self.extract_to(name, os.path.join(stage, "entry"))
                        _place(root, parts, os.fspath(written))
                    except (KvarcError, OSError) as e:
                        failures[name] = e
        finally:
            os.close(root)
        return failures

    def delete(self, *entries: EntryName) -> None:
        """Deletes each entry (queued in queued mode until flush or close)."""
        for entry in entries:
            self._act("delete", _lib().kvArcDelete, entry)

    def replace(self, entry: EntryName, source: StrPath) -> None:
        """Puts the contents of the file source in place of the entry's data."""
        self._act("replace", _lib().kvArcReplace, entry, _path(source),
                  source=source)

    def flush(self) -> None:
        """Carries out the queued deletions and replacements."""
        _lib().kvArcFlushHPQueues(self._h())
        if self._handle.status != ArcStatus.OK:
            raise KvarcError("flush", self.path, self._handle.status)


def _command() -> str:
    given = os.environ.get("KVARC_COMMAND")
    if given:
        return given
    try:
        library = library_path()
        if os.path.isabs(library):
            beside = os.path.join(os.path.dirname(library), "..", "bin", "kvarc")
            if os.path.exists(beside):
                return os.path.normpath(beside)
            beside = os.path.join(os.path.dirname(library), "kvarc")  # a build directory
            if os.path.isfile(beside):
                return beside
    except OSError:
        pass
    found = shutil.which("kvarc")
    if found:
        return found
    raise FileNotFoundError(errno.ENOENT, "the kvarc command was not found: set KVARC_COMMAND to its path",
                            "kvarc")


def scan(paths: Union[StrPath, Sequence[StrPath]], depth: Optional[int] = None,
         jobs: Optional[int] = None, max_bytes: Union[int, str, None] = None,
         max_files: Optional[int] = None, extract: Optional[StrPath] = None,
         workdir: Optional[StrPath] = None, strict: bool = False) -> Iterator[dict]:
    """The items of `kvarc scan --json PATH...`, one dict per item, in the
    command's order: path, depth, kind, type, status, code, size, and where
    they apply entries, operation, limit, message, kept. The scan reads
    wide; strict: as the fourteen functions read (--strict). Paths through the
    nesting keep bytes that are not text (os.fsencode gives them back).
    Raises KvarcError when the scan could not run."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    args = [_command(), "scan", "--json"] + (["--strict"] if strict else [])
    for option, value in (("--depth", depth), ("--jobs", jobs), ("--max-bytes", max_bytes),
                          ("--max-files", max_files), ("--extract", extract),
                          ("--workdir", workdir)):
        if value is not None:
            args += [option, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
    args.append("--")
    args += [os.fsdecode(p) for p in paths]
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        assert process.stdout is not None and process.stderr is not None
        for line in process.stdout:
            yield json.loads(line.decode("utf-8", "surrogatepass"))
        error = process.stderr.read().decode("utf-8", "replace").strip()
        code = process.wait()
    if code not in (0, 1):
        raise KvarcError("scan", " ".join(os.fsdecode(p) for p in paths), ArcStatus.BAD_ARGUMENT,
                         detail=error or f"exit status {code}")
