"""Port modes, port configuration and device identification of the TMG
master protocol on a scripted link: the raw mode codecs, the port state,
reading and writing the configuration block of a pin (octet by octet), the
revival of ports and the identification reads."""

import pytest

from fakes.frontend import FakeMain
from fakes.tmg_link import ScriptedTmgMaster
from velmora.base import Brandolt
from velmora.base._Korvane import TmgMasterDriver

from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DioMode = IoddMasterDriver.DioMode
DS = IoddMasterDriver.DataStorageCfg
Insp = IoddMasterDriver.InspectionLevel
IolVersion = IoddMasterDriver.IolVersion


def frame(code, port, payload=b""):
    size = 5 + len(payload)
    return bytes([size & 0xFF, size >> 8, 0x02, code, port]) + bytes(payload)


def block(mode, detail=0, rev=0x11, ds=0, insp=0, vid=0, did=0, inBytes=32, outBytes=32):
    """A pin's 31-octet configuration block."""
    return (bytes([detail, mode, rev, ds, 0, 0, 0, insp]) + vid.to_bytes(2, "big")
            + did.to_bytes(3, "big") + bytes(16) + bytes([inBytes, outBytes]))


def config_answer(pin, mode, **fields):
    return frame(0x10, pin, b"\x00" + block(mode, **fields))


def state_answer(port, mode, cycle=0x0A, vid=0x0310, did=0x020304):
    return frame(0x0E, port, bytes([0, mode, cycle, 0, 0]) + vid.to_bytes(2, "big")
                 + did.to_bytes(3, "big"))


def written(port, mode, **fields):
    """The 0x0F frame that sets a pin."""
    return frame(0x0F, port, block(mode, **fields)).hex(" ").upper()


def warnings(frontend):
    return [line for line in frontend._logger.lines() if line.startswith("WARNING")]


# ---------------------------------------------------------------------------
# Raw mode codecs.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("decode, raw, detail, member, warning", [
    ("_cqFromRaw", 3, 0, Mode.SIO_INPUT, None),
    ("_cqFromRaw", 3, 1, Mode.SIO_DIAGNOSTIC_INPUT, None),
    ("_cqFromRaw", 3, 2, Mode.SIO_INVERTED_INPUT, None),
    ("_cqFromRaw", 12, 0, Mode.OPERATE, None),
    ("_cqFromRaw", 3, 7, Mode.SIO_INPUT,
     "WARNING: 10.0.0.1, port 2: unknown port mode detail: 3,7. Assuming mode SIO_INPUT"),
    ("_cqFromRaw", 15, 0, Mode.UNKNOWN, "WARNING: 10.0.0.1, port 2: unknown port mode: 15,0"),
    ("_cqFromRaw", 2, 0, Mode.UNKNOWN, "WARNING: 10.0.0.1, port 2: unknown port mode: 2,0"),
    ("_dioFromRaw", 3, 1, DioMode.DIAGNOSTIC_INPUT, None),
    ("_dioFromRaw", 0, 0, DioMode.DISABLED, None),
    ("_dioFromRaw", 9, 0, Mode.UNKNOWN, "WARNING: 10.0.0.1, port 2: unknown port mode: 9,0"),
])
def test_decoding_raw_modes(frontend, decode, raw, detail, member, warning):
    got = getattr(TmgMasterDriver, decode)(raw, detail, "10.0.0.1", 2)
    assert got is member
    assert warnings(frontend) == ([warning] if warning else [])


@pytest.mark.parametrize("encode, member, raw", [
    ("_cqToRaw", Mode.OPERATE, (12, 0)),
    ("_cqToRaw", Mode.SIO_INVERTED_INPUT, (3, 2)),
    ("_cqToRaw", Mode.SIO_INPUT, (3, 0)),
    ("_cqToRaw", None, (15, 0)),
    ("_cqToRaw", Mode.STARTUP, (None, 0)),
    ("_cqToRaw", Mode.SIO_PARAM_INPUT, (None, 0)),
    ("_dioToRaw", DioMode.OUTPUT, (4, 0)),
    ("_dioToRaw", DioMode.NOT_SUPPORTED, (None, 0)),
])
def test_encoding_modes(encode, member, raw):
    assert getattr(TmgMasterDriver, encode)(member) == raw


