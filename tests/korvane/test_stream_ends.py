"""A program that ends the front end's way (``with FrontEnd():``) while a
master streams ends, whatever the stream's call-back or decoder does at that
moment: the master is disconnected, every thread of the package ends, a
master that streams on its side is told to stop, and the stream's error is
an error line of the front end's logger with the master's address.

Each case is a fresh interpreter (``fakes.child.run_to_end``) running the
example front end over a master of each family that streams on its side:
the simulator, TMG-IP and ioFly-IP against their fake masters (their base
drivers wait for an answer as long as a loaded machine may make a fake's
answer take; one case makes the fake's first answer come late). The
stream's device object decodes with the test's decoder, and its call-back
is the test's. The misbehaviours:

- "decoder": the decoder raises ValueError on the samples that wait in the
  master's buffer when the program ends (the stop's last read decodes them);
- "raising call-back": the call-back raises ValueError on the samples that
  wait in the buffer at the end;

(the samples are put in the buffer as the stop tells the master to stop,
once no tick of the stream can take them first, however slow the machine;
the decoder and the call-back misbehave from then on)
- "slow call-back": a tick's call-back takes 3 s when the program ends (the
  stop's last read cannot have the communication lock in time)."""

import json
import os
import subprocess
import textwrap

import pytest

from fakes.child import RUN_LIMIT, run_cases, run_to_end

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples")

# Each family's set-up, inside ``with FrontEnd() as front``, defines
# ``master`` (connected, streaming on its side), ``port``, ``buffer(*pds)``
# (process data put into the master's buffer, where no tick has read them
# yet), ``feed(*pds)`` (process data the master sends on its own) and
# ``told_to_stop()`` (the ports the master was told to stop, None where the
# family sends no stop) and ``close_fake()``.
SIM = """
        base = front.openBaseDriver("Sim")
        master = base.getMaster("sim")
        master.connect({"activatePorts": "off"})
        device = front.device(TEMPERATURE_SENSOR)
        port = master.getSimNewPort()
        device.attach(master.createSimDevice(port, device))
        device.connect()

        def buffer(*pds):
            for pd in pds:
                master.core._pdStreamData.put(bytearray(pd))

        def feed(*pds):
            pass  # the simulated master samples by itself

        def told_to_stop():
            return None

        def close_fake():
            pass
"""

TMG_IP = """
        from velmora.base._Korvane import TmgIpBaseDriver
        from fakes.tmg_link import bind_free_port
        from peers.scripted import ANSWER_LIMIT
        from peers.tmg_udp import TmgMasterModel, TmgUdpMaster

        bind_free_port(pytest.MonkeyPatch())
        fake = TmgMasterModel(TmgUdpMaster("127.0.0.2"), ports=2)
        base = front.openBaseDriver("TMG-IP", {"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT})
        base._udpport = fake.peer.port
        master = base.getMaster("127.0.0.2", {"eventCheckPeriod": 0}, True)
        port = 1

        def buffer(*pds):
            fake.stream(*pds)  # read by the stop's last read

        feed = buffer

        def told_to_stop():
            return fake.stops

        close_fake = fake.peer.close
"""

# ``at_the_stop(master, act)``: ``act()`` runs once, as the stop tells the
# master to stop (its stream timer has ended by then, its last read comes
# next): what it puts in the master's buffer waits there for the last read,
# and no tick of the stream takes it first, however slow the machine.
AT_THE_STOP = """
def at_the_stop(master, act):
    command, done = master.streamProcessDataStopCmd, []

    def stop_command(*args, **kwargs):
        if not done:
            done.append(True)
            act()
        return command(*args, **kwargs)

    master.streamProcessDataStopCmd = stop_command
"""

IOFLY_IP = """
        from velmora.base._Korvane import IoFlyIpBaseDriver
        from fakes.tmg_link import bind_free_port
        from peers.scripted import ANSWER_LIMIT
        from peers.iofly_udp import IoFlyMasterModel, IoFlyUdpMaster, host_address

        bind_free_port(pytest.MonkeyPatch(), IoFlyIpBaseDriver)
        fake = IoFlyMasterModel(IoFlyUdpMaster("127.0.0.2"))
        base = front.openBaseDriver("ioFly-IP", {"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT})
        base._udpport = fake.peer.port
        master = base.getMaster("127.0.0.2", {"eventCheckPeriod": 0}, True)
        port = 0

        def feed(*pds):
            fake.samples(host_address(base), *pds)

        def buffer(*pds):
            # sorted into the stream queue by an exchange that meets them
            # (made in the stop, which the link is left to)
            feed(*pds)
            master._readCmdStr(33, None, True)

        def told_to_stop():
            return None

        close_fake = fake.peer.close
"""

