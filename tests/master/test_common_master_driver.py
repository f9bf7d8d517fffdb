"""The common base of the vendor masters: its construction, the device scan
over the activated ports, the record of the master from a discovery and the
table of known masters."""

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.base_driver import FakeBaseDriver
from fakes.master_driver import ScanMaster, page1

C = K.CommonMasterDriver

IDENT = {"vendorName": "ACME", "productName": "Sensor X", "firmwareRevision": "1.4"}


@pytest.fixture
def vendors(monkeypatch):
    """A loaded vendor ID table of the given entries (the loading itself
    does nothing)."""
    def install(table):
        monkeypatch.setattr(K.IoddMasterDriver, "_readVendorList", staticmethod(lambda: None))
        monkeypatch.setattr(K.IoddMasterDriver, "_vendors", dict(table))
    return install


# ---------------------------------------------------------------------------
# Construction.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("options, repeats", [
    ({}, 21),
    ({"checkDevSetPortRepeats": "5"}, 5),
    ({"checkDevSetPortRepeats": 7.9}, 7),
    ({"checkDevSetPortRepeats": -3}, 0),
    ({"checkDevSetPortRepeats": 0}, 0),
    ({"checkDevSetPortRepeats": 1, "eventCollectionSize": 3}, 1),
])
def test_construction(options, repeats):
    m = ScanMaster(numPorts=3, options=options, address="10.0.0.7")
    assert m._checkDevSetPortRepeats == repeats and type(m._checkDevSetPortRepeats) is int
    assert (m.numPorts, m._inspLevels, m._portModes, m._dioModes) == (3, [None] * 3, [], [])
    assert (m._portsActivated, m._status) == ([False] * 3, [0] * 3)
    assert m._pdByteLenSupport is False and m._pdStreamEnd is False
    # the master's own state comes from the base constructor
    assert m.address == "10.0.0.7" and m._connected is False and m._threadLock is not None
    assert m._eventCollectionSizes == options.get("eventCollectionSize", 10)


def test_construction_with_options_none_has_the_defaults():
    m = C(FakeBaseDriver(), "10.0.0.8", None, False, 4)
    assert (m._checkDevSetPortRepeats, m._eventCollectionSizes) == (21, 10)


def test_per_port_lists_are_not_shared():
    a, b = ScanMaster(numPorts=2, address="10.0.0.1"), ScanMaster(numPorts=2, address="10.0.0.2")
    a._portsActivated[0] = True
    a._status[1] = 5
    assert b._portsActivated == [False, False] and b._status == [0, 0]


@pytest.mark.parametrize("options, error, text", [
    ([], TypeError, r"^options \[\] is not a dictionary$"),  # options must be a mapping
    ({"checkDevSetPortRepeats": "many"}, ValueError,
     "^checkDevSetPortRepeats 'many' is not an integer$"),
    ({"checkDevSetPortRepeats": None}, TypeError,
     "^checkDevSetPortRepeats None is not an integer$"),
])
def test_construction_refuses_bad_options(options, error, text):
    with pytest.raises(error, match=text):
        C(FakeBaseDriver(), "10.0.0.8", options, False, 4)


def test_construction_arguments_by_name():
    m = C(baseDrv=FakeBaseDriver(), address="10.0.0.9", options={}, connect=False, numPorts=2)
    assert m.numPorts == 2 and m.address == "10.0.0.9"
    with pytest.raises(TypeError):
        C(FakeBaseDriver(), "10.0.0.9", {}, False)      # numPorts is required


# ---------------------------------------------------------------------------
# Device scan.
# ---------------------------------------------------------------------------
def test_scan_of_a_four_port_master(frontend, journal):
    devices = {1: (page1(310, 0x0501), IDENT), 3: (page1(26, 777), {"vendorName": "Other"})}
    m = ScanMaster(numPorts=4, devices=devices, journal=journal)
    found = m.getDevices()
    assert found == [
        (m, "192.168.0.30", 1, "AL1350", "AL1350", IDENT, devices[1][0]),
        (m, "192.168.0.30", 3, "AL1350", "AL1350", {"vendorName": "Other"}, devices[3][0]),
    ]
    assert all(type(record) is tuple and record[0] is m for record in found)
    assert list(journal) == [
        ("_activatePorts", None, {}),
        ("debug", "192.168.0.30: read device infos"),
        ("readPage1", 0, True),
        ("warning", "192.168.0.30 port 0: failed to read device."),
        ("readPage1", 1, True),
        ("getDeviceInfo", 1, range(16, 25)),
        ("debug", "192.168.0.30 port 1: device found: ACME Sensor X (1.4)"),
        ("readPage1", 2, True),
        ("warning", "192.168.0.30 port 2: failed to read device."),
        ("readPage1", 3, True),
        ("getDeviceInfo", 3, range(16, 25)),
        ("debug", "192.168.0.30 port 3: device found: Other 777 (None)"),
    ]


