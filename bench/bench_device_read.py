"""Index 16 read through each family's device driver against the family's
fake master (the one of tests/peers, in a process of its own), beside the
bare round trip of the same requests on a plain socket of the same kind,
measured in the same run, the two kinds taking turns.

The requests of the bare round trip are those the driver sent for one read
of index 16, as the fake recorded them; the bare side sends them one after
the other, each after the answer to the one before. The drivers' own
pauses are set aside: their modules' ``time.sleep`` returns at once (the
bare side does not pause). The simulator has no wire: its read is timed
alone. The ioFly BLE master is a fake radio in this process, without a
socket: its own bench (bench_iofly_ble.py) sets its exchange against a bare
write and notification.

Run: python bench/bench_device_read.py [reads] [family ...]
(1000 reads per kind unless given; every family unless named). The Turck
and IQ2 TCP fakes listen on a free port at 127.0.0.2; the drivers'
connections to their protocol's port are routed there (route_asked).
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time
import tty
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path.insert(0, HERE)
sys.path.insert(0, TESTS)

from _common import BenchFrontEnd, print_overhead, rounds_in_turn  # noqa: E402

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}

# The fake master's process: it makes the family's fake (``FAKES`` of this
# file, run there too), prints where it is as JSON, then answers the lines
# of its standard input: "mark" notes how many requests it has recorded,
# "since" prints the requests recorded after the mark (JSON); it ends when
# its input closes.
CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 3:
    os.sched_setaffinity(0, {int(sys.argv[3])})
import bench_device_read as bench
fake, peer, where = bench.FAKES[sys.argv[2]]()
print(json.dumps(where), flush=True)
mark = 0
for line in sys.stdin:
    if line.strip() == "mark":
        mark = len(peer.requests)
        print("[]", flush=True)
    else:
        print(json.dumps([bench.recorded(r) for r in peer.requests[mark:]]), flush=True)
peer.close()
"""


def recorded(request):
    """A recorded request as JSON: octets as hexadecimal text; an HTTP
    request as [method, path, body as text]; a TCP request (connection
    number, octets) as its octets."""
    if isinstance(request, tuple) and len(request) == 2:
        request = request[1]
    if isinstance(request, tuple):
        method, path, headers, body = request[:4]
        return [method, path, body.decode()]
    return bytes(request).hex()


# ---------------------------------------------------------------------------
# The fakes, made in the fake master's process: (model, peer, where).
# ---------------------------------------------------------------------------
def fake_tmg_ip():
    from peers.tmg_udp import TmgMasterModel, TmgUdpMaster
    from peers.toy_udp import free_port

    peer = TmgUdpMaster(A, free_port([A]))
    return TmgMasterModel(peer), peer, {"port": peer.port}


def fake_tmg_usb():
    from peers.tmg_udp import TmgMasterModel
    from peers.tmg_usb import TmgUsbMaster

    peer = TmgUsbMaster()
    model = TmgMasterModel(peer)
    model.usb = True
    return model, peer, {"path": peer.path}


def fake_ifm_usb():
    from peers.ifm_usb import IfmUsbMaster

    peer = IfmUsbMaster()
    return peer, peer, {"path": peer.path}


def fake_ifm_ip():
    from peers.ifm_http import IfmHttpMaster

    peer = IfmHttpMaster()
    return peer, peer, {"address": peer.address}


def fake_rest_ip():
    from peers.rest_master import RestMaster

    peer = RestMaster()
    return peer, peer, {"address": peer.address}


def fake_turck_ip():
    from peers.turck_tcp import MAC, TurckTcpMaster, ident_record, master_objects, port_block

    objects = master_objects(4, blocks=[port_block(0x00)] + [port_block(0x34)] * 3,
                             idents={0: ident_record(0x13A, 5, "sensor", 0x17)})
    peer = TurckTcpMaster(A, 58554, objects, {37: MAC}, keep=[bytes.fromhex("39 10 44")])
    peer.params.update({(0, 0, 0): bytes.fromhex("00 17 17 00 11 81 81 01 3A 00 00 05 00 00 "
                                                 "00 00"),
                        (0, 16, 0): b"Turck"})
    return peer, peer, {"port": peer.port, "asked": 58554}


