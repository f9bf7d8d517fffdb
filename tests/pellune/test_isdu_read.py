"""ISDU read of a simulated device: whole indexes, record items and array
elements cut out of the stored value (bit for bit, also where the stored value
is shorter than its variable), defaults, access rights, the refreshed
Parameter Checksum, the BLOB ID, and the receive statistics."""

import random
import zlib

import pytest
from bitstring import BitArray

from fakes.iodd_model import (ARRAY_INDEX, NIBBLES_INDEX as NIBBLES, RECORD_INDEX,
                               STRING_INDEX, SUBSCALAR_INDEX as SUBSCALAR, record_at)
from velmora.base import Brandolt

ACCESS_DENIED, INDEX_NA, SUBINDEX_NA = 0x8023, 0x8011, 0x8012


def samples(core):
    return core.stat.receiveDuration.count


def isdu_code(call):
    with pytest.raises(Brandolt.IOLinkException) as e:
        call()
    return e.value.code


# -- the stored value, whole and by item ----------------------------------------------

@pytest.mark.parametrize("index, stored, subIdx, answer", [
    (ARRAY_INDEX, "01020304", 0, "01020304"),
    (ARRAY_INDEX, "01020304", 1, "01"),
    (ARRAY_INDEX, "01020304", 4, "04"),
    (NIBBLES, "abcd", 0, "abcd"),
    (NIBBLES, "abcd", 1, "0a"),     # bit offset 12, 4 bits
    (NIBBLES, "abcd", 2, "0c"),     # bit offset 4, 4 bits
    (NIBBLES, "abcd", 3, "abcd"),   # bit offset 0, 16 bits
    (RECORD_INDEX, "fff1abcd", 1, "0fff"),  # 12 bits across a byte border
    (RECORD_INDEX, "fff1abcd", 2, "01"),
])
def test_read_answers_the_stored_value_or_its_item(device, index, stored, subIdx, answer):
    device.data[index] = bytes.fromhex(stored)
    assert device.read(index, subIdx) == bytes.fromhex(answer)


def test_a_whole_index_answers_the_stored_object_itself(device):
    stored = bytearray(b"\x01\x02\x03\x04")
    device.data[ARRAY_INDEX] = stored
    assert device.read(ARRAY_INDEX) is stored
    assert type(device.read(ARRAY_INDEX, 2)) is bytes


@pytest.mark.parametrize("stored, subIdx, answer", [
    # a 32-bit record stored in two bytes: the missing high bits are zeros
    ("1234", 1, "0000"), ("1234", 2, "00"), ("1234", 3, "1234"),
    ("", 3, "0000"),
])
def test_a_stored_value_shorter_than_its_variable_reads_left_padded(device, stored, subIdx,
                                                                  answer):
    device.data[RECORD_INDEX] = bytes.fromhex(stored)
    assert device.read(RECORD_INDEX, subIdx, False) == bytes.fromhex(answer)


def test_a_short_array_keeps_its_elements_at_the_low_end(device):
    device.data[ARRAY_INDEX] = b"\x03\x04"
    assert [device.read(ARRAY_INDEX, s) for s in (1, 2, 3, 4)] == [b"\x00", b"\x00", b"\x03",
                                                                   b"\x04"]


# A record of total bits with one item (bitOffs, bitLen), the stored value
# exactly its whole bytes: the item as the bits of the window say.
def zeros(n):
    return BitArray(bin="0" * n)


def reference_item(stored, total, offs, length):
    bits = BitArray(stored)
    whole = (length + 7) // 8 * 8
    end = total - offs
    start = end - whole
    if whole > length:
        if start < 0:
            bits = zeros(-start) + bits
            end, start = end - start, 0
        bits[start:end - length] = zeros(end - length - start)
    return bits[start:end].bytes


