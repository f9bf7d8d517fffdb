"""The TMG-IP base driver: its class, constants, construction
and close, options, the master information, discovery answers, the choice
of master driver and the stopping of streams nobody asked for."""

import socket

import pytest

from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import frame, hexframe
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import TmgIpBaseDriver
from velmora.base._KorvaneBase import IoddBaseDriver, IoddMasterBridge

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}

INFO = "05 00 02 67 00"
# Master information: firmware "104", 3 octets not read, vendor 888, device
# 0x010203, stack "210", one octet not read.
INFO_PAYLOAD = "31 30 34 00 00 00 03 78 01 02 03 32 31 30 00"


@pytest.mark.parametrize("cls, mro, doc", [
    ("TmgMasterDriver", ["CommonMasterDriver", "IoddMasterDriver"],
     "TMG master communication driver."),
    ("TmgCommDriver", [], "TMG communication driver."),
    ("TmgIpCommDriver", ["TmgCommDriver", "IpCommDriver", "CommDriver"], None),
    ("TmgIpBaseDriver", ["HttpBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
                         "TmgIpCommDriver", "TmgCommDriver", "IpCommDriver", "CommDriver"],
     "TMG IP base driver."),
    ("TmgIpMasterDriver", ["IpMasterDriver", "TmgMasterDriver", "CommonMasterDriver",
                           "IoddMasterDriver"], "TMG IP master."),
])
def test_classes(cls, mro, doc):
    c = getattr(K, cls)
    assert c.__module__ == "velmora.base._Korvane"
    assert [b.__name__ for b in c.__mro__[1:-1]] == mro
    if doc is not None:
        assert c.__doc__ == doc


def test_constants():
    assert TmgIpBaseDriver._dtool == b"velmora.base-driver"
    assert TmgIpBaseDriver._discovery == (b"\x00\x10velmora.base-driver-Device-Discovery\x00")
    assert len(TmgIpBaseDriver._discovery) == 39
    Mode = K.IoddMasterDriver.Mode
    DioMode = K.IoddMasterDriver.DioMode
    assert list(TmgIpBaseDriver._modeCQmap.items()) == [
        (None, 15), (Mode.INACTIVE, 0), (Mode.PREOPERATE, 1), (Mode.SIO_INPUT, (3, 0, "def")),
        (Mode.SIO_DIAGNOSTIC_INPUT, (3, 1)), (Mode.SIO_INVERTED_INPUT, (3, 2)),
        (Mode.SIO_OUTPUT, 4), (Mode.PREOPERATE_FALLBACK, 10), (Mode.OPERATE_FALLBACK, 11),
        (Mode.OPERATE, 12), (Mode.FALLBACK, 13)]
    assert list(TmgIpBaseDriver._modeDIOmap.items()) == [
        (None, 15), (DioMode.DISABLED, 0), (DioMode.INPUT, (3, 0, "def")),
        (DioMode.DIAGNOSTIC_INPUT, (3, 1)), (DioMode.INVERTED_INPUT, (3, 2)), (DioMode.OUTPUT, 4)]
    assert TmgIpBaseDriver.driverName() == "TMG-IP"
    assert TmgIpBaseDriver.getMasterDriverType() is K.TmgIpMasterDriver


