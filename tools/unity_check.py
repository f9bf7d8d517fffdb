#!/usr/bin/env python3
"""Checks that the sources of the modules can share a translation unit.

The build compiles the sources of a module in batches (a unity build of
base/CMakeLists.txt's own: one translation unit includes several .cpp
files), so a name one file declares for itself is seen by the files after
it in its batch. Each file therefore keeps its own names in a namespace of
its own,

    namespace {
    namespace VB_UNIT {
    ...
    } // namespace VB_UNIT
    } // namespace

(VB_UNIT is a different name in each file of a batch), and nothing outside
such a namespace may add an overload or change a lookup for the files that
follow. This script refuses, naming file and line:

- an anonymous namespace that does not hold exactly one VB_UNIT namespace;
- outside the VB_UNIT namespaces, at namespace scope: a declaration that
  begins with ``static``, ``inline``, ``template``, ``constexpr``,
  ``consteval`` or ``using`` (a file-local function or a using-directive
  that later files would see), or a ``VB_`` declaration macro;
- a macro a file defines and does not ``#undef`` before its end.

A function with external linkage defined in a .cpp file without a
declaration before it (so not shared through a header) is refused by the
compiler (-Werror=missing-declarations). Names clashing inside one batch
then cannot go unseen: each file's own names are apart, and what is shared
is declared once in a header.

Files under an ``engine/`` folder are compiled on their own (plain C++ with
their own anonymous namespaces) and are not checked.

Usage: unity_check.py [--fix] [--stamp FILE] SOURCE...
  --fix    wraps the contents of each anonymous namespace that holds no
           VB_UNIT namespace into one (the mechanical step for a new file)
  --stamp  touches FILE when every source passes (for the build)
"""

import argparse
import os
import re
import sys

RAW = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
LOCAL_STARTS = {"static", "inline", "template", "constexpr", "consteval", "using"}


