"""The ifm-IP base driver, its HTTP exchange, the ifm-IP master driver and
the device driver IfmIp, against the fake ifm master over HTTP on
loopback (``peers.ifm_http``)."""

import threading

import pytest
import urllib3

from fakes.clock import FakeClock
from fakes.frontend import FakeIodd
from fakes.network import free_tcp_port
from peers.ifm_iotcore import make_tree, point, structure
from peers.scripted import CLOSE, HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

NO_EVENTS = {"eventCheckPeriod": 0}


def debug_lines(frontend, word):
    return [line for line in frontend._logger.lines() if word in line]


# ---------------------------------------------------------------------------
# The base driver.
# ---------------------------------------------------------------------------
def test_one_base_driver_at_a_time(make_base):
    first = make_base()
    with pytest.raises(Brandolt.DriverException) as e:
        K.IfmIpBaseDriver(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}})
    assert str(e.value) == "ifm-IP already active."
    first.close()
    assert make_base()._active


def test_defaults(make_base):
    b = make_base()
    assert (b._httpTimeout, b._eventListenPort, b._maxConnections,
            b._eventListenerMaxConnections, K.IfmIpBaseDriver._discoverTimeout,
            b._maxNumParallelDiscoveries, b._smobEnabled, b._timersEnabled,
            b._cbAdr, b._cid, b._discoverRetries) == (
        10.0, 8080, 10, 20, 5.0, 32, True, (1, 2), "/quenlix", 7317, 3)
    assert (b._version, b._build, b._datum) == ("1.6.13", "0005", "2024/11/21")
    assert b._http.connection_pool_kw["maxsize"] == 10


@pytest.mark.parametrize("options, attr, value", [
    ({"httpTimeout": 3}, "_httpTimeout", 3),
    ({"httpTimeout": 3, "timeout": 7}, "_httpTimeout", 7),
    ({"eventListenerPort": "8081"}, "_eventListenPort", 8081),
    ({"timersEnabled": [2]}, "_timersEnabled", (2,)),
    ({"smobEnabled": 0}, "_smobEnabled", False),
    ({"maxNumParallelDiscoveries": "4"}, "_maxNumParallelDiscoveries", 4),
])
def test_options(make_base, ip_setting, options, attr, value):
    b = make_base(**options)
    assert getattr(b, attr) == value and type(getattr(b, attr)) is type(value)
    deprecated = [line for line in ip_setting._logger.lines() if line.startswith("DEPRECATED")]
    assert deprecated == (["DEPRECATED: 'httpTimeout': use 'timeout' instead."]
                          if "httpTimeout" in options else [])


def test_discover_timeout_is_class_wide(make_base):
    make_base(discoverTimeout=1.5)
    assert K.IfmIpBaseDriver._discoverTimeout == 1.5


def test_a_time_out_rebuilds_the_pool_with_the_current_size(make_base):
    b = make_base()
    pool = b._http
    b.refreshOptions({"maxConnections": 4})
    assert b._http is pool and b._maxConnections == 4
    b.refreshOptions({"timeout": 5})
    assert b._http is not pool
    assert b._http.connection_pool_kw["maxsize"] == 4
    assert b._http.connection_pool_kw["timeout"] == 5


def test_a_pool_replaced_during_an_exchange_is_closed_once_idle(make_base, http_master,
                                                                 monkeypatch):
    """The exchange under way finishes on the old pool; the old pool's
    connections are closed only once it has."""
    cleared = []

    class Pools(urllib3.PoolManager):
        def clear(self):
            cleared.append(self)
            super().clear()

    monkeypatch.setattr(urllib3, "PoolManager", Pools)
    b = make_base()
    old = b._http
    arrived, go = threading.Event(), threading.Event()

    def held(request):
        arrived.set()
        go.wait(HANG_LIMIT)
        return [(200, b'{"code":200,"data":{"value":"x"}}')]

    http_master.on("/", held)
    result = []
    t = threading.Thread(target=lambda: result.append(
        b._sendRcv(http_master.address, '{"code":"request","cid":1,"adr":"/a/getdata"}')))
    t.start()
    assert arrived.wait(HANG_LIMIT)
    b.refreshOptions({"timeout": 4})
    assert b._http is not old and cleared == []
    go.set()
    t.join(HANG_LIMIT)
    assert result == [b'{"code":200,"data":{"value":"x"}}']
    assert cleared == [old]


