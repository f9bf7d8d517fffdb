"""A statistics record of the test's own: an object holding the figures an
exchange feeds (as the registry's port view does), for a call that is
handed a record and must hand it on, or feed it, unchanged."""

from types import SimpleNamespace

from velmora.base import Brandolt


def record():
    """A new record: the four figures of an exchange, each a new statistic."""
    return SimpleNamespace(receiveDuration=Brandolt.StatMs(),
                           sendReceiveDuration=Brandolt.StatMs(),
                           receiveRepeats=Brandolt.Stat(), sendRepeats=Brandolt.Stat())
