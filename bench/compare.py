#!/usr/bin/env python3
"""kvarc against the best tool for each job, one markdown table (run it
through bench/compare.sh, which installs the peers and builds kvarc).

  compare.py BUILD_DIR [--quick] [--chart-data FILE.json]

Rows that another script of bench/ measures come from that script (its
table parsed): inflate_memory_bench.sh, inflate_extract_bench.sh,
encoders_bench.sh, quantum_bench.sh, zip_rewrite_bench.sh, scan_bench.sh;
list and extract-all of many members against 7z are measured here. Every row runs kvarc and its peer
in turns (kvarc, peer, kvarc, ...), whole processes unless marked, each under
GNU time for its peak resident size; the table gives the medians, the ratio
kvarc/peer (below 1: kvarc is faster or smaller) and the largest peak
resident size of the runs where measured here. The inputs are made here or
by the scripts, the same bytes on every run of the same machine.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_inputs  # noqa: E402

args = sys.argv[1:]
quick = "--quick" in args
chart_data = args[args.index("--chart-data") + 1] if "--chart-data" in args else None
build = os.path.abspath(args[0])
kvarc = os.path.join(build, "kvarc")
runs = 3 if quick else 7
work = tempfile.mkdtemp(prefix="kvarc-compare.")
rows = []  # (workload, kvarc, peer name, peer, ratio, peak kvarc, peak peer)


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def script(name, *a, env=None):
    """The standard output of another bench/ script."""
    log("running", name, *a)
    e = dict(os.environ, **(env or {}))
    return subprocess.run([os.path.join(HERE, name), *a], check=True, stdout=subprocess.PIPE,
                          text=True, env=e).stdout


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def mib(kib):
    return f"{kib / 1024:.1f} MiB" if kib else "–"


def once(cmd, cwd, prepare):
    if prepare:
        prepare()
    peak = os.path.join(work, "peak.txt")
    t = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return t, int(open(peak).read().split()[-1])


def turns(cmds, cwd, prepare=None, n=None):
    """Median wall time and largest peak (KiB) of each command, in turns
    (prepare: what runs before each command, or a list of one per command)."""
    times = [[] for _ in cmds]
    peaks = [0 for _ in cmds]
    for _ in range(n or runs):
        for i, c in enumerate(cmds):
            t, m = once(c, cwd, prepare[i] if isinstance(prepare, list) else prepare)
            times[i].append(t)
            peaks[i] = max(peaks[i], m)
    return [statistics.median(t) for t in times], peaks


def fresh(d):
    def prepare():
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    return prepare


def add(workload, k, peer, p, pk=0, pp=0, unit=ms):
    rows.append((workload, unit(k), peer, unit(p), f"{k / p:.2f}", mib(pk), mib(pp)))


def note(workload, text):
    rows.append((workload, text, "", "", "–", "–", "–"))


# --- Inflate in memory (bench/inflate_bench through inflate_memory_bench.sh).
def inflate_memory():
    out = script("inflate_memory_bench.sh", str(1 if quick else runs),
                 "kvarc=" + os.path.join(build, "bench", "inflate_bench"))
    for line in out.splitlines():
        c = cells(line)
        if re.match(r"(text|binary) \(", c[0]):
            data = c[0].split()[0]
            peer_mbs, k_mbs, ratio = c[1], c[2], c[3]
            rows.append((f"inflate in memory, {data} (zlib -6 streams; throughput, ratio of times)",
                         k_mbs, "libdeflate", peer_mbs, ratio, "–", "–"))


# --- Extract-to of one large deflated member (inflate_extract_bench.sh).
def inflate_extract():
    size = 16 if quick else 96
    out = script("inflate_extract_bench.sh", str(runs), "kvarc=" + kvarc, env={"MIB": str(size)})
    for line in out.splitlines():
        c = cells(line)
        if re.match(r"\d+ MiB (text|binary)", c[0]):
            what = " ".join(c[0].split()[:3])
            rows.append((f"extract-to of one {what} deflated member", c[2], "libdeflate-gunzip",
                         c[1], c[3], "–", "–"))


# --- Deflate level 9 (kvarc replace), MSZIP (kvarc mkcab) and lh5 (kvarc
# replace) of binary, text and incompressible inputs (encoders_bench.sh).
def encoders():
    size = 4 if quick else 32
    out = script("encoders_bench.sh", kvarc, str(runs), str(size))

    def count(b):
        return f"{int(b):,} B".replace(",", " ")
    for line in out.splitlines():
        c = cells(line)
        if len(c) != 9 or not re.match(r"(deflate|MSZIP|lh5)", c[0]):
            continue
        what, data, k, peer, p, ratio, kb, pb, other = c
        rows.append((f"{what}, {size} MiB {data}", ms(float(k)), peer, ms(float(p)), ratio, "–", "–"))
        rows.append((f"{what}, {size} MiB {data}: size", count(kb), peer, count(pb),
                     f"{int(kb) / int(pb):.3f}", "–", "–"))
        z = re.match(r"zlib -9 (\d+) bytes", other)
        if z:
            rows.append((f"{what}, {size} MiB {data}: size", count(kb), "zlib -9", count(z.group(1)),
                         f"{int(kb) / int(z.group(1)):.3f}", "–", "–"))


# --- Quantum (bench/quantum_bench.sh, where this tree has it).
def quantum():
    if not (os.path.exists(os.path.join(HERE, "quantum_bench.sh"))
            and os.path.exists(os.path.join(build, "bench", "quantum_encode"))):
        note("Quantum, 40 MiB cabinets", "not measured: this tree has no bench/quantum_bench.sh")
        return
    size = 8 if quick else 40
    out = script("quantum_bench.sh", build, str(runs), str(size))
    got = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 5 and f[1] in ("kvarc", "7z") and f[2].endswith("s"):
            got[(f[0], f[1])] = (float(f[2][:-1]), int(f[3]))
    for cab in sorted({c for c, _ in got}):
        (k, pk), (p, pp) = got[(cab, "kvarc")], got[(cab, "7z")]
        add(f"Quantum, {size} MiB cabinet of {cab}, extract-all", k, "7z x", p, pk, pp)


# --- ZIP delete and replace, stored extraction (zip_rewrite_bench.sh).
def zip_rewrite():
    members, members64, stored = (31000, 66000, 64) if quick else (60000, 100000, 256)
    out = script("zip_rewrite_bench.sh", kvarc, str(runs), str(members), str(members64), str(stored))
    for line in out.splitlines():
        c = cells(line)
        if len(c) == 5 and c[1].endswith(" ms"):
            rows.append((c[0], c[1], c[2], c[3], c[4], "–", "–"))


# --- Members: list and extract-all of ZIP, LHA and cabinets, against 7z.
def members():
    counts = [1000, 10000] if quick else [1000, 10000, 100000]
    chart = []
    for fmt in ("zip", "lha", "cab"):
        for n in counts:
            if fmt == "cab":
                n = min(n, 60000)  # a cabinet holds at most 65 535 files
            d = os.path.join(work, f"members.{fmt}.{n}")
            files = os.path.join(d, "files")
            bench_inputs.member_files(n, files)
            names = sorted(os.listdir(files))
            a = os.path.join(d, "a." + {"zip": "zip", "lha": "lzh", "cab": "cab"}[fmt])
            log(f"making a {fmt} archive of {n} members")
            if fmt == "zip":
                bench_inputs.zip_members(n, a)
            elif fmt == "lha":
                subprocess.run(["xargs", "lha", "aq", a], cwd=files, input="\n".join(names), text=True,
                               check=True, stdout=subprocess.DEVNULL)
            else:
                subprocess.run(["gcab", "-c", "-z", a] + names, cwd=files, check=True)
            out = os.path.join(d, "out")
            # kvarc must write what 7z writes.
            fresh(out)()
            subprocess.run([kvarc, "extract-all", a, out], check=True, stdout=subprocess.DEVNULL)
            shutil.move(out, out + ".kvarc")
            fresh(out)()
            subprocess.run(["7z", "x", "-y", "-bso0", "-bsp0", "-o" + out, a], check=True)
            if subprocess.run(["diff", "-r", "-q", out, out + ".kvarc"], stdout=subprocess.DEVNULL).returncode:
                sys.exit(f"kvarc and 7z disagree on {a}")
            shutil.rmtree(out + ".kvarc")
            (kl, pl), (kml, pml) = turns([[kvarc, "list", a], ["7z", "l", a]], d)
            (kx, px), (kmx, pmx) = turns([[kvarc, "extract-all", a, out],
                                          ["7z", "x", "-y", "-bso0", "-bsp0", "-o" + out, a]], d, fresh(out))
            chart.append({"format": fmt, "members": n, "list": {"kvarc": kl, "7z": pl},
                          "extract-all": {"kvarc": kx, "7z": px},
                          "peak": {"kvarc": kmx, "7z": pmx}})
            if n == max(min(c, 60000) if fmt == "cab" else c for c in counts):
                what = {"zip": "ZIP members", "lha": "LHA members", "cab": "files of one cabinet"}[fmt]
                per = lambda t: f"{ms(t)} ({t / n * 1e6:.1f} µs each)"  # noqa: E731
                count = f"{n:,}".replace(",", " ")
                rows.append((f"extract-all of {count} {what}", per(kx), "7z x", per(px),
                             f"{kx / px:.2f}", mib(kmx), mib(pmx)))
                rows.append((f"peak RSS of extract-all, {count} {what}", mib(kmx), "7z x",
                             mib(pmx), f"{kmx / pmx:.2f}", mib(kmx), mib(pmx)))
                rows.append((f"list of {count} {what}", per(kl), "7z l", per(pl),
                             f"{kl / pl:.2f}", mib(kml), mib(pml)))
            shutil.rmtree(d)
    if chart_data:
        json.dump(chart, open(chart_data, "w"), indent=1)


# --- kvarc scan with 1, 4 and all jobs (scan_bench.sh).
def scan():
    per_kind = 20 if quick else 334  # six archives per step: 2 004 in the full form
    out = script("scan_bench.sh", kvarc, str(runs), str(per_kind))
    for line in out.splitlines():
        f = line.split()
        if len(f) == 7 and f[0].isdigit():
            jobs, t, speedup, _, p, p_speedup, ratio = f
            rows.append((f"`kvarc scan --jobs {jobs}` of {per_kind * 6:,} archives ({speedup}× over 1 job; "
                         f"7z {p_speedup}×)".replace(",", " "), ms(float(t)), f"7z t, xargs -P {jobs}",
                         ms(float(p)), ratio, "–", "–"))


try:
    for part in (inflate_memory, inflate_extract, encoders, quantum, zip_rewrite, members, scan):
        part()
finally:
    shutil.rmtree(work, ignore_errors=True)

form = ("--quick: smaller inputs, 3 interleaved runs, 1 round in memory; not figures to quote"
        if quick else f"median of {runs} interleaved runs")
print(f"### kvarc against its peers ({form})")
print()
print("| workload | kvarc median | peer | peer median | kvarc/peer | peak RSS kvarc | peak RSS peer |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
