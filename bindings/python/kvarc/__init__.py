"""kvarc from Python: look inside archive files and change them.

A ctypes binding of the kvarc shared library; nothing needs compiling. The
library is found through the KVARC_LIBRARY environment variable, else next to
an installed package (PREFIX/lib/python3/site-packages/kvarc finds
PREFIX/lib/libkvarc.so), else on the system's library path.

    import kvarc
    found = kvarc.detect("sample.zip")           # Detection(supported, type, status)
    with kvarc.Archive("sample.zip") as archive:
        for name in archive.names():
            archive.extract(name, "out")
    for item in kvarc.scan(["samples/"]):        # the kvarc scan command's items
        print(item["path"], item["status"])

Names are str decoded with the file system's encoding and "surrogateescape",
so bytes that are not text survive: os.fsencode(name) gives them back.
Failures raise KvarcError, which carries the ArcStatus.
"""

import ctypes
import ctypes.util
import enum
import errno
import json
import os
import shutil
import stat
import subprocess
import tempfile
from collections import namedtuple

__all__ = [
    "ArcType", "ArcStatus", "KvarcError", "Detection", "Archive", "detect", "scan",
    "library_path",
]

__version__ = "0.1.0"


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


def _status(value):
    try:
        return ArcStatus(value)
    except ValueError:
        return value


def _type(value):
    try:
        return ArcType(value)
    except ValueError:
        return value


class KvarcError(Exception):
    """An operation failed: .operation ("open", "extract", ...), .path, .status
    (an ArcStatus), .entry (the entry acted on, when there was one)."""

    def __init__(self, operation, path, status, entry=None, detail=None):
        self.operation = operation
        self.path = path
        self.status = _status(status)
        self.entry = entry
        name = self.status.name if isinstance(self.status, ArcStatus) else str(status)
        text = f"{operation} {path}"
        if entry is not None:
            text += f": {entry}"
        text += f": status {int(status)} ({name})"
        if detail:
            text += f": {detail}"
        super().__init__(text)


Detection = namedtuple("Detection", "supported type status")

_PATH_CHARS = 260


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

_loaded = None


def library_path():
    """Where the shared library is taken from."""
    given = os.environ.get("KVARC_LIBRARY")
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    libdir = os.path.normpath(os.path.join(here, "..", "..", ".."))
    for name in ("libkvarc.so.0", "libkvarc.so", "libkvarc.dylib", "kvarc.dll"):
        candidate = os.path.join(libdir, name)
        if os.path.exists(candidate):
            return candidate
    found = ctypes.util.find_library("kvarc")
    if found:
        return found
    raise OSError("the kvarc shared library was not found: set KVARC_LIBRARY to its path")


def _lib():
    global _loaded
    if _loaded is None:
        lib = ctypes.CDLL(library_path())
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        _loaded = lib
    return _loaded


def _path(p):
    return os.fsencode(p)


def detect(path):
    """Detection(supported, type, status) of a file: whether it is an archive
    the library reads, its ArcType and the detection's ArcStatus."""
    type_ = _U32(ArcType.UNKNOWN)
    status = _U32(ArcStatus.FILE_ERROR)
    supported = _lib().kvArcGetTypeInfoEx(_path(path), ctypes.byref(type_), ctypes.byref(status))
    return Detection(bool(supported), _type(type_.value), _status(status.value))


def _is_directory_name(name):
    return name.endswith("/") or name.endswith("\\")


def _safe_components(name):
    """The components an entry name contributes below a directory: no drive
    prefix, no empty, "." or ".." components."""
    if len(name) >= 2 and name[1] == ":" and name[0].isascii() and name[0].isalpha():
        name = name[2:]
    parts = name.replace("\\", "/").split("/")
    return [p for p in parts if p not in ("", ".", "..")]


def _open_directories(root_fd, parts):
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


def _place(root_fd, components, source):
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


