// Soong's own analysis of the project's Android.bp: the module factories and
// their property checks, the host, core and vendor variants, dependency
// resolution and the ninja rules with every flag, run through the fixture that
// Soong's cc tests use. scripts/test (lane lint) drops this file into Soong's
// package cc through `go test -overlay` and sets:
//
//	KELO_ROOT       the project's checkout
//	KELO_FILES      the project's files, so that every path Android.bp names resolves
//	KELO_SNIPPET_DOCS  the documents whose snippets the checks run (scripts/lib.sh),
//	                one of which shows the android-bp snippet
//	KELO_NINJA_OUT  where to write the ninja file of the analysis (optional), from
//	                which scripts/compile_android_bp.py takes every compile command
//
// The fixture has no liblog, libcutils, GoogleTest or licence kinds, which a
// platform tree defines elsewhere; they are given here as stub modules.
package cc

import (
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"testing"

	"android/soong/android"

	"github.com/google/blueprint"
)

const keloPlatformStubs = `
license_kind {
    name: "SPDX-license-identifier-Apache-2.0",
    conditions: ["notice"],
}

cc_library {
    name: "liblog",
    host_supported: true,
    vendor_available: true,
    export_include_dirs: ["liblog/include"],
    system_shared_libs: [],
    stl: "none",
}

cc_library {
    name: "libcutils",
    host_supported: true,
    vendor_available: true,
    export_include_dirs: ["libcutils/include"],
    system_shared_libs: [],
    stl: "none",
}

cc_library_static {
    name: "libgtest",
    host_supported: true,
    vendor_available: true,
    export_include_dirs: ["googletest/include"],
}

cc_library_static {
    name: "libgtest_main",
    host_supported: true,
    vendor_available: true,
}
`

// Where the stubs live in the fixture's tree; compile_android_bp.py maps the
// include folders they export to what this machine has.
const keloStubsDir = "kelo_platform_stubs/"

// A variant of a 32-bit architecture: android_arm_armv7-a-neon...,
// linux_glibc_x86 and linux_glibc_x86_shared..., not linux_glibc_x86_64.
var keloThirtyTwoBit = regexp.MustCompile(`_arm_|_x86(_[a-z]|$)`)

const (
	keloHostShared   = "linux_glibc_x86_64_shared"
	keloCoreShared   = "android_arm64_armv8-a_shared"
	keloVendorShared = "android_vendor.29_arm64_armv8-a_shared"
)

// keloAnalyse runs Soong's analysis over androidBp and returns the test
// context, or Soong's errors.
func keloAnalyse(t *testing.T, androidBp string, extra ...android.FixturePreparer) (*android.TestContext, []error) {
	t.Helper()
	root := os.Getenv("KELO_ROOT")
	if root == "" {
		t.Fatal("KELO_ROOT is not set: run this through scripts/test lint")
	}
	fs := android.MockFS{}
	for _, file := range strings.Fields(os.Getenv("KELO_FILES")) {
		if file == "Android.bp" {
			continue
		}
		contents, err := os.ReadFile(filepath.Join(root, file))
		if err != nil {
			t.Fatalf("reading %s: %v", file, err)
		}
		fs[file] = contents
	}
	var errs []error
	result := android.GroupFixturePreparers(
		prepareForCcTest,
		android.PrepareForTestWithLicenses,
		fs.AddToFixture(),
		android.FixtureWithRootAndroidBp(androidBp),
		android.FixtureAddTextFile(keloStubsDir+"Android.bp", keloPlatformStubs),
		// The fixture's fuzzer runtime has no host variant; a tree's has.
		android.FixtureModifyMockFS(func(fs android.MockFS) {
			defaults := DefaultCcCommonTestModulesDir + "Android.bp"
			fs[defaults] = []byte(strings.Replace(string(fs[defaults]),
				`name: "libclang_rt.fuzzer",`, `name: "libclang_rt.fuzzer", host_supported: true,`, 1))
		}),
		android.GroupFixturePreparers(extra...),
	).ExtendWithErrorHandler(android.FixtureCustomErrorHandler(func(t *testing.T, r *android.TestResult) {
		errs = r.Errs
	})).RunTest(t)
	return result.TestContext, errs
}