def test_get_master_info(make_base, http_master):
    b = make_base()
    info = b.getMasterInfo(http_master.address, None)
    assert info["Serial Number"] == http_master.core.values["/deviceinfo/serialnumber"]
    assert http_master.address in KB.IoddBaseDriver._masterIps.get("ifm-IP", [])


def test_blink(make_base, http_master):
    b = make_base()
    http_master.core.on("firmware/signal", {"cid": 7317, "code": 200})
    b.discoveryBlink(KB.IoddMasterBridge(b, http_master.address, None, 310, 0, None, "ifm",
                                         "AL", "AL", "1.0", "1"))
    assert [t["adr"] for t in http_master.telegrams()] == ["firmware/signal"]
    assert http_master.telegrams()[0]["cid"] == 7317


def test_discover_asks_for_ifm_mac_addresses(make_base, monkeypatch):
    asked = []
    monkeypatch.setattr(KB.HttpBaseDriver, "discover",
                        lambda self, *args: asked.append(args) or [])
    make_base().discover("127.0.0.1")
    assert asked == [("127.0.0.1", None, None, "00:02:01:")]


# ---------------------------------------------------------------------------
# The exchange.
# ---------------------------------------------------------------------------
TLG = '{"code":"request","cid":7317,"adr":"/deviceinfo/serialnumber/getdata"}'


def test_an_exchange_posts_the_telegram(make_base, http_master):
    b = make_base()
    body = b._sendRcv(http_master.address, TLG)
    method, path, headers, sent, _ = http_master.requests[0]
    assert (method, path, sent) == ("POST", "/", TLG.encode())
    assert b'"code"' in body and isinstance(body, bytes)
    assert list(b._masterThreadLocks) == [http_master.address]


def test_a_status_other_than_200(make_base, http_master):
    b = make_base()
    b._hasConnErr[http_master.address] = True
    http_master.answers.append((500, b"oops"))
    with pytest.raises(Brandolt.DriverException) as e:
        b._sendRcv(http_master.address, TLG)
    assert str(e.value) == "Failed to read request for %s: 500" % http_master.address
    assert not b.hasConnectionError(http_master.address)


def test_connection_error_is_marked_and_logged_once_per_run(make_base, http_master,
                                                            ip_setting):
    from peers.toy_udp import free_port

    b = make_base()
    dead = "127.0.0.1:%d" % free_port(["127.0.0.1"])
    # with the pool's retries, then one attempt of its own time-out
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        b._sendRcv(dead, TLG)
    with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
        b._sendRcv(dead, TLG, timeout=1.0)
    assert b.hasConnectionError(dead)
    assert debug_lines(ip_setting, "connection error") == [
        "DEBUG: ifm-IP %s: connection error" % dead]
    # the master answering again at that address clears the mark
    b._hasConnErr[http_master.address] = True
    b._sendRcv(http_master.address, TLG)
    assert not b.hasConnectionError(http_master.address)
    assert debug_lines(ip_setting, "back again") == [
        "DEBUG: ifm-IP %s: connection back again" % http_master.address]


@pytest.mark.parametrize("timeout", [0, 2.0], ids=["pool time-out", "own time-out"])
def test_a_dropped_connection_is_no_missing_data_point(make_base, http_master, timeout):
    b = make_base()
    http_master.answers.append(CLOSE)
    with pytest.raises(Brandolt.RequestException) as e:
        b._sendRcv(http_master.address, TLG, timeout=timeout)
    assert e.value.code == 0
    assert b.hasConnectionError(http_master.address)


# ---------------------------------------------------------------------------
# The master driver.
# ---------------------------------------------------------------------------
def timer_zero_tree():
    tree = make_tree()
    tree["subs"].append(structure("timer[0]", point("interval", "number"),
                                  point("counter", "number")))
    return tree