def test_codecs_read_the_tables_of_the_base_driver(monkeypatch):
    from velmora.base._Korvane import TmgIpBaseDriver
    monkeypatch.setattr(TmgIpBaseDriver, "_modeCQmap", {Mode.OPERATE: (7, 1, "def")})
    assert TmgMasterDriver._cqToRaw(Mode.OPERATE) == (7, 1)
    assert TmgMasterDriver._cqFromRaw(7, 1, "a", 0) is Mode.OPERATE


# ---------------------------------------------------------------------------
# Port state.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("payload, result", [
    ("00 00 0A 00 00 03 10 02 03 04", (0, 0, "none", "inactive")),
    ("00 03 0A 00 00 03 10 02 03 04", (0x020304, 0x0310, "none", "sio_input")),
    ("00 04 00 00 00 00 00 00 00 00", (0, 0, "none", "sio_output")),
    ("00 01 0A 00 00 03 10 02 03 04", (0x020304, 0x0310, "1.0ms", "io-link")),
    ("00 0C 44 00 00 00 01 00 00 05", (5, 1, "8.0ms", "io-link")),
    ("00 0B 0A 00 00 00 01 00 00 05", (5, 1, "none", "operate_fallback")),
    ("00 02 0A 00 00 00 01 00 00 05", (5, 1, "none", "unknown")),
    ("00 0C", (0, 0, "none", "unknown")),                     # no cycle time octet
    ("00 0C 0A 00 00 03", (0, 3, "1.0ms", "io-link")),         # IDs cut short
])
def test_port_state(payload, result):
    m = ScriptedTmgMaster([frame(0x0E, 2, bytes.fromhex(payload))], numPorts=4)
    r = m.getMode(2, noLock=True)
    assert list(r) == ["DeviceID", "VendorID", "MasterCycleTime", "ActualMode"]
    assert tuple(r.values()) == result
    assert m.frames() == ["05 00 02 0E 02"]
    assert m.sent[0][1]["noLock"] is True and m.sent[0][1]["retPort"] is True


def test_port_state_of_another_port():
    m = ScriptedTmgMaster([state_answer(3, 12)], numPorts=4)
    with pytest.raises(Brandolt.DriverException, match="^Invalid port data"):
        m.getMode(2)


def test_port_activity():
    m = ScriptedTmgMaster([state_answer(1, 12), state_answer(1, 3)], numPorts=4)
    assert m._isPortActive(1) == (True, 0x020304, "io-link")
    assert m._isPortActive(1) == (False, 0x020304, "sio_input")


# ---------------------------------------------------------------------------
# Reading the configuration.
# ---------------------------------------------------------------------------
def test_full_configuration_read():
    m = ScriptedTmgMaster([
        config_answer(1, 0x13, detail=0, rev=0x11, ds=0x80, insp=2, vid=888, did=258,
                      inBytes=2, outBytes=1),      # the mode is the low four bits
        config_answer(5, 3, detail=1),
        state_answer(1, 12),
    ], numPorts=4)
    cfg = m.getPortConfig(1)
    assert m.frames() == ["05 00 02 10 01", "05 00 02 10 05", "05 00 02 0E 01"]
    assert cfg == {"modeCQ": Mode.SIO_INPUT, "modeDIO": DioMode.DIAGNOSTIC_INPUT, "iolRev": "1.1",
                   "DS": DS.ENABLED, "inspLevel": Insp.IDENTICAL, "vid": 888, "did": 258,
                   "inBytes": 2, "outBytes": 1, "status": "ok"}
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did",
                         "inBytes", "outBytes", "status"]
    assert m._portModes[1] is Mode.SIO_INPUT and m._dioModes[1] is DioMode.DIAGNOSTIC_INPUT
    assert m.getCachedInspectionLevel(1) == (888, 258)


def test_c_q_mode_only():
    m = ScriptedTmgMaster([config_answer(2, 12, rev=0)], numPorts=4)
    cfg = m.getPortConfig(2, cqModeOnly=True)
    assert (cfg["modeCQ"], cfg["modeDIO"], cfg["status"], cfg["iolRev"]) == (
        Mode.OPERATE, None, None, "0.0")
    assert m.frames() == ["05 00 02 10 02"]
    m.script(config_answer(2, 1))
    assert m.getPortMode(2) is Mode.PREOPERATE


@pytest.mark.parametrize("mode, state, status", [
    (12, state_answer(0, 12), "ok"),
    (12, state_answer(0, 12, did=0), "failed"),
    (1, state_answer(0, 3), "failed"),
    (3, state_answer(0, 3, did=0), "ok"),
    (0, state_answer(0, 0), "ok"),
])
def test_configuration_status(mode, state, status):
    m = ScriptedTmgMaster([config_answer(0, mode), config_answer(4, 0), state], numPorts=4)
    assert m.getPortConfig(0)["status"] == status


