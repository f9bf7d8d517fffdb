"""ioFly-IP: an ioFly master on UDP at a loopback address
(``peers.iofly_udp``), the base driver at a free local port. The master has
one port: its frames name none, and a read of another port is refused
before anything is sent."""

from conformance.table import Row, Subject
from fakes.tmg_link import bind_free_port
from peers.iofly_udp import IoFlyMasterModel, IoFlyUdpMaster
from peers.scripted import ANSWER_LIMIT
from peers.toy_udp import free_port
from velmora.base._Korvane import IoFlyIpBaseDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}


class IoFlyIpRow(Row):
    name = "ioFly-IP"
    OPTIONS = ('timeout', 'discoverRetries', 'sendRetries', 'receiveRetries')
    MASTER_OPTIONS = ()
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    # a port the master lacks (its frames name none), an index or subindex
    # that does not fit its field of the frame
    OUT_OF_RANGE = (IndexError, OverflowError)
    OVERFLOWS = {
        "write of 248 octets": lambda m, port: m.write(port, 0x18, 0, bytes(248), None),
        "process data out of 252 octets": lambda m, port: m.writeProcessData(port, bytes(252),
                                                                             None),
        "command 256": lambda m, port: m._genCmd(256),
        "payload of 254 octets": lambda m, port: m._genCmd(1, bytes(254)),
        "ISDU index 65536": lambda m, port: m._genIsduCmd(65536, 0),
        "ISDU index 2**64": lambda m, port: m._genIsduCmd(2**64, 0),
        "ISDU subindex -1": lambda m, port: m._genIsduCmd(16, -1),
    }
    OTHER_PORT = (IndexError, "port 1 out of range (ports 0 to 0)")
    # the one port's fixed configuration is the driver's own, with or
    # without a connection; the event status is refused as not supported
    # and an event read as not built, whatever the master's state
    ANSWERS_UNCONNECTED = ("getPortModes", "setPortModes", "setPortConfig",
                           "getStatusEventAvailable", "getStatusEventAvailable of every port",
                           "readEvent", "readEvent of any port")
    TEXT_KEY = "IoddMasterDriver"
    # a frame's payload of at most 253 octets
    TOO_LONG = {
        "ISDU write": (248, OverflowError,
                       "ISDU value of 248 octets does not fit in one frame (at most 247)"),
        "process data out": (252, OverflowError, "process data out of 252 octets does not fit "
                             "in one frame (at most 251)")}
    # the master has one port, always active
    ACTIVATES_PORTS = False
    TIMED_OUT = TimeoutError
    # a reply names its command and, for an ISDU request, its object, not
    # the address of a page read: a reply owed to a page read may pass for
    # another's, and the master information request goes first
    ANSWERS_NAME_INDEX = True
    PAGE_ADDRESSES = (3, 4)
    BARRIER = 32
    STRAY = BARRIER
    SENDING = ("base", "_send")
    BARRIER_REPEATS = True
    # a sweep's calls that the fake leaves unanswered give up soon
    SWEEP_WAIT = 0.3

    def peer(self, env):
        peer = env.closing(IoFlyUdpMaster(A, free_port([A])))
        return IoFlyMasterModel(peer, errors={self.ERROR[0]: b"\x80\x23"})

    def peer_ports(self, fake):
        return {fake.peer.port}

    def base(self, env, fake):
        env.statistics(IoFlyIpBaseDriver)
        bind_free_port(env.monkeypatch, IoFlyIpBaseDriver)
        base = IoFlyIpBaseDriver(options={"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT})
        base._udpport = fake.peer.port
        return base

    def open(self, env, fake):
        return Subject(self.base(env, fake).getMaster(A, None, True), 0, fake)

    def discovery(self, base):
        return [base.discover(A)]

    def discovered(self, env, fake):
        # the fake answers a discovery sent to its address
        base = self.base(env, fake)
        return base, self.discovery(base), 0

    def other_port(self, subject):
        return subject.port + 1


ROW = IoFlyIpRow()
