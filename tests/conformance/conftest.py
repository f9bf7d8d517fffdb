"""The behaviour conformance suite: one table with a row per master family,
each row in a file of its own (``row_<family>.py``, holding ``ROW``), and
one set of tests (``test_conformance.py``) that every row passes. A new
family adds its file; nothing else changes.

A row is a ``table.Row``: it makes its family's fake master (``peer``) and a
connected master driver on it (``open``), ends them (``close``), and says
how the common behaviours show in its family where they differ: what the
wire has carried (``sent``), what an out-of-range argument raises, how the
driver takes an answer for another port, which figure counts the
exchanges, and the name of its text form. A family without a wire (the
simulator) states how the same behaviour is checked there.
"""

import pytest

from conformance.table import rows
from fakes.lifetime import Surroundings
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB


class Env(Surroundings):
    """The test's surroundings as a row needs them (``Surroundings``), and
    statistics of the row's own."""

    def statistics(self, *drivers):
        """Global statistics over the given base-driver classes."""
        from fakes.base_driver import DRIVERS

        self.monkeypatch.setattr(KB.IoddBaseDriver, "globalStat",
                                 Brandolt.Statistics(list(drivers) + DRIVERS))


@pytest.fixture(params=rows(), ids=repr)
def row(request):
    return request.param


@pytest.fixture
def env(frontend, driver_registry, monkeypatch):
    e = Env(monkeypatch)
    yield e
    e.end()


@pytest.fixture
def fake(row, env):
    return row.peer(env)


@pytest.fixture
def subject(row, env, fake):
    s = row.open(env, fake)
    env.closing(s, row.close)
    return s
