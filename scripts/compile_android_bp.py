#!/usr/bin/env python3
"""Compiles every C++ source of every module in Android.bp as Soong would, so
that a module whose flags do not fit its sources fails here and not in a
platform tree.

Usage: compile_android_bp.py ANDROID_BP SOURCE_DIR [NDK_DIR]

Each source is compiled with -fsyntax-only by clang-14 over libc++, with the
flags in Soong's order (cc/builder.go): Soong's global C and C++ flags
(cc/config/global.go: -fno-exceptions, -Wall and the rest below), the
module's cflags (its defaults' first, then its own, then those of the
variant's target), -std= from cpp_std, its cppflags in the same order,
-fno-rtti or -frtti on bionic (cc/compiler.go), and last the flags no module
can override. Every module is compiled for the host variant where it has one;
with NDK_DIR, device variants are compiled for aarch64 Android (API 28)
against the NDK's sysroot as well. Prints one line per module and variant and
every diagnostic; exits 1 if any source fails.
"""
import concurrent.futures
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_android_bp import Parser  # noqa: E402

# cc/config/global.go: commonGlobalCflags, the ones a C++ source can trip.
COMMON_CFLAGS = [
    "-O2", "-Wall", "-Wextra", "-Winit-self", "-Wpointer-arith", "-Werror=date-time",
    "-Werror=int-conversion", "-Werror=pragma-pack", "-Werror=pragma-pack-suspicious-include",
    "-Werror=sizeof-array-div", "-Werror=string-plus-int", "-Werror=unreachable-code-loop-increment",
    "-Wno-error=deprecated-declarations", "-Wno-c99-designator", "-Wno-gnu-folding-constant",
    "-Wno-inconsistent-missing-override", "-Wno-error=reorder-init-list", "-Wno-reorder-init-list",
    "-Wno-sign-compare", "-Wno-unused", "-DANDROID", "-DNDEBUG", "-UDEBUG",
    "-D__compiler_offsetof=__builtin_offsetof", "-faddrsig", "-fno-exceptions", "-fno-strict-aliasing",
    "-fmessage-length=0",
]
# deviceGlobalCflags.
DEVICE_CFLAGS = [
    "-ffunction-sections", "-fdata-sections", "-fno-short-enums", "-funwind-tables",
    "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-Wstrict-aliasing=2", "-Werror=return-type",
    "-Werror=non-virtual-dtor", "-Werror=address", "-Werror=sequence-point", "-Werror=format-security",
]
# commonGlobalCppflags, deviceGlobalCppflags.
COMMON_CPPFLAGS = ["-Wimplicit-fallthrough", "-D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS", "-Wno-gnu-include-next"]
DEVICE_CPPFLAGS = ["-fvisibility-inlines-hidden"]
# noOverrideGlobalCflags, after the module's own.
NO_OVERRIDE_CFLAGS = [
    "-Werror=bool-operation", "-Werror=format-insufficient-args", "-Werror=int-in-bool-context",
    "-Werror=int-to-pointer-cast", "-Werror=pointer-to-int-cast", "-Werror=xor-used-as-pow",
    "-Wno-void-pointer-to-enum-cast", "-Wno-void-pointer-to-int-cast", "-Wno-pointer-to-int-cast",
    "-Werror=fortify-source", "-Wno-unused-variable", "-Wno-error=format", "-Wno-missing-field-initializers",
    "-Werror=address-of-temporary", "-Werror=incompatible-function-pointer-types", "-Werror=null-dereference",
    "-Werror=return-type", "-Wno-tautological-constant-compare", "-Wno-tautological-type-limit-compare",
    "-Wno-implicit-int-float-conversion", "-Wno-tautological-overlap-compare", "-Wno-deprecated-copy",
    "-Wno-range-loop-construct", "-Wno-zero-as-null-pointer-constant", "-Wno-pessimizing-move",
    "-Wno-non-c-typedef-for-linkage", "-Wno-align-mismatch", "-Wno-error=unused-but-set-variable",
    "-Wno-error=unused-but-set-parameter", "-Wno-error=deprecated",
]
COMPILED = ("cc_library_shared", "cc_library_static", "cc_test", "cc_fuzz")
GTEST_INCLUDES = ["/usr/src/googletest/googletest/include", "/usr/src/googletest/googlemock/include"]
# What the platform's own modules export, as found here: liblog's headers
# from Debian's android-liblog-dev on the host, from the NDK's sysroot on a
# device.
PLATFORM_EXPORTS = {"liblog": {"host": ["/usr/include/android"], "android": []}}


