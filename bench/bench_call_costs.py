"""Single calls of the package that every build has, timed side by side in
one run, each the best of its runs (ns per call), the kinds taking turns
run by run. bench_against.py times the same calls in two builds.

  codecs      Brandolt.parseMseqCapability(0x2B, 2, 1),
              Korvane.parseCycleTime(0x4A), Logger.debug below the
              logger's level, Stat.add and StatMs.add of one sample
  simulator   of a connected simulated master with a device at port 0:
              getStatusEventAvailable(), getPortMode(0), popEventFifo(0)
              (nothing buffered) and one step of its event polling
              (_eventTimerCallback)
  links       a TMG-IP master's read(0, 16), a Turck-IP device's
              write(16, 0, b"Turck") and an ioFly-IP master's
              writeProcessData(None, b"\x01", None), each through its
              master's link, whose far end is the suite's fake master of the
              family answering in this process (bench/_common.py's
              ModelWire: no socket, thread or wait; the fake's answers are
              worked out once and served again); the drivers' fixed pauses
              are set aside (time.sleep returns at once)
  crowd       four threads reading on one TMG-IP master (its link a
              ModelWire as in "links"), 50 reads of (0, 16) each, their
              turns on the link taken in the line: the interpreter switches
              threads every 50 us meanwhile, so that a reader often finds
              the link held by another and waits for it; timed from the
              start of the four to the end of the last
  http        a request of the HTTP carrier with the pool's time-out (its
              retry policy) on a pool that answers at once (no socket): a
              REST-IP base driver's _sendRcv GET
  web         the same for a Balluff master's web page (_getHtml), the
              master's TMG link a ModelWire as in "links"
  cycle       the closing part of an open/close cycle of a simulated
              master with two devices: the two device disconnects, the
              master's disconnect and the base driver's close (timed); the
              opening (base driver, master, two devices connected) is not
  disconnect  a simulated master's disconnect() (timed) after its connect
              (not timed), its base driver open throughout

Each set is made in a context of its own (CALL_SETS: name, context), one
at a time: the simulator refuses a second base driver while one is open.

Run: PYTHONPATH=tests python bench/bench_call_costs.py [calls per run] [runs]
"""
import sys
import threading
import time
from contextlib import contextmanager

from _common import (BenchFrontEnd, ModelWire, PartTimed, base_driver, bench_base_class,
                     best_in_turns, print_turns, sim_device, tcp_link_master)


@contextmanager
def codec_calls():
    """The module functions, the logger and the statistics records."""
    from velmora.base import Brandolt as B
    from velmora.base import _KorvaneBase as KB

    logger, stat, stat_ms = B.Logger(2), B.Stat(), B.StatMs()
    mseq, cycle = B.parseMseqCapability, KB.Korvane.parseCycleTime
    assert logger.debug("read %s", 16) is None
    yield {
        "parseMseqCapability(0x2B, 2, 1)": lambda: mseq(0x2B, 2, 1),
        "Korvane.parseCycleTime(0x4A)": lambda: cycle(0x4A),
        "Logger.debug below its level": lambda: logger.debug("read %s", 16),
        "Stat.add(0.0123)": lambda: stat.add(0.0123),
        "StatMs.add(0.0123)": lambda: stat_ms.add(0.0123),
    }


@contextmanager
def simulator_calls():
    """The calls of a connected simulated master."""
    from fakes.base_driver import DRIVERS
    from fakes.device_driver import make_sim
    from fakes.frontend import QuickSimIodd

    with sim_device(DRIVERS, make_sim, QuickSimIodd()) as (master, device):
        master._eventTimerCallback()  # what the device's plugging raised
        for _ in range(100):
            if master.popEventFifo(0)[1] is None:
                break
        else:
            raise AssertionError("the event FIFO of port 0 does not empty")
        yield {
            "sim getStatusEventAvailable()": lambda: master.getStatusEventAvailable(),
            "sim getPortMode(0)": lambda: master.getPortMode(0),
            "sim popEventFifo(0)": lambda: master.popEventFifo(0),
            "sim event polling step": lambda: master._eventTimerCallback(),
        }


class _Scripts:
    """The scripts a fake master of tests/peers sets (``on(key,
    *replies)``), answered in this process: ``answer(request)`` the replies
    of the request's script, each callable asked, as a list of octet
    strings (one datagram each)."""

    def __init__(self, key):
        self._key, self._scripts = key, {}

    def on(self, key, *replies):
        self._scripts[key] = list(replies)

    def answer(self, request):
        out = []
        for r in self._scripts.get(self._key(request), ()):
            out.extend(r(request) if callable(r) else [r])
        return out


@contextmanager
def _pauses_set_aside():
    saved = time.sleep
    time.sleep = lambda seconds: None
    try:
        yield
    finally:
        time.sleep = saved


