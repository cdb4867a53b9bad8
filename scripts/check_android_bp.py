#!/usr/bin/env python3
"""Checks that Android.bp builds libkelo from what the CMake build uses, and
that a platform tree can take it: host-only stand-ins, a vendor variant, only
the public headers exported, schedulable tests, a licence.

Usage: check_android_bp.py ANDROID_BP KELO_TARGET_JSON SOURCE_DIR
(TEST_MAPPING is read from beside ANDROID_BP.)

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
    for flag in ("-fno-exceptions", "-fexceptions", "-fno-cxx-exceptions", "-Wthread-safety"):
        if (flag in compile_options) != (flag in flags):
            problems.append(f"{flag}: CMake {flag in compile_options}, Android.bp {flag in flags}")
    # Its checks change between clang releases; under -Werror it would break a
    # platform tree on a compiler upgrade. Our own clang lanes keep it.
    if "-Wthread-safety-beta" in flags:
        problems.append("-Wthread-safety-beta: only for our own lanes, not Android.bp")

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
    targets = kelo.get("target", {})
    host_libs = targets.get("host", {}).get("shared_libs", [])
    bp_libs = sorted(kelo.get("shared_libs", []) + host_libs)
    if cmake_libs != bp_libs:
        problems.append(f"shared libraries: CMake {cmake_libs}, Android.bp {bp_libs}")

    # The host stand-ins never reach a device.
    stand_ins = [name for name, (k, props) in by_name.items()
                 if k == "cc_library_shared" and name != "libkelo"]
    for name in stand_ins:
        if by_name[name][1].get("device_supported") is not False:
            problems.append(f"{name}: a host stand-in must set device_supported: false")
        if name not in host_libs or name in kelo.get("shared_libs", []):
            problems.append(f"{name}: named only under target: {{ host: {{ shared_libs }} }}")
    for variant, props in targets.items():
        if variant != "host" and set(props.get("shared_libs", [])) & set(stand_ins):
            problems.append(f"target.{variant} names a host stand-in")

    if kelo.get("vendor_available") is not True:
        problems.append("libkelo: vendor_available: true (camera HALs are vendor processes)")
    if kelo.get("double_loadable") or "vndk" in kelo:
        problems.append("libkelo: no double_loadable and no vndk")

    # Only the public headers are exported, under the paths callers use.
    public = sorted(cmake_list("public_headers"))
    if kelo.get("export_include_dirs"):
        problems.append(f"export_include_dirs {kelo['export_include_dirs']} exports private headers")
    exported = kelo.get("export_generated_headers", [])
    if len(exported) != 1 or exported != kelo.get("generated_headers"):
        problems.append("libkelo: one genrule in generated_headers and export_generated_headers")
    else:
        kind, rule = by_name.get(exported[0], (None, {}))
        if kind not in ("genrule", "cc_genrule") or sorted(rule.get("srcs", [])) != public or \
                sorted(rule.get("out", [])) != public:
            problems.append(f"public headers: CMake installs {public}, "
                            f"{exported[0]} has srcs {rule.get('srcs')} and out {rule.get('out')}")

    # Licence.
    package = [props for k, props in modules if k == "package"]
    licenses = {props.get("name"): props for k, props in modules if k == "license"}
    if not package or len(package[0].get("default_applicable_licenses", [])) != 1 or \
            package[0]["default_applicable_licenses"][0] not in licenses:
        problems.append("package { default_applicable_licenses } naming a license module")
    for name, props in licenses.items():
        for text in props.get("license_text", []):
            if not os.path.isfile(os.path.join(source_dir, text)):
                problems.append(f"license {name}: no file {text}")

    # Tests a platform tree can schedule.
    tests = {name: props for name, (k, props) in by_name.items() if k == "cc_test"}

    def inherited(props, key):
        if key in props:
            return props[key]
        for default in props.get("defaults", []):
            value = inherited(by_name.get(default, (None, {}))[1], key)
            if value is not None:
                return value
        return None

    for name, props in tests.items():
        if "general-tests" not in (inherited(props, "test_suites") or []):
            problems.append(f"{name}: test_suites: [\"general-tests\"]")
        if "required" in props:
            problems.append(f"{name}: required does not package a library beside the test; data_libs does")
    mapping_path = os.path.join(os.path.dirname(bp_path) or ".", "TEST_MAPPING")
    try:
        with open(mapping_path) as f:
            presubmit = json.load(f).get("presubmit", [])
    except (OSError, ValueError) as error:
        presubmit = []
        problems.append(f"TEST_MAPPING: {error}")
    mapped = {entry.get("name"): entry.get("host", False) for entry in presubmit}
    for name, props in tests.items():
        host_only = inherited(props, "device_supported") is False
        if name not in mapped:
            problems.append(f"{name} is not in TEST_MAPPING's presubmit")
        elif mapped[name] != host_only:
            problems.append(f"TEST_MAPPING: {name} is {'host only' if host_only else 'device supported'}, "
                            f"so \"host\": {str(host_only).lower()}")
    for name in mapped:
        if name not in tests:
            problems.append(f"TEST_MAPPING names {name}, which is no cc_test")

    # Every test suite and test program of the CMake build has a module here.
    listed = {src for _, props in modules for src in props.get("srcs", [])}
    suites = [relative(p) for p in glob.glob(os.path.join(source_dir, "tests", "*Test.cpp"))]
    suites += ["tests/fuzz/RegistryFuzzer.cpp"]
    for suite in sorted(suites):
        if suite not in listed:
            problems.append(f"{suite} is in no Android.bp module")

    for problem in problems:
        print("Android.bp: " + problem)
    if not problems:
        print(f"Android.bp matches CMake: {len(bp_sources)} sources, version script, -z nodelete, "
              f"exceptions, RTTI, visibility, {len(bp_libs)} shared libraries ({len(host_libs)} host only), "
              f"{len(public)} public headers, {len(suites)} test programs; "
              f"{len(tests)} tests in general-tests and TEST_MAPPING; licence")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SyntaxError as error:
        print(f"cannot parse Android.bp: {error}")
        sys.exit(1)
