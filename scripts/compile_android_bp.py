#!/usr/bin/env python3
"""Compiles every C++ source of every module variant in Android.bp with the
compile command Soong itself generated for it, so that a module whose flags do
not fit its sources fails here and not in a platform tree.

Usage: compile_android_bp.py NINJA_FILE SOURCE_DIR [NDK_DIR]

NINJA_FILE is the ninja file of Soong's analysis of Android.bp
(tests/soong/kelo_android_bp_test.go writes it). For each clang++ build
statement of a source of ours, the command is the rule's own: `ccCmd -c
cFlags`, every ninja variable expanded, the flags in Soong's order. What this
machine lacks is mapped, and nothing else changes:
  - Soong's clang is clang-14 on the host variants and the NDK's clang++ on
    the device variants (skipped without NDK_DIR);
  - the device variants compile against the NDK's sysroot, which stands in for
    the tree's bionic and libc++ headers, with -D__BIONIC_NO_PAGE_SIZE_MACRO,
    as Android 15 compiles for products that must not assume a page size
    (cc/config/arm64_device.go); the host variants against this machine's
    C library, over libc++;
  - the include folders the stub modules export (liblog, GoogleTest) are
    this machine's: Debian's android-liblog-dev and googletest on the host,
    the NDK's sysroot on a device; libcutils' folder maps to nothing, since
    the trace calls libkelo uses are declared in platform/interfaces/Atrace.h
    and no source of ours includes a libcutils header;
  - -fsyntax-only in place of -o, -MD and -MF.
Checks that every include folder of a stub that a command names is mapped;
on the command as it is run, that it carries Soong's global
-fno-exceptions (cc/config/global.go) and that a module's C++ exceptions are
what it asks for; and that every module variant Soong compiles a source of
ours for is compiled here (the device ones only where there is an NDK),
libkelo's vendor variant among them.
Prints one line per module variant and every diagnostic; exits 1 if any source
fails or a check does.
"""
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

STUBS = "kelo_platform_stubs/"
GTEST_INCLUDES = ["/usr/src/googletest/googletest/include", "/usr/src/googletest/googlemock/include"]
HOST_INCLUDES = {STUBS + "liblog/include": ["/usr/include/android"], STUBS + "libcutils/include": [],
                 STUBS + "googletest/include": GTEST_INCLUDES}
DEVICE_INCLUDES = {STUBS + "liblog/include": [], STUBS + "libcutils/include": [],
                   STUBS + "googletest/include": GTEST_INCLUDES}
OBJ = re.compile(r"/\.intermediates/(?P<module>[^/]+)/(?P<variant>[^/]+)/obj/")


def read_ninja(path):
    """Top-level variables, and every build statement as (outputs, rule,
    inputs, its own variables), values unexpanded."""
    with open(path) as f:
        text = f.read()
    # Continuations: a '$' at the end of a line joins it to the next, whose
    # leading blanks go.
    text = re.sub(r"\$\n[ \t]*", "", text)
    globals_, builds, current = {}, [], None
    for line in text.split("\n"):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line.startswith((" ", "\t")):
            if current is not None:
                name, _, value = line.strip().partition("=")
                current[3][name.strip()] = value.strip()
            continue
        current = None
        if line.startswith("build "):
            outputs, _, rest = split_unescaped(line[len("build "):], ":")
            parts = split_words(rest)
            rule, inputs = parts[0], []
            for part in parts[1:]:
                if part in ("|", "||", "|@"):
                    break  # implicit and order-only inputs
                inputs.append(part)
            current = (split_words(outputs), rule, inputs, {})
            builds.append(current)
        elif re.match(r"^[A-Za-z0-9_.\-]+ *=", line):
            name, _, value = line.partition("=")
            globals_[name.strip()] = value.strip()
    return globals_, builds


def split_unescaped(text, separator):
    i = 0
    while i < len(text):
        if text[i] == "$":
            i += 2
            continue
        if text[i] == separator:
            return text[:i], separator, text[i + 1:]
        i += 1
    return text, "", ""


def split_words(text):
    words, word, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "$" and i + 1 < len(text) and text[i + 1] in " :$":
            word += text[i + 1]
            i += 2
            continue
        if c == " ":
            if word:
                words.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word:
        words.append(word)
    return words


def expand(value, scopes, depth=0):
    """Expands $name, ${name}, '$ ', '$:' and '$$' against the scopes in turn."""
    if depth > 50:
        raise ValueError("ninja variables nest too deep")
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c != "$":
            out.append(c)
            i += 1
            continue
        nxt = value[i + 1] if i + 1 < len(value) else ""
        if nxt in (" ", ":", "$"):
            out.append(nxt)
            i += 2
            continue
        if nxt == "{":
            end = value.index("}", i)
            name = value[i + 2:end]
            i = end + 1
        else:
            m = re.match(r"[A-Za-z0-9_\-]+", value[i + 1:])
            name = m.group(0) if m else ""
            i += 1 + len(name)
        for scope in scopes:
            if name in scope:
                out.append(expand(scope[name], scopes, depth + 1))
                break
    return "".join(out)


