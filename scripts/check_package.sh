#!/usr/bin/env bash
# Installs kvarc from a build directory into a prefix and uses the installed
# package as a host project would: the example host (examples/host) built
# through the CMake package (shared and static) and through pkg-config, and
# run; the installed command and man page; the installed Python package.
#   scripts/check_package.sh [build directory] [prefix]
# The Python package's tests need pytest, and its installation into a venv
# (pip install --no-build-isolation --no-index) an interpreter with
# setuptools and wheel: Debian's python3-pytest, python3-venv,
# python3-setuptools and python3-wheel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
prefix=$(realpath -m "${2:-$build/prefix}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name kvarc.pc -path '*/pkgconfig/*' | head -1)")/..
libdir=$(realpath "$libdir")
for f in "$libdir/libkvarc.so" "$libdir/libkvarc.a" "$libdir/cmake/kvarc/kvarcConfig.cmake" \
         "$libdir/pkgconfig/kvarc.pc" "$prefix/include/kvarc.h" "$prefix/bin/kvarc" \
         "$prefix/share/man/man1/kvarc.1"; do
  [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
grep -q '^\.TH KVARC 1' "$prefix/share/man/man1/kvarc.1" || fail "kvarc.1 is not a man page"

# The host on a ZIP archive (an entry found and replaced in a copy) and on a
# cabinet (read-only: found, not replaced).
run_host() {  # run_host HOST
  local out="$work/out"
  rm -rf "$out" && mkdir "$out"
  "$1" "$root/examples/sample.zip" "$out" folder | grep -q 'clean after the replacement' ||
    fail "$1 did not replace the entry"
  rm -rf "$out" && mkdir "$out"
  "$1" "$root/examples/sample.cab" "$out" line | grep -q 'read-only archive' ||
    fail "$1 changed a read-only archive"
}

for static in OFF ON; do
  cmake -S "$root/examples/host" -B "$work/cmake-$static" -DCMAKE_PREFIX_PATH="$prefix" \
    -DKVARC_HOST_STATIC=$static >/dev/null
  cmake --build "$work/cmake-$static" >/dev/null
  run_host "$work/cmake-$static/host"
  echo "example host through the CMake package ($([ $static = ON ] && echo static || echo shared)): ok"
done
if [ -n "$(readelf -d "$work/cmake-ON/host" | grep NEEDED | grep kvarc || true)" ]; then
  fail "the static host needs the shared library"
fi

mkdir "$work/pc"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$work/pc" -f "$root/examples/host/Makefile" \
  VPATH="$root/examples/host" host
LD_LIBRARY_PATH="$libdir" run_host "$work/pc/host"
echo "example host through pkg-config: ok"

"$prefix/bin/kvarc" --version | grep -q '^kvarc ' || fail "the installed command does not run"
"$prefix/bin/kvarc" scan --json "$root/examples/sample.zip" | grep -q '"path":".*sample.zip//docs/guide.txt"' ||
  fail "the installed command does not scan"
echo "installed command: ok"

# The Python package's tests against a package: the header lines say which
# package and library they used.
run_pytest() {  # run_pytest PYTHON PACKAGE LIBRARY [VAR=VALUE...]
  local python=$1 package=$2 library=$3 out="$work/pytest.out"
  shift 3
  (cd "$work" && env "$@" PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -p no:cacheprovider -ra \
     "$root/bindings/python/tests") >"$out" 2>&1 || { cat "$out"; fail "the Python tests failed with $package"; }
  grep -qxF "kvarc package: $package" "$out" && grep -qxF "kvarc library: $library" "$out" ||
    { head -5 "$out"; fail "the Python tests did not use $package with $library"; }
  tail -1 "$out"
}

# The first python3 (the build's, then those on PATH) that has the modules.
first_python() {  # first_python MODULE...
  local candidate modules
  modules=$(IFS=,; echo "$*")
  for candidate in "$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")" $(type -ap python3); do
    if [ -n "$candidate" ] && "$candidate" -c "import $modules" 2>/dev/null; then
      echo "$candidate" && return
    fi
  done
  fail "no python3 with $modules (Debian: python3-pytest python3-venv python3-setuptools python3-wheel)"
}

# Installed with the library: found from the prefix's site directory, and
# finding its library unaided.
site=$(dirname "$(find "$prefix" -path '*-packages/kvarc/__init__.py' | head -1)")
[ "$site" != . ] || fail "not installed: the Python package"
run_pytest "$(first_python pytest)" "$site" "$libdir/libkvarc.so.0" -u KVARC_LIBRARY -u KVARC_COMMAND \
  PYTHONPATH="$(dirname "$site")"
echo "installed Python package: ok"

# Installed by pip into a venv, without a package index: a python3 with
# setuptools and wheel lends them (and pytest) to the venv.
"$(first_python ensurepip venv setuptools wheel pytest)" -m venv --system-site-packages "$work/venv"
cp -r "$root/bindings/python" "$work/source"  # pip builds in the tree it is given
"$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/source" >"$work/pip.out" 2>&1 ||
  { cat "$work/pip.out"; fail "pip could not install bindings/python"; }
venv_site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
run_pytest "$work/venv/bin/python" "$venv_site/kvarc" "$libdir/libkvarc.so.0" -u KVARC_COMMAND -u PYTHONPATH \
  KVARC_LIBRARY="$libdir"
echo "Python package installed by pip into a venv: ok"