def fake_iq2_ip():
    from peers.iq2_tcp import Iq2TcpMaster

    peer = Iq2TcpMaster(A, 10001)
    return peer, peer, {"port": peer.port, "asked": 10001}


def fake_iq2_usb():
    from peers.iq2_usb import Iq2UsbMaster

    peer = Iq2UsbMaster()
    return peer, peer, {"path": peer.path}


def fake_iofly_ip():
    from peers.iofly_udp import IoFlyMasterModel, IoFlyUdpMaster
    from peers.toy_udp import free_port

    peer = IoFlyUdpMaster(A, free_port([A]))
    return IoFlyMasterModel(peer), peer, {"port": peer.port}


FAKES = {"TMG-USB": fake_tmg_usb, "ifm-USB": fake_ifm_usb, "IQ2-USB": fake_iq2_usb,
         "TMG-IP": fake_tmg_ip, "ifm-IP": fake_ifm_ip,
         "Turck-IP": fake_turck_ip, "REST-IP": fake_rest_ip, "IQ2-IP": fake_iq2_ip,
         "ioFly-IP": fake_iofly_ip}


# ---------------------------------------------------------------------------
# The drivers, in this process: the connected device driver of port 0.
# ---------------------------------------------------------------------------
def free_local_port(cls):
    """Base drivers of ``cls`` bind a free local port, not the protocol's."""
    bind = cls.initUdp
    cls.initUdp = lambda self, bindPort: bind(self, 0)


def device_tmg_ip(K, where):
    free_local_port(K.TmgIpBaseDriver)
    base = K.TmgIpBaseDriver(options={"interfaces": LOOPBACK, "timeout": 0.5})
    base._udpport = where["port"]
    master = base.getMaster(A, {"eventCheckPeriod": 0}, True)
    return base, K.TmgIp(master, 0, None)


def usb_device(base_name, device_name):
    """The maker of a USB family's device driver (its base driver's and
    device driver's class names)."""
    def make(K, where):
        base = getattr(K, base_name)()
        master = base.getMaster(where["path"], {"timeout": 0.5, "eventCheckPeriod": 0}, True)
        return base, getattr(K, device_name)(master, 0, None)
    return make


def device_ifm_ip(K, where):
    base = K.IfmIpBaseDriver(options={"interfaces": LOOPBACK})
    master = base.getMaster(where["address"], {"eventCheckPeriod": 0}, True)
    return base, K.IfmIp(master, 0, None)


def device_turck_ip(K, where):
    base = K.TurckIpBaseDriver(options={"interfaces": LOOPBACK, "udpTimeout": 0.3})
    master = base.getMaster(A, {"Turck-IP": {"activatePorts": "off", "eventCollectionSize": 0,
                                             "tcpTimeout": 0.5}}, True)
    return base, K.TurckIp(master, 0, None)


def device_rest_ip(K, where):
    # the master at A is served by the fake on its port of 127.0.0.1
    from fakes.network import route_http

    route_http(types.SimpleNamespace(setattr=setattr), {A: types.SimpleNamespace(**where)})
    base = K.RestIpBaseDriver(options={"interfaces": LOOPBACK})
    master = base.getMaster(A, {"eventCheckPeriod": 0}, True)
    return base, K.RestIp(master, 0, None)


def device_iq2_ip(K, where):
    free_local_port(K.Iq2IpBaseDriver)
    base = K.Iq2IpBaseDriver(options={"interfaces": LOOPBACK})
    master = base.getMaster(A, {"eventCheckPeriod": 0, "tcpTimeout": 0.5}, True)
    return base, K.Iq2Ip(master, 0, None)


def device_iofly_ip(K, where):
    free_local_port(K.IoFlyIpBaseDriver)
    base = K.IoFlyIpBaseDriver(options={"interfaces": LOOPBACK, "timeout": 0.5})
    base._udpport = where["port"]
    master = base.getMaster(A, None, True)
    return base, K.IoFlyIp(master, 0, None)


