"""The USB serial base driver: one driver per class, the filters of the port
enumeration, the master records it makes, the options each master is probed
with, the master drivers it makes and finds again, and the USB master name
table. The enumeration is substituted; masters are either probed through a
substituted ``_getMasterInfo`` or are fake masters on pseudo-terminals."""

import os
import threading

import pytest
import serial

from fakes.base_driver import FakeBaseDriver
from fakes.master_driver import FakeMasterDriver
from fakes.usb_vendor import IDENTIFY, UsbVendorBase, UsbVendorMaster, port_record
from peers.usb_master import IDENTITY
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "openpty") or not os.path.isdir("/proc/self/fd"),
                       reason="pseudo-terminals and /proc needed"),
    pytest.mark.usefixtures("usb"),
]

INFO = {"Vendor ID": 7, "Device ID": 9, "Vendor Name": "V", "Product Name": "P",
        "Product Code": "C", "Firmware Version": "F"}
FAST = {"timeout": 0.05}

# device, USB vendor ID, product ID, serial number
LISTED = [
    ("/dev/ttyACM0", 0x2843, 0x0101, "A1"),
    ("/dev/ttyACM1", 0x2843, 0x0300, "A2"),
    ("/dev/ttyUSB0", 0x2630, 0x1060, "B1"),
    ("/dev/ttyUSB1", 0x2630, 0x1061, "B2"),
    ("/dev/ttyUSB2", 0x0403, 0x6001, "C1"),
    ("/dev/ttyS0", None, None, None),
]


@pytest.fixture
def listed(ports):
    ports.extend(port_record(d, v, p, s) for d, v, p, s in LISTED)
    return ports


class Probes(list):
    """(address, options, noLock) of each master asked, in order; the answer
    to an address is ``answers[address]`` (default: (INFO, "drv " +
    address)), an exception there is raised."""

    def __init__(self):
        super().__init__()
        self.answers = {}

    def __call__(self, address, options=None, noLock=False):
        self.append((address, options, noLock))
        answer = self.answers.get(address, (INFO, "drv " + address))
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def probed(base, monkeypatch):
    """The masters the discovery asks, through a substituted
    ``_getMasterInfo`` (``Probes``)."""
    probes = Probes()
    monkeypatch.setattr(base, "_getMasterInfo", probes)
    return probes


def devices(found):
    return [bridge.address for bridge in found]


def test_one_driver_per_class(base):
    refused = UsbVendorBase.__new__(UsbVendorBase)
    with pytest.raises(Brandolt.DriverException, match="^TEST-USB already active.$"):
        refused.__init__()
    assert refused._active is False and base._active is True
    assert K.SerialBaseDriver.exist() == (True, False, None, None)


@pytest.mark.parametrize("usbvid, usbpid, match, found", [
    ((0x2843,), 0, None, ["/dev/ttyACM0", "/dev/ttyACM1"]),
    ((0x2630,), 0x1060, None, ["/dev/ttyUSB0"]),
    ((0, -0x2843, -0x2630), 0, None, ["/dev/ttyUSB2"]),
    ((0x2843, -0x2843), 0, None, []),
    ((0,), 0, {"usbpid": 0x1061, "serial": "B2"}, ["/dev/ttyUSB1"]),
    ((0,), 0x1060, {"usbpid": 0x1061}, ["/dev/ttyUSB0"]),   # the argument wins
    ((0,), 0, {"serial": "A2"}, ["/dev/ttyACM1"]),
    ((0,), 0, {"serial": "none such"}, []),
])
def test_filters(base, listed, probed, usbvid, usbpid, match, found):
    result = base._getSerialMasters(usbvid, usbpid, match=match)
    assert devices(result) == found == [address for address, _, _ in probed]


@pytest.mark.parametrize("address, options, found", [
    ("/DEV/TTYusb0", None, "/dev/ttyUSB0"),        # letter case does not count
    ("/dev/ttyUSB9", None, []),
    ("/dev/ttyS0", None, []),                      # not a USB port
    ("192.168.0.5", None, []),                     # an IP address: nothing listed
    ("192.168.0.5", {"addrCheck": False}, []),     # looked for, not found
])
def test_an_address_finds_its_own_record(base, listed, probed, monkeypatch, address, options,
                                          found):
    listings = []
    comports = serial.tools.list_ports.comports
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda: listings.append(1) or comports())
    result = base._getSerialMasters((0,), 0, address, options)
    if found:
        assert isinstance(result, K.IoddMasterBridge) and result.address == found
    else:
        assert result == []
    assert listings == ([] if options is None and address.startswith("192") else [1])


def test_a_record_holds_the_masters_information_and_its_ports_usb_facts(base, listed, probed,
                                                                        stats):
    (bridge,) = base._getSerialMasters((0x2630,), 0x1060)
    assert (bridge.address, bridge.mac, bridge.vendorId, bridge.deviceId, bridge.name,
            bridge.vendor, bridge.productName, bridge.productCode, bridge.fwVersion,
            bridge.serial, bridge.special, bridge._master) == \
        ("/dev/ttyUSB0", None, 7, 9, "ttyUSB0", "V", "P", "C", "F", "B1",
         {"USB VID": 0x2630, "USB PID": 0x1060, "USB Manufacturer": "TMG"},
         "drv /dev/ttyUSB0")
    assert stats.getMasterStatistics(base, "/dev/ttyUSB0").discoveryAllDuration.count == 1


