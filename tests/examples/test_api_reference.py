"""docs/API.md, the API reference, is what tools/apiref makes of the modules
as built: regenerated in a process of its own (so that nothing a test
changed in this one shows), it must equal the file; before the modules are
built the tool says how to build them."""

import importlib
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "apiref"
COMMAND = "PYTHONPATH=python python tools/apiref"


def run_tool(prelude="", call="sys.stdout.write(tool.render())"):
    """The tool loaded in a fresh interpreter, after ``prelude``, and
    ``call`` made of it there: the finished process."""
    # The tool is a script without a suffix: loaded by its source loader
    # (SourceFileLoader.load_module is gone from 3.15 on).
    code = (prelude + "\nimport sys\nfrom importlib.machinery import SourceFileLoader\n"
            "from importlib.util import module_from_spec, spec_from_loader\n"
            "loader = SourceFileLoader('apiref', %r)\n"
            "tool = module_from_spec(spec_from_loader('apiref', loader))\n"
            "loader.exec_module(tool)\n" % str(TOOL) + call + "\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, encoding="utf-8",
                          timeout=120, env=dict(os.environ, PYTHONHASHSEED="0"), cwd=ROOT)


def generated(prelude=""):
    """The reference as the tool makes it, in a fresh interpreter; prelude
    runs first (in that interpreter)."""
    done = run_tool(prelude)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_reference_is_in_step_with_the_modules():
    current = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    assert generated() == current, (
        "docs/API.md is out of step with the modules: run `%s` and commit the file" % COMMAND)


# A prelude that changes the text of one class.
CHANGED = "from velmora.base import Brandolt\nBrandolt.Logger.__doc__ = 'A changed text.'\n"


def test_the_reference_follows_a_changed_text_and_names_the_command():
    # the check mode compares with the file and names the command to run
    assert "class Logger(object)\n    A changed text.\n" in generated(CHANGED)
    done = run_tool(CHANGED, "sys.exit(tool.main(['apiref', '--check']))")
    assert done.returncode == 1
    assert "out of step with the modules: run %s" % COMMAND in done.stdout


def test_members_stand_with_the_class_that_defines_them():
    text = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    # the device-driver operations a front end calls, each once, where defined
    sim = text.split("### `_Pellune.Sim`\n")[1].split("\n### ")[0]
    for signature in ["read(index, subIdx=0, simAccessRightsCheck=True, data=None)",
                      "setReadProcessData(pdIn, invalid=False)",
                      "triggerEvent(event, evtype, mode, source, delay=0)"]:
        assert "\n    %s\n" % signature in sim
    # an inherited operation is not repeated in the subclass
    assert "\n    streamProcessDataStart(" not in sim
    assert text.count("\n    streamProcessDataStart(filename=") == 1


# A member's section in a class block: from its heading to the next one.
MEMBER = re.compile(r"\n\n    (?=\S)")


def test_a_member_declaring_converters_lists_what_each_parameter_takes():
    """Below a member's text, "Takes:" and a line a declared parameter: its
    name and what its converter takes (its __converters__), in the
    signature's order; a member that declares none has no such lines."""
    done = run_tool("from velmora.base._Korvane import TmgMasterDriver",
                    "sys.stdout.write(tool.class_block(TmgMasterDriver)[0])")
    assert done.returncode == 0, done.stderr
    sections = {part.split("(")[0].split()[-1]: part for part in MEMBER.split(done.stdout)}
    from velmora.base._Korvane import TmgMasterDriver

    for name in ("write", "setPortConfig"):
        declared = vars(TmgMasterDriver)[name].__converters__
        head, takes = sections[name].split("\n\n        Takes:\n")
        listed = re.findall(r"^ {12}(\w+) +(\S.*)$", takes, re.M)
        assert listed == list(declared.items())
        assert len(takes.splitlines()) == len(declared)
    assert "Takes:" not in sections["getMasterEventDef"]


@pytest.mark.parametrize("package", [True, False],
                         ids=["package without its modules", "no package"])
def test_without_the_built_modules_the_tool_says_how_to_build_them(tmp_path, package):
    """Run before tools/devbuild (only the package's sources on the path, or
    nothing), the tool ends with one line saying what is missing and how
    to build it, not with a traceback. The interpreter runs without its
    site-packages, where an installed package would be found."""
    if package:
        (tmp_path / "velmora" / "base").mkdir(parents=True)
        (tmp_path / "velmora" / "base" / "__init__.py").write_text(
            (ROOT / "python" / "velmora" / "base" / "__init__.py").read_text(encoding="utf-8"),
            encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-S", str(TOOL), "--check"], capture_output=True,
                          encoding="utf-8", timeout=120, env=env, cwd=ROOT)
    assert done.returncode == 2 and done.stdout == ""
    missing = "velmora.base.Brandolt" if package else "velmora"
    assert done.stderr == (
        "apiref: the modules of velmora.base are not built (No module named '%s'): build "
        "them into python/velmora/base with tools/devbuild (or pip install . and run the tool "
        "without PYTHONPATH=python), then run it again\n" % missing)


