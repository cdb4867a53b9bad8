#!/usr/bin/env python3
"""Prints one table of ratios from Google Benchmark JSON files (medians of repetitions)
and, with --instructions FILE, the instruction counts of bench/instructions.py."""
import json
import sys


def load(paths):
    rows = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name", "median") != "median":
                    continue
                rows[b.get("run_name", b["name"])] = b
    return rows


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def main():
    # Google Benchmark JSON files, and --instructions FILE from bench/instructions.py.
    args = sys.argv[1:]
    instructions = None
    if "--instructions" in args:
        at = args.index("--instructions")
        with open(args[at + 1]) as f:
            instructions = json.load(f)["subjects"]
        del args[at:at + 2]
    r = load(args)
    out = []

    def row(name, measured, baseline, ratio, goal, met):
        mark = "" if met is None else ("yes" if met else "NO")
        out.append(f"| {name} | {measured} | {baseline} | {ratio} | {goal} | {mark} |")

    reg, bare = ns(r["Lifecycle_Registry"]), ns(r["Lifecycle_BarePromise"])
    peer = ns(r["Lifecycle_Peer"])
    row("1 lifecycle vs bare promise", f"{reg:.0f} ns", f"{bare:.0f} ns", f"{reg / bare:.2f}x", "<= 1.4x", reg / bare <= 1.4)
    row("1 lifecycle vs hand-written peer registry", f"{reg:.0f} ns", f"{peer:.0f} ns", f"{reg / peer:.2f}x", "", None)

    # Aggregate time per lifecycle: wall time over the lifecycles of all threads
    # (items_per_second is summed over the threads). 1.0x means the threads
    # together go no faster than one; the lock serialises them at best.
    def per_lifecycle(prefix, threads):
        b = r[f"{prefix}/real_time/threads:{threads}"]
        return 1e9 / b["items_per_second"]

    one = per_lifecycle("Contention_Registry", 1)
    bare_one = per_lifecycle("Contention_BarePromise", 1)
    floor_one = per_lifecycle("Contention_MutexFloor", 1)
    for threads in (2, 4, 8):
        t = per_lifecycle("Contention_Registry", threads)
        bt = per_lifecycle("Contention_BarePromise", threads)
        ft = per_lifecycle("Contention_MutexFloor", threads)
        goal = "<= 1.5x" if threads == 4 else ""
        row(f"2 contention, {threads} threads vs 1 (bare promise {bt / bare_one:.2f}x, "
            f"one-mutex floor {ft / floor_one:.2f}x)",
            f"{t:.0f} ns", f"{one:.0f} ns", f"{t / one:.2f}x", goal,
            (t / one <= 1.5) if threads == 4 else None)
    for threads in (1, 2, 4, 8):
        t = per_lifecycle("Contention_Registry", threads)
        pt = per_lifecycle("Contention_Peer", threads)
        row(f"2 contention, {threads} thread{'s' if threads > 1 else ''}: registry vs peer",
            f"{t:.0f} ns", f"{pt:.0f} ns", f"{t / pt:.2f}x", "", None)

    g, m = ns(r["Consumers_GetFuture"]), ns(r["Consumers_CopyUnderMutex"])
    row("3 getFuture on a live entry vs copy under a mutex", f"{g:.1f} ns", f"{m:.1f} ns", f"{g / m:.2f}x", "", None)

    for name, label in (("Growth_DestoryAll", "destoryAll"), ("Growth_Dump", "dump()")):
        sizes = (1000, 10000, 100000, 1000000)
        per = {n: 1e9 / r[f"{name}/{n}"]["items_per_second"] for n in sizes}
        for n in sizes[1:]:
            ratio = per[n] / per[sizes[0]]
            row(f"4 {label} per entry, {n} vs 1000 entries", f"{per[n]:.0f} ns", f"{per[sizes[0]]:.0f} ns",
                f"{ratio:.2f}x", "<= 1.2x", ratio <= 1.2)

    for name, peer_name, label in (("Growth_DestoryAll", "Growth_PeerEndAll", "destoryAll"),
                                   ("Growth_Dump", "Growth_PeerShow", "dump()")):
        for n in (1000, 10000, 100000, 1000000):
            mine = 1e9 / r[f"{name}/{n}"]["items_per_second"]
            theirs = 1e9 / r[f"{peer_name}/{n}"]["items_per_second"]
            row(f"4 {label} per entry, {n} entries: registry vs peer", f"{mine:.0f} ns", f"{theirs:.0f} ns",
                f"{mine / theirs:.2f}x", "", None)
    # destoryAll first logs the dump, built once for each sink; the peer logs nothing.
    for n in (1000, 10000, 100000, 1000000):
        rest = 1e9 / r[f"Growth_DestoryAll/{n}"]["items_per_second"] - 2e9 / r[f"Growth_Dump/{n}"]["items_per_second"]
        theirs = 1e9 / r[f"Growth_PeerEndAll/{n}"]["items_per_second"]
        row(f"4 destoryAll per entry less its two dumps, {n} entries: registry vs peer", f"{rest:.0f} ns",
            f"{theirs:.0f} ns", f"{rest / theirs:.2f}x", "", None)

    d, s = ns(r["Logging_DestoryNode"]), ns(r["Logging_SinksAlone"])
    row("5 destoryNode with real sinks vs the sink calls alone", f"{d:.0f} ns", f"{s:.0f} ns", f"{d / s:.2f}x", "<= 1.1x", d / s <= 1.1)

    mr, mp, mb = (r[f"Memory_{name}/iterations:3"] for name in ("Registry", "Peer", "BarePromise"))
    row("6 allocations per live sync point vs peer (bare promise "
        f"{mb['allocs_per_point']:.3f})", f"{mr['allocs_per_point']:.3f}", f"{mp['allocs_per_point']:.3f}",
        f"{mr['allocs_per_point'] / mp['allocs_per_point']:.2f}x", "<= peer",
        mr["allocs_per_point"] <= mp["allocs_per_point"])
    row(f"6 bytes per live sync point vs peer (bare promise {mb['bytes_per_point']:.0f} B)",
        f"{mr['bytes_per_point']:.0f} B", f"{mp['bytes_per_point']:.0f} B",
        f"{mr['bytes_per_point'] / mp['bytes_per_point']:.2f}x", "", None)

    if instructions:
        labels = (("lifecycle", "lifecycle"), ("destoryNode", "destoryNode of an open entry"),
                  ("destoryAll", "destoryAll, per entry"), ("dump", "dump, per entry"))
        for key, label in labels:
            mine, theirs = instructions["registry"][key], instructions["peer"][key]
            goal = "<= 1.00x" if key == "lifecycle" else ""
            row(f"7 instructions (callgrind), {label}: registry vs peer", f"{mine:.0f}", f"{theirs:.0f}",
                f"{mine / theirs:.2f}x", goal, (mine <= theirs) if key == "lifecycle" else None)

    print("| Row | Measured | Baseline | Ratio | Goal | Met |")
    print("|---|---|---|---|---|---|")
    print("\n".join(out))


if __name__ == "__main__":
    main()
