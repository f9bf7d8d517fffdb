"""No call into Python inside a C++ handler.

A call into Python may give up the interpreter lock, and at the
interpreter's end CPython ends (3.11 to 3.13) a thread that asks for it
again with a forced unwind. Met inside a `catch`, that unwind aborts the
process ("terminate called recursively"): the C++ runtime will not take it
on top of the caught exception. So the sources keep a caught error and do
their Python work after the handler, through the toolkit's header of kept
errors (`vb::attempt`, `vb::attempt_as`, `vb::attempt_one_of`,
`vb::on_error`). This test holds every source to that: no `catch` (nor
`VB_CATCH_THREAD_EXIT`, which stands before one) outside the toolkit, and
in the toolkit's few handlers (the kept errors, and the function, property
and coroutine types that turn a C++ exception into the Python error) calls
of C work alone."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLKIT = ROOT / "base" / "common" / "vb"

# The sources held to the rule: the package's, and the toy family of the
# tests, which is written as a family of the package is.
SOURCES = [ROOT / "base", ROOT / "tests" / "toyfamily"]

# The toolkit headers that may hold handlers, each handler doing C work only.
HANDLER_HEADERS = {"caught.hpp", "thread_end.hpp", "call.hpp", "function.hpp", "descr.hpp",
                   "coro.hpp"}

# What those handlers may call: the error indicator's C functions, the C++
# runtime's, and the toolkit's own C-only steps.
C_ONLY = {
    "PyErr_SetString", "PyErr_Occurred", "PyErr_NoMemory", "set_error_from_current",
    "thread_exit_caught", "park_thread", "take", "restore", "what", "type",
    "current_exception", "emplace", "optional",
}


def masked(text):
    """`text` with its comments, string and character literals (raw strings
    too) blanked out, line breaks kept, so that positions stay the same."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.index("*/", i) + 2
            blank(i, j)
            i = j
        elif text.startswith('R"', i) and not (text[i - 1].isalnum() or text[i - 1] == "_"):
            delim = re.match(r'R"([^(]*)\(', text[i:]).group(1)
            j = text.index(")" + delim + '"', i) + len(delim) + 2
            blank(i + 1, j)
            i = j
        elif text[i] == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        elif text[i] == "'" and not text[i - 1].isalnum():
            m = re.match(r"'(\\.[^']*|[^'\\\n])'", text[i:])
            if m:
                blank(i + 1, i + m.end() - 1)
                i += m.end()
            else:
                i += 1
        else:
            i += 1
    return "".join(out)


def handler_bodies(code):
    """(offset of `catch`, handler body) of each handler in masked code."""
    for m in re.finditer(r"\bcatch\s*\([^)]*\)\s*\{", code):
        depth, k = 0, m.end() - 1
        for k in range(m.end() - 1, len(code)):
            depth += {"{": 1, "}": -1}.get(code[k], 0)
            if depth == 0:
                break
        yield m.start(), code[m.end():k]


def faults(path, text):
    """The places of `path` (file:line and what) that break the rule."""
    code = masked(text)
    line = lambda at: code.count("\n", 0, at) + 1
    name = path.relative_to(ROOT)
    if path.parent != TOOLKIT:
        return ["%s:%d: %s outside the toolkit: keep the error with vb::attempt "
                "(or vb::attempt_as, vb::on_error) and leave the handler"
                % (name, line(m.start()), m.group(0))
                for m in re.finditer(r"\bcatch\b|\bVB_CATCH_THREAD_EXIT\b", code)]
    found = []
    for at, body in handler_bodies(code):
        if path.name not in HANDLER_HEADERS:
            found.append("%s:%d: a handler in a toolkit header that keeps none" % (name, line(at)))
        for call in re.findall(r"([A-Za-z_]\w*)\s*(?:<[^<>()]*>)?\s*\(", body):
            if call not in C_ONLY and call not in ("if", "switch", "for", "while", "return"):
                found.append("%s:%d: the handler calls %s(), which is not known as C work"
                             % (name, line(at), call))
    return found


def sources():
    for root in SOURCES:
        yield from sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))


def test_no_handler_calls_into_python():
    found = [f for path in sources() for f in faults(path, path.read_text())]
    assert found == []


# The check itself: what it refuses and what it lets pass.
@pytest.mark.parametrize("where, src, refused", [
    ("family", "void f() {\n  try { g(); } catch (nb::python_error &e) { report(e); }\n}\n",
     ["x.cpp:2: catch outside the toolkit"]),
    ("family", "void f() {\n  try { g(); }\n  VB_CATCH_THREAD_EXIT catch (...) { undo(); throw; }\n}\n",
     ["x.cpp:3: VB_CATCH_THREAD_EXIT outside the toolkit", "x.cpp:3: catch outside the toolkit"]),
    ("family", '// catch (...) in a comment\nconst char *t = "catch (";\n'
               'VB_METHOD(A, f, "self", (self), R"(catch (x) { })") {}\n'
               "if (vb::Caught e = vb::attempt([&] { g(); })) report(e);\n", []),
    ("caught.hpp", "try { b(); } catch (nb::python_error &e) { return Caught::take(e); }\n", []),
    ("caught.hpp", "try { b(); } catch (nb::python_error &e) {\n"
                   "  vb::call_method(log, VB_STR(\"error\"), e.value()); }\n",
     ["caught.hpp:1: the handler calls call_method()", "caught.hpp:1: the handler calls VB_STR()",
      "caught.hpp:1: the handler calls value()"]),
    ("attr.hpp", "try { b(); } catch (...) { }\n",
     ["attr.hpp:1: a handler in a toolkit header that keeps none"]),
], ids=["python error", "undo and rethrow", "texts and comments", "toolkit C work",
        "toolkit calls Python", "toolkit header without handlers"])
def test_the_check(where, src, refused):
    path = (ROOT / "base" / "_Korvane" / "x.cpp") if where == "family" else TOOLKIT / where
    found = faults(path, src)
    assert len(found) == len(refused)
    for fault, start in zip(found, refused):
        assert fault.split(" ", 1)[0].endswith(start.split(" ", 1)[0])
        assert start.split(" ", 1)[1] in fault