def test_items_at_any_bit_position_read_as_their_windows_say(device):
    rnd = random.Random(7)
    for case in range(400):
        total = rnd.randint(1, 40)
        length = rnd.randint(1, total)
        offs = rnd.randint(0, total - length)
        stored = bytes(rnd.getrandbits(8) for _ in range((total + 7) // 8))
        device.iodd.model.variables[90] = record_at(90, "R", total, [
            ("item", "UIntegerT", offs, length, "rw", 0)])
        device.data[90] = stored
        assert device.read(90, 1) == reference_item(stored, total, offs, length), (
            case, total, offs, length, stored.hex())


def test_per_subindex_values(device):
    device.data[NIBBLES] = {1: b"\x0a", 3: b"\xab\xcd"}
    assert device.read(NIBBLES, 3) == b"\xab\xcd"
    assert device.read(NIBBLES, 2) == b"\x00"          # none stored: the default
    device.data[NIBBLES] = {1: b"\x0a"}
    assert device.read(NIBBLES) == b"\x0a"             # only subindex 1: read for 0


@pytest.mark.parametrize("data, answer", [
    ({NIBBLES: b"\x12\x34"}, b"\x03"),                 # index -> value
    (b"\x56\x78", b"\x07"),                            # the value itself
])
def test_data_handed_in_replaces_the_memory(device, data, answer):
    device.data[NIBBLES] = b"\xab\xcd"
    assert device.read(NIBBLES, 2, True, data) == answer
    assert device.data[NIBBLES] == b"\xab\xcd"


# -- refusals ------------------------------------------------------------------------------

def test_refusals_carry_their_isdu_error_codes(device):
    device.data[ARRAY_INDEX] = b"\x01\x02\x03\x04"
    assert isdu_code(lambda: device.read(99)) == INDEX_NA
    assert isdu_code(lambda: device.read(ARRAY_INDEX, 5)) == SUBINDEX_NA
    assert isdu_code(lambda: device.read(STRING_INDEX, 1)) == SUBINDEX_NA  # no subindexes
    assert isdu_code(lambda: device.read(2)) == ACCESS_DENIED              # write-only
    assert isdu_code(lambda: device.read(RECORD_INDEX, 3)) == ACCESS_DENIED  # write-only item
    # subindex support is asked before access rights
    assert isdu_code(lambda: device.read(2, 1)) == SUBINDEX_NA
    assert samples(device) == 0


@pytest.mark.parametrize("stored", [None, b"\x00\x01\xbe\xef"], ids=["never written", "written"])
@pytest.mark.parametrize("index, subIdx", [(RECORD_INDEX, 9), (ARRAY_INDEX, 5)],
                         ids=["record item 9 of 3", "array element 5 of 4"])
def test_a_subindex_the_variable_lacks_is_refused_whether_written_or_not(device, stored, index,
                                                                        subIdx):
    """The subindex is checked against the description before any value is
    looked for: an entry never written asks the front end for no default of
    an item that does not exist."""
    if stored is not None:
        device.data[index] = stored
    asked = len(device.iodd.calls)
    with pytest.raises(Brandolt.IOLinkException) as e:
        device.read(index, subIdx)
    assert (e.value.message, e.value.code) == ("Subindex not available", SUBINDEX_NA)
    assert [c[0] for c in device.iodd.calls[asked:]
            if c[0] in ("_getDefaultValue", "_getWriteData")] == []
    assert samples(device) == 0


def test_the_access_check_can_be_switched_off(device):
    device.data[RECORD_INDEX] = b"\x00\x01\xbe\xef"
    assert device.read(RECORD_INDEX, 3, False) == b"\xbe\xef"
    assert device.read(2, 0, False) == b"\x00"


@pytest.mark.parametrize("stored", [b"\x12\x34", None])
def test_a_subindex_of_a_plain_variable_is_not_available(device, stored):
    # the description claims subindex access, yet no item has a position
    device.data[SUBSCALAR] = stored
    with pytest.raises(Brandolt.IOLinkException) as e:
        device.read(SUBSCALAR, 1)
    assert (e.value.message, e.value.code) == ("Subindex not available", SUBINDEX_NA)


def test_an_item_outside_its_variable_is_a_fault_of_the_description(device):
    device.iodd.model.variables[90] = record_at(90, "R", 16, [("item", "UIntegerT", 12, 8, "rw",
                                                              0)])
    device.data[90] = b"\x12\x34"
    with pytest.raises(Brandolt.DriverException,
                       match="^Index 90: item at bit offset 12 with 8 bits lies outside its "
                             "variable of 16 bits$"):
        device.read(90, 1)


def test_a_stored_value_that_is_no_byte_string(device):
    device.data[NIBBLES] = 0xABCD
    with pytest.raises(Brandolt.DriverException, match="^Index 70: the stored value is no byte"):
        device.read(NIBBLES, 1)


def test_an_invalid_device_reads_nothing(device):
    device._valid = False
    with pytest.raises(Brandolt.DriverException, match="^Simulation device is invalid$"):
        device.read(16)
    assert device.iodd.askedDescriptions() == []


# -- defaults ------------------------------------------------------------------------------

def test_an_entry_never_written_answers_its_default(device):
    assert device.read(ARRAY_INDEX) == b"\x01\x02\x03\x04"
    assert device.read(ARRAY_INDEX, 3) == b"\x03"
    assert device.read(STRING_INDEX) == b"lab"
    assert device.iodd.calls.of("_getDefaultValue")[-1] == ("_getDefaultValue", STRING_INDEX, 0,
                                                            True)
    write = device.iodd.calls.of("_getWriteData")[-1]
    assert write[1:5] == (STRING_INDEX, 0, "lab", (True,)) and write[5]["doLog"] is False


def test_without_default_flags_an_empty_entry_answers_none_and_still_counts(device):
    device.readDefaultIfEmpty = device.readZeroIfEmpty = False
    assert device.read(ARRAY_INDEX) is None
    assert samples(device) == 1


@pytest.mark.parametrize("flags", [(True, False), (False, True)])
def test_either_default_flag_gives_the_default(device, flags):
    device.readDefaultIfEmpty, device.readZeroIfEmpty = flags
    assert device.read(ARRAY_INDEX) == b"\x01\x02\x03\x04"
    assert device.iodd.calls.of("_getDefaultValue")[-1][-1] is flags[1]


def test_product_name_and_id_fall_back_to_the_first_variant(make_device):
    variants = {"v1": {"name": "Sensor A", "productId": "SA-1"},
                "v2": {"name": "Sensor B", "productId": "SB-2"}}
    device = make_device(ioddFile="/iodd/x.xml", ioddVariants=variants)
    assert (device.read(18), device.read(19)) == (b"Sensor A", b"SA-1")
    assert device.read(20) == b""                       # no fallback for other indexes
    device.iodd.ioddVariants = {}
    assert device.read(18) == b""


# -- indexes with a meaning of their own ----------------------------------------------

def test_the_checksum_is_refreshed_by_the_read_that_asks_for_it(make_device):
    device = make_device(dsIndexes=[(ARRAY_INDEX, 0), (RECORD_INDEX, 2)])
    device.data[ARRAY_INDEX] = b"\x09\x08\x07\x06"
    device.data[RECORD_INDEX] = b"\x00\x05\x00\x00"
    expected = zlib.crc32(b"\x09\x08\x07\x06" + b"\x05").to_bytes(4, "big")
    assert device.read(3, 4) == expected
    assert device.data[3][6:10] == expected
    device.data[ARRAY_INDEX] = b"\x00\x00\x00\x00"
    whole = device.read(3)
    assert whole[6:10] == zlib.crc32(b"\x00" * 4 + b"\x05").to_bytes(4, "big")
    assert device.read(3, 1) == b"\x00"                 # other items leave it alone


@pytest.mark.parametrize("blobId, answer", [(-2, b"\xff\xfe"), (0, b"\x00\x00"),
                                            (0x1234, b"\x12\x34")])
def test_the_blob_id(make_device, blobId, answer):
    device = make_device(profiles=[48])
    device.iodd.model.variables[49] = dict(device.iodd.model.variables[ARRAY_INDEX], index=49)
    device._blobId = blobId
    assert device.read(49) == answer
    assert device.read(49, 0, True, b"\x77\x77\x77\x77") == answer


def test_without_the_blob_profile_49_and_50_are_ordinary_indexes(device):
    model = device.iodd.model.variables
    model[49] = dict(model[ARRAY_INDEX], index=49)
    model[50] = dict(model[ARRAY_INDEX], index=50)
    device._blobId = -2
    device.data[49] = device.data[50] = b"\x01\x02\x03\x04"
    assert device.read(49) == device.read(50) == b"\x01\x02\x03\x04"


def test_the_blob_channel_answers_before_any_description_and_counts_nothing(make_device):
    device = make_device(profiles=[49])                 # the model lacks index 50
    assert device.read(50) == b"\x10\x00\x00\x00\x00"
    assert device.iodd.askedDescriptions() == [] and samples(device) == 0
    assert device._isBlobCh(50, 0) is True and device._isBlobCh(50, 1) is False
    assert device._isBlobCh(49, 0) is False


# -- statistics ----------------------------------------------------------------------------

def test_each_completed_read_adds_its_duration(device, monkeypatch):
    clock = iter([1000.0, 1000.25, 2000.0, 2000.5])
    monkeypatch.setattr("time.time", lambda: next(clock))
    device.read(16)
    device.read(ARRAY_INDEX, 2)
    stat = device.stat.receiveDuration
    assert (stat.count, stat.min, stat.max) == (2, 0.25, 0.5)


def test_a_read_keeps_the_base_drivers_lock_free(device, base):
    device.read(16)
    assert base._threadLock.acquire(blocking=False)
    base._threadLock.release()
