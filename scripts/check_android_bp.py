#!/usr/bin/env python3
"""Checks what Soong's own analysis cannot tell about Android.bp: that it
builds libkelo from what the CMake build uses, that its device variants link
the device's own provider of what a host stand-in with one stands in for
(libcutils' trace calls) and nothing else, that a tree names the other
platform providers in one place, that only the public headers sit in the
include root, that the runtime record a tree takes lies alone in
android/include and is the libc++ CMake build's (a check first shown a CMake
record for libstdc++ and a file beside the tree's record, which it must
reject), and that every test program has a module a tree can schedule
(general-tests, TEST_MAPPING, unit_test decided), a test that defines the
trace calls itself exporting them. The rest (variants, what
links what, exported headers, link flags) tests/soong/kelo_android_bp_test.go
checks with Soong itself.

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
import tempfile

TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|-?\d+|[{}\[\]:,=+]', re.S)


# Where Android.bp's header library finds the record of the C++ runtime, and
# the value it records.
RUNTIME_ROOT = "android/include"
RUNTIME_DEFINE = re.compile(r"^#define KELO_BUILT_FOR_LIBCXX (\S+)$", re.M)
# libkelo's own include folder, with the record of the cell arena's size
# alone, and the value it records.
CELL_ARENA_ROOT = "android/libkelo"
CELL_ARENA_DEFINE = re.compile(r"^#define KELO_CELL_ARENA_BYTES (\S+)$", re.M)

# The host stand-ins whose calls a device provides through a module of the
# platform's own, which libkelo's device variants link whatever the tree
# (target.android); the calls of the others come from the providers a tree
# names (libkelo_platform_providers). CMake's build links the stand-in on a
# host, and with the NDK looks the NDK's own calls up at run time instead.
DEVICE_PROVIDERS = {"libatrace_host": "libcutils"}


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


def inherited_property(by_name, props, key):
    """A module's property, or the first of its defaults' (by_name: name -> (kind, props))."""
    if key in props:
        return props[key]
    for default in props.get("defaults", []):
        value = inherited_property(by_name, by_name.get(default, (None, {}))[1], key)
        if value is not None:
            return value
    return None


def runtime_record_problems(runtime_dir, generated_include, record):
    """What is wrong with the runtime record a tree takes from runtime_dir:
    it must lie there alone and record libc++ (1), as the record the libc++
    CMake build generated in generated_include does."""
    records = sorted(os.path.relpath(os.path.join(d, f), runtime_dir)
                     for d, _, files in os.walk(runtime_dir) for f in files)
    if records != [record]:
        return [f"{RUNTIME_ROOT}: holds {records}, not the runtime record {record} alone"]
    with open(os.path.join(runtime_dir, record)) as f:
        tree_value = RUNTIME_DEFINE.findall(f.read())
    with open(os.path.join(generated_include, record)) as f:
        cmake_value = RUNTIME_DEFINE.findall(f.read())
    if tree_value != ["1"] or cmake_value != tree_value:
        return [f"{RUNTIME_ROOT}/{record}: KELO_BUILT_FOR_LIBCXX {tree_value}, the libc++ CMake "
                f"build's {cmake_value}; a tree builds over libc++ (1)"]
    return []


def probe_runtime_record(record):
    """runtime_record_problems first shown a tree and a CMake record that agree,
    which it must accept, then the CMake record made for libstdc++ and a file
    beside the tree's record, each of which it must reject. Returns whether it
    did, and what it said (or what went wrong)."""
    with tempfile.TemporaryDirectory() as root:
        tree, generated = os.path.join(root, "tree"), os.path.join(root, "generated")

        def write(folder, path, text):
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "w") as f:
                f.write(text)

        def run():
            return runtime_record_problems(tree, generated, record)

        write(tree, record, "#define KELO_BUILT_FOR_LIBCXX 1\n")
        write(generated, record, "#define KELO_BUILT_FOR_LIBCXX 1\n")
        agreeing = run()
        write(generated, record, "#define KELO_BUILT_FOR_LIBCXX 0\n")
        other_runtime = run()
        write(generated, record, "#define KELO_BUILT_FOR_LIBCXX 1\n")
        beside = os.path.join(os.path.dirname(record), "Beside.h")
        write(tree, beside, "")
        other_file = run()
    want_runtime = "KELO_BUILT_FOR_LIBCXX ['1'], the libc++ CMake build's ['0']"
    want_file = f"holds {sorted([record, beside])}, not the runtime record {record} alone"
    if agreeing or len(other_runtime) != 1 or want_runtime not in other_runtime[0] or \
            len(other_file) != 1 or want_file not in other_file[0]:
        return False, (f"the runtime record's check, shown records that agree, a libstdc++ CMake record and "
                       f"a file beside the record, said {agreeing}, {other_runtime} and {other_file}")
    return True, (f"a CMake record for libstdc++ ({other_runtime[0]}) and a file beside the tree's record "
                  f"({other_file[0]})")


def cell_arena_problems(kelo, target, source_dir):
    """libkelo alone includes CELL_ARENA_ROOT, which holds the cell arena's
    record alone, recording what the probe of the libc++ CMake build measured
    (kelo-target.json's cell_arena_probed)."""
    problems = []
    if kelo.get("local_include_dirs") != [CELL_ARENA_ROOT]:
        problems.append(f"libkelo: local_include_dirs {kelo.get('local_include_dirs')}, not "
                        f"[{CELL_ARENA_ROOT!r}] (the cell arena's record)")
    folder = os.path.join(source_dir, CELL_ARENA_ROOT)
    record = os.path.basename(target["cell_arena_header"])
    found = sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder) for f in files)
    if found != [record]:
        return problems + [f"{CELL_ARENA_ROOT}: holds {found}, not the cell arena's record {record} alone"]
    with open(os.path.join(folder, record)) as f:
        tree_value = CELL_ARENA_DEFINE.findall(f.read())
    probed = target["cell_arena_probed"]
    if tree_value != [probed]:
        problems.append(f"{CELL_ARENA_ROOT}/{record}: KELO_CELL_ARENA_BYTES {tree_value}, the libc++ CMake "
                        f"build's probe measured {probed}")
    return problems


