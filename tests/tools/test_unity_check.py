"""tools/unity_check.py: what the build refuses before it compiles the
sources of a module in batches (several .cpp files in one translation
unit), and why a file's own namespace keeps the files of a batch apart."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "unity_check.py"


def load_tool():
    spec = importlib.util.spec_from_file_location("unity_check", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


unity_check = load_tool()

OWN = "namespace {\nnamespace VB_UNIT {\n%s\n} // namespace VB_UNIT\n} // namespace\n"


def faults(src):
    return [text for _, text in unity_check.check(src)]


@pytest.mark.parametrize("src", [
    OWN % "int helper(int v) { static int n; using namespace std; return v + n; }",
    # what stays outside: shared functions, types, constants, aliases,
    # specialisations, the module's entry point
    "namespace a::b {\nint shared(int v) {\n    using namespace VB_UNIT;\n    return v;\n}\n"
    "struct Record { static int count; };\nconst int kLimit = 3;\n}\n"
    "namespace engine = a::b;\ntemplate <> struct Trait<int> {};\nNB_MODULE(m, mod) {}\n",
    # braces, quotes and keywords in docstrings, texts and comments
    OWN % 'VB_METHOD(A, f, "self", (self), R"doc(a { "quoted" namespace { static)doc") {}\n'
          "const char *t = \"}\\\" {\"; char c = '{'; // namespace {\n/* static } */",
    OWN % "#define LOCAL(x) x\nint v = LOCAL(1);\n#undef LOCAL",
    "namespace outer {\n" + OWN % "int h();" + "int shared() { return 1'000; }\n}\n",
], ids=["own namespace", "shared names", "texts and comments", "macro undone", "nested"])
def test_sources_that_can_share_a_batch(src):
    assert faults(src) == []


@pytest.mark.parametrize("src, fault", [
    ("namespace {\nint helper();\n}\n", "without its VB_UNIT namespace"),
    ("namespace {\nint helper();\n" + OWN[len("namespace {\n"):], "holds more than"),
    ("namespace {\n" + OWN + "}\n", "without its VB_UNIT namespace"),
    ("static int helper() { return 1; }\n", "'static' at namespace scope"),
    ("namespace a {\ninline int helper() { return 1; }\n}\n", "'inline' at namespace scope"),
    ("namespace a {\ntemplate <class T> T helper(T v) { return v; }\n}\n", "'template'"),
    ("namespace a {\nconstexpr int twice(int v) { return 2 * v; }\n}\n", "'constexpr'"),
    ("using namespace a;\n", "'using' at namespace scope"),
    ("namespace a {\nusing b::helper;\n}\n", "'using' at namespace scope"),
    ('VB_CLASS(A, "A", "", R"(doc)");\n', "VB_CLASS outside"),
    ("[[maybe_unused]] static int unused;\n", "'static' at namespace scope"),
    (OWN % "" + "#define STEP 2\n", "macro STEP is not #undef'd"),
], ids=["plain anonymous", "beside its own", "nested anonymous", "static", "inline",
        "template", "constexpr function", "using-directive", "using-declaration",
        "declaration macro", "attribute", "macro"])
def test_what_a_batch_would_share_is_refused(src, fault):
    found = faults(src)
    assert len(found) == 1 and fault in found[0], found


def test_the_command_names_file_and_line_and_fixes_a_plain_file(tmp_path):
    plain = tmp_path / "plain.cpp"
    plain.write_text('#include "x.hpp"\n\nnamespace {\n\nint helper() { return 1; }\n\n'
                     '} // namespace\n\nnamespace a { int shared() { return 2; } }\n')
    engine = tmp_path / "engine" / "frame.cpp"
    engine.parent.mkdir()
    engine.write_text("namespace {\nint crc();\n}\n")  # engines compile alone
    stamp = tmp_path / "checked"

    def run(*args):
        return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True,
                              text=True)

    refused = run("--stamp", str(stamp), str(plain), str(engine))
    assert refused.returncode == 1 and not stamp.exists()
    assert "%s:3: an anonymous namespace without its VB_UNIT namespace" % plain \
        in refused.stderr
    assert str(engine) not in refused.stderr

    assert run("--fix", str(plain)).returncode == 0
    fixed = plain.read_text()
    assert fixed == ('#include "x.hpp"\n\nnamespace {\nnamespace VB_UNIT {\n\n'
                     'int helper() { return 1; }\n\n} // namespace VB_UNIT\n'
                     '} // namespace\n\nnamespace a { int shared() { return 2; } }\n')
    assert run("--fix", str(plain)).returncode == 0 and plain.read_text() == fixed
    assert run("--stamp", str(stamp), str(plain), str(engine)).returncode == 0
    assert stamp.exists()


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
def test_a_batch_keeps_each_file_to_its_own_helpers(tmp_path):
    """Two files of one batch define helpers of the same name. In a batch
    with plain anonymous namespaces the second file's call would silently
    take the first file's better match; in their own namespaces each file
    calls its own."""
    (tmp_path / "first.cpp").write_text(
        OWN % "int pick(int) { return 1; }\nint first() { return pick(0); }" +
        "int first_result() { return VB_UNIT::first(); }\n")
    (tmp_path / "second.cpp").write_text(
        OWN % "int pick(long) { return 2; }\nint second() { return pick(0); }" +
        "int second_result() { return VB_UNIT::second(); }\n")
    batch = "".join('#undef VB_UNIT\n#define VB_UNIT vb_unit_%s\n#include "%s"\n'
                    % (name, tmp_path / (name + ".cpp")) for name in ("first", "second"))
    (tmp_path / "batch.cpp").write_text(
        batch + "#include <cstdio>\nint main() { std::printf(\"%d %d\", first_result(), "
        "second_result()); }\n")
    exe = tmp_path / "batch"
    subprocess.run(["c++", "-std=c++20", "-Wno-unused-function", "-o", str(exe),
                    str(tmp_path / "batch.cpp")], check=True)
    assert subprocess.run([str(exe)], capture_output=True, text=True).stdout == "1 2"
