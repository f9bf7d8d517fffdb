"""A program that ends while threads are still inside the package ends
cleanly: exit code 0, nothing on stderr, and its script ran to its last
line. Each case is a fresh interpreter (``fakes.child.run_to_end``) whose
script leaves daemon threads in a link exchange with a master that never
answers, in the call-backs of repeat timers, or in the timers and streams
of simulated masters, and then simply ends.

The interpreter ends such a thread when it asks for the interpreter lock
after the exit functions have run; under CPython 3.11 to 3.13 that is an
unwind of the thread's stack through the package's frames. The child keeps
a ``SlowEnd`` among the globals of ``__main__``, which holds the
interpreter's end open a while without the lock: every thread whose wait
ends within that time comes back during the end, so a thread stopped badly
inside the package shows in every run. A clean end does not depend on it:
however the threads are timed, the process must end as these tests
expect. The last cases end many processes whose call-backs raise all the
time while threads report their errors."""

import concurrent.futures
import json
import os

import pytest

from fakes.child import run_to_end


def clean_end(script, args=()):
    """The lines the script printed, each read as JSON, once its process has
    ended with exit code 0 and nothing on stderr."""
    done = run_to_end(script, args=args)
    assert (done.returncode, done.stderr) == (0, "")
    return [json.loads(line) for line in done.stdout.splitlines()]


# ---------------------------------------------------------------------------
# Link exchanges with a master that never answers.
# ---------------------------------------------------------------------------
LOOPBACK = '{"addr": "127.0.0.1", "netmask": "/8"}'

# Each link's set-up defines: ``exchange(i)``, one exchange of worker i with
# a master that never answers, raising one of ``SILENCE``; ``asked()``, True
# once the exchanges have reached the master (waiting for it, within the
# peer's limit).
TCP = """
    import socket
    from velmora.base import _KorvaneBase as KB
    from fakes.toy_vendor import ECHO, ToyBase, ToyMaster
    from peers.toy_tcp import ToyTcpMaster

    KB.IoddBaseDriver.globalStat = Brandolt.Statistics([ToyBase])
    base = ToyBase(options={"interfaces": %(loopback)s})
    peers, masters = [], []
    for i in range(WORKERS):
        peer = ToyTcpMaster("127.0.0.%%d" %% (i + 2))
        master = ToyMaster(base, peer.host, peer.port, {"tcpTimeout": 5.0})
        master.connect(check=True)
        master.refreshOptions({"tcpTimeout": 0.05, "receiveRetries": 1})
        peer.default = "silent"
        peers.append(peer)
        masters.append(master)
    SILENCE = (socket.timeout,)

    def exchange(i):
        masters[i]._tcpWriteRead(bytes([ECHO]) + b"?")

    def asked():
        # the identification of the connect, then an exchange
        return all(len(peer.wait_requests(2)) >= 2 for peer in peers)
"""

UDP = """
    import pytest
    from velmora.base._Korvane import TmgIpBaseDriver
    from fakes.tmg_link import bind_free_port
    from peers.tmg_udp import TmgUdpMaster

    bind_free_port(pytest.MonkeyPatch())
    peer = TmgUdpMaster("127.0.0.2")
    base = TmgIpBaseDriver(options={"interfaces": %(loopback)s, "timeout": 0.05})
    base._udpport = peer.port
    SILENCE = (Brandolt.CouldNotOpenMasterException,)

    def exchange(i):
        base.getMaster(peer.host)

    def asked():
        return len(peer.wait_requests(WORKERS)) >= WORKERS
"""

HTTP = """
    from velmora.base._Korvane import RestIpBaseDriver
    from peers.scripted import STALL, HttpPeer

    peer = HttpPeer()
    peer.unscripted = [STALL]
    base = RestIpBaseDriver(options={"interfaces": %(loopback)s, "timeout": 0.05,
                                     "discoverTimeout": 0.05})
    SILENCE = (Brandolt.CouldNotOpenMasterException,)

    def exchange(i):
        base.getMaster(peer.address, None, True)

    def asked():
        return len(peer.wait_requests(WORKERS)) >= WORKERS
"""

SERIAL = """
    import serial
    import serial.tools.list_ports
    from velmora.base._Korvane import TmgUsbSerialBaseDriver, TmgUsbSerialMasterDriver
    from fakes.usb_vendor import port_record
    from peers.scripted import ANSWER_LIMIT
    from peers.tmg_udp import TmgMasterModel, frame
    from peers.tmg_usb import TmgUsbMaster

    peer = TmgUsbMaster()
    TmgMasterModel(peer).usb = True
    serial.tools.list_ports.comports = lambda include_links=False: [
        port_record(peer.path, serial_number="TMG-0042")]
    base = TmgUsbSerialBaseDriver()
    master = TmgUsbSerialMasterDriver(base, peer.path,
                                      {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}, True)
    master.refreshOptions({"timeout": 0.05})
    peer.on(0x02)  # ISDU reads go unanswered
    connected = len(peer.requests)
    SILENCE = (serial.SerialTimeoutException,)

    def exchange(i):
        master._processTMG(frame(0x02, 1, "10 00 00"), None, confCode=0x09)

    def asked():
        return len(peer.wait_requests(connected + 2)) >= connected + 2
"""

