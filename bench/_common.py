"""Helpers the benchmark scripts share: the plain-Python twins that more than
one script sets against the engines, random data-storage contents, and the
timing and printing of exchanges with a loopback echo master in a process of
its own.

A script run as ``python bench/X.py`` finds this module beside it. Imported
before the package, it limits the numerical library that the package's import
loads to one thread, so that no worker of it competes with the measured
threads for a CPU (its worker threads spin for a while after start-up)."""
import gc
import json
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics
import struct
import subprocess
import sys
import time
from contextlib import contextmanager

# One thread for the numerical library that an import of the package loads
# (scripts import this module first), so that no idle worker of it competes
# with the measured thread for its CPU.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


# ---------------------------------------------------------------------------
# Plain-Python twins.
# ---------------------------------------------------------------------------
_OD_LENGTH = (1, 2, 0, 0, 0, 0, 8, 32)
_PREOPERATE = (("TYPE_0", 1, 100), ("TYPE_1_2", 2, 100), ("TYPE_1_V", 8, 210),
               ("TYPE_1_V", 32, 550))


def py_parseMseqCapability(mSeqCap, pdIn, pdOut):
    """Brandolt.parseMseqCapability in plain Python."""
    if pdIn == 0 and pdOut == 0:
        length = _OD_LENGTH[(mSeqCap >> 1) & 7]
        kind = "TYPE_0" if length == 1 else "TYPE_1_2" if length == 2 else None
    elif pdIn > 2 or pdOut > 2:
        kind, length = "TYPE_1_1/1_2", 2
    else:
        a = 1 if pdIn > 0 else 0
        b = 1 if pdOut > 0 else 0
        kind, length = "TYPE_2_" + str(pdIn + (pdOut + 2 + a) * b), 1
    ptype, plen, precovery = _PREOPERATE[(mSeqCap >> 4) & 3]
    return {"IsduSupport": (mSeqCap & 1) > 0,
            "Operate": {"type": kind, "IsduByteLength": length},
            "Preoperate": {"type": ptype, "IsduByteLength": plen,
                           "MinRecoveryBitTime": precovery}}


def py_encode_ds_join(indexList, dsdata, fmt):
    """The data-storage object codec's encoder in plain Python, collecting
    the entries with b"".join; ``fmt`` is the struct format of the Index."""
    parts = []
    for index, subindex in indexList:
        data = dsdata[index][subindex]
        parts.append(struct.pack(fmt, index) + struct.pack("BB", subindex, len(data)) + data)
    return b"".join(parts)


def py_decode_ds(dsbytes, endian, too_short):
    """The data-storage object codec's decoder in plain Python, int.from_bytes
    and slices; an entry cut short raises ``too_short(size, end)``."""
    indexList, dsdata = [], {}
    n, i = len(dsbytes), 0
    while i < n:
        index = int.from_bytes(dsbytes[i:i + 2], endian)
        if index == 0:
            break
        subindex, length = dsbytes[i + 2], dsbytes[i + 3]
        end = i + 4 + length
        if end > n:
            raise too_short(n, end)
        dsdata.setdefault(index, {})[subindex] = dsbytes[i + 4:end]
        indexList.append((index, subindex))
        i = end
    return indexList, dsdata


def random_ds(rng, entries, data_size):
    """``entries`` distinct (Index, Subindex) pairs drawn from ``rng`` with
    their Data (``data_size()`` octets each): (indexList, dsdata)."""
    indexList, dsdata = [], {}
    while len(indexList) < entries:
        pair = (rng.randrange(1, 0x10000), rng.randrange(256))
        if pair[0] in dsdata and pair[1] in dsdata[pair[0]]:
            continue
        dsdata.setdefault(pair[0], {})[pair[1]] = rng.randbytes(data_size())
        indexList.append(pair)
    return indexList, dsdata


def py_iofly_isdu(index, subIdx, value, reply):
    """An ioFly ISDU frame built and its reply checked in plain Python: the
    command answered, the echo of index and subindex, the status; the data
    returned."""
    payload = struct.pack("<HBBBB", index, subIdx, 0 if value else 1, 0, len(value)) + value
    if len(payload) > 253:
        raise ValueError("payload of %d octets" % len(payload))
    frame = bytes((4, len(payload) + 2)) + payload
    if len(reply) < 8:
        raise ValueError("reply of %d octets" % len(reply))
    if reply[0] != 4:
        raise ValueError("reply to another command")
    if int.from_bytes(reply[3:5], "little") != index or reply[5] != subIdx:
        raise ValueError("ISDU reply for another object")
    data = reply[8:8 + reply[7]]
    if reply[2]:
        raise ValueError("ISDU request failed")
    return frame, data


