#!/usr/bin/env python3
"""Prints the lifecycle of the registry against the peer for each C++ runtime
measured, Android's first: instructions per lifecycle and time at 1 and 4
threads, with the goals (at or below the peer in each).

Usage: runtimes.py LABEL=FOLDER [LABEL=FOLDER ...]

Each FOLDER may hold instructions.json (bench/instructions.py), lifecycle-1.json
and lifecycle-4.json (kelo_bench_lifecycle); what is missing is left out.
"""
import json
import os
import sys


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def main():
    rows = []
    for argument in sys.argv[1:]:
        label, folder = argument.split("=", 1)
        instructions = load(os.path.join(folder, "instructions.json"))
        if instructions:
            mine, theirs = instructions["registry"]["lifecycle"], instructions["peer"]["lifecycle"]
            rows.append((label, "instructions per lifecycle", f"{mine:.0f}", f"{theirs:.0f}", mine / theirs))
        for threads in (1, 4):
            timed = load(os.path.join(folder, f"lifecycle-{threads}.json"))
            if not timed:
                continue
            mine, theirs = timed["registry"]["median_ns"], timed["peer"]["median_ns"]
            spread = (f" ({timed['registry']['min_ns']:.0f} to {timed['registry']['max_ns']:.0f} vs "
                      f"{timed['peer']['min_ns']:.0f} to {timed['peer']['max_ns']:.0f})")
            rows.append((label, f"time per lifecycle, {threads} thread{'s' if threads > 1 else ''}, "
                         "median of 15 interleaved" + spread, f"{mine:.0f} ns", f"{theirs:.0f} ns", mine / theirs))
    print("| Runtime | Lifecycle, registry vs peer | Registry | Peer | Ratio | Goal | Met |")
    print("|---|---|---|---|---|---|---|")
    for label, what, mine, theirs, ratio in rows:
        print(f"| {label} | {what} | {mine} | {theirs} | {ratio:.2f}x | <= 1.00x | {'yes' if ratio <= 1.0 else 'NO'} |")


if __name__ == "__main__":
    main()
