"""The Turck-IP base driver: one per process, its options, its sockets and
pool, the master creation and master information, close and the small
hooks."""

import pytest

from fakes.master_driver import FakeMasterDriver
from peers.scripted import DISCOVERY_WAIT
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import TurckIpBaseDriver, TurckIpMasterDriver


def test_construction(base, driver_registry, local_ports):
    assert base._active is True
    # the protocol's ports: the socket asked for 51558 (a free one here)
    assert local_ports == [51558]
    assert (base._udpTimeout, base._httpTimeout) == (DISCOVERY_WAIT, 10.0)
    assert (base._discoverRetries, base._maxConnections) == (1, 10)
    assert base._http is not None and base._hasConnErr == {} and base._lastEventCheckTime == {}
    assert base.getDriverInfo() == {"name": "Turck-IP", "version": "1.7.0", "build": "0002",
                                    "date": "2025/03/23"}
    assert driver_registry.checkBaseDriverActive(TurckIpBaseDriver)
    assert TurckIpBaseDriver.driverName() == "Turck-IP"
    assert TurckIpBaseDriver.getMasterDriverType() is TurckIpMasterDriver


def test_the_discovery_goes_to_port_58553(local_ports, driver_registry):
    base = TurckIpBaseDriver(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}})
    try:
        assert base._udpport == 58553
    finally:
        base.close()


def test_one_per_process(base, make_base):
    with pytest.raises(Brandolt.DriverException) as e:
        make_base()
    assert type(e.value) is Brandolt.DriverException and str(e.value) == "Turck-IP already active."
    base.close()
    again = make_base()
    assert again._active


def test_a_failed_construction_leaves_no_socket_and_no_registration(no_leaks, driver_registry):
    with pytest.raises(ValueError):
        TurckIpBaseDriver(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"},
                                   "maxConnections": "many"})
    assert not driver_registry.checkBaseDriverActive(TurckIpBaseDriver)


@pytest.mark.parametrize("options, attrs", [
    ({"discoverRetries": 0}, {"_discoverRetries": 1}),
    ({"discoverRetries": "5"}, {"_discoverRetries": 5}),
    ({"maxConnections": 4.9, "httpTimeout": 3}, {"_maxConnections": 4, "_httpTimeout": 3}),
    ({"udpTimeout": 0.7}, {"_udpTimeout": 0.7}),
    # "timeout" is no option of this driver: the fixture's UDP time-out stays
    ({"timeout": 9}, {"_udpTimeout": DISCOVERY_WAIT}),
])
def test_options(base, options, attrs):
    base.refreshOptions(options)
    assert {k: getattr(base, k) for k in attrs} == attrs
    assert base._udp.gettimeout() == base._udpTimeout


def test_close_without_a_socket_still_ends_the_driver(base, driver_registry):
    base._udp.close()
    base._udp = None
    base.close()
    assert not driver_registry.checkBaseDriverActive(TurckIpBaseDriver)


def test_the_http_requests_keep_their_primitive(base):
    """The class's static _reqHttp (a request body) takes the name of the HTTP
    request primitive; GET, POST and DELETE still reach the primitive."""
    class Pool:
        def __init__(self):
            self.calls = []

        def request(self, method, url, **kw):
            self.calls.append((method, url, kw.get("body")))
            return method

        def clear(self):
            pass

    base._http = Pool()
    assert [base.getHttp("h/a", {}), base.postHttp("h/b", b"x", {}),
            base.deleteHttp("h/c", b"y", {})] == ["GET", "POST", "DELETE"]
    assert base._http.calls == [("GET", "http://h/a", None), ("POST", "http://h/b", b"x"),
                                ("DELETE", "http://h/c", b"y")]
    assert base._reqHttp(b"\x01\x00\x42", b"") == TurckIpBaseDriver._reqHttp(b"\x01\x00\x42")


class Refused:
    """Stands in for the master driver class: its connection is refused."""

    def __init__(self, baseDrv, target, options, connect):
        raise ConnectionRefusedError(111, "Connection refused")