SCRIPT = """
    import json, sys, threading, time, warnings
    import pytest

    # the ticks' own reports of the call-back's errors
    warnings.simplefilter("ignore")
    sys.path.insert(0, %(examples)r)
    from frontend import FrontEnd, TEMPERATURE_SENSOR
    from fakes.frontend import FakeStreamIodd

    kind = sys.argv[1]
    LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
    closing, inside = threading.Event(), threading.Event()
%(helpers)s
    def decode(pd):
        if kind == "decoder" and closing.is_set():
            raise ValueError("the decoder fails")
        return pd[0]

    def callback(columns):
        if not closing.is_set():
            return
        if kind == "slow call-back":
            inside.set()
            time.sleep(3)
        elif kind == "raising call-back":
            raise ValueError("the call-back fails")

    with FrontEnd() as front:
%(family)s
        # a slow call-back needs ticks; otherwise no tick comes before the end
        sampleTimeMs = 250 if kind == "slow call-back" else 2500
        master.streamProcessDataStart(
            port, sampleTimeMs=sampleTimeMs, callback=callback,
            iodd=FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), decode))
        if kind == "slow call-back":
            closing.set()
            while not inside.wait(0.05):
                feed(b"\\x07\\x00")
            assert inside.is_set()
        else:
            def samples_wait():
                closing.set()
                buffer(b"\\x01\\x00", b"\\x02\\x00", b"\\x03\\x00")

            at_the_stop(master, samples_wait)

    # every thread of the package ends (a call-back that takes its time too;
    # the bound only ends a hang)
    close_fake()
    for t in threading.enumerate():
        if t is not threading.main_thread():
            t.join(120)
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    print(json.dumps({"connected": master.connected(), "streaming": master.isStreamingActive(),
                      "threads": left, "stops": told_to_stop(), "port": port}), flush=True)
"""

FAMILIES = [pytest.param(SIM, id="Sim"), pytest.param(TMG_IP, id="TMG-IP"),
            pytest.param(IOFLY_IP, id="ioFly-IP")]


DECODER_FAILS = "Stopping the stream failed: ValueError: the decoder fails"


@pytest.mark.parametrize("kind, logged", [
    ("decoder", DECODER_FAILS),
    ("raising call-back", "Stopping the stream failed: ValueError: the call-back fails"),
    ("slow call-back", None),
])
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("run", range(3))  # the end meets the threads differently each run
def test_a_program_ends_whatever_its_stream_does(run, family, kind, logged):
    ends_cleanly(family, kind, logged)


# Every fake master the program makes answers its first request
# LATE_FIRST_ANSWER seconds late, as a loaded machine makes a fake's answer
# come.
SLOW_FIRST_ANSWER = """
from peers.scripted import LATE_FIRST_ANSWER, ScriptedPeer

made = ScriptedPeer.__init__

def made_slow(peer, *args, **kwargs):
    made(peer, *args, **kwargs)
    peer.next_answer_delay = LATE_FIRST_ANSWER

ScriptedPeer.__init__ = made_slow
"""


@pytest.mark.parametrize("family", FAMILIES[1:])
def test_a_program_ends_whatever_its_stream_does_while_its_fake_master_is_slow_to_answer(family):
    """The program's master connects, streams and ends while the first
    answer of its fake master comes late: the set-up of every case above
    waits for an answer as long as its fake may take. A set-up that opens
    the master with a short time-out of its own (0.2 s) fails here."""
    ends_cleanly(family, "decoder", DECODER_FAILS, SLOW_FIRST_ANSWER)