def tokens(src):
    """(kind, text, offset) of the code of `src`: identifiers, punctuation,
    literals ("str") and preprocessor lines ("pp"); comments dropped."""
    i, n, line_start = 0, len(src), True
    while i < n:
        c = src[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while True:
                k = src.find("\n", j)
                k = n if k < 0 else k
                if k > j and src[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            yield "pp", src[i:k], i
            i = k
            continue
        line_start = False
        if src.startswith("//", i):
            k = src.find("\n", i)
            i = n if k < 0 else k
            continue
        if src.startswith("/*", i):
            k = src.find("*/", i + 2)
            i = n if k < 0 else k + 2
            continue
        m = RAW.match(src, i)
        if m and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            end = src.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            yield "str", src[i:j], i
            i = j
            continue
        if c in "\"'":
            if c == "'" and i > 0 and src[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            yield "str", src[i:j + 1], i
            i = j + 1
            continue
        m = IDENT.match(src, i)
        if m:
            yield "id", m.group(0), i
            i = m.end()
            continue
        yield "punct", c, i
        i += 1


def line_of(src, offset):
    return src.count("\n", 0, offset) + 1


def check(src):
    """The faults of one source file as (line, text)."""
    faults = []
    toks = list(tokens(src))
    code = [t for t in toks if t[0] != "pp"]
    # The scopes open at a point: "ns" (a named namespace, the global one,
    # an extern "C" block), "anon" (an anonymous namespace, with whether it
    # holds its VB_UNIT namespace and where it holds anything else), "unit"
    # (the file's own namespace, and everything inside it) and "other" (a
    # body, a class, an initialiser).
    stack = [{"kind": "ns", "at": 0}]
    statement = []  # the tokens of the declaration under way

    def outside_units():
        return all(s["kind"] == "ns" for s in stack)

    def beside_unit(top, off):
        if top["kind"] == "anon" and top["extra"] is None:
            top["extra"] = off

    for kind, text, off in code:
        top = stack[-1]
        if kind == "punct" and text == "{":
            words = [t[1] for t in statement]
            if top["kind"] in ("other", "unit"):
                scope = {"kind": top["kind"], "at": off}
            elif words == ["namespace"]:
                scope = {"kind": "anon", "at": off, "unit": False, "extra": None}
                if top["kind"] == "anon":
                    beside_unit(top, off)
            elif words == ["namespace", "VB_UNIT"]:
                if top["kind"] == "anon" and not top["unit"]:
                    top["unit"] = True
                else:
                    faults.append((line_of(src, off), "a VB_UNIT namespace belongs directly "
                                   "in an anonymous namespace, as its only content"))
                scope = {"kind": "unit", "at": off}
            elif "namespace" in words[:2] and "=" not in words or \
                    (words[:1] == ["extern"] and len(statement) == 2 and statement[1][0] == "str"):
                beside_unit(top, off)
                scope = {"kind": "ns", "at": off}
            else:
                beside_unit(top, off)
                if outside_units():
                    faults += local_declaration(src, statement)
                scope = {"kind": "other", "at": off}
            stack.append(scope)
            statement = []
            continue
        if kind == "punct" and text == "}":
            closed = stack.pop() if len(stack) > 1 else stack[0]
            if closed["kind"] == "anon":
                if not closed["unit"]:
                    faults.append((line_of(src, closed["at"]), "an anonymous namespace "
                                   "without its VB_UNIT namespace (tools/unity_check.py --fix "
                                   "wraps it)"))
                elif closed["extra"] is not None:
                    faults.append((line_of(src, closed["extra"]), "the anonymous namespace "
                                   "holds more than its VB_UNIT namespace"))
            statement = []
            continue
        if top["kind"] in ("other", "unit"):
            continue
        if kind == "punct" and text == ";":
            beside_unit(top, off)
            if outside_units():
                faults += local_declaration(src, statement)
            statement = []
            continue
        statement.append((kind, text, off))
    if len(stack) != 1:
        faults.append((line_of(src, stack[-1]["at"]), "a brace that is not closed"))
    faults += unclosed_macros(src, [t for t in toks if t[0] == "pp"])
    return faults


def local_declaration(src, statement):
    """A fault when the declaration at namespace scope, outside the file's
    own namespace, would give later files of its batch a name or a lookup."""
    toks = list(statement)  # attributes skipped first
    while len(toks) >= 2 and toks[0][1] == "[" and toks[1][1] == "[":
        depth = 0
        for k, t in enumerate(toks):
            depth += t[1] == "["
            depth -= t[1] == "]"
            if depth == 0:
                toks = toks[k + 1:]
                break
        else:
            return []
    if not toks:
        return []
    first = toks[0]
    if first[0] != "id":
        return []
    if first[1] in LOCAL_STARTS:
        if first[1] == "template" and len(toks) > 2 and toks[1][1] == "<" and toks[2][1] == ">":
            return []  # an explicit specialisation of a shared template
        return [(line_of(src, first[2]), "'%s' at namespace scope outside the file's "
                 "VB_UNIT namespace" % first[1])]
    if first[1].startswith("VB_"):
        return [(line_of(src, first[2]), "%s outside the file's VB_UNIT namespace" % first[1])]
    return []


def unclosed_macros(src, directives):
    """A fault for each macro that the preprocessor lines `directives` define
    and do not #undef."""
    faults = []
    defined = {}
    for _, text, off in directives:
        m = re.match(r"#\s*(define|undef)\s+([A-Za-z_][A-Za-z_0-9]*)", text)
        if not m:
            continue
        if m.group(1) == "define":
            defined[m.group(2)] = off
        else:
            defined.pop(m.group(2), None)
    for name, off in defined.items():
        faults.append((line_of(src, off), "macro %s is not #undef'd before the end of the "
                       "file" % name))
    return faults


def wrap(src):
    """`src` with the contents of each anonymous namespace that holds no
    VB_UNIT namespace wrapped into one."""
    code = [t for t in tokens(src) if t[0] != "pp"]
    blocks = []
    for k, (kind, text, off) in enumerate(code):
        if text != "namespace" or k + 1 >= len(code) or code[k + 1][1] != "{":
            continue
        if k + 3 < len(code) and [t[1] for t in code[k + 2:k + 4]] == ["namespace", "VB_UNIT"]:
            continue
        depth = 0
        for m in range(k + 1, len(code)):
            depth += code[m][1] == "{"
            depth -= code[m][1] == "}"
            if depth == 0:
                blocks.append((code[k + 1][2], code[m][2]))
                break
    for open_at, close_at in sorted(blocks, reverse=True):
        line = src.rfind("\n", 0, close_at) + 1
        if src[line:close_at].strip():
            src = src[:close_at] + "\n" + src[close_at:]
            line = close_at + 1
        src = src[:line] + "} // namespace VB_UNIT\n" + src[line:]
        end = src.find("\n", open_at)
        src = src[:end + 1] + "namespace VB_UNIT {\n" + src[end + 1:]
    return src


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--fix", action="store_true")
    ap.add_argument("--stamp")
    ap.add_argument("sources", nargs="*")
    args = ap.parse_args()
    bad = 0
    for path in args.sources:
        if "/engine/" in path.replace(os.sep, "/"):
            continue
        with open(path, encoding="utf-8") as f:
            src = f.read()
        if args.fix:
            fixed = wrap(src)
            if fixed != src:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(fixed)
                src = fixed
        for line, text in check(src):
            print("%s:%d: %s" % (path, line, text), file=sys.stderr)
            bad += 1
    if bad:
        print("unity_check: %d fault(s): the files of a batch would share these names; "
              "see docs/ARCHITECTURE.md, \"Batched compilation\"" % bad, file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
