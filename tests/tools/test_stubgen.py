"""Tools that read the package run on it: a type is found where its name
says; the binding library's stub generator writes a stub of each of the
four modules, and run as tools/stubgen runs it, stubs a type checker reads
without an error of their own and with each callable's signature, so that
it finds a program's slips, and with the instance attributes the documents
tell a front end to use, typed by what they hold: the documents' front ends
pass both checkers, mypy and pyright. The README's command writes them
after the README's install, and a front end set up as docs/FRONTEND.md
says passes the checker."""

import importlib
import os
import pathlib
import pickle
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from fakes.child import PACKAGE_ROOT, run_python
from fakes.documents import FRONT_END_SECTIONS, code_blocks, section, sections_code
from fakes.surface import MODULES, TOOLKIT_TYPES
from fakes.typecheck import check, check_pyright, revealed

pytest.importorskip("nanobind.stubgen")

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBGEN = ROOT / "tools" / "stubgen"


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))


def write_stubs(folder):
    """The stubs tools/stubgen writes of the four modules into
    folder/velmora/base."""
    done = subprocess.run(
        [sys.executable, str(STUBGEN), "-q", "-O", str(folder / "velmora" / "base")]
        + [arg for name in MODULES for arg in ("-m", "velmora.base." + name)],
        env=environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # Regular packages there, so that the checker takes these stubs, not
    # those of the package installed in the environment.
    for package in (folder / "velmora", folder / "velmora" / "base"):
        (package / "__init__.pyi").write_text("", encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    """The folder of the stubs tools/stubgen writes of the four modules."""
    return write_stubs(tmp_path_factory.mktemp("stubs"))


@pytest.mark.parametrize("name", MODULES)
def test_the_toolkit_types_are_where_their_names_say(name):
    module = importlib.import_module("velmora.base." + name)
    members = [v for c in vars(module).values()
               if isinstance(c, type) and c.__module__ == module.__name__
               for v in vars(c).values()]
    function = next(v for v in members if callable(v) and not isinstance(v, type)
                    and getattr(v, "__module__", None) == module.__name__)
    prop = next(v for v in members if isinstance(v, property))
    assert type(function) is module.velmora_function and type(prop) is module.velmora_property
    for type_name in TOOLKIT_TYPES:
        tp = getattr(module, type_name)
        assert (tp.__module__, tp.__qualname__) == (module.__name__, type_name)
        assert pydoc.locate("%s.%s" % (module.__name__, type_name)) is tp
        assert pickle.loads(pickle.dumps(tp)) is tp


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_generator_writes_a_stub_of_each_module(name, tmp_path):
    out = tmp_path / (name + ".pyi")
    done = subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q",
                           "-m", "velmora.base." + name, "-o", str(out)],
                          env=environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    stub = out.read_text(encoding="utf-8")
    # the module's classes and their members are in it
    # (imported here: a run of this file alone has not imported it yet)
    module = importlib.import_module("velmora.base." + name)
    some_class = next(n for n, v in vars(module).items()
                      if isinstance(v, type) and not n.startswith("_") and v.__module__ == module.__name__)
    assert "class %s" % some_class in stub


# A program using the four modules: right calls first, then one slip a line
# from SLIPS on (a call with arguments its callable does not take).
PROGRAM = """\
from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune

sim = _Pellune.SimBaseDriver(options=None)
master: _Pellune.SimMasterDriver = sim.getMaster("sim")
master.connect()
data: bytes = master.read(1, 16, noLock=True)
text = Brandolt.toHex(data)
logger = Brandolt.Logger(0, prefix="x")
logger.setPrefix("y")
level = logger.logLevel
logger.logLevel = 2
mode = _KorvaneBase.IoddMasterDriver.Mode.fromStr("OPERATE")
Brandolt.Logger.enableDbg("key")
drivers = _Korvane.driverlist
sim.close()
"""
SLIPS = [
    ('sim.getMaster(42, 43, 44, 45, 46)', "Too many arguments for \"getMaster\""),
    ('master.read("one")', "Missing positional argument \"index\" in call to \"read\""),
    ('Brandolt.toHex(b"", "0x", 3)', "Too many arguments for \"toHex\""),
    ('logger.setPrefix(label="x", color=2)', "Unexpected keyword argument \"color\""),
    ('_KorvaneBase.IoddMasterDriver.Mode.fromStr()', "Missing positional argument \"name\""),
    ('Brandolt.Logger.enableDbg()', "Missing positional argument \"pwd\""),
    # what a front end sets there, and nothing else
    ('_KorvaneBase.IoddBaseDriver.globalStat = 42',
     'Incompatible types in assignment (expression has type "int", variable has type '
     '"Statistics | None")'),
]


def test_the_stubs_give_a_checker_no_error_of_their_own_and_the_programs_slips(stubs, tmp_path):
    program = tmp_path / "program.py"
    program.write_text(PROGRAM + "".join(call + "\n" for call, _ in SLIPS), encoding="utf-8")
    first_slip = PROGRAM.count("\n") + 1
    errors = check(program, stubs=stubs)
    assert [e for e in errors if not e.startswith(program.name + ":")] == [], errors
    found = {}
    for e in errors:
        line, text = re.match(r"program\.py:(\d+): error: (.*)", e).groups()
        found.setdefault(int(line), []).append(text)
    assert sorted(found) == list(range(first_slip, first_slip + len(SLIPS))), errors
    for k, (_, wanted) in enumerate(SLIPS):
        assert any(wanted in text for text in found[first_slip + k]), (SLIPS[k], found)


# The instance attributes the documents tell a front end to use (the
# constructors set them), each read from a parameter of a class that has
# it, and the type a checker reads for it: what the constructors may store.
# A subclass narrows what its bases' constructors may store, or adds to it.
ATTRIBUTES = [
    ("base: _KorvaneBase.IoddBaseDriver", "base._active", "bool"),
    ("base: _KorvaneBase.IoddBaseDriver", "base.portNumbering", "Any"),
    ("master: _KorvaneBase.IoddMasterDriver", "master.address", "str | None"),
    ("master: _KorvaneBase.IoddMasterDriver", "master.numPorts", "int"),
    ("master: _KorvaneBase.IoddMasterDriver", "master.baseDrv",
     "velmora.base._KorvaneBase.IoddBaseDriver"),
    ("tmgMaster: _Korvane.TmgIpMasterDriver", "tmgMaster.address", "str | None"),
    ("driver: _KorvaneBase.Korvane", "driver.master",
     "velmora.base._KorvaneBase.IoddMasterDriver | None"),
    ("driver: _KorvaneBase.Korvane", "driver.port", "int | None"),
    ("driver: _KorvaneBase.Korvane", "driver.baseDrv", "velmora.base._KorvaneBase.IoddBaseDriver"),
    ("driver: _KorvaneBase.Korvane", "driver.iodd", "Any"),
    ("tmg: _Korvane.TmgIp", "tmg.master", "velmora.base._KorvaneBase.IoddMasterDriver | None"),
    ("simMaster: _Pellune.SimMasterDriver", "simMaster.address", "str"),
    ("simMaster: _Pellune.SimMasterDriver", "simMaster.numPorts", "int"),
    ("simMaster: _Pellune.SimMasterDriver", "simMaster.core",
     "velmora.base._Pellune.SimMasterCore"),
    ("sim: _Pellune.Sim", "sim.core", "velmora.base._Pellune.SimCore"),
    ("sim: _Pellune.Sim", "sim.master", "velmora.base._Pellune.SimMasterDriver | None"),
    ("sim: _Pellune.Sim", "sim.port", "int | None"),
    ("error: Brandolt.IOLinkException", "error.code", "int"),
    ("error: Brandolt.IOLinkException", "error.message", "Any"),
]

# What a front end does with them (docs/FRONTEND.md): no error.
USES = """\
    registry = _KorvaneBase.IoddBaseDriver.commonDrivers
    registry.addConnectedDev((simMaster.address, sim.port), None)
    if sim.master is not None:
        core: _Pellune.SimMasterCore = sim.master.core
    if base._active:
        base.close()
"""


def test_the_stubs_type_the_instance_attributes_the_documents_name(stubs, tmp_path):
    parameters = list(dict.fromkeys(parameter for parameter, _, _ in ATTRIBUTES))
    program = tmp_path / "attributes.py"
    head = ("from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune\n\n\n"
            "def use(%s) -> None:\n" % ", ".join(parameters))
    program.write_text(head + "".join("    reveal_type(%s)\n" % read for _, read, _ in ATTRIBUTES)
                       + USES, encoding="utf-8")
    lines = check(program, "--check-untyped-defs", stubs=stubs, notes=True)
    assert [line for line in lines if ": error: " in line] == [], lines
    first = head.count("\n") + 1
    shown = revealed(lines)
    assert {read: shown.get(first + k) for k, (_, read, _) in enumerate(ATTRIBUTES)} == {
        read: holds for _, read, holds in ATTRIBUTES}


# The optional packages the modules import where they are installed.
OPTIONAL = ("numpy", "matplotlib", "bleak")


def test_the_stubs_are_the_same_without_the_optional_packages(stubs, tmp_path):
    """As a wheel's build writes them, with none of the optional packages."""
    out = tmp_path / "velmora" / "base"
    run_python("""
        import runpy
        for name in %r:
            fail_to_load(name, ModuleNotFoundError("No module named %%r" %% name, name=name))
        sys.argv = ["stubgen", "-q", "-O", %r] + %r
        runpy.run_path(%r, run_name="__main__")
        for name in %r:
            assert getattr(sys.modules.get(name), "__spec__", None) is None, name
        print(json.dumps(None))
        """ % (OPTIONAL, str(out), [a for n in MODULES for a in ("-m", "velmora.base." + n)],
               str(STUBGEN), OPTIONAL))
    for name in MODULES:
        written = (out / (name + ".pyi")).read_text(encoding="utf-8")
        assert written == (stubs / "velmora" / "base" / (name + ".pyi")).read_text(
            encoding="utf-8"), name


def front_end(name, folder):
    """A front end of the documents, written into folder as a module:
    examples/frontend.py, or the code blocks of docs/FRONTEND.md that make
    its front end."""
    if name == "examples/frontend.py":
        source = (ROOT / name).read_text(encoding="utf-8")
    else:
        source = sections_code((ROOT / name).read_text(encoding="utf-8"), FRONT_END_SECTIONS)
    program = folder / "frontend.py"
    program.write_text(source, encoding="utf-8")
    return program


@pytest.mark.parametrize("checker", [
    lambda program, stubs: check(program, stubs=stubs),
    lambda program, stubs: check(program, "--check-untyped-defs", stubs=stubs),
    check_pyright,
], ids=["mypy", "mypy untyped-defs", "pyright"])
@pytest.mark.parametrize("name", ["examples/frontend.py", "docs/FRONTEND.md"])
def test_the_front_ends_of_the_documents_pass_the_checker(stubs, tmp_path, name, checker):
    assert checker(front_end(name, tmp_path), stubs) == []


def readme_stub_command():
    """The README's command that writes the stubs, on one line."""
    text = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    found = re.findall(r"`([^`]*tools/stubgen [^`]*)`", text)
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A working tree after the README's install: no module built into its
    python/velmora/base, the package where the install puts it, after what
    PYTHONPATH names (a `python` on the path that adds the package's folder
    there). A function running a shell command in it, and the folder the
    README's command writes the stubs to."""
    bash = shutil.which("bash")
    if bash is None:
        pytest.skip("bash is not installed")
    tree = tmp_path_factory.mktemp("tree")
    (tree / "tools").mkdir()
    shutil.copy(STUBGEN, tree / "tools" / "stubgen")
    base = tree / "python" / "velmora" / "base"
    base.mkdir(parents=True)
    shutil.copy(ROOT / "python" / "velmora" / "base" / "__init__.py", base)
    bin_dir = tree / "bin"
    bin_dir.mkdir()
    python = bin_dir / "python"
    python.write_text('#!/bin/sh\nPYTHONPATH="${PYTHONPATH:+$PYTHONPATH%s}%s" exec "%s" "$@"\n'
                      % (os.pathsep, PACKAGE_ROOT, sys.executable))
    python.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PATH"] = str(bin_dir) + os.pathsep + env["PATH"]

    def run(command):
        return subprocess.run([bash, "-e", "-c", command], cwd=tree, env=env,
                              capture_output=True, text=True, timeout=300)
    return run, tree / "stubs"


@pytest.fixture(scope="module")
def readme_stubs(installed):
    """The README's stub command run after the README's install: the run,
    and the folder of the stubs."""
    run, stubs = installed
    return run(readme_stub_command()), stubs


def test_the_readmes_stub_command_writes_the_stubs_after_the_readmes_install(installed,
                                                                           readme_stubs):
    run, _ = installed
    done, stubs = readme_stubs
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (stubs / "velmora" / "base").iterdir()) == sorted(
        name + ".pyi" for name in MODULES)
    # told to take the tree's modules, which are not built: one line saying
    # what to do, in place of the import's traceback
    shadowed = run("PYTHONPATH=python python tools/stubgen -O elsewhere -m velmora.base.Brandolt")
    assert shadowed.returncode == 2 and "Traceback" not in shadowed.stderr, shadowed.stderr
    assert len(shadowed.stderr.splitlines()) == 1 and "tools/devbuild" in shadowed.stderr


