"""What a simulated device needs of the front end's per-device object and
does not get: each case ends in a DriverException that names the call (or
attribute) of the device object and what was missing or malformed, never in
a bare IndexError, TypeError or KeyError from inside the simulator. A
device that cannot be built is not attached anywhere; an ISDU access that
meets a malformed description changes nothing."""

import re
from types import SimpleNamespace

import pytest

from fakes.frontend import FakeSimIodd
from fakes.hostile import LyingBytes
from fakes.iodd_model import PAGE1_FIELDS, RECORD_INDEX, record
from velmora.base import Brandolt

DS = r"_getWriteData\(3, 0, <the Data Storage record>, allowUndefinedValues=True, doLog=False\)"


def answering(name, answer, asked=0):
    """Make ``name`` of the device object answer ``answer`` (or raise it)
    for the index ``asked``, and as before for every other index."""
    def patch(iodd):
        original = getattr(iodd, name)

        def call(index, *args, **kwargs):
            if index == asked:
                if isinstance(answer, Exception):
                    raise answer
                return answer
            return original(index, *args, **kwargs)
        setattr(iodd, name, call)
    return patch


def attribute(name, value):
    return lambda iodd: setattr(iodd, name, value)


def page1_of(fields):
    """Page 1 described as a record of ``fields``, one octet each: its
    field names, default record and encoding all follow."""
    def patch(iodd):
        iodd.model.variables[0] = record(0, "DirectParameterPage1",
                                         [(f, "UIntegerT", 8, "rw", 0) for f in fields])
    return patch


P1 = r"_getWriteData\(0, 0, <the page-1 record>, True, doLog=False\)"


def with_ds(patch):
    """A device with data-storage parameters (index 3 is then encoded)."""
    def both(iodd):
        iodd._dsIndexes = [(RECORD_INDEX, 0)]
        patch(iodd)
    return both


