"""The TMG-IP master driver against a fake TMG master over loopback UDP:
construction (which always contacts the master), connect and disconnect,
the connect command and the connection refresh, the master record, the
text form and the command set (clock, factory reset)."""

import json
import threading
import time

import pytest

from fakes.frontend import FakeIodd
from fakes.lifetime import disconnect
from fakes.links import closed_in_flight
from fakes.network import Lan
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT
from peers.tmg_udp import frame, hexframe
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import TmgIp, TmgIpBaseDriver, TmgIpMasterDriver
from velmora.base._KorvaneBase import IoddMasterBridge, IoddMasterDriver

A = "127.0.0.2"  # the fake master (conftest)
Mode = IoddMasterDriver.Mode
NO_EVENTS = {"eventCheckPeriod": 0}

CONNECT = hexframe("1A 00 02 99 00 FF") + b"velmora.base-driver" + b"\x00"
INFO = hexframe("05 00 02 67 00")
DISCONNECT = hexframe("05 00 02 9A 00")
READ_16 = hexframe("08 00 02 02 01 10 00 00")


def since(peer, count):
    return peer.requests[count:]


@pytest.fixture
def master(base, model, driver_registry):
    """A connected TMG-IP master driver on the fake master at A (2 ports,
    OPERATE, a device on each), its fake as ``.fake``; disconnected after
    the test."""
    fake = model(A)
    m = TmgIpMasterDriver(base, A, NO_EVENTS, True)
    m.fake = fake
    yield m
    disconnect(m)


def test_classes():
    assert [c.__name__ for c in TmgIpMasterDriver.__mro__[1:-1]] == [
        "IpMasterDriver", "TmgMasterDriver", "CommonMasterDriver", "IoddMasterDriver"]
    commands = TmgIpMasterDriver.TmgIpMasterCommands
    assert commands.__qualname__ == "TmgIpMasterDriver.TmgIpMasterCommands"
    assert commands.__doc__ == "TMG-IP master commands."
    assert commands.__mro__[1] is IoddMasterDriver.IpMasterCommands
    assert TmgIpMasterDriver.driverName() == "TMG-IP"
    assert TmgIpMasterDriver.getBaseDriverType() is TmgIpBaseDriver
    assert TmgIpMasterDriver.getDriverType() is TmgIp


# ---------------------------------------------------------------------------
# Construction and connect.
# ---------------------------------------------------------------------------
def test_created_without_connecting(base, model, driver_registry):
    fake = model(A)
    m = TmgIpMasterDriver(base, A)
    assert fake.peer.requests == [CONNECT, INFO, DISCONNECT]
    assert m.connected() is False
    assert driver_registry.getMasterDriver(A) is m
    assert not driver_registry.checkActiveMasterDriver(A)
    assert (m.numPorts, m._eventTimer, m.webVersion) == (0, None, 2.0)
    assert m._masterInfo["Firmware Version"] == "1.0.4"
    assert m.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")
    assert m.commands._stat is m._getStat(-1)
    assert m._commThreadLock is base._threadLock


def test_created_from_a_record(base, model, driver_registry):
    model(A)
    record = base.discover(A)
    m = TmgIpMasterDriver(base, record, NO_EVENTS, True)
    try:
        assert (m.address, m.mac) == (A, "00:0A:1B:2C:3D:4E")
        assert A in base.lastConnTime
    finally:
        m.disconnect()