// keloProblems is every check below that the analysis of androidBp fails, or
// Soong's own errors when it reported any.
func keloProblems(ctx *android.TestContext, errs []error, androidBp string) []string {
	if len(errs) > 0 {
		var problems []string
		for _, err := range errs {
			problems = append(problems, "soong: "+err.Error())
		}
		return problems
	}
	var problems []string
	report := func(format string, args ...interface{}) {
		problems = append(problems, fmt.Sprintf(format, args...))
	}

	// libkelo: host, core and vendor variants, and no 32-bit one.
	variants := ctx.ModuleVariantsForTests("libkelo")
	for _, want := range []string{keloHostShared, keloCoreShared, keloVendorShared} {
		if !android.InList(want, variants) {
			report("libkelo has no %s variant (variants: %s)", want, strings.Join(variants, " "))
		}
	}
	// No module of ours has a 32-bit variant, the header library included.
	for _, match := range regexp.MustCompile(`(?m)^    name: "([^"]+)"`).FindAllStringSubmatch(androidBp, -1) {
		for _, variant := range ctx.ModuleVariantsForTests(match[1]) {
			if keloThirtyTwoBit.MatchString(variant) {
				report("%s has a 32-bit variant %s", match[1], variant)
			}
		}
	}

	// The device link: -Wl,--no-undefined only once providers are named in
	// libkelo_platform_providers, then -z nodelete and the version script.
	providers := regexp.MustCompile(`(?s)name: "libkelo_platform_providers",.*?\n}`).FindString(androidBp)
	providersNamed := strings.Contains(providers, "shared_libs")
	for _, variant := range []string{keloCoreShared, keloVendorShared} {
		if !android.InList(variant, variants) {
			continue
		}
		ldFlags := ctx.ModuleForTests("libkelo", variant).Rule("ld").Args["ldFlags"]
		if strings.Contains(ldFlags, "-Wl,--no-undefined") != providersNamed {
			report("libkelo (%s) links with -Wl,--no-undefined: %v, with providers named: %v",
				variant, !providersNamed, providersNamed)
		}
		for _, want := range []string{"-Wl,-z,nodelete", "-Wl,--version-script,platform/libkelo.map.txt"} {
			if !strings.Contains(ldFlags, want) {
				report("libkelo (%s) links without %s", variant, want)
			}
		}
	}

	// The system trace: libkelo's device variants link libcutils, whose
	// atrace calls the platform's camera code traces through; its host
	// variant links the stand-in of those calls instead, and not libcutils.
	for _, variant := range []string{keloHostShared, keloCoreShared, keloVendorShared} {
		if !android.InList(variant, variants) {
			continue
		}
		libFlags := ctx.ModuleForTests("libkelo", variant).Rule("ld").Args["libFlags"]
		cutils, standIn := strings.Contains(libFlags, "/libcutils.so"), strings.Contains(libFlags, "/libatrace_host.so")
		if onDevice := strings.HasPrefix(variant, "android_"); onDevice && !cutils {
			report("libkelo (%s) does not link libcutils", variant)
		} else if !onDevice && cutils {
			report("libkelo (%s) links libcutils, which the host stand-in replaces there", variant)
		} else if !onDevice && !standIn {
			report("libkelo (%s) does not link libatrace_host", variant)
		}
	}

	// Every module variant and what it links to.
	type edge struct{ from, fromVariant, to, toVariant string }
	var edges []edge
	isTest := map[string]bool{}
	ctx.VisitAllModules(func(m blueprint.Module) {
		module, ok := m.(*Module)
		if !ok {
			return
		}
		name, variant := ctx.ModuleName(m), ctx.ModuleSubDir(m)
		if module.testBinary() || module.fuzzBinary() {
			isTest[name] = true
		}
		ctx.VisitDirectDeps(m, func(dep blueprint.Module) {
			if _, ok := dep.(*Module); ok {
				edges = append(edges, edge{name, variant, ctx.ModuleName(dep), ctx.ModuleSubDir(dep)})
			}
		})
	})

	// The host-only stand-ins: no device variant, and no dependency of
	// libkelo's device variants.
	for _, standIn := range []string{"libtavu_host", "liborv_event_host", "libatrace_host"} {
		for _, variant := range ctx.ModuleVariantsForTests(standIn) {
			if strings.HasPrefix(variant, "android_") {
				report("%s has a device variant %s", standIn, variant)
			}
		}
		for _, e := range edges {
			if e.to == standIn && e.from == "libkelo" && strings.HasPrefix(e.fromVariant, "android_") {
				report("libkelo (%s) depends on the host stand-in %s", e.fromVariant, standIn)
			}
		}
	}

	// The test-only stand-ins: linked only into tests and fuzzers.
	for _, standIn := range []string{"libkelo_test_tavu", "libkelo_test_event"} {
		for _, e := range edges {
			if e.to == standIn && !isTest[e.from] {
				report("%s (%s) links the test-only stand-in %s", e.from, e.fromVariant, standIn)
			}
		}
	}

	// The header library exports the include root, and libkelo passes it on
	// to its dependents.
	for _, module := range []string{"libkelo_headers", "libkelo"} {
		for _, variant := range []string{keloHostShared, keloCoreShared, keloVendorShared} {
			if module == "libkelo_headers" {
				variant = strings.TrimSuffix(variant, "_shared")
			}
			if !android.InList(variant, ctx.ModuleVariantsForTests(module)) {
				if module == "libkelo_headers" {
					report("libkelo_headers has no %s variant", variant)
				}
				continue
			}
			info := ctx.ModuleProvider(ctx.ModuleForTests(module, variant).Module(),
				FlagExporterInfoProvider).(FlagExporterInfo)
			if !android.InList("include", info.IncludeDirs.Strings()) {
				report("%s (%s) exports %v, not the include root", module, variant, info.IncludeDirs.Strings())
			}
		}
	}

	// libkelo's unwind cleanups without C++ exceptions, after every other
	// exception flag of its own (Soong's global -fno-exceptions is in a
	// ninja variable: compile_android_bp.py checks it in the expanded command).
	for _, variant := range []string{keloHostShared, keloCoreShared, keloVendorShared} {
		if !android.InList(variant, variants) {
			continue
		}
		var exceptionFlags []string
		for _, flag := range strings.Fields(ctx.ModuleForTests("libkelo", variant).Rule("cc").Args["cFlags"]) {
			if strings.HasSuffix(flag, "exceptions") {
				exceptionFlags = append(exceptionFlags, flag)
			}
		}
		if got := strings.Join(exceptionFlags, " "); !strings.HasSuffix(" "+got, " -fexceptions -fno-cxx-exceptions") {
			report("libkelo (%s) compiles with exception flags %q, not ending in -fexceptions -fno-cxx-exceptions",
				variant, got)
		}
	}
	return problems
}