def ends_cleanly(family, kind, logged, helpers=""):
    """Runs the program of SCRIPT over ``family`` with the misbehaviour
    ``kind`` (and ``helpers``, code it runs before its front end starts) and
    checks its end: the master disconnected, its stream ended, no thread
    left, a master streaming on its side told to stop, and ``logged`` (None:
    nothing) as the one error line."""
    script = SCRIPT % {"examples": EXAMPLES, "family": family,
                       "helpers": textwrap.indent(AT_THE_STOP + helpers, "    ")}
    done = run_to_end(script, args=(kind,))
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    end = json.loads(lines[-1])
    assert (end["connected"], end["streaming"], end["threads"]) == (False, False, [])
    if end["stops"] is not None:
        # (once more where frames of the stream that the failed last read
        # left are met later: a stream nobody asked for is stopped)
        assert end["stops"] and set(end["stops"]) == {end["port"]}
    errors = [line for line in lines if "ERROR: " in line]
    if logged:
        address = "sim" if family == SIM else "127.0.0.2"
        assert [line.split("ERROR: ", 1)[1] for line in errors] == [
            "%s: %s" % (address, logged)]


# A close that cannot get a streaming master's lock (held by another thread
# until the close has timed out, past the master's bound of 3 s) ends with
# the time-out after that bound, and the program then ends by itself once
# the lock comes free: the master stays connected on its open transport,
# and its event polling and stream ticks stop without the lock. The bound
# is kept once: the close's waits for the lock ask for 3 s in all (what a
# loaded machine makes of the waits is not measured against a limit).
HELD_LOCK = """
    import json, sys, threading, time, warnings
    import pytest

    warnings.simplefilter("ignore")
    sys.path.insert(0, %(examples)r)
    from frontend import FrontEnd, TEMPERATURE_SENSOR
    from fakes.threads import WatchedLock
    from velmora.base import Brandolt

    LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
    BOUND, HELD = 3.0, 60.0
    held, failed = threading.Event(), threading.Event()
    outcome = {}
    try:
        with FrontEnd() as front:
%(family)s
            master._disconnectLockTimeout = BOUND
            if master.getMinEventCheckPeriod():
                master.setEventCollectionSize(port, 5)
            master.streamProcessDataStart(port, sampleTimeMs=250)
            watched = master._threadLock = WatchedLock(master._threadLock)

            def hold():
                # until the close has failed: it never finds the lock free
                with master._threadLock:
                    held.set()
                    failed.wait(HELD)

            threading.Thread(target=hold, name="holder").start()
            assert held.wait(120)
            started = time.monotonic()
    except Brandolt.DriverException as e:
        outcome = {"error": str(e), "took": time.monotonic() - started,
                   "bounds": watched.bounds, "connected": master.connected(),
                   "open": base._active}
        failed.set()
    close_fake()
    print(json.dumps(outcome), flush=True)
"""


@pytest.mark.parametrize("family", FAMILIES[:2])
def test_a_close_that_cannot_get_the_lock_keeps_its_bound_and_lets_the_program_end(family):
    # the family's set-up one level deeper, inside the try
    script = HELD_LOCK % {"examples": EXAMPLES, "family": textwrap.indent(family, "    ")}
    done = run_to_end(script, end_pause=0)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    end = json.loads(lines[-1])
    assert end["error"].endswith(": time-out waiting for the lock")
    # the bound, once: waited out, and no more than it asked for in all
    assert end["took"] >= 3.0 and end["bounds"], end
    assert min(end["bounds"]) >= 0 and sum(end["bounds"]) <= 3.0, end
    assert (end["connected"], end["open"]) == (True, True)
    # nothing of the transport was closed under the master
    assert not [line for line in lines if "closed" in line]