@pytest.mark.parametrize("info, expected", [
    # no information from the master: the USB descriptors stand in
    ({}, (0x2630, 0x1060, "TMG", "IO-Link USB", "USB Master", None)),
    # information without some keys: those read as None
    ({"Vendor ID": 5, "Product Name": "P"}, (5, None, None, "P", None, None)),
    ({"Product Code": "C"}, (0x2630, 0x1060, None, None, "C", None)),
])
def test_what_the_master_does_not_tell_the_record_leaves_open(base, listed, probed, info,
                                                              expected):
    probed.answers["/dev/ttyUSB0"] = (info, None)
    (bridge,) = base._getSerialMasters((0x2630,), 0x1060)
    assert (bridge.vendorId, bridge.deviceId, bridge.vendor, bridge.productName,
            bridge.productCode, bridge.fwVersion) == expected


def test_a_port_without_manufacturer_has_an_empty_one(base, ports, probed):
    ports.append(port_record("/dev/ttyACM0", manufacturer=None))
    probed.answers["/dev/ttyACM0"] = ({}, None)
    (bridge,) = base._getSerialMasters((0x2843,), 0)
    assert bridge.vendor == "" and bridge.special["USB Manufacturer"] == ""


@pytest.mark.parametrize("options", [None, {"addrCheck": True, "timeout": 1.0}])
def test_each_master_is_probed_with_its_own_options(base, listed, probed, options):
    before = None if options is None else dict(options)
    base._getSerialMasters((0x2843,), 0, options=options)
    assert options == before
    (a0, o0, _), (a1, o1, _) = probed
    assert o0 is not o1 and o0 is not options
    assert o0 == {**(options or {}), "serial": "A1",
                  "special": {"USB VID": 0x2843, "USB PID": 0x0101, "USB Manufacturer": "TMG"}}
    assert (o1["serial"], o1["special"]["USB PID"]) == ("A2", 0x0300)


def test_known_information_for_an_address_opens_nothing(base, listed, probed):
    bridge = base._getSerialMasters((0,), 0, "/dev/ttyACM1", None, None, INFO)
    assert probed == [] and bridge._master is None
    assert (bridge.vendor, bridge.productCode, bridge.fwVersion, bridge.serial) == \
        ("V", "C", "F", "A2")


def test_masters_that_cannot_be_opened_or_tell_nothing_are_left_out(base, listed, probed):
    probed.answers["/dev/ttyACM0"] = Brandolt.CouldNotOpenMasterException("busy")
    probed.answers["/dev/ttyUSB0"] = (None, None)
    assert devices(base._getSerialMasters((0,), 0)) == \
        ["/dev/ttyACM1", "/dev/ttyUSB1", "/dev/ttyUSB2"]


def test_other_errors_end_the_discovery_and_release_the_lock(base, listed, probed):
    probed.answers["/dev/ttyACM1"] = RuntimeError("broken")
    with pytest.raises(RuntimeError, match="broken"):
        base._getSerialMasters((0,), 0)
    assert not base._threadLock.locked()


# ---------------------------------------------------------------------------
# Master drivers: made, asked, converted failures.
# ---------------------------------------------------------------------------
class Failing:
    """A master class whose construction raises ``error``."""

    def __init__(self, error):
        self.error = error

    def __call__(self, *args):
        raise self.error


@pytest.mark.parametrize("error, converted", [
    (Brandolt.DriverException("no"), True),
    (Brandolt.CouldNotOpenMasterException("busy"), False),
    (serial.SerialTimeoutException("late"), True),
    (serial.SerialException("other"), False),
    (ValueError("bad"), False),
])
def test_get_master_reports_masters_that_cannot_be_opened(base, monkeypatch, error, converted):
    monkeypatch.setattr(base, "getMasterDriverType", lambda: Failing(error))
    with pytest.raises(Exception) as failed:
        base.getMaster("/dev/ttyACM0")
    if converted:
        assert type(failed.value) is Brandolt.CouldNotOpenMasterException
        assert str(failed.value) == str(error) and failed.value.__context__ is error
    else:
        assert failed.value is error


def test_an_error_of_the_master_class_lookup_passes_unchanged(base, monkeypatch):
    def getMasterDriverType():
        raise Brandolt.DriverException("no class")

    monkeypatch.setattr(base, "getMasterDriverType", getMasterDriverType)
    with pytest.raises(Brandolt.DriverException) as failed:
        base.getMaster("/dev/ttyACM0")
    assert type(failed.value) is Brandolt.DriverException


