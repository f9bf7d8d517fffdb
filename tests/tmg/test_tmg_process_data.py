"""Process data and digital I/O of the TMG master protocol on a scripted link
(a 4-port master unless a test says otherwise): the request frames, the
decoding of single-port and all-ports answers, the status octets kept, and
the writes; an all-ports answer too short for the master's ports, from a
fake TMG-IP master on loopback."""

import pytest

from fakes.lifetime import disconnect
from fakes.statistics import record
from fakes.tmg_link import ScriptedTmgMaster
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver


def answer(code, port, payload):
    payload = bytes.fromhex(payload) if isinstance(payload, str) else payload
    return bytes([5 + len(payload), 0, 2, code, port]) + payload


# All-ports input answer of a 4-port master: ports 0-3 (process data and
# status), then pins 0-3 (state and status); pin 1 carries no state.
ALL_PORTS_IN = ("02 11 08 03 21 22 08 01 00 02 33 08"
                " 02 01 00 01 05 02 00 10 02 01 04")
STATUS = [8, 8, 0, 8, 0, 5, 0x10, 4]


@pytest.fixture
def m():
    return ScriptedTmgMaster(numPorts=4)


@pytest.mark.parametrize("call, sent, result", [
    (lambda m: m.readProcessData(None, None), "05 00 02 0A FF",
     [bytearray(b"\x11"), bytearray(b"\x21\x22"), bytearray(), bytearray(b"\x33")]),
    (lambda m: m.readDigitalInput(None, None), "05 00 02 0A FF", [1, 0, 0, 1]),
    (lambda m: m.readDigitalInput([0, 1, 2], None), "05 00 02 0A FF", [1, None, 0]),
    (lambda m: m.readSioInput(None, None), "05 00 02 0A FF",
     [bytearray(b"\x11"), bytearray(b"\x21\x22"), bytearray(), bytearray(b"\x33")]),
    (lambda m: m.readSioInput([1, 3], None), "05 00 02 0A FF", [0x2221, 0x33]),
    (lambda m: m.getWriteDigitalOutput([3], None), "05 00 02 0A FF", [1]),
    (lambda m: m.readProcessData([3, 0], None), "05 00 02 0A FF",
     [bytearray(b"\x33"), bytearray(b"\x11")]),
])
def test_all_ports_reads(m, call, sent, result):
    m.script(answer(0x0A, 0xFF, ALL_PORTS_IN))
    assert call(m) == result
    assert m.frames() == [sent]
    assert m._status == STATUS
    assert m.sent[0][1] == {"confCode": None, "raiseErr": False, "retPort": True,
                            "noLock": False}


def test_all_ports_read_with_every_entry(m):
    m.script(answer(0x0A, 0xFF, ALL_PORTS_IN))
    values = m._readProcessData(None, None, 0x0A, 0)
    assert len(values) == 8 and values[4] == bytearray(b"\x01") and values[5] == bytearray()


@pytest.mark.parametrize("call, sent, reply, result, status", [
    # the pin of port 1 is the extra port 4 + 1; its status is not kept
    (lambda m: m.readDigitalInput(1, None), "05 00 02 0A 05", "01 00", 1, [0] * 8),
    (lambda m: m.readDigitalInput(1, None), "05 00 02 0A 05", "00", None, [0] * 8),
    (lambda m: m.readSioInput(2, None), "05 00 02 0A 02", "01 08", 1, [0, 0, 8] + [0] * 5),
    (lambda m: m.readProcessData(2.0, None), "05 00 02 0A 02", "AA BB 08",
     bytearray(b"\xAA\xBB"), [0, 0, 8] + [0] * 5),
    # the output read back: no status octet
    (lambda m: m.getWriteProcessData(1, None), "05 00 02 0D 01", "AA BB 08",
     bytearray(b"\xAA\xBB\x08"), [0] * 8),
])
def test_single_port_reads(m, call, sent, reply, result, status):
    code = int(sent.split()[3], 16)
    m.script(answer(code, int(sent.split()[4], 16), reply))
    got = call(m)
    assert got == result and type(got) is type(result)
    assert m.frames() == [sent]
    assert m._status == status


