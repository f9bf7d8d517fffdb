"""The toolkit tests' probe modules: small extension modules built from
tests/toolkit/probe into a scratch folder, once per session."""

import importlib
import os

import pytest

from fakes.probe_build import built_on_path

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    yield from built_on_path(os.path.join(HERE, "probe"), tmp_path_factory.mktemp("vbprobe"))


@pytest.fixture(scope="session")
def probe(probe_dir):
    return importlib.import_module("vbprobe")


@pytest.fixture(scope="session")
def kit(probe_dir):
    return importlib.import_module("vbprobe_kit")


@pytest.fixture(scope="session")
def coro_probe(probe_dir):
    return importlib.import_module("vbprobe_coro")
