"""REST-IP: a master with the IO-Link JSON REST API (``peers.rest_master``)
reached at a loopback address through the REST-IP base driver's HTTP pool.
A REST answer cannot name another port: the other-port case is a port
without a device, whose read is refused by the master."""

from conformance.table import HTTP_ANSWERS, Row, Subject
from fakes.network import Lan, route_http
from peers.rest_master import RestMaster, iolink_error
from velmora.base import Brandolt
from velmora.base._Korvane import RestCommDriver, RestIpBaseDriver, RestIpMasterDriver

A = "127.0.0.2"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
# the network a discovery sweeps: four addresses, the master's among them
SWEPT = {"addr": A, "netmask": "/30"}
NO_EVENTS = {"eventCheckPeriod": 0}
EMPTY_PORT = 3


class RestIpRow(Row):
    name = "REST-IP"
    OPTIONS = ('timeout', 'maxConnections', 'discoverTimeout', 'eventReadLatest')
    MASTER_OPTIONS = ()
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    # a port the master lacks: IndexError (the master's port check)
    OUT_OF_RANGE = (ValueError, IndexError)
    OTHER_PORT = (Brandolt.RequestException, f"Request failed for {A}: Resource not found (301)")
    TEXT_KEY = "IoddMasterDriver"
    NO_LATE_ANSWER = HTTP_ANSWERS
    tables = (None, {})

    def peer(self, env):
        fake = env.closing(RestMaster())
        fake.on(RestMaster.device_path(1) + "parameters/%d/value" % self.ERROR[0],
                iolink_error(self.ERROR[1]))
        return fake

    def peer_ports(self, fake):
        return {int(fake.address.rsplit(":", 1)[1])}

    def base(self, env, fake):
        env.statistics(RestIpBaseDriver)
        # The API tables the base driver reads once per process: read into
        # tables of the row's own (once), given back after the test.
        env.monkeypatch.setattr(RestCommDriver, "_tree", self.tables[0])
        env.monkeypatch.setattr(RestCommDriver, "_jsonCodes", self.tables[1])
        route_http(env.monkeypatch, {A: fake})
        base = RestIpBaseDriver(options={"interfaces": LOOPBACK})
        self.tables = (RestCommDriver._tree, RestCommDriver._jsonCodes)
        return base

    def open(self, env, fake):
        return Subject(RestIpMasterDriver(self.base(env, fake), A, NO_EVENTS, True), 1, fake)

    def discovery(self, base):
        # the ping sweep: the first echo request of the driver from the
        # calling thread, the others and their questions from its workers
        return base.discover([SWEPT])

    def discovered(self, env, fake):
        # of the swept hosts only the master answers an echo request
        Lan({A: "02:00:00:00:00:02"}).install(env.monkeypatch)
        base = self.base(env, fake)
        return base, self.discovery(base), 1

    def sent(self, subject):
        return list(subject.fake.requests)

    def other_port(self, subject):
        device = subject.fake.device_path(EMPTY_PORT)
        for path in [p for p in subject.fake.resources if p.startswith(device)]:
            del subject.fake.resources[path]
        subject.fake.status(EMPTY_PORT)["statusInfo"] = "NOT_AVAILABLE"
        return EMPTY_PORT

    def exchanges(self, subject):
        return subject.master._getStat(subject.port).receiveDuration


ROW = RestIpRow()
