"""Every argument is asked once, where it enters, and the answer checked is
the one used: a caller's number, list or text may answer differently each
time it is asked (its own code runs at each asking), so a call that asks
it twice may check one answer and keep another.

The sweep of ``fakes.sweep`` gives every parameter of a number's, a list's
or a text's role a valid value that counts its askings
(``fakes.asked_values``); the cases below hold the converters that asked
twice to a value answering 2 at its first asking and 200 after it."""

import re

import pytest

from fakes.hostile import Counted
from velmora.base import Brandolt as B
from velmora.base import _KorvaneBase as K

# The port settings' fields of setPortConfig (vid, did, inBytes,
# outBytes), asked by their own check and again for the value kept: mended
# with the port-setting converters, in another change.
ELSEWHERE = re.compile(r"\.setPortConfig\((vid|did|inBytes|outBytes)=")


@pytest.fixture(scope="module")
def report():
    from fakes import sweep

    return sweep.run(tables=("fakes.asked_values:ASKED",))


def test_no_public_call_asks_an_argument_twice(report):
    assert report.cases > 0
    assert not report.troubles, "\n".join("%s: %s" % t for t in sorted(report.troubles.items()))
    # (a case whose other parameters have no valid value in the group is
    # not called: the API sweep names those)
    faults = ["%s: %s" % (case, fault) for case, fault in sorted(report.faults.items())
              if not ELSEWHERE.search(case) and not fault.startswith("not called")]
    assert not faults, "\n".join(faults)


def _history(size):
    stat = B.Stat(histSize=size)
    for value in range(300):
        stat.add(value)
    return None if stat.hist is None else stat.hist.maxlen


@pytest.mark.parametrize("call, counted, plain", [
    # a truth asked, then __index__
    (K.Korvane.encodePdLength, lambda: Counted(8, later=300), 8),
    (_history, lambda: Counted(2, later=200), 2),
    (_history, lambda: Counted(0, later=200), 0),
], ids=["encodePdLength", "histSize", "histSize 0"])
def test_a_value_is_asked_once_and_used_as_answered(call, counted, plain):
    value = counted()
    assert call(value) == call(plain)
    assert value.calls == 1