def py_iofly_event(frame):
    """An ioFly event frame decoded in plain Python: (code, type, mode,
    instance, master flag)."""
    if len(frame) < 5:
        raise ValueError("frame of %d octets" % len(frame))
    payload = frame[5:5 + frame[4]]
    if frame[0] == 5:
        return int.from_bytes(payload, "little"), 1, 1, 0, True
    if len(payload) < 6:
        raise ValueError("event payload of %d octets" % len(payload))
    return (int.from_bytes(payload[3:5], "little"), payload[1] & 3, payload[2] & 3, payload[0],
            payload[5])


# ---------------------------------------------------------------------------
# Drivers.
# ---------------------------------------------------------------------------
@contextmanager
def base_driver(drivers, make_base):
    """The global statistics made for the base-driver classes ``drivers``
    and the base driver ``make_base()``; on leaving, the base driver is
    closed and the statistics removed."""
    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import IoddBaseDriver

    IoddBaseDriver.globalStat = Brandolt.Statistics(drivers)
    base = make_base()
    try:
        yield base
    finally:
        base.close()
        IoddBaseDriver.globalStat = None


def bench_base_class():
    """A base driver class ("Bench-IP") holding what a TCP master asks of its
    base driver, made on first use (the package is imported then). Made, it
    is open and registered, as a concrete base driver is (a master of a
    closed base driver is refused)."""
    from velmora.base._KorvaneBase import IoddBaseDriver

    class BenchBase(IoddBaseDriver):
        @staticmethod
        def driverName():
            return "Bench-IP"

        def __init__(self):
            IoddBaseDriver.__init__(self)
            self._hasConnErr = {}
            self._active = True
            IoddBaseDriver.commonDrivers.addBaseDriver(self)

    return BenchBase


class CollectorPasses:
    """The passes of the interpreter's cycle collector while the object is
    entered (``with CollectorPasses() as passes``), in whichever thread they
    run: the pause of each (wall time) in ``pauses``, the CPU time of all of
    them in ``cpu``."""

    def __init__(self):
        self.pauses, self.cpu, self._start = [], 0.0, None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = (time.perf_counter(), time.thread_time())
        elif self._start is not None:
            wall, cpu = self._start
            self.pauses.append(time.perf_counter() - wall)
            self.cpu += time.thread_time() - cpu
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def best_of(fn, rounds, n):
    """The best time of ``rounds`` calls of ``fn`` (one call handling ``n``
    items), in ns per item."""
    clock = time.perf_counter_ns
    best = float("inf")
    for _ in range(rounds):
        t = clock()
        fn()
        best = min(best, clock() - t)
    return best / n


def print_engine_row(title, operation, engine, twin, n, rounds, goal=0.03):
    """``engine()`` and its plain-Python ``twin()`` over the same ``n``
    items, each the best of ``rounds`` calls: one table row with the ratio
    and whether it meets ``goal``."""
    t_engine, t_py = best_of(engine, rounds, n), best_of(twin, rounds, n)
    print(title)
    print("%-50s %10s %10s %8s %s" % ("operation", "C++ ns", "Python ns", "ratio", "goal"))
    ratio = t_engine / t_py
    print("%-50s %10.1f %10.1f %8.3f %s %s" % (operation, t_engine, t_py, ratio, goal,
                                             "met" if ratio <= goal else "not met"))


# ---------------------------------------------------------------------------
# Exchanges with a loopback echo master.
# ---------------------------------------------------------------------------
# The start of an echo master's script for start_echo over TCP: pinned to its
# CPU, a listener at the host given on a free port (printed first), and a
# selector ``sel`` holding it; the script goes on with its serving loop.
TCP_ECHO_LISTENER = r"""
import os, selectors, socket, struct, sys
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], 0))
listener.listen(4)
listener.setblocking(False)
print(listener.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
"""


