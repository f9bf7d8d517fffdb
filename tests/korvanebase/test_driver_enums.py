"""The driver enumerations: members, integer or plain behaviour, text forms,
conversion from names (with the extra words some of them accept), the
predicates, and the multi-data bit flags."""

import enum
import pickle

import pytest

from velmora.base import _KorvaneBase as K

M = K.IoddMasterDriver
D = K.Korvane


def resolve(dotted):
    obj = K
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


# Members in definition order, and what the enumeration derives from.
MEMBERS = [
    ("SubAccMode", enum.Enum,
     [("NONE", 0), ("DIRECT", 1), ("INDIRECT_RECORD", 2), ("INDIRECT_ARRAY", 3)]),
    ("PlotBackendEnum", K.DrvStrEnum,
     [("AUTO", "auto"), ("TK", "Tk"), ("PySide6", "PySide6"), ("QT6", "Qt6")]),
    ("HttpBaseDriver.ReqMode", enum.IntEnum,
     [("REQ_GET", 0), ("REQ_POST", 1), ("REQ_DELETE", 2)]),
    ("IoddMasterDriver.MultiDataCapabilities", enum.IntEnum,
     [("READ", 1), ("WRITE", 2), ("PROCESSDATA_VALID", 4), ("READ_PROCESSDATA", 9),
      ("WRITE_PROCESSDATA", 10), ("READ_DIGITAL_INPUT", 17), ("WRITE_DIGITAL_OUTPUT", 18),
      ("MULTI_PORT", 128)]),
    ("IoddMasterDriver.MultiDataWriteMode", enum.IntEnum,
     [("MDW_ERR_RETURN", 0), ("MDW_ERR_FAIL", 1)]),
    ("IoddMasterDriver.BaudRate", K.DrvEnum, [("COM1", 0), ("COM2", 1), ("COM3", 2)]),
    ("IoddMasterDriver.Mode", K.DrvEnum,
     [("INACTIVE", 0), ("SIO_INPUT", 1), ("SIO_INVERTED_INPUT", 2),
      ("SIO_DIAGNOSTIC_INPUT", 3), ("SIO_OUTPUT", 4), ("STARTUP", 5), ("PREOPERATE", 6),
      ("PREOPERATE_FALLBACK", 7), ("OPERATE", 8), ("OPERATE_FALLBACK", 9), ("FALLBACK", 10),
      ("SIO_PARAM_INPUT", 11), ("UNKNOWN", 256)]),
    ("IoddMasterDriver.DioMode", K.DrvEnum,
     [("DISABLED", 0), ("INPUT", 1), ("OUTPUT", 2), ("DIAGNOSTIC_INPUT", 3),
      ("INVERTED_INPUT", 4), ("NOT_SUPPORTED", 255)]),
    ("IoddMasterDriver.DataStorageCfg", K.DrvEnum,
     [("DISABLED", 0), ("ENABLED", 0x80), ("UPLOAD", 0x81), ("DOWNLOAD", 0x82),
      ("UPLOAD_DOWNLOAD", 0x83)]),
    ("IoddMasterDriver.DataStorageCmd", K.DrvEnum, [("UPLOAD", 1), ("DOWNLOAD", 2), ("CLEAR", 3)]),
    ("IoddMasterDriver.IolVersion", K.DrvEnum, [("IOL_10", 0x10), ("IOL_11", 0x11)]),
    ("IoddMasterDriver.InspectionLevel", K.DrvEnum,
     [("NO_CHECK", 0), ("COMPATIBLE", 1), ("IDENTICAL", 2), ("FAMILY_COMPATIBLE", 3)]),
    ("Korvane.EventInstance", K.DrvEnum,
     [("UNKNOWN", 0), ("PL", 1), ("DL", 2), ("AL", 3), ("APPLICATION", 4)]),
    ("Korvane.EventType", K.DrvEnum,
     [("DEBUG", -1), ("INFO", 0), ("NOTIFICATION", 1), ("WARNING", 2), ("ERROR", 3),
      ("CRITICAL", 4), ("ALERT", 5), ("EMERGENCY", 6)]),
    ("Korvane.EventMode", K.DrvEnum, [("SINGLE_SHOT", 1), ("DISAPPEARED", 2), ("APPEARED", 3)]),
    ("Korvane.EventSource", K.DrvEnum, [("DEVICE", 0), ("PORT", 1), ("MASTER", 2), ("GATEWAY", 3)]),
]