func keloAndroidBp(t *testing.T) string {
	t.Helper()
	contents, err := os.ReadFile(filepath.Join(os.Getenv("KELO_ROOT"), "Android.bp"))
	if err != nil {
		t.Fatal(err)
	}
	return string(contents)
}

func TestKeloAndroidBp(t *testing.T) {
	androidBp := keloAndroidBp(t)
	ctx, errs := keloAnalyse(t, androidBp)
	for _, problem := range keloProblems(ctx, errs, androidBp) {
		t.Error(problem)
	}
	if out := os.Getenv("KELO_NINJA_OUT"); out != "" && !t.Failed() {
		var ninja strings.Builder
		if err := ctx.Context.WriteBuildFile(&ninja); err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(out, []byte(ninja.String()), 0o644); err != nil {
			t.Fatal(err)
		}
	}
}

// Faults seeded into Android.bp: each must fail the analysis or a check above,
// with the problem named.
func TestKeloAndroidBpSeededFaults(t *testing.T) {
	androidBp := keloAndroidBp(t)
	faults := []struct {
		name, from, to, want string
	}{
		{"an unknown property", `compile_multilib: "64",`, `compile_multilib: "64",
    no_such_property: true,`, `unrecognized property "no_such_property"`},
		{"libkelo without vendor_available", `    vendor_available: true,
    srcs: [
        "platform/ForkGeneration.cpp",`, `    srcs: [
        "platform/ForkGeneration.cpp",`, "libkelo has no " + keloVendorShared + " variant"},
		{"a 32-bit variant", `compile_multilib: "64",`, `compile_multilib: "both",`,
			`dependency "libkelo_headers" of "libkelo" missing variant`},
		{"a 32-bit header library", `    vendor_available: true,
    compile_multilib: "64",
    export_include_dirs: [`, `    vendor_available: true,
    export_include_dirs: [`, "libkelo_headers has a 32-bit variant"},
		{"a 32-bit test", `    name: "libkelo_caller_test",
    defaults: ["libkelo_test_defaults"],`, `    name: "libkelo_caller_test",
    defaults: ["libkelo_test_defaults"],
    compile_multilib: "both",`, `dependency "libkelo" of "libkelo_caller_test" missing variant`},
		{"a host stand-in on the device", `    name: "libtavu_host",
    defaults: ["libkelo_defaults"],
    device_supported: false,`, `    name: "libtavu_host",
    defaults: ["libkelo_defaults"],`, "libtavu_host has a device variant"},
		{"a test stand-in in a static library", `    name: "libkelo_test_event",
    defaults: ["libkelo_defaults"],
    srcs: ["platform/interfaces/host/EventHost.cpp"],`, `    name: "libkelo_test_event",
    defaults: ["libkelo_defaults"],
    srcs: ["platform/interfaces/host/EventHost.cpp"],
    static_libs: ["libkelo_test_tavu"],`, "libkelo_test_event (android_arm64_armv8-a_static) links the test-only stand-in libkelo_test_tavu"},
		{"a test stand-in in libkelo's host variant", `            shared_libs: [
                "libtavu_host",`, `            whole_static_libs: ["libkelo_test_event"],
            shared_libs: [
                "libtavu_host",`, "libkelo (" + keloHostShared + ") links the test-only stand-in libkelo_test_event"},
		{"no -z nodelete", `ldflags: ["-Wl,-z,nodelete"],`, ``, "links without -Wl,-z,nodelete"},
		{"undefined symbols refused before providers are named", `            allow_undefined_symbols: true,`, ``, "links with -Wl,--no-undefined: true"},
		{"the include root not exported", `    export_header_lib_headers: ["libkelo_headers"],
`, ``, "libkelo (" + keloCoreShared + ") exports [], not the include root"},
		{"C++ exceptions in libkelo", `        "-fno-cxx-exceptions",
    ],
    // Callers`, `    ],
    // Callers`, "libkelo (" + keloCoreShared + ") compiles with exception flags \"-fexceptions\""},
		{"libcutils not linked on a device", `        android: {
            shared_libs: ["libcutils"],
        },
`, ``, "libkelo (" + keloVendorShared + ") does not link libcutils"},
		{"libcutils linked on the host too", `    shared_libs: ["liblog"],
    // The system trace`, `    shared_libs: ["liblog", "libcutils"],
    // The system trace`, "libkelo (" + keloHostShared + ") links libcutils, which the host stand-in replaces there"},
		{"the host without the trace stand-in", `                "libatrace_host",
            ],
        },
    },
}`, `            ],
        },
    },
}`, "libkelo (" + keloHostShared + ") does not link libatrace_host"},
		{"a provider without a vendor variant", `            allow_undefined_symbols: true,`, `            shared_libs: ["libkelo_test_provider"],`, "missing variant"},
	}
	provider := `
cc_library_shared {
    name: "libkelo_test_provider",
    srcs: ["platform/interfaces/host/TavuHost.cpp"],
}
`
	for _, fault := range faults {
		t.Run(fault.name, func(t *testing.T) {
			if !strings.Contains(androidBp, fault.from) {
				t.Fatalf("Android.bp no longer contains the text this fault replaces:\n%s", fault.from)
			}
			seeded := strings.Replace(androidBp, fault.from, fault.to, 1) + provider
			ctx, errs := keloAnalyse(t, seeded)
			problems := keloProblems(ctx, errs, seeded)
			sort.Strings(problems)
			for _, problem := range problems {
				if strings.Contains(problem, fault.want) {
					t.Logf("named: %s", problem)
					return
				}
			}
			t.Errorf("not caught: want a problem containing %q, got %d:\n%s", fault.want, len(problems),
				strings.Join(problems, "\n"))
		})
	}
}