# ---------------------------------------------------------------------------
# Construction, close, options.
# ---------------------------------------------------------------------------
def test_construction(no_leaks, driver_registry):
    drv = TmgIpBaseDriver(options={"interfaces": LOOPBACK})
    try:
        state = {k: getattr(drv, k) for k in (
            "_readBuffer", "minEventcheckTime", "_eventCheckDisabled", "lastConnTime",
            "_discoverRetries", "_sendRetries", "_recvRetries", "_udpport", "_udpTimeout",
            "_pdStreamBuffer", "_pdUnknownStreams", "_hasConnErr", "_active")}
        assert state == {
            "_readBuffer": {}, "minEventcheckTime": 1.0, "_eventCheckDisabled": 0,
            "lastConnTime": {}, "_discoverRetries": 3, "_sendRetries": 4, "_recvRetries": 2,
            "_udpport": 1999, "_udpTimeout": 2.3, "_pdStreamBuffer": {}, "_pdUnknownStreams": {},
            "_hasConnErr": {}, "_active": True}
        assert drv.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.11", "build": "0008",
                                       "date": "2024/03/14"}
        assert drv._udp.getsockname() == ("0.0.0.0", 2000)
        assert drv._udp.gettimeout() == 2.3
        assert driver_registry.getBaseDriver(TmgIpBaseDriver) is drv
        with pytest.raises(Brandolt.DriverException, match="^TMG-IP already active.$"):
            TmgIpBaseDriver(options={"interfaces": LOOPBACK})
    finally:
        drv.close()
    assert drv._udp is None and not drv.isValid()
    assert not driver_registry.checkBaseDriverActive(TmgIpBaseDriver)
    drv.close()


def test_construction_with_options_that_fail_closes_the_socket(no_leaks, driver_registry):
    with pytest.raises(ValueError):
        TmgIpBaseDriver(options={"interfaces": LOOPBACK, "discoverRetries": "many"})
    assert not driver_registry.checkBaseDriverActive(TmgIpBaseDriver)
    # the port is free again
    drv = TmgIpBaseDriver(options={"interfaces": LOOPBACK})
    drv.close()


# (the time-out the fixture gave the base driver stays where no option changes it)
@pytest.mark.parametrize("options, attrs", [
    ({"timeout": 0.7}, {"_udpTimeout": 0.7, "socket": 0.7}),
    ({"httpTimeout": 9}, {"_httpTimeout": 9, "socket": ANSWER_LIMIT}),
    ({"discoverRetries": 0}, {"_discoverRetries": 1}),
    ({"discoverRetries": -2}, {"_discoverRetries": 1}),
    ({"discoverRetries": "5"}, {"_discoverRetries": 5}),
    ({}, {"_udpTimeout": ANSWER_LIMIT, "_discoverRetries": 3, "_httpTimeout": 5.0}),
])
def test_options(base, options, attrs):
    base.refreshOptions(options)
    got = {k: (base._udp.gettimeout() if k == "socket" else getattr(base, k)) for k in attrs}
    assert got == attrs


def test_timeout_option_without_a_socket(base):
    sock, base._udp = base._udp, None
    try:
        base.refreshOptions({"timeout": 3.5})
        assert base._udpTimeout == 3.5
    finally:
        base._udp = sock


# ---------------------------------------------------------------------------
# Master information.
# ---------------------------------------------------------------------------
def test_master_information(base, masters, driver_registry):
    masters(A).on(0x67, frame(0x67, 0, INFO_PAYLOAD))
    info = base.getMasterInfo(A, None)
    assert list(info.items()) == [
        ("Address", A), ("Vendor ID", 888), ("Device ID", 0x010203),
        ("Vendor Name", IoddBaseDriver._vidToStr(888, "unknown")),
        ("Product Name", K.CommonMasterDriver._didToNameCode(888, 0x010203)[0]),
        ("Product Code", K.CommonMasterDriver._didToNameCode(888, 0x010203)[1]),
        ("Firmware Version", "1.0.4"), ("Stack Version", "2.1.0")]
    assert A in IoddBaseDriver._masterIps["TMG-IP"]


@pytest.mark.parametrize("reply, error, text", [
    (frame(0x67, 0, INFO_PAYLOAD[:-3]), Brandolt.MasterException,
     "Master Error (127.0.0.2): 31.30.34.00.00.00.03.78.01.02.03.32.31.30"),
    (frame(0x02, 0, "05"), Brandolt.DriverException,
     "Unexpected master error code 127.0.0.2: 5"),
    # another confirmation, while nothing is owed: the answer, not a late one
    (frame(0x66, 0, "80 11"), Brandolt.DriverException,
     "Unexpected response 127.0.0.2: 66.00.80.11"),
    (frame(0x02, 0, "80 11 00"), Brandolt.DriverException,
     "Unexpected response 127.0.0.2: 02.00.80.11.00"),
])
def test_unusable_master_information(base, masters, reply, error, text):
    """The master answers the request once so (a sending after it would get
    the master information): the error, after that one sending."""
    peer = masters(A)
    peer.once(0x67, reply)
    peer.on(0x67, frame(0x67, 0, INFO_PAYLOAD))
    with pytest.raises(error) as e:
        base.getMasterInfo(A, None)
    assert type(e.value) is error and str(e.value) == text
    assert len(peer.requests) == 1