def test_short_configuration_answer():
    m = ScriptedTmgMaster([frame(0x10, 1, bytes(31))], numPorts=4)
    with pytest.raises(Brandolt.DriverException, match="^Port not available$"):
        m.getPortConfig(1)
    assert m._portModes == [None] * 4


def test_read_port_modes():
    m = ScriptedTmgMaster(numPorts=2)
    for port in range(2):
        m.script(config_answer(port, 1), config_answer(2 + port, 0), state_answer(port, 1))
    assert m._readPortModes() is False
    assert m._portsActivated == [False, False]
    assert m._portModes == [Mode.PREOPERATE] * 2 and m._dioModes == [DioMode.DISABLED] * 2
    m.script(config_answer(0, 12), config_answer(2, 4), state_answer(0, 12),
             config_answer(1, 3), config_answer(3, 0), state_answer(1, 3))
    assert m._readPortModes() is True
    assert m._portsActivated == [True, False]
    assert m._dioModes == [DioMode.OUTPUT, DioMode.DISABLED]


# ---------------------------------------------------------------------------
# Writing the configuration.
# ---------------------------------------------------------------------------
def test_configuration_frame_octet_by_octet():
    m = ScriptedTmgMaster([frame(0x0F, 1)], numPorts=4)
    m.setPortConfig(1, Mode.SIO_DIAGNOSTIC_INPUT, inBytes=2, outBytes=1, dsCfg=DS.ENABLED,
                    inspLevel=Insp.IDENTICAL, vid=888, did=258, lastPort=False)
    assert m.frames() == [
        "24 00 02 0F 01 01 03 11 80 00 00 00 02 03 78 00 01 02 " + "00 " * 16 + "02 01"]
    assert m.sent[0][1]["noLock"] is False
    assert m._portModes[1] is Mode.SIO_DIAGNOSTIC_INPUT and m._portsActivated[1] is False
    assert m.getCachedInspectionLevel(1) == (888, 258)


@pytest.mark.parametrize("args, fields", [
    (dict(pinCQ=Mode.OPERATE, inBytes=0, outBytes=0), dict(inBytes=32, outBytes=32)),
    (dict(pinCQ=Mode.OPERATE, inBytes=0, outBytes=2), dict(inBytes=0, outBytes=2)),
    (dict(pinCQ=Mode.OPERATE, iolVer=0), dict(rev=0x11)),
    (dict(pinCQ=Mode.OPERATE, iolVer=IolVersion.IOL_10), dict(rev=0x10)),
    (dict(pinCQ=Mode.OPERATE, dsCfg=DS.UPLOAD_DOWNLOAD), dict(ds=0x83)),
])
def test_io_link_configuration(args, fields):
    m = ScriptedTmgMaster([frame(0x0F, 2), state_answer(2, 12)], numPorts=4)
    m.setPortConfig(2, lastPort=False, **args)
    assert m.frames() == [written(2, 12, **fields), "05 00 02 0E 02"]
    assert m._portsActivated[2] is True


@pytest.mark.parametrize("args, fields", [
    (dict(pinCQ=Mode.SIO_INPUT, inBytes=0, outBytes=0, iolVer=0), dict(mode=3, inBytes=0,
                                                                      outBytes=0, rev=0)),
    (dict(pinCQ=Mode.SIO_OUTPUT), dict(mode=4)),
    (dict(pinCQ=Mode.INACTIVE, inBytes=1, outBytes=1), dict(mode=0, inBytes=1, outBytes=1)),
])
def test_sio_configuration_is_one_frame(args, fields):
    m = ScriptedTmgMaster([frame(0x0F, 2)], numPorts=4)
    m.setPortConfig(2, lastPort=False, **args)
    mode = fields.pop("mode")
    assert m.frames() == [written(2, mode, **fields)]


def test_configuration_with_a_dio_mode():
    m = ScriptedTmgMaster([frame(0x0F, 1), frame(0x0F, 5), state_answer(1, 12)], numPorts=4)
    m.setPortConfig(1, Mode.OPERATE, pinDIO=DioMode.INPUT, lastPort=False)
    assert m.frames() == [written(1, 12), frame(0x0F, 5, bytes([0, 3]) + bytes(29)).hex(" ").upper(),
                          "05 00 02 0E 01"]
    assert m._dioModes[1] is DioMode.INPUT