// keloDocSnippet returns the fenced block after "<!-- snippet: NAME -->" in
// the one document of KELO_SNIPPET_DOCS that shows it, and that document.
func keloDocSnippet(t *testing.T, name string) ([]byte, string) {
	docs := strings.Fields(os.Getenv("KELO_SNIPPET_DOCS"))
	if len(docs) == 0 {
		t.Fatal("KELO_SNIPPET_DOCS names no document")
	}
	marker := regexp.MustCompile("(?s)<!-- snippet: " + regexp.QuoteMeta(name) + " -->\n```[a-z]*\n(.*?)```")
	var snippet []byte
	var shownIn []string
	for _, doc := range docs {
		text, err := os.ReadFile(filepath.Join(os.Getenv("KELO_ROOT"), doc))
		if err != nil {
			t.Fatal(err)
		}
		if found := marker.FindSubmatch(text); found != nil {
			snippet, shownIn = found[1], append(shownIn, doc)
		}
	}
	if len(shownIn) != 1 {
		t.Fatalf("snippet %s: shown in %v of %v, not in one", name, shownIn, docs)
	}
	return snippet, shownIn[0]
}

// keloSnippetFiles lays out androidBp and an empty file for each source it
// names in a folder of their own beside Android.bp.
func keloSnippetFiles(androidBp []byte) android.FixturePreparer {
	const dir = "kelo_snippet/"
	files := android.MockFS{dir + "Android.bp": androidBp}
	for _, src := range regexp.MustCompile(`srcs: \["([^"]+)"\]`).FindAllSubmatch(androidBp, -1) {
		files[dir+string(src[1])] = []byte{}
	}
	return files.AddToFixture()
}