@pytest.mark.parametrize("patch, text, cause", [
    # page 1 (index 0): described, with its default record and field names
    (answering("_getIndexVar", None),
     r"_getIndexVar\(0\) of the device object returned None: the simulated device answers its "
     r"Direct Parameter page 1 at index 0, which the device object must describe: a record of "
     r"the sixteen page-1 fields \(MasterCommand, MasterCycleTime, .*, SystemCommand\)", None),
    (answering("getRecordFieldNames", []),
     r"getRecordFieldNames\(0, sort=False\) of the device object returned \[\]: the page-1 "
     r"record's field names are expected, a list of its sixteen fields in record order "
     r"\(MasterCommand, .*\)", None),
    (answering("_getDefaultValue", None),
     r"_getDefaultValue\(0, 0, True, False, False\) of the device object returned None: the "
     r"page-1 record's default value is expected, a new dict from its field names to their "
     r"values \(MasterCommand, .*\)", None),
    (answering("_getDefaultValue", KeyError(0)),
     r"_getDefaultValue\(0, 0, True, False, False\) of the device object failed \(the default "
     r"page 1\): KeyError: 0", KeyError),
    # a page 1 of other fields than the sixteen a master reads
    (page1_of(PAGE1_FIELDS[:15]),
     P1 + r" of the device object returned 15 octets for the Direct Parameter page 1: it has "
     r"sixteen, one octet for each of its fields", None),
    (page1_of(PAGE1_FIELDS + ["Spare1", "Spare2"]),
     P1 + r" of the device object returned 18 octets for the Direct Parameter page 1: .*",
     None),
    # the encoder, asked for page 1 and for the Data Storage object (index 3)
    (answering("_getWriteData", KeyError(0)),
     r"_getWriteData\(0, 0, <the page-1 record>, True, doLog=False\) of the device object "
     r"failed \(the Direct Parameter page 1 .*\): KeyError: 0", KeyError),
    (with_ds(answering("_getWriteData", KeyError(3), 3)),
     DS + r" of the device object failed \(the Data Storage object, which a device with "
     r"data-storage parameters \(_dsIndexes\) keeps at index 3: a dict of \"DS Command\" .* and "
     r"\"Index List\" \(bytes\)\): KeyError: 3", KeyError),
    (with_ds(answering("_getWriteData", [], 3)),
     DS + r" of the device object returned \[\] \(the Data Storage object.*\): a sequence whose "
     r"first item has the encoded octets as its attribute \"bytes\" is expected", IndexError),
    (with_ds(answering("_getWriteData", [SimpleNamespace(bytes=b"\x00" * 6)], 3)),
     DS + r" of the device object returned 6 octets for the Data Storage object: its encoding "
     r"has .*\"Parameter Checksum\" in 6 to 9 and the \"Index List\" from 10 on", None),
    # octets counted in their buffer, whatever their len() says
    (answering("_getWriteData", [SimpleNamespace(bytes=LyingBytes(b"", 16))]),
     P1 + r" of the device object returned 0 octets for the Direct Parameter page 1: .*", None),
    (with_ds(answering("_getWriteData", [SimpleNamespace(bytes=LyingBytes(bytes(6), 10))], 3)),
     DS + r" of the device object returned 6 octets for the Data Storage object: .*", None),
    # the IODD's facts
    (attribute("_revision", 0x11),
     r"_revision of the device object is 17: its RevisionID would not fit in one octet; the "
     r"IO-Link revision is expected as \"major.minor\", text or number \(\"1.1\" gives the "
     r"RevisionID 0x11\)", None),
    (attribute("_revision", "V1"), r"_revision of the device object is 'V1': not a revision "
                                   r"number; .*", None),
    (attribute("_revision", None), r"_revision of the device object is None: .*", None),
    (attribute("_dsIndexes", [64, 65]),
     r"_dsIndexes of the device object holds 64: no pair of integers; the data-storage "
     r"parameters are expected as \(index, subindex\) pairs, such as \[\(64, 0\), \(65, 1\)\]",
     None),
    (attribute("_dsIndexes", [(64, "0")]),
     r"_dsIndexes of the device object holds \(64, '0'\): no pair of integers; .*", None),
    (attribute("_identity", {"vendorId": 0x138}),
     r"_identity of the device object failed \(the IODD's identity, \{\"vendorId\": \.\.\., "
     r"\"deviceId\": \.\.\.\}\): KeyError: 'deviceId'", KeyError),
    # IDs and the M-sequence capability as page 1 carries them: never wrapped
    (attribute("_identity", {"vendorId": -1, "deviceId": 1}),
     r"_identity of the device object gives vendorId -1: page 1 carries it in two octets "
     r"\(0 to 0xFFFF\)", None),
    (attribute("_identity", {"vendorId": 0x10000, "deviceId": 1}),
     r"_identity of the device object gives vendorId 65536: .*", None),
    (attribute("_identity", {"vendorId": 0x138, "deviceId": 2 ** 30}),
     r"_identity of the device object gives deviceId 1073741824: page 1 carries it in three "
     r"octets \(0 to 0xFFFFFF\)", None),
    (attribute("_msequencecap", "0x11"),
     r"_msequencecap of the device object is '0x11': the M-sequence capability of page 1 is "
     r"expected, an integer 0 to 255", None),
    (attribute("_msequencecap", 256), r"_msequencecap of the device object is 256: .*", None),
    (attribute("_commnetprofile", {"TransportLayers": {}}),
     r"_commnetprofile of the device object failed \(the communication profile, .*\): "
     r"KeyError: 'PhysicalLayer'", KeyError),
])
def test_a_device_object_that_cannot_build_the_device(master, patch, text, cause):
    iodd = FakeSimIodd.described()
    patch(iodd)
    unplugged = list(master.baseDrv._simUnassignedDeviceDrivers)
    with pytest.raises(Brandolt.DriverException) as e:
        master.createSimDevice(1, iodd)
    assert type(e.value) is Brandolt.DriverException
    assert re.fullmatch(text, str(e.value)), str(e.value)
    assert (cause is None) == (e.value.__cause__ is None)
    if cause is not None:
        assert isinstance(e.value.__cause__, cause)
    # nothing attached, nothing registered, nothing written into the object
    assert 1 not in master.core._simDeviceDrivers and 1 not in master.core._simDevices
    assert list(master.baseDrv._simUnassignedDeviceDrivers) == unplugged


def test_an_error_the_front_end_raises_on_purpose_passes_unchanged(master):
    refusal = Brandolt.DriverException("page 1 of this product is not known")
    iodd = FakeSimIodd.described(writeErrors={0: refusal})
    with pytest.raises(Brandolt.DriverException) as e:
        master.createSimDevice(1, iodd)
    assert e.value is refusal


def without(key, item=None):
    """Take ``key`` out of the description of the record (index 64), or out
    of its item ``item``."""
    def patch(variables):
        desc = variables[RECORD_INDEX]
        if item is not None:
            desc = next(i for i in desc["record"].values() if i["subIdx"] == item)
        del desc[key]
    return patch


EX64 = r"_getVariableEx\(64, {}, True\) of the device object "