def main():
    bp_path, source_dir = sys.argv[1:3]
    ndk = sys.argv[3] if len(sys.argv) > 3 else None
    with open(bp_path) as f:
        modules = Parser(f.read()).modules()
    by_name = {props.get("name"): (kind, props) for kind, props in modules}

    def chain(props):
        """The module's defaults (depth first, in order), then the module."""
        for default in props.get("defaults", []):
            yield from chain(by_name.get(default, (None, {}))[1])
        yield props

    def merged(props, key, variant):
        values = []
        for layer in chain(props):
            values += layer.get(key, [])
            values += layer.get("target", {}).get(variant, {}).get(key, [])
        return values

    def single(props, key):
        value = None
        for layer in chain(props):
            value = layer.get(key, value)
        return value

    def include_dirs(props, variant):
        """The module's directory, then what its header and shared libraries export."""
        dirs = [source_dir]
        for lib in merged(props, "header_libs", variant) + merged(props, "shared_libs", variant):
            dirs += PLATFORM_EXPORTS.get(lib, {}).get(variant, [])
            _, dep = by_name.get(lib, (None, {}))
            for exported in merged(dep, "export_header_lib_headers", variant):
                dirs += [os.path.join(source_dir, d)
                         for d in merged(by_name.get(exported, (None, {}))[1], "export_include_dirs", variant)]
            dirs += [os.path.join(source_dir, d) for d in merged(dep, "export_include_dirs", variant)]
        return dirs

    variants = [("host", ["clang++-14", "-stdlib=libc++"], [], [])]
    if ndk:
        prebuilt = os.path.join(ndk, "toolchains/llvm/prebuilt/linux-x86_64")
        variants.append(("android", [os.path.join(prebuilt, "bin/clang++"), "--target=aarch64-linux-android28",
                                     f"--sysroot={os.path.join(prebuilt, 'sysroot')}"],
                         DEVICE_CFLAGS, DEVICE_CPPFLAGS))

    jobs = []
    for kind, props in modules:
        if kind not in COMPILED:
            continue
        for variant, compiler, variant_cflags, variant_cppflags in variants:
            if variant == "host" and not single(props, "host_supported") and \
                    single(props, "device_supported") is not False:
                continue
            if variant == "android" and single(props, "device_supported") is False:
                continue
            cppflags = [f"-std={single(props, 'cpp_std') or 'gnu++17'}"] + merged(props, "cppflags", variant)
            if variant == "android":
                cppflags.append("-frtti" if single(props, "rtti") else "-fno-rtti")
            includes = [f"-I{d}" for d in include_dirs(props, variant)]
            if kind in ("cc_test", "cc_fuzz"):
                includes += [f"-isystem{d}" for d in GTEST_INCLUDES]
            flags = (COMMON_CFLAGS + variant_cflags + COMMON_CPPFLAGS + variant_cppflags +
                     merged(props, "cflags", variant) + cppflags + NO_OVERRIDE_CFLAGS)
            sources = [s for s in merged(props, "srcs", variant) if s.endswith(".cpp")]
            commands = [compiler + ["-Wno-unknown-warning-option", "-fsyntax-only"] + flags + includes +
                        [os.path.join(source_dir, source)] for source in sources]
            jobs.append((props["name"], variant, sources, commands))

    def run(command):
        return subprocess.run(command, capture_output=True, text=True)

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        pending = [[pool.submit(run, command) for command in commands] for _, _, _, commands in jobs]
        results = [[future.result() for future in futures] for futures in pending]
    failed = 0
    for (name, variant, sources, _), outcomes in zip(jobs, results):
        bad = [source for source, outcome in zip(sources, outcomes) if outcome.returncode != 0]
        for outcome in outcomes:
            print(outcome.stdout + outcome.stderr, end="")
        failed += bool(bad)
        verdict = "FAILED: " + ", ".join(bad) if bad else "ok"
        print(f"{name} ({variant}): {len(sources)} sources with Soong's flags: {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