// The modules the documents show a platform tree (docs/install.md), in a
// folder of their own beside Android.bp: Soong analyses them without error,
// each device variant compiles with libkelo's include root and the record of
// its C++ runtime, and a module that names libkelo in shared_libs links it.
// Each says compile_multilib: "64": without it, it is built for the device's
// 32-bit architecture as well, and Soong stops with a bare "missing variant"
// of the libkelo module it depends on, which the document says.
func TestKeloAndroidBpDocModules(t *testing.T) {
	snippet, doc := keloDocSnippet(t, "android-bp")
	t.Logf("the android-bp snippet of %s", doc)
	ctx, errs := keloAnalyse(t, keloAndroidBp(t), keloSnippetFiles(snippet))
	for _, err := range errs {
		t.Errorf("soong: %v", err)
	}
	if len(errs) > 0 {
		return
	}
	modules := regexp.MustCompile(`(?ms)^cc_\w+ \{\n    name: "([^"]+)",.*?^\}`).FindAllSubmatch(snippet, -1)
	if len(modules) == 0 {
		t.Fatalf("no module in the android-bp snippet of %s", doc)
	}
	for _, module := range modules {
		name, links := string(module[1]), strings.Contains(string(module[0]), `shared_libs: ["libkelo"]`)
		checked := 0
		for _, variant := range ctx.ModuleVariantsForTests(name) {
			if !strings.HasPrefix(variant, "android_") {
				continue
			}
			checked++
			built := ctx.ModuleForTests(name, variant)
			cFlags := " " + built.Rule("cc").Args["cFlags"] + " "
			for _, include := range []string{"-Iinclude", "-Iandroid/include"} {
				if !strings.Contains(cFlags, " "+include+" ") {
					t.Errorf("%s (%s) compiles without %s", name, variant, include)
				}
			}
			if links && !strings.Contains(built.Rule("ld").Args["libFlags"], "/libkelo.so") {
				t.Errorf("%s (%s) does not link libkelo.so: %s", name, variant, built.Rule("ld").Args["libFlags"])
			}
			t.Logf("%s (%s): analysed, libkelo's headers%s", name, variant,
				map[bool]string{true: ", links libkelo.so", false: ""}[links])
		}
		if checked == 0 {
			t.Errorf("%s has no device variant (variants: %v)", name, ctx.ModuleVariantsForTests(name))
		}
	}
	const multilib = "\n    compile_multilib: \"64\",\n"
	for _, module := range modules {
		name, text := string(module[1]), string(module[0])
		dependency := regexp.MustCompile(`(?:shared_libs|header_libs): \["(libkelo\w*)"\]`).FindStringSubmatch(text)
		if !strings.Contains(text, multilib) || dependency == nil {
			t.Errorf("%s: no compile_multilib: \"64\" line, or no libkelo module it depends on", name)
			continue
		}
		without := strings.Replace(string(snippet), text, strings.Replace(text, multilib, "\n", 1), 1)
		_, errs := keloAnalyse(t, keloAndroidBp(t), keloSnippetFiles([]byte(without)))
		want := fmt.Sprintf("dependency %q of %q missing variant:", dependency[1], name)
		found := ""
		for _, err := range errs {
			if said := err.Error(); strings.Contains(said, want) && strings.Contains(said, ",arch:arm_") {
				found = strings.Join(strings.Fields(regexp.MustCompile(`\n\s*available variants:`).Split(said, 2)[0]), " ")
			}
		}
		if found == "" {
			t.Errorf("%s without compile_multilib: \"64\": want an error %q for a 32-bit variant, got %d errors: %v",
				name, want, len(errs), errs)
			continue
		}
		t.Logf("%s without compile_multilib: \"64\": %s", name, found)
	}
}
