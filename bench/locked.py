#!/usr/bin/env python3
"""Counts the locked read-modify-writes per lifecycle on x86-64 (an instruction
with a lock prefix, or an xchg with memory, which locks without one), for the
registry, its two peers and the floor of one build (kelo_bench_instructions,
bench/InstructionCount.cpp), and the registry without the readiness check
(kelo_bench_instructions_unguarded beside it).

Usage: locked.py PROGRAM OUT_JSON

Each run goes under qemu-x86_64 one instruction at a time, its translated
code logged beside the trace of what it executed; the figure is the
difference of two run lengths over the difference of their lifecycles, so
that start-up does not count. Writes the figures to OUT_JSON and prints them.
"""
import concurrent.futures
import json
import re
import subprocess
import sys

LENGTHS = (200, 400)
SUBJECTS = {"registry": ("", "registry"), "out_of_line_peer": ("", "out_of_line_peer"), "peer": ("", "peer"),
            "floor": ("", "floor"), "registry_unguarded": ("_unguarded", "registry")}
LABELS = {"registry": "Registry", "out_of_line_peer": "Out-of-line peer", "peer": "Inline peer",
          "floor": "Floor", "registry_unguarded": "Registry without the check"}
CODE = re.compile(rb"^0x([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(.*)$")
TRACE = re.compile(rb"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def locked(instruction):
    return instruction.startswith(b"lock ") or (instruction.startswith(b"xchg") and b"(" in instruction)


def count(program, subject, length):
    run = subprocess.Popen(["qemu-x86_64", "-singlestep", "-d", "in_asm,exec,nochain", "-D", "/dev/stdout",
                            program, subject, "lifecycle", str(length)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    locking, executed = set(), 0
    for line in run.stdout:
        if line.startswith(b"Trace "):
            match = TRACE.match(line)
            if match and int(match.group(1), 16) in locking:
                executed += 1
        elif line.startswith(b"0x"):
            match = CODE.match(line)
            if match and locked(match.group(2)):
                locking.add(int(match.group(1), 16))
    if run.wait() != 0:
        raise RuntimeError(f"{program} {subject} lifecycle {length} failed under qemu")
    return executed


def main():
    program, out_json = sys.argv[1:]
    runs = [(subject, program + suffix, name, n) for subject, (suffix, name) in SUBJECTS.items()
            for n in LENGTHS]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        totals = dict(zip(((r[0], r[3]) for r in runs), pool.map(lambda r: count(*r[1:]), runs)))
    n1, n2 = LENGTHS
    figures = {s: (totals[s, n2] - totals[s, n1]) / (n2 - n1) for s in SUBJECTS}
    with open(out_json, "w") as f:
        json.dump({"counter": "qemu-x86_64", "locked_per_lifecycle": figures}, f, indent=2)
    print("| Locked read-modify-writes per lifecycle (qemu-x86_64) | " + " | ".join(LABELS.values()) + " |")
    print("|---|" + "---|" * len(LABELS))
    print("| lifecycle | " + " | ".join(f"{figures[s]:.1f}" for s in SUBJECTS) + " |")


if __name__ == "__main__":
    main()
