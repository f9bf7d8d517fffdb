"""IO-Link events of the ifm master (pushed, polled, read ahead), the
"datachanged" subscriptions, timers and smob, over the fake IoT-core master."""

import json

import pytest

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import IfmCommDriver as C
from velmora.base._KorvaneBase import CommonMasterDriver, IoddMasterDriver

Mode = IoddMasterDriver.Mode
A = "192.168.0.10"
# A device event (code 0x5018, a warning appearing) and another (0x1850).
EVENT = "00C02000001850"
OTHER = "00C02000005018"


def ev(n):
    return "/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % n


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def adrs(fake):
    return [r["adr"] for r in requests(fake)]


@pytest.fixture
def connected(driver_registry, monkeypatch):
    """``connected(ports)``: the ports with a connected device driver."""
    def set_ports(ports):
        monkeypatch.setattr(driver_registry, "getConnectedDevPorts",
                            lambda address=None: list(ports))
    set_ports([])
    return set_ports


def subscribe(master, *ports):
    master.baseDrv._eventSubscribedPorts[master.address] = list(ports)


# ---------------------------------------------------------------------------
# The ports read.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("port, expected", [
    (None, ([1], [0, 2])),
    (1, ([1], [])),
    ([0, 1], ([1], [0])),
    ([2, 0], ([], [2, 0])),
])
def test_event_ports(master, connected, port, expected):
    connected([0, 1, 2])
    subscribe(master, 1)
    assert master._getEventPorts(port) == expected


# ---------------------------------------------------------------------------
# Polling.
# ---------------------------------------------------------------------------
def test_a_changed_value_is_reported_once(master, fake, connected):
    connected([0])
    fake.values[ev(1)] = EVENT
    port, event, dio = master.readEvent(stat=None, timeout=0.5)
    assert (port, dio) == (0, False)
    assert event[0] == 0x5018
    assert master.processed == [(0, bytes.fromhex(EVENT), A, False)]
    assert fake.calls[-1][5] == 0.5
    assert master.readEvent() == (None, None, False)
    fake.values[ev(1)] = OTHER
    assert master.readEvent(0)[1][0] == 0x1850


@pytest.mark.parametrize("answer", [{"code": 503}, {"code": 200, "data": {"value": ""}}])
def test_no_value_is_skipped(master, fake, connected, answer):
    connected([0, 1])
    fake.on(ev(1) + "/getdata", answer)
    fake.values[ev(2)] = EVENT
    assert master.readEvent()[0] == 1


def test_a_refused_poll_raises_and_keeps_the_last_value(master, fake, connected):
    connected([0])
    fake.on(ev(1) + "/getdata", {"code": 404})
    with pytest.raises(Brandolt.RequestException):
        master.readEvent()
    assert master._lastEvent == {}


def test_two_new_values_are_handed_out_one_a_call(master, fake, connected):
    connected([0, 3])
    fake.values[ev(1)] = EVENT
    fake.values[ev(4)] = OTHER
    assert [master.readEvent()[0] for _ in range(3)] == [0, 3, None]


def test_pushed_events_come_first_while_the_timer_runs(master, fake, connected):
    connected([0, 1])
    subscribe(master, 1)
    fake.values[ev(1)] = EVENT
    master.baseDrv.pushed.append((A, 1, "pushed"))
    master._eventTimer = "running"
    fake.calls.clear()
    assert master.readEvent() == (1, "pushed", False)
    assert fake.calls == []
    assert master.readEvent()[0] == 0
    # without the timer the buffer is not read and the subscribed port is not polled
    master._eventTimer = None
    master.baseDrv.pushed.append((A, 1, "pushed"))
    assert master.readEvent(1) == (None, None, False)


def test_nothing_to_poll_checks_the_connection(master, fake, connected):
    fake.calls.clear()
    assert master.readEvent() == (None, None, False)
    assert getattr(master, "commChecks", 0) == 0
    master._eventTimer = "running"
    assert master.readEvent() == (None, None, False)
    assert master.commChecks == 1
    assert fake.calls == []


# ---------------------------------------------------------------------------
# Events read ahead.
# ---------------------------------------------------------------------------
def test_an_event_read_ahead_is_handed_out_by_the_next_read(master, fake):
    master._portModes[2] = Mode.INACTIVE
    fake.values[ev(2)] = EVENT
    fake.calls.clear()
    assert master._getStatusEventAvailableDirect(None) == [False, True, False, False]
    assert ev(3) + "/getdata" not in adrs(fake)
    fake.calls.clear()
    assert master._getStatusEventAvailableDirect(1) is True
    assert master._getStatusEventAvailableDirect([1]) == [True]
    assert fake.calls == []
    port, event, _ = master.readEvent(1)
    assert (port, event[0]) == (1, 0x5018) and fake.calls == []
    assert master._statusEvents == {}


def test_a_read_ahead_event_goes_to_a_read_of_any_port(master, fake, connected):
    fake.values[ev(4)] = EVENT
    master._getStatusEventAvailableDirect(3)
    assert master.readEvent()[0] == 3