@contextmanager
def _front_end():
    from velmora.base import Brandolt as B

    saved = B.CommonDriverManager.iodd
    B.CommonDriverManager.iodd = BenchFrontEnd()
    try:
        yield
    finally:
        B.CommonDriverManager.iodd = saved


class _AtOncePool:
    """An HTTP pool whose request answers at once: the page of the URL's
    path in ``pages`` (path -> body octets), status 200."""

    def __init__(self, pages):
        from types import SimpleNamespace
        from urllib.parse import urlsplit

        self._answers = {path: SimpleNamespace(status=200, data=body)
                         for path, body in pages.items()}
        self._path = lambda url: urlsplit(url).path

    def request(self, method, url, **kwargs):
        return self._answers[self._path(url)]

    def clear(self):
        pass


@contextmanager
def _tmg_ip_master(pages=None, **model):
    """A connected TMG-IP master at 127.0.0.9 whose base driver's socket is
    a ModelWire to the suite's TMG master model (made with the settings
    ``model``); with ``pages`` (path -> body octets), its base driver's HTTP
    pool answers those pages at once (_AtOncePool)."""
    from peers.tmg_udp import TmgMasterModel, command_of
    from velmora.base import _Korvane as K

    scripts = _Scripts(command_of)
    TmgMasterModel(scripts, **model)
    options = {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}, "timeout": 0.2}
    with base_driver([K.TmgIpBaseDriver], lambda: K.TmgIpBaseDriver(options=options)) as base:
        sock, pool = base._udp, base._http
        wire = base._udp = ModelWire(scripts.answer, ("127.0.0.9", base._udpport))
        if pages is not None:
            base._http = _AtOncePool(pages)
        try:
            master = base.getMaster("127.0.0.9", {"eventCheckPeriod": 0})
            master.connect({"eventCheckPeriod": 0})
            try:
                yield master
            finally:
                master.disconnect()
        finally:
            base._udp, base._http = sock, pool
            wire.end()


@contextmanager
def _turck_ip_device():
    """A Turck-IP device driver at port 0 of a TCP master whose socket is a
    ModelWire to the suite's fake Turck master (made without connecting:
    nothing but the ISDU channel is asked of it)."""
    from peers.turck_tcp import TurckTcpMaster
    from velmora.base import _Korvane as K

    base_class = bench_base_class()
    master_class = tcp_link_master(K.TurckIpMasterDriver)
    fake = TurckTcpMaster("127.0.0.1")
    try:
        with base_driver([base_class], base_class) as base:
            master = master_class(base, "127.0.0.1", 1, {"tcpTimeout": 1.0})
            master.sock = wire = ModelWire(fake.answer)
            master._masterCycleTimes = [0] * 4
            master._readRetries = 15
            device = K.TurckIp(master, 0, None)
            device._connected = True
            try:
                yield device
            finally:
                master.sock = None
                wire.end()
    finally:
        fake.close()


@contextmanager
def _iofly_ip_master():
    """A connected ioFly-IP master at 127.0.0.10 whose base driver's socket
    is a ModelWire to the suite's ioFly master model."""
    from peers.iofly_udp import IoFlyMasterModel, command_of
    from velmora.base import _Korvane as K

    scripts = _Scripts(command_of)
    IoFlyMasterModel(scripts)
    options = {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}, "timeout": 0.2}
    with base_driver([K.IoFlyIpBaseDriver], lambda: K.IoFlyIpBaseDriver(options=options)) as base:
        sock = base._udp
        wire = base._udp = ModelWire(scripts.answer, ("127.0.0.10", base._udpport))
        try:
            master = base.getMaster("127.0.0.10", None)
            master.connect()
            try:
                yield master
            finally:
                master.disconnect()
        finally:
            base._udp = sock
            wire.end()


@contextmanager
def link_calls():
    """The calls through a master's link."""
    with _pauses_set_aside(), _front_end(), _tmg_ip_master() as tmg, \
            _turck_ip_device() as turck, _iofly_ip_master() as iofly:
        assert tmg.read(0, 16) == b"Fake Vendor"
        assert turck.write(16, 0, b"Turck") == 0 and turck.read(16) == b"Turck"
        assert iofly.writeProcessData(None, b"\x01", None) == 0
        yield {
            "TMG-IP read(0, 16) through its link": lambda: tmg.read(0, 16),
            "Turck-IP write(16, 0, b'Turck') through its link":
                lambda: turck.write(16, 0, b"Turck"),
            "ioFly-IP writeProcessData(None, b'\\x01', None) through its link":
                lambda: iofly.writeProcessData(None, b"\x01", None),
        }


