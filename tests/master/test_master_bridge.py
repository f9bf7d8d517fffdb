"""The record of one discovered master: construction, read-only properties
and the JSON text form."""

import json

import pytest

from velmora.base._KorvaneBase import IoddBaseDriver, IoddMasterBridge

from fakes.base_driver import TmgBase, iodd_base_class
from fakes.master_driver import FakeMasterDriver, FrameworkMaster

IDENTITY = dict(address="192.168.0.7", mac="00:02:01:aa:bb:cc", vendorId=0x7B, deviceId="X1",
                name="Förderband Süd", vendor="TMG", productName="Master 4x",
                productCode="M4", fwVersion="2.1.0", serialNumber=123456)

# property -> constructor parameter it answers
PROPERTIES = {"address": "address", "mac": "mac", "vendorId": "vendorId",
              "deviceId": "deviceId", "name": "name", "vendor": "vendor",
              "productName": "productName", "productCode": "productCode",
              "fwVersion": "fwVersion", "serial": "serialNumber", "special": "special"}


def test_text_form_is_the_indented_json_of_the_identity():
    special = {"ports": [1, 2], "mode": None}
    record = IoddMasterBridge(TmgBase(), **IDENTITY, special=special,
                              masterDrv=FakeMasterDriver())
    assert repr(record) == (
        '{\n'
        '    "IoddMasterBridge": {\n'
        '        "address": "192.168.0.7",\n'
        '        "MAC address": "00:02:01:aa:bb:cc",\n'
        '        "vendor ID": 123,\n'
        '        "device ID": "X1",\n'
        '        "name": "Förderband Süd",\n'
        '        "vendor": "TMG",\n'
        '        "product name": "Master 4x",\n'
        '        "product code": "M4",\n'
        '        "firmware version": "2.1.0",\n'
        '        "serial number": 123456,\n'
        '        "special": {\n'
        '            "ports": [\n'
        '                1,\n'
        '                2\n'
        '            ],\n'
        '            "mode": null\n'
        '        }\n'
        '    }\n'
        '}')
    assert str(record) == repr(record)


def test_record_of_absent_values():
    record = IoddMasterBridge(None, *[None] * 10)
    lines = repr(record).splitlines()
    assert lines[:2] == ["{", '    "IoddMasterBridge": {']
    assert lines[-2:] == ["    }", "}"]
    assert json.loads(repr(record)) == {"IoddMasterBridge": {
        key: None for key in ("address", "MAC address", "vendor ID", "device ID", "name",
                              "vendor", "product name", "product code", "firmware version",
                              "serial number", "special")}}
    assert all(line.endswith(",") for line in lines[2:12]) and lines[12].endswith("null")


def test_every_value_is_kept_as_given():
    base, master, special = TmgBase(), FakeMasterDriver(), ["x"]
    values = {key: object() for key in IDENTITY}
    record = IoddMasterBridge(base, **values, special=special, masterDrv=master)
    for prop, param in PROPERTIES.items():
        expected = special if param == "special" else values[param]
        assert getattr(record, prop) is expected
    assert record._base is base and record._master is master
    assert record._serialNumber is values["serialNumber"]


def test_optional_values_default_to_none_and_are_not_shown():
    record = IoddMasterBridge(TmgBase(), *IDENTITY.values())
    assert record.special is None and record._master is None
    assert "TmgBase" not in repr(record) and "FakeMasterDriver" not in repr(record)
    assert json.loads(repr(record))["IoddMasterBridge"]["special"] is None


@pytest.mark.parametrize("prop", PROPERTIES)
def test_properties_are_read_only(prop):
    record = IoddMasterBridge(None, **IDENTITY)
    before = getattr(record, prop)
    with pytest.raises(AttributeError):
        setattr(record, prop, "changed")
    assert getattr(record, prop) == before


@pytest.mark.parametrize("args, kwargs", [
    ((None,) * 10, {}),                                        # one value short
    ((None,) * 14, {}),                                        # one value too many
    ((None,) * 11, {"serial": 1}),                             # no such parameter
    ((None,) * 11, {"address": "again"}),                      # given twice
])
def test_wrong_arguments_make_no_record(args, kwargs):
    with pytest.raises(TypeError):
        IoddMasterBridge(*args, **kwargs)


def test_value_without_json_form_fails_the_text_form_only():
    record = IoddMasterBridge(None, **dict(IDENTITY, vendorId=object()))
    with pytest.raises(TypeError, match="not JSON serializable"):
        repr(record)
    assert record.address == "192.168.0.7"


def test_discovery_record_from_a_base_driver_feeds_a_master_driver():
    base = iodd_base_class("TMG-IP")()
    record = base._genMasterBridge(*IDENTITY.values())
    assert type(record) is IoddMasterBridge and record._base is base
    assert record.serial == 123456 and record.special is None and record._master is None
    assert IoddBaseDriver._targetToAddress(record) == "192.168.0.7"
    master = FrameworkMaster(baseDrv=base, address=record)
    assert (master.address, master.mac) == ("192.168.0.7", "00:02:01:aa:bb:cc")