def test_read_passes_no_lock_and_statistics(m):
    m.script(answer(0x0A, 1, "01 08"))
    m.readProcessData(1, record(), noLock=True)
    assert m.sent[0][1]["noLock"] is True


@pytest.mark.parametrize("reply, text", [
    (answer(0x02, 0xFF, "02 FF 11"), "Unexpected response 192.168.1.10: 02.FF.02.FF.11"),
    (answer(0x0A, 0xFF, "02 11 08 03 21"), "Invalid process data answer: 02.11.08.03.21"),
])
def test_unusable_all_ports_answers(m, reply, text):
    m.script(reply)
    with pytest.raises(Brandolt.DriverException) as e:
        m.readProcessData(None, None)
    assert str(e.value) == text
    assert m._status == [0] * 8


SHORT = "Process data answer of %s too short: %d entries for %d ports and their DIO pins"


@pytest.mark.parametrize("call", [
    lambda m: m.readSioInput([0, 1], None),
    lambda m: m.readDigitalInput([0, 1], None),
    lambda m: m.readProcessData([0], None),
    lambda m: m.readProcessData(None, None),
], ids=["SIO input", "digital input", "process data of a port", "process data of every port"])
def test_all_ports_answer_short_of_the_ports(base, model, driver_registry, call):
    fake = model("127.0.0.2", ports=2)
    m = TmgIpMasterDriver(base, "127.0.0.2", {"eventCheckPeriod": 0}, True)
    try:
        fake.ports = 1  # from now on it answers one port and one pin
        with pytest.raises(Brandolt.DriverException) as e:
            call(m)
        assert str(e.value) == SHORT % ("127.0.0.2", 2, 2)
        assert m._status == [0] * 4  # none of its status octets kept
    finally:
        disconnect(m)


def test_transfer_answer_short_of_the_ports(m):
    m.script(answer(0x0A, 0xFF, "02 11 08 03 21 22 08 01 08"))
    with pytest.raises(Brandolt.DriverException) as e:
        m.transferProcessData(None, b"\x01", None)
    assert str(e.value) == SHORT % ("192.168.1.10", 3, 4)
    assert m._status == [0] * 8


def test_single_port_answer_without_status(m):
    m.script(answer(0x0A, 1, ""))
    with pytest.raises(Brandolt.DriverException, match="^Invalid process data answer: $"):
        m.readProcessData(1, None)


def test_answer_with_more_entries_than_status_octets_kept():
    m = ScriptedTmgMaster(numPorts=2)
    m.script(answer(0x0A, 0xFF, ALL_PORTS_IN))  # a 4-port answer
    assert len(m.readProcessData(None, None)) == 4
    assert m._status == STATUS[:4]


# ports the master does not have (252: its pin would be port 256); a read
# counts no port from the end
@pytest.mark.parametrize("ports", [-1, [-1], 252, [0, 4]])
def test_ports_that_cannot_be_read(m, ports):
    m.script(answer(0x0A, 0xFF, ALL_PORTS_IN))
    with pytest.raises(IndexError, match=r"^port -?\d+ out of range \(ports 0 to 3\)$"):
        m.readDigitalInput(ports, None)
    assert m.sent == []


@pytest.mark.parametrize("status, invalid", [(0x08, False), (0x09, False), (0x00, True),
                                             (0x07, True)])
def test_process_data_invalid_flag(m, status, invalid):
    m._status[2] = status
    assert m.getStatusPdInvalid(2) is invalid
    assert m.sent == []


def test_process_data_invalid_flag_of_a_port_not_there(m):
    with pytest.raises(IndexError, match=r"^port 4 out of range \(ports 0 to 3\)$"):
        m.getStatusPdInvalid(4)


# ---------------------------------------------------------------------------
# Writes.
# ---------------------------------------------------------------------------
def test_digital_outputs_of_two_ports_in_one_frame(m):
    m.script("06 00 02 0B FF 00")
    assert m.writeDigitalOutput([0, 2], [1, 0], None) == 0
    assert m.frames() == ["0F 00 02 0B FF 00 00 00 00 01 01 00 01 00 00"]
    assert m.sent[0][1]["retPort"] is True


def test_short_value_list_repeats_its_last_value(m):
    m.script("06 00 02 0B FF 00")
    m.writeProcessData([0, 1, 2], [b"\xA1", b"\xB2\xB3"], None)
    assert m.frames() == ["12 00 02 0B FF 01 A1 02 B2 B3 02 B2 B3 00 00 00 00 00"]


