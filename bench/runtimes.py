#!/usr/bin/env python3
"""Prints the lifecycle of the registry against its two peers and the floor for
each C++ runtime measured, Android's first: instructions per lifecycle, time at
1 and 4 threads as medians over fresh processes with their spread, what the
readiness check costs (against the experiment without it), what the trace
checks cost while nobody records (against the copy without tracing), and the
goals with whether each was met.

Usage: runtimes.py LABEL=FOLDER [LABEL=FOLDER ...]

Each FOLDER may hold instructions.json (bench/instructions.py),
lifecycle-1.json, lifecycle-1-never.json and lifecycle-4.json
(bench/lifecycle.py) and memory.json (kelo_bench_memory, MemoryCount.cpp);
what is missing is left out. Where the instructions were
counted on arm64 bionic (qemu's trace), they are also held against the inline
peer's.
"""
import json
import os
import statistics
import sys

SUBJECTS = (("registry", "Registry"), ("out_of_line_peer", "Out-of-line peer"), ("peer", "Inline peer"),
            ("floor", "Floor"), ("registry_unguarded", "Registry without the check"),
            ("registry_untraced", "Registry without tracing"))
# The experiments, as bench/lifecycle.py names their processes.
EXPERIMENTS = {"registry_unguarded": "unguarded", "registry_untraced": "untraced"}
# While nobody records the trace: instructions per lifecycle above the copy
# built without tracing, over libc++.
TRACE_OFF_INSTRUCTIONS = 20
TIMINGS = (("lifecycle-1.json", "time, 1 thread (a process that has started and joined a thread)"),
           ("lifecycle-1-never.json", "time, 1 thread (a process that never had a second thread)"),
           ("lifecycle-4.json", "time, 4 threads"))
# Within this much of the out-of-line peer's time.
TIME_GOAL = 1.05
# At 1 thread, per C++ runtime (libc++ over glibc; libstdc++).
ONE_THREAD_GOALS = {"libc++": 1.10, "libstdc++": 1.00}
# Bytes per live sync point, in at most 2 allocations, per C++ runtime and C
# library (kelo_bench_memory says which it ran on).
MEMORY_GOALS = {"libstdc++": 232, "libc++ over glibc": 266, "libc++ over bionic": 268}
MEMORY_SUBJECTS = (("registry", "Registry"), ("peer", "Inline peer (the hand-written map)"),
                   ("out_of_line_peer", "Out-of-line peer"))


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


class Timing:
    """The processes of one bench/lifecycle.py run: per-process ratios."""

    def __init__(self, data):
        self.guarded = [p["subjects"] for p in data["processes"] if p["build"] == "registry"]
        self.experiments = {subject: [p["subjects"] for p in data["processes"] if p["build"] == build]
                            for subject, build in EXPERIMENTS.items()}

    def ns(self, subject):
        if subject in EXPERIMENTS:
            runs = self.experiments[subject]
            return statistics.median(p["registry"]["median_ns"] for p in runs) if runs else None
        return statistics.median(p[subject]["median_ns"] for p in self.guarded)

    def ratios(self, mine, theirs):
        """Per-process ratios of two subjects' medians, `mine` possibly an experiment."""
        if mine in EXPERIMENTS:
            return [p["registry"]["median_ns"] / p[theirs]["median_ns"] for p in self.experiments[mine]]
        return [p[mine]["median_ns"] / p[theirs]["median_ns"] for p in self.guarded]

    def median_ratio(self, mine, theirs="out_of_line_peer"):
        return statistics.median(self.ratios(mine, theirs))

    def cost_over(self, experiment):
        """How far the registry's median ratio to the out-of-line peer lies above the
        experiment's: in that ratio, and in nanoseconds of the peer's time."""
        points = self.median_ratio("registry") - self.median_ratio(experiment)
        return points, points * self.ns("out_of_line_peer")


def spread(values):
    return f"{statistics.median(values):.2f}x ({min(values):.2f}x to {max(values):.2f}x)"


