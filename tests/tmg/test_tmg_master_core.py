"""The TMG master protocol's core on a scripted link: construction, the port
command, port detection, the answering-port check and the wrong-device
test."""

import pytest

from fakes.tmg_link import ScriptedTmgMaster
from velmora.base import Brandolt
from velmora.base._Korvane import TmgMasterDriver

PortCommand = TmgMasterDriver.PortCommand


def all_ports_answer(entries):
    """A 0x0A confirmation for port 255 holding ``entries`` (each the octets
    of one entry, its status octet last)."""
    payload = b"".join(bytes([len(e)]) + e for e in entries)
    size = 5 + len(payload)
    return bytes([size, 0, 2, 0x0A, 0xFF]) + payload


def test_port_command_enumeration():
    assert [(m.name, int(m)) for m in PortCommand] == [
        ("INACTIVE", 0), ("IO_LINK", 1), ("SIO_INPUT", 3), ("SIO_OUTPUT", 4), ("FALLBACK", 5),
        ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7), ("OPERATE", 8), ("RESTART", 9)]
    with pytest.raises(ValueError):
        PortCommand(2)
    assert TmgMasterDriver.__mro__[1].__name__ == "CommonMasterDriver"


@pytest.mark.parametrize("options, retries", [
    (None, 5), ({}, 5), ({"connectRetries": 0}, 1), ({"connectRetries": -3}, 1),
    ({"connectRetries": "3"}, 3), ({"connectRetries": 2.7}, 2)])
def test_construction(options, retries):
    m = ScriptedTmgMaster(options=options)
    assert m._retries == retries
    assert (m._pdByteLenSupport, m.numPorts, m._status, m._portModes) == (True, 0, [], [])


def test_construction_refuses_a_retry_count_that_is_no_number():
    with pytest.raises(ValueError):
        ScriptedTmgMaster(options={"connectRetries": "many"})


@pytest.mark.parametrize("entries, ports", [(8, 4), (9, 4), (32, 16), (2, 1)])
def test_port_detection(entries, ports, frontend):
    m = ScriptedTmgMaster([all_ports_answer([b"\x08"] * entries)])
    assert m._getNumPorts() is None
    assert m.frames() == ["05 00 02 0A FF"]
    assert m.sent[0][1] == {"confCode": None, "raiseErr": False, "retPort": True, "noLock": False}
    assert m.numPorts == ports
    assert m._status == [0] * (2 * ports)  # the first detection stores no status
    assert m._portModes == m._dioModes == m._inspLevels == [None] * ports
    assert m._portsActivated == [False] * ports
    assert "DEBUG: 192.168.1.10: %s ports detected" % ports in frontend._logger.lines()


@pytest.mark.parametrize("entries", [0, 1])
@pytest.mark.parametrize("options", [None, {}, {"portDetectionFailure": "warning"},
                                     {"portDetectionFailure": "other"}])
def test_port_detection_failure_warns(entries, options, frontend):
    m = ScriptedTmgMaster([all_ports_answer([b"\x00"] * entries)])
    m._masterInfo = {"Product Name": "TMG 8", "Firmware Version": "1.2.3"}
    m._getNumPorts(options)
    assert m.numPorts == 16
    warning = [line for line in frontend._logger.lines() if line.startswith("WARNING")]
    assert len(warning) == 1
    assert warning[0].endswith("Otherwise please report Master: TMG 8, fw 1.2.3. Setting ports "
                               "to default number: 16.")


def test_port_detection_failure_raises_when_asked():
    m = ScriptedTmgMaster([all_ports_answer([])])
    m._masterInfo = {"Product Name": "TMG 8"}
    with pytest.raises(Brandolt.MasterMalfunctionException) as e:
        m._getNumPorts({"portDetectionFailure": "exception"})
    assert '"TMG 8" (192.168.1.10)' in str(e.value)
    assert m.numPorts == 0


