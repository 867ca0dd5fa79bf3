#!/usr/bin/env bash
# Builds kvarc and runs it on the sample files in examples/: the type of each,
# its entries, and every entry extracted into a directory that is kept for a
# look afterwards (DEMO_OUT, else a fresh directory in the temporary one).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-demo}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKVARC_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null || exit 1
kvarc="$build/kvarc"
if [ -n "${DEMO_OUT:-}" ]; then
  out=$DEMO_OUT
  mkdir -p "$out" || exit 1
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/kvarc-demo.XXXXXX") || exit 1
fi

# What the status of a detection says (kvarc.h, ArcStatus).
detection_meaning() {
  case $1 in
    0) echo "a supported archive that can be changed" ;;
    17) echo "a supported archive, opened read-only: it cannot be written" ;;
    18) echo "a supported archive of a type that is always opened read-only" ;;
    19) echo "a supported archive, opened read-only: write access was denied" ;;
    *) echo "not a supported archive" ;;
  esac
}

for sample in "$root"/examples/sample.*; do
  name=$(basename "$sample")
  echo "== $name"
  read -r type status kind <<<"$("$kvarc" type "$sample")"
  echo "type: $kind (ArcType $type), status $status: $(detection_meaning "$status")"
  echo "entries:"
  "$kvarc" list "$sample" | sed 's/^/  /'
  mkdir -p "$out/$name"
  if "$kvarc" extract-all "$sample" "$out/$name"; then
    echo "extracted into $out/$name:"
    (cd "$out/$name" && find . -type f -printf '  %P (%s bytes)\n' | sort)
  fi
done
echo
echo "The extracted files are in $out (remove it with: rm -r '$out')."
