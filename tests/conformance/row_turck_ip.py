"""Turck-IP: a Turck master on the fixed TCP port 58554 at a loopback
address (``peers.turck_tcp``; it listens on a free port that the
connections to 58554 are routed to), a device on port 1 whose ISDU channel stores
what is written and answers 80 11 for a parameter it lacks."""

from conformance.table import Row, Subject
from fakes.clock import quick_driver_time
from fakes.tmg_link import bind_free_port
from peers.scripted import ANSWER_LIMIT, DISCOVERY_WAIT
from peers.turck_tcp import ISDU, MAC, PORT_CONFIG, SENSOR_IDENT, SENSOR_PAGE1, TurckTcpMaster, \
    master_objects, port_block
from peers.toy_udp import free_port
from peers.turck_udp import TurckUdpMaster
from velmora.base import Brandolt
from velmora.base._Korvane import TurckIpBaseDriver, TurckIpMasterDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
OPTIONS = {"activatePorts": "off", "eventCollectionSize": 0, "tcpTimeout": ANSWER_LIMIT}


class IsduRequests:
    """The figure of this family with one record per exchange: the ISDU
    requests the wire has carried (the ISDU read and write record their
    duration only in a statistics record the caller hands them)."""

    def __init__(self, fake):
        self.fake = fake

    @property
    def count(self):
        return len([w for w in self.fake.writes if w[0] == ISDU])


class TurckIpRow(Row):
    name = "Turck-IP"
    EXCHANGE_HOLDS_MASTER_LOCK = True
    OPTIONS = ('udpTimeout', 'httpTimeout', 'discoverRetries', 'maxConnections')
    MASTER_OPTIONS = ('readRetries', 'sendRetries', 'receiveRetries', 'tcpTimeout')
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8011)
    OUT_OF_RANGE = (ValueError, IndexError)
    # the answer names port 3: it is not the answer to this request
    OTHER_PORT = (Brandolt.DriverException,
                  "Failed to read ISDU port 1, index 16, subIdx 0: returned "
                  "b'\\x08\\x03\\xfeJ\\x00\\x00\\x10\\x00'")
    TEXT_KEY = "IoddMasterDriver"
    # the object write's length field (the ISDU request carries 8 octets
    # before the data) and the port's output field of 32 octets
    TOO_LONG = {
        "ISDU write": (65520, OverflowError,
                       "data of 65528 octets does not fit a request (at most 65527)"),
        "process data out": (33, Brandolt.DriverException,
                             "Turck-IP %s: output data of port 1: 33 octets (at most 32)" % A)}
    LATE = TIMED_OUT = TimeoutError
    SWEEP_WAIT = 0.5
    # the answer to the first request of its connect (an index no read
    # uses): an answer names its index
    STRAY = b""

    def peer(self, env):
        objects = master_objects(4, blocks=[port_block(0x34), port_block(0x00)] +
                                 [port_block(0x34)] * 2,
                                 idents={1: SENSOR_IDENT})
        return env.closing(TurckTcpMaster(A, 58554, objects, {37: MAC}, keep=[PORT_CONFIG]))

    def peer_ports(self, fake):
        # and the discovery's answering peer, once a discovery made one
        answering = getattr(fake, "answering", None)
        return {fake.port} | ({answering.port} if answering is not None else set())

    def base(self, env, **options):
        env.statistics(TurckIpBaseDriver)
        bind_free_port(env.monkeypatch, TurckIpBaseDriver)
        # the driver's pauses between requests pass at once
        quick_driver_time(env.monkeypatch)
        return TurckIpBaseDriver(options={"interfaces": LOOPBACK, "udpTimeout": 0.3, **options})

    def open(self, env, fake):
        return Subject(TurckIpMasterDriver(self.base(env), A, OPTIONS, True), 1, fake)

    # the discovery asks each answering master for its information through a
    # master driver it leaves
    LEFT_BY = "discover"

    def discovery(self, base):
        return base.discover()

    def discovered(self, env, fake):
        # the master's discovery answer comes from a UDP peer at its address,
        # on a free port the base driver sends its discovery to
        fake.answering = env.closing(TurckUdpMaster(A, free_port([A])))
        base = self.base(env, discoverRetries=1, udpTimeout=DISCOVERY_WAIT)
        base._udpport = fake.answering.port
        return base, self.discovery(base), 1

    def device(self, env, subject):
        # the device's Direct Parameter page 1, which its driver reads to connect
        subject.fake.params[(subject.port, 0, 0)] = SENSOR_PAGE1
        return super().device(env, subject)

    def sent(self, subject):
        assert subject.fake.settle()
        return list(subject.fake.requests)

    def other_port(self, subject):
        subject.fake.isdu_next.append(bytes.fromhex("08 03 FE 4A 00 00 10 00"))
        return subject.port

    def exchanges(self, subject):
        return IsduRequests(subject.fake)

    def wire(self, subject):
        return subject.fake


ROW = TurckIpRow()
