#!/usr/bin/env python3
"""Times what writing the system trace costs: the process's registry, which
writes it, against a registry constructed in the same process, which writes
none (kelo_bench_lifecycle --process-registry), in fresh processes, once with
the trace off and once into a real trace marker: a tracefs instance of its
own, in a mount namespace of its own where tracefs is mounted for it.

Usage: traced.py PROGRAM OUT_JSON PROCESSES

Needs root and tracefs for the traced run; without them it says why and
records only the run with the trace off. Prints a table and writes the
per-process figures to OUT_JSON.
"""
import json
import os
import statistics
import subprocess
import sys

ROUNDS, LIFECYCLES = 9, 20000
# Mounts tracefs in a mount namespace of its own, makes an instance there, runs
# the program with the stand-in pointed at the instance's marker, prints the
# number of events the instance recorded, and removes the instance.
IN_A_TRACEFS_INSTANCE = r'''
set -e
dir=$(mktemp -d)
mount -t tracefs nodev "$dir"
instance="$dir/instances/kelo-bench-$$"
mkdir "$instance"
trap 'rmdir "$instance"; umount "$dir"; rmdir "$dir"' EXIT
echo 65536 >"$instance/buffer_size_kb"
KELO_TRACE_MARKER="$instance/trace_marker" "$@"
grep -c tracing_mark_write "$instance/trace" >&2 || true
'''


def run(command, traced):
    if traced:
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_A_TRACEFS_INSTANCE,
                   "sh"] + command
        done = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        events = int(done.stderr.strip().splitlines()[-1])
    else:
        done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                              env={**os.environ, "KELO_TRACE_MARKER": ""})
        events = 0
    subjects = json.loads(done.stdout)["subjects"]
    return {"ratio": subjects["process_registry"]["median_ns"] / subjects["registry"]["median_ns"],
            "ns": subjects["process_registry"]["median_ns"] - subjects["registry"]["median_ns"],
            "events": events}


def main():
    program, out_json, processes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    figures = {"off": [], "on": []}
    why = None
    if os.geteuid() != 0:
        why = "not root"
    elif "tracefs" not in open("/proc/filesystems").read():
        why = "no tracefs in this kernel"
    for seed in range(1, processes + 1):
        command = [program, "1", str(ROUNDS), str(LIFECYCLES), str(seed), "--process-registry"]
        figures["off"].append(run(command, False))
        if why is None:
            try:
                figures["on"].append(run(command, True))
            except (subprocess.CalledProcessError, ValueError, IndexError) as error:
                why = f"the traced run failed: {error}"
    with open(out_json, "w") as f:
        json.dump({"why_not_traced": why, **figures}, f, indent=1)
    print("| Trace | The process's registry vs one that writes no trace, 1 thread | Per lifecycle | "
          "Events recorded per process |")
    print("|---|---|---|---|")
    for state, label in (("off", "off"), ("on", "on, into a tracefs instance's trace marker")):
        runs = figures[state]
        if not runs:
            print(f"| {label} | not measured: {why} | | |")
            continue
        ratios = [r["ratio"] for r in runs]
        print(f"| {label} | {statistics.median(ratios):.2f}x ({min(ratios):.2f}x to {max(ratios):.2f}x) | "
              f"{statistics.median(r['ns'] for r in runs):+.0f} ns | "
              f"{statistics.median(r['events'] for r in runs):.0f} |")


if __name__ == "__main__":
    main()