# A member's heading in the reference: in a class block, indented by four,
# its name (the class's own for __init__) and parameters, behind "static " or
# "class method " for those; in a module's Functions block at the margin.
HEADING = re.compile(r"(?P<kind>static |class method )?(?P<name>\w+)(?P<params>\(.*\))")
BLOCK = re.compile(r"^### (?:`(?P<module>\w+)\.(?P<qualname>[\w.]+)`|Functions)\n\n```text\n"
                   r"(?P<body>.*?)^```", re.S | re.M)


def documented_members(text):
    """(where, function, drop the first parameter, parameters as written) for
    each function and member heading of the reference."""
    module = None
    for part in re.split(r"^## Module `(\w+)`\n", text, flags=re.M)[1:]:
        if module is None:
            module = importlib.import_module("velmora.base." + part)
            continue
        for block in BLOCK.finditer(part):
            owner, margin = module, ""
            if block["qualname"]:
                margin = "    "
                for name in block["qualname"].split("."):
                    owner = getattr(owner, name)
            lines = block["body"].splitlines()
            for before, line in zip([""] + lines, lines):
                if before.strip() or not line.startswith(margin) or line[len(margin)] == " ":
                    continue
                head = HEADING.fullmatch(line[len(margin):])
                if head is None:
                    continue
                name = head["name"]
                if owner is module:
                    yield name, vars(module)[name], False, head["params"]
                    continue
                if name == owner.__name__:
                    name = "__init__"
                value = vars(owner)[name]
                where = "%s.%s" % (block["qualname"], name)
                if head["kind"]:
                    yield where, value.__func__, head["kind"] == "class method ", head["params"]
                else:
                    yield where, value, True, head["params"]
        module = None


def test_every_documented_signature_is_the_one_python_gives():
    """Each member's parameters in the reference are those inspect.signature
    (and so help()) gives: a wrapper's are the parameters of the function it
    wraps, not its own (*args, **kwargs); defaults print as Python prints
    them, an object's memory address left out (it changes at each run)."""
    text = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    checked, wrong = set(), []
    for where, func, drop_first, written in documented_members(text):
        sig = inspect.signature(func)
        params = list(sig.parameters.values())[1 if drop_first else 0:]
        given = str(sig.replace(parameters=params, return_annotation=inspect.Signature.empty))
        given = re.sub(r" at 0x[0-9a-fA-F]+>", ">", given)
        if written != given:
            wrong.append("%s%s, inspect: %s" % (where, written, given))
        checked.add(where)
    assert wrong == []
    # the members of the four modules, among them the BLE wrappers
    assert {"ErrorHandler.__init__", "BleMasterDriver.reconnect", "IoFlyBle.read",
            "IoFlyBleMasterDriver.read", "Korvane.getDeviceInfo", "checkModuleVersion"} <= checked


# What the declarations of an operation that takes nothing say of its
# parameters, by what it raises.
ABSTRACT_TEXT = ("as given: not read here; the family's class (a subclass) supplies the "
                 "operation and converts it, as its own entry says")
REFUSES_TEXT = "as given: not read, the operation refuses whatever it is given"


def unread_members():
    """The members whose every parameter is declared as read by nothing,
    with that one text."""
    from fakes.surface import members

    found = []
    for m in members():
        texts = set((getattr(m.func, "__converters__", None) or {}).values())
        if texts in ({ABSTRACT_TEXT}, {REFUSES_TEXT}):
            found.append((m, texts.pop()))
    return found


def test_a_parameter_read_by_nothing_says_whether_a_subclass_reads_it():
    # An abstract operation's parameters are converted by the family's own
    # operation: its entry sends the reader there; one that refuses whatever
    # it is given (an operation a family does not support) says so.
    found = unread_members()
    assert {text for _, text in found} == {ABSTRACT_TEXT, REFUSES_TEXT}
    from velmora.base import Brandolt

    for m, text in found:
        args = [None] * sum(p.default is inspect.Parameter.empty for p in m.params)
        call = m.func if m.kind == "static" else lambda *a: m.func(object(), *a)
        with pytest.raises(Exception) as raised:
            call(*args)
        abstract = isinstance(raised.value, Brandolt.NotImplementedAbstract)
        assert abstract == (text == ABSTRACT_TEXT), m


def test_a_record_named_by_the_front_ends_operations_says_what_makes_it_here():
    reference = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    from fakes.surface import MODULES, classes

    named = [(name, cls) for name in MODULES
             for cls in classes(importlib.import_module("velmora.base." + name))
             if "velmora.Quenlix" in (cls.__doc__ or "")]
    assert named
    for name, cls in named:
        block = reference.split("### `%s.%s`" % (name, cls.__qualname__))[1].split("\n### ")[0]
        assert "\n    In velmora.base" in block, cls
