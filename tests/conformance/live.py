"""A row's subject outside pytest, for a child process (``fakes.child``'s
``run_cases``) that drives a live master of a family: ``live(name)`` sets up
what the fixtures of ``conftest.py`` set up (the host's interfaces, the
front end, a registry of its own), makes the row's fake master and its
connected master driver, and ends them all afterwards.

    with live("TMG-IP") as subject:
        subject.master.read(subject.port, 16)
"""

import contextlib

import pytest

from conformance.conftest import Env
from conformance.table import rows
from fakes.frontend import FakeMain
from fakes.logger import RecordingLogger
from fakes.network import HostInterfaces
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver


def row_named(name):
    """The row of the family ``name`` (its driver name)."""
    return {row.name: row for row in rows()}[name]


def open_live(name):
    """The ``Subject`` of the row ``name``, connected to its fake master, and
    a function that ends everything it made; for a program that leaves them
    as it is when it ends (an interrupted one)."""
    row = row_named(name)
    patch = pytest.MonkeyPatch()
    env = Env(patch)

    def end():
        try:
            env.end()
        finally:
            patch.undo()

    try:
        HostInterfaces().install(patch)
        patch.setattr(Brandolt.CommonDriverManager, "iodd", FakeMain(RecordingLogger(0)))
        patch.setattr(IoddBaseDriver, "commonDrivers", Brandolt.CommonDriverManager())
        patch.setattr(IoddBaseDriver, "_masterIps", {})
        subject = row.open(env, row.peer(env))
        env.closing(subject, row.close)
        subject.row = row
    except BaseException:
        end()
        raise
    return subject, end


@contextlib.contextmanager
def live(name):
    """The ``Subject`` of the row ``name``, connected to its fake master;
    everything it made is ended when the block is left."""
    subject, end = open_live(name)
    try:
        yield subject
    finally:
        end()
