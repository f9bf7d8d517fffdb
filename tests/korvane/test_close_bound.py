"""A base driver's close keeps one bound from its start to its end, whatever
locks it meets: the bound of the masters it disconnects (their
_disconnectLockTimeout) holds for the wait for the link lock that follows
their disconnects too, instead of a fresh wait of the class's
IoddMasterDriver._disconnectLockTimeout.

The case: a timed stream whose call-back blocks (its tick holds the link
lock, the base driver's lock, while the call-back runs) when the program
closes the base driver. The master's bound is a few seconds, the class's far
longer: the close ends within the master's bound (with the stream stop's
wait for its tick inside it), its error naming the link lock, and a close
made once the call-back is over closes what was left. Each family runs in a
child process against its fake master (``conformance.live``)."""

import pytest

from fakes.child import run_cases

# The master's bound, the class's (a close that waited for the class's bound
# would take that long), and what a loaded machine may add to the master's.
BOUND, CLASS_BOUND, MARGIN = 2.0, 30.0, 6.0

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
                    release.wait(120)

            master.streamProcessDataStart(s.port, sampleTimeMs=250, timedSampling=True,
                                          callback=callback)
            if not running.wait(20):
                return "the call-back never ran"
            start = time.monotonic()
            try:
                base.close()
                error = None
            except Exception as e:
                error = [type(e).__name__, str(e)]
            took = time.monotonic() - start
            connected = master.connected()
            release.set()
            base.close()
            return {"took": took, "error": error, "connected": connected,
                    "socket": base._udp is not None}
    finally:
        release.set()
        IoddMasterDriver._disconnectLockTimeout = kept
""" % (BOUND, CLASS_BOUND)


@pytest.fixture(scope="module")
def closes():
    families = ["Turck-IP", "IQ2-IP", "ioFly-IP"]
    return dict(zip(families, run_cases(SCRIPT, families, limit=2 * CLASS_BOUND + 30)))


@pytest.mark.parametrize("family", ["Turck-IP", "IQ2-IP", "ioFly-IP"])
def test_a_close_while_a_call_back_blocks_keeps_the_masters_bound(closes, family):
    found = closes[family]
    assert isinstance(found, dict), found
    assert found["took"] < BOUND + MARGIN, found
    kind, text = found["error"]
    assert kind == "DriverException" and text.endswith("time-out waiting for the link lock"), found
    # the master was disconnected; the later close closed the socket left
    assert (found["connected"], found["socket"]) == (False, False), found
