"""The device record IoddDev: identity, port numbering, page-1 lookups in both
namings, equality and its JSON text form."""
import json

import pytest

from fakes.base_driver import base_class
from fakes.master_driver import FakeMasterDriver
from velmora.base import Brandolt
from velmora.base.Brandolt import IoddDev

PAGE1 = {
    "Vendor ID": 310,
    "Device ID": 1234,
    "IO-Link Version ID": 17,
    "Master Cycle Time": 2.3,
    "Frame Capability": {"IsduSupport": True, "Preoperate": 2},
}


def make(master=None, address="192.168.0.5", port=0, page1=PAGE1, naming="original",
         masterName="M1", prodCode="P1", devIdent=None):
    return IoddDev(master, address, port, masterName, prodCode, devIdent, page1, naming)


def test_repr_is_json_under_iodd_device_key():
    master = FakeMasterDriver(baseType=base_class("TMG-USB"), portNumbering=1)
    dev = IoddDev(master, "COM3", 1, "Mäster", None, {"Serial": "A1"}, PAGE1)
    assert repr(dev) == """{
    "IoddDevice": {
        "vendorId": 310,
        "deviceId": 1234,
        "driver": "TMG-USB",
        "master": {
            "name": "Mäster",
            "productCode": "undefined"
        },
        "port": [
            "COM3",
            2
        ],
        "deviceIdentifier": {
            "Serial": "A1"
        }
    }
}"""


def test_repr_without_master_and_page():
    data = json.loads(repr(make(page1=None)))["IoddDevice"]
    assert data["vendorId"] is None and data["deviceId"] is None
    assert data["driver"] == "undefined"
    assert data["deviceIdentifier"] is None


@pytest.mark.parametrize("master, port, portId", [
    (None, 3, 3),
    (FakeMasterDriver(portNumbering=0), 3, 3),
    (FakeMasterDriver(portNumbering=1), 3, 4),
    (FakeMasterDriver(portNumbering=True), 0, 1),
])
def test_port_id_follows_master_port_numbering(master, port, portId):
    dev = make(master=master, port=port)
    assert dev.portId == portId
    assert dev.port == ("192.168.0.5", portId)


def test_port_numbering_is_read_at_each_access():
    master = FakeMasterDriver(portNumbering=0)
    dev = make(master=master, port=1)
    assert dev.portId == 1
    master.baseDrv.portNumbering = 1
    assert dev.portId == 2


def test_master_without_base_driver_fails_port_id():
    dev = make(master=object(), port=1)
    with pytest.raises(AttributeError):
        dev.portId


@pytest.mark.parametrize("page1", [None, {}])
def test_missing_page_gives_none(page1):
    dev = make(page1=page1)
    assert (dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported) == (None,) * 4
    assert dev._getPage("anything") is None


def test_page_entries():
    dev = make()
    assert (dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported) == \
        (310, 1234, 17, True)
    assert dev.page1 is PAGE1


@pytest.mark.parametrize("frameCapability, expected", [
    ({}, None),
    (None, None),
    ({"IsduSupport": False}, False),
    ({"IsduSupport": True}, True),
])
def test_isdu_supported(frameCapability, expected):
    assert make(page1={"Vendor ID": 1, "Frame Capability": frameCapability}).isduSupported \
        is expected


@pytest.mark.parametrize("page1, read", [
    ({"Device ID": 1}, lambda d: d.vendorId),
    ({"Frame Capability": {"Preoperate": 1}}, lambda d: d.isduSupported),
])
def test_missing_page_key_raises_key_error(page1, read):
    with pytest.raises(KeyError):
        read(make(page1=page1))


def test_matlab_naming_converts_stored_page_but_answers_original_names():
    dev = make(page1=PAGE1, naming="MATLAB")
    assert set(dev.page1) == {"Vendor_ID", "Device_ID", "IO_Link_Version_ID",
                              "Master_Cycle_Time", "Frame_Capability"}
    assert "Vendor ID" in PAGE1  # the caller's dictionary is left alone
    assert (dev.vendorId, dev.deviceId, dev.ioLinkRevision, dev.isduSupported) == \
        (310, 1234, 17, True)
    assert dev._getPage("Vendor_ID") == 310