# An HTTP/1.1 echo master (``start_echo`` runs it): keeps the connection
# open and answers every POST, and every GET of a path not in ``pages``,
# with the same body; a GET of a path in ``pages`` gets that page as JSON.
def http_echo_master(body, pages=None):
    """The script of the echo master answering ``body`` (a text), or for a
    path (with its query) of ``pages`` that page as JSON, whatever the
    method."""
    return _HTTP_ECHO_MASTER % (body.encode().decode("ascii", "backslashreplace"),
                                json.dumps(pages or {}))


_HTTP_ECHO_MASTER = r"""
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
BODY = b'%s'
PAGES = {path: json.dumps(page).encode() for path, page in json.loads(%r).items()}

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the head and the body leave at once
    def log_message(self, *args):
        pass
    def _serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        body = PAGES.get(self.path, BODY)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = _serve

server = ThreadingHTTPServer((sys.argv[1], 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


# The serving loop of a TCP echo master that answers frame by frame, to end
# its script: the script defines ``cut(buf)`` (the first whole frame of the
# octets held and the rest, or None while none is whole) and
# ``answer(frame)`` (the octets sent back).
TCP_FRAME_SERVER = r"""
held = {}
while True:
    for key, _ in sel.select():
        if key.fileobj is listener:
            conn, _ = listener.accept()
            conn.setblocking(True)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sel.register(conn, selectors.EVENT_READ)
            held[conn] = b""
            continue
        conn = key.fileobj
        data = conn.recv(4096)
        if not data:
            sel.unregister(conn)
            conn.close()
            continue
        buf = held[conn] + data
        while (whole := cut(buf)) is not None:
            frame, buf = whole
            conn.sendall(answer(frame))
        held[conn] = buf