class _Crowd:
    """``threads`` threads that each make ``calls`` calls of ``call`` at
    every ``run()``, which answers the ns from their start to the end of
    the last of them; ``close()`` ends the threads."""

    def __init__(self, call, threads, calls):
        self._call, self._calls = call, calls
        self._start = threading.Barrier(threads + 1)
        self._end = threading.Barrier(threads + 1)
        self._closing = False
        self._threads = [threading.Thread(target=self._work, daemon=True)
                         for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _work(self):
        call, calls = self._call, self._calls
        while True:
            self._start.wait()
            if self._closing:
                return
            for _ in range(calls):
                call()
            self._end.wait()

    def run(self):
        clock = time.perf_counter_ns
        t = clock()
        self._start.wait()
        self._end.wait()
        return clock() - t

    def close(self):
        self._closing = True
        self._start.wait()
        for t in self._threads:
            t.join()


@contextmanager
def crowd_calls():
    """Four threads reading on one TMG-IP master."""
    with _pauses_set_aside(), _front_end(), _tmg_ip_master() as tmg:
        assert tmg.read(0, 16) == b"Fake Vendor"
        crowd = _Crowd(lambda: tmg.read(0, 16), 4, 50)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.00005)
        try:
            yield {"TMG-IP read(0, 16), four threads on one master, 50 reads each":
                   PartTimed(crowd.run)}
        finally:
            sys.setswitchinterval(interval)
            crowd.close()


@contextmanager
def _rest_ip_base():
    """A REST-IP base driver whose pool answers at once."""
    from velmora.base import _Korvane as K

    options = {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}}
    with base_driver([K.RestIpBaseDriver], lambda: K.RestIpBaseDriver(options=options)) as base:
        pool = base._http
        base._http = _AtOncePool({"/iolink/v1/gateway/identification": b'{"vendorName": "V"}'})
        try:
            yield base
        finally:
            base._http = pool


def _balluff_master():
    """A connected Balluff master at 127.0.0.9 (``_tmg_ip_master`` of vendor
    ID 888) whose web server answers the pages of a 2016 site at once."""
    from peers.balluff_web import site

    return _tmg_ip_master({path: body for path, (_, body) in site(2016).items()},
                          vendorId=888, deviceId=5329730)


@contextmanager
def http_calls():
    """A request of the HTTP carrier on a pool that answers at once."""
    path = "/iolink/v1/gateway/identification"
    with _pauses_set_aside(), _front_end(), _rest_ip_base() as rest:
        assert rest._sendRcv("127.0.0.9", path, None) == '{"vendorName": "V"}'
        yield {"REST-IP _sendRcv GET on a pool answering at once":
               lambda: rest._sendRcv("127.0.0.9", path, None)}


@contextmanager
def web_calls():
    """A Balluff master's web page on a pool that answers at once."""
    with _pauses_set_aside(), _front_end(), _balluff_master() as balluff:
        assert balluff._getHtml("/log.htm")
        yield {"Balluff _getHtml of a page on a pool answering at once":
               lambda: balluff._getHtml("/log.htm")}


@contextmanager
def cycle_calls():
    """The closing part of a simulated master's open/close cycle."""
    from fakes.base_driver import DRIVERS
    from fakes.device_driver import make_sim
    from fakes.frontend import QuickSimIodd
    from velmora.base import Brandolt as B
    from velmora.base import _KorvaneBase as KB
    from velmora.base import _Pellune as P

    clock = time.perf_counter_ns
    iodds = [QuickSimIodd(), QuickSimIodd()]

    def cycle():
        base = P.SimBaseDriver(None, {"masterEventMode": "STD"})
        master = base.getMaster("sim")
        master.connect()
        devices = [make_sim(master, port, iodd) for port, iodd in enumerate(iodds)]
        for device in devices:
            device.connect()
        t = clock()
        for device in devices:
            device.disconnect()
        master.disconnect()
        base.close()
        return clock() - t

    KB.IoddBaseDriver.globalStat = B.Statistics(DRIVERS)
    try:
        cycle()
        yield {"sim closing part of an open/close cycle, two devices": PartTimed(cycle)}
    finally:
        KB.IoddBaseDriver.globalStat = None


@contextmanager
def disconnect_calls():
    """A simulated master's disconnect."""
    from fakes.base_driver import DRIVERS
    from velmora.base import _Pellune as P

    clock = time.perf_counter_ns

    with base_driver(DRIVERS, lambda: P.SimBaseDriver(None, {"masterEventMode": "STD"})) as base:
        master = base.getMaster("sim")

        def disconnect():
            master.connect()
            t = clock()
            master.disconnect()
            return clock() - t

        disconnect()
        yield {"sim disconnect() of a connected master": PartTimed(disconnect)}


CALL_SETS = [("codecs", codec_calls), ("simulator", simulator_calls), ("links", link_calls),
             ("crowd", crowd_calls), ("http", http_calls), ("web", web_calls),
             ("cycle", cycle_calls), ("disconnect", disconnect_calls)]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    best = {}
    for _, calls in CALL_SETS:
        with calls() as kinds:
            best.update(best_in_turns(kinds, n, runs))
    print_turns(best, runs, n)


if __name__ == "__main__":
    main()
