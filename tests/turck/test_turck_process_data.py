"""Process data, digital I/O and multi-port data of a Turck master: the
all-ports input object split per port, the output object merged and
written whole, the per-port objects, collections in one exchange, and the
streaming and data-storage answers, against the fake master on loopback."""

import threading
import time

import pytest

from fakes.hostile import Counted, CountedItems, asked
from peers.scripted import HANG_LIMIT
from peers.turck_tcp import INPUTS, OUTPUTS
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver as I

H = bytes.fromhex
from velmora.base._KorvaneBase import MultiDataFunc as F


@pytest.fixture
def m(master, monkeypatch):
    """A 4-port master whose sleeps return at once."""
    monkeypatch.setattr(time, "sleep", lambda s: None)
    return master()


def reads_of(m, obj):
    return [p for p in m.fake.parsed if p[0] == 71 and p[1] == obj]


def output_writes(m):
    return [data for obj, _, data in m.fake.writes if obj == OUTPUTS]


def inputs(bits=0, fields=()):
    obj = bytearray(4 + 32 * 4)
    obj[0] = bits
    for port, data in fields:
        obj[4 + 32 * port:4 + 32 * port + len(data)] = data
    return bytes(obj)


# ---------------------------------------------------------------------------
# Inputs.
# ---------------------------------------------------------------------------
def test_several_ports_in_one_read_of_the_input_object(m):
    m.pdInLen = [2, 3, None, None]
    m.fake.objects[(INPUTS, 0)] = inputs(0, [(0, H("0A 0B 0C")), (1, H("1A 1B 1C 1D"))])
    assert m.readProcessData([0, 1], None) == [H("0A 0B"), H("1A 1B 1C")]
    assert len(reads_of(m, INPUTS)) == 1
    assert m.readProcessData([3, 1], None)[1] == H("1A 1B 1C")
    first = m.readProcessData([3, 1], None)
    assert first[0] == bytes(32) and isinstance(first[0], bytearray)


def test_output_data_are_read_port_by_port(m):
    asked = len(m.fake.parsed)
    assert m.getWriteProcessData([0, 1], None) == [H("01 02"), H("01 02")]
    assert [(p[1], p[2]) for p in m.fake.parsed[asked:]] == [(H("08 00 3C"), 0),
                                                            (H("08 00 3C"), 1)]


def test_single_port_and_inactive_port(m):
    assert m.readProcessData(2, None) == H("01 02")
    assert m.readProcessData([2], None) == [H("01 02")]
    m._portModes[2] = I.Mode.INACTIVE
    asked = len(m.fake.parsed)
    assert m.readProcessData(2, None) == bytearray() and len(m.fake.parsed) == asked


def test_pin_levels(m):
    m.fake.objects[(INPUTS, 0)] = inputs(0b10010110)
    assert m.readSioInput(None, None) == [0, 1, 1, 0]
    assert m.readDigitalInput(None, None) == [1, 0, 0, 1]
    assert m.readAllPDin(3, None) == (bytearray(), 0, 1)


def test_unknown_input_lengths_read_page_1(m):
    m.fake.objects[(INPUTS, 0)] = inputs(0, [(1, b"\x11" * 32)])
    m.pdInLen = [None] * 4
    pd, _, _ = m.readAllPDin(None, None, [1])
    assert pd[1] == b"\x11" * 32 and pd[0] == bytearray()   # no device: the whole field


FIELDS = [(0, H("0A 0B")), (1, H("1A 1B 1C")), (2, H("2A")), (3, H("3A 3B"))]


@pytest.mark.parametrize("ports, pdPorts, expected", [
    ([0, 1, 2, 3], [1, 3], [b"", H("1A 1B 1C"), b"", H("3A 3B")]),
    ([0, 1, 2, 3], (3, 1), [b"", H("1A 1B 1C"), b"", H("3A 3B")]),
    ([0, 1, 2, 3], {1, 3}, [b"", H("1A 1B 1C"), b"", H("3A 3B")]),
    ([0, 1, 2, 3], [True, 3.0], [b"", H("1A 1B 1C"), b"", H("3A 3B")]),  # equal to 1 and 3
    ([0, 1, 2, 3], [1, -1, 7, 2 ** 70], [b"", H("1A 1B 1C"), b"", b""]),
    ([0, 1, 2, 3], None, [b""] * 4),
    ([2, 0], [0, 2], [H("0A 0B"), H("2A")]),  # ascending order
    ([1, 1], [1], [H("1A 1B 1C"), b""]),      # one entry a port
    # an iterable that can be read once is taken once: its ports get data
    ([0, 1, 2, 3], (p for p in (3, 1)), [b"", H("1A 1B 1C"), b"", H("3A 3B")]),
], ids=["list", "tuple", "set", "equal values", "outside", "none", "order", "twice", "once"])
def test_which_ports_get_their_data(m, ports, pdPorts, expected):
    m.pdInLen = [2, 3, 1, 2]
    m.fake.objects[(INPUTS, 0)] = inputs(0b01010101, FIELDS)
    pd, pin4, pin2 = m.readAllPDin(ports, None, pdPorts)
    assert pd == expected and all(isinstance(d, bytearray) for d in pd)
    filled = len(set(p for p in ports if 0 <= p < 4))
    assert pin4 == [1] * filled + [0] * (len(ports) - filled)
    assert pin2 == [0] * len(ports)


