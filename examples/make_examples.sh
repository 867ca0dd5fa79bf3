#!/usr/bin/env bash
# Makes the sample files of scripts/demo.sh with real tools: zip, gcab, lha
# (jlha-utils), mscompress, uuencode (sharutils).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC
cat > readme.txt <<'TXT'
kvarc sample archive.
These files were packed by the archivers named in examples/make_examples.sh.
TXT
seq 1 2000 | sed 's/^/line /' > numbers.txt
mkdir docs && printf 'A file in a folder.\n' > docs/guide.txt
touch -t 202401021530.24 readme.txt numbers.txt docs/guide.txt docs
rm -f "$here"/sample.*
zip -q -X -9 -r -D "$here/sample.zip" readme.txt numbers.txt docs  # no directory entries
gcab -c -n "$here/sample.cab" readme.txt numbers.txt
lha aq "$here/sample.lzh" readme.txt numbers.txt
cp numbers.txt sample.txt && mscompress sample.txt && mv sample.txt_ "$here/sample.txt_"
uuencode numbers.txt numbers.txt > "$here/sample.uue"
ls -l "$here"
