#!/usr/bin/env python3
"""Counts instructions per operation under callgrind, for the registry and the
peer of the same build (kelo_bench_instructions, bench/InstructionCount.cpp).

Usage: instructions.py PROGRAM OUT_JSON

Each figure is a difference of two run lengths, so that start-up does not
count: for the lifecycle, (I(n2) - I(n1)) / (n2 - n1); for the operations on
filled registries, the same over I(operation) - I(fill), so that making the
entries does not count either. Writes the figures to OUT_JSON and prints them.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

# Run lengths: lifecycles, and entries of the filled registries.
LENGTHS = {"lifecycle": (2000, 4000), "destoryNode": (10000, 20000),
           "destoryAll": (10000, 20000), "dump": (10000, 20000), "fill": (10000, 20000)}
FILLED = ("destoryNode", "destoryAll", "dump")
SUBJECTS = ("registry", "peer")


def count(program, subject, operation, length, folder):
    out = os.path.join(folder, f"{subject}.{operation}.{length}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program, subject,
                    operation, str(length)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            match = re.match(r"(?:summary|totals): (\d+)", line)
            if match:
                return int(match.group(1))
    raise RuntimeError(f"no instruction total in {out}")


def main():
    program, out_json = sys.argv[1:3]
    runs = [(s, op, n) for s in SUBJECTS for op, lengths in LENGTHS.items() for n in lengths]
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor() as pool:
        totals = dict(zip(runs, pool.map(lambda run: count(program, *run, folder), runs)))

    figures = {}
    for subject in SUBJECTS:
        n1, n2 = LENGTHS["lifecycle"]
        per = {"lifecycle": (totals[subject, "lifecycle", n2] - totals[subject, "lifecycle", n1]) / (n2 - n1)}
        for operation in FILLED:
            n1, n2 = LENGTHS[operation]
            assert LENGTHS["fill"] == (n1, n2)
            grown = totals[subject, operation, n2] - totals[subject, "fill", n2]
            base = totals[subject, operation, n1] - totals[subject, "fill", n1]
            per[operation] = (grown - base) / (n2 - n1)
        figures[subject] = per
    with open(out_json, "w") as f:
        json.dump(figures, f, indent=2)

    labels = {"lifecycle": "lifecycle", "destoryNode": "destoryNode of an open entry",
              "destoryAll": "destoryAll, per entry", "dump": "dump, per entry"}
    print("| Instructions per operation (callgrind) | Registry | Peer | Ratio |")
    print("|---|---|---|---|")
    for operation, label in labels.items():
        mine, theirs = figures["registry"][operation], figures["peer"][operation]
        print(f"| {label} | {mine:.0f} | {theirs:.0f} | {mine / theirs:.2f}x |")


if __name__ == "__main__":
    main()
