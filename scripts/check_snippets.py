#!/usr/bin/env python3
"""Checks that what the documents show a user is what the checks run.

Usage: check_snippets.py SOURCE_DIR DOC.md...

Each snippet of the documents DOC.md (paths under SOURCE_DIR: README.md and
the install guide, as scripts/lib.sh's KELO_SNIPPET_DOCS lists them; a fenced
block after a line "<!-- snippet: NAME -->") must be taken up by a check that
runs or analyses it: `doc_snippet NAME` in a lane or in the installed-consumer
test, or `keloDocSnippet(t, "NAME")` in Soong's analysis (tests/soong). A name
is used once among all the documents, since doc_snippet takes the first.
Every `atest` command they name must name a cc_test of Android.bp that
TEST_MAPPING schedules, with --host exactly where the module runs on the host
only. Prints each problem and exits 1 if any.

It is first shown a small tree of its own: in the README a snippet that no
check takes up, in the second document another and one whose name the README
uses too, and an atest command for a device test that TEST_MAPPING schedules
with "host": true, beside snippets and a command that hold: it must reject
exactly those four.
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
    "scripts/test": re.compile(r"doc_snippet ([a-z0-9-]+)"),
    "tests/consumer/run.sh": re.compile(r"doc_snippet ([a-z0-9-]+)"),
    "tests/soong/kelo_android_bp_test.go": re.compile(r'keloDocSnippet\(t, "([a-z0-9-]+)"\)'),
}
ATEST = re.compile(r"`atest((?:\s+--host)?)\s+([A-Za-z0-9_]+)`")


def check(source_dir, docs):
    """The problems of the tree at source_dir, the snippets its documents docs
    show (name: document), the check that takes up each, and the atest
    commands."""

    def read(path):
        with open(os.path.join(source_dir, path), encoding="utf-8") as f:
            return f.read()

    problems = []
    shown, commands = {}, []
    for doc in docs:
        text = read(doc)
        names = MARKER.findall(text)
        if text.count("<!-- snippet:") != len(names):
            problems.append(f"{doc}: a snippet marker is not followed by a fenced block")
        for name in names:
            if name in shown:
                problems.append(f"snippet {name}: shown twice, in {shown[name]} and {doc}")
            else:
                shown[name] = doc
        commands += ATEST.findall(text)
    used = {}
    for path, pattern in USERS.items():
        for name in pattern.findall(read(path)):
            used.setdefault(name, path)
    for name, doc in shown.items():
        if name not in used:
            problems.append(f"{doc}: snippet {name}: no check runs it")
    for name, path in sorted(used.items()):
        if name not in shown:
            problems.append(f"{path} takes snippet {name}, which no document shows")

    modules = {props.get("name"): (kind, props) for kind, props in Parser(read("Android.bp")).modules()}

    mapped = {entry.get("name"): entry.get("host", False)
              for entry in json.loads(read("TEST_MAPPING")).get("presubmit", [])}
    if not commands:
        problems.append(f"no atest command in {', '.join(docs)}")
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


# The seeded tree: in the README a snippet that scripts/test takes up and one
# that no check does; in the second document one that scripts/test takes up,
# one that no check does and one named as the README's first; a host-only
# test and a device test, each named by an atest command as it runs, the
# device test scheduled by TEST_MAPPING with "host": true.
PROBE_DOCS = ["README.md", "docs/guide.md"]
PROBE = {
    "README.md": "<!-- snippet: taken -->\n```sh\ntrue\n```\n"
                 "<!-- snippet: untaken -->\n```sh\ntrue\n```\n"
                 "`atest --host kelo_host_test`\n",
    "docs/guide.md": "<!-- snippet: taken-in-doc -->\n```sh\ntrue\n```\n"
                     "<!-- snippet: untaken-in-doc -->\n```sh\ntrue\n```\n"
                     "<!-- snippet: taken -->\n```sh\ntrue\n```\n"
                     "`atest kelo_device_test`\n",
    "scripts/test": "doc_snippet taken\ndoc_snippet taken-in-doc\n",
    "tests/consumer/run.sh": "",
    "tests/soong/kelo_android_bp_test.go": "",
    "Android.bp": 'cc_test { name: "kelo_host_test", device_supported: false }\n'
                  'cc_test { name: "kelo_device_test" }\n',
    "TEST_MAPPING": '{"presubmit": [{"name": "kelo_host_test", "host": true}, '
                    '{"name": "kelo_device_test", "host": true}]}\n',
}
PROBE_REJECTED = {"README.md: snippet untaken: no check runs it": "a README snippet no check runs",
                  "docs/guide.md: snippet untaken-in-doc: no check runs it": "a doc snippet no check runs",
                  "snippet taken: shown twice, in README.md and docs/guide.md":
                      "a doc snippet named as one of the README's",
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
        problems = check(root, PROBE_DOCS)[0]
    if sorted(problems) != sorted(PROBE_REJECTED):
        return False, f"the check, shown its seeded tree, reported {problems}, not {sorted(PROBE_REJECTED)}"
    return True, "; ".join(f"{what} ({problem})" for problem, what in PROBE_REJECTED.items())


def main():
    ok, said = probe()
    if not ok:
        print(f"snippets: {said}")
        return 1
    print(f"snippets: the check rejects {said}")
    docs = sys.argv[2:]
    if not docs:
        print("snippets: no document given (usage: check_snippets.py SOURCE_DIR DOC.md...)")
        return 1
    problems, shown, used, commands = check(sys.argv[1], docs)
    for problem in problems:
        print("snippets: " + problem)
    if not problems:
        print(f"snippets: {len(shown)} in {', '.join(docs)}, each run or analysed by a check "
              f"({', '.join(f'{name} ({doc}): {used[name]}' for name, doc in shown.items())}); "
              f"{len(commands)} atest commands naming tests of Android.bp and TEST_MAPPING")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