@pytest.mark.parametrize("vid, did, name, code", [
    (26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"),
    (1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"),
    (888, 5329989, "BNI PNT-509-105-Z033", "BNI007M"),
    (1, 2, "Vendor One, did 2", ""),                      # known vendor, unknown master
    (26, 4, "vid 26, did 4", ""),                         # a vendor the table does not name
])
def test_scan_on_a_tmg_master_names_the_master_by_its_ids(frontend, vendors, vid, did, name,
                                                          code):
    vendors({1: "Vendor One"})
    devices = {0: (page1(310, 5, isdu=False), None), 2: (page1(311, 6, isdu=False), None)}
    info = {"Vendor ID": vid, "Device ID": did, "Product Name": "not used"}
    m = ScanMaster(numPorts=3, devices=devices, name="TMG-USB", masterInfo=info)
    assert [(r[2], r[3], r[4]) for r in m.getDevices()] == [(0, name, code), (2, name, code)]


def test_scan_records_what_identification_answers(frontend, journal):
    devices = {
        0: (page1(310, 9, isdu=False), "never asked"),
        1: (page1(310, 10), {}),          # identification failed: recorded as answered
        2: (page1(310, 11), None),        # no answer at all: recorded as an empty one
    }
    m = ScanMaster(numPorts=3, devices=devices, journal=journal)
    found = m.getDevices(options={"identIndexes": [16, 18]})
    assert [(r[2], r[5]) for r in found] == [(0, {}), (1, {}), (2, {})]
    assert all(type(r[5]) is dict for r in found)
    assert [c for c in journal if c[0] in ("getDeviceInfo", "debug", "warning")] == [
        ("debug", "192.168.0.30: read device infos"),
        ("debug", "192.168.0.30 port 0: device found: 310 9 (None)"),
        ("getDeviceInfo", 1, [16, 18]),
        ("warning", "192.168.0.30 port 1: failed to read device identification information"),
        ("debug", "192.168.0.30 port 1: device found: 310 10 (None)"),
        ("getDeviceInfo", 2, [16, 18]),
        ("warning", "192.168.0.30 port 2: failed to read device identification information"),
        ("debug", "192.168.0.30 port 2: device found: 310 11 (None)"),
    ]


def test_scan_visits_the_ports_activation_returns(frontend, journal):
    devices = {port: (page1(310, port), IDENT) for port in range(4)}
    options = {"activatePorts": "on", "portMode": "iolink"}
    m = ScanMaster(numPorts=4, devices=devices, journal=journal, activated=[3, 0, 2])
    found = m.getDevices(1, [0, 2, 3], options)            # maxNum 1 limits nothing
    assert [r[2] for r in found] == [3, 0, 2]
    assert journal[0] == ("_activatePorts", [0, 2, 3], options)
    assert journal[0][2] is options
    m.activated = []
    assert m.getDevices() == []


def test_a_master_not_connected_is_not_scanned(frontend, journal):
    """Refused as a master that is not connected refuses, before a port is
    activated or read. No port is read, no warning logged, and no answer
    says that no device was found."""
    m = ScanMaster(devices={0: (page1(1, 2), IDENT)}, journal=journal)
    m.connected = lambda: False
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        m.getDevices()
    assert list(journal) == []


def test_scan_without_front_end_fails_before_reading_a_port(journal, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    m = ScanMaster(devices={0: (page1(1, 2), IDENT)}, journal=journal)
    with pytest.raises(Brandolt.DriverException, match=r"^%s: a front end with a logger must"
                       % m.driverName()):
        m.getDevices()
    assert [c[0] for c in journal] == ["_activatePorts"]


def test_scan_passes_errors_on(frontend):
    m = ScanMaster(devices={0: (page1(1, 2), IDENT)}, masterInfo={})
    with pytest.raises(KeyError):
        m.getDevices()                                     # no "Product Name"

    class Failing(ScanMaster):
        def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
            raise Brandolt.CommException("no answer")

    with pytest.raises(Brandolt.CommException):
        Failing(devices={0: (page1(1, 2), IDENT)}, address="10.0.0.3").getDevices()


# ---------------------------------------------------------------------------
# The master's record and the known masters.
# ---------------------------------------------------------------------------
def test_master_record_from_a_discovery_by_address_and_mac():
    base = FakeBaseDriver()
    m = ScanMaster(baseDrv=base, address="10.0.0.4")
    m.mac = "00:02:01:aa:bb:cc"
    assert m.getIoddMasterBridge() == ("bridge", "10.0.0.4")
    assert list(base.calls) == [("discover", "10.0.0.4", {"mac": "00:02:01:aa:bb:cc"}, None)]


@pytest.mark.parametrize("vid, did, pair", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 5328962, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 5329730, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 5329989, ("BNI PNT-509-105-Z033", "BNI007M")),
    (888, 1, ("Balluff, did 1", "")),
    (3, 1, ("vid 3, did 1", "")),
    (26, 5329989, ("SICK, did 5329989", "")),
])
def test_known_masters(vendors, vid, did, pair):
    vendors({888: "Balluff", 26: "SICK", 3: ""})
    assert C._didToNameCode(vid, did) == pair
    assert C._didToNameCode(vid=vid, did=did) == pair