class Archive:
    """An archive opened into a handle of its own; use it as a context manager
    or call close(). One Archive must not be used by two threads at once;
    different Archives may."""

    def __init__(self, path, workdir=None, queue=False, move_sources=False):
        self.path = os.fspath(path)
        self._handle = _ArcHandle()
        self._open = False
        self.listing_status = None
        lib = _lib()
        h = ctypes.byref(self._handle)
        if workdir is not None:
            lib.kvArcSetWorkSpace(h, _path(workdir))
        if queue:
            lib.kvArcUseHPQueues(h, 1, 1 if move_sources else 0)
        self._open = True  # even a failed open leaves something to close
        if not lib.kvArcOpenArch(h, 1, _path(self.path)):
            status = self._handle.status
            self.close()
            raise KvarcError("open", self.path, status)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def close(self):
        """Carries out queued work, releases everything, removes the work directory."""
        if self._open:
            self._open = False
            _lib().kvArcCloseArch(ctypes.byref(self._handle))

    def _h(self):
        if not self._open:
            raise ValueError("the archive is closed")
        return ctypes.byref(self._handle)

    @property
    def type(self):
        return _type(self._handle.archive_type)

    @property
    def status(self):
        return _status(self._handle.status)

    @property
    def read_only(self):
        return bool(self._handle.read_only)

    def names(self):
        """Every entry name as the library lists it (lower-cased). How the
        listing ended is in listing_status: NO_ENTRY, or a status saying that
        a damaged directory was worked around (EXTRACT_FAILED, CORRUPT)."""
        lib = _lib()
        h = self._h()
        find = _ArcFindData()
        out = []
        r = lib.kvArcFindFirst(h, ctypes.byref(find))
        while r == ArcStatus.OK:
            out.append(os.fsdecode(ctypes.string_at(find.entry_name)) if find.entry_name else "")
            r = lib.kvArcFindNext(h, ctypes.byref(find))
        self.listing_status = _status(r)
        return out

    def _act(self, operation, function, name, *args):
        find = _ArcFindData()
        buffer = ctypes.create_string_buffer(_path(name))
        find.entry_name = ctypes.cast(buffer, ctypes.c_void_p)
        if not function(self._h(), ctypes.byref(find), *args):
            raise KvarcError(operation, self.path, self._handle.status, entry=name)

    def extract(self, name, directory):
        """Extracts the entry into directory under the last component of its
        name; answers the path written."""
        self._act("extract", _lib().kvArcExtract, name, _path(directory))
        last = name.replace("\\", "/").rsplit("/", 1)[-1]
        if len(last) >= 2 and last[1] == ":":
            last = last[2:]
        return os.path.join(os.fspath(directory), last)

    def extract_to(self, name, path):
        """Extracts the entry to the file path."""
        self._act("extract", _lib().kvArcExtract2File, name, _path(path))
        return os.fspath(path)

    def extract_all(self, directory, keep_paths=False):
        """Extracts every listed entry into directory (under the last
        component of its name, or with keep_paths the tree of its names made
        safe). Every entry is tried; answers {name: KvarcError or OSError} of
        those that failed."""
        failures = {}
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
                        _place(root, parts, written)
                    except (KvarcError, OSError) as e:
                        failures[name] = e
        finally:
            os.close(root)
        return failures

    def delete(self, *names):
        """Deletes each entry (queued in queued mode until flush or close)."""
        for name in names:
            self._act("delete", _lib().kvArcDelete, name)

    def replace(self, name, source):
        """Puts the contents of the file source in place of the entry's data."""
        self._act("replace", _lib().kvArcReplace, name, _path(source))

    def flush(self):
        """Carries out the queued deletions and replacements."""
        _lib().kvArcFlushHPQueues(self._h())
        if self._handle.status != ArcStatus.OK:
            raise KvarcError("flush", self.path, self._handle.status)


def _command():
    given = os.environ.get("KVARC_COMMAND")
    if given:
        return given
    try:
        beside = os.path.join(os.path.dirname(os.path.abspath(library_path())), "..", "bin", "kvarc")
        if os.path.exists(beside):
            return os.path.normpath(beside)
    except OSError:
        pass
    found = shutil.which("kvarc")
    if found:
        return found
    raise OSError("the kvarc command was not found: set KVARC_COMMAND to its path")


def scan(paths, depth=None, jobs=None, max_bytes=None, max_files=None, extract=None,
         workdir=None):
    """The items of `kvarc scan --json PATH...`, one dict per item, in the
    command's order: path, depth, kind, type, status, code, size, and where
    they apply entries, operation, limit, message, kept. Paths through the
    nesting keep bytes that are not text (os.fsencode gives them back).
    Raises KvarcError when the scan could not run."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    args = [_command(), "scan", "--json"]
    for option, value in (("--depth", depth), ("--jobs", jobs), ("--max-bytes", max_bytes),
                          ("--max-files", max_files), ("--extract", extract),
                          ("--workdir", workdir)):
        if value is not None:
            args += [option, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
    args.append("--")
    args += [os.fspath(p) for p in paths]
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        for line in process.stdout:
            yield json.loads(line.decode("utf-8", "surrogatepass"))
        error = process.stderr.read().decode("utf-8", "replace").strip()
        code = process.wait()
    if code not in (0, 1):
        raise KvarcError("scan", " ".join(os.fspath(p) for p in paths), ArcStatus.BAD_ARGUMENT,
                         detail=error or f"exit status {code}")