def main():
    runtimes = []
    for argument in sys.argv[1:]:
        label, folder = argument.split("=", 1)
        timings = {}
        for name, what in TIMINGS:
            data = load(os.path.join(folder, name))
            if data:
                timing = Timing(data)
                timings[name] = (what, timing, len(timing.guarded))
        counted = load(os.path.join(folder, "instructions.json"))
        runtimes.append((label, counted and counted["subjects"], timings,
                         counted is not None and counted["counter"] == "qemu-aarch64",
                         load(os.path.join(folder, "memory.json"))))

    print("Per lifecycle; times are the median over fresh processes of each process's median of its")
    print("interleaved rounds.")
    print()
    print("| Runtime | Figure | " + " | ".join(name for _, name in SUBJECTS) + " |")
    print("|---|---|" + "---|" * len(SUBJECTS))
    for label, instructions, timings, _, _ in runtimes:
        if instructions:
            cells = [f"{instructions[s]['lifecycle']:.0f}" if s in instructions else "" for s, _ in SUBJECTS]
            print(f"| {label} | instructions | " + " | ".join(cells) + " |")
        for name, (what, timing, processes) in timings.items():
            cells = []
            for subject, _ in SUBJECTS:
                ns = timing.ns(subject)
                cells.append("" if ns is None else f"{ns:.0f} ns")
            print(f"| {label} | {what}, {processes} processes each | " + " | ".join(cells) + " |")

    print()
    print("Ratios, each process's own, then their median and (lowest to highest):")
    print()
    print("| Runtime | Figure | Registry vs out-of-line peer | Registry vs inline peer | Floor vs out-of-line peer "
          "| Inline vs out-of-line peer | Without the check vs out-of-line peer | The check |")
    print("|---|---|---|---|---|---|---|---|")
    for label, instructions, timings, _, _ in runtimes:
        if instructions:
            i = {s: instructions[s]["lifecycle"] for s, _ in SUBJECTS if s in instructions}
            check = f"{i['registry'] - i['registry_unguarded']:.0f} instructions" if "registry_unguarded" in i else ""
            unguarded = f"{i['registry_unguarded'] / i['out_of_line_peer']:.2f}x" if "registry_unguarded" in i else ""
            print(f"| {label} | instructions | {i['registry'] / i['out_of_line_peer']:.2f}x | "
                  f"{i['registry'] / i['peer']:.2f}x | {i['floor'] / i['out_of_line_peer']:.2f}x | "
                  f"{i['peer'] / i['out_of_line_peer']:.2f}x | {unguarded} | {check} |")
        for name, (what, timing, _) in timings.items():
            cells = [spread(timing.ratios(mine, theirs)) for mine, theirs in
                     (("registry", "out_of_line_peer"), ("registry", "peer"), ("floor", "out_of_line_peer"),
                      ("peer", "out_of_line_peer"))]
            unguarded = timing.ratios("registry_unguarded", "out_of_line_peer")
            check = ""
            if unguarded:
                cells.append(spread(unguarded))
                points, ns = timing.cost_over("registry_unguarded")
                check = f"{points:.2f}x of the peer, {ns:.0f} ns"
            else:
                cells.append("")
            print(f"| {label} | {what} | " + " | ".join(cells) + f" | {check} |")

    print()
    print("What the trace checks cost while nobody records, against the copy built without tracing:")
    print()
    print("| Runtime | Figure | Registry | Without tracing | The checks |")
    print("|---|---|---|---|---|")
    for label, instructions, timings, _, _ in runtimes:
        if instructions and "registry_untraced" in instructions:
            mine, theirs = instructions["registry"]["lifecycle"], instructions["registry_untraced"]["lifecycle"]
            print(f"| {label} | instructions | {mine:.0f} | {theirs:.0f} | {mine - theirs:.0f} instructions |")
        for name, (what, timing, _) in timings.items():
            untraced = timing.ratios("registry_untraced", "out_of_line_peer")
            if not untraced:
                continue
            mine = timing.ratios("registry", "out_of_line_peer")
            points, ns = timing.cost_over("registry_untraced")
            print(f"| {label} | {what}, vs the out-of-line peer | {spread(mine)} | {spread(untraced)} | "
                  f"{points:+.2f}x of the peer, {ns:+.0f} ns |")

    print()
    print("Per live sync point, 10,000 open ones: bytes as the allocator gives them (malloc_usable_size, live")
    print("once they are made), in operator new calls:")
    print()
    print("| Runtime | " + " | ".join(name for _, name in MEMORY_SUBJECTS) + " |")
    print("|---|" + "---|" * len(MEMORY_SUBJECTS))
    for label, _, _, _, memory in runtimes:
        if memory:
            cells = [f"{memory['subjects'][s]['bytes']:.0f} B in {memory['subjects'][s]['allocations']:.3f}"
                     for s, _ in MEMORY_SUBJECTS]
            print(f"| {label} ({memory['runtime']}) | " + " | ".join(cells) + " |")

    print()
    print("Goals, against the out-of-line peer that logs, and on arm64 bionic the inline peer:")
    print()
    print("| Runtime | Goal | Measured | Met |")
    print("|---|---|---|---|")

    def goal(label, what, measured, met, short):
        print(f"| {label} | {what} | {measured} | {'yes' if met else 'NO, ' + short} |")

    for label, instructions, timings, arm64, memory in runtimes:
        if memory:
            mine = memory["subjects"]["registry"]
            limit = MEMORY_GOALS[memory["runtime"]]
            # Whole bytes, and the allocations less the map's bucket arrays
            # (0.001 a point as it grows).
            goal(label, f"bytes per live sync point <= {limit}, in 2 allocations",
                 f"{mine['bytes']:.0f} B in {mine['allocations']:.3f}",
                 round(mine["bytes"]) <= limit and round(mine["allocations"]) <= 2,
                 f"over by {round(mine['bytes']) - limit} B" if round(mine["bytes"]) > limit else "more allocations")
        if "lifecycle-1.json" in timings:
            timing = timings["lifecycle-1.json"][1]
            ratio = timing.median_ratio("registry")
            limit = ONE_THREAD_GOALS["libc++" if "libc++" in label else "libstdc++"]
            goal(label, f"time at 1 thread (a threaded process) <= {limit:.2f}x the out-of-line peer's",
                 f"{ratio:.2f}x", ratio <= limit, f"over by {ratio - limit:.2f}x")
        for name in ("lifecycle-1.json", "lifecycle-4.json"):
            if name not in timings:
                continue
            timing = timings[name][1]
            ratio = timing.median_ratio("registry")
            over = (ratio - TIME_GOAL) * timing.ns("out_of_line_peer")
            threads = "1 thread (a threaded process)" if name == "lifecycle-1.json" else "4 threads"
            goal(label, f"time at {threads} <= {TIME_GOAL:.2f}x the out-of-line peer's", f"{ratio:.2f}x",
                 ratio <= TIME_GOAL, f"over by {ratio - TIME_GOAL:.2f}x ({over:.0f} ns)")
        if not instructions:
            continue
        i = {s: instructions[s]["lifecycle"] for s, _ in SUBJECTS if s in instructions}
        if "registry_unguarded" in i:
            allowed = i["out_of_line_peer"] + i["registry"] - i["registry_unguarded"]
            goal(label, "instructions <= the out-of-line peer's plus the readiness check",
                 f"{i['registry']:.0f} vs {i['out_of_line_peer']:.0f} + {i['registry'] - i['registry_unguarded']:.0f}",
                 i["registry"] <= allowed, f"over by {i['registry'] - allowed:.0f}")
        if "registry_untraced" in i and "libc++" in label and not arm64:
            over = i["registry"] - i["registry_untraced"]
            goal(label, f"tracing off: instructions <= the copy without tracing + {TRACE_OFF_INSTRUCTIONS}",
                 f"{i['registry']:.0f} vs {i['registry_untraced']:.0f} + {over:.0f}",
                 over <= TRACE_OFF_INSTRUCTIONS, f"over by {over - TRACE_OFF_INSTRUCTIONS:.0f}")
            if "lifecycle-1.json" in timings:
                timing = timings["lifecycle-1.json"][1]
                untraced = timing.ratios("registry_untraced", "out_of_line_peer")
                mine = timing.median_ratio("registry")
                if untraced:
                    goal(label, "tracing off: time at 1 thread within the spread of the copy without tracing",
                         f"{mine:.2f}x vs {spread(untraced)}", mine <= max(untraced),
                         f"above it by {mine - max(untraced):.2f}x")
        if arm64:
            goal(label, "instructions <= the inline peer's", f"{i['registry']:.0f} vs {i['peer']:.0f}",
                 i["registry"] <= i["peer"], f"over by {i['registry'] - i['peer']:.0f} "
                 f"({i['registry'] / i['peer'] - 1:.1%})")


if __name__ == "__main__":
    main()
