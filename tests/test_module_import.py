"""The import of each of the four modules.

When something that is no error stops it (a Ctrl-C, SIGINT, while a
module's set-up imports its libraries: the plotting modules take about a
second; or a SystemExit raised there), the exception goes on as itself, as
from the import of a module written in Python, so that `except
KeyboardInterrupt` around the import catches it; the module is left out of
sys.modules and a later import runs its set-up again. (An error of the
set-up is an ImportError raised from it: tests/korvane/test_korvane_setup.py.)

Outside the main interpreter (a subinterpreter, isolated or sharing the main
one's settings) the import fails with an ImportError that names the module,
and the main interpreter's package stays whole, whether it was imported
there before or after."""

import importlib
import re
import sys

import pytest

from fakes.child import TESTS_ROOT, run_python

# Each module, with the modules the child imports before it, so that the
# first module the finders are asked for after it is one its set-up imports.
# (_Pellune's own libraries are loaded by then: its first is _KorvaneBase,
# left out here.)
MODULES = {
    "Brandolt": [],
    "_KorvaneBase": ["Brandolt"],
    "_Pellune": ["Brandolt"],
    "_Korvane": ["Brandolt", "_KorvaneBase", "_Pellune"],
}

# How the set-up is stopped, from inside an import it makes: the process
# sends itself SIGINT (with Python's own handler, as a program started from
# a terminal has it), which raises KeyboardInterrupt at the next step of the
# import; or sys.exit().
STOPS = {
    "Ctrl-C": ("os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),
    "SystemExit": ("sys.exit(3)", "SystemExit"),
}

SCRIPT = """
import importlib, os, signal

signal.signal(signal.SIGINT, signal.default_int_handler)
name, lower = "velmora.base." + sys.argv[1], sys.argv[2:]
for module in lower:
    importlib.import_module("velmora.base." + module)


class StopInTheSetUp(importlib.abc.MetaPathFinder):
    # Stops at the first import that asks the finders for a module after the
    # import of `name` did (the set-up's first library not yet loaded).
    seen, during = False, None

    def find_spec(self, fullname, path=None, target=None):
        if fullname == name:
            self.seen = True
        elif self.seen and self.during is None:
            self.during = fullname
            sys.meta_path.remove(self)
            STOP
        return None


stopper = StopInTheSetUp()
sys.meta_path.insert(0, stopper)
out = {}
try:
    importlib.import_module(name)
except CAUGHT as e:
    out["caught"] = chain(e)
except BaseException as e:
    out["other"] = chain(e)
out["during"] = stopper.during
out["left"] = name in sys.modules
# the set-up runs again at the next import
module = importlib.import_module(name)
out["again"] = module.__name__ == name and hasattr(module, "__file__")
print(json.dumps(out))
"""


@pytest.mark.parametrize("stop", STOPS, ids=list(STOPS))
@pytest.mark.parametrize("module", MODULES)
def test_a_stop_in_the_set_up_comes_out_as_itself(module, stop):
    raising, caught = STOPS[stop]
    out = run_python(SCRIPT.replace("STOP", raising).replace("CAUGHT", caught),
                     args=[module, *MODULES[module]])
    # the stop came from an import the set-up made, after the module's own
    assert out["during"] not in (None, "velmora.base." + module), out
    assert "other" not in out, out["other"]
    assert out["caught"][0][0] == caught and len(out["caught"]) == 1, out["caught"]
    assert not out["left"] and out["again"]


# How the child makes a subinterpreter of a kind ("isolated": its own
# settings and lock; "legacy": the main interpreter's settings, sharing its
# lock) and runs a script there, on the child's version: the public module
# where the version has one, else the private one it ships.
SUBINTERPRETER_SCRIPT = """
import ast, os

name, kind = "velmora.base." + sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])  # the tests' own packages, for the fakes

# (The plotting library is kept out of the subinterpreter: under 3.11 its
# import there never ends, one of its extensions waiting for the interpreter
# lock, which would hide how a module's set-up run there failed.)
IMPORT = '''
import os, sys
sys.modules["matplotlib"] = None
try:
    import %s
    out = None
except BaseException as e:
    out = [type(e).__name__, str(e)]
os.write(%d, repr(out).encode())
'''


def run_in_subinterpreter(code):
    if sys.version_info >= (3, 14) and kind == "isolated":
        from concurrent import interpreters
        there = interpreters.create()
        try:
            there.exec(code)
        finally:
            there.close()
    elif sys.version_info >= (3, 13):
        import _interpreters
        there = _interpreters.create(_interpreters.new_config(kind))
        try:
            failed = _interpreters.exec(there, code)
            if failed is not None:
                raise RuntimeError(failed.formatted)
        finally:
            _interpreters.destroy(there)
    else:
        import _xxsubinterpreters
        there = _xxsubinterpreters.create(
            **({"isolated": kind == "isolated"} if sys.version_info >= (3, 12) else {}))
        try:
            _xxsubinterpreters.run_string(there, code)
        finally:
            _xxsubinterpreters.destroy(there)


def import_there():
    # what the import of `name` in a new subinterpreter raised (None: it
    # imported), once that subinterpreter is gone
    readable, writable = os.pipe()
    try:
        run_in_subinterpreter(IMPORT % (name, writable))
    finally:
        os.close(writable)
    with os.fdopen(readable, "rb") as said:
        return ast.literal_eval(said.read().decode())


def use():
    # the whole package at work here: a simulated master's read of a
    # device's data, and of a port without one (the package's own error)
    from velmora.base import Brandolt, _Korvane, _Pellune
    from fakes.device_driver import make_sim
    sim = _Pellune.SimBaseDriver()
    try:
        master = sim.getMaster("sim")
        make_sim(master, 3)
        master.connect(check=True)
        out = [master.read(3, 16).decode()]
        try:
            master.read(4, 16)
        except Brandolt.IOLinkException as e:
            out.append(e.code)
        master.disconnect()
    finally:
        sim.close()
    return out + [_Korvane.Sim is _Pellune.Sim]


def attempt(step):
    try:
        return step()
    except Exception as e:
        return chain(e)


out = {"before": import_there()}   # the main interpreter has none of the package
out["used"] = attempt(use)
out["after"] = import_there()       # the package is in use here
out["used again"] = attempt(use)
print(json.dumps(out))
"""

SUBINTERPRETERS = ["isolated", "legacy"]


def no_subinterpreter(kind):
    """Why this interpreter cannot make a subinterpreter of ``kind`` (see
    SUBINTERPRETER_SCRIPT), or None."""
    version = sys.version_info[:2]
    if kind == "isolated" and version < (3, 12):
        return "CPython %d.%d makes no isolated subinterpreter" % version
    module = ("concurrent.interpreters" if kind == "isolated" and version >= (3, 14) else
              "_interpreters" if version >= (3, 13) else "_xxsubinterpreters")
    try:
        importlib.import_module(module)
    except ImportError as e:
        return "this CPython %d.%d has no %s (%s)" % (*version, module, e)
    return None


@pytest.mark.parametrize("kind", SUBINTERPRETERS)
@pytest.mark.parametrize("module", MODULES)
def test_a_subinterpreter_s_import_is_refused_and_leaves_the_package_whole(module, kind):
    """The module imported first in a subinterpreter, before and after the
    main interpreter imported the package: refused by name each time, and
    the package works in the main interpreter after each."""
    why = no_subinterpreter(kind)
    if why:
        pytest.skip(why)
    out = run_python(SUBINTERPRETER_SCRIPT, args=[module, kind, TESTS_ROOT])

    def refused_by_name(refusal):
        return (refusal is not None and refusal[0] == "ImportError"
                and re.search(r"\bvelmora\.base\.%s\b" % module, refusal[1]) is not None
                and "subinterpreter" in refusal[1])

    used = ["Velmora", 1, True]
    assert (refused_by_name(out["before"]), out["used"], refused_by_name(out["after"]),
            out["used again"]) == (True, used, True, used), out