def test_get_master_connect_and_read_a_device(base, model, driver_registry):
    """getMaster, connect, a device driver reading index 16, and the refresh
    that comes first when the last connection time lies 60 s back."""
    fake = model(A)
    m = base.getMaster(A, {"TMG-IP": NO_EVENTS}, True)
    try:
        assert type(m) is TmgIpMasterDriver and m.connected()
        assert fake.peer.requests == [
            INFO, CONNECT, INFO, hexframe("05 00 02 0A FF"),
            hexframe("05 00 02 10 00"), hexframe("05 00 02 10 02"), hexframe("05 00 02 0E 00"),
            hexframe("05 00 02 10 01"), hexframe("05 00 02 10 03"), hexframe("05 00 02 0E 01")]
        assert (m.numPorts, m._portModes, m._portsActivated) == (
            2, [Mode.OPERATE] * 2, [True, True])
        assert driver_registry.getActiveMasterDriver(A) is m
        assert m.stat.masterConnectDuration.count == 1

        dev = TmgIp(m, 1, FakeIodd(address=A, port=1))
        assert dev.connect() is True
        assert dev.deviceId == 0x020304 and dev.pdInByteLength == 2
        count = len(fake.peer.requests)
        assert dev.read(16) == b"Fake Vendor"
        assert since(fake.peer, count) == [READ_16]

        base.lastConnTime[A] = time.time() - 60
        count = len(fake.peer.requests)
        before = time.time()
        assert dev.read(16) == b"Fake Vendor"
        assert since(fake.peer, count) == [CONNECT, READ_16]
        assert before <= base.lastConnTime[A] <= time.time()
        dev.disconnect()
    finally:
        m.disconnect()
    assert fake.peer.requests[-1] == DISCONNECT


def test_connect_starts_the_event_timer(base, model, driver_registry):
    model(A)
    base.debugEventTimer = 1       # made, not started
    m = TmgIpMasterDriver(base, A, None, True)
    assert m._eventTimer is not None
    m.disconnect()
    assert m._eventTimer is None


def test_connect_of_a_connected_master(master):
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
        master.connect()
    assert since(master.fake.peer, count) == []


def test_connect_without_activation_and_with_known_ports(base, model, driver_registry):
    fake = model(A)
    m = TmgIpMasterDriver(base, A)
    count = len(fake.peer.requests)
    m.connect(NO_EVENTS, activatePorts=False)
    assert since(fake.peer, count)[3:] == [
        hexframe("05 00 02 10 00"), hexframe("05 00 02 10 02"), hexframe("05 00 02 0E 00"),
        hexframe("05 00 02 10 01"), hexframe("05 00 02 10 03"), hexframe("05 00 02 0E 01")]
    m.disconnect()
    count = len(fake.peer.requests)
    m.connect(NO_EVENTS, activatePorts=False)   # the ports are known now
    assert since(fake.peer, count) == [CONNECT, INFO]
    m.disconnect()


def test_refused_connect(base, model, driver_registry):
    fake = model(A)
    fake.acceptConnect = False
    with pytest.raises(Brandolt.DriverException, match="^Failed to connect$"):
        TmgIpMasterDriver(base, A, NO_EVENTS, True)
    assert fake.peer.requests == [CONNECT]
    assert not driver_registry.checkMasterDriver(A)
    assert not driver_registry.checkActiveMasterDriver(A)


def test_connect_drops_a_parked_frame(base, model, driver_registry):
    fake = model(A)
    base._readBuffer[A] = frame(0x99, 0, "01")     # a late refusal
    m = TmgIpMasterDriver(base, A)
    assert A not in base._readBuffer
    assert fake.peer.requests[0] == CONNECT


@pytest.mark.parametrize("name", ["TMG-IP", "Balluff"])
def test_master_without_information(base, model, driver_registry, name):
    class Silent(TmgIpMasterDriver):
        @staticmethod
        def driverName():
            return name

        def getMasterInfo(self):
            return {}

    model(A)
    with pytest.raises(Brandolt.DriverException) as e:
        Silent(base, A)
    assert str(e.value) == name + " master not found at 127.0.0.2"


def test_master_that_does_not_answer(make_base, masters, driver_registry):
    base = make_base(timeout=0.01)
    masters(A)
    with pytest.raises(TimeoutError):
        TmgIpMasterDriver(base, A)
    assert not driver_registry.checkMasterDriver(A)


# ---------------------------------------------------------------------------
# The connect command and the refresh.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("answer, ok", [
    (frame(0x99, 0, "00"), True),
    (frame(0x99, 0, "01"), False),
    (frame(0x99, 0), False),                 # no payload: no acceptance
    (frame(0x02, 0, "00"), False),
    # another confirmation (an ISDU error's), while nothing is owed: the
    # command's answer, which does not confirm it
    (frame(0x02, 0, "80 11 00"), False),
    (frame(0x09, 0, "01 2A"), False),
])
def test_connect_command(master, answer, ok):
    """The master answers the command once so (a sending after it would be
    accepted): the outcome, after that one sending."""
    peer = master.fake.peer
    peer.once(0x99, answer)
    master.baseDrv.lastConnTime[A] = 1000.0
    count = len(peer.requests)
    assert master._sendConnectCmd() is ok
    assert (master.baseDrv.lastConnTime[A] != 1000.0) is ok
    assert since(peer, count) == [CONNECT]


