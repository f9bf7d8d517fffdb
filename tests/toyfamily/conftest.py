"""The toy family's module, built from toy_link.cpp once per session; toy
masters and a link to the first one, made for each test."""

import importlib
import os

import pytest

from fakes.lifetime import close, until_test_end
from fakes.probe_build import built_on_path
from peers.toy_family import ToyFamilyMaster

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def toyfamily(tmp_path_factory):
    for _ in built_on_path(HERE, tmp_path_factory.mktemp("toyfamily")):
        yield importlib.import_module("toyfamily")


@pytest.fixture
def new_master():
    """A maker of toy masters, closed after the test."""
    yield from until_test_end(ToyFamilyMaster, close)


@pytest.fixture
def master(new_master):
    return new_master()


@pytest.fixture
def neighbour(new_master):
    """Another toy master, on the same host."""
    return new_master()


@pytest.fixture
def link(toyfamily, master):
    made = toyfamily.ToyLink(master.address)
    yield made
    made.close()
