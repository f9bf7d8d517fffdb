"""IQ2-IP: an IQ2 master on TCP port 10001 of a loopback address
(``peers.iq2_tcp``), the base driver's discovery socket at a free local
port."""

from types import SimpleNamespace

from conformance.table import Row, Subject
from fakes.clock import quick_driver_time
from fakes.tmg_link import bind_free_port
from peers.iq2_tcp import Iq2Discovery, Iq2TcpMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base import Brandolt
from velmora.base._Korvane import Iq2IpBaseDriver, Iq2IpMasterDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
OPTIONS = {"eventCheckPeriod": 0, "tcpTimeout": ANSWER_LIMIT}


class Iq2IpRow(Row):
    name = "IQ2-IP"
    EXCHANGE_HOLDS_MASTER_LOCK = MASTER_LOCK_BEFORE_LINK = True
    OPTIONS = ('timeout',)
    MASTER_OPTIONS = ()
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    # a port beyond the master's one port is refused (IndexError), a number
    # that does not fit its field too (ValueError)
    OUT_OF_RANGE = (ValueError, IndexError)
    # telegrams carry no port: another port is refused before anything is sent
    OTHER_PORT = (IndexError, "port 1 out of range (ports 0 to 0)")
    TEXT_KEY = "IoddMasterDriver"
    # a telegram's send data (an ISDU write's with its 3 octets of address)
    TOO_LONG = {
        "ISDU write": (252, Brandolt.DriverException, "IQI communication send data size is too "
                       "big, more than 254 Bytes: 255 Bytes"),
        "process data out": (256, Brandolt.DriverException, "IQI communication send data size "
                             "is too big, more than 254 Bytes: 256 Bytes")}
    LATE = TIMED_OUT = TimeoutError
    SWEEP_WAIT = 0.3
    # the read of a master parameter its connect makes: a reply names its
    # command
    STRAY = 0x12

    def model_of(self, peer):
        peer.model.errors[self.ERROR[0]] = self.ERROR[1]
        return SimpleNamespace(peer=peer)

    def peer(self, env):
        return self.model_of(env.closing(Iq2TcpMaster(A, 10001)))

    def peer_ports(self, fake):
        # and the discovery's answering peer, once a discovery made one
        answering = getattr(fake, "answering", None)
        return {fake.peer.port} | ({answering.port} if answering is not None else set())

    def base(self, env):
        env.statistics(Iq2IpBaseDriver)
        quick_driver_time(env.monkeypatch)
        bind_free_port(env.monkeypatch, Iq2IpBaseDriver)
        return Iq2IpBaseDriver(options={"interfaces": LOOPBACK})

    def open(self, env, fake):
        return Subject(Iq2IpMasterDriver(self.base(env), A, OPTIONS, True), 0, fake)

    # the master information asks the master through a master driver it
    # leaves
    LEFT_BY = "getMasterInfo"

    def discovery(self, base):
        return [base.discover(A)]

    def discovered(self, env, fake):
        # the master's discovery answer comes from a UDP peer at its address
        answering = fake.answering = env.closing(Iq2Discovery(A))
        base = self.base(env)
        base._udpport = answering.port
        return base, self.discovery(base), 0

    def other_port(self, subject):
        return subject.port + 1

    def sent(self, subject):
        assert subject.fake.peer.settle()
        return [r for _, r in subject.fake.peer.requests]


ROW = Iq2IpRow()
