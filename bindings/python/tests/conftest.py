"""Shared pieces of the Python package's tests.

  KVARC_LIBRARY=build python3 -m pytest bindings/python/tests

run them against a build of the library with the package that Python
finds (installed, or named by PYTHONPATH), else the package of this tree. KVARC_FIXTURES
(default tests/fixtures) and KVARC_HEADER (default include/kvarc.h) are taken
from the source tree otherwise; KVARC_COMMAND names the kvarc command where it
does not lie beside the library.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
try:
    import kvarc  # an installed package, or the one PYTHONPATH names
except ImportError:  # else this tree's
    sys.path.insert(0, str(ROOT / "bindings" / "python"))
    import kvarc
FIXTURES = Path(os.environ.get("KVARC_FIXTURES", ROOT / "tests" / "fixtures"))
HEADER = Path(os.environ.get("KVARC_HEADER", ROOT / "include" / "kvarc.h"))


def pytest_report_header(config):
    return [f"kvarc package: {Path(kvarc.__file__).parent}", f"kvarc library: {kvarc.library_path()}"]


def fixture(name: str) -> Path:
    return FIXTURES / name


def copy_of(name: str, directory: Path) -> Path:
    """A copy to change (and to open writable: another process that holds the
    fixture open makes it read-only)."""
    target = directory / Path(name).name
    shutil.copy(fixture(name), target)
    return target


def run_python(code: str, *args: str, env=None, unprivileged=False) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter that imports this kvarc package.
    unprivileged: as a process the file permissions bind even when the tests
    run as root (root without the capabilities that override them)."""
    environment = dict(os.environ if env is None else env)
    environment["PYTHONPATH"] = str(Path(kvarc.__file__).parent.parent)
    command = [sys.executable, "-c", code, *args]
    if unprivileged and os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("setpriv (util-linux) is needed to take root's file capabilities away")
        command = [setpriv, "--bounding-set", "-dac_override,-dac_read_search", *command]
    return subprocess.run(command, env=environment, capture_output=True, text=True)