# The front end, its main object with a logger, before the lines of
# docs/FRONTEND.md that install it.
FRONT_END = """\
from velmora.base import Brandolt


class FrontEnd:
    def __init__(self) -> None:
        self._logger = Brandolt.Logger(3)


front = FrontEnd()
"""


@pytest.mark.parametrize("options", [[], ["--check-untyped-defs"]],
                         ids=["defaults", "untyped-defs"])
def test_a_front_end_set_up_as_the_document_says_passes_the_checker(readme_stubs, options):
    done, stubs = readme_stubs
    assert done.returncode == 0, done.stderr
    document = (ROOT / "docs" / "FRONTEND.md").read_text(encoding="utf-8")
    set_up = code_blocks(section(document, "Installing the front end"))[0]
    assert "CommonDriverManager.iodd = front" in set_up and "globalStat =" in set_up, set_up
    program = stubs.parent / ("frontend_%s.py" % "_".join(o.strip("-") for o in options))
    # then removed, as the document lets it
    program.write_text(FRONT_END + set_up + "Brandolt.CommonDriverManager.iodd = None\n",
                       encoding="utf-8")
    assert check(program, *options, stubs=stubs) == []


# Methods of a class and of one derived from it, and whether the one of the
# derived class takes fewer calls (its line silenced in the stub).
OVERRIDES = [
    ("def m(self, a, b=None)", "def m(self, a, b=None, c=None)", False),
    ("def m(self, a)", "def m(self, a, *args, **kwargs)", False),
    ("def m(self, a, *, k=None)", "def m(self, a, k=None)", False),
    ("def m(self, a)", "@staticmethod\ndef m(a)", False),
    ("def m(self, a, b=None)", "def m(self, a, c=None, b=None)", True),
    ("def m(self, a, b=None)", "def m(self, a)", True),
    ("def m(self, a, b=None)", "def m(self, a, b)", True),
    ("def m(self, a)", "def m(self, a, b)", True),
    ("def m(self, a, **kwargs)", "def m(self, a, x=None)", True),
    ("@staticmethod\ndef m(a)", "def m(self, a)", True),
]


