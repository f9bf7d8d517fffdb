"""IoddBaseDriver: registration and closing of a concrete base driver, its
identity and text form, the abstract operations, the master-address registry,
the discovered-master record, the null master, statistics access and the
address helpers."""

import gc
import sys
from types import SimpleNamespace

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from fakes.base_driver import base_class, iodd_base_class
from fakes.journal import Journal
from fakes.master_driver import FakeMasterDriver

B = K.IoddBaseDriver

INVALID = '{\n    "IoddBaseDriver": "invalid"\n}'


@pytest.fixture
def unraisable(monkeypatch):
    """Errors Python could only report as unraisable (from __del__)."""
    caught = []
    monkeypatch.setattr(sys, "unraisablehook", caught.append)
    return caught


# ---------------------------------------------------------------------------
# Registration, refusal, closing
# ---------------------------------------------------------------------------
def test_subclass_registers_refuses_a_second_and_closes(driver_registry, frontend, unraisable):
    cls = iodd_base_class("Fake-IP")
    drv = cls()
    assert drv.isValid() is True
    assert driver_registry.getBaseDriver(cls) is drv

    with pytest.raises(Brandolt.DriverException) as refused:
        cls()
    assert str(refused.value) == "Fake-IP already active."
    # The refused object is collected without closing the registered driver
    # and without an error from its finaliser.
    gc.collect()
    assert driver_registry.getBaseDriver(cls) is drv and drv.isValid()
    assert unraisable == []

    drv.close()
    assert drv.isValid() is False
    assert not driver_registry.checkBaseDriverActive(cls)
    assert repr(drv) == INVALID
    assert frontend._logger.lines() == ['DEBUG: Opened base driver "Fake-IP".',
                                        'DEBUG: Closed base driver "Fake-IP".']
    # The class can be opened again once closed.
    again = cls()
    assert driver_registry.getBaseDriver(cls) is again


def test_closing_a_stale_driver_leaves_the_active_one_alone(driver_registry):
    cls = iodd_base_class("Fake-IP")
    old = cls()
    old.close()
    new = cls()
    old.close()  # a second close of the old object
    assert driver_registry.getBaseDriver(cls) is new and new.isValid()

    # An object of the class that was never registered, yet marked active.
    stray = cls.__new__(cls)
    B.__init__(stray)
    stray._active = True
    stray.close()
    assert stray.isValid() is False
    assert driver_registry.getBaseDriver(cls) is new and new.isValid()


def test_close_takes_connected_masters_down_with_force(driver_registry):
    cls = iodd_base_class("Fake-IP")
    drv = cls()
    journal = Journal()
    master = FakeMasterDriver(journal=journal, address="10.0.0.7", baseType=base_class("X"))
    master.registry = driver_registry
    master.getBaseDriverType = lambda: cls
    driver_registry.addMasterDriver("10.0.0.7", master)
    master.connect()

    drv.close()
    assert journal.of("master.disconnect") == [("master.disconnect", "10.0.0.7", None, True, True)]
    assert driver_registry.getMasterAddresses() == []
    assert not driver_registry.checkBaseDriverActive(cls)


@pytest.mark.parametrize("active, closes", [(True, 1), (False, 0)])
def test_destruction_closes_only_an_active_driver(active, closes):
    closed = []

    class Tracked(B):
        def close(self):
            closed.append(self)

    drv = Tracked()
    drv._active = active
    del drv
    gc.collect()
    assert len(closed) == closes


# ---------------------------------------------------------------------------
# Identity and text form
# ---------------------------------------------------------------------------
def test_driver_info_and_text_form_of_an_active_driver(driver_registry):
    drv = iodd_base_class("Fäke-IP")()
    assert list(drv.getDriverInfo().items()) == [
        ("name", "Fäke-IP"), ("version", "1.2.3"), ("build", "build 7"), ("date", "2024-01-31")]
    assert drv.getDriverVersion() == "1.2.3"
    assert repr(drv) == (
        '{\n'
        '    "IoddBaseDriver": {\n'
        '        "libaryName": "Fäke-IP",\n'
        '        "driverInfo": {\n'
        '            "name": "Fäke-IP",\n'
        '            "version": "1.2.3",\n'
        '            "build": "build 7",\n'
        '            "date": "2024-01-31"\n'
        '        }\n'
        '    }\n'
        '}')


@pytest.mark.parametrize("call", [B.getDriverInfo, B.getDriverVersion, repr])
def test_missing_version_record_is_an_error(driver_registry, call):
    drv = iodd_base_class("Bare", version=None)()
    with pytest.raises(RuntimeError, match="^No info for driver: Bare$"):
        call(drv)


def test_a_constructed_driver_is_not_active_nor_registered(driver_registry):
    drv = B(None, None, 1)
    assert (drv.isValid(), drv.portNumbering, drv.debugEventTimer) == (False, 1, 0)
    assert (drv._version, drv._build, drv._datum) == (None, None, None)
    assert repr(drv) == INVALID
    assert list(driver_registry.getBaseDrivers()) == []


