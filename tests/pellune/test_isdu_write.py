"""ISDU write of a simulated device: items merged into the stored value at their
bit windows, whole records taking only their writable items, length and access
checks, the front end's value check, held-back writes of a block download,
the commands written to indexes 2 and 3, the process-data selection, and the
write call-backs with their order."""

import random

import pytest
from bitstring import BitArray

from fakes.iodd_model import (ARRAY_INDEX, NIBBLES_INDEX as NIBBLES, PDSEL_INDEX,
                               RECORD_INDEX, STRING_INDEX, SUBSCALAR_INDEX as SUBSCALAR,
                               WO_RECORD_INDEX as WO_RECORD, record_at)
from fakes.master_driver import FakeSimMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

ACCESS_DENIED, SUBINDEX_NA, OVERRUN, UNDERRUN = 0x8023, 0x8012, 0x8033, 0x8034
NOT_AVAILABLE, TEMPORARILY_UNAVAILABLE = 0x8035, 0x8036
ParamState = P.SimCore.ParamState


def samples(core):
    return core.stat.receiveDuration.count


def refused(call):
    """The IO-Link error code of a refused request."""
    with pytest.raises(Brandolt.IOLinkException) as e:
        call()
    return e.value.code


# -- the examples, as a table ---------------------------------------------------------

# (stored, index, subIdx, data, stored afterwards or the ISDU error code)
WRITES = [
    ("abcd", NIBBLES, 2, "05", "ab5d"),
    ("abcd", NIBBLES, 2, "15", "ab5d"),         # the item takes the last 4 bits
    ("abcd", NIBBLES, 0, "1234", "ab3d"),       # whole record: its writable item only
    ("01020304", ARRAY_INDEX, 3, "09", "01020904"),
    ("01020304", ARRAY_INDEX, 0, "05060708", "05060708"),
    ("00000000", RECORD_INDEX, 1, "0abc", "abc00000"),  # 12 bits across a byte border
    ("abcd", NIBBLES, 2, "0505", OVERRUN),
    ("abcd", NIBBLES, 2, "", UNDERRUN),
    ("01020304", ARRAY_INDEX, 0, "010203", UNDERRUN),
    ("01020304", ARRAY_INDEX, 0, "0102030405", OVERRUN),
    ("01020304", ARRAY_INDEX, 5, "09", SUBINDEX_NA),
    ("00000000", RECORD_INDEX, 2, "01", ACCESS_DENIED),  # read-only item
    (None, 16, 0, "41", ACCESS_DENIED),                  # read-only index
]


@pytest.mark.parametrize("stored, index, subIdx, data, after", WRITES)
def test_writes_as_a_table(device, stored, index, subIdx, data, after):
    if stored is not None:
        device.data[index] = bytes.fromhex(stored)
    before = dict(device.data)
    if isinstance(after, int):
        assert refused(lambda: device.write(index, subIdx, bytes.fromhex(data))) == after
        assert device.data == before and samples(device) == 0
    else:
        assert device.write(index, subIdx, bytes.fromhex(data)) == 0
        assert device.data[index] == bytes.fromhex(after)
        assert samples(device) == 1


def reference_merge(stored, total, offs, length, data, whole):
    """The stored bits with the item's window replaced: by the same window of
    a whole value, or by the last bits of an item value."""
    bits = BitArray(stored)
    new = BitArray(data)
    new = new[total - offs - length:total - offs] if whole else new[len(new) - length:]
    bits[total - offs - length:total - offs] = new
    return bits.tobytes()