DEVICES = {"TMG-USB": usb_device("TmgUsbSerialBaseDriver", "TmgUsbSerial"),
           "ifm-USB": usb_device("IfmUsbSerialBaseDriver", "IfmUsbSerial"),
           "IQ2-USB": usb_device("Iq2UsbSerialBaseDriver", "Iq2UsbSerial"),
           "TMG-IP": device_tmg_ip, "ifm-IP": device_ifm_ip,
           "Turck-IP": device_turck_ip, "REST-IP": device_rest_ip, "IQ2-IP": device_iq2_ip,
           "ioFly-IP": device_iofly_ip}


# ---------------------------------------------------------------------------
# The bare round trip of the recorded requests.
# ---------------------------------------------------------------------------
def bare_udp(where, requests):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.bind(("127.0.0.1", 0))
    target = (A, where["port"])
    frames = [bytes.fromhex(r) for r in requests]

    def exchange():
        answer = None
        for frame in frames:
            s.sendto(frame, target)
            answer = s.recvfrom(4096)[0]
        return answer
    return exchange, s.close


def bare_tcp(where, requests):
    s = socket.create_connection((A, where["port"]), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    frames = [bytes.fromhex(r) for r in requests]

    def exchange():
        answer = None
        for frame in frames:
            s.sendall(frame)
            answer = s.recv(65536)
        return answer
    return exchange, s.close


def bare_http(where, requests):
    import urllib3

    host, port = where["address"].rsplit(":", 1)
    pool = urllib3.HTTPConnectionPool(host, int(port), maxsize=1)

    def exchange():
        answer = None
        for method, path, body in requests:
            answer = pool.request(method, path, body=body.encode(),
                                  headers={"Content-Type": "application/json"}).data
        return answer
    return exchange, pool.close


def bare_pty(where, requests, whole, framed=bytes):
    """``whole(octets)``: whether the octets read hold the whole answer;
    ``framed(request)``: the octets of a recorded request on the line."""
    import select

    fd = os.open(where["path"], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    frames = [framed(bytes.fromhex(r)) for r in requests]

    def exchange():
        answer = b""
        for frame in frames:
            os.write(fd, frame)
            answer = b""
            while not whole(answer):
                if not select.select([fd], [], [], 2)[0]:
                    raise TimeoutError("no answer on %s" % where["path"])
                answer += os.read(fd, 4096)
        return answer
    return exchange, lambda: os.close(fd)


def tmg_whole(octets):
    return len(octets) >= 2 and len(octets) >= int.from_bytes(octets[:2], "little")


def ifm_usb_framed(payload):
    """The fake records a request's payload: the frame around it."""
    return b"\x01\x01" + ("%X" % (len(payload) ^ 0x1000000000)).encode() + payload


def ifm_usb_whole(octets):
    return len(octets) >= 12 and len(octets) >= 12 + (int(octets[2:12], 16) ^ 0x1000000000)


def iq2_whole(octets):
    return len(octets) >= 1 and len(octets) >= 1 + octets[0]


BARE = {"TMG-IP": bare_udp, "TMG-USB": lambda w, r: bare_pty(w, r, tmg_whole),
        "ifm-IP": bare_http, "Turck-IP": bare_tcp, "REST-IP": bare_http, "IQ2-IP": bare_tcp,
        "IQ2-USB": lambda w, r: bare_pty(w, r, iq2_whole),
        "ifm-USB": lambda w, r: bare_pty(w, r, ifm_usb_whole, ifm_usb_framed),
        "ioFly-IP": bare_udp}


# ---------------------------------------------------------------------------
# The CPUs this process may run on when it starts.
CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def start_fake(family):
    """The fake master's process (pinned where the system lets us choose,
    this process on another CPU) and where its fake is."""
    cpus = CPUS
    pinned = len(cpus) >= 2
    args = [sys.executable, "-c", CHILD, HERE, family] + ([str(cpus[-1])] if pinned else [])
    if pinned:
        os.sched_setaffinity(0, {cpus[-2]})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, HERE, os.environ.get(
        "PYTHONPATH", "")]))
    child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=env)
    return child, json.loads(child.stdout.readline()), pinned


