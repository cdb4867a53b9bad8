#!/usr/bin/env python3
"""Checks the relative links of the project's documentation.

Usage: check_links.py ROOT FILE.md...

Every Markdown link or image whose target is not a URL must name a file or
folder of the tree, relative to the file that links to it; a #fragment into a
Markdown file (or into the file itself) must be one of that file's headings, as
GitHub makes anchors of them. Prints each broken link and exits 1 if any.

It is first shown a small tree of its own with a link to a missing file and a
missing #heading within a file and into another, beside links that hold: it
must reject exactly those three.
"""
import os
import re
import sys
import tempfile

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^(```|~~~)")


def anchors(path):
    """The anchors GitHub makes of the headings of a Markdown file."""
    found, seen, fenced = set(), {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
                continue
            m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if fenced or not m:
                continue
            text = re.sub(r"[`*_]", "", m.group(1)).strip().lower()
            slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def links(path):
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced:
                continue
            for m in LINK.finditer(re.sub(r"`[^`]*`", "", line)):
                yield number, m.group(1)


def check(root, files):
    """The broken relative links of FILES (paths under ROOT), and how many were checked."""
    broken, checked = [], 0
    for doc in files:
        for number, target in links(doc):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a URL
            checked += 1
            name, _, fragment = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(doc), name)) if name else doc
            where = f"{os.path.relpath(doc, root)}:{number}: {target}"
            if not os.path.realpath(path).startswith(os.path.realpath(root)) or not os.path.exists(path):
                broken.append(f"{where}: no such file in the tree")
            elif fragment and path.endswith(".md") and fragment not in anchors(path):
                broken.append(f"{where}: no heading #{fragment} in {os.path.relpath(path, root)}")
    return broken, checked


# The seeded tree: each line of a.md links once; the broken ones, by line.
PROBE = {
    "a.md": "# A heading\n"
            "[file](b.md) [heading into another](b.md#another-heading) [folder](sub)\n"
            "[heading within](#a-heading)\n"
            "[missing file](missing.md)\n"
            "[missing heading within](#no-such-heading)\n"
            "[missing heading into another](b.md#no-such-heading)\n",
    "b.md": "# Another heading\n",
    "sub/c.txt": "",
}
PROBE_BROKEN = {4: "a link to a missing file", 5: "a missing #heading within a file",
                6: "a missing #heading into another file"}


def probe():
    """Runs the check on PROBE; returns what went wrong, or the three rejections."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in PROBE.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        broken, checked = check(root, [os.path.join(root, "a.md")])
    lines = {int(line.split(":")[1]): line for line in broken}
    if checked != 7 or sorted(lines) != sorted(PROBE_BROKEN) or len(broken) != len(lines):
        return False, f"the check, shown its seeded links, checked {checked} of 7 and reported {broken}"
    return True, "; ".join(f"{PROBE_BROKEN[n]} ({lines[n]})" for n in sorted(lines))


def main():
    root, files = sys.argv[1], sys.argv[2:]
    ok, said = probe()
    if not ok:
        print(f"links: {said}")
        return 1
    print(f"links: the check rejects {said}")
    broken, checked = check(root, files)
    for line in broken:
        print(f"link: {line}")
    print(f"links: {checked} relative links in {len(files)} files, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
