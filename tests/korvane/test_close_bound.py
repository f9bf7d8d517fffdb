"""A base driver's close keeps one bound from its start to its end, whatever
locks it meets: the bound of the masters it disconnects (their
_disconnectLockTimeout) holds for the wait for the link lock that follows
their disconnects too, instead of a fresh wait of the class's
IoddMasterDriver._disconnectLockTimeout.

The case: a timed stream whose call-back blocks (its tick holds the link
lock, the base driver's lock, while the call-back runs) when the program
closes the base driver. The master's bound is a few seconds, the class's
longer than the test waits for a case: the close ends (within the master's
bound, with the stream stop's wait for its tick inside it; a fresh wait of
the class's bound would show as a hang), its error naming the link lock, and
a close made once the call-back is over closes what was left. Each family
runs in a child process against its fake master (``conformance.live``),
which times the close by its own clock."""

import pytest

from fakes.child import RUN_LIMIT, run_cases

# The master's bound, and the class's: a close that waited for the class's
# bound would outlast the test's wait for the case (RUN_LIMIT, which only
# ends a hang).
BOUND, CLASS_BOUND = 2.0, 600.0

SCRIPT = """
import threading, time, warnings
from conformance.live import live
from velmora.base._KorvaneBase import IoddMasterDriver

warnings.simplefilter("ignore")
BOUND, CLASS_BOUND = %r, %r


def run(name):
    kept = IoddMasterDriver._disconnectLockTimeout
    IoddMasterDriver._disconnectLockTimeout = CLASS_BOUND
    running, release = threading.Event(), threading.Event()
    try:
        with live(name) as s:
            master, base = s.master, s.master.baseDrv
            master._disconnectLockTimeout = BOUND

            def callback(*sample):
                if not running.is_set():
                    running.set()
                    release.wait(CLASS_BOUND)

            master.streamProcessDataStart(s.port, sampleTimeMs=250, timedSampling=True,
                                          callback=callback)
            if not running.wait(120):
                return "the call-back never ran"
            started = time.monotonic()
            try:
                base.close()
                error = None
            except Exception as e:
                error = [type(e).__name__, str(e)]
            took = time.monotonic() - started
            connected = master.connected()
            release.set()
            base.close()
            return {"error": error, "connected": connected, "socket": base._udp is not None,
                    "took": took}
    finally:
        release.set()
        IoddMasterDriver._disconnectLockTimeout = kept
""" % (BOUND, CLASS_BOUND)


@pytest.fixture(scope="module")
def closes():
    families = ["Turck-IP", "IQ2-IP", "ioFly-IP"]
    return dict(zip(families, run_cases(SCRIPT, families, limit=RUN_LIMIT)))


@pytest.mark.parametrize("family", ["Turck-IP", "IQ2-IP", "ioFly-IP"])
def test_a_close_while_a_call_back_blocks_keeps_the_masters_bound(closes, family):
    found = closes[family]
    assert isinstance(found, dict), found
    kind, text = found["error"]
    assert kind == "DriverException" and text.endswith("time-out waiting for the link lock"), found
    # the master's bound waited out, not the class's
    assert BOUND <= found["took"] < CLASS_BOUND, found
    # the master was disconnected; the later close closed the socket left
    assert (found["connected"], found["socket"]) == (False, False), found
