"""A TMG-IP master's disconnect keeps one bound for all its waits, the link
lock's included (the master's _disconnectLockTimeout), and a master that
was not told it is disconnected is not reported as told.

- A stream's call-back (its tick holds the link lock, which every TMG-IP
  master of the base driver shares) that disconnects its own master, or
  closes the base driver: the master is told at once, without waiting for
  the lock its own thread holds.
- A close while a stream's call-back runs long: the close ends within the
  bound with DriverException, the master was not told and stays connected;
  a later close, once the call-back is over, tells it.
- A master that stalls: the disconnect (with port modes to set) ends
  within the bound, its requests sent and their answers waited for only so
  long; the master counts as disconnected.

Each case runs in a child process (a wait for a lock its own thread holds
would hang it), against the fake TMG master of the conformance row. What a
case shows is not waited for (the lock of the call-back's own thread, the
call-back that runs long, the stalled master's answers) would last longer
than the test waits for the case: the test races no clock."""

import pytest

from fakes.child import run_cases
from peers.scripted import HANG_LIMIT

SCRIPT = """
import threading, warnings
from conformance.live import live

warnings.simplefilter("ignore")
DISCONNECT = 0x9A
# longer than the parent waits for a case (LIMIT): a wait that is not to be
# made shows as a hang
LONG = 600.0

def told(fake, wait=0):
    def count():
        return sum(1 for r in fake.peer.requests if r[3] == DISCONNECT)
    # a request nobody answers may still be on its way to the fake
    with fake.peer._arrived:
        fake.peer._arrived.wait_for(count, wait)
    return count()

def run(case):
    kind, bound = case
    with live("TMG-IP") as s:
        m, port, fake, base = s.master, s.port, s.fake, s.master.baseDrv
        m._disconnectLockTimeout = bound
        result = {}
        if kind.startswith("call-back"):
            done = threading.Event()
            def callback(*sample):
                if done.is_set() or "error" in result:
                    return
                try:
                    if kind.startswith("call-back disconnects"):
                        m.disconnect()
                    else:
                        base.close()
                    result["error"] = None
                except Exception as e:
                    result["error"] = [type(e).__name__, str(e)]
                done.set()
            sided = kind.endswith("(master-side)")
            m.streamProcessDataStart(port, sampleTimeMs=50 if sided else 100,
                                     timedSampling=not sided, callback=callback)
            if sided:
                fake.stream(b"\\x01\\x02")
            done.wait(LONG)
        elif kind == "close while a call-back runs long":
            running, release = threading.Event(), threading.Event()
            def callback(*sample):
                if not running.is_set():
                    running.set()
                    release.wait(LONG)
            m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True,
                                     callback=callback)
            if not running.wait(LONG):
                return "the call-back never ran"
            try:
                base.close()
                result["error"] = None
            except Exception as e:
                result["error"] = [type(e).__name__, str(e)]
            result["told meanwhile"] = told(fake)
            result["connected meanwhile"] = m.connected()
            release.set()
            base.close()
        elif kind == "stalled master":
            base.refreshOptions({"timeout": LONG})
            fake.peer.ignore = 10 ** 6
            try:
                m.disconnect({"disconnectPortMode": "INACTIVE"})
                result["error"] = None
            except Exception as e:
                result["error"] = [type(e).__name__, str(e)]
        result["told"] = told(fake, 30 if kind == "stalled master" else 0)
        result["connected"] = m.connected()
        return result
"""

# How long the parent waits for a case: it only ends a hang. Every wait the
# cases show is not made (the call-back's own lock, the call-back that runs
# long, the stalled master's answers) lasts 600 s, longer; every bound they
# keep is a few seconds, measured by the child's clock.
LIMIT = HANG_LIMIT


@pytest.fixture(scope="module")
def outcomes():
    cases = [["call-back disconnects", 600.0], ["call-back closes", 600.0],
             ["call-back disconnects (master-side)", 600.0],
             ["close while a call-back runs long", 1.0], ["stalled master", 1.5]]
    return {c[0]: found for c, found in zip(cases, run_cases(SCRIPT, cases, limit=LIMIT))}


@pytest.mark.parametrize("kind", ["call-back disconnects", "call-back closes",
                                  "call-back disconnects (master-side)"])
def test_a_call_back_that_disconnects_its_master_tells_it_at_once(outcomes, kind):
    found = outcomes[kind]
    assert isinstance(found, dict), found
    assert found["error"] is None, found
    assert (found["told"], found["connected"]) == (1, False), found


def test_a_close_while_a_call_back_runs_long_keeps_the_bound_and_tells_no_one(outcomes):
    found = outcomes["close while a call-back runs long"]
    assert isinstance(found, dict), found
    kind, text = found["error"]
    assert kind == "DriverException" and text.endswith("time-out waiting for the lock"), found
    assert (found["told meanwhile"], found["connected meanwhile"]) == (0, True), found
    # the later close, once the call-back was over
    assert (found["told"], found["connected"]) == (1, False), found


def test_a_stalled_master_is_disconnected_within_the_bound(outcomes):
    found = outcomes["stalled master"]
    assert isinstance(found, dict), found
    assert found["error"] is None, found
    # the disconnect command went out; unanswered, it counts as told
    assert (found["told"], found["connected"]) == (1, False), found
