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
# outBytes), asked by their own check and again for the value kept: the
# port-setting converters' own tests judge them, not this one.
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


def _multi_data_entry(master):
    """The kind of entry the master prepares and the arguments after its
    port (a process-data read, else a parameter read of index 16), None
    where it collects none."""
    from velmora.base._KorvaneBase import IoddMasterDriver, MultiDataFunc

    caps = set(type(master).multiDataCapabilities())
    Caps = IoddMasterDriver.MultiDataCapabilities
    if Caps.READ_PROCESSDATA in caps:
        return MultiDataFunc.READ_PROCESS_DATA, ()
    if Caps.READ in caps:
        return MultiDataFunc.READ, (16, 0)
    return None


def test_a_multi_data_entry_is_asked_once_and_prepared_as_the_plain_one(row, subject):
    """prepareMultiData converts the entry's function flags where it takes
    them and reads the port selection once, in one way in every family: flags
    and a port that are integers through __index__ alone, asked once each
    (or not at all by a master that needs no preparation), prepare the entry
    the plain ones prepare."""
    m, port = subject.master, subject.port
    entry = _multi_data_entry(m)
    if entry is None:
        pytest.skip("%s collects no multi-data entries" % row.name)
    kind, extra = entry
    plain = m.prepareMultiData(kind, None, port, *extra)
    func, selection = Counted(int(kind)), Counted(port)
    prepared, groups = m.prepareMultiData(func, None, selection, *extra)
    assert prepared == plain[0]
    if isinstance(plain[1], tuple):          # the groups of ports the entries fill
        assert groups == plain[1]
    assert func.calls <= 1 and selection.calls <= 1


def test_a_collection_entrys_flags_are_asked_once(row, subject):
    """A master that runs the caller's collection converts each entry's
    function flags once where it reads the entry, as prepareMultiData
    converts its func: flags that are an integer through __index__ alone run
    the collection as the plain ones do, asked once."""
    from conformance.test_conformance import COLLECTIONS_RUN

    m, port = subject.master, subject.port
    entry = _multi_data_entry(m)
    if entry is None or row.name not in COLLECTIONS_RUN["readMultiData"]:
        pytest.skip("%s runs no collection of the caller's" % row.name)
    kind, extra = entry
    prepared, groups = m.prepareMultiData(kind, None, port, *extra)
    plain = m.readMultiData([(kind, prepared, port, *extra)], groups)
    func = Counted(int(kind))
    assert m.readMultiData([(func, prepared, port, *extra)], groups) == plain
    assert func.calls == 1