def test_connect_answered_by_another_confirmation(base, model, driver_registry):
    """The master answers the connect command with an ISDU error
    confirmation while nothing is owed: "Failed to connect", after that one
    sending (a sending after it would be accepted)."""
    fake = model(A)
    m = TmgIpMasterDriver(base, A)
    count = len(fake.peer.requests)
    fake.peer.once(0x99, frame(0x02, 0, "80 11 00"))
    with pytest.raises(Brandolt.DriverException, match="^Failed to connect$"):
        m.connect(NO_EVENTS)
    assert since(fake.peer, count) == [CONNECT]
    assert not m.connected()


@pytest.mark.parametrize("age, refreshed", [(60.0, True), (59.9, False), (600, True)])
def test_refresh_when_due(master, age, refreshed):
    master.baseDrv.lastConnTime[A] = time.time() - age
    count = len(master.fake.peer.requests)
    master.read(1, 16)
    assert since(master.fake.peer, count) == ([CONNECT] if refreshed else []) + [READ_16]


def test_unconfirmed_refresh_is_tried_again(master, frontend):
    master.fake.acceptConnect = False
    master.baseDrv.lastConnTime[A] = last = time.time() - 61
    count = len(master.fake.peer.requests)
    master.read(1, 16)
    master.read(1, 16)
    assert since(master.fake.peer, count) == [CONNECT, READ_16] * 2
    assert master.baseDrv.lastConnTime[A] == last
    assert any(line.startswith("DEBUG: TMG-IP: 127.0.0.2: sending connection refresh (61.")
               for line in frontend._logger.lines())


def test_refresh_due_inside_a_locked_exchange_waits_for_the_next(master):
    """An exchange made while its caller holds the link lock sends no
    refresh (the lock is not re-entrant); the next exchange does."""
    base = master.baseDrv
    base.lastConnTime[A] = time.time() - 70
    count = len(master.fake.peer.requests)
    got = []

    def locked_read():
        with base._threadLock:
            got.append(master.read(1, 16, noLock=True))

    worker = threading.Thread(target=locked_read)
    worker.start()
    worker.join(HANG_LIMIT)
    assert not worker.is_alive() and got == [b"Fake Vendor"]
    assert since(master.fake.peer, count) == [READ_16]
    master.read(1, 16)
    assert since(master.fake.peer, count) == [READ_16, CONNECT, READ_16]


# ---------------------------------------------------------------------------
# Disconnect.
# ---------------------------------------------------------------------------
def test_disconnect(master, driver_registry):
    import queue
    master.baseDrv._pdStreamBuffer[A] = queue.Queue()
    count = len(master.fake.peer.requests)
    master.disconnect()
    assert since(master.fake.peer, count) == [DISCONNECT]
    assert master.connected() is False
    assert not driver_registry.checkActiveMasterDriver(A)
    assert A not in master.baseDrv._pdStreamBuffer
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)
    assert since(master.fake.peer, count) == [DISCONNECT]


def test_disconnect_refused_while_a_device_is_connected(master):
    dev = TmgIp(master, 0, FakeIodd(address=A))
    dev.connect()
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.QuenlixException, match="^Master has active connections"):
        master.disconnect()
    assert master.connected() and since(master.fake.peer, count) == []
    master.disconnect(force=True)
    assert not dev.connected() and not master.connected()


def test_disconnect_without_answer(master, frontend):
    master.fake.peer.on(0x9A)
    master.baseDrv.refreshOptions({"timeout": 0.01})
    master.disconnect()
    assert master.connected() is False
    assert "DEBUG: TMG-IP: failed to disconnect (error timed out)" in frontend._logger.lines()