def test_a_port_the_master_lacks_is_refused_before_the_read(m):
    with pytest.raises(IndexError, match=r"^port 5 out of range \(ports 0 to 3\)$"):
        asked = len(m.fake.parsed)
        m.readAllPDin([0, 5], None, [0, 5])
    assert len(m.fake.parsed) == asked


def test_the_port_list_comes_from_the_parse_step(m):
    m.pdInLen = [2, 3, 1, 2]
    m.fake.objects[(INPUTS, 0)] = inputs(0, FIELDS)
    assert m.readProcessData([-1, 0], None) == [H("3A 3B"), H("0A 0B")]
    m._parsePorts = lambda ports, data=None: [3, 2]  # an override is what is asked
    assert m.readProcessData([0, 1], None) == [H("3A 3B"), H("2A")]


# ---------------------------------------------------------------------------
# Outputs.
# ---------------------------------------------------------------------------
def test_the_first_write_reads_the_output_object(m):
    m.writeProcessData(0, H("01 02 03"), None)
    m.writeProcessData(1, H("04"), None)
    assert len(reads_of(m, OUTPUTS)) == 1
    first, second = output_writes(m)
    assert first[2:34] == H("02 01 00 03") + bytes(28)
    assert second[2:34] == first[2:34] and second[34:66] == H("00 04") + bytes(30)


def test_digital_output_keeps_the_other_bits(m):
    m._outputCache = bytes([0b10110100, 0]) + bytes(128)
    assert m.writeDigitalOutput(1, 1, None) == 0
    assert output_writes(m)[-1][0] == 0b10111100
    m.writeSioOutput([0, 2], [1, 0], None)
    assert output_writes(m)[-1][0] == 0b10101101
    m.writeDigitalOutput(None, 1, None)
    assert output_writes(m)[-1][0] == 0b10101111


@pytest.mark.parametrize("write, given, written", [
    # a level checked and merged: asked once, the merge gets the answer checked
    (lambda m, v: m.writeSioOutput(0, v, None), lambda: Counted(1, later=0), 0b1),
    (lambda m, v: m.writeSioOutput([0, 2], [v, 0], None), lambda: Counted(1, later=0), 0b1),
    # octets checked and merged: iterated once
    (lambda m, v: m.writeProcessData(0, v, None), lambda: CountedItems([5]), None),
], ids=["level", "level in a list", "octets"])
def test_a_written_value_is_asked_once(m, write, given, written):
    m._outputCache = bytes(130)
    value = given()
    write(m, value)
    assert asked(value) == 1
    out = output_writes(m)[-1]
    if written is None:
        assert out[2:4] == H("00 05")
    else:
        assert out[0] == written


@pytest.mark.parametrize("value, error", [
    ("x", TypeError), (None, TypeError), (1.5, TypeError), ([1, "x"], TypeError),
    (256, OverflowError), (-1, OverflowError),
], ids=["text", "None", "float", "list with text", "256", "-1"])
@pytest.mark.parametrize("write", ["writeDigitalOutput", "writeSioOutput"])
@pytest.mark.parametrize("connected", [True, False], ids=["connected", "not connected"])
def test_a_level_that_is_no_octet_is_named_before_anything_else(master, write, value, error,
                                                                  connected):
    """Both output levels are octets (the level set when not 0), named as
    value where they enter: before the master's state is looked at and
    before the output object is read or written."""
    m = master(connect=connected)
    asked = len(m.fake.parsed)
    with pytest.raises(error, match=r"^value "):
        getattr(m, write)(0, value, None)
    assert m.fake.parsed[asked:] == [] and output_writes(m) == []


def test_a_write_answered_with_data_gives_1(m):
    m.fake.written[OUTPUTS] = b"\x01"
    assert m.writeDigitalOutput(0, 1, None) == 1
    assert m.writeProcessData(0, b"\x01", None) == 0


@pytest.mark.parametrize("ports, values, fields", [
    ([0, 1], [H("11"), H("22 33")], [H("00 11"), H("33 22")]),
    ([0, 1, 2], [H("11")], [H("00 11")] * 3),
    ([2], [b""], [b""]),
])
def test_process_data_fields(m, ports, values, fields):
    m.writeProcessData(ports, values, None)
    written = output_writes(m)[-1]
    for port, field in zip(ports, fields):
        assert written[2 + 32 * port:34 + 32 * port] == field + bytes(32 - len(field))


def test_output_data_longer_than_a_field_sends_nothing(m):
    with pytest.raises(Brandolt.DriverException, match="33 octets"):
        m.writeProcessData(1, bytes(33), None)
    assert output_writes(m) == [] and reads_of(m, OUTPUTS) == []