@pytest.mark.parametrize("patch, access, text", [
    (without("rw"), "read", EX64.format(0) + r"gave a description of the variable without "
                                              r"'rw' \(the access rights: \"ro\", \"wo\" or "
                                              r"\"rw\"\)"),
    (without("rw"), "write", EX64.format(0) + r"gave a description of the variable without "
                                               r"'rw' .*"),
    (without("bitLen"), "read", EX64.format(0) + r"gave a description of the variable "
                                                  r"without 'bitLen' \(the length in bits\)"),
    (without("bitLen"), "read 2", EX64.format(2) + r"gave a description of the variable "
                                                    r"without 'bitLen' .*"),
    (without("bitLen"), "write", EX64.format(0) + r"gave a description of the variable "
                                                   r"without 'bitLen' \(the length in bits\)"),
    (without("type"), "write", EX64.format(0) + r"gave a description of the variable without "
                                                 r"'type' \(the data type: .*\)"),
    (without("subIdxSupport"), "read 2",
     EX64.format(2) + r"gave a description of the variable without 'subIdxSupport' .*"),
    (without("bitOffs", item=2), "read 2",
     EX64.format(2) + r"gave a description of a record item without 'bitOffs' \(the bit "
                      r"offset from the least significant end of the variable\)"),
    (without("bitLen", item=1), "write 1",
     EX64.format(1) + r"gave a description of a record item without 'bitLen' .*"),
])
@pytest.mark.parametrize("written", [True, False], ids=["written", "never written"])
def test_a_description_without_a_key_the_access_needs(device, patch, access, text, written):
    """The description is checked before the front end is asked for a value:
    an entry never written (answered with the encoded default) fails as a
    written one does, and the front end's encoder is not asked."""
    variables = device.iodd.model.variables
    if written:
        device.data[RECORD_INDEX] = bytes((variables[RECORD_INDEX]["bitLen"] + 7) // 8)
    else:
        device.data.pop(RECORD_INDEX, None)
    patch(variables)
    memory = dict(device.data)
    asked = len(device.iodd.calls)
    with pytest.raises(Brandolt.DriverException) as e:
        if access == "read":
            device.read(RECORD_INDEX)
        elif access == "read 2":
            device.read(RECORD_INDEX, 2)
        elif access == "write":
            device.write(RECORD_INDEX, 0, b"\x01\x02\x03\x04")
        else:
            device.write(RECORD_INDEX, 1, b"\x01")
    assert re.fullmatch(text, str(e.value)), str(e.value)
    assert device.data == memory
    assert [c[0] for c in device.iodd.calls[asked:]
            if c[0] in ("_getDefaultValue", "_getWriteData", "_parseIoddData")] == []


def test_descriptions_of_the_wrong_shape(device):
    device.iodd._getVariableEx = lambda index, subIdx, flag: None
    with pytest.raises(Brandolt.DriverException, match=re.escape(
            "_getVariableEx(64, 0, True) of the device object returned None: four items are "
            "expected (the variable's description, the description of the record item or "
            "array element, whether that exists, anything)")):
        device.read(RECORD_INDEX)
    device.iodd._getVariableEx = lambda index, subIdx, flag: (None, None, True, None)
    with pytest.raises(Brandolt.DriverException, match=re.escape(
            "_getVariableEx(64, 0, True) of the device object gave None as the description of "
            "the variable: a dict is expected")):
        device.read(RECORD_INDEX)


def test_a_record_item_name_the_record_does_not_hold(device):
    # the record's read-write items are merged by name on a whole write
    device.iodd._getRecSubName = lambda var, subIdx: "NoSuchItem"
    memory = dict(device.data)
    with pytest.raises(Brandolt.DriverException, match=re.escape(
            "_getRecSubName(<the variable of index 64>, 1) of the device object returned "
            "'NoSuchItem', which is no item of the record's \"record\" entry")):
        device.write(RECORD_INDEX, 0, b"\x01\x02\x03\x04")
    assert device.data == memory


# -- identification reads through the front end -------------------------------------------

def test_making_a_device_reads_nothing_through_the_front_end(master):
    # the front end links its object to the new driver only after
    # createSimDevice: nothing may be read through the object before
    iodd = FakeSimIodd.described(dsIndexes=[(RECORD_INDEX, 0)])
    master.createSimDevice(1, iodd)
    assert [c[0] for c in iodd.calls if c[0] in ("_readEx", "_readRawEx", "help")] == []


def test_a_failing_front_end_read_reaches_the_error_handler_naming_the_read(make_device):
    unlinked = AttributeError("'NoneType' object has no attribute 'read'")
    refused = Brandolt.IOLinkException("Access denied",
                                       FakeSimIodd(errorCodes={"Access denied": 0x8023}))
    iodd = FakeSimIodd(readValues={18: "Sensor"}, readErrors={16: unlinked, 17: refused})
    handled = []
    iodd._errorHandler = SimpleNamespace(handleError=lambda e, mode: handled.append((e, mode)))
    info = make_device(iodd).getDeviceInfo([16, 17, 18])
    assert info == {"vendorName": None, "vendorText": None, "productName": "Sensor"}
    (first, mode), (second, _) = handled
    # an error of the front end's own code names the read that failed ...
    assert mode == 0 and type(first) is Brandolt.DriverException
    assert str(first) == (
        "_readEx(16, data=None) of the device object failed (the identification value "
        "vendorName; the front end reads it for a device it marks with _isSimDevice, typically "
        "through its _dev): AttributeError: 'NoneType' object has no attribute 'read'")
    assert first.__cause__ is unlinked
    # ... an answer of the system's own tree is handed on as it is
    assert second is refused