def test_a_reconnect_leaves_nothing_owed_of_a_silent_master(master, monkeypatch):
    """The master goes silent while a read and a write give up on it (the
    write's barrier, the master-information request, unanswered too); it
    comes back and is reconnected: a read of port 0 that the master answers
    with its error answer (which a master-information request may get too)
    raises that error, the answer taken for no request made before the
    reconnect."""
    Lan({A: None}).install(monkeypatch)
    peer, base = master.fake.peer, master.baseDrv
    base.refreshOptions({"timeout": 0.1})
    peer.ignore = 10 ** 6
    with pytest.raises(TimeoutError):
        master.read(1, 0x10)
    with pytest.raises(TimeoutError):
        master.write(1, 0x18, 0, b"lost", None)
    assert peer.settle()
    assert peer.lost[-1] == INFO
    peer.ignore = 0
    base.refreshOptions({"timeout": ANSWER_LIMIT})
    assert master.reconnect() is None
    peer.once(0x02, frame(0x02, 0, "07"))
    with pytest.raises(Brandolt.DriverException,
                       match="^Unexpected master error code %s: 7$" % A):
        master.read(0, 0x10)


def test_a_connect_leaves_nothing_owed_of_a_silent_master(master):
    """The master goes silent for over a minute: the connection refresh of
    the next read, a write, the barrier of a read after it and the
    disconnect command all go unanswered; the master comes back and the
    program connects it again: the connect works, and the reads after it
    answer their own values."""
    peer, base = master.fake.peer, master.baseDrv
    base.refreshOptions({"timeout": 0.1})
    peer.ignore = 10 ** 6
    base.lastConnTime[A] = 0.0
    with pytest.raises(TimeoutError):
        master.read(1, 0x10)
    base.lastConnTime[A] = time.time()
    with pytest.raises(TimeoutError):
        master.write(1, 0x18, 0, b"lost", None)
    with pytest.raises(TimeoutError):
        master.read(1, 0x10)
    master.disconnect(check=True)
    assert peer.settle()
    assert {CONNECT, INFO, DISCONNECT} <= set(peer.lost)
    peer.ignore = 0
    base.refreshOptions({"timeout": ANSWER_LIMIT})
    master.connect()
    assert [master.read(1, 0x10), master.read(0, 0x12)] == [b"Fake Vendor", b"Fake Sensor"]


def test_closing_the_base_driver_takes_the_master_down(base, model, driver_registry):
    model(A)
    m = TmgIpMasterDriver(base, A, NO_EVENTS, True)
    base.close()
    assert not m.connected() and not driver_registry.checkMasterDriver(A)


# ---------------------------------------------------------------------------
# Record and text form.
# ---------------------------------------------------------------------------
def test_master_record(master):
    rec = master.getIoddMasterBridge()
    assert (rec.address, rec.mac) == (A, "00:0A:1B:2C:3D:4E")


def test_master_record_not_found(make_base, model, driver_registry):
    base = make_base(timeout=0.02, discoverRetries=1)
    fake = model(A)
    m = TmgIpMasterDriver(base, A, {"connectRetries": 2})
    fake.peer.on(0x96)
    count = len(fake.peer.requests)
    with pytest.raises(Brandolt.DriverException) as e:
        m.getIoddMasterBridge()
    assert str(e.value) == ("Failed to get master for 127.0.0.2. Please increase connectRetries "
                            "parameter (actual: 2)")
    assert len(since(fake.peer, count)) == 2


def test_text_form(master):
    text = master.__repr__()
    body = json.loads(text)["IoddMasterDriver"]
    assert text.startswith('{\n    "IoddMasterDriver": {')
    assert body["address"] == A and body["connected"] is True
    assert body["portInfo"] == ["OPERATE", "OPERATE"]
    assert body["masterInfo"]["Firmware Version"] == "1.0.4"
    assert body["driverInfo"]["name"] == "TMG-IP"


def test_text_form_while_locked_asks_nothing(master):
    master._masterInfo = None
    count = len(master.fake.peer.requests)
    with master._threadLock:
        text = master.__repr__()
    assert json.loads(text)["IoddMasterDriver"]["masterInfo"] == "undefined"
    assert since(master.fake.peer, count) == []
    master.__repr__()
    assert since(master.fake.peer, count) == [INFO]


def test_text_form_of_an_invalid_master(master, monkeypatch):
    monkeypatch.setattr(master.baseDrv, "_active", False)
    assert master.__repr__() == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)


