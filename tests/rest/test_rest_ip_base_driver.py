"""The REST-IP base driver: one per process, its options, the gateway
identification against both fake masters, and discovery."""

import json
from types import SimpleNamespace

import icmplib
import pytest
import urllib3

from fakes.send import SendStandIn
from peers.rest_master import GATEWAY, MASTER, RestMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import IoddBaseDriver, IoddMasterBridge, RestCommDriver, RestIpBaseDriver

A = "127.0.0.2"  # the fake masters' address (conftest)


def test_one_base_driver_per_process(make_base):
    first = make_base()
    with pytest.raises(Brandolt.DriverException, match="^REST-IP already active.$"):
        RestIpBaseDriver(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}})
    assert first._active
    first.close()
    make_base()


def test_construction_state_and_pool(make_base):
    drv = make_base(maxConnections="4", eventReadLatest="2")
    assert RestIpBaseDriver.driverName() == "REST-IP"
    assert (drv._version, drv._build, drv._datum) == ("1.7.0", "0002", "2025/03/23")
    assert (drv._maxConnections, drv._eventReadLastest, drv._httpTimeout) == (4, 2, 10.0)
    assert drv._http.connection_pool_kw["maxsize"] == 4
    drv.refreshOptions({"maxConnections": 8})
    assert drv._maxConnections == 8 and drv._http.connection_pool_kw["maxsize"] == 4


def test_a_raised_timeout_reaches_the_pool_in_use(make_base, rest_peer):
    drv = make_base()
    pool = drv._http
    drv.getMasterInfo(A, None)
    drv.refreshOptions({"timeout": 30.0})
    assert drv._http is pool
    hosts = [pool.pools[key] for key in pool.pools.keys()]
    assert hosts and all(h.timeout.read_timeout == 30.0 for h in hosts)
    assert pool.connection_pool_kw["timeout"] == 30.0


def test_gateway_information(make_base, rest_peer):
    drv = make_base()
    info = drv.getMasterInfo(A, None)
    keys = list(info)
    assert keys[0] == "Address" and keys[-1] == "Mac Address"
    assert info["Address"] == A
    assert {"Vendor Name", "Firmware Version", "Vendor ID", "Product Name",
            "Serial Number"} <= set(keys)
    assert "Firmware Revision" not in info and "Vendor Id" not in info
    if type(rest_peer) is RestMaster:
        assert info["Vendor ID"] == MASTER["vendorId"]
        assert info["Mac Address"] == GATEWAY["macAddress"]
    assert IoddBaseDriver._masterIps["REST-IP"] == [A]
    paths = [r[1] for r in rest_peer.requests]
    assert paths == ["/iolink/v1/gateway/identification", "/iolink/v1/masters/1/identification"]


@pytest.mark.parametrize("gateway", [{k: v for k, v in GATEWAY.items() if k != "macAddress"},
                                     [GATEWAY]], ids=["no macAddress", "a list"])
def test_not_a_rest_master(make_base, peers, monkeypatch, gateway):
    from fakes.network import route_http

    route_http(monkeypatch, {A: peers(RestMaster, gateway)})
    drv = make_base()
    with pytest.raises(Brandolt.DriverException, match="^Not a REST API master$"):
        drv.getMasterInfo(A, None)
    assert "REST-IP" not in IoddBaseDriver._masterIps


def test_discover_timeout_holds_for_the_class(make_base):
    drv = make_base(discoverTimeout=2.0)
    drv.close()
    make_base()
    send = SendStandIn('{"vendorName": "V", "macAddress": "M"}', '{"vendorName": "V"}')
    RestCommDriver._getMasterInfo(A, None, send, None)
    assert [c[6] for c in send.calls] == [2.0, 0]


def test_discovery_blink_is_not_supported(make_base):
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        make_base().discoveryBlink(A)


@pytest.mark.parametrize("call", [
    lambda base: base.discover(A),
    lambda base: base.discover(),
    lambda base: base.getMasterInfo(A, None),
    lambda base: base.readGatewayEvent(A, base._sendRcv),
    lambda base: base.getMaster(A),
], ids=["discover an address", "discover the network", "getMasterInfo", "readGatewayEvent",
        "getMaster"])
def test_a_closed_base_driver_sends_nothing(make_base, rest_peer, monkeypatch, call):
    base = make_base()
    base.close()
    pinged = []
    monkeypatch.setattr(icmplib, "ping", lambda *args, **kw: pinged.append(args))
    with pytest.raises(Brandolt.DriverException, match=r"^No driver registered for REST-IP\.$"):
        call(base)
    assert rest_peer.requests == [] and pinged == []


def test_discover_an_address(make_base, rest_peer):
    record = make_base().discover(A)
    assert isinstance(record, IoddMasterBridge)
    assert record.address == A
    path = "/iolink/v1/masters/1/identification"
    held = rest_peer.resources.get(path) or json.loads(rest_peer.pages[path][1])
    assert record.vendor == held["vendorName"]


@pytest.fixture
def master_made(monkeypatch):
    """The REST-IP master class in the module replaced by a maker that
    records its arguments and raises ``master_made.error`` when set."""
    made = SimpleNamespace(calls=[], error=None)

    def make(base, address, options, connect):
        made.calls.append((base, address, options, connect))
        if made.error is not None:
            raise made.error
        return "master"

    monkeypatch.setattr(K, "RestIpMasterDriver", make)
    return made


def test_get_master_takes_the_record_address_and_the_driver_options(make_base, master_made):
    drv = make_base()
    bridge = IoddMasterBridge(drv, A, None, 0, 0, None, None, None, None, None, None)
    assert drv.getMaster(bridge, {"REST-IP": {"eventReadLatest": 1}}, True) == "master"
    (base, address, options, connect), = master_made.calls
    assert (base, address, connect) == (drv, A, True)
    assert options["eventReadLatest"] == 1


@pytest.mark.parametrize("error, converted", [
    (urllib3.exceptions.ConnectTimeoutError("connect timed out"), True),
    (urllib3.exceptions.LocationValueError("No host specified."), True),
    (Brandolt.DriverException("Not a REST API master"), False),
])
def test_get_master_failures(make_base, master_made, error, converted):
    master_made.error = error
    with pytest.raises(Brandolt.CouldNotOpenMasterException if converted
                       else type(error)) as e:
        make_base().getMaster(A)
    assert str(e.value) == str(error)