@pytest.mark.parametrize("path, base, members", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_members_and_kind(path, base, members):
    E = resolve(path)
    assert E.__bases__ == (base,)
    assert [(m.name, m.value) for m in E] == members
    integer = issubclass(E, int)
    assert integer == issubclass(base, int)
    for name, value in members:
        member = E[name]
        assert E(value) is member
        # integer enumerations are their value, plain ones only themselves
        assert (member == value) is integer
        assert hasattr(E, "fromStr") == issubclass(base, K.DrvEnum)
        assert pickle.loads(pickle.dumps(member)) is member


def test_integer_members_compute_as_integers():
    assert M.Mode.OPERATE + 1 == 9 and M.Mode.OPERATE == M.Mode.fromStr("operate")
    assert M.DataStorageCfg.UPLOAD & 0x80 == 0x80
    assert D.EventType.DEBUG < D.EventType.INFO
    assert sorted([D.EventType.ERROR, D.EventType.DEBUG, D.EventType.INFO]) == \
        [D.EventType.DEBUG, D.EventType.INFO, D.EventType.ERROR]
    assert K.SubAccMode.NONE != 0 and K.SubAccMode.DIRECT != 1
    assert K.HttpBaseDriver.ReqMode.REQ_GET == 0
    assert K.PlotBackendEnum.TK != "Tk"


@pytest.mark.parametrize("member, text", [
    (M.Mode.OPERATE, "OPERATE"),
    (M.Mode.UNKNOWN, "UNKNOWN"),
    (D.EventType.DEBUG, "DEBUG"),
    (M.IolVersion.IOL_11, "IOL_11"),
    (K.PlotBackendEnum.AUTO, "auto"),
    (K.PlotBackendEnum.TK, "Tk"),
    (K.PlotBackendEnum.QT6, "Qt6"),
    (K.PlotBackendEnum.PySide6, "PySide6"),
])
def test_text_form(member, text):
    assert str(member) == text


def test_text_form_of_a_string_enum_is_the_value_as_text():
    class Level(K.DrvStrEnum):
        LOW = 1

    assert str(Level.LOW) == "1"


@pytest.mark.parametrize("path, arg, result", [
    ("IoddMasterDriver.Mode", "operate", "OPERATE"),
    ("IoddMasterDriver.Mode", "Operate", "OPERATE"),
    ("IoddMasterDriver.Mode", "OPERATE", "OPERATE"),
    ("IoddMasterDriver.Mode", "sio_param_input", "SIO_PARAM_INPUT"),
    ("IoddMasterDriver.Mode", "OPERATE_", ValueError("Mode 'OPERATE_' not defined")),
    ("IoddMasterDriver.Mode", 8, ValueError("Mode '8' not defined")),
    ("IoddMasterDriver.Mode", None, ValueError("Mode 'None' not defined")),
    ("IoddMasterDriver.Mode", "", ValueError("Mode '' not defined")),
    ("IoddMasterDriver.Mode", "name", ValueError("Mode 'name' not defined")),
    ("IoddMasterDriver.BaudRate", "com2", "COM2"),
    ("IoddMasterDriver.DioMode", "not_supported", "NOT_SUPPORTED"),
    ("IoddMasterDriver.DataStorageCfg", "Upload_Download", "UPLOAD_DOWNLOAD"),
    ("IoddMasterDriver.DataStorageCmd", "clear", "CLEAR"),
    ("IoddMasterDriver.InspectionLevel", "identical", "IDENTICAL"),
    ("IoddMasterDriver.IolVersion", "1.1", "IOL_11"),
    ("IoddMasterDriver.IolVersion", "1.0", "IOL_10"),
    ("IoddMasterDriver.IolVersion", "iol_10", "IOL_10"),
    ("IoddMasterDriver.IolVersion", "1.10", ValueError("IolVersion '1.10' not defined")),
    ("IoddMasterDriver.IolVersion", " 1.1", ValueError("IolVersion ' 1.1' not defined")),
    ("IoddMasterDriver.IolVersion", 1.1, ValueError("IolVersion '1.1' not defined")),
    ("IoddMasterDriver.IolVersion", "1.2", ValueError("IolVersion '1.2' not defined")),
    ("Korvane.EventInstance", "application", "APPLICATION"),
    ("Korvane.EventType", "NOTICE", "NOTIFICATION"),
    ("Korvane.EventType", "notice", ValueError("EventType 'notice' not defined")),
    ("Korvane.EventType", "warning", "WARNING"),
    ("Korvane.EventType", "Notification", "NOTIFICATION"),
    ("Korvane.EventMode", "APPEARS", "APPEARED"),
    ("Korvane.EventMode", "appears", ValueError("EventMode 'appears' not defined")),
    ("Korvane.EventMode", "appeared", "APPEARED"),
    ("Korvane.EventMode", "DISAPPEARS", "DISAPPEARED"),
    ("Korvane.EventMode", "SINGLESHOT", "SINGLE_SHOT"),
    ("Korvane.EventMode", "singleshot", ValueError("EventMode 'singleshot' not defined")),
    ("Korvane.EventMode", "single_shot", "SINGLE_SHOT"),
    ("Korvane.EventMode", 3, ValueError("EventMode '3' not defined")),
    ("Korvane.EventSource", "Gateway", "GATEWAY"),
])
def test_from_str(path, arg, result):
    E = resolve(path)
    if isinstance(result, ValueError):
        with pytest.raises(ValueError) as info:
            E.fromStr(arg)
        assert str(info.value) == str(result)
    else:
        assert E.fromStr(arg) is E[result]


def test_from_str_of_a_derived_enumeration_names_that_class():
    # vendor drivers derive their own enumerations from DrvEnum
    class Color(K.DrvEnum):
        RED = 1

    assert Color.fromStr("red") is Color.RED and str(Color.RED) == "RED"
    with pytest.raises(ValueError, match=r"^Color 'blue' not defined$"):
        Color.fromStr("blue")


def test_from_str_lets_a_non_error_through():
    class Interrupting(str):
        def upper(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        M.Mode.fromStr(Interrupting("operate"))


# Each predicate and the members for which it is true (false for all others).
PREDICATES = [
    ("IoddMasterDriver.Mode", "activated", {"OPERATE", "PREOPERATE"}),
    ("IoddMasterDriver.Mode", "inactive", {"INACTIVE"}),
    ("IoddMasterDriver.Mode", "isSioInput",
     {"SIO_INPUT", "SIO_INVERTED_INPUT", "SIO_DIAGNOSTIC_INPUT", "SIO_PARAM_INPUT"}),
    ("IoddMasterDriver.Mode", "isSioOutput", {"SIO_OUTPUT"}),
    ("IoddMasterDriver.Mode", "isUnknown", {"UNKNOWN"}),
    ("IoddMasterDriver.DioMode", "isInput", {"INPUT", "DIAGNOSTIC_INPUT", "INVERTED_INPUT"}),
    ("IoddMasterDriver.DioMode", "isOutput", {"OUTPUT"}),
    ("IoddMasterDriver.DioMode", "isUnknown", {"NOT_SUPPORTED"}),
    ("IoddMasterDriver.DataStorageCfg", "hasUpload", {"UPLOAD", "UPLOAD_DOWNLOAD"}),
    ("IoddMasterDriver.DataStorageCfg", "hasUpOrDownload",
     {"UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"}),
    ("Korvane.EventSource", "isMaster", {"PORT", "MASTER", "GATEWAY"}),
    ("Korvane.EventSource", "hasPort", {"DEVICE", "PORT"}),
    ("PlotBackendEnum", "isAuto", {"AUTO"}),
    ("PlotBackendEnum", "isTk", {"TK"}),
    ("PlotBackendEnum", "isQt6", {"QT6"}),
    ("PlotBackendEnum", "isPySide6", {"PySide6"}),
    ("PlotBackendEnum", "isQt", {"PySide6", "QT6"}),
]


@pytest.mark.parametrize("path, predicate, true_for", PREDICATES,
                         ids=[f"{p}.{n}" for p, n, _ in PREDICATES])
def test_predicates(path, predicate, true_for):
    E = resolve(path)
    got = {m.name: getattr(m, predicate)() for m in E}
    assert got == {m.name: m.name in true_for for m in E}
    assert all(type(v) is bool for v in got.values())


@pytest.mark.parametrize("value, source", [
    (0, "DEVICE"), (False, "DEVICE"), (None, "DEVICE"), (b"", "DEVICE"), ("", "DEVICE"),
    ([], "DEVICE"),
    (1, "MASTER"), (255, "MASTER"), (True, "MASTER"), (-1, "MASTER"), (b"\x00", "MASTER"),
    (D.EventSource.GATEWAY, "MASTER"),
])
def test_event_source_from_simple(value, source):
    assert D.EventSource.fromSimple(value) is D.EventSource[source]


def test_multi_data_function_codes():
    F = K.MultiDataFunc
    assert {k: v for k, v in vars(F).items() if not k.startswith("__")} == {
        "MASTER": 0, "DEVICE": 1, "RAW": 2, "READ": 4, "WRITE": 8, "PROCESS_DATA": 16,
        "READ_PROCESS_DATA": 20, "WRITE_PROCESS_DATA": 24, "DIGITAL_IO": 32,
        "READ_DIGITAL_INPUT": 36, "WRITE_DIGITAL_OUTPUT": 40, "RW_MASK": 252}
    # the mask keeps the operation, drops target and raw bits
    assert F.READ_DIGITAL_INPUT & F.RW_MASK == 36
    assert (F.DEVICE + F.READ_PROCESS_DATA) & F.RW_MASK == 20
    assert (F.DEVICE + F.RAW + F.WRITE_DIGITAL_OUTPUT) & F.RW_MASK == F.WRITE_DIGITAL_OUTPUT
    # the capabilities number the same requests differently
    assert M.MultiDataCapabilities.READ_DIGITAL_INPUT == 17 and F.READ_DIGITAL_INPUT == 36
