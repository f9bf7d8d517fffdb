"""Tools that read the package run on it: a type is found where its name
says; the binding library's stub generator writes a stub of each of the
four modules, and run as tools/stubgen runs it, stubs a type checker reads
without an error of their own and with each callable's signature, so that
it finds a program's slips."""

import importlib
import os
import pathlib
import pickle
import pydoc
import re
import subprocess
import sys

import pytest

from fakes.child import PACKAGE_ROOT
from fakes.surface import MODULES, TOOLKIT_TYPES

pytest.importorskip("nanobind.stubgen")

STUBGEN = pathlib.Path(__file__).resolve().parents[2] / "tools" / "stubgen"


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))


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
]


def test_the_stubs_give_a_checker_no_error_of_their_own_and_the_programs_slips(tmp_path):
    pytest.importorskip("mypy")
    stubs = tmp_path / "stubs"
    done = subprocess.run(
        [sys.executable, str(STUBGEN), "-q", "-O", str(stubs / "velmora" / "base")]
        + [arg for name in MODULES for arg in ("-m", "velmora.base." + name)],
        env=environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    program = tmp_path / "program.py"
    program.write_text(PROGRAM + "".join(call + "\n" for call, _ in SLIPS), encoding="utf-8")
    first_slip = PROGRAM.count("\n") + 1
    # the checker run in the test's own folder (no configuration file of the
    # project's), with a cache of its own
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", "--no-color-output", "--no-pretty",
         program.name],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(stubs)), capture_output=True,
        text=True, timeout=600)
    errors = [line for line in checked.stdout.splitlines() if ": error: " in line]
    assert [e for e in errors if not e.startswith(program.name + ":")] == [], checked.stdout
    found = {}
    for e in errors:
        line, text = re.match(r"program\.py:(\d+): error: (.*)", e).groups()
        found.setdefault(int(line), []).append(text)
    assert sorted(found) == list(range(first_slip, first_slip + len(SLIPS))), checked.stdout
    for k, (_, wanted) in enumerate(SLIPS):
        assert any(wanted in text for text in found[first_slip + k]), (SLIPS[k], found)
