"""A program ends cleanly while threads of the package report a call-back's
error. Each run is a fresh interpreter (``fakes.child.run_to_end``) whose
call-backs raise all the time; the main program then just ends, and the
process must exit with code 0, without "terminate called" and without a
"Fatal" error of the interpreter.

Reporting an error runs Python (the traceback formatted, a logger, a
warning, the error's own ``__str__``), which may give up the interpreter
lock. At the interpreter's end the thread is then ended when it asks for
the lock again; where that happens inside a C++ handler of the caught
error, the C++ runtime aborts the process. The aborts came in some runs
only, so each case runs many times, several processes at once."""

import concurrent.futures

import pytest

from fakes.child import run_to_end

RUNS = 12  # runs of each case
PARALLEL = 4  # child processes at a time

# Errors a call-back raises: ``SlowText`` takes 50 ms (without the
# interpreter lock) to give its text, so that its report is under way when
# the interpreter ends.
ERRORS = """
    import time

    class SlowText(Exception):
        def __str__(self):
            time.sleep(0.05)
            return "an error whose text takes 50 ms"

    def failure(kind):
        return {"ValueError": ValueError("call-back failed"), "SystemExit": SystemExit(3),
                "slow text": SlowText()}[kind]
"""


def ends(script, args):
    """How each of RUNS runs of ``script`` ended: (exit code, stderr)."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        done = list(pool.map(lambda _: run_to_end(ERRORS + script, args=args), range(RUNS)))
    return [(d.returncode, d.stderr) for d in done]


def unclean(runs):
    """The runs that did not end cleanly, each as its exit code and the end
    of its stderr."""
    return [(code, err[-2000:]) for code, err in runs
            if code != 0 or "terminate called" in err or "Fatal" in err]


# Twenty daemon timers at 1 ms whose function raises; their reports go to
# standard error (no logger).
TIMER_SCRIPT = """
    import sys
    from velmora.base import Brandolt

    kind = sys.argv[1]
    raised = Arrivals()

    def function(i):
        def tick():
            raised.arrive(i)
            raise failure(kind)
        return tick

    timers = [Brandolt.RepeatTimer("t%d" % i, 0.001, function(i)) for i in range(20)]
    for t in timers:
        t.daemon = True
        t.start()
    assert raised.wait(len(timers)), "the timers did not call"
"""


@pytest.mark.parametrize("kind", ["ValueError", "SystemExit", "slow text"])
def test_the_end_meets_timers_reporting_their_functions_error(kind):
    runs = ends(TIMER_SCRIPT, (kind,))
    assert unclean(runs) == []
    # the reports were made (a slow one may still be under way at the end)
    assert all("Exception in timer t" in err for _, err in runs) or kind == "slow text"


# Simulated masters (connected by a daemon thread, so that their timers are
# daemons) whose event call-back and stream call-back raise, and whose
# device's process-data source raises (the master's sampler meets it).
SIM_SCRIPT = """
    import sys, threading
    from velmora.base import Brandolt
    from velmora.base import _Korvane  # its set-up makes the global statistics
    from velmora.base import _Pellune as P
    from velmora.base._KorvaneBase import Korvane
    from fakes.device_driver import make_sim
    from fakes.frontend import FakeMain, FakeSimIodd

    kind = sys.argv[1]
    Brandolt.CommonDriverManager.iodd = FakeMain()
    sim = P.SimBaseDriver()
    masters = [sim.getMaster("sim")] + [sim.createSimMasterDriver("sim%d" % i, 2)
                                        for i in range(1, 4)]
    streamed, delivered = Arrivals(), Arrivals()

    def start(m):
        m.connect({"activatePorts": "off"})
        iodd = FakeSimIodd()
        device = make_sim(m, 0, iodd)
        calls = [0]

        def source(n):
            calls[0] += 1
            if calls[0] % 2:
                raise failure(kind)
            return bytes([n % 256, 0]), False

        def on_samples(*samples):
            streamed.arrive(m.address)
            raise failure(kind)

        def on_event(*event):
            delivered.arrive(m.address)
            raise failure(kind)

        device.core.setReadProcessData(source)
        m.updateEventSettings(0, 0.01, 10, on_event, iodd)
        m.streamProcessDataStart(0, sampleTimeMs=5, callback=on_samples)
        for _ in range(3):
            device.triggerEvent(0x8C10, Korvane.EventType.WARNING, Korvane.EventMode.APPEARED,
                                Korvane.EventSource.DEVICE)

    starter = threading.Thread(target=lambda: [start(m) for m in masters], daemon=True)
    starter.start()
    starter.join()
    assert streamed.wait(len(masters)) and delivered.wait(len(masters)), "no stream or event"
"""


@pytest.mark.parametrize("kind", ["ValueError", "slow text"])
def test_the_end_meets_simulated_masters_reporting_call_back_errors(kind):
    assert unclean(ends(SIM_SCRIPT, (kind,))) == []
