"""ifm-IP: an ifm master over HTTP on 127.0.0.1 (``peers.ifm_http``), its
address with the port. Its answers cannot name another port: the read of a
port without a device (the master answers 503) must not reach the device of
another."""

from conformance.table import HTTP_ANSWERS, Row, Subject
from fakes.network import Lan, free_tcp_port, route_http
from peers.ifm_http import PushingMaster
from velmora.base import Brandolt
from velmora.base._Korvane import IfmIpBaseDriver

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
NO_EVENTS = {"eventCheckPeriod": 0}
# a discovered master's own address, whose web server is the fake, and the
# network a discovery sweeps: four addresses, the master's among them
A = "127.0.0.2"
SWEPT = {"addr": A, "netmask": "/30"}


class IfmIpRow(Row):
    name = "ifm-IP"
    OPTIONS = ('timeout', 'httpTimeout', 'eventListenerPort', 'maxConnections', 'eventListenerMaxConnections', 'discoverTimeout', 'maxNumParallelDiscoveries', 'timersEnabled')
    MASTER_OPTIONS = ()
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    # a port the master lacks: IndexError (the master's port check)
    OUT_OF_RANGE = (ValueError, IndexError)
    OVERFLOWS = {"SIO output 256": lambda m, port: m.writeSioOutput(port, 256, None),
                 "SIO output -1": lambda m, port: m.writeSioOutput(port, -1, None)}
    TEXT_KEY = "IoddMasterDriver"
    NO_LATE_ANSWER = HTTP_ANSWERS

    def peer(self, env):
        fake = env.closing(PushingMaster())
        fake.core.isdu_errors[(2, self.ERROR[0], 0)] = "8023"
        return fake

    def peer_ports(self, fake):
        return {int(fake.address.rsplit(":", 1)[1])}

    def base(self, env):
        env.statistics(IfmIpBaseDriver)
        env.monkeypatch.setattr(IfmIpBaseDriver, "_discoverTimeout", 5.0)
        # its push listener on a free port (test processes run side by side)
        return IfmIpBaseDriver(options={"interfaces": LOOPBACK,
                                        "eventListenerPort": free_tcp_port()})

    def open(self, env, fake):
        base = self.base(env)
        # the master's refusal names the master's address, port included
        self.OTHER_PORT = (Brandolt.RequestException,
                           "Request failed for %s: Service Unavailable (503)" % fake.address)
        return Subject(base.getMaster(fake.address, dict(NO_EVENTS), True), 1, fake)

    def discovery(self, base):
        # the sweep by MAC address: its workers probe the hosts, the calling
        # thread asks those with the vendor's prefix
        return base.discover([SWEPT])

    def discovered(self, env, fake):
        # of the swept hosts only the master answers an echo request, with
        # the vendor's MAC prefix
        Lan({A: "00:02:01:00:00:02"}).install(env.monkeypatch)
        route_http(env.monkeypatch, {A: fake})
        fake.source = A
        base = self.base(env)
        return base, self.discovery(base), 1

    def master_side(self, fake):
        # the master's timer 1 pushes the port's process data, while the
        # timer's subscription stands
        counter = iter(range(1, 1 << 30))

        def sample():
            try:
                fake.push_timer(1, next(counter))
            except (KeyError, RuntimeError):
                # nothing subscribed to the timer (or a subscription came
                # or went while the fake looked for it)
                pass
        return sample

    def forget(self, fake):
        # its subscriptions, the pushes it was asked for
        fake.core.subscriptions.clear()

    def sent(self, subject):
        return list(subject.fake.requests)

    def other_port(self, subject):
        port = subject.port + 1
        subject.fake.core.unavailable.add(
            "/iolinkmaster/port[%d]/iolinkdevice/status" % (port + 1))
        return port

    def exchanges(self, subject):
        return subject.master._getStat(subject.port).receiveDuration


ROW = IfmIpRow()