def test_an_override_taking_fewer_calls_is_silenced_and_a_none_attribute_takes_a_value(tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    module = ["class Holder:\n    slot = None\n"]
    for k, (above, below, _) in enumerate(OVERRIDES):
        module.append("class Above%d:\n%s: pass\n" % (k, textwrap.indent(above, "    ")))
        module.append("class Below%d(Above%d):\n%s: pass\n"
                      % (k, k, textwrap.indent(below, "    ")))
    (source / "probe.py").write_text("\n".join(module), encoding="utf-8")
    stubs = tmp_path / "stubs"
    done = subprocess.run([sys.executable, str(STUBGEN), "-q", "-O", str(stubs), "-m", "probe"],
                          env=dict(os.environ, PYTHONPATH=str(source)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    stub = (stubs / "probe.pyi").read_text(encoding="utf-8")
    classes = {c.split("(")[0].split(":")[0]: c for c in stub.split("\nclass ")[1:]}
    silenced = [k for k in range(len(OVERRIDES))
                if "# type: ignore[override" in classes["Below%d" % k]]
    assert silenced == [k for k, case in enumerate(OVERRIDES) if case[2]], stub
    program = tmp_path / "check" / "program.py"
    program.parent.mkdir()
    program.write_text("import probe\n\nprobe.Holder.slot = 1\nprobe.Holder.slot = None\n",
                       encoding="utf-8")
    assert check(program, "--check-untyped-defs", stubs=stubs) == [], stub
