"""Turck discovery over UDP against fake masters at loopback addresses on
the discovery port (the fixed 58553 in a driver's own, a free one here),
answers coming to the driver's local port; the answer decoder; the HTTP
sweep's MAC prefix."""

import pytest

from fakes.hostile import TurningText, closing
from fakes.network import Lan
from peers.turck_udp import answer_datagram
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import TurckIpBaseDriver as T

H = bytes.fromhex
A = "127.0.0.2"
MAC = "00:07:46:0a:1b:2c"
INFO = {"Firmware Version": "3.1.4"}


@pytest.fixture
def found(base, monkeypatch):
    """The master-information look-up stubbed: each IP asked is kept."""
    asked = []

    def look_up(ip):
        asked.append(ip)
        return INFO, None

    monkeypatch.setattr(base, "_tryGetMasterInfo", look_up)
    return asked


def test_broadcast_discovery(base, udp_master, found):
    fake = udp_master("127.0.0.2", product="TBEN-L5-8IOL", name="line 4")
    masters = base.discover()
    how, request, sender = fake.requests[0]
    assert how == "broadcast" and sender[1] == base._udp.getsockname()[1]
    assert request == H("5E 13 06 03 02 01 01") + b"x00" * 57 and len(request) == 178
    assert len(masters) == 1
    m = masters[0]
    assert (m.address, m.mac, m.vendorId, m.deviceId, m.name, m.vendor, m.productName,
            m.productCode, m.fwVersion, m.serial) == \
        ("127.0.0.2", MAC, 317, 0, "line 4", "Turck", "TBEN-L5-8IOL", "TBEN-L5-8IOL", "3.1.4",
         "unknown")
    assert found == ["127.0.0.2"]


def test_two_masters_by_broadcast(base, udp_master, found):
    udp_master("127.0.0.2")
    udp_master("127.0.0.3", mac="00:07:46:00:00:03")
    masters = base.discover()
    assert sorted(m.mac for m in masters) == ["00:07:46:00:00:03", MAC]


def test_addressed_discovery(base, udp_master, found):
    fake = udp_master("127.0.0.2")
    master = base.discover("127.0.0.2", {"mac": MAC})
    how, request, _ = fake.requests[0]
    assert how == "direct" and len(request) == 255
    assert request[:7] == H("5E 13 06 03 04 01 0C") and request[20:26] == H("00 07 46 0A 1B 2C")
    assert request[141] == 45 and request[142:148] == H("00 01 00 00 00 6C")
    assert request[7:20] == bytes(13) and request[26:141] == bytes(115)
    assert request[148:] == bytes(107)
    assert master.mac == MAC and master.address == "127.0.0.2"


@pytest.mark.parametrize("call", [
    lambda base, address: base.discover(address, {"mac": MAC}),
    lambda base, address: base.discoverUdp(address, mac=MAC),
], ids=["discover", "discoverUdp"])
def test_the_address_is_taken_once_where_it_enters(base, udp_master, found, call):
    # a text whose own code (its hash, comparison, text form) closes the
    # driver: the discovery works on its own copy, made before the closed
    # driver's check, and the caller's text runs nothing
    fake = udp_master("127.0.0.2")
    address = TurningText("127.0.0.2", closing(base))
    master = call(base, address)
    assert not address.act.ran and base._active
    assert master.mac == MAC and fake.requests[0][0] == "direct"


def test_addressed_discovery_takes_only_answers_echoing_its_id(base, udp_master, found):
    fake = udp_master("127.0.0.2")
    fake.rid = 44
    assert base.discover("127.0.0.2", {"mac": MAC}) == []
    assert fake.requests and found == []


def test_the_callers_options_are_not_changed(base, udp_master, found):
    udp_master("127.0.0.2")
    options = {"mac": MAC}
    base.discover("127.0.0.2", options)
    assert options == {"mac": MAC}


def test_the_mac_address_from_the_host(base, udp_master, found, monkeypatch):
    fake = udp_master("127.0.0.2")
    asked = []
    monkeypatch.setattr(KB.HttpBaseDriver, "_getMac",
                        staticmethod(lambda addr: asked.append(addr) or MAC))
    assert base.discoverUdp("127.0.0.2").mac == MAC
    assert asked == ["127.0.0.2"] and fake.requests[0][1][20:26] == H("00 07 46 0A 1B 2C")
    monkeypatch.setattr(KB.HttpBaseDriver, "_getMac", staticmethod(lambda addr: None))
    assert base.discoverUdp("127.0.0.2") == []
    assert len(fake.requests) == 1


@pytest.mark.parametrize("address, options", [
    ("master-1", None), ("master-1", {"mac": MAC}), ("300.1.1.1", {"mac": MAC}),
])
def test_no_ip_address_sends_nothing(base, udp_master, found, address, options):
    fake = udp_master("127.0.0.2")
    assert base.discoverUdp(address, options, mac=MAC if options else None) == []
    assert fake.requests == []