def test_unset_arguments_take_the_current_values():
    m = ScriptedTmgMaster([
        config_answer(1, 3, detail=2, rev=0x10, ds=0x81, insp=1, vid=7, did=9, inBytes=4,
                      outBytes=5),
        config_answer(5, 0), state_answer(1, 3), frame(0x0F, 1)], numPorts=4)
    m.setPortConfig(1, None, inBytes=None, outBytes=None, dsCfg=None, iolVer=None,
                    inspLevel=None, vid=None, did=None, lastPort=False)
    assert m.frames()[-1] == written(1, 3, detail=2, rev=0x10, ds=0x81, insp=1, vid=7, did=9,
                                     inBytes=4, outBytes=5)


def test_only_arguments_given_as_none_keep_their_value():
    m = ScriptedTmgMaster([config_answer(1, 3, detail=2, rev=0x10, ds=0x81, inBytes=4),
                           config_answer(5, 0), state_answer(1, 3), frame(0x0F, 1)], numPorts=4)
    m.setPortConfig(1, lastPort=False)
    assert len(m.sent) == 4
    assert m.frames()[-1] == written(1, 3, detail=2)


def test_revival_of_a_port_that_does_not_come_up(frontend):
    m = ScriptedTmgMaster([frame(0x0F, 0), state_answer(0, 3), frame(0x01, 0, b"\x00"),
                           frame(0x01, 0, b"\x00")], numPorts=4, address="10.0.0.9")
    m.setPortConfig(0, Mode.OPERATE, lastPort=False, noLock=True)
    assert m.frames()[2:] == ["07 00 02 01 00 00 00", "07 00 02 01 00 00 01"]
    assert all(options["noLock"] for _, options in m.sent)
    assert warnings(frontend) == ["WARNING: 10.0.0.9 port 0 IO-Link failed, try to revive"]


@pytest.mark.parametrize("args, error", [
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE), ValueError),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=5), ValueError),
    (dict(pinCQ=Mode.STARTUP), Brandolt.NotSupportedError),
    (dict(pinCQ=Mode.UNKNOWN), Brandolt.NotSupportedError),
    # the DIO part cannot be encoded: not even the C/Q frame goes out
    (dict(pinCQ=Mode.OPERATE, pinDIO=DioMode.NOT_SUPPORTED), Brandolt.NotSupportedError),
    (dict(pinCQ=Mode.OPERATE, vid=0x10000), ValueError),
    (dict(pinCQ=Mode.OPERATE, did=0x1000000), ValueError),
    (dict(pinCQ=Mode.OPERATE, inBytes=256), ValueError),
])
def test_refused_configurations_send_nothing(args, error):
    m = ScriptedTmgMaster([], numPorts=4)
    m._portModes[1] = Mode.INACTIVE
    with pytest.raises(error):
        m.setPortConfig(1, lastPort=False, **args)
    assert m.sent == []
    assert m._portModes[1] is Mode.INACTIVE and m._dioModes[1] is None


def test_dio_pin_beyond_the_frame_is_refused_before_anything_is_sent():
    m = ScriptedTmgMaster([], numPorts=200)
    with pytest.raises(ValueError):
        m.setPortConfig(100, Mode.OPERATE, pinDIO=DioMode.INPUT, lastPort=False)
    assert m.sent == []


def test_last_port_waits_for_the_device(quick):
    m = ScriptedTmgMaster([frame(0x0F, 1), state_answer(1, 12),
                           frame(0x09, 1, b"\x02\x00\x0A")], numPorts=4)
    m._checkDevSetPortRepeats = 3
    m.setPortConfig(1, Mode.OPERATE)
    assert m.frames()[-1] == "08 00 02 02 01 00 00 00"
    assert quick.sleeps == [0.333]


# ---------------------------------------------------------------------------
# Reviving a port during activation.
# ---------------------------------------------------------------------------
def test_port_already_in_io_link_needs_nothing():
    m = ScriptedTmgMaster([state_answer(1, 12)], numPorts=4)
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=True) == 0
    assert len(m.sent) == 1