def command_for(flags, variant, source, ndk):
    """The command to run here for one source of one variant, or None."""
    device = variant.startswith("android_")
    if device and not ndk:
        return None
    mapping = DEVICE_INCLUDES if device else HOST_INCLUDES
    out = []
    skip = False
    for flag in flags:
        if skip:
            skip = False
            continue
        if flag == "--sysroot" or flag == "-B":
            skip = True  # the tree's prebuilt sysroot and gcc toolchain
            continue
        if flag.startswith(("--sysroot=", "-B")):
            continue
        if flag.startswith("--gcc-toolchain="):
            continue
        if flag.startswith("-I") and flag[2:] in mapping:
            out += [f"-isystem{d}" for d in mapping[flag[2:]]]
            continue
        out.append(flag)
    # Where the tree's libc++ and C library modules would export their
    # headers (-nostdinc++ and -nostdlibinc keep the compiler's own out).
    if device:
        prebuilt = os.path.join(ndk, "toolchains/llvm/prebuilt/linux-x86_64")
        sysroot = os.path.join(prebuilt, "sysroot")
        compiler = [os.path.join(prebuilt, "bin/clang++"), f"--sysroot={sysroot}"]
        out += ["-D__BIONIC_NO_PAGE_SIZE_MACRO"]
        out += [f"-isystem{os.path.join(sysroot, 'usr/include', d)}" for d in ("c++/v1", "aarch64-linux-android", "")]
    else:
        compiler = ["clang++-14"]
        out += ["-isystem/usr/lib/llvm-14/include/c++/v1"]
    return compiler + ["-Wno-unknown-warning-option"] + out + ["-fsyntax-only", source]


def exception_setting(flags):
    """What the last of the exception flags leaves: 'none', 'cleanups' or 'c++'."""
    exceptions = cxx = None
    for flag in flags:
        if flag == "-fexceptions":
            exceptions, cxx = True, True if cxx is None else cxx
        elif flag == "-fno-exceptions":
            exceptions, cxx = False, None
        elif flag == "-fno-cxx-exceptions":
            cxx = False
        elif flag == "-fcxx-exceptions":
            cxx = True
    if not exceptions:
        return "none"
    return "c++" if cxx is not False else "cleanups"


def main():
    ninja_path, source_dir = sys.argv[1:3]
    ndk = sys.argv[3] if len(sys.argv) > 3 else None
    globals_, builds = read_ninja(ninja_path)
    jobs, problems, skipped, seen, unmapped = {}, [], set(), set(), set()
    for outputs, rule, inputs, local in builds:
        if rule != "g.cc.cc" or len(inputs) != 1 or not inputs[0].endswith(".cpp"):
            continue
        source = inputs[0]
        if not os.path.isfile(os.path.join(source_dir, source)):
            continue
        m = OBJ.search(outputs[0])
        if not m:
            continue
        module, variant = m.group("module"), m.group("variant")
        seen.add((module, variant))
        # Soong quotes each flag for the shell that runs the command.
        flags = shlex.split(expand(local.get("cFlags", ""), [local, globals_]))
        cc_cmd = expand(local.get("ccCmd", ""), [local, globals_])
        mapping = DEVICE_INCLUDES if variant.startswith("android_") else HOST_INCLUDES
        unmapped.update((module, variant, flag[2:]) for flag in flags
                        if flag.startswith("-I" + STUBS) and flag[2:] not in mapping)
        if not cc_cmd.endswith("/clang++"):
            continue
        command = command_for(flags, variant, source, ndk)
        # What is run, or what Soong generated where nothing can be run.
        checked = command if command is not None else flags
        if "-fno-exceptions" not in checked:
            problems.append(f"{module} ({variant}) {source}: Soong's global -fno-exceptions is missing")
        setting = exception_setting(checked)
        want = {"libkelo": "cleanups"}.get(module)
        if want and setting != want:
            problems.append(f"{module} ({variant}): C++ exceptions '{setting}', not '{want}'")
        if command is None:
            if ndk:
                problems.append(f"{module} ({variant}) {source}: Soong compiles it, not compiled here")
            skipped.add((module, variant))
            continue
        jobs.setdefault((module, variant), []).append((source, command))
    for module, variant, folder in sorted(unmapped):
        problems.append(f"{module} ({variant}): the stub's include folder {folder} has no entry in the "
                        "include mapping")
    for module, variant in sorted(seen - set(jobs) - skipped):
        problems.append(f"{module} ({variant}): Soong compiles it, not compiled here")
    if ndk and not any(module == "libkelo" and variant.startswith("android_vendor") for module, variant in jobs):
        problems.append("libkelo: no vendor variant compiled")

    def run(command):
        return subprocess.run(command, capture_output=True, text=True, cwd=source_dir)

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        pending = {key: [(source, pool.submit(run, command)) for source, command in commands]
                   for key, commands in jobs.items()}
        failed = 0
        for (module, variant), futures in sorted(pending.items()):
            bad = []
            for source, future in futures:
                outcome = future.result()
                print(outcome.stdout + outcome.stderr, end="")
                if outcome.returncode != 0:
                    bad.append(source)
            failed += bool(bad)
            verdict = "FAILED: " + ", ".join(bad) if bad else "ok"
            print(f"{module} ({variant}): {len(futures)} sources with Soong's command: {verdict}")
    if not jobs:
        problems.append("no compile command of ours in the ninja file")
    for problem in problems:
        print(f"check: {problem}")
    if skipped and not ndk:
        print(f"not compiled without an NDK: the device variants ({len(skipped)})")
    print(f"{sum(len(c) for c in jobs.values())} compiles of {len(jobs)} module variants, "
          f"{failed} failed, {len(problems)} check problems")
    return 1 if failed or problems else 0


if __name__ == "__main__":
    sys.exit(main())