# Daemon threads each loop on an exchange; the main thread ends once they
# are in it, printing whether they still run.
LINK_SCRIPT = """
    import json, threading
    from velmora.base import Brandolt
    from fakes.frontend import FakeMain

    Brandolt.CommonDriverManager.iodd = FakeMain()
    WORKERS = 8
%(setup)s
    inside = Arrivals()

    def work(i):
        inside.arrive(i)
        while True:
            try:
                exchange(i)
            except SILENCE:
                pass

    workers = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(WORKERS)]
    for w in workers:
        w.start()
    assert inside.wait(WORKERS) and asked(), "the exchanges did not reach the master"
    print(json.dumps([w.is_alive() for w in workers]), flush=True)
"""


@pytest.mark.parametrize("setup", [
    pytest.param(TCP, id="TCP master"),
    pytest.param(UDP, id="UDP link"),
    pytest.param(HTTP, id="HTTP request"),
    pytest.param(SERIAL, id="serial line", marks=pytest.mark.skipif(
        not hasattr(os, "openpty"), reason="pseudo-terminals needed")),
])
def test_the_end_meets_daemon_threads_in_a_link_exchange(setup):
    script = LINK_SCRIPT % {"setup": setup % {"loopback": LOOPBACK}}
    assert clean_end(script)[-1] == [True] * 8


# ---------------------------------------------------------------------------
# Repeat timers.
# ---------------------------------------------------------------------------
# ``count`` daemon timers (made by a daemon thread) at 10 ms whose call-back
# blocks without the interpreter lock (``block``: a sleep, or a receive on a
# socket nobody sends to); the main thread ends once every one has made its
# first call, ``ending`` saying what happens to the timers before:
# "running": nothing; "cancelled": the main thread cancels them without
# waiting for their threads; "cancelled at exit": an exit function that was
# registered before the package was imported (so it runs after the
# package's own) cancels them.
TIMER_SCRIPT = """
    import atexit, json, socket, sys, threading, time

    count, block, ending = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    timers = []
    if ending == "cancelled at exit":
        atexit.register(lambda: [t.cancel() for t in timers])
    from velmora.base import Brandolt

    def blocking():
        if block == "sleep":
            return lambda: time.sleep(0.02)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.02)

        def receive():
            try:
                s.recv(16)
            except socket.timeout:
                pass
        return receive

    called = Arrivals()

    def call_back(i):
        wait = blocking()

        def tick():
            called.arrive(i)
            wait()
        return tick

    def make():
        timers.extend(Brandolt.RepeatTimer("t%d" % i, 0.01, call_back(i)) for i in range(count))
        for t in timers:
            t.start()

    maker = threading.Thread(target=make, daemon=True)
    maker.start()
    maker.join()
    assert called.wait(count), "the timers did not call"
    if ending == "cancelled":
        for t in timers:
            t.cancel()
    print(json.dumps([sum(t.daemon for t in timers), sum(t.finished.is_set() for t in timers)]),
          flush=True)
"""


@pytest.mark.parametrize("count, block, ending, cancelled", [
    (20, "sleep", "running", 0),
    (20, "receive", "running", 0),
    (20, "sleep", "cancelled", 20),
    (20, "receive", "cancelled", 20),
    (200, "sleep", "cancelled at exit", 0),
])
def test_the_end_meets_daemon_timers_in_their_call_back(count, block, ending, cancelled):
    out = clean_end(TIMER_SCRIPT, args=(str(count), block, ending))
    assert out[-1] == [count, cancelled]


# A timer made by a thread of either kind; its call-back prints on its third
# call and cancels the timer. The interpreter's end waits for a non-daemon
# timer, which makes its calls after the main thread has ended; a daemon
# timer (of an hour here) does not hold the end.
END_WAIT_SCRIPT = """
    import json, sys, threading
    from velmora.base import Brandolt

    daemon, period = sys.argv[1] == "daemon", float(sys.argv[2])
    calls = []

    def call():
        calls.append(1)
        if len(calls) == 3:
            print(json.dumps("third call"), flush=True)
            timer.cancel()

    def make():
        global timer
        timer = Brandolt.RepeatTimer("last", period, call)
        timer.start()

    maker = threading.Thread(target=make, daemon=daemon)
    maker.start()
    maker.join()
    print(json.dumps("main thread ends"), flush=True)
"""


@pytest.mark.parametrize("kind, period, lines", [
    ("non-daemon", 0.05, ["main thread ends", "third call"]),
    ("daemon", 3600, ["main thread ends"]),
])
def test_the_end_waits_for_non_daemon_timers_only(kind, period, lines):
    assert clean_end(END_WAIT_SCRIPT, args=(kind, str(period))) == lines


