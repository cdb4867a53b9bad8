#!/usr/bin/env python3
"""Draws the scaling pictures from Google Benchmark JSON output (medians).

Usage: plot.py CORE_JSON OUT_DIR [TITLE_NOTE]
Writes OUT_DIR/lifecycle-threads.png and OUT_DIR/teardown-growth.png.
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def medians(path):
    with open(path) as f:
        rows = {}
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name", "median") == "median":
                rows[b.get("run_name", b["name"])] = b
        return rows


def ns_per_item(row):
    return 1e9 / row["items_per_second"]


def draw(path, xs, series, xlabel, ylabel, title, log_x=False):
    """series: (label, style, [y per x]) for each line."""
    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
    for label, style, ys in series:
        ax.plot(xs, ys, style, label=label)
    if log_x:
        ax.set_xscale("log")
    else:
        ax.set_xticks(xs)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_ylim(bottom=0)
    ax.set_title(title, fontsize=10)
    ax.grid(True, alpha=0.3, which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    rows = medians(sys.argv[1])
    out = sys.argv[2]
    note = f"\n{sys.argv[3]}" if len(sys.argv) > 3 else ""
    os.makedirs(out, exist_ok=True)

    threads = [1, 2, 4, 8]
    lifecycle = [(label, style, [ns_per_item(rows[f"{prefix}/real_time/threads:{t}"]) for t in threads])
                 for prefix, label, style in (
                     ("Contention_Registry", "libkelo registry", "o-"),
                     ("Contention_Peer", "hand-written peer registry", "s--"),
                     ("Contention_MutexFloor", "one-mutex floor", "^:"),
                     ("Contention_BarePromise", "bare promise (no registry)", "d-."))]
    draw(os.path.join(out, "lifecycle-threads.png"), threads, lifecycle,
         "threads (disjoint ids, one shared registry)", "wall time per lifecycle, all threads (ns)",
         "Sync point lifecycle under contention" + note)

    sizes = [1000, 10000, 100000, 1000000]
    growth = [(label, style, [ns_per_item(rows[f"{name}/{n}"]) for n in sizes])
              for name, label, style in (("Growth_DestoryAll", "registry destoryAll", "o-"),
                                         ("Growth_PeerEndAll", "peer end-all", "s--"),
                                         ("Growth_Dump", "registry dump()", "^-"),
                                         ("Growth_PeerShow", "peer show", "d--"))]
    # destoryAll logs the dump first, built once for each sink; the peer logs nothing.
    growth.append(("registry destoryAll less its two dumps", "o:",
                   [ns_per_item(rows[f"Growth_DestoryAll/{n}"]) - 2 * ns_per_item(rows[f"Growth_Dump/{n}"])
                    for n in sizes]))
    draw(os.path.join(out, "teardown-growth.png"), sizes, growth, "entries in the registry",
         "time per entry (ns)", "Teardown and dump per entry" + note, log_x=True)
    print(f"pictures: {out}/lifecycle-threads.png {out}/teardown-growth.png")


if __name__ == "__main__":
    main()