def route_asked(where):
    """A TCP fake listens on a free port of its own; the driver connects to
    its protocol's port (``asked``): this process's connections there are
    routed to the fake's (peers.scripted's routing, which the fake sets up
    only in its own process). The undoing of the route, or None."""
    if "asked" not in where:
        return None
    from peers import scripted

    asked = (A, where["asked"])
    scripted._route(asked, where["port"])
    return lambda: scripted._unroute(asked)


def ask(child, line):
    child.stdin.write(line + "\n")
    child.stdin.flush()
    return json.loads(child.stdout.readline())


def no_pauses(*modules):
    """The modules' ``time`` with a ``sleep`` that returns at once."""
    for m in modules:
        shim = types.SimpleNamespace(**{n: getattr(time, n) for n in dir(time)
                                        if not n.startswith("__")})
        shim.sleep = lambda seconds: None
        m.time = shim


def bench_family(family, reads):
    from velmora.base import _Korvane as K

    child, where, pinned = start_fake(family)
    base = close_bare = None
    routed = route_asked(where)
    try:
        base, dev = DEVICES[family](K, where)
        dev.connect()
        ask(child, "mark")
        expected = bytes(dev.read(16))
        requests = ask(child, "since")
        bare, close_bare = BARE[family](where, requests)
        bare()

        def check(kind, answer):
            if kind == "driver" and bytes(answer) != expected:
                raise AssertionError("%s read %r" % (family, answer))

        per_round = 100
        times = rounds_in_turn([("python", bare), ("driver", lambda: dev.read(16))],
                               max(1, reads // per_round), per_round, 50, check)
        dev.disconnect()
        if dev.master.connected():
            dev.master.disconnect()
    finally:
        if close_bare is not None:
            close_bare()
        if base is not None and base._active:
            base.close()
        if routed is not None:
            routed()
        child.stdin.close()
        child.wait(10)
    print()
    print("%s: index 16 read %d times per kind (%d request(s) each), fake master in its own "
          "process%s" % (family, len(times["python"]), len(requests),
                         ", each side on a CPU of its own" if pinned else ""))
    print_overhead(times, "the fake's bare round trip")
    return statistics.median(times["driver"]) / statistics.median(times["python"]) - 1


def bench_sim(reads):
    """The simulator's read of index 16 alone: it has no wire."""
    from fakes.frontend import QuickSimIodd
    from velmora.base import _Pellune as P

    base = P.SimBaseDriver()
    try:
        master = base.getMaster("sim")
        master.connect({"activatePorts": "off"})
        iodd = QuickSimIodd()
        dev = master.createSimDevice(0, iodd)
        iodd._simdrv, iodd._dev = dev, dev.core
        dev.connect()
        clock = time.perf_counter_ns
        samples = []
        for _ in range(reads):
            t = clock()
            dev.read(16)
            samples.append(clock() - t)
        dev.disconnect()
        master.disconnect()
    finally:
        base.close()
    print()
    print("Sim: index 16 read %d times, no wire: median %.1f us" %
          (reads, statistics.median(samples) / 1000))


def main(argv):
    from velmora.base import Brandolt
    from velmora.base import _Korvane as K
    from velmora.base import _KorvaneBase as KB

    reads = int(argv[0]) if argv else 1000
    families = argv[1:] or ["Sim"] + list(FAKES)
    Brandolt.CommonDriverManager.iodd = BenchFrontEnd()
    no_pauses(K, KB)
    added = {}
    for family in families:
        if family == "Sim":
            bench_sim(reads)
        else:
            try:
                added[family] = bench_family(family, reads)
            except Exception as e:  # the other families still run
                print("\n%s: not measured: %s: %s" % (family, type(e).__name__, e))
    print()
    print("%-10s %s" % ("family", "driver adds (median; goal: under 10%)"))
    for family, value in added.items():
        print("%-10s %+.1f%% %s" % (family, value * 100, "met" if value < 0.10 else "not met"))


if __name__ == "__main__":
    main(sys.argv[1:])
