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


def main():
    rows = medians(sys.argv[1])
    out = sys.argv[2]
    note = sys.argv[3] if len(sys.argv) > 3 else ""
    os.makedirs(out, exist_ok=True)

    threads = [1, 2, 4, 8]
    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
    for prefix, label, style in (("Contention_Registry", "libkelo registry", "o-"),
                                 ("Contention_Peer", "hand-written peer registry", "s--"),
                                 ("Contention_MutexFloor", "one-mutex floor", "^:"),
                                 ("Contention_BarePromise", "bare promise (no registry)", "d-.")):
        per = [1e9 / rows[f"{prefix}/real_time/threads:{t}"]["items_per_second"] for t in threads]
        ax.plot(threads, per, style, label=label)
    ax.set_xlabel("threads (disjoint ids, one shared registry)")
    ax.set_ylabel("wall time per lifecycle, all threads (ns)")
    ax.set_xticks(threads)
    ax.set_ylim(bottom=0)
    ax.set_title("Sync point lifecycle under contention" + (f"\n{note}" if note else ""), fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "lifecycle-threads.png"))
    plt.close(fig)

    sizes = [1000, 10000, 100000, 1000000]
    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
    for name, label, style in (("Growth_DestoryAll", "registry destoryAll", "o-"),
                               ("Growth_PeerEndAll", "peer end-all", "s--"),
                               ("Growth_Show", "registry show()", "^-"),
                               ("Growth_PeerShow", "peer show", "d--")):
        per = [1e9 / rows[f"{name}/{n}"]["items_per_second"] for n in sizes]
        ax.plot(sizes, per, style, label=label)
    # destoryAll logs the dump first, built once for each sink; the peer logs nothing.
    rest = [1e9 / rows[f"Growth_DestoryAll/{n}"]["items_per_second"]
            - 2e9 / rows[f"Growth_Show/{n}"]["items_per_second"] for n in sizes]
    ax.plot(sizes, rest, "o:", label="registry destoryAll less its two dumps")
    ax.set_xscale("log")
    ax.set_xlabel("entries in the registry")
    ax.set_ylabel("time per entry (ns)")
    ax.set_ylim(bottom=0)
    ax.set_title("Teardown and dump per entry" + (f"\n{note}" if note else ""), fontsize=10)
    ax.grid(True, alpha=0.3, which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "teardown-growth.png"))
    plt.close(fig)
    print(f"pictures: {out}/lifecycle-threads.png {out}/teardown-growth.png")


if __name__ == "__main__":
    main()
