#!/usr/bin/env bash
# Installs kvarc from a build directory into a prefix and uses the installed
# package as a host project would: the example host (examples/host) built
# through the CMake package (shared and static) and through pkg-config, and
# run; the installed command and man page; the installed Python package.
#   scripts/check_package.sh [build directory] [prefix]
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
         "$prefix/share/man/man1/kvarc.1" "$libdir/python3/site-packages/kvarc/__init__.py"; do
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

PYTHONPATH="$libdir/python3/site-packages" python3 - "$root/examples/sample.zip" "$prefix" <<'PY' ||
import os, sys, kvarc
archive, prefix = sys.argv[1], sys.argv[2]
assert kvarc.library_path().startswith(prefix), kvarc.library_path()
assert kvarc.detect(archive) == (True, kvarc.ArcType.ZIP, kvarc.ArcStatus.OK)
with kvarc.Archive(archive) as a:
    assert "docs/guide.txt" in a.names()
assert any(i["path"].endswith("//readme.txt") for i in kvarc.scan(archive))
PY
  fail "the installed Python package does not work"
echo "installed Python package: ok"