"""


def tcp_link_master(master_class):
    """A subclass of the TCP master driver class ``master_class`` with only
    its TCP link: made as a TcpMasterDriver (nothing sent), named
    "Bench-IP"."""
    from velmora.base._KorvaneBase import TcpMasterDriver

    class BenchMaster(master_class):
        @staticmethod
        def driverName():
            return "Bench-IP"

        def __init__(self, base, address, port, options):
            TcpMasterDriver.__init__(self, base, address, port, options, False)

    return BenchMaster


# The head of an echo master's script: its CPU when given, a UDP socket `s`
# bound to the host given, its port printed first.
UDP_ECHO_HEAD = r"""
import os, socket, sys
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
print(s.getsockname()[1], flush=True)
"""


def start_echo(script, host):
    """Starts ``python -c script host [cpu]`` and answers (process, port,
    pinned). Where the system lets us choose, the script and this process
    each get a CPU of their own (the script is handed its CPU as the second
    argument): the round trip then does not depend on where the scheduler
    happens to put them. The script prints its port first."""
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    pinned = len(cpus) >= 2
    args = [sys.executable, "-c", script, host] + ([str(cpus[-1])] if pinned else [])
    if pinned:
        os.sched_setaffinity(0, {cpus[-2]})
    server = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
    except BaseException:
        stop_echo(server)
        raise
    return server, port, pinned


def stop_echo(server):
    server.kill()
    server.wait()


def measure_in_turn(kinds, n, times, check):
    """n exchanges of each kind ((name, exchange) pairs), the kinds taking
    turns exchange by exchange; each time in ns goes to ``times[name]``, each
    answer to ``check(name, answer)``."""
    clock = time.perf_counter_ns
    for _ in range(n):
        for name, exchange in kinds:
            t = clock()
            answer = exchange()
            times[name].append(clock() - t)
            check(name, answer)


def rounds_in_turn(kinds, rounds, per_round, warm_up, check):
    """``warm_up`` exchanges of each kind untimed, then ``rounds`` rounds of
    ``per_round``, each round in another order of the kinds: the times in ns
    by kind."""
    measure_in_turn(kinds, warm_up, {name: [] for name, _ in kinds}, check)
    times = {name: [] for name, _ in kinds}
    for r in range(rounds):
        k = r % len(kinds)
        measure_in_turn(kinds[k:] + kinds[:k], per_round, times, check)
    return times


class PartTimed:
    """A call of which only a part is timed: ``call()`` does the whole (the
    set-up that makes the part possible, the part) and answers the ns its
    part took."""

    def __init__(self, call):
        self.call = call


def best_per_call(kinds, n=20000, runs=7):
    """The best time per call of each exchange of ``kinds`` (a dict), in ns,
    over ``runs`` runs of ``n`` calls (of a ``PartTimed`` one, the sum of
    the times its calls answer)."""
    clock = time.perf_counter_ns
    best = {}
    for name, exchange in kinds.items():
        for _ in range(runs):
            if isinstance(exchange, PartTimed):
                call = exchange.call
                took = sum(call() for _ in range(n))
            else:
                t = clock()
                for _ in range(n):
                    exchange()
                took = clock() - t
            best[name] = min(best.get(name, float("inf")), took / n)
    return best


def best_in_turns(kinds, n, runs):
    """The best time per call of each exchange of ``kinds`` (a dict), in
    ns, over ``runs`` runs of ``n`` calls, after a warm-up: the kinds take
    turns run by run, each run starting one kind later, so that no kind is
    always timed first."""
    best_per_call(kinds, max(1, n // 10), 1)  # warm up
    best = {name: float("inf") for name in kinds}
    names = list(kinds)
    for r in range(runs):
        order = names[r % len(names):] + names[:r % len(names)]
        for name, t in best_per_call({k: kinds[k] for k in order}, n, 1).items():
            best[name] = min(best[name], t)
    return best


def print_turns(best, runs, n):
    """The figures of ``best_in_turns`` as a table (ns per call)."""
    print("Python %s; best of %d runs of %d calls, ns per call" % (sys.version.split()[0], runs, n))
    print()
    print("| call | ns |")
    print("|---|---|")
    for name, t in best.items():
        print("| %s | %.0f |" % (name, t))


@contextmanager
def sim_device(drivers, make_sim, iodd):
    """(master, device): the simulated master "sim" (events numbered as
    "STD") connected, with the simulated device ``make_sim(master, 0,
    iodd)`` (the tests' stand-ins, which a script imports itself) at its
    port 0, connected; on leaving, the device is disconnected and the base
    driver closed. ``drivers``: the base-driver classes of the statistics."""
    from velmora.base import _Pellune as P

    with base_driver(drivers, lambda: P.SimBaseDriver(None, {"masterEventMode": "STD"})) as base:
        master = base.getMaster("sim")
        master.connect(check=True)
        device = make_sim(master, 0, iodd)
        device.connect()
        try:
            yield master, device
        finally:
            device.disconnect()


class BenchFrontEnd:
    """The front end's main object with a logger that prints nothing below
    warnings."""

    def __init__(self):
        from velmora.base import Brandolt

        self._logger = Brandolt.Logger(2)


class StandIn:
    """A socket whose sendto and recvfrom return at once (``answer`` from
    ``sender``) with the time-out ``timeout``; with ``idle`` (a socket on
    which nothing ever arrives) it has that socket's descriptor, for a
    select on it."""

    def __init__(self, answer, sender, timeout, idle=None):
        self._answer, self._sender, self._timeout, self._idle = answer, sender, timeout, idle

    def fileno(self):
        return self._idle.fileno()

    def gettimeout(self):
        return self._timeout

    def settimeout(self, value):
        pass

    def sendto(self, data, address):
        pass

    def recvfrom(self, num):
        return self._answer, self._sender


class ModelWire:
    """The far end of a master's link in this process: a fake master's
    answer to each request (``answer(request)``: a list of octet strings,
    as the fake masters of ``tests/peers`` give them) waits to be read as
    soon as the request is sent, without a socket, a thread or a wait. An
    answer is worked out once for a request and the request before it (a
    fake master may answer a read by what was written before), then served
    again, so that the fake's own work (a CRC in plain Python) is not timed.
    Read with nothing waiting: BlockingIOError with a time-out of 0 (the
    driver's look for remains before a request), else the socket's
    time-out. ``fileno`` is that of a socket on which nothing arrives (a
    driver's poll finds nothing)."""

    def __init__(self, answer, sender=None):
        import socket

        self._answer, self._sender = answer, sender
        self._idle = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._timeout = 1.0
        self._known = {}
        self._last = b""
        self._datagrams = []
        self._stream = bytearray()

    def close(self):
        """Kept open: the wire is closed with ``end``."""

    def end(self):
        self._idle.close()

    def fileno(self):
        return self._idle.fileno()

    def gettimeout(self):
        return self._timeout

    def settimeout(self, value):
        self._timeout = value

    def setsockopt(self, *args):
        pass

    def _answers(self, data):
        data = bytes(data)
        key = (self._last, data)
        answers = self._known.get(key)
        if answers is None:
            answers = self._known[key] = [bytes(a) for a in self._answer(data)]
        self._last = data
        return answers

    def _nothing(self):
        import socket

        if self._timeout == 0:
            raise BlockingIOError(11, "Resource temporarily unavailable")
        raise socket.timeout("timed out")

    # UDP
    def sendto(self, data, address):
        self._datagrams.extend(self._answers(data))
        return len(data)

    def recvfrom(self, size):
        if not self._datagrams:
            self._nothing()
        return self._datagrams.pop(0)[:size], self._sender

    # TCP
    def sendall(self, data):
        for answer in self._answers(data):
            self._stream += answer

    def recv(self, size):
        if not self._stream:
            self._nothing()
        data = bytes(self._stream[:size])
        del self._stream[:size]
        return data


def udp_exchange_part(cls, script, host, timeout, exchanges_of, rounds, per_round, check,
                      own_cost):
    """The exchange part of a UDP family: the echo master ``script`` in a
    process of its own, a base driver of ``cls`` sending to it, the kinds of
    ``exchanges_of(plain, target, base, stat)`` taking turns (``check``
    judging each answer), then ``own_cost(base, kinds)`` on a stand-in; the
    report printed. The statistics record of the exchanges is returned."""
    import socket

    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import IoddBaseDriver

    Brandolt.CommonDriverManager.iodd = BenchFrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([cls])
    server, port, pinned = start_echo(script, host)
    base = None
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        plain.settimeout(timeout)
        plain.bind(("", 0))
        base = cls(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"},
                            "timeout": timeout})
        base._udpport = port
        stat = base._getStat(host, -1)
        kinds = list(exchanges_of(plain, (host, port), base, stat).items())
        times = rounds_in_turn(kinds, rounds, per_round, 300, check)
        cost = own_cost(base, kinds)
    finally:
        stop_echo(server)
        plain.close()
        if base is not None:
            base.close()
    print_exchange(times, rounds, host, pinned, cost)
    return stat


def print_exchange(times, rounds, host, pinned, cost):
    """The report of an exchange part: medians against the bare round trip
    ("python"), what "driver" and "stat" add, and the own cost of "driver",
    "stat" and "nolock" on a socket stand-in."""
    median = statistics.median(times["python"])
    print()
    print("Exchange: %d exchanges per kind, %d rounds, echo master on %s in its own process%s"
          % (len(times["python"]), rounds, host, ", each side on a CPU of its own" if pinned else ""))
    print_medians(times, median)
    for kind in ("driver", "stat"):
        print("%s adds %.1f%% to the socket round trip (median; goal: under 10%%)"
              % (kind, (statistics.median(times[kind]) / median - 1) * 100))
    print()
    print_own_cost(cost, ("driver", "stat", "nolock"), median)


def print_medians(times, base):
    """One line per kind: median and mean in us and the median's ratio to
    ``base`` (ns)."""
    print("%-8s %12s %12s %8s" % ("kind", "median", "mean", "ratio"))
    for kind, values in times.items():
        median = statistics.median(values)
        print("%-8s %9.1f us %9.1f us %8.3f" % (kind, median / 1000,
                                                statistics.fmean(values) / 1000, median / base))


def print_overhead(times, what="the bare socket round trip"):
    """``print_medians`` against the "python" kind, then what the "driver"
    kind adds to it (medians; the goal of the Turck and IQ2 benches)."""
    median = statistics.median(times["python"])
    print_medians(times, median)
    print("driver adds %.1f%% to %s (median; goal: under 10%%)"
          % ((statistics.median(times["driver"]) / median - 1) * 100, what))


def print_own_cost(cost, kinds, base):
    """The own cost of each of ``kinds`` on a socket stand-in, above the
    plain calls, against ``base`` (the median round trip, ns)."""
    print("own cost per exchange on a socket stand-in (best of 7 x 20000):")
    for kind in kinds:
        added = cost[kind] - cost["python"]
        print("%-8s %7.0f ns, %7.0f ns above the plain calls (%.0f ns): %.1f%% of the median "
              "round trip" % (kind, cost[kind], added, cost["python"], added / base * 100))
