#!/usr/bin/env python3
"""Checks that Android.bp builds libkelo from what the CMake build uses.

Usage: check_android_bp.py ANDROID_BP KELO_TARGET_JSON SOURCE_DIR

KELO_TARGET_JSON is written by CMake at generate time (kelo-target.json in the
build tree) and describes the kelo target as configured: its sources, compile
and link options, visibility and linked libraries. The build it comes from
should be configured as Android builds the library (KELO_NO_EXCEPTIONS=ON,
clang with libc++). Prints every disagreement and exits 1 if there is one.
"""
import glob
import json
import os
import re
import sys

TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|-?\d+|[{}\[\]:,=+]', re.S)


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        match = TOKEN.match(text, pos)
        if not match:
            raise SyntaxError(f"unexpected character {text[pos]!r} at offset {pos}")
        token = match.group(0)
        pos = match.end()
        if not (token.isspace() or token.startswith("//") or token.startswith("/*")):
            tokens.append(token)
    return tokens


class Parser:
    """Blueprint's module and value grammar, as far as Android.bp files use it."""

    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0
        self.variables = {}

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self, expected=None):
        token = self.peek()
        if token is None or (expected is not None and token != expected):
            raise SyntaxError(f"expected {expected or 'a token'}, found {token}")
        self.pos += 1
        return token

    def value(self):
        token = self.take()
        if token.startswith('"'):
            result = json.loads(token)
        elif token == "[":
            result = []
            while self.peek() != "]":
                result.append(self.value())
                if self.peek() == ",":
                    self.take()
            self.take("]")
        elif token == "{":
            result = self.properties()
        elif token in ("true", "false"):
            result = token == "true"
        elif re.fullmatch(r"-?\d+", token):
            result = int(token)
        elif token in self.variables:
            result = self.variables[token]
        else:
            raise SyntaxError(f"unknown value {token}")
        if self.peek() == "+":
            self.take()
            result = result + self.value()
        return result

    def properties(self):
        result = {}
        while self.peek() != "}":
            name = self.take()
            self.take(":")
            result[name] = self.value()
            if self.peek() == ",":
                self.take()
        self.take("}")
        return result

    def modules(self):
        modules = []
        while self.peek() is not None:
            name = self.take()
            if self.peek() == "=":
                self.take()
                self.variables[name] = self.value()
                continue
            self.take("{")
            modules.append((name, self.properties()))
        return modules


def flags_of(module, *keys):
    return [flag for key in keys for flag in module.get(key, [])]


def main():
    bp_path, target_path, source_dir = sys.argv[1:4]
    with open(bp_path) as f:
        modules = Parser(f.read()).modules()
    with open(target_path) as f:
        target = json.load(f)

    def cmake_list(key):
        return [item for item in target[key].split(";") if item]

    by_name = {props.get("name"): (kind, props) for kind, props in modules}
    problems = []

    kind, kelo = by_name.get("libkelo", (None, None))
    if kind != "cc_library_shared":
        print("Android.bp has no cc_library_shared named libkelo")
        return 1
    defaults = [by_name[name][1] for name in kelo.get("defaults", []) if name in by_name]
    flags = flags_of(kelo, "cflags", "cppflags") + [f for d in defaults for f in flags_of(d, "cflags", "cppflags")]
    ldflags = flags_of(kelo, "ldflags")

    def relative(path):
        path = path if os.path.isabs(path) else os.path.join(source_dir, path)
        return os.path.relpath(path, source_dir)

    cmake_sources = sorted(relative(s) for s in cmake_list("sources"))
    bp_sources = sorted(kelo.get("srcs", []))
    if cmake_sources != bp_sources:
        problems.append(f"sources: CMake {cmake_sources}, Android.bp {bp_sources}")

    link_options = cmake_list("link_options")
    scripts = [relative(o.split("=", 1)[1]) for o in link_options if o.startswith("LINKER:--version-script=")]
    if scripts != [kelo.get("version_script")]:
        problems.append(f"version script: CMake {scripts}, Android.bp {kelo.get('version_script')!r}")

    cmake_nodelete = "LINKER:-z,nodelete" in link_options
    bp_nodelete = "-Wl,-z,nodelete" in ldflags
    if cmake_nodelete != bp_nodelete:
        problems.append(f"-z nodelete: CMake {cmake_nodelete}, Android.bp {bp_nodelete}")

    compile_options = cmake_list("compile_options")
    for flag in ("-fno-exceptions", "-Wthread-safety", "-Wthread-safety-beta"):
        if (flag in compile_options) != (flag in flags):
            problems.append(f"{flag}: CMake {flag in compile_options}, Android.bp {flag in flags}")

    cmake_rtti = "-fno-rtti" not in compile_options
    bp_rtti = kelo.get("rtti", False) is True and "-fno-rtti" not in flags
    if cmake_rtti != bp_rtti:
        problems.append(f"RTTI: CMake {cmake_rtti}, Android.bp {bp_rtti}")

    visibility = {
        "-fvisibility=hidden": target["visibility"] == "hidden",
        "-fvisibility-inlines-hidden": target["inlines_hidden"] in ("ON", "1", "TRUE"),
    }
    for flag, in_cmake in visibility.items():
        if in_cmake != (flag in flags):
            problems.append(f"{flag}: CMake {in_cmake}, Android.bp {flag in flags}")

    names = {"Android::log": "liblog"}
    cmake_libs = sorted(names.get(lib, "lib" + lib) for lib in cmake_list("link_libraries")
                        if not lib.startswith("kelo_"))
    bp_libs = sorted(kelo.get("shared_libs", []))
    if cmake_libs != bp_libs:
        problems.append(f"shared libraries: CMake {cmake_libs}, Android.bp {bp_libs}")

    # Every test suite and test program of the CMake build has a module here.
    listed = {src for _, props in modules for src in props.get("srcs", [])}
    suites = [relative(p) for p in glob.glob(os.path.join(source_dir, "tests", "*Test.cpp"))]
    suites += ["tests/consumer/main.cpp", "tests/fuzz/RegistryFuzzer.cpp"]
    for suite in sorted(suites):
        if suite not in listed:
            problems.append(f"{suite} is in no Android.bp module")

    for problem in problems:
        print("Android.bp and CMake disagree on libkelo's " + problem
              if not problem.endswith("module") else problem)
    if not problems:
        print(f"Android.bp matches CMake: {len(bp_sources)} sources, version script, -z nodelete, "
              f"exceptions, RTTI, visibility, {len(bp_libs)} shared libraries, {len(suites)} test programs")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SyntaxError as error:
        print(f"cannot parse Android.bp: {error}")
        sys.exit(1)