# ---------------------------------------------------------------------------
# Simulated masters.
# ---------------------------------------------------------------------------
# Four simulated masters connected by a daemon thread, each with a device at
# port 0 whose process-data source takes its time (20 ms a sample, without
# the interpreter lock), an event call-back on that port and a stream of the
# port at 10 ms: their event timers and streams are daemon threads as the
# thread that started them. The main thread ends once every master has
# streamed a sample and delivered an event, after disconnecting the masters
# when ``ending`` says so.
# Four simulated masters (``masters``), each of them connected by
# ``connected(m)``, which answers a device at its port 0 and the device's
# front-end object; ``start_all(start)`` calls start(m) for each master in a
# daemon thread; ``warn(device)`` raises an event of the device.
SIM_MASTERS = """
    import json, sys, threading, time
    from velmora.base import Brandolt
    from velmora.base import _Korvane  # its set-up makes the global statistics
    from velmora.base import _Pellune as P
    from velmora.base._KorvaneBase import Korvane
    from fakes.device_driver import make_sim
    from fakes.frontend import FakeMain, FakeSimIodd

    Brandolt.CommonDriverManager.iodd = FakeMain()
    sim = P.SimBaseDriver()
    masters = [sim.getMaster("sim")] + [sim.createSimMasterDriver("sim%d" % i, 2)
                                        for i in range(1, 4)]

    def connected(m):
        m.connect({"activatePorts": "off"})
        iodd = FakeSimIodd()
        return make_sim(m, 0, iodd), iodd

    def start_all(start):
        # from a daemon thread: the masters' timers and streams are daemons
        starter = threading.Thread(target=lambda: [start(m) for m in masters], daemon=True)
        starter.start()
        starter.join()

    def warn(device):
        device.triggerEvent(0x8C10, Korvane.EventType.WARNING, Korvane.EventMode.APPEARED,
                            Korvane.EventSource.DEVICE)
"""

SIM_SCRIPT = SIM_MASTERS + """
    disconnect = sys.argv[1] == "disconnected"
    sampled, delivered = Arrivals(), Arrivals()

    def start(m):
        device, iodd = connected(m)

        def source(n):
            sampled.arrive(m.address)
            time.sleep(0.02)
            return bytes([n % 256, 0]), False

        device.core.setReadProcessData(source)
        m.updateEventSettings(0, 0.1, 10, lambda *event: delivered.arrive(m.address), iodd)
        m.streamProcessDataStart(0, sampleTimeMs=10)
        warn(device)

    start_all(start)
    assert sampled.wait(len(masters)) and delivered.wait(len(masters)), "no stream or event"
    threads = sorted((t.name, t.daemon) for t in threading.enumerate()
                     if t is not threading.main_thread() and t.is_alive())
    if disconnect:
        for m in masters:
            m.disconnect()
    print(json.dumps([threads, [m.connected() for m in masters]]), flush=True)
"""


@pytest.mark.parametrize("ending, connected", [
    ("left connected", True),
    ("disconnected", False),
])
def test_the_end_meets_the_timers_and_streams_of_simulated_masters(ending, connected):
    threads, states = clean_end(SIM_SCRIPT, args=(ending,))[-1]
    kinds = {name.split(" (")[0] for name, _ in threads}
    assert kinds == {"EventTimer", "SimPdStream", "StreamTimer"}
    assert len(threads) == 12 and all(daemon for _, daemon in threads)
    assert states == [connected] * 4


# ---------------------------------------------------------------------------
# Call-backs that raise all the time.
# ---------------------------------------------------------------------------
# Reporting an error runs Python (its traceback formatted, a logger, a
# warning, the error's own __str__), which may give up the interpreter lock;
# a thread that met the interpreter's end there inside a C++ handler of the
# error aborted the process ("terminate called recursively"). That came in
# some runs only, so each case runs RUNS times, PARALLEL processes at once;
# every run must exit with code 0, without "terminate called" and without a
# "Fatal" error of the interpreter (the reports go to stderr).
RUNS = 12
PARALLEL = 4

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
RAISING_TIMERS = """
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
    runs = ends(RAISING_TIMERS, (kind,))
    assert unclean(runs) == []
    # the reports were made (a slow one may still be under way at the end)
    assert all("Exception in timer t" in err for _, err in runs) or kind == "slow text"


# The simulated masters, whose event call-back and stream call-back raise, and whose
# device's process-data source raises every other sample (the master's
# sampler meets it).
RAISING_SIM = SIM_MASTERS + """
    kind = sys.argv[1]
    streamed, delivered = Arrivals(), Arrivals()

    def start(m):
        device, iodd = connected(m)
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
            warn(device)

    start_all(start)
    assert streamed.wait(len(masters)) and delivered.wait(len(masters)), "no stream or event"
"""


@pytest.mark.parametrize("kind", ["ValueError", "slow text"])
def test_the_end_meets_simulated_masters_reporting_call_back_errors(kind):
    assert unclean(ends(RAISING_SIM, (kind,))) == []
