#!/usr/bin/env bash
# Cross-builds kvarc.dll, kvarc.exe and the Windows tests for 32-bit Windows
# (mingw-w64) and runs the tests under wine; run as root, the tests run as an
# unprivileged user (nobody), so that the read-only attribute binds them.
#   scripts/test-win32.sh                    build in build-win32/
#   BUILD_DIR=build-x REFERENCE_TRANSCRIPT=build/transcript.txt scripts/test-win32.sh
# REFERENCE_TRANSCRIPT names the Linux build's transcript (kvarc_transcript),
# which the DLL's must then equal. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-win32}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DKVARC_WERROR=ON -DKVARC_REFERENCE_TRANSCRIPT="${REFERENCE_TRANSCRIPT:-}" "$@" >/dev/null
cmake --build "$build" -j"$jobs"

# The export table: exactly the fourteen functions, undecorated.
exported=$(i686-w64-mingw32-objdump -p "$build/kvarc.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^[[:space:]]*\[ *[0-9]+\] ' | awk '{print $NF}' | sort)
expected=$(printf '%s\n' kvArcCloseArch kvArcDelete kvArcExtract kvArcExtract2File kvArcFindFirst \
  kvArcFindNext kvArcFlushHPQueues kvArcGetCompStatus kvArcGetTypeInfo kvArcGetTypeInfoEx kvArcOpenArch \
  kvArcReplace kvArcSetWorkSpace kvArcUseHPQueues | sort)
if [ "$exported" != "$expected" ]; then
  echo "kvarc.dll exports:"; echo "$exported"; echo "instead of:"; echo "$expected"
  exit 1
fi
echo "kvarc.dll exports exactly the fourteen functions, undecorated"
# Linked -static: the DLL and the command need no compiler run-time DLL.
for binary in "$build/kvarc.dll" "$build/kvarc.exe"; do
  imported=$(i686-w64-mingw32-objdump -p "$binary" | awk '/DLL Name:/ {print tolower($3)}')
  for dll in $imported; do
    case $dll in
      kernel32.dll | user32.dll | lz32.dll | msvcrt.dll | kvarc.dll) ;;
      *) echo "$binary needs $dll"; exit 1 ;;
    esac
  done
done

# Wine: the prefix in the build tree, owned by whoever runs the tests.
prefix=$build/wineprefix
as_runner=()
if [ "$(id -u)" = 0 ]; then
  as_runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  mkdir -p "$prefix" "$build/Testing"
  chown -R 65534:65534 "$prefix" "$build/Testing"
  [ -n "${REFERENCE_TRANSCRIPT:-}" ] && chmod a+r "$REFERENCE_TRANSCRIPT"
fi
wine_env=(env HOME="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
stop_wine() { "${as_runner[@]}" "${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# One persistent wine server for every test, started and warmed up first
# (the first start makes the prefix; without the warm-up the first test can
# hang on ctest's pipes), stopped at the end.
"${as_runner[@]}" "${wine_env[@]}" wineserver -p </dev/null >/dev/null 2>&1
"${as_runner[@]}" "${wine_env[@]}" wine wineboot -i </dev/null >"$build/wine-warmup.log" 2>&1
"${as_runner[@]}" "${wine_env[@]}" wine cmd /c exit </dev/null >>"$build/wine-warmup.log" 2>&1
"${as_runner[@]}" "${wine_env[@]}" ctest --test-dir "$build" --output-on-failure -j"$jobs"