def test_master_information_drops_the_late_answers_of_what_is_owed(base, masters, frontend):
    """A read gives up on a busy master; the frames it may have (its late
    answers, an error answer among them) met while the master information
    is awaited are dropped as late; the master information after them is
    taken."""
    peer = masters(A)
    base.refreshOptions({"timeout": 0.01})
    with pytest.raises(TimeoutError):
        base._processTMG(A, hexframe("08 00 02 02 01 10 00 00"), None)
    base.refreshOptions({"timeout": ANSWER_LIMIT})
    assert peer.settle()
    late = [frame(0x09, 1, "01 2A"), frame(0x02, 1, "80 11 00")]
    peer.on(0x67, *late, frame(0x67, 0, INFO_PAYLOAD))
    assert base.getMasterInfo(A, None)["Vendor ID"] == 888
    dropped = [line for line in frontend._logger.lines() if "dropping late answer" in line]
    assert len(dropped) == len(late), dropped


@pytest.mark.parametrize("payload, fw, vid", [
    (INFO_PAYLOAD, "1.0.4", 888),
    # the characters are joined, not the octets
    ("C3 A9 31 00 00 00 00 01 00 00 00 30 30 30 FF FF", "\u00e9.1", 1),
])
def test_master_information_parser(payload, fw, vid):
    info = TmgIpBaseDriver._getMasterInfo(hexframe(payload), "10.0.0.1")
    assert (info["Firmware Version"], info["Vendor ID"]) == (fw, vid)


# ---------------------------------------------------------------------------
# Discovery answers.
# ---------------------------------------------------------------------------
def discovery_answer(name=b"tmg-8", fw=b"201", vid=b"\x03\x78", did=b"\x00\x01\x02",
                     mac=bytes.fromhex("000A1B2C3D4E")):
    body = (b"\x02\x97\x00\x00" + mac + bytes(9) + name + b"\x00"
            + fw + b"xyz" + vid + did + b"\x00\x00\x00\x00")
    size = 2 + len(body)
    return bytes([size & 0xFF, size >> 8]) + body


def test_discovery_answer(base):
    rec = base._processDiscoverData(discovery_answer(), A)
    assert rec == ("00:0A:1B:2C:3D:4E", "2.0.1", 888, 258, "tmg-8",
                   IoddBaseDriver._vidToStr(888, "unknown"),
                   *K.CommonMasterDriver._didToNameCode(888, 258), None)


@pytest.mark.parametrize("data", [
    discovery_answer(name=b"")[:21] + b"\x01" * 20,            # the name never ends
    discovery_answer(name=b"\xff\xfe"),                         # no UTF-8
    discovery_answer(fw=b"\xc3\x28\x41"),
    b"\x05\x00\x02\x97",
])
def test_unreadable_discovery_answers_are_ignored(base, data):
    assert base._processDiscoverData(data, A) is None


def test_discovery_answer_with_an_empty_name(base):
    assert base._processDiscoverData(discovery_answer(name=b""), A)[4] == ""


# ---------------------------------------------------------------------------
# The master driver for a target.
# ---------------------------------------------------------------------------
@pytest.fixture
def made(monkeypatch):
    """The master drivers getMaster makes, as (kind, arguments)."""
    calls = []

    def maker(kind):
        def make(*args):
            calls.append((kind, args))
            return kind
        return make

    monkeypatch.setattr(K, "TmgIpMasterDriver", maker("tmg"))
    monkeypatch.setattr(K, "BalluffMasterDriver", maker("balluff"), raising=False)
    return calls


