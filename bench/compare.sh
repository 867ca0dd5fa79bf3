#!/usr/bin/env bash
# kvarc against the best tool for each job, in one markdown table on
# standard output: inflate in memory and extract-to of a deflated member
# against libdeflate, deflate level 9 against libdeflate-gzip -9 (sizes
# against zlib -9), MSZIP against gcab, Quantum against 7z, ZIP delete
# against zip -d (60 000 members, and 100 000 with the ZIP64 end record),
# stored extraction against cat, list and extract-all of 100 000 ZIP and LHA
# members and a 60 000-file cabinet against 7z (time and peak memory), and
# kvarc scan with 1, 4 and all jobs. bench/compare.py says how each row is
# measured. The peers are installed where missing (apt-get, as root), kvarc
# is built here (Release, with the benchmark programs) in build-compare/.
# --quick takes smaller inputs and fewer runs (under two minutes once
# built); --chart PNG also draws time per member against the member count
# (bench/member_chart.py).
#   bench/compare.sh [--quick] [--chart PNG]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=()
chart=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=(--quick) ;;
    --chart) chart=$(realpath -m "$2"); shift ;;
    *) echo "usage: bench/compare.sh [--quick] [--chart PNG]" >&2; exit 2 ;;
  esac
  shift
done

# The peers, and what builds kvarc's benchmark programs.
need=()
command -v libdeflate-gzip >/dev/null || need+=(libdeflate-tools)
[ -e /usr/include/libdeflate.h ] || need+=(libdeflate-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -e /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v gcab >/dev/null || need+=(gcab)
command -v 7z >/dev/null || need+=(p7zip-full)
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
command -v lha >/dev/null || need+=(jlha-utils)
command -v lhasa >/dev/null || need+=(lhasa)
command -v cabextract >/dev/null || need+=(cabextract)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v mscompress >/dev/null || need+=(mscompress)
command -v uuencode >/dev/null || need+=(sharutils)
[ -x /usr/bin/time ] || need+=(time)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
[ -n "$chart" ] && ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null && need+=(python3-matplotlib)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs ${need[*]} (run as root to install them)" >&2; exit 1; }
  echo "installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=$root/build-compare
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVARC_BENCH=ON >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null

data=()
[ -n "$chart" ] && data=(--chart-data "$build/member_times.json")
python3 "$root/bench/compare.py" "$build" "${quick[@]}" "${data[@]}"
if [ -n "$chart" ]; then
  /usr/bin/python3 "$root/bench/member_chart.py" "$build/member_times.json" "$chart"
  echo "chart: $chart" >&2
fi
