"""An argument is converted before the master's lock is taken: a caller's
object whose conversion (``__index__``, ``__int__``, ``__float__``,
``__bool__``, ``__eq__``, ``__iter__``, ``__fspath__``) disconnects the
master from the same thread finds the lock free, so the call returns or
raises instead of waiting for a lock its own thread holds.

The calls run in a child process (``fakes.child.run_cases``: a call that
hangs there is named after the case's time-out, and the calls after it go
on in a new child), each on a base driver of its own with a connected
simulated master "sim" and a connected simulated device on port 0, in a
folder of its own. The child tells whether the conversion ran (it
disconnected the master), how the call ended and whether the master's lock
is free afterwards."""

import pytest

from fakes.child import run_cases

SCRIPT = r'''
import os, tempfile
from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from velmora.base import _Korvane, _Pellune

base = m = dev = None
hits = []


def hit():
    hits.append(1)
    if m.connected():
        m.disconnect(force=True)


class H:
    """A number, a truth, a sequence and a path whose every conversion
    disconnects the master first."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        hit()
        return self.value

    __int__ = __index__

    def __float__(self):
        hit()
        return float(self.value)

    def __bool__(self):
        hit()
        return bool(self.value)

    def __call__(self, *args):
        pass

    def __iter__(self):
        hit()
        return iter([self.value])

    def __fspath__(self):
        hit()
        return "stream.tsv"


class K(int):
    """A port key whose comparison disconnects the master first."""

    __hash__ = int.__hash__

    def __eq__(self, other):
        hit()
        return int(self) == other


def set_period(value):
    m.eventCheckPeriod = value


def run(call):
    global base, m, dev
    os.chdir(tempfile.mkdtemp(dir=os.environ["CASES_FOLDER"]))
    base = _Pellune.SimBaseDriver()
    m = base.getMaster("sim")
    dev = make_sim(m, 0, FakeSimIodd())
    m.connect()
    dev.connect()
    m.registerWaitEvent(1, 16)
    hits.clear()
    try:
        eval(call, globals())
        error = None
    except Exception as e:
        error = type(e).__name__
    locked = m._threadLock.locked() or base._threadLock.locked()
    connected = m.connected()
    base.close()
    return {"hit": bool(hits), "error": error, "locked": locked, "connected": connected}
'''


CALLS = [
    # the event collections
    "m.setEventCollectionSize(0, H(3))",
    "m.setEventCollectionSize(H(0), 3)",
    "m.setEventCollectionSize(None, [H(3), 2])",
    "m.getEventCollectionSize(H(0))",
    "m.popEventFifo(H(0))",
    "m.getEventCollection(H(0))",
    "m.clearEventCollection(H(0))",
    # call-backs, the period, all settings at once
    "m.setEventCallback(H(0), print)",
    "m.setEventCallback(0, H(1))",
    "m.getEventCallback(H(0))",
    "set_period(H(1))",
    "m.updateEventSettings(H(0), None, 3, None, None)",
    "m.updateEventSettings(0, H(1), None, None, None)",
    "m.updateEventSettings(0, None, H(3), None, None)",
    "m.updateEventSettings(0, None, None, H(1), None)",
    # wait events: a filter the matching compares under the lock
    "m.registerWaitEvent(1, H(16))",
    # the stream start
    "m.streamProcessDataStart(0, timedSampling=H(1))",
    "m.streamProcessDataStart(0, H(0))",
    "m.streamProcessDataStart(0, plot=H(0))",
    "m.streamProcessDataStart(0, append=H(0))",
    "m.streamProcessDataStart(0, matlabFieldNaming=H(0))",
    "m.streamProcessDataStart(0, sampleTimeMs=H(100))",
    "m.streamProcessDataStart(H(0))",
    # the device driver's own calls, which hand theirs to the master
    "dev.setEventCollectionSize(H(3))",
    "dev.streamProcessDataStart(timedSampling=H(1))",
    "dev.setEventCallback(H(1))",
]

# Wait-event ports are dictionary keys, hashed and compared under the lock:
# an integer port is taken as an exact int before it, so the caller's
# __eq__ never runs there.
KEYS = [
    "m.registerWaitEvent(K(1), 16)",
    "m.getWaitEvent(K(1))",
    "m.getWaitEvent([K(1)])",
    "m.popWaitEvent(K(1))",
    "m.getWaitEventRet(K(1))",
    "m.execWaitEventCommand([K(1)])",
]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """What each call of CALLS and KEYS found, by call."""
    calls = CALLS + KEYS
    folder = tmp_path_factory.mktemp("conversions")
    return dict(zip(calls, run_cases(SCRIPT, calls, CASES_FOLDER=str(folder))))


@pytest.mark.parametrize("call", CALLS)
def test_a_conversion_that_disconnects_the_master_finds_its_lock_free(outcomes, call):
    found = outcomes[call]
    assert isinstance(found, dict), found       # not "hung: ..." nor "crashed: ..."
    assert found["hit"], "the conversion of the argument did not run"
    assert found["connected"] is False
    assert found["locked"] is False


@pytest.mark.parametrize("call", KEYS)
def test_an_integer_wait_port_is_compared_as_an_int(outcomes, call):
    found = outcomes[call]
    assert found == {"hit": False, "error": None, "locked": False, "connected": True}
