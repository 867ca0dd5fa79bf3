"""Where the package takes the shared library from, in order: KVARC_LIBRARY
(a file or a directory), the library recorded at installation, a source
tree's build/ directory, the system's loader."""
import os
import shutil
from pathlib import Path

import kvarc
from conftest import run_python

LIBRARY = Path(kvarc.library_path()).resolve()
PACKAGE = Path(kvarc.__file__).parent
# The library_path(), then (where it is a path) the library loaded and called.
ASK = """import os, kvarc
path = kvarc.library_path()
print(path, kvarc.detect(kvarc.__file__).status.name if os.path.isabs(path) else "")"""


def package_copy(root: Path, installed: bool) -> Path:
    """A copy of the package in a source tree's layout at root
    (bindings/python/kvarc, include/kvarc.h, the library in build/), and
    optionally with the library's place recorded as cmake --install does."""
    package = root / "bindings" / "python" / "kvarc"
    shutil.copytree(PACKAGE, package, ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    (root / "include").mkdir()
    (root / "include" / "kvarc.h").write_text("")
    (root / "build").mkdir()
    os.symlink(LIBRARY, root / "build" / "libkvarc.so.0")
    if installed:
        (root / "lib").mkdir()
        os.symlink(LIBRARY, root / "lib" / "libkvarc.so.0")
        (package / "_installed.py").write_text('LIBRARY = "../../../lib/libkvarc.so.0"\n')
    return package


def ask(package: Path, library=None):
    env = {k: v for k, v in os.environ.items() if k != "KVARC_LIBRARY"}
    if library is not None:
        env["KVARC_LIBRARY"] = str(library)
    code = f"import sys; sys.path.insert(0, {str(package.parent)!r})\n" + ASK
    done = run_python(code, env=env)
    return done.returncode, done.stdout.split(), done.stderr


def test_the_order_the_library_is_looked_for_in(tmp_path):
    installed = package_copy(tmp_path / "installed", installed=True)
    tree = package_copy(tmp_path / "tree", installed=False)
    elsewhere = tmp_path / "elsewhere" / "kvarc"
    shutil.copytree(PACKAGE, elsewhere, ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    cases = [  # (package, KVARC_LIBRARY, the library_path() expected)
        (installed, LIBRARY, str(LIBRARY)),
        (installed, LIBRARY.parent, str(LIBRARY.parent / "libkvarc.so.0")),
        (installed, None, str(tmp_path / "installed" / "lib" / "libkvarc.so.0")),
        (tree, None, str(tmp_path / "tree" / "build" / "libkvarc.so.0")),
        (elsewhere, None, "libkvarc.so.0"),
    ]
    for package, library, expected in cases:
        code, out, err = ask(package, library)
        assert code == 0, err
        assert out[0] == expected, (package, library)
        if os.path.isabs(expected):
            assert out[1] == "FILE_ERROR"  # loaded and called: a .py file is no archive


def test_a_kvarc_library_that_names_nothing_usable(tmp_path):
    for library in (tmp_path / "missing.so", tmp_path):
        code, out, err = ask(PACKAGE, library)
        assert code != 0
        assert "FileNotFoundError" in err and "KVARC_LIBRARY" in err and str(library) in err