@pytest.mark.parametrize("call", [
    lambda d: d.getMaster("10.0.0.1"),
    lambda d: d.discover(),
    lambda d: d.discoveryBlink("10.0.0.1"),
    lambda d: B.driverName(),
    lambda d: B.getMasterDriverType(),
    lambda d: B.exist(),
])
def test_abstract_operations(call):
    with pytest.raises(Brandolt.NotImplementedAbstract, match="Abstract not implemented"):
        call(B())


def test_connect_is_get_master_with_connect(driver_registry):
    drv = iodd_base_class()()
    assert drv.connect("10.0.0.1") == ("master", "10.0.0.1")
    drv.connect("10.0.0.2", {"timeout": 1})
    assert drv.calls == [("getMaster", "10.0.0.1", None, True),
                         ("getMaster", "10.0.0.2", {"timeout": 1}, True)]


# ---------------------------------------------------------------------------
# Master-address registry
# ---------------------------------------------------------------------------
def test_master_address_registry(driver_registry):
    tmg = iodd_base_class("TMG-IP")()
    ifm = iodd_base_class("IFM-IP")()
    tmg._registerMasterIp("10.0.0.1")
    tmg._registerMasterIp("10.0.0.1")
    tmg._registerMasterIp("10.0.0.2")
    ifm._registerMasterIp("10.0.0.2")
    assert B._masterIps == {"TMG-IP": ["10.0.0.1", "10.0.0.2"], "IFM-IP": ["10.0.0.2"]}

    assert B._hasMasterIp("10.0.0.1") is True
    assert B._hasMasterIp("10.0.0.1", "TMG-IP") is False  # only the ignored driver has it
    assert B._hasMasterIp("10.0.0.2", "TMG-IP") is True   # the other driver has it too
    assert B._hasMasterIp("10.0.0.9") is False

    tmg.close()  # closing keeps what the driver identified
    assert B._hasMasterIp("10.0.0.1") is True
    B.clearMasterIps()
    assert B._masterIps == {} and B._hasMasterIp("10.0.0.1") is False


# ---------------------------------------------------------------------------
# Discovery records and addresses
# ---------------------------------------------------------------------------
class FakeBridge:
    """Stands in for IoddMasterBridge: keeps the values it is made with."""

    def __init__(self, *values):
        self.values = values
        self.address = values[1]


def test_gen_master_bridge_passes_thirteen_values_in_order(monkeypatch, driver_registry):
    monkeypatch.setattr(K, "IoddMasterBridge", FakeBridge)
    drv = iodd_base_class()()
    fields = ("10.0.0.1", "00:02:01:aa:bb:cc", 888, 0x1234, "station", "Vendor", "Product",
              "P-1", "1.0", "SN1")
    assert drv._genMasterBridge(*fields).values == (drv, *fields, None, None)
    assert drv._genMasterBridge(*fields, "spec", "drv").values[-2:] == ("spec", "drv")


@pytest.mark.parametrize("target, address", [
    ("COM3", "COM3"),
    (FakeBridge(None, "10.0.0.4"), "10.0.0.4"),
    (None, None),
    (42, None),
])
def test_target_to_address(monkeypatch, target, address):
    monkeypatch.setattr(K, "IoddMasterBridge", FakeBridge)
    assert B._targetToAddress(target) == address


@pytest.mark.parametrize("addr, result", [
    ("192.168.1.10", True),
    ("fe80::1%eth0", True),
    ("COM3", False),
    ("", False),
    (None, False),
    ("192.168.001.010", False),
    (object(), False),
])
def test_is_ip_address(addr, result):
    assert B.isIpAddress(addr) is result


@pytest.mark.parametrize("vendors, vid, default, name", [
    ({888: "Acme"}, 888, "", "Acme"),
    ({888: "Acme"}, 12345, "", "vid 12345"),
    ({888: "Acme"}, 12345, "Other", "Other"),
    ({888: ""}, 888, "", "vid 888"),
    ({}, 888, "", "vid 888"),
    ({"0x378": "Acme"}, "0x378", "", "Acme"),
])
def test_vendor_name_of_a_vendor_id(monkeypatch, vendors, vid, default, name):
    loads = []
    monkeypatch.setattr(K.IoddMasterDriver, "_readVendorList",
                        staticmethod(lambda: loads.append(1)), raising=False)
    monkeypatch.setattr(K.IoddMasterDriver, "_vendors", vendors)
    assert B._vidToStr(vid, default) == name
    assert loads == [1]


def test_null_master_is_made_once(monkeypatch):
    made = []

    class NullMaster:
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(K, "BaseMaster", NullMaster)
    monkeypatch.setattr(B, "_basemaster", None)
    first = B.getBaseMaster()
    assert B.getBaseMaster() is first and made == [first]


@pytest.mark.parametrize("port, call", [
    (None, ("getMasterStatistics", "10.0.0.1")),
    (3, ("getDevStatistics", 3, "10.0.0.1")),
])
def test_statistics_of_a_master_or_port(monkeypatch, driver_registry, port, call):
    asked = []
    stat = SimpleNamespace(
        getMasterStatistics=lambda drv, address: asked.append((drv, "getMasterStatistics", address)),
        getDevStatistics=lambda drv, p, address: asked.append((drv, "getDevStatistics", p, address)))
    monkeypatch.setattr(B, "globalStat", stat)
    drv = iodd_base_class()()
    drv._getStat("10.0.0.1", port)
    assert asked == [(drv, *call)]