def test_no_address_check_goes_to_the_mac_look_up(base, monkeypatch):
    asked = []
    monkeypatch.setattr(KB.HttpBaseDriver, "_getMac",
                        staticmethod(lambda addr: asked.append(addr) or None))
    assert base.discoverUdp("master-1", {"addrCheck": False}) == []
    assert asked == ["master-1"]


def test_a_mac_without_address_is_ignored(base, udp_master, found):
    fake = udp_master("127.0.0.2")
    base.discover(None, {"mac": MAC})
    assert len(fake.requests[0][1]) == 178


@pytest.mark.parametrize("mac, error", [("00:07:46:0a:1b:zz", "non-hexadecimal"),
                                        ("00:07:46:0a:1b", "6 expected")])
def test_a_mac_that_is_no_mac(base, mac, error):
    with pytest.raises(ValueError, match=error):
        base.discover("127.0.0.2", {"mac": mac})


@pytest.mark.parametrize("raw", [
    answer_datagram("127.0.0.2", MAC, "P", "N", 0) + b"\x00",
    answer_datagram("127.0.0.2", MAC, "P", "N", 0)[:255],
    H("5E 13 06 03 02") + answer_datagram("127.0.0.2", MAC, "P", "N", 0)[5:],
])
def test_answers_that_are_no_answer_give_no_record(base, udp_master, found, raw):
    fake = udp_master("127.0.0.2")
    fake.raw = raw
    assert base.discover() == []
    assert fake.requests and found == []


def test_a_master_whose_information_cannot_be_read_is_listed(base, udp_master, monkeypatch):
    udp_master("127.0.0.2")
    monkeypatch.setattr(base, "_tryGetMasterInfo",
                        lambda ip: (None, "Error: failed to read master (refused)"))
    [m] = base.discover()
    assert m.fwVersion == "Error: failed to read master (refused)"


def test_decode_discover():
    data = bytearray(answer_datagram("192.168.1.10", MAC, "x" * 97, "", 7))
    assert T._decodeDiscover(bytes(data)) == ("192.168.1.10", MAC, "x" * 97, "", 7)
    data[44:47] = b"AB\x00"
    data[148:150] = "é".encode()
    assert T._decodeDiscover(bytes(data))[2:4] == ("AB", "é")
    for bad, head in [(bytes(data[:255]), "Invalid data length: "),
                      (b"\x00" + bytes(data[1:]), "Invalid data: ")]:
        with pytest.raises(Brandolt.RequestException) as e:
            T._decodeDiscover(bad)
        assert str(e.value) == head + repr(bad)


def test_process_discover_data(base, found):
    data = answer_datagram("127.0.0.5", MAC, "P", "N", 45)
    record = ("00:07:46:0a:1b:2c", "3.1.4", 317, 0, "N", "Turck", "P", "P", None)
    assert base._processDiscoverData(data, "127.0.0.9") == record
    assert base._processDiscoverData(data, "127.0.0.9", {"rid": 45}) == record
    assert base._processDiscoverData(data, "127.0.0.9", {"rid": 44}) is None
    assert base._processDiscoverData(data, "127.0.0.9", {"rid": None}) == record
    assert base._processDiscoverData(b"short", "127.0.0.9") is None
    assert found == ["127.0.0.5"] * 3


def test_discover_http_sweeps_for_the_turck_prefix(base, monkeypatch):
    calls = []

    def sweep(self, address=None, options=None, match=None, macStart=None):
        calls.append((address, options, match, macStart))
        return []

    monkeypatch.setattr(KB.HttpBaseDriver, "discover", sweep)
    assert base.discoverHttp("127.0.0.2", {"a": 1}, "m") == []
    assert calls == [("127.0.0.2", {"a": 1}, "m", "00:07:46:")]


@pytest.mark.parametrize("entry", [A, [{"addr": A, "netmask": "/30"}]],
                         ids=["an address", "a sweep by MAC address"])
def test_the_http_discovery_asks_the_master_through_the_driver_it_makes(base, turck, monkeypatch,
                                                                       entry):
    """discoverHttp asks a host (by its address, or the one of a swept
    network whose MAC address has the Turck prefix) through a master
    driver it makes, whose exchanges take the base driver's link: the
    discovery holds no lock of the driver over them, and the master is
    found at once. A discovery that holds the driver's lock for the whole
    sweep has each exchange of the master driver wait out the link's bound
    (60 s) for it, and finds nothing."""
    turck()
    Lan({A: MAC}).install(monkeypatch)
    held = []   # whether the driver's link was held when the master was asked

    def asked(address, stat=None, noLock=False):
        held.append(base._threadLock.locked())
        return T.getMasterInfo(base, address, stat, noLock)

    monkeypatch.setattr(base, "getMasterInfo", asked)
    found = base.discoverHttp(entry)
    records = found if isinstance(found, list) else [found]
    assert [(r.address, r.vendorId, r.vendor) for r in records] == [(A, 310, "Turck")]
    assert held == [False]