def test_connect_counts_ports_and_cleans_up_timers_in_order(make_base, http_masters, ip_masters):
    peer = http_masters(tree=timer_zero_tree())
    peer.core.values["/timer[0]/counter"] = 0
    b = make_base()
    host = "127.0.0.1"
    smob = "http://%s:8080/" % host
    own = "http://%s:8080/quenlix" % host
    for idx, cb in ((0, smob), (1, own), (2, own)):
        peer.core.subscriptions[("/timer[%d]/counter" % idx, cb)] = {}
    m = ip_masters(b, peer.address)
    assert m.connected() and m.numPorts == 4
    cleanup = [(t["adr"], t["cid"], t["data"]["callback"]) for t in peer.telegrams()
               if "/datachanged/" in t["adr"]]
    assert cleanup == [
        ("/timer[0]/counter/datachanged/getsubscriptioninfo", 5002, smob),
        ("/timer[0]/counter/datachanged/unsubscribe", 5002, smob),
        ("/timer[1]/counter/datachanged/getsubscriptioninfo", 7317, own),
        ("/timer[1]/counter/datachanged/unsubscribe", 7317, own),
        ("/timer[2]/counter/datachanged/getsubscriptioninfo", 7317, own),
        ("/timer[2]/counter/datachanged/unsubscribe", 7317, own),
    ]
    assert peer.core.subscriptions == {}


def test_a_master_without_timer_zero_connects(make_base, http_master, ip_masters):
    m = ip_masters(make_base(), http_master.address)
    assert m.connected()
    assert not [t for t in http_master.telegrams() if "timer[0]" in t["adr"]]


def test_contact_without_connect(make_base, http_master, ip_masters, driver_registry):
    m = ip_masters(make_base(), http_master.address, connect=False)
    assert not m.connected() and m.numPorts == 0
    assert driver_registry.checkMasterDriver(http_master.address)
    assert not driver_registry.checkActiveMasterDriver(http_master.address)
    assert m._masterInfo["Serial Number"]


@pytest.mark.parametrize("error, expected", [
    ("unresolvable", Brandolt.CouldNotOpenMasterException),
    ("not json", Brandolt.CouldNotOpenMasterException),
    ("no object", Brandolt.CouldNotOpenMasterException),
    ("too deep", Brandolt.CouldNotOpenMasterException),
    ("already registered", Brandolt.DriverException),
])
def test_get_master_failures(make_base, http_master, ip_masters, driver_registry, error,
                             expected):
    b = make_base()
    address = http_master.address
    if error == "unresolvable":
        address = "no-such-host.invalid"
    elif error == "not json":
        http_master.answers.append((200, b"<html>"))
    elif error == "no object":
        http_master.answers.append((200, b"[1, 2, 3]"))
    elif error == "too deep":
        http_master.answers.append((200, b"[" * 100000))
    else:
        ip_masters(b, address)
    with pytest.raises(expected) as e:
        b.getMaster(address, dict(NO_EVENTS), True)
    assert type(e.value) is expected


def test_master_statics_and_refusals(make_base, http_master, ip_masters):
    m = ip_masters(make_base(), http_master.address)
    assert (K.IfmIpMasterDriver.driverName(), K.IfmIpMasterDriver.getMinEventCheckPeriod(),
            K.IfmIpMasterDriver.getBaseDriverType(), K.IfmIpMasterDriver.getDriverType()) == (
        "ifm-IP", 1.0, K.IfmIpBaseDriver, K.IfmIp)
    with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
        m.getStatusPdInvalid(0)
    with pytest.raises(Brandolt.DriverException, match="already connected"):
        m.connect()
    m.disconnect()
    with pytest.raises(Brandolt.DriverException, match="already disconnected"):
        m.disconnect()


