"""docs/ARCHITECTURE.md lists every kind of parameter the sources convert
("The kinds of parameter"): each converter type (a struct that says what it
takes, describe()) of the toolkit, of common/converters.hpp and of a
module's own files, and each name those headers give one of them (``using
X = ...``); a converter added without its row, or a row left behind by one
removed, fails here."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = ("base/common/converters.hpp", "base/common/vb/convert.hpp")
STRUCT = re.compile(r"^[ \t]*struct[ \t]+(\w+)[^;{]*\{", re.M)
USING = re.compile(r"^[ \t]*using[ \t]+(\w+)[ \t]*=[ \t]*([\w:]+)", re.M)
# not kinds: the converters' base, a type helper of the toolkit
NOT_KINDS = {"Converted", "uint_for"}


def body(text, start):
    """The text of the braces opened just before `start`."""
    depth = 1
    for i in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return text[start:i]
    return text[start:]


def kinds_of(text, shared):
    """The converter types a source declares (structs with describe()) and
    the names it gives them: every alias of a shared header, a module's
    alias of a converter of its own."""
    structs = {m.group(1) for m in STRUCT.finditer(text)
               if "describe()" in body(text, m.end())}
    names = set(structs)
    for m in USING.finditer(text):
        target = m.group(2).split("::")[-1]
        if shared or target in structs:
            names.add(m.group(1))
    return names - NOT_KINDS


def declared():
    found = {}
    for path in sorted((ROOT / "base").rglob("*.[ch]pp")):
        text = path.read_text()
        if "describe()" not in text:
            continue
        rel = path.relative_to(ROOT).as_posix()
        for name in kinds_of(text, rel in SHARED):
            found.setdefault(name, []).append(rel)
    return found


def listed():
    doc = (ROOT / "docs" / "ARCHITECTURE.md").read_text()
    section = doc.split("### The kinds of parameter", 1)[1].split("\n#", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `"):
            names.update(re.findall(r"`(?:\w+::)*(\w+)", line.split("|")[1]))
    return names


def test_the_parser_finds_the_kinds_it_must():
    """The parse itself: a converter struct, an alias of a shared header,
    a module's alias of its own converter, and what is no kind."""
    text = """
template <vb::Name What>
struct ThingAs : vb::Converted {
    ThingAs(nb::handle h) : vb::Converted(h) {}
    static nb::object describe() { return vb::text("thing"); }
};
using Thing = ThingAs<"thing">;
using Other = vb::Octet<"other">;
struct Helper { int x; };
"""
    assert kinds_of(text, shared=False) == {"ThingAs", "Thing"}
    assert kinds_of(text, shared=True) == {"ThingAs", "Thing", "Other"}
    assert {"PortNumber", "Octets", "AsGiven", "EventCallback"} <= set(declared())


def test_every_kind_is_listed_and_every_listed_kind_exists():
    found, rows = declared(), listed()
    missing = sorted("%s (%s)" % (n, ", ".join(found[n])) for n in set(found) - rows)
    assert not missing, "kinds missing from docs/ARCHITECTURE.md: " + "; ".join(missing)
    assert not sorted(rows - set(found)), "listed kinds no source declares"


def test_no_kind_is_declared_twice():
    """One converter per kind: a name declared in two files (the same kind
    written twice, or two kinds under one name) is one too many."""
    twice = {n: files for n, files in declared().items() if len(files) > 1}
    assert not twice


def declarations(name):
    """What each operation of the four modules that declares a parameter
    `name` says it takes (its ``__converters__``), by operation."""
    import inspect

    from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune

    found = {}
    for module in (Brandolt, _KorvaneBase, _Pellune, _Korvane):
        for cls in vars(module).values():
            if not inspect.isclass(cls) or cls.__module__ != module.__name__:
                continue
            for member, fn in vars(cls).items():
                taken = getattr(getattr(fn, "__func__", fn), "__converters__", None) or {}
                if name in taken:
                    found["%s.%s" % (cls.__qualname__, member)] = taken[name]
    return found


def test_a_kind_says_one_text_wherever_it_is_declared():
    """The IO-Link revision of a port's settings is one kind in every family
    (its own "setting" where a master keeps it fixed, "as given" where a
    base only names it); the call-back of an event registration is one kind
    in the framework's three registrations; a stream start's sample time
    is one kind in every layer and family that converts it."""
    revisions = {text for text in declarations("iolVer").values()
                 if not text.startswith(("as given", "setting"))}
    assert revisions == {"member or None: iolVer, of IoddMasterDriver.IolVersion, or 0 "
                         "(the master's default)"}
    callbacks = declarations("callback")
    registrations = {callbacks[op] for op in ("IoddMasterDriver.setEventCallback",
                                              "IoddMasterDriver.updateEventSettings")}
    registrations.add(declarations("command")["IoddMasterDriver.registerWaitEvent"])
    assert registrations == {"call-back: a callable, or a false value for none"}
    # the sample time of a stream start, the simulator's too (a timer's
    # reach its bound, refused where it enters)
    starts = {text for op, text in declarations("sampleTimeMs").items()
              if ".streamProcessDataStart" in op and not text.startswith("as given")}
    assert starts == {"finite number: sampleTimeMs, negative ones too, at most 1e+12"}


def test_a_port_setting_is_declared_by_its_one_kind():
    """A setting of a port's configuration (vid, did, inBytes, outBytes ...)
    is one kind wherever it is taken (setPortConfig, checkValidationCfg,
    checkWrongDevice, _setCachedInspLevel, every family): PortConfigSetting,
    not a field converter of the same conversion under a second name."""
    sources = {path.relative_to(ROOT).as_posix(): path.read_text()
               for path in sorted((ROOT / "base").rglob("*.[ch]pp"))}
    settings = {m.group(1) for text in sources.values()
                for m in re.finditer(r'PortConfigSetting<"(\w+)"', text)}
    assert {"vid", "did", "inBytes", "outBytes"} <= settings
    second = re.compile(r'FieldOrNone<[^;()]*?"(%s)">' % "|".join(sorted(settings)))
    found = ["%s: %s" % (path, m.group(0)) for path, text in sources.items()
             for m in second.finditer(text)]
    assert not found
