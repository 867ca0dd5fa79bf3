#!/usr/bin/env bash
# Builds kvarc and runs it on the sample files in examples/: the type of each,
# its entries, and every entry extracted into a scratch directory.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-demo}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKVARC_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null || exit 1
kvarc="$build/kvarc"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for sample in "$root"/examples/sample.*; do
  name=$(basename "$sample")
  echo "== $name"
  echo "type: $("$kvarc" type "$sample")"
  echo "entries:"
  "$kvarc" list "$sample" | sed 's/^/  /'
  mkdir -p "$out/$name"
  if "$kvarc" extract-all "$sample" "$out/$name"; then
    echo "extracted:"
    (cd "$out/$name" && find . -type f -printf '  %P (%s bytes)\n' | sort)
  fi
done