@pytest.mark.parametrize("checkConn, dioPorts", [(True, []), (False, [1])])
def test_port_that_fails_twice_is_switched_off(frontend, checkConn, dioPorts):
    failing = state_answer(1, 3)
    command = frame(0x01, 1, b"\x00")
    # state; INACTIVE; the mode again, its state check and revival; state;
    # INACTIVE for good
    script = [failing, frame(0x0F, 1), frame(0x0F, 1), failing, command, command, failing,
              frame(0x0F, 1)]
    m = ScriptedTmgMaster(script, numPorts=4, address="10.0.0.9")
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE, DS.DISABLED, 4, checkConn) == 0
    frames = m.frames()
    assert [frames[1], frames[2], frames[7]] == [written(1, 0), written(1, 12, outBytes=4),
                                                 written(1, 0)]
    assert m._dioPorts == dioPorts
    assert m._portModes[1] is Mode.INACTIVE
    assert warnings(frontend) == [
        "WARNING: 10.0.0.9, port 1: set port mode failed. Retrying...",
        "WARNING: 10.0.0.9 port 1 IO-Link failed, try to revive",
        "WARNING: 10.0.0.9, port 1: port activation failed. Deactivating it."]
    # a port noted as DIO port is noted once
    m.script(*script)
    m._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=checkConn)
    assert m._dioPorts == dioPorts


def test_port_that_comes_up_on_the_second_try():
    m = ScriptedTmgMaster([state_answer(1, 3), frame(0x0F, 1), frame(0x0F, 1),
                           state_answer(1, 12), state_answer(1, 12)], numPorts=4)
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE, noLock=True) == 1
    assert all(options["noLock"] for _, options in m.sent)


# ---------------------------------------------------------------------------
# Device identification.
# ---------------------------------------------------------------------------
def read_answer(port, data):
    return frame(0x09, port, bytes([len(data)]) + data)


def read_error(port):
    return frame(0x0B, port, b"\x80\x11\x00")


@pytest.fixture
def front(monkeypatch, frontend):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", frontend)
    return frontend


def test_device_information_of_one_port(front):
    m = ScriptedTmgMaster([state_answer(2, 12), read_answer(2, b"Maker\x00\x00"),
                           read_error(2), read_answer(2, b"S\x00N")], numPorts=4)
    info = m.getDeviceInfo(2, identIndexes=[16, 17, 21])
    assert info == {"vendorName": "Maker", "vendorText": None, "serialNumber": "SN"}
    assert m.frames()[1] == "08 00 02 02 02 10 00 00"
    assert "R/W: reading index 16" in front._logger.lines()
    assert any(line.startswith("DEBUG: 192.168.1.10, port 2: read device info index 17: ")
               for line in front._logger.lines())


@pytest.mark.parametrize("ports, shape", [(2, dict), ([2], list), ((2,), list)])
def test_device_information_shape(front, ports, shape):
    m = ScriptedTmgMaster([state_answer(2, 12), read_answer(2, b"X")], numPorts=4)
    assert type(m.getDeviceInfo(ports, identIndexes=16)) is shape


def test_device_information_of_a_one_port_master(front):
    m = ScriptedTmgMaster([state_answer(0, 12), read_answer(0, b"X")], numPorts=1)
    assert m.getDeviceInfo(identIndexes=16) == {"vendorName": "X"}


@pytest.mark.parametrize("answers", [
    [state_answer(0, 0)],                                     # no device
    [state_answer(0, 3)],                                     # SIO
    [state_answer(0, 12, did=0)],                             # nobody answers
    [state_answer(0, 12), read_error(0), read_error(0)],      # every read fails
    [state_answer(0, 12), read_answer(0, b""), read_answer(0, b"")],   # nothing read
])
def test_ports_without_identification(front, answers):
    m = ScriptedTmgMaster(answers, numPorts=1)
    assert m.getDeviceInfo(0, identIndexes=[16, 18]) == {}
    assert m.answers == type(m.answers)()


def test_indexes_the_iodd_does_not_describe_are_not_read(monkeypatch):
    main = FakeMain(indexVars={16: {"name": "x"}, 0x40: {"name": "Location"}})
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", main)
    m = ScriptedTmgMaster([state_answer(0, 12), read_answer(0, b"A"), read_answer(0, b"B")],
                          numPorts=2)
    assert m.getDeviceInfo([0], identIndexes=[16, 17, 0x40]) == [
        {"vendorName": "A", "Location": "B"}]
    assert len(m.sent) == 3


def test_own_trace_logger(front):
    from fakes.logger import RecordingLogger
    trace = RecordingLogger()
    m = ScriptedTmgMaster([state_answer(0, 12), read_answer(0, b"\xff")], numPorts=1)
    assert m.getDeviceInfo(0, 16, trace) == {"vendorName": None}   # no UTF-8
    assert "R/W: reading index 16" in trace.lines()