def test_set_page1_stores_unconverted_keys_on_matlab_record():
    dev = make(page1=None, naming="matlab")
    page = {"Vendor ID": 7, "Device ID": 8}
    assert dev._setPage1(page) is None
    assert dev.page1 is page
    assert (dev.vendorId, dev.deviceId) == (7, 8)


def test_original_naming_does_not_convert_lookups():
    dev = make(page1={"Vendor_ID": 5})
    with pytest.raises(KeyError):
        dev.vendorId


def test_invalid_naming_refused():
    with pytest.raises(Brandolt.QuenlixException, match="Invalid record field naming: Java"):
        make(naming="Java")


@pytest.mark.parametrize("masterName, prodCode, expected", [
    (None, None, ("undefined", "undefined")),
    ("", "", ("", "")),
    ("AL1350", "AL1350-P", ("AL1350", "AL1350-P")),
])
def test_master_name_and_product_code(masterName, prodCode, expected):
    dev = make(masterName=masterName, prodCode=prodCode)
    assert (dev.masterName, dev.masterProductCode) == expected


def test_deprecated_aliases_log_every_read(frontend):
    dev = make(masterName="AL1350", prodCode=None)
    assert dev.name == "AL1350"
    assert dev.name == "AL1350"
    assert dev.productCode == "undefined"
    assert frontend._logger.lines() == [
        'DEPRECATED: name: use "masterName" instead.',
        'DEPRECATED: name: use "masterName" instead.',
        'DEPRECATED: productCode: use "masterProductCode" instead.',
    ]


def test_deprecated_aliases_answer_without_front_end(monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    dev = make(masterName=None, prodCode="P7")
    assert (dev.name, dev.productCode) == ("undefined", "P7")


@pytest.mark.parametrize("devIdent, expected", [(None, None), ({}, None), ("", None)])
def test_empty_device_identifier_is_none(devIdent, expected):
    assert make(devIdent=devIdent).deviceIdentifier is expected


def test_device_identifier_is_the_stored_object():
    ident = {"Serial Number": "123"}
    assert make(devIdent=ident).deviceIdentifier is ident


def test_driver_name_from_master():
    assert make(master=FakeMasterDriver(baseType=base_class("IFM"))).driver == "IFM"
    assert make(master=None).driver == "undefined"


@pytest.mark.parametrize("a, b, equal", [
    (dict(), dict(), True),
    (dict(master=None, port=1), dict(master=FakeMasterDriver(portNumbering=0), port=1), True),
    (dict(masterName="A", devIdent={"x": 1}), dict(masterName="B"), True),
    (dict(port=1), dict(port=2), False),
    (dict(address="10.0.0.1"), dict(address="10.0.0.2"), False),
    (dict(page1={"Vendor ID": 1, "Device ID": 2}), dict(page1={"Vendor ID": 1, "Device ID": 3}),
     False),
    (dict(page1=None), dict(page1={}), True),
    (dict(master=FakeMasterDriver(portNumbering=1), port=0), dict(master=None, port=1), True),
])
def test_equality(a, b, equal):
    assert (make(**a) == make(**b)) is equal
    assert (make(**a) != make(**b)) is not equal


def test_not_hashable_and_not_comparable_with_other_objects():
    dev = make()
    with pytest.raises(TypeError):
        {dev: 1}
    with pytest.raises(AttributeError):
        dev == 5


def test_constructor_arguments_by_keyword():
    dev = IoddDev(master=None, address="a", port=2, masterName="m", masterProdCode="p",
                  recordFieldNaming="Original")
    assert (dev.address, dev.port, dev.page1, dev.deviceIdentifier) == ("a", ("a", 2), None, None)
    with pytest.raises(TypeError):
        IoddDev(None, "a", 2, "m")


def test_get_type_is_the_class():
    assert IoddDev._getType() is IoddDev