def test_sio_outputs_of_every_port(m):
    m.script("06 00 02 0B FF 00")
    m.writeSioOutput(None, 1, None)
    assert m.frames() == ["11 00 02 0B FF 01 01 01 01 01 01 01 01 00 00 00 00"]


@pytest.mark.parametrize("call, sent", [
    (lambda m: m.writeProcessData(1, b"\x01\x02", None), ["07 00 02 0B 01 01 02"]),
    (lambda m: m.writeDigitalOutput(3, 1, None), ["06 00 02 0B 07 01"]),
    (lambda m: m.writeSioOutput(0, 0, None), ["06 00 02 0B 00 00"]),
    (lambda m: m.writeProcessData(1, bytes(range(32)), None),
     ["25 00 02 0B 01 " + bytes(range(32)).hex(" ").upper()]),
])
def test_single_port_writes(m, call, sent):
    m.script(*["06 00 02 0B 00 2A"] * len(sent))
    # the first payload octet of the confirmation, not its port
    assert call(m) == 0x2A
    assert m.frames() == sent


@pytest.mark.parametrize("ports, data", [
    (0, bytes(33)),
    ([0], bytes(33)),
    # the second value is too long: the first is not written either
    ([0, 0], [b"\x01", bytes(33)]),
])
def test_too_long_process_data_sends_nothing(ports, data):
    m = ScriptedTmgMaster(numPorts=1)  # a list is written port by port
    with pytest.raises(Brandolt.DriverException, match="^Process data length exceeded$"):
        m.writeProcessData(ports, data, None)
    assert m.sent == []


def test_too_long_entry_of_an_all_ports_write(m):
    with pytest.raises(Brandolt.DriverException, match="^Process data length exceeded$"):
        m.writeProcessData(None, bytes(256), None)
    assert m.sent == []


def test_one_port_master_writes_every_port_by_itself():
    m = ScriptedTmgMaster(["06 00 02 0B 00 00"], numPorts=1)
    assert m.writeProcessData(None, b"\x05", None) == [0]
    assert m.frames() == ["06 00 02 0B 00 05"]


def test_write_with_another_confirmation_code(m):
    m.script("06 00 02 02 01 04")
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Unexpected master error code 192\.168\.1\.10: 4$"):
        m.writeProcessData(1, b"\x01", None)


@pytest.mark.parametrize("value", [256, -1])
def test_pin_value_that_is_no_octet(m, value):
    with pytest.raises(ValueError):
        m.writeDigitalOutput(1, value, None)
    assert m.sent == []


# ---------------------------------------------------------------------------
# Transfer: write output, get input back.
# ---------------------------------------------------------------------------
def test_transfer_of_every_port(m):
    # the master may answer the all-ports transfer with the read code
    m.script(answer(0x0A, 0xFF, ALL_PORTS_IN))
    result = m.transferProcessData(None, b"\x01", None)
    assert result == [bytearray(b"\x11"), bytearray(b"\x21\x22"), bytearray(), bytearray(b"\x33")]
    assert m.frames() == ["11 00 02 0C FF 01 01 01 01 01 01 01 01 00 00 00 00"]
    assert m.sent[0][1]["confCode"] == (0x0C, 0x0A)
    assert m._status == STATUS


def test_transfer_of_one_port(m):
    m.script(answer(0x0C, 2, "5A 08"))
    assert m.transferProcessData(2, b"\x01", None) == bytearray(b"\x5A")
    assert m.frames() == ["06 00 02 0C 02 01"]
    assert m.sent[0][1]["confCode"] is None
    assert m._status == [0, 0, 8, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("numPorts, ports", [(4, [2]), (1, [0]), (1, None)])
def test_transfer_port_by_port_files_each_status_under_its_port(numPorts, ports):
    m = ScriptedTmgMaster(numPorts=numPorts)
    port = (ports or [0])[0]
    m.script(answer(0x0C, port, "5A 08"))
    assert m.transferProcessData(ports, b"\x01", None) == [bytearray(b"\x5A")]
    assert m._status[port] == 8
    assert m._status.count(8) == 1