def test_items_at_any_bit_position_merge_into_their_windows(device):
    rnd = random.Random(11)
    for case in range(400):
        total = rnd.randint(1, 40)
        length = rnd.randint(1, total)
        offs = rnd.randint(0, total - length)
        size = (total + 7) // 8
        stored = bytes(rnd.getrandbits(8) for _ in range(size))
        device.iodd.model.variables[90] = record_at(90, "R", total, [
            ("item", "UIntegerT", offs, length, "rw", 0)])
        device.data[90] = stored
        whole = rnd.random() < 0.5
        data = bytes(rnd.getrandbits(8) for _ in range(size if whole else (length + 7) // 8))
        device.write(90, 0 if whole else 1, data, True, False)
        assert device.data[90] == reference_merge(stored, total, offs, length, data, whole), (
            case, total, offs, length, whole, stored.hex(), data.hex())


def test_a_short_stored_value_is_merged_as_the_whole_variable(device):
    device.data[RECORD_INDEX] = b"\x12\x34"
    device.write(RECORD_INDEX, 1, b"\x0a\xbc")
    assert device.data[RECORD_INDEX] == b"\xab\xc0\x12\x34"
    assert device.read(RECORD_INDEX, 3, False) == b"\x12\x34"


@pytest.mark.parametrize("readZero, result", [(True, b"\x00\x00\x05\x00"), (False, None)])
def test_an_item_written_into_an_empty_index(device, readZero, result):
    device.readZeroIfEmpty = readZero
    if result is None:
        with pytest.raises(Brandolt.DriverException,
                           match="^Cannot write sub index of empty record or array$"):
            device.write(ARRAY_INDEX, 3, b"\x05")
        assert ARRAY_INDEX not in device.data
    else:
        device.write(ARRAY_INDEX, 3, b"\x05")
        assert device.data[ARRAY_INDEX] == result


def test_a_whole_record_without_writable_items_is_taken_as_given(device):
    device.iodd.model.variables[90] = record_at(90, "R", 16, [
        ("a", "UIntegerT", 8, 8, "ro", 0), ("b", "UIntegerT", 0, 8, None, 0)])
    device.data[90] = b"\xff\xff"
    device.write(90, 0, b"\x12\x34")
    assert device.data[90] == b"\x12\x34"


def test_a_short_string_is_filled_with_zero_bytes(device):
    device.write(STRING_INDEX, 0, b"hall")
    assert device.data[STRING_INDEX] == b"hall" + bytes(12)
    assert refused(lambda: device.write(STRING_INDEX, 0, bytes(17))) == OVERRUN
    # the value check sees the bytes as given
    assert device.iodd.calls.of("_parseIoddData")[0][1] == BitArray(b"hall")


# -- subindexes and access rights -------------------------------------------------------

def test_subindex_refusals(device):
    assert refused(lambda: device.write(STRING_INDEX, 1, b"x")) == SUBINDEX_NA  # no support
    assert refused(lambda: device.write(NIBBLES, 4, b"x")) == SUBINDEX_NA       # no such item
    # a number that claims subindex access has no item position
    device.data[SUBSCALAR] = b"\x12\x34"
    assert refused(lambda: device.write(SUBSCALAR, 1, b"\x05")) == SUBINDEX_NA
    assert refused(lambda: device.write(SUBSCALAR, 1, None)) == SUBINDEX_NA
    assert device.data[SUBSCALAR] == b"\x12\x34"


@pytest.mark.parametrize("stored", [None, b"\x01\x02\x03\x04"], ids=["never written", "written"])
@pytest.mark.parametrize("data", [b"\x05", None], ids=["a value", "no value"])
def test_an_element_beyond_the_array_is_refused_whether_written_or_not(device, stored, data):
    """The element's place is found before the stored value is looked for:
    an index never written (which, without readZeroIfEmpty, has nothing to
    merge into) refuses it as a written one does, and nothing is stored."""
    device.readZeroIfEmpty = False
    if stored is not None:
        device.data[ARRAY_INDEX] = stored
    assert refused(lambda: device.write(ARRAY_INDEX, 5, data)) == SUBINDEX_NA
    assert device.data.get(ARRAY_INDEX) == stored
    assert samples(device) == 0


def test_access_rights_of_items_and_their_record(device):
    # a read-only item of a write-only record is written
    device.data[WO_RECORD] = b"\x00\x00"
    assert device.write(WO_RECORD, 1, b"\x07") == 0
    assert device.data[WO_RECORD] == b"\x07\x00"
    # without the access check a read-only index is written
    assert device.write(16, 0, b"Velmora", False) == 0
    assert device.data[16] == b"Velmora" + bytes(57)


# -- value check ----------------------------------------------------------------------

def test_the_value_check_decodes_what_the_caller_gave_and_encodes_it_again(device):
    device.data[RECORD_INDEX] = b"\x00\x10\x00\x00"
    device.write(RECORD_INDEX, 1, b"\x0a\xbc")
    parse = device.iodd.calls.of("_parseIoddData")[-1]
    assert parse == ("_parseIoddData", BitArray(b"\x0a\xbc"), RECORD_INDEX, None, 1, "Threshold",
                     False, False)
    encode = device.iodd.calls.of("_getWriteData")[-1]
    assert encode[1:4] == (RECORD_INDEX, 1, 0xABC)
    assert encode[5] == {"doLog": False, "allowUndefinedValues": False}
    # a whole record (also when merged) names no item
    device.write(RECORD_INDEX, 0, b"\x00\x00\x00\x00")
    assert device.iodd.calls.of("_parseIoddData")[-1][5] is None


@pytest.mark.parametrize("where", ["parse", "encode"])
def test_a_value_the_front_end_rejects_is_not_stored(make_device, where):
    error = ValueError("no such value")
    device = make_device(**{"parseErrors" if where == "parse" else "writeErrors":
                            {ARRAY_INDEX: error}})
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    with pytest.raises(ValueError) as e:
        device.write(ARRAY_INDEX, 2, b"\x09")
    assert e.value is error
    assert device.data[ARRAY_INDEX] == b"\x01\x02\x03\x04" and samples(device) == 0
    assert device.write(ARRAY_INDEX, 2, b"\x09", True, False) == 0   # value check off


# -- what is stored ---------------------------------------------------------------------

@pytest.fixture
def block_commands(device):
    """The device's description lists the block download commands 3 and 4."""
    device.iodd.model.variables[2]["values"].update({3: "Download start", 4: "Download end"})
    return device


def test_the_stored_value_is_a_byte_string_of_its_own(device):
    data = bytearray(b"\x01\x02\x03\x04")
    device.write(ARRAY_INDEX, 0, data)
    data[0] = 0xFF
    assert device.data[ARRAY_INDEX] == b"\x01\x02\x03\x04"
    assert type(device.data[ARRAY_INDEX]) is bytes
    given = b"\x05\x06\x07\x08"
    device.write(ARRAY_INDEX, 0, given)
    assert device.data[ARRAY_INDEX] is given
    with pytest.raises(TypeError, match="^data must be bytes-like or None, not list$"):
        device.write(ARRAY_INDEX, 0, [1, 2, 3, 4])


def test_an_empty_write_stores_none(device):
    seen = []
    device.setWriteCallback(-1, 0, lambda *args: seen.append(args))
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    assert device.write(ARRAY_INDEX, 0, None) == 0
    assert ARRAY_INDEX in device.data and device.data[ARRAY_INDEX] is None
    # a device without master names no address
    assert samples(device) == 1 and seen == [(None, None, ARRAY_INDEX, 0, None)]


def test_a_block_download_holds_writes_back(block_commands):
    device = block_commands
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    device._blockparamState = ParamState.DOWNLOAD
    device.write(ARRAY_INDEX, 1, b"\x09")
    device.write(ARRAY_INDEX, 4, b"\x08")           # merges into the held-back value
    device.write(STRING_INDEX, 0, b"x")
    assert device._blockWriteData == {ARRAY_INDEX: b"\x09\x02\x03\x08",
                                      STRING_INDEX: b"x" + bytes(15)}
    assert device.data[ARRAY_INDEX] == b"\x01\x02\x03\x04" and STRING_INDEX not in device.data
    device.write(2, 0, b"\x04")                     # index 2 is never held back
    assert device._blockparamState == ParamState.INACTIVE
    assert device.data[ARRAY_INDEX] == b"\x09\x02\x03\x08" and device._blockWriteData == {}


# -- commands ---------------------------------------------------------------------------

def test_a_device_reset_by_system_command(device):
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    assert device.write(2, 0, b"\x80") == 0
    assert device.commands == [("system", 128)]
    assert ARRAY_INDEX not in device.data and 2 not in device.data and 0 in device.data


@pytest.mark.parametrize("data, code", [
    (b"\x05", NOT_AVAILABLE),           # not listed (written without the value check)
    (b"\x04", TEMPORARILY_UNAVAILABLE),  # no block download open
])
def test_a_refused_system_command_leaves_the_memory_as_it_was(block_commands, data, code):
    device = block_commands
    seen = []
    device.setWriteCallback(-1, 0, lambda *args: seen.append(args))
    device.data[2] = b"\x03"
    before = dict(device.data)
    assert refused(lambda: device.write(2, 0, data, True, False)) == code
    assert device.data == before and samples(device) == 0 and seen == []
    del device.data[2]
    assert refused(lambda: device.write(2, 0, data, True, False)) == code
    assert 2 not in device.data


def test_an_unlisted_command_is_refused_before_it_is_stored(device):
    assert refused(lambda: device.write(2, 0, b"\x05", True, False)) == NOT_AVAILABLE
    assert getattr(device, "commands", []) == []


def test_a_command_value_is_one_byte(device):
    device.iodd.model.variables[2]["bitLen"] = 16
    assert refused(lambda: device.write(2, 0, b"\x00\x80", True, False)) == OVERRUN
    assert 2 not in device.data and getattr(device, "commands", []) == []


def test_a_data_storage_command_merges_and_then_acts(make_device):
    device = make_device(dsIndexes=[(ARRAY_INDEX, 0)])
    record = device.data[3]
    assert device.write(3, 1, b"\x01") == 0
    assert device.data[3] == b"\x01" + record[1:]
    assert device._dsState == ParamState.UPLOAD and device.commands == [("data storage", 1)]
    # a refused command leaves the record as it was
    device._dsState = ParamState.INACTIVE
    assert refused(lambda: device.write(3, 1, b"\x02")) == TEMPORARILY_UNAVAILABLE
    assert refused(lambda: device.write(3, 1, b"\x07", True, False)) == NOT_AVAILABLE
    assert device.data[3] == b"\x01" + record[1:]


def test_without_data_storage_indexes_the_command_byte_is_only_merged(device):
    assert device.write(3, 1, b"\x01") == 0
    assert device.data[3] == b"\x01" + bytes(11)
    assert getattr(device, "commands", []) == [] and device._dsState == ParamState.INACTIVE


# -- process-data selection ---------------------------------------------------------

@pytest.mark.parametrize("value, selected", [(1, True), (7, False)])
def test_the_process_data_selection(device, value, selected):
    device.write(PDSEL_INDEX, 0, bytes([value]))
    iodd = device.iodd
    assert iodd.calls.of("_parseIoddData")[-1] == (
        "_parseIoddData", BitArray(bytes([value])), PDSEL_INDEX, K.SubAccMode.NONE, 0, None,
        False, False)
    assert bool(iodd.calls.of("selectProcessData")) is selected
    warnings = [] if selected else [
        "WARNING: Simulator process data selection variable set to invalid value: 7"]
    assert iodd._logger.lines() == warnings


def test_a_selection_in_a_record_item_is_decoded_indirectly(device):
    device.iodd._pdSelIndex, device.iodd._pdSelSubIndex = ARRAY_INDEX, 2
    device.data[ARRAY_INDEX] = b"\x00\x00\x00\x00"
    device.write(ARRAY_INDEX, 3, b"\x01")           # another item: no selection
    assert device.iodd.calls.of("selectProcessData") == []
    device.write(ARRAY_INDEX, 2, b"\x01")
    parse = device.iodd.calls.of("_parseIoddData")[-1]
    assert parse[1:5] == (BitArray(b"\x00\x01\x01\x00"), ARRAY_INDEX, K.SubAccMode.INDIRECT_RECORD,
                          2)
    assert device.iodd.calls.of("selectProcessData") == [("selectProcessData",)]


# -- write call-backs -----------------------------------------------------------------

def test_call_backs_run_in_their_order_with_the_whole_value(make_device, base):
    master = FakeSimMaster(base)
    device = make_device(master=master, port=3)
    seen = []
    for key in [(-1, 0), (NIBBLES, 0), (NIBBLES, 2), (NIBBLES, 1)]:
        device.setWriteCallback(*key, lambda *args, key=key: seen.append((key, args)))
    device.data[NIBBLES] = b"\xab\xcd"
    device.write(NIBBLES, 2, b"\x05")
    value = b"\xab\x5d"
    assert seen == [((NIBBLES, 2), ("sim", 3, NIBBLES, 2, value)),
                    ((NIBBLES, 0), ("sim", 3, NIBBLES, 2, value)),
                    ((-1, 0), ("sim", 3, NIBBLES, 2, value))]
    seen.clear()
    device.write(NIBBLES, 0, b"\x00\x00")
    assert [key for key, _ in seen] == [(NIBBLES, 0), (-1, 0)]
    assert samples(device) == 2


def test_a_failing_call_back_is_logged_and_the_write_stands(device):
    seen = []

    def failing(*args):
        raise RuntimeError("callback broke")

    device.setWriteCallback(ARRAY_INDEX, 2, failing)
    device.setWriteCallback(-1, 0, lambda *args: seen.append(args))
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    assert device.write(ARRAY_INDEX, 2, b"\x09") == 0
    assert device.data[ARRAY_INDEX] == b"\x01\x09\x03\x04" and samples(device) == 1
    assert device.iodd._logger.lines() == ["ERROR: Simulator write callback error: callback broke"]
    assert seen == []           # the call-backs after it are skipped for this write
    device.write(ARRAY_INDEX, 3, b"\x09")
    assert seen == [(None, None, ARRAY_INDEX, 3, b"\x01\x09\x09\x04")]


def test_registering_replacing_and_removing_call_backs(device):
    first, second = (lambda *a: None), (lambda *a: None)
    assert device.setWriteCallback(20, 0, first) is None
    device.setWriteCallback(20, 0, second)
    assert device._writeCallback == {(20, 0): second}
    device.setWriteCallback(20, 0, None)
    device.setWriteCallback(21, 0, None)            # never registered: nothing happens
    assert device._writeCallback == {}


def test_the_blob_channel_takes_writes_whole(make_device):
    device = make_device(profiles=[48])
    seen = []
    device.setWriteCallback(-1, 0, lambda *args: seen.append(args))
    assert device.write(50, 0, b"\xf1\x00\x01") == 0
    assert device.commands == [("blob write", b"\xf1\x00\x01")]
    assert seen == [] and samples(device) == 0 and device.iodd.askedDescriptions() == []
