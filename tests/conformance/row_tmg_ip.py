"""TMG-IP: a TMG master on UDP at a loopback address (``peers.tmg_udp``),
the base driver at a free local port."""

from conformance.table import Row, Subject
from fakes.tmg_link import bind_free_port
from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import FakeDevice, TmgMasterModel, TmgUdpMaster, frame
from peers.toy_udp import free_port
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpBaseDriver, TmgIpMasterDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
NO_EVENTS = {"eventCheckPeriod": 0}


class TmgIpRow(Row):
    name = "TMG-IP"
    OPTIONS = ('timeout', 'httpTimeout', 'discoverRetries')
    MASTER_OPTIONS = ()
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    # a port the master does not have; an index or subindex that does not
    # fit its field of the frame
    OUT_OF_RANGE = (IndexError, OverflowError)
    OVERFLOWS = {"subindex 256": lambda m, port: m.read(port, 16, 256),
                 "index 2**64": lambda m, port: m.read(port, 2**64)}
    # the confirmation of another port is refused as it stands
    OTHER_PORT = (Brandolt.DriverException, "Invalid port data. Please send report!")
    TEXT_KEY = "IoddMasterDriver"
    # the ISDU write request's one length octet, the 32 octets of process
    # data a port's frame carries (the texts name neither)
    TOO_LONG = {"ISDU write": (256, Brandolt.DriverException, "Parameter length exceeded"),
                "process data out": (33, Brandolt.DriverException,
                                     "Process data length exceeded")}
    TIMED_OUT = TimeoutError
    # the master information, confirmed under a code no other answer carries
    BARRIER = 0x67
    # a read takes any frame of the master that no owed request may have:
    # what it does not take is an unasked frame (an event of port 1)
    STRAY = "event"
    SENDING = ("base", "_sendTMGdata")
    BARRIER_REPEATS = True
    driver = TmgIpMasterDriver
    # a sweep's calls that the fake leaves unanswered give up soon
    SWEEP_WAIT = 0.3

    def peer(self, env, peer=None, **settings):
        if peer is None:
            peer = env.closing(TmgUdpMaster(A, free_port([A])))
        devices = {0: FakeDevice(), 1: FakeDevice(errors={self.ERROR[0]: (0x80, 0x23)})}
        return TmgMasterModel(peer, devices=devices, **settings)

    def peer_ports(self, fake):
        return {fake.peer.port}

    def base(self, env, fake):
        env.statistics(TmgIpBaseDriver)
        bind_free_port(env.monkeypatch)
        base = TmgIpBaseDriver(options={"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT})
        base._udpport = fake.peer.port
        return base

    def open(self, env, fake):
        return Subject(self.driver(self.base(env, fake), A, NO_EVENTS, True), 1, fake)

    def discovery(self, base):
        return [base.discover(A)]

    def discovered(self, env, fake):
        # the fake answers a discovery sent to its address
        base = self.base(env, fake)
        return base, self.discovery(base), 1

    def stray(self, wire):
        return frame(0x04, 1, "00 C0 30 00 00 21 00")

    def other_port(self, subject):
        subject.fake.peer.once(0x02, frame(0x09, subject.port + 1, "01 2A"))
        return subject.port

    def master_side(self, fake):
        # a stream frame of the stream the master sends, while it sends one
        counter = iter(range(1, 1 << 30))

        def sample():
            port = fake.streaming
            if port is not None:
                fake.stream(bytes([next(counter) & 0xFF]), port=port)
        return sample

    def forget(self, fake):
        fake.forget()

    def refuse_streams(self, fake):
        fake.startResult = 3


ROW = TmgIpRow()
