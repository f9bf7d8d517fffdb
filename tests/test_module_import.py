"""The import of each of the four modules when something that is no error
stops it: a Ctrl-C (SIGINT) while a module's set-up imports its libraries
(the plotting modules take about a second), or a SystemExit raised there.
The exception goes on as itself, as from the import of a module written in
Python, so that `except KeyboardInterrupt` around the import catches it;
the module is left out of sys.modules and a later import runs its set-up
again. (An error of the set-up is still an ImportError raised from it:
tests/korvane/test_korvane_setup.py.) Before, the binding library's module
entry turned every exception of the set-up into "ImportError: Encountered
an error while initializing the extension."."""

import pytest

from fakes.child import run_python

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