@pytest.mark.parametrize("given, url", [
    (None, "http://H:P/quenlix"),
    ("/", "http://H:P/"),
    ("/cb", "http://H:P/cb"),
    ("http://elsewhere/x", "http://elsewhere/x"),
    (("10.0.0.1", 99), "http://10.0.0.1:99/quenlix"),
    (("10.0.0.1", 99, "/p"), "http://10.0.0.1:99/p"),
])
def test_subscription_callback(make_base, http_master, ip_masters, given, url):
    m = ip_masters(make_base(), http_master.address)
    assert m._getSubscriptionCallback(given) == url.replace("H", m._netip).replace(
        "P", str(m._netport))
    assert m._getEventCallbackAddr() == ("127.0.0.1", 8080)


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(K, "time", c)
    monkeypatch.setattr(KB, "time", c)
    return c


def test_supervision_of_an_idle_link(make_base, http_master, ip_masters, clock):
    m = ip_masters(make_base(), http_master.address)
    sent = []
    exchange = m._sendRcv

    def recorded(*args):
        sent.append(args)
        return exchange(*args)

    m._sendRcv = recorded
    clock.advance(0.5)
    m._checkMasterComm(None)
    assert sent == []
    clock.advance(0.5)
    m._checkMasterComm(None)
    m._checkMasterComm(None)  # the read itself is traffic
    assert [(a[1], a[5]) for a in sent] == [
        ('{"code":"request","cid":7317,"adr":"/deviceinfo/serialnumber/getdata"}', 2.0)]
    m.disableEventChecking()
    m.disableEventChecking()
    m.enableEventChecking()
    clock.advance(5)
    m._checkMasterComm(None)
    assert len(sent) == 1
    m.enableEventChecking()
    m._checkMasterComm(None)
    assert len(sent) == 2


def test_event_check_counter_changes_atomically(make_base, http_master, ip_masters,
                                                busy_switching):
    m = ip_masters(make_base(), http_master.address)

    def churn():
        for _ in range(2000):
            m.disableEventChecking()
            m.enableEventChecking()

    threads = [threading.Thread(target=churn) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert m.baseDrv._eventCheckDisabled[m.address] == 0


# ---------------------------------------------------------------------------
# The device driver.
# ---------------------------------------------------------------------------
VENDOR = b"ifm electronic"


@pytest.fixture
def device_master(make_base, http_master, ip_masters):
    """A connected master whose device connects: its push listener (on the
    device's connect) on a free port."""
    http_master.core.isdu[(2, 16, 0)] = VENDOR
    return ip_masters(make_base(eventListenerPort=free_tcp_port()), http_master.address)


def test_device_read_and_disconnect(device_master, driver_registry):
    d = K.IfmIp(device_master, 1, FakeIodd())
    with pytest.raises(Brandolt.NotConnectedException):
        d.read(16)
    assert d.connect() is True
    assert d.read(16) == VENDOR
    assert driver_registry.getPorts(device_master.address).get(1) is d
    d.disconnect()
    assert driver_registry.getPorts(device_master.address).get(1) is None
    with pytest.raises(Brandolt.DriverException, match="^Cannot access port for inactive "):
        d.disconnect()
    with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
        d.setWriteProcessDataValid(True)


def test_device_failing_after_registration_is_unregistered(device_master, driver_registry):
    class Failing:
        def add(self, value):
            raise RuntimeError("statistics failed")

    d = K.IfmIp(device_master, 1, FakeIodd())
    d.stat.drvConnectDuration = Failing()
    with pytest.raises(RuntimeError, match="statistics failed"):
        d.connect()
    assert not d.connected()
    assert driver_registry.getPorts(device_master.address).get(1) is None


def test_device_raises_the_http_time_out_only(device_master):
    base = device_master.baseDrv
    d = K.IfmIp(device_master, 1, FakeIodd())
    pool = base._http
    d._updateTimeout(3.0)
    assert base._httpTimeout == 10.0 and base._http is pool
    d._updateTimeout(12.5)
    assert base._httpTimeout == 12.5 and base._http.connection_pool_kw["timeout"] == 12.5
    d._updateTimeout(11.0)
    assert base._httpTimeout == 12.5


def test_device_needs_a_connected_master(make_base, http_master, ip_masters):
    m = ip_masters(make_base(), http_master.address, connect=False)
    with pytest.raises(Brandolt.MasterNotConnectedException):
        K.IfmIp(m, 1, FakeIodd())
