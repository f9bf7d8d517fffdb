"""Small extension modules that tests build from C++ sources of their own
(tests/toolkit/probe, tests/toyfamily): configured with CMake, built with
Ninja into a scratch folder, which stays on ``sys.path`` while the fixture
lives.

A session fixture's body is ``yield from built_on_path(source, build)``."""

import os
import subprocess
import sys

import pytest


def built_on_path(source, build):
    nanobind = pytest.importorskip("nanobind")
    subprocess.run(
        ["cmake", "-S", os.fspath(source), "-B", os.fspath(build), "-G", "Ninja",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_DIR={nanobind.cmake_dir()}"],
        check=True, capture_output=True)
    done = subprocess.run(["cmake", "--build", os.fspath(build)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    sys.path.insert(0, os.fspath(build))
    yield build
    sys.path.remove(os.fspath(build))
