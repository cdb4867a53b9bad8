#!/usr/bin/env python3
"""Checks that what README.md shows a user is what the checks run.

Usage: check_readme.py SOURCE_DIR

Each snippet of README.md (a fenced block after a line "<!-- snippet: NAME -->")
must be taken up by a check that runs or analyses it: `readme_snippet NAME`
in a lane or in the installed-consumer test, or the marker itself in Soong's
analysis (tests/soong). Every `atest` command the README names must name a
cc_test of Android.bp that TEST_MAPPING schedules, with --host exactly where
the module runs on the host only. Prints each problem and exits 1 if any.

It is first shown a small tree of its own with a snippet that no check takes
up and an atest command for a device test that TEST_MAPPING schedules with
"host": true, beside a snippet and a command that hold: it must reject exactly
those two.
"""
import json
import os
import re
import sys
import tempfile

from check_android_bp import Parser, inherited_property

MARKER = re.compile(r"^<!-- snippet: ([a-z0-9-]+) -->\n```", re.M)
# Where the snippets are taken up, and how each file names one.
USERS = {
    "scripts/test": re.compile(r"readme_snippet ([a-z0-9-]+)"),
    "tests/consumer/run.sh": re.compile(r"readme_snippet ([a-z0-9-]+)"),
    "tests/soong/kelo_android_bp_test.go": re.compile(r"<!-- snippet: ([a-z0-9-]+) -->"),
}
ATEST = re.compile(r"`atest((?:\s+--host)?)\s+([A-Za-z0-9_]+)`")


def check(source_dir):
    """The problems of the tree at source_dir, the snippets README.md shows,
    the check that takes up each, and its atest commands."""

    def read(path):
        with open(os.path.join(source_dir, path), encoding="utf-8") as f:
            return f.read()

    readme = read("README.md")
    problems = []

    shown = MARKER.findall(readme)
    if len(set(shown)) != len(shown):
        problems.append(f"a snippet name is used twice: {shown}")
    if readme.count("<!-- snippet:") != len(shown):
        problems.append("a snippet marker is not followed by a fenced block")
    used = {}
    for path, pattern in USERS.items():
        for name in pattern.findall(read(path)):
            used.setdefault(name, path)
    for name in shown:
        if name not in used:
            problems.append(f"snippet {name}: no check runs it")
    for name, path in sorted(used.items()):
        if name not in shown:
            problems.append(f"{path} takes snippet {name}, which README.md does not show")

    modules = {props.get("name"): (kind, props) for kind, props in Parser(read("Android.bp")).modules()}

    mapped = {entry.get("name"): entry.get("host", False)
              for entry in json.loads(read("TEST_MAPPING")).get("presubmit", [])}
    commands = ATEST.findall(readme)
    if not commands:
        problems.append("README.md names no atest command")
    for host, name in commands:
        host = " --host" if host else ""
        kind, props = modules.get(name, (None, {}))
        if kind != "cc_test":
            problems.append(f"atest{host} {name}: no cc_test {name} in Android.bp")
            continue
        host_only = inherited_property(modules, props, "device_supported") is False
        if bool(host) != host_only:
            problems.append(f"atest{host} {name}: {name} runs {'on the host only' if host_only else 'on a device'}"
                            f", so {'with' if host_only else 'without'} --host")
        if mapped.get(name) != host_only:
            problems.append(f"atest{host} {name}: not in TEST_MAPPING's presubmit as it runs")
    return problems, shown, used, commands


# The seeded tree: a snippet that scripts/test takes up and one that no check
# does; a host-only test and a device test, each named by an atest command as
# it runs, the device test scheduled by TEST_MAPPING with "host": true.
PROBE = {
    "README.md": "<!-- snippet: taken -->\n```sh\ntrue\n```\n"
                 "<!-- snippet: untaken -->\n```sh\ntrue\n```\n"
                 "`atest --host kelo_host_test` and `atest kelo_device_test`\n",
    "scripts/test": "readme_snippet taken\n",
    "tests/consumer/run.sh": "",
    "tests/soong/kelo_android_bp_test.go": "",
    "Android.bp": 'cc_test { name: "kelo_host_test", device_supported: false }\n'
                  'cc_test { name: "kelo_device_test" }\n',
    "TEST_MAPPING": '{"presubmit": [{"name": "kelo_host_test", "host": true}, '
                    '{"name": "kelo_device_test", "host": true}]}\n',
}
PROBE_REJECTED = {"snippet untaken: no check runs it": "a snippet no check runs",
                  "atest kelo_device_test: not in TEST_MAPPING's presubmit as it runs":
                      "an atest command for a test TEST_MAPPING schedules with the other host flag"}


def probe():
    """Runs the check on PROBE; returns whether it rejected exactly what it
    must, and what it said (or what went wrong)."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in PROBE.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        problems = check(root)[0]
    if sorted(problems) != sorted(PROBE_REJECTED):
        return False, f"the check, shown its seeded tree, reported {problems}, not {sorted(PROBE_REJECTED)}"
    return True, "; ".join(f"{what} ({problem})" for problem, what in PROBE_REJECTED.items())


def main():
    ok, said = probe()
    if not ok:
        print(f"README.md: {said}")
        return 1
    print(f"README.md: the check rejects {said}")
    problems, shown, used, commands = check(sys.argv[1])
    for problem in problems:
        print("README.md: " + problem)
    if not problems:
        print(f"README.md: {len(shown)} snippets, each run or analysed by a check "
              f"({', '.join(f'{name}: {used[name]}' for name in shown)}); "
              f"{len(commands)} atest commands naming tests of Android.bp and TEST_MAPPING")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