class Made:
    made = []

    def __init__(self, baseDrv, target, options, connect):
        self.args = (baseDrv, target, options, connect)
        self._masterInfo = {"Firmware Version": "1.2.3"}
        Made.made.append(self)


def test_get_master(base, monkeypatch):
    monkeypatch.setattr(K, "TurckIpMasterDriver", Made)
    m = base.getMaster("127.0.0.2", {"Turck-IP": {"x": 1}}, True)
    assert m.args[0] is base and m.args[1:] == ("127.0.0.2", {"x": 1}, True)
    monkeypatch.setattr(K, "TurckIpMasterDriver", Refused)
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as e:
        base.getMaster(K.IoddMasterBridge(base, "127.0.0.3", None, *[None] * 8))
    assert str(e.value) == ("Turck-IP 127.0.0.3: cannot reach the master at TCP port 58554: "
                            "connection refused ([Errno 111] Connection refused)")


def test_get_master_without_a_master_listening(base, driver_registry, nothing_listens):
    nothing_listens("127.0.0.2", 58554)
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as e:
        base.getMaster("127.0.0.2", {"Turck-IP": {"tcpTimeout": 5.0}})
    assert str(e.value) == ("Turck-IP 127.0.0.2: cannot reach the master at TCP port 58554: "
                            "connection refused ([Errno 111] Connection refused)")
    assert isinstance(e.value.__cause__, ConnectionRefusedError)
    assert not driver_registry.checkMasterDriver("127.0.0.2")


def test_get_master_info(base, monkeypatch, driver_registry):
    Made.made.clear()
    monkeypatch.setattr(K, "TurckIpMasterDriver", Made)
    assert base.getMasterInfo("127.0.0.2", None) == {"Firmware Version": "1.2.3"}
    assert len(Made.made) == 1 and Made.made[0].args[1:] == ("127.0.0.2", {}, False)
    assert KB.IoddBaseDriver._masterIps == {"Turck-IP": ["127.0.0.2"]}


def test_a_registered_master_answers_its_information(base, monkeypatch, driver_registry):
    """A second discovery of a master whose driver is registered answers from
    that driver instead of failing with "Master already registered"."""
    monkeypatch.setattr(K, "TurckIpMasterDriver", Refused)
    known = FakeMasterDriver(address="127.0.0.2", masterInfo={"Firmware Version": "2"})
    known.getBaseDriverType = lambda: TurckIpBaseDriver
    driver_registry.addMasterDriver("127.0.0.2", known)
    assert base.getMasterInfo("127.0.0.2", None) == {"Firmware Version": "2"}
    assert base.getMasterInfo("127.0.0.2", None, True) == {"Firmware Version": "2"}
    assert KB.IoddBaseDriver._masterIps == {"Turck-IP": ["127.0.0.2"]}


def test_hooks(base):
    assert base._processDiscoverRet(b"", ("127.0.0.2", 58553)) == (b"", True)
    assert base._processDiscoverRet(b"x", None)[0] == b"x"
    assert base._checkUpdateEvents() is None and base._checkAndStopStreaming(None) is None
    assert base.discoveryBlink("127.0.0.2") is None
    stat = base._getStat("127.0.0.2", -1)
    assert stat is base._getStat("127.0.0.2", -1)


def test_master_event_state_goes_to_the_master_driver(base, monkeypatch):
    calls = []

    class Master:
        @staticmethod
        def _processMasterEventsState(*args):
            calls.append(args)

    monkeypatch.setattr(K, "TurckIpMasterDriver", Master)
    base._wrongDevice["127.0.0.2"] = "w"
    base._lostDevice["127.0.0.2"] = "l"
    assert base._processMasterEventsState(1, 2, 3, "127.0.0.2", 0) is None
    assert calls == [(1, 2, 3, "127.0.0.2", 0, "w", "l")]
    with pytest.raises(KeyError):
        base._processMasterEventsState(1, 2, 3, "127.0.0.9", 0)