def cell_arena_seeded_faults(kelo, target):
    """cell_arena_problems first shown trees it must reject: a record of another
    size, and a second file beside the record. Returns the faults it passed."""
    record = os.path.basename(target["cell_arena_header"])
    value = int(target["cell_arena_probed"])
    passed = []
    for fault, files in (("a record of another size", {record: value + 8}),
                         ("a second file beside the record", {record: value, "Other.h": value})):
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, CELL_ARENA_ROOT))
            for name, recorded in files.items():
                with open(os.path.join(tree, CELL_ARENA_ROOT, name), "w") as f:
                    f.write(f"#define KELO_CELL_ARENA_BYTES {recorded}\n")
            if not cell_arena_problems(kelo, target, tree):
                passed.append(fault)
    return passed


def flags_of(module, *keys):
    return [flag for key in keys for flag in module.get(key, [])]


def main():
    bp_path, target_path, source_dir = sys.argv[1:4]
    with open(bp_path) as f:
        bp_text = f.read()
    modules = Parser(bp_text).modules()
    with open(target_path) as f:
        target = json.load(f)

    def cmake_list(key):
        return [item for item in target[key].split(";") if item]

    by_name = {props.get("name"): (kind, props) for kind, props in modules}
    problems = []

    def inherited(props, key):
        return inherited_property(by_name, props, key)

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
    # The host stand-ins are linked by file ($<TARGET_FILE:tavu_host>).
    linked = [re.sub(r"^\$<TARGET_FILE:(.+)>$", r"\1", lib) for lib in cmake_list("link_libraries")]
    cmake_libs = sorted(names.get(lib, "lib" + lib) for lib in linked if not lib.startswith("kelo_"))
    targets = kelo.get("target", {})
    host_libs = targets.get("host", {}).get("shared_libs", [])
    bp_libs = sorted(kelo.get("shared_libs", []) + host_libs)
    if cmake_libs != bp_libs:
        problems.append(f"shared libraries: CMake {cmake_libs}, Android.bp {bp_libs}")

    # Soong's analysis (tests/soong/kelo_android_bp_test.go) checks what it
    # can tell itself: the host, core and vendor variants and no 32-bit one,
    # host stand-ins kept off the device and test stand-ins in tests alone,
    # the include root exported, the device link flags. What follows is what
    # only this project knows: agreement with the CMake build, and what a tree
    # relies on that no build rule states.
    if kelo.get("double_loadable") or "vndk" in kelo:
        problems.append("libkelo: no double_loadable and no vndk")

    # Every property of libkelo is compared with CMake above or checked here;
    # a property that is neither must be added to this checker first.
    known = {"name", "defaults", "vendor_available", "srcs", "cflags", "cppflags", "rtti", "version_script",
             "ldflags", "header_libs", "export_header_lib_headers", "shared_libs", "target",
             "header_abi_checker", "local_include_dirs"}
    # ABI dumps: Soong makes and compares them only with the checker enabled
    # and reference dumps to compare against; without it, the file must say
    # how a tree turns it on.
    checker = kelo.get("header_abi_checker")
    if checker is not None:
        dirs = checker.get("ref_dump_dirs", [])
        if checker.get("enabled") is not True or not dirs or \
                not all(os.path.isdir(os.path.join(source_dir, d)) for d in dirs):
            problems.append("libkelo: header_abi_checker needs enabled: true and existing ref_dump_dirs")
    elif "header_abi_checker: { enabled: true, ref_dump_dirs:" not in bp_text:
        problems.append("say how a tree checks libkelo's ABI (header_abi_checker with ref_dump_dirs)")
    for key in sorted(set(kelo) - known):
        problems.append(f"libkelo: property {key} is not checked against the CMake build")
    device_libs = sorted(DEVICE_PROVIDERS[lib] for lib in host_libs if lib in DEVICE_PROVIDERS)
    android = targets.get("android", {})
    if set(android) - {"shared_libs"} or sorted(android.get("shared_libs", [])) != device_libs:
        problems.append(f"libkelo: target.android: shared_libs {device_libs} alone, the device's own providers "
                        f"of what {sorted(set(host_libs) & set(DEVICE_PROVIDERS))} stand in for on the host "
                        f"(it has {android}); a tree names the other providers in libkelo_platform_providers")
    for variant in sorted(set(targets) - {"host", "android"}):
        problems.append(f"libkelo: target.{variant}: a tree names providers in libkelo_platform_providers only")
    if set(targets.get("host", {})) - {"shared_libs"}:
        problems.append("libkelo: target.host sets more than the host stand-ins")
    if inherited(kelo, "host_supported") is not True:
        problems.append("libkelo: host_supported: true (the host suites link it)")
    std = inherited(kelo, "cpp_std")
    if std != f"c++{target['cxx_standard']}":
        problems.append(f"libkelo: cpp_std {std!r}, CMake builds C++{target['cxx_standard']}")
    for flag in ("-Wall", "-Wextra", "-Werror"):
        if flag not in flags:
            problems.append(f"libkelo: {flag}, as CMake's kelo_warnings")
    if ("-Wthread-safety" in flags) != ("-D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS" in flags):
        problems.append("libkelo: -Wthread-safety needs -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS to check anything")

    # The one place where a tree names the platform's providers.
    provider_defaults = [d for d in kelo.get("defaults", []) if by_name.get(d, (None,))[0] == "cc_defaults"
                         and "android" in by_name[d][1].get("target", {})]
    if provider_defaults != ["libkelo_platform_providers"]:
        problems.append("libkelo: the providers come from cc_defaults libkelo_platform_providers alone")
    else:
        android = by_name["libkelo_platform_providers"][1]["target"]["android"]
        named = android.get("shared_libs", [])
        if bool(named) == bool(android.get("allow_undefined_symbols")):
            problems.append("libkelo_platform_providers: either allow_undefined_symbols: true (no providers "
                            "named yet) or the providers in shared_libs")

    # Only the public headers are exported, under the paths callers use: the
    # include root, through a header library that libkelo re-exports.
    root = target["include_root"]
    if kelo.get("export_include_dirs") or kelo.get("export_generated_headers"):
        problems.append("libkelo: export only libkelo_headers (export_header_lib_headers)")
    headers = kelo.get("export_header_lib_headers", [])
    if len(headers) != 1 or headers != kelo.get("header_libs"):
        problems.append("libkelo: one cc_library_headers in header_libs and export_header_lib_headers")
        headers = [None]
    kind, header_lib = by_name.get(headers[0], (None, {}))
    if kind != "cc_library_headers" or header_lib.get("export_include_dirs") != [root, RUNTIME_ROOT]:
        problems.append(f"{headers[0]}: a cc_library_headers exporting CMake's include root {root!r} "
                        f"and the runtime record's {RUNTIME_ROOT!r}")
    # The record of the C++ runtime beside the include root: CMake generates
    # it, a tree takes the one in RUNTIME_ROOT, alone there. A tree builds
    # over libc++, as the lint build from which kelo-target.json comes. The
    # check is first shown a CMake record for libstdc++ and a file beside the
    # record, which it must reject.
    ok, said = probe_runtime_record(target["runtime_header"])
    if ok:
        print(f"runtime record: the check rejects {said}")
    else:
        problems.append(f"{RUNTIME_ROOT}: {said}")
    problems += runtime_record_problems(os.path.join(source_dir, RUNTIME_ROOT), target["generated_include"],
                                        target["runtime_header"])
    problems += cell_arena_problems(kelo, target, source_dir)
    problems += [f"the cell arena's check passed {fault}" for fault in cell_arena_seeded_faults(kelo, target)]
    public = sorted(os.path.relpath(os.path.join(d, f), os.path.join(source_dir, root))
                    for d, _, files in os.walk(os.path.join(source_dir, root)) for f in files)
    for path in public:
        if not path.endswith(".h"):
            problems.append(f"{root}/{path}: only public headers belong in the include root")
    if [k for k, _ in modules if k in ("genrule", "cc_genrule")]:
        problems.append("no genrule: the include root is exported as it stands")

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

    for name, props in tests.items():
        if "general-tests" not in (inherited(props, "test_suites") or []):
            problems.append(f"{name}: test_suites: [\"general-tests\"]")
        if "required" in props:
            problems.append(f"{name}: required does not package a library beside the test; data_libs does")
        if inherited(props, "host_supported") and not isinstance(
                props.get("test_options", {}).get("unit_test"), bool):
            problems.append(f"{name}: test_options: {{ unit_test: true or false }} (Soong makes every "
                            "host gtest a unit test otherwise)")

    # A device test runs where no tree has named the providers: each call
    # libkelo imports is defined in the test's sources or linked whole from a
    # stand-in, never both.
    definitions = {"TAVU_AddData": (re.compile(r"\bint TAVU_AddData\([^;{]*\)\s*\{"), "libkelo_test_tavu"),
                   "CreateEventAgency": (re.compile(r"EventInterface::CreateEventAgency\([^;{]*\)\s*\{"),
                                         "libkelo_test_event")}

    def defines(props, pattern):
        for src in props.get("srcs", []):
            for path in glob.glob(os.path.join(source_dir, src)):
                with open(path) as f:
                    if pattern.search(f.read()):
                        return True
        return False

    device_programs = {name: props for name, (k, props) in by_name.items()
                       if k in ("cc_test", "cc_fuzz") and inherited(props, "device_supported") is not False}
    for name, props in device_programs.items():
        loads = "libkelo" in (inherited(props, "shared_libs") or []) or "libkelo" in props.get("data_libs", [])
        if not loads:
            continue
        whole = props.get("target", {}).get("android", {}).get("whole_static_libs", [])
        for call, (pattern, stand_in) in definitions.items():
            if defines(props, pattern) == (stand_in in whole):
                problems.append(f"{name}: on a device, {call} from its own sources or from {stand_in}, "
                                "exactly one")
        if "libkelo" in props.get("data_libs", []) and "-Wl,--export-dynamic" not in \
                props.get("target", {}).get("android", {}).get("ldflags", []):
            problems.append(f"{name}: loads libkelo itself, so exports its stand-ins (-Wl,--export-dynamic)")

    # A test that records the trace calls defines them ahead of their provider
    # (libcutils on a device, libatrace_host on the host) and exports them,
    # host and device, as CMake's ENABLE_EXPORTS does.
    trace_definition = re.compile(r"\bvoid atrace_setup\(void\)\s*\{")
    for name, props in tests.items():
        if defines(props, trace_definition) and "-Wl,--export-dynamic" not in props.get("ldflags", []):
            problems.append(f"{name}: defines the trace calls, so exports them (ldflags: [\"-Wl,--export-dynamic\"])")

    # A test that loads libkelo from beside itself carries what libkelo loads.
    for name, props in tests.items():
        if "libkelo" in props.get("data_libs", []):
            carried = props.get("data_libs", []) + props.get("target", {}).get("host", {}).get("data_libs", [])
            for lib in host_libs:
                if lib not in carried:
                    problems.append(f"{name}: data_libs on the host must carry {lib}, which libkelo loads")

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
              f"exceptions, RTTI, visibility, {len(bp_libs)} shared libraries ({len(host_libs)} host only; on a device {', '.join(device_libs)}), "
              f"{len(public)} public headers in {root}/ and the runtime record (libc++) in {RUNTIME_ROOT}/, "
              f"the cell arena's record ({target['cell_arena_probed']} bytes, as probed) in {CELL_ARENA_ROOT}/, "
              f"providers named in one place, "
              f"{len(suites)} test programs; "
              f"{len(tests)} tests in general-tests and TEST_MAPPING; licence")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SyntaxError as error:
        print(f"cannot parse Android.bp: {error}")
        sys.exit(1)