# The call-back that a stop's last read hands the master's remaining samples
# to ends the master itself: it stops the stream again, disconnects the
# master or closes its base driver, while the program stops the stream,
# disconnects the master or closes the base driver (the stop, disconnect or
# close whose last read it is). Nothing waits for a lock its own thread
# holds: each returns (the master's bound of 600 s is longer than the test
# waits for a case, so such a wait would show as a hang), the call-back gets
# every sample of the last read, and no thread is left. In a child process:
# a wait for a lock of its own thread would take the bound, and one without
# a bound would never end.
ENDED_FROM_THE_LAST_READ = """
    import json, sys, textwrap, threading, time, warnings
    import pytest

    warnings.simplefilter("ignore")
    sys.path.insert(0, %(examples)r)
    from frontend import FrontEnd, TEMPERATURE_SENSOR
    from fakes.frontend import FakeStreamIodd

    LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
    FAMILIES = %(families)r
    BOUND = 600.0
%(helpers)s
    def family(front, code):
        scope = dict(globals(), front=front)
        exec(textwrap.dedent(code), scope)
        return scope

    def run(case):
        name, outer, inner = case
        got = []
        with FrontEnd() as front:
            fam = family(front, FAMILIES[name])
            master, base, port = fam["master"], fam["base"], fam["port"]
            master._disconnectLockTimeout = BOUND

            def callback(columns):
                ended = {"stop": lambda: master.streamProcessDataStop(port),
                         "disconnect": lambda: master.disconnect(force=True),
                         "close": base.close}[inner]
                try:
                    ended()
                    outcome = "returned"
                except Exception as e:
                    outcome = "%%s: %%s" %% (type(e).__name__, e)
                got.append([list(columns["value"]), outcome])

            master.streamProcessDataStart(
                port, sampleTimeMs=2500, callback=callback,
                iodd=FakeStreamIodd(FakeStreamIodd.single("v", "IntegerT"), lambda pd: pd[0]))
            at_the_stop(master, lambda: fam["buffer"](b"\\x01\\x00", b"\\x02\\x00"))
            {"stop": lambda: master.streamProcessDataStop(port),
             "disconnect": lambda: master.disconnect(force=True),
             "close": base.close}[outer]()
            end = {"got": got,
                   "rows": [row[1] for row in master.getStreamTable().rows],
                   "streaming": master.isStreamingActive(), "connected": master.connected(),
                   "open": base._active}
        # the fake answers until the front end has closed the base driver
        # (whose close disconnects a master the case left connected)
        fam["close_fake"]()
        for t in threading.enumerate():
            if t is not threading.main_thread():
                t.join(120)
        end["threads"] = [t.name for t in threading.enumerate()
                          if t is not threading.main_thread()]
        return end
"""

ENDS = ["stop", "disconnect", "close"]


@pytest.mark.parametrize("name", ["Sim", "TMG-IP", "ioFly-IP"])
def test_a_call_back_of_the_last_read_that_ends_the_master_waits_for_nothing(name):
    families = {"Sim": SIM, "TMG-IP": TMG_IP, "ioFly-IP": IOFLY_IP}
    cases = [[name, outer, inner] for outer in ENDS for inner in ENDS]
    script = textwrap.dedent(ENDED_FROM_THE_LAST_READ % {
        "examples": EXAMPLES, "families": families,
        "helpers": textwrap.indent(AT_THE_STOP, "    ")})
    outcomes = run_cases(script, cases, limit=RUN_LIMIT)
    for (_, outer, inner), end in zip(cases, outcomes):
        assert isinstance(end, dict), (outer, inner, end)
        assert end["threads"] == [], (outer, inner, end)
        [(values, outcome)] = end["got"]
        # every sample of the last read, once the stream has ended
        assert values and values == end["rows"], (outer, inner, end)
        if (outer, inner) == ("close", "disconnect"):
            # the close makes the call once it has ended: the master is gone
            assert outcome.startswith("DriverException: Master ") and outcome.endswith(
                " already disconnected."), (outer, inner, end)
        else:
            assert outcome == "returned", (outer, inner, end)
        ended = {outer, inner}
        assert end["streaming"] is False
        assert end["connected"] is (ended == {"stop"}), (outer, inner, end)
        assert end["open"] is ("close" not in ended), (outer, inner, end)


