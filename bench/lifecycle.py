#!/usr/bin/env python3
"""Times the lifecycle in several fresh processes: kelo_bench_lifecycle (the
registry against its peers and the floor, interleaved in each process) and,
where they are built, kelo_bench_lifecycle_unguarded and _untraced (the same
against the experiments without the readiness check and without tracing),
one after the other, so that drift
falls on both alike. A process's figures depend on where its heap lies, so
the ratios are taken per process and their median over the processes is the
figure (bench/runtimes.py).

Usage: lifecycle.py FOLDER OUT_JSON THREADS PROCESSES [--never-threaded]

FOLDER holds the programs; each process runs 9 rounds of 20000 lifecycles per
subject and thread. Writes every process's subjects to OUT_JSON.
"""
import json
import os
import subprocess
import sys

ROUNDS, LIFECYCLES = 9, 20000


def main():
    args = sys.argv[1:]
    never = "--never-threaded" in args
    if never:
        args.remove("--never-threaded")
    folder, out_json, threads, processes = args[0], args[1], int(args[2]), int(args[3])
    programs = [("registry", os.path.join(folder, "kelo_bench_lifecycle"))]
    for experiment in ("unguarded", "untraced"):
        program = os.path.join(folder, f"kelo_bench_lifecycle_{experiment}")
        if os.path.exists(program):
            programs.append((experiment, program))
    runs = []
    for seed in range(1, processes + 1):
        for build, program in programs:
            command = [program, str(threads), str(ROUNDS), str(LIFECYCLES), str(seed)]
            out = subprocess.run(command + (["--never-threaded"] if never else []), check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
            runs.append({"build": build, **json.loads(out)})
    with open(out_json, "w") as f:
        json.dump({"threads": threads, "threaded_process": not never, "processes": runs}, f, indent=1)


if __name__ == "__main__":
    main()