# ---------------------------------------------------------------------------
# Command set.
# ---------------------------------------------------------------------------
def local(*date):
    return time.struct_time(date + (0, 1, 0))


@pytest.mark.parametrize("date, webVersion, value", [
    ((2024, 3, 14, 15, 9, 26), 2.0, "65 F3 13 26"),
    ((2024, 3, 14, 15, 9, 26), 1.0, "26 13 F3 65"),
    ((1970, 1, 2, 0, 0, 0), 2.0, "00 01 51 80"),       # fits in three octets, sent in four
    ((2106, 2, 7, 6, 28, 15), 2.0, "FF FF FF FF"),
])
def test_clock(master, quick, date, webVersion, value):
    quick.local = local(*date)
    master.webVersion = webVersion
    count = len(master.fake.peer.requests)
    assert master.commands.setRTC() is None
    assert since(master.fake.peer, count) == [hexframe("09 00 02 B5 00 " + value)]


@pytest.mark.parametrize("date", [(2106, 2, 7, 6, 28, 16), (1969, 12, 31, 23, 59, 59)])
def test_clock_out_of_range(master, quick, date):
    quick.local = local(*date)
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException, match="does not fit the master's clock"):
        master.commands.setRTC()
    assert since(master.fake.peer, count) == []


def test_factory_reset(master):
    peer = master.fake.peer
    count = len(peer.requests)
    with pytest.raises(Brandolt.DriverException, match="^Invalid factory reset password$"):
        master.commands.factoryReset("qwerty")
    assert since(peer, count) == []
    master._masterInfo["MAC Address"] = "00:11:22:33:44:55"
    master.commands.factoryReset("qovix")
    (request,) = since(peer, count)
    assert len(request) == 50
    assert request == (hexframe("32 00 02 9D 00 10") + b"velmora.base-driver-Device-Discovery"
                       + hexframe("00 00 11 22 33 44 55 00"))


def test_factory_reset_takes_the_mac_address_of_the_record(master):
    peer = master.fake.peer
    count = len(peer.requests)
    master.commands.factoryReset("qovix")
    assert since(peer, count)[0][3] == 0x96                     # discovery first
    assert since(peer, count)[-1][-7:] == hexframe("00 0A 1B 2C 3D 4E 00")


def test_discovery_blink_command(master):
    count = len(master.fake.peer.requests)
    master.commands.discoveryBlink()
    assert since(master.fake.peer, count) == [hexframe("05 00 02 98 00")]


def test_a_close_under_an_exchange_in_flight_lets_it_end_with_its_answer(base, model):
    """The close takes the socket out of ``_udp`` and closes it once the
    exchange holding the link lock has ended; the exchange goes on with the
    socket it took, even where the close came between its request and its
    receive (the receive does not meet "UDP socket closed")."""
    fake = model(A)
    answer = closed_in_flight(base, "_recvTMG", lambda: base._sendTMG(A, CONNECT, None))
    assert isinstance(answer, bytes) and answer[3] == CONNECT[3], answer
    assert fake.peer.requests == [CONNECT]
    assert base._udp is None and not base._active


@pytest.mark.parametrize("code, sent", [(0x67, 1), (0x99, 2)], ids=["info", "connect"])
def test_a_close_racing_a_connect_ends_it_with_the_package_error(base, model, code, sent):
    """A close while the connect's exchange waits for its answer: the close
    takes the socket out and closes it once that exchange has ended, so that
    the connect's next exchange finds no socket (the exchange in flight does
    not meet the socket closed under it: a raw OSError, Bad file
    descriptor)."""
    fake = model(A)
    fake.peer.once(code, 0.15, *fake.peer._scripts[code])
    result = {}

    def connect():
        try:
            result["master"] = TmgIpMasterDriver(base, A, NO_EVENTS, True)
        except Exception as error:
            result["master"] = error

    connecting = threading.Thread(target=connect)
    connecting.start()
    fake.peer.wait_requests(sent)
    base.close()
    connecting.join(HANG_LIMIT)
    assert isinstance(result["master"], Brandolt.DriverException), result
    assert str(result["master"]) in ("TMG-IP 127.0.0.2: UDP socket closed",
                                     "No driver registered for TMG-IP.")