# ---------------------------------------------------------------------------
# Master events.
# ---------------------------------------------------------------------------
def test_master_event_hooks():
    table = K.IfmMasterDriver.getMasterEventDef()
    assert table is CommonMasterDriver._masterEvents["IFM"]
    assert K.IfmMasterDriver.isMasterEventCode(6144) is True
    assert K.IfmMasterDriver.isMasterEventCode(7) is False
    assert K.IfmMasterDriver.getMasterEventName(6144) == \
        IoddMasterDriver.getMasterEventNameEx(table, 6144)
    assert K.IfmMasterDriver.getMasterEventName(7) == IoddMasterDriver.getMasterEventNameEx(table, 7)


# ---------------------------------------------------------------------------
# Subscriptions.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("datatosend, duration, data", [
    (["/a", "/b"], None, '"callback":"http://h/cb","datatosend":["/a","/b"]'),
    ("/a", C.Duration.ONCE, '"callback":"http://h/cb","datatosend":["/a"],"duration":"once"'),
    ("", None, '"callback":"http://h/cb","datatosend":[""]'),
    ([], "uptime", '"callback":"http://h/cb","datatosend":[""],"duration":"uptime"'),
    (['/q"x'], None, '"callback":"http://h/cb","datatosend":["/q\\"x"]'),
])
def test_subscribe_request(fake, datatosend, duration, data):
    C._subscribe(A, fake, "/timer[1]/counter", None, "http://h/cb", datatosend, cid=42,
                 duration=duration)
    assert fake.calls[-1][1] == ('{"code":"request","cid":42,'
                                 '"adr":"/timer[1]/counter/datachanged/subscribe","data":{%s}}'
                                 % data)


def test_subscription_round(fake):
    C._subscribe(A, fake, "/timer[1]/counter", None, "http://h/cb", ["/a"])
    assert C._getSubscriptionInfo(A, fake, "/timer[1]/counter", None, "http://h/cb") == \
        {"subscription": True, "callback": "http://h/cb"}
    C._unsubscribe(A, fake, "/timer[1]/counter", None, "http://h/cb")
    assert requests(fake)[-1]["data"] == {"callback": "http://h/cb"}
    assert fake.subscriptions == {}


def test_event_subscriptions(master, fake, frontend):
    callback = "http://10.0.0.2:41000/"
    master._subscribeIolEvents(1, "10.0.0.2", None)
    assert fake.subscriptions == {(ev(2), callback): {"datatosend": [""]}}
    assert master._getIolEventsSubscriptionInfo(1, "10.0.0.2", None)["subscription"] is True
    master._unsubscribeIolEvents(1, "10.0.0.2", None)
    assert fake.subscriptions == {}
    # the subscription requests carry the caller's client id
    assert [json.loads(c[1])["cid"] for c in fake.calls[-3:]] == [-1, -1, -1]
    lines = frontend._logger.lines()
    assert "DEBUG: ifm (%s port 1): subscribe to IO-Link events at %s" % (A, callback) in lines
    assert "DEBUG: ifm (%s port 1): unsubscribe from IO-Link events" % A in lines


# ---------------------------------------------------------------------------
# Timers and smob.
# ---------------------------------------------------------------------------
def test_timer_subscription(master, fake, frontend):
    master._setTimerInterval(1, 250, None)
    assert fake.values["/timer[1]/interval"] == 250
    assert master._getTimerInterval(1, None) == {"value": 250}
    master._subscribeTimer(1, "10.0.0.2", ["/a", "/b"], None, cid=5)
    assert requests(fake)[-1]["cid"] == 5
    assert fake.subscriptions == {("/timer[1]/counter", "http://10.0.0.2:41000/"):
                                  {"datatosend": ["/a", "/b"]}}
    assert "DEBUG: ifm (%s): subscribe to timer[1] at http://10.0.0.2:41000/" % A in \
        frontend._logger.lines()


@pytest.mark.parametrize("subscribed, check, sent", [
    (False, True, ["getsubscriptioninfo"]),
    (True, True, ["getsubscriptioninfo", "unsubscribe"]),
    (False, False, ["unsubscribe"]),
])
def test_unsubscribe_timer(master, fake, subscribed, check, sent):
    if subscribed:
        master._subscribeTimer(1, "10.0.0.2", "/a", None)
    fake.calls.clear()
    master._unsubscribeTimer(1, "10.0.0.2", None, check=check)
    assert [a.rsplit("/", 1)[1] for a in adrs(fake)] == sent
    assert fake.subscriptions == {}


def test_smob(master, fake):
    master._setSmobAddr("10.0.0.2", None)
    assert [(r["adr"], r["data"]["newvalue"]) for r in requests(fake)[-2:]] == [
        ("/iotsetup/smob/ip/setdata", "10.0.0.2"), ("/iotsetup/smob/port/setdata", 41000)]
    master._setSmobInterval(500, None)
    master._enableSmobPort(0, None)
    assert fake.values["/iotsetup/smob/interval"] == 500
    assert fake.values["/iolinkmaster/port[1]/senddatatosmob"] == 1
    master._disableSmobPort(0, None)
    assert fake.values["/iolinkmaster/port[1]/senddatatosmob"] == 0


def test_a_failed_smob_address_leaves_the_port(master, fake):
    fake.on("/iotsetup/smob/ip/setdata", {"code": 403})
    with pytest.raises(Brandolt.RequestException):
        master._setSmobAddr("10.0.0.2", None)
    assert "/iotsetup/smob/port/setdata" not in adrs(fake)