def bridge(base, address, vid):
    return IoddMasterBridge(base, address, "00:01", vid, 1, "n", "v", "p", "c", "1.0", "s")


def test_master_of_a_discovered_balluff_master(make_base, masters, made):
    base = make_base()
    a = masters(A)
    target = bridge(base, A, 888)
    assert base.getMaster(target, {"Balluff": {"x": 1}}, True) == "balluff"
    assert made == [("balluff", (base, target, {"x": 1}, True))]
    assert a.requests == []


@pytest.mark.parametrize("vid, kind", [(888, "balluff"), (1, "tmg")])
def test_master_of_an_address(make_base, masters, made, vid, kind):
    base = make_base()
    payload = hexframe(INFO_PAYLOAD)
    payload = payload[:6] + vid.to_bytes(2, "big") + payload[8:]
    a = masters(A)
    a.on(0x67, frame(0x67, 0, payload))
    assert base.getMaster(A) == kind
    assert a.requests == [hexframe(INFO)]
    assert made[0][1][1] == A


@pytest.mark.parametrize("options, requests", [
    ({"TMG-IP": {"useBasicDriver": True}}, 0),
    ({"Balluff": {"useBasicDriver": True}}, 1),
])
def test_basic_driver_option(make_base, masters, made, options, requests):
    base = make_base()
    a = masters(A)
    a.on(0x67, frame(0x67, 0, INFO_PAYLOAD))  # vendor 888
    assert base.getMaster(A, options) == "tmg"
    assert len(a.requests) == requests
    assert made[0][1][2] == base.getOptions(options)


def test_master_that_does_not_answer(make_base, masters, made):
    base = make_base(timeout=0.02)
    masters(A)
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match=r"^timed out \(127\.0\.0\.2\)$"):
        base.getMaster(A)
    assert made == []


def test_master_driver_that_times_out(make_base, monkeypatch):
    base = make_base()

    def timing_out(*args):
        raise socket.timeout("timed out")

    monkeypatch.setattr(K, "TmgIpMasterDriver", timing_out)
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match="^timed out$"):
        base.getMaster(A, {"TMG-IP": {"useBasicDriver": True}})


# ---------------------------------------------------------------------------
# Streams nobody asked for.
# ---------------------------------------------------------------------------
def test_unasked_streams_are_stopped_after_the_request(base, masters, frontend):
    a, b = masters(A), masters(B)

    def streams_then_answer(request):
        b.send(frame(0x20, 3, "01"), a.senders[-1])
        return [frame(0x20, 1, "02"), 0.05, frame(0x67, 0, "AA")]

    a.on(0x67, streams_then_answer)
    a.on(0x1E, frame(0x1E, 1))
    b.on(0x1E, frame(0x20, 3, "01"), frame(0x1E, 3))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert a.requests[-1] == hexframe("05 00 02 1E 01")
    assert b.requests == [hexframe("05 00 02 1E 03")]
    assert base._pdUnknownStreams == {}
    infos = [line for line in frontend._logger.lines() if line.startswith("INFO")]
    assert infos == ["INFO: TMG-IP: Unexpected streaming detected at 127.0.0.3 port 3. Stopping it.",
                     "INFO: TMG-IP: Unexpected streaming detected at 127.0.0.2 port 1. Stopping it."]


def test_unconfirmed_stream_stop_keeps_the_answer(make_base, masters, frontend):
    base = make_base(timeout=0.02)
    a = masters(A)
    a.on(0x67, frame(0x20, 1, "02"), frame(0x67, 0, "AA"))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert a.requests[-1] == hexframe("05 00 02 1E 01")
    assert base._pdUnknownStreams == {A: 1}  # tried again after the next request
    warning = [line for line in frontend._logger.lines() if line.startswith("WARNING")]
    assert warning == ["WARNING: TMG-IP: no confirmation of the stream stop at 127.0.0.2 port 1: "
                       "timed out"]
