"""Tools that read the package run on it: a type is found where its name
says; the binding library's stub generator writes a stub of each of the
four modules."""

import importlib
import os
import pickle
import pydoc
import subprocess
import sys

import pytest

from fakes.child import PACKAGE_ROOT
from fakes.surface import MODULES, TOOLKIT_TYPES

pytest.importorskip("nanobind.stubgen")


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
