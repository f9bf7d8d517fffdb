"""Tools that read the package run on it: the binding library's stub
generator writes a stub of each of the four modules."""

import importlib
import os
import subprocess
import sys

import pytest

from fakes.child import PACKAGE_ROOT
from fakes.surface import MODULES

pytest.importorskip("nanobind.stubgen")


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_generator_writes_a_stub_of_each_module(name, tmp_path):
    out = tmp_path / (name + ".pyi")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q",
                           "-m", "velmora.base." + name, "-o", str(out)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    stub = out.read_text(encoding="utf-8")
    # the module's classes and their members are in it
    # (imported here: a run of this file alone has not imported it yet)
    module = importlib.import_module("velmora.base." + name)
    some_class = next(n for n, v in vars(module).items()
                      if isinstance(v, type) and not n.startswith("_") and v.__module__ == module.__name__)
    assert "class %s" % some_class in stub
