#!/usr/bin/env python3
"""Counts instructions per operation under callgrind, for the registry and the
peer of the same build (kelo_bench_instructions, bench/InstructionCount.cpp).

Usage: instructions.py PROGRAM OUT_JSON
       instructions.py --qemu-aarch64 SYSROOT LIBDIR PROGRAM OUT_JSON

With --qemu-aarch64, PROGRAM is an Android arm64 build, run under qemu-aarch64
on the Android system root SYSROOT with LIBDIR as its library path; each guest
instruction executed is counted from qemu's execution trace (one instruction a
translation block, no chaining), the lifecycle only, since tracing is slow.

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


def count_traced(qemu, program, subject, operation, length):
    sysroot, libdir = qemu
    trace = subprocess.Popen(["qemu-aarch64", "-L", sysroot, "-E", f"LD_LIBRARY_PATH={libdir}", "-singlestep",
                              "-d", "exec,nochain", "-D", "/dev/stdout", program, subject, operation, str(length)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    executed = sum(1 for line in trace.stdout if line.startswith(b"Trace "))
    if trace.wait() != 0:
        raise RuntimeError(f"{program} {subject} {operation} {length} failed under qemu")
    return executed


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
    args = sys.argv[1:]
    qemu = None
    if args and args[0] == "--qemu-aarch64":
        qemu, args = (args[1], args[2]), args[3:]
    program, out_json = args
    lengths = {"lifecycle": LENGTHS["lifecycle"]} if qemu else LENGTHS
    runs = [(s, op, n) for s in SUBJECTS for op, ns in lengths.items() for n in ns]
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor() as pool:
        if qemu:
            totals = dict(zip(runs, pool.map(lambda run: count_traced(qemu, program, *run), runs)))
        else:
            totals = dict(zip(runs, pool.map(lambda run: count(program, *run, folder), runs)))

    figures = {}
    for subject in SUBJECTS:
        n1, n2 = LENGTHS["lifecycle"]
        per = {"lifecycle": (totals[subject, "lifecycle", n2] - totals[subject, "lifecycle", n1]) / (n2 - n1)}
        for operation in FILLED if not qemu else ():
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
    counter = "qemu-aarch64 trace, arm64 bionic" if qemu else "callgrind"
    print(f"| Instructions per operation ({counter}) | Registry | Peer | Ratio |")
    print("|---|---|---|---|")
    for operation, label in labels.items():
        if operation not in figures["registry"]:
            continue
        mine, theirs = figures["registry"][operation], figures["peer"][operation]
        print(f"| {label} | {mine:.0f} | {theirs:.0f} | {mine / theirs:.2f}x |")


if __name__ == "__main__":
    main()
