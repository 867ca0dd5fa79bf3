#!/usr/bin/env python3
"""Time per member against the member count, from the member times that
bench/compare.py writes (--chart-data): list and extract-all of ZIP, LHA and
cabinet archives, kvarc and 7z, one panel per operation, log-log.

  member_chart.py MEMBER_TIMES.json OUT.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

data = json.load(open(sys.argv[1]))
names = {"zip": "ZIP", "lha": "LHA", "cab": "cabinet"}
colours = {"zip": "tab:blue", "lha": "tab:green", "cab": "tab:red"}
fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True)
for ax, op in zip(axes, ("list", "extract-all")):
    for fmt in names:
        points = sorted((d["members"], d[op]) for d in data if d["format"] == fmt)
        if not points:
            continue
        n = [p[0] for p in points]
        for tool, style in (("kvarc", "-o"), ("7z", "--s")):
            ax.plot(n, [p[tool] / m * 1e6 for m, p in points], style, color=colours[fmt],
                    label=f"{names[fmt]}, {tool}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("members in the archive")
    ax.set_title(f"{op} (whole process)")
    ax.grid(True, which="both", alpha=0.3)
axes[0].set_ylabel("µs per member (median)")
axes[1].legend(fontsize=8)
fig.suptitle("kvarc and 7z: time per member against the member count")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