# A close that waits for a streaming master's lock (held by another thread)
# and is cut short by Ctrl-C, or that times out while the holder never lets
# go: the program still ends by itself, without a second Ctrl-C. The
# interrupted close has left the master connected, but its event polling and
# stream ticks stop without the lock; the polling step that waits for the
# lock when the close fails gives it up within the master's bound.
#
# The close that is cut short waits for the lock longer than the test waits
# for the program (its wait stretched to 600 s whatever bound it asks for):
# only the Ctrl-C can end it in time. The Ctrl-C comes once the close waits
# for the lock, and again until it has ended the close: a signal that comes
# as a wait begins, before the thread sleeps in it, is seen only once the
# wait is over, in any Python program. The close that times out keeps its
# bound of 1 s once (its waits for the lock ask for 1 s in all).
CUT_SHORT = """
    import json, os, signal, sys, threading, time, warnings
    import pytest

    warnings.simplefilter("ignore")
    sys.path.insert(0, %(examples)r)
    from frontend import FrontEnd, TEMPERATURE_SENSOR
    from fakes.threads import WatchedLock
    from velmora.base import Brandolt

    how = sys.argv[1]
    LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
    BOUND = 1.0 if how == "time-out" else 10.0
    # the holder lets go once the interrupt has ended the close (so that the
    # close never finds the lock free first); for good (longer than the parent
    # waits for the program) when the close times out
    HELD = %(held)r
    held, interrupted = threading.Event(), threading.Event()
    main = threading.main_thread().ident
    outcome = {}

    def hold():
        with master._threadLock:
            held.set()
            interrupted.wait(HELD)

    def first_ctrl_c(signum, frame):
        # the first Ctrl-C that reaches the program raises KeyboardInterrupt;
        # those sent after it, until the interrupter sees the close ended, do
        # nothing
        signal.signal(signal.SIGINT, lambda signum, frame: None)
        raise KeyboardInterrupt

    def interrupt():
        if not watched.waiting.wait(120):
            print(json.dumps({"interrupter": "the close did not wait for the lock"}),
                  flush=True)
            return
        while not interrupted.is_set():
            signal.pthread_kill(main, signal.SIGINT)
            interrupted.wait(0.05)

    try:
        with FrontEnd() as front:
%(family)s
            master._disconnectLockTimeout = BOUND
            master.setEventCollectionSize(port, 5)
            master.eventCheckPeriod = 0.1
            master.streamProcessDataStart(port, sampleTimeMs=250)
            if base.driverName() == "Sim":
                # a second master polling its events, which the close reaches
                # after the first one (whose lock is held)
                second = base.createSimMasterDriver("sim-b", 2)
                second.connect({"activatePorts": "off"})
                second.setEventCollectionSize(0, 5)
                second.eventCheckPeriod = 0.1
            threading.Thread(target=hold, name="holder", daemon=True).start()
            assert held.wait(120)
            # the close's waits for the master's lock, on the main thread
            watched = master._threadLock = WatchedLock(
                master._threadLock, stretch=600.0 if how == "interrupt" else None)
            if how == "interrupt":
                signal.signal(signal.SIGINT, first_ctrl_c)
                threading.Thread(target=interrupt, daemon=True).start()
            started = time.monotonic()
    except (KeyboardInterrupt, Brandolt.DriverException) as e:
        outcome = {"error": type(e).__name__, "took": time.monotonic() - started,
                   "bounds": watched.bounds, "connected": master.connected(),
                   "open": base._active}
        if how == "interrupt":
            interrupted.set()
    close_fake()
    print(json.dumps(outcome), flush=True)
"""


@pytest.mark.parametrize("how", ["interrupt", "time-out"])
@pytest.mark.parametrize("family", FAMILIES[:2])
def test_a_program_whose_close_was_cut_short_or_failed_ends_by_itself(family, how):
    script = CUT_SHORT % {"examples": EXAMPLES, "family": textwrap.indent(family, "    "),
                          "held": 2 * RUN_LIMIT}
    done = None
    try:
        done = run_to_end(script, end_pause=0, args=(how,))
    except subprocess.TimeoutExpired:
        pass
    if done is None:
        pytest.fail("the program did not end by itself within %s s (a close that the "
                    "Ctrl-C did not end waits 600 s for the lock)" % RUN_LIMIT)
    assert (done.returncode, done.stderr) == (0, "")
    ends = [json.loads(line) for line in done.stdout.splitlines() if '"error"' in line]
    assert len(ends) == 1, "the close ended without an error: %r" % done.stdout
    [end] = ends
    assert end["bounds"], end
    if how == "interrupt":
        # the Ctrl-C ends the close (its wait outlasts the test's patience),
        # the program ends once the lock is free
        assert end["error"] == "KeyboardInterrupt", end
    else:
        # the bound, once: waited out, and no more than it asked for in all;
        # the program ends within the bound after it
        assert end["error"] == "DriverException" and end["took"] >= 1.0, end
        assert min(end["bounds"]) >= 0 and sum(end["bounds"]) <= 1.0, end
    assert (end["connected"], end["open"]) == (True, True)