def test_transfer_returns_the_inputs_before_the_write(m):
    assert m.transferProcessData(0, H("05"), None) == H("01 02")
    assert output_writes(m)[-1][2:4] == H("00 05")


def test_two_threads_writing_different_ports_lose_neither_write(m):
    m.writeProcessData(0, H("00"), None)           # the output image is cached
    m.fake.once(OUTPUTS, 0.2, m.fake.answer)      # the next write is answered late
    threads = [threading.Thread(target=m.writeProcessData, args=(port, H("AA BB"), None))
               for port in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_LIMIT)
    last = output_writes(m)[-1]
    assert last[2:4] == H("BB AA") and last[34:36] == H("BB AA")


# ---------------------------------------------------------------------------
# Multi-port data.
# ---------------------------------------------------------------------------
def prepare(m, *entries):
    coll, glob = [], None
    for func, *args in entries:
        prepared, glob = m.prepareMultiData(func, glob, *args)
        coll.append([func, prepared, *args])
    return coll, glob


def test_a_read_collection_is_one_exchange(m):
    m.pdInLen = [1, 1, 1, 1]
    m.fake.objects[(INPUTS, 0)] = inputs(0b1000, [(0, H("0A")), (2, H("2A"))])
    coll, glob = prepare(m, (F.READ_PROCESS_DATA | F.RAW, [0, 2]), (F.READ_DIGITAL_INPUT, 1))
    asked = len(m.fake.parsed)
    result = m.readMultiData(coll, glob)
    assert result == {"processData": [H("0A"), H("2A")], "digitalInput": [1]}
    assert len(m.fake.parsed) == asked + 1


def test_a_write_collection_pairs_each_value_with_its_port(m):
    coll, glob = prepare(m, (F.WRITE_PROCESS_DATA | F.RAW, 3), (F.WRITE_PROCESS_DATA | F.RAW, 1),
                         (F.WRITE_DIGITAL_OUTPUT, [0]))
    asked = len(m.fake.parsed)
    result = m.writeMultiData(coll, glob, {"processData": [H("33"), H("11")],
                                          "digitalOutput": 1}, None)
    assert result == {"processData": [0, 0], "digitalOutput": 0}
    written = output_writes(m)[-1]
    assert written[0] & 0b10 and written[2 + 32 * 3:4 + 32 * 3] == H("00 33")
    assert written[2 + 32:4 + 32] == H("00 11")
    assert len([p for p in m.fake.parsed[asked:] if p[0] == 72]) == 1


def test_a_write_collection_naming_a_port_twice_is_refused(m):
    coll, glob = prepare(m, (F.WRITE_PROCESS_DATA | F.RAW, 1), (F.WRITE_PROCESS_DATA | F.RAW, 1))
    with pytest.raises(Brandolt.DriverException, match="named twice"):
        m.writeMultiData(coll, glob, {"processData": [H("01"), H("02")]}, None)
    assert output_writes(m) == []


def test_multi_data_refusals(m):
    with pytest.raises(Brandolt.DriverException, match="Function not supported"):
        m.prepareMultiData(F.READ, None, 0)
    assert len(m.multiDataCapabilities()) == 5


# ---------------------------------------------------------------------------
# Streaming, data storage, validity.
# ---------------------------------------------------------------------------
def test_streaming_and_refusals(m, monkeypatch):
    assert m.getStreamingSpec() == (1, 2147483647, -1, 1)
    assert m.streamProcessDataStartCmd(0, 100) == (-1, 100)
    for call in (lambda: m.getDataStorage(0), lambda: m.dataStorageCommand(0, 1),
                 lambda: m.setDataStorage(0, 1, 2, 3, [], {}, None),
                 lambda: m.getStatusPdInvalid(0), m.streamProcessDataStopCmd,
                 lambda: m.parseStreamProcessDataCmd(b"", True)):
        with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
            call()
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    assert m.getStreamingSpec() == (1, 2147483647, -1, 50)


# --- a write changed by its own items while it is merged ---------------------

HOSTILE_WRITE = """
import json
from velmora.base import _Korvane as K

class Emptying:
    # An octet whose conversion empties the write it stands in.
    def __index__(self):
        write.clear()
        return 7

def make_write(first):
    # Bytes read before the hostile item, then a list of octets; the many
    # ports after them make the list's item array large enough to go back
    # to the system when the list is emptied.
    return [bytes([1, 2, 3]), [first], *[None] * 200000]

cached = bytes(2 + 32 * 4)
write = make_write(Emptying())
got = K._turckOutputs(cached, [write])
print(json.dumps([got == K._turckOutputs(cached, [make_write(7)]), len(write)]))
"""


def test_a_write_emptied_by_its_own_item_merges_as_given():
    """The items of a write are held while one of them is converted; the
    process crashed reading the freed list."""
    from fakes.child import run_python
    assert run_python(HOSTILE_WRITE, PYTHONMALLOC="debug") == [True, 0]
