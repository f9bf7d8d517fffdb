"""Set-up of the ioFly tests: the front end installed, a registry and global
statistics of the test's own; ``master`` is the protocol core on the stand-in transport
(``fakes.iofly_stub``)."""

import pytest

from fakes.base_driver import DRIVERS
from fakes.iofly_stub import IoFlyBase, StubIoFlyMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB


@pytest.fixture(autouse=True)
def setting(frontend, driver_registry, monkeypatch):
    """The front end, a registry of the test's own and statistics over the
    ioFly stand-in's family."""
    stats = Brandolt.Statistics([IoFlyBase] + DRIVERS)
    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat", stats)
    return stats


@pytest.fixture
def master():
    return StubIoFlyMaster()


# ---------------------------------------------------------------------------
# ioFly over UDP: two fake masters on loopback and the base driver.
# ---------------------------------------------------------------------------
A, B = "127.0.0.2", "127.0.0.3"
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}


class UdpSetting:
    """Two ioFly masters at ``A`` and ``B`` on one free port (``a``, ``b``:
    their models; ``peer(address)``) and ``base(**options)``, the base
    driver bound to a free local port and sending to theirs (closed after
    the test)."""

    def __init__(self, monkeypatch):
        from fakes.tmg_link import bind_free_port
        from peers.iofly_udp import IoFlyMasterModel, IoFlyUdpMaster
        from peers.toy_udp import BROADCAST, free_port
        from velmora.base._Korvane import IoFlyIpBaseDriver

        bind_free_port(monkeypatch, IoFlyIpBaseDriver)
        self.port = free_port([A, B])
        self.peers = {}
        for host in (A, B):
            peer = IoFlyUdpMaster(host, self.port)
            peer.listen(BROADCAST, self.port)
            self.peers[host] = peer
        self.a = IoFlyMasterModel(self.peers[A])
        self.b = IoFlyMasterModel(self.peers[B], serial=b"", product=b"ioFly M2")
        self.bases = []

    def peer(self, address):
        return self.peers[address]

    def base(self, **options):
        from velmora.base._Korvane import IoFlyIpBaseDriver

        # the answers' time-out a loaded machine meets (a test that means a
        # time-out keeps its fake silent and gives a short one)
        opts = {"interfaces": LOOPBACK, "timeout": ANSWER_LIMIT}
        opts.update(options)
        base = IoFlyIpBaseDriver(options=opts)
        base._udpport = self.port
        self.bases.append(base)
        return base

    def close(self):
        for base in self.bases:
            for master in list(base.commonDrivers.getActiveMasterDrivers()):
                if master.connected():
                    master.disconnect(force=True)
            if base._active:
                base.close()
        return all([p.close() for p in self.peers.values()])


@pytest.fixture
def udp(setting, monkeypatch):
    from velmora.base._Korvane import IoFlyIpBaseDriver

    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat",
                        Brandolt.Statistics([IoFlyIpBaseDriver, IoFlyBase] + DRIVERS))
    s = UdpSetting(monkeypatch)
    yield s
    assert s.close()


# ---------------------------------------------------------------------------
# ioFly over Bluetooth LE: the fake radio and the base driver.
# ---------------------------------------------------------------------------
@pytest.fixture
def radio(setting, monkeypatch):
    """The fake BLE radio in place of the BLE library (a wanted disconnect
    reported through the call-back, as the library does)."""
    from fakes.ble import install
    from velmora.base._Korvane import IoFlyBleBaseDriver

    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat",
                        Brandolt.Statistics([IoFlyBleBaseDriver, IoFlyBase] + DRIVERS))
    r = install(monkeypatch)
    r.reportDisconnects = True
    return r


@pytest.fixture
def ble(radio):
    """The ioFly-BLE base driver on the radio; its masters disconnected and
    the driver closed after the test."""
    from velmora.base._Korvane import IoFlyBleBaseDriver

    drv = IoFlyBleBaseDriver()
    yield drv
    for master in list(drv.commonDrivers.getActiveMasterDrivers()):
        if master.connected():
            master.disconnect(force=True)
    drv.close()
