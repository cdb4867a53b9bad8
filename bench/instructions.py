#!/usr/bin/env python3
"""Counts instructions per operation under callgrind, for the registry, its two
peers and the floor of the same build (kelo_bench_instructions,
bench/InstructionCount.cpp), and the lifecycle of the experiments without the
readiness check and without tracing (kelo_bench_instructions_unguarded and
_untraced beside it).

Usage: instructions.py PROGRAM OUT_JSON
       instructions.py --qemu-aarch64 SYSROOT LIBDIR PROGRAM OUT_JSON

With --qemu-aarch64, PROGRAM is an Android arm64 build, run under qemu-aarch64
on the Android system root SYSROOT with LIBDIR and PROGRAM's folder as its
library path; each guest instruction executed is counted from qemu's execution
trace (one instruction a translation block, no chaining), the lifecycle only,
since tracing is slow.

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
# Subject: (program suffix, the subject's name for the program, operations).
SUBJECTS = {"registry": ("", "registry", LENGTHS), "out_of_line_peer": ("", "out_of_line_peer", LENGTHS),
            "peer": ("", "peer", LENGTHS), "floor": ("", "floor", ("lifecycle",)),
            "registry_unguarded": ("_unguarded", "registry", ("lifecycle",)),
            "registry_untraced": ("_untraced", "registry", ("lifecycle",))}
LABELS = {"registry": "Registry", "out_of_line_peer": "Out-of-line peer", "peer": "Inline peer",
          "floor": "Floor", "registry_unguarded": "Registry without the check",
          "registry_untraced": "Registry without tracing"}


def count_traced(qemu, program, subject, operation, length):
    sysroot, libdir = qemu
    # The benchmark's own libraries stand beside it.
    path = f"{libdir}:{os.path.dirname(os.path.abspath(program))}"
    trace = subprocess.Popen(["qemu-aarch64", "-L", sysroot, "-E", f"LD_LIBRARY_PATH={path}", "-singlestep",
                              "-d", "exec,nochain", "-D", "/dev/stdout", program, subject, operation, str(length)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    executed = sum(1 for line in trace.stdout if line.startswith(b"Trace "))
    if trace.wait() != 0:
        raise RuntimeError(f"{program} {subject} {operation} {length} failed under qemu")
    return executed


def count(program, subject, operation, length, folder):
    out = os.path.join(folder, f"{os.path.basename(program)}.{subject}.{operation}.{length}.out")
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
    runs = []
    for subject, (suffix, name, operations) in SUBJECTS.items():
        for operation in operations:
            if qemu and operation != "lifecycle":
                continue
            runs += [(subject, program + suffix, name, operation, n) for n in LENGTHS[operation]]
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor() as pool:
        if qemu:
            counts = pool.map(lambda run: count_traced(qemu, *run[1:]), runs)
        else:
            counts = pool.map(lambda run: count(*run[1:], folder), runs)
        totals = {(run[0], run[3], run[4]): total for run, total in zip(runs, counts)}

    figures = {}
    for subject in SUBJECTS:
        n1, n2 = LENGTHS["lifecycle"]
        per = {"lifecycle": (totals[subject, "lifecycle", n2] - totals[subject, "lifecycle", n1]) / (n2 - n1)}
        for operation in FILLED:
            n1, n2 = LENGTHS[operation]
            if (subject, operation, n2) not in totals:
                continue
            assert LENGTHS["fill"] == (n1, n2)
            grown = totals[subject, operation, n2] - totals[subject, "fill", n2]
            base = totals[subject, operation, n1] - totals[subject, "fill", n1]
            per[operation] = (grown - base) / (n2 - n1)
        figures[subject] = per
    with open(out_json, "w") as f:
        json.dump({"counter": "qemu-aarch64" if qemu else "callgrind", "subjects": figures}, f, indent=2)

    labels = {"lifecycle": "lifecycle", "destoryNode": "destoryNode of an open entry",
              "destoryAll": "destoryAll, per entry", "dump": "dump, per entry"}
    counter = "qemu-aarch64 trace, arm64 bionic" if qemu else "callgrind"
    print(f"| Instructions per operation ({counter}) | " + " | ".join(LABELS.values()) +
          " | Registry vs out-of-line peer | vs inline peer |")
    print("|---|" + "---|" * (len(LABELS) + 2))
    for operation, label in labels.items():
        if operation not in figures["registry"]:
            continue
        cells = [f"{figures[s][operation]:.0f}" if operation in figures[s] else "" for s in SUBJECTS]
        mine = figures["registry"][operation]
        print(f"| {label} | " + " | ".join(cells) + f" | {mine / figures['out_of_line_peer'][operation]:.2f}x | "
              f"{mine / figures['peer'][operation]:.2f}x |")


if __name__ == "__main__":
    main()