def test_discovery_makes_a_master_driver_and_asks_it_again_later(base, peers, ports, registry):
    peer = peers()
    ports.append(port_record(peer.path, serial_number="S9"))
    (bridge,) = base.discover()
    master = bridge._master
    assert type(master) is UsbVendorMaster and registry.getMasterDriver(peer.path) is master
    assert not master.connected() and master.handle is None
    assert (bridge.vendorId, bridge.deviceId, bridge.vendor, bridge.productCode, bridge.serial) \
        == (IDENTITY["vendorId"], IDENTITY["deviceId"], "Test Vendor", "TUM-1", "S9")
    assert master._masterInfo["Serial Number"] == "S9"

    peer.requests.clear()
    (again,) = base.discover()
    assert again._master is master and peer.commands() == [IDENTIFY]
    assert not master.connected() and not registry.checkActiveMasterDriver(peer.path)
    assert base.getMasterInfo(peer.path)["Product Name"] == "Test USB Master"


@pytest.mark.parametrize("target", [lambda found: found, lambda found: found.address],
                         ids=["the record", "its address"])
def test_get_master_of_a_discovered_master_is_the_discovery_s_driver_set_up_anew(
        base, peers, ports, registry, target):
    peer = peers()
    ports.append(port_record(peer.path))
    (bridge,) = base.discover()
    found = bridge._master
    peer.requests.clear()
    options = {"timeout": 0.7, "receiveRetries": 4, "eventCheckPeriod": 0,
               "eventCollectionSize": 3, "checkDevSetPortRepeats": 2}
    master = base.getMaster(target(bridge), options, True)
    # the same driver, with the options a new one takes, connected as asked
    assert master is found and registry.getMasterDriver(peer.path) is master
    assert (master._timeout, master._recvRetries, master._eventCheckPeriod,
            master._eventCollectionSizes, master._checkDevSetPortRepeats) == (0.7, 4, 0, 3, 2)
    assert master.connected() and registry.getActiveMasterDriver(peer.path) is master
    assert master.handle.timeout == 0.7
    # a connected master is in use: a second driver for it is still refused
    with pytest.raises(Brandolt.CouldNotOpenMasterException,
                       match='^TEST-USB master already active for "%s"$' % peer.path):
        base.getMaster(target(bridge))
    assert registry.getMasterDriver(peer.path) is master and master.connected()
    master.disconnect()


def test_get_master_leaves_the_master_of_another_base_driver_alone(base, ports, registry):
    FakeBaseDriver(registry)
    other = FakeMasterDriver(registry, address="/dev/ttyACM0")
    ports.append(port_record("/dev/ttyACM0"))
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match="already active for"):
        base.getMaster("/dev/ttyACM0")
    assert registry.getMasterDriver("/dev/ttyACM0") is other and other.calls == []


def run_briefly(call, seconds=5.0):
    """call() on a thread of its own, waited for at most ``seconds``."""
    result = []
    worker = threading.Thread(target=lambda: result.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "still waiting"
    return result[0]


@pytest.mark.parametrize("serial_number", ["S9", None])
def test_a_connected_master_is_asked_over_its_open_port(base, peers, ports, serial_number):
    peer = peers()
    ports.append(port_record(peer.path, serial_number=serial_number))
    master = base.getMaster(peer.path)
    master.connect()
    peer.requests.clear()
    (bridge,) = run_briefly(base.discover)
    assert bridge._master is master and master.connected()
    assert peer.commands() == [IDENTIFY]
    assert bridge.serial == serial_number


def test_a_master_of_another_base_driver_is_left_out(base, ports, registry):
    FakeBaseDriver(registry)
    other = FakeMasterDriver(registry, address="/dev/ttyACM0")
    ports.append(port_record("/dev/ttyACM0"))
    assert base._getMasterInfo("/dev/ttyACM0") == (None, None)
    assert base.discover() == [] and other.calls == []


def test_silent_masters_are_left_out_and_their_ports_closed(base, peers, ports, registry,
                                                            serial_ports, pauses):
    silent, answering, known = peers(identify="silent"), peers(), peers()
    ports.extend(port_record(p.path) for p in (silent, answering, known))
    # a master known from before that has gone silent since
    base.discover(known.path, dict(FAST))
    known.identify = "silent"
    found = base.discover(None, dict(FAST))
    assert devices(found) == [answering.path]
    assert not registry.checkMasterDriver(silent.path)
    assert registry.getMasterDriver(known.path).handle is None
    assert not any(port.is_open for port in serial_ports)


# ---------------------------------------------------------------------------
# The USB master name table.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("vid, pid, pair", [
    (0x2843, 0x0100, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0100")),
    (0x2843, 0x02FF, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x02FF")),
    (0x2843, 0x0707, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0707")),
    (0x2843, 0x0300, ("Unknown TMG USB master", "vid 0x2843, pid 0x0300")),
    (0x2843, 0x00FF, ("Unknown TMG USB master", "vid 0x2843, pid 0x00FF")),
    (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (0x2630, 0x1061, ("Unknown ifm USB master", "vid 0x2630, pid 0x1061")),
    (0x0403, 0x6001, ("Unknown USB master", "vid 0x0403, pid 0x6001")),
    (0x1, 0x2, ("Unknown USB master", "vid 0x0001, pid 0x0002")),
])
def test_usb_master_names(vid, pid, pair):
    assert K.SerialBaseDriver._usbToNameCode(vid, pid) == pair
