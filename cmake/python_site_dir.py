"""Prints where a Python package goes under the installation prefix given,
relative to it, for the interpreter that runs this: the first site directory
the interpreter searches that lies in PREFIX/lib... (Debian's python3 searches
/usr/lib/python3/dist-packages and /usr/local/lib/python3.X/dist-packages, a
venv its own), else the interpreter's purelib path for the prefix, which the
interpreter finds only through PYTHONPATH.

    python3 cmake/python_site_dir.py PREFIX
"""
import os
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
searched = [sysconfig.get_path("purelib")] + [
    p for p in sys.path if os.path.basename(p) in ("site-packages", "dist-packages")]
for path in searched:
    relative = os.path.relpath(os.path.realpath(path), prefix)
    if relative.split(os.sep)[0].startswith("lib"):
        break
else:
    scheme = "posix_prefix" if "posix_prefix" in sysconfig.get_scheme_names() else None
    path = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
    relative = os.path.relpath(path, prefix)
print(relative.replace(os.sep, "/"))