def test_second_detection_of_the_same_count_keeps_the_caches():
    m = ScriptedTmgMaster(numPorts=2)
    lists = [m._portModes, m._dioModes, m._status, m._inspLevels, m._portsActivated]
    m._portModes[1] = "cached"
    m.script(all_ports_answer([b"\x08", b"\x01\x08", b"\x00", b"\x01"]))
    m._getNumPorts()
    assert [m._portModes, m._dioModes, m._status, m._inspLevels, m._portsActivated] == lists
    assert all(a is b for a, b in zip(
        [m._portModes, m._dioModes, m._status, m._inspLevels, m._portsActivated], lists))
    assert m._portModes[1] == "cached"
    assert m._status == [8, 8, 0, 1]  # now the list is sized: the status octets are kept


def test_port_detection_with_another_confirmation_code():
    m = ScriptedTmgMaster(["06 00 02 02 FF 05"])
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Unexpected master error code 192\.168\.1\.10: 5$"):
        m._getNumPorts()
    assert m.numPorts == 0


def test_check_of_the_answering_port():
    m = ScriptedTmgMaster()
    assert m._checkPortRet(2, 2) is None
    with pytest.raises(Brandolt.DriverException, match="^Invalid port data. Please send report!$"):
        m._checkPortRet(2, 3)


@pytest.mark.parametrize("port, cmd, sent", [
    (0, PortCommand.PD_OUT_INVALID, "07 00 02 01 00 00 07"),
    (3, PortCommand.OPERATE, "07 00 02 01 03 00 08"),
    (255, 9, "07 00 02 01 FF 00 09")])
def test_port_command_frame(port, cmd, sent):
    m = ScriptedTmgMaster(["06 00 02 01 03 2A"])
    # the first payload octet, not the answering port, whatever the link
    assert m._setCommand(port, cmd) == 0x2A
    assert m.frames() == [sent]
    assert m.sent[0][1]["raiseErr"] is False and m.sent[0][1]["retPort"] is True


def test_port_command_passes_no_lock():
    m = ScriptedTmgMaster(["06 00 02 01 00 00"])
    m._setCommand(0, PortCommand.IO_LINK, noLock=True)
    assert m.sent[0][1]["noLock"] is True


@pytest.mark.parametrize("answer, text", [
    ("06 00 02 02 00 11", "Unexpected master error code 192.168.1.10: 17"),
    ("08 00 02 0B 00 80 11 00", "Unexpected response 192.168.1.10: 0B.00.80.11.00"),
    ("05 00 02 01 00", "Unexpected response 192.168.1.10: 01.00"),
])
def test_port_command_without_a_payload(answer, text):
    m = ScriptedTmgMaster([answer])
    with pytest.raises(Brandolt.DriverException) as e:
        m._setCommand(0, PortCommand.RESTART)
    assert type(e.value) is Brandolt.DriverException and str(e.value) == text


@pytest.mark.parametrize("port, cmd", [(256, 1), (-1, 1), (0, 300)])
def test_port_command_out_of_range_sends_nothing(port, cmd):
    m = ScriptedTmgMaster()
    with pytest.raises(ValueError):
        m._setCommand(port, cmd)
    assert m.sent == []


@pytest.mark.parametrize("valid, sent", [(True, "07 00 02 01 02 00 06"),
                                         (False, "07 00 02 01 02 00 07")])
def test_process_data_validity(valid, sent):
    m = ScriptedTmgMaster(["06 00 02 01 02 00"], numPorts=4)
    assert m.setWriteProcessDataValid(2, valid) == 0
    assert m.frames() == [sent]


class DeviceObject:
    def __init__(self, wrong, lost):
        self.wrong, self.lost, self.calls = wrong, lost, []

    def _checkInspectionLevelWrongDev(self):
        self.calls.append("wrong")
        return self.wrong

    def _checkLostDev(self):
        self.calls.append("lost")
        return self.lost


@pytest.mark.parametrize("wrong, lost, result, calls", [
    (False, True, False, ["wrong"]),
    (0, False, 0, ["wrong"]),
    (True, False, True, ["wrong", "lost"]),
    (True, True, False, ["wrong", "lost"])])
def test_wrong_device(wrong, lost, result, calls):
    iodd = DeviceObject(wrong, lost)
    got = ScriptedTmgMaster().isWrongDevice(iodd)
    assert got == result and type(got) is type(result)
    assert iodd.calls == calls
