"""The toolkit tests' probe modules: small extension modules built from
tests/toolkit/probe into a scratch folder, once per session."""

import importlib
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    nanobind = pytest.importorskip("nanobind")
    build = tmp_path_factory.mktemp("vbprobe")
    subprocess.run(
        ["cmake", "-S", os.path.join(HERE, "probe"), "-B", str(build), "-G", "Ninja",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_DIR={nanobind.cmake_dir()}"],
        check=True, capture_output=True)
    done = subprocess.run(["cmake", "--build", str(build)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    sys.path.insert(0, str(build))
    yield build
    sys.path.remove(str(build))


@pytest.fixture(scope="session")
def probe(probe_dir):
    return importlib.import_module("vbprobe")


@pytest.fixture(scope="session")
def coro_probe(probe_dir):
    return importlib.import_module("vbprobe_coro")
