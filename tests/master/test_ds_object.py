"""The data-storage object codec: entries of Index (2 octets, either byte
order), Subindex, Length and Data laid end to end, decoded into the
(index, subindex) list and the index -> subindex -> Data dictionary and
encoded back, byte for byte."""

import gc
import random
import struct
import weakref
from array import array

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver as M

ORDERS = [("big", ">H"), ("little", "<H")]

INDEX_LIST = [(16, 0), (258, 3)]
DSDATA = {16: {0: b"AB"}, 258: {3: b"\xff"}}


def obj(text):
    return bytes.fromhex(text)


def wire(entries, order):
    """The object of (index, subindex, data) entries, built field by field."""
    out = b""
    for index, subindex, data in entries:
        out += index.to_bytes(2, order) + bytes([subindex, len(data)]) + bytes(data)
    return out


@pytest.mark.parametrize("decode_order, encode_order, expected", [
    ("big", ">H", "00 10 00 02 41 42 01 02 03 01 FF"),
    ("little", "<H", "10 00 00 02 41 42 02 01 03 01 FF"),
])
def test_example_object_both_ways(decode_order, encode_order, expected):
    encoded = M._encodeDS(INDEX_LIST, DSDATA, encode_order)
    assert type(encoded) is bytes and encoded == obj(expected)
    indexList, dsdata = M._decodeDS(encoded, decode_order)
    assert indexList == INDEX_LIST and dsdata == DSDATA
    assert all(type(pair) is tuple for pair in indexList)
    assert all(type(v) is bytes for inner in dsdata.values() for v in inner.values())


@pytest.mark.parametrize("order, fmt", ORDERS)
def test_random_objects_match_the_wire_layout(order, fmt):
    rng = random.Random(15)
    entries = [(rng.randrange(1, 0x10000), rng.randrange(256),
                bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 4, 32, 255]))))
               for _ in range(300)]
    indexList = [(i, s) for i, s, _ in entries]
    dsdata = {}
    for i, s, d in entries:
        dsdata.setdefault(i, {})[s] = d
    # the encoder writes every listed pair with the value the dictionary holds
    expected = wire([(i, s, dsdata[i][s]) for i, s in indexList], order)
    assert M._encodeDS(indexList, dsdata, fmt) == expected
    assert M._decodeDS(expected, order) == (indexList, dsdata)


@pytest.mark.parametrize("data, order, indexList, dsdata", [
    ("", "big", [], {}),
    # Index 0 ends the object, whatever follows
    ("00 00 01 02 03", "big", [], {}),
    ("00 10 01 00 00 00 FF FF", "big", [(16, 1)], {16: {1: b""}}),
    ("00 10 01 00 00", "big", [(16, 1)], {16: {1: b""}}),     # one zero octet of filler
    ("00 10 01 00 00", "little", [(4096, 1)], {4096: {1: b""}}),
    # the byte order of the Index
    ("10 00 00 01 07", "little", [(16, 0)], {16: {0: b"\x07"}}),
    ("10 00 00 01 07", "big", [(4096, 0)], {4096: {0: b"\x07"}}),
    # Length 0 ends right where the next entry begins
    ("00 10 00 00 00 11 05 01 AA", "big", [(16, 0), (17, 5)], {16: {0: b""}, 17: {5: b"\xaa"}}),
    # one index, two subindexes: one inner dictionary
    ("00 10 01 01 AA 00 10 02 01 BB", "big", [(16, 1), (16, 2)],
     {16: {1: b"\xaa", 2: b"\xbb"}}),
    # the same pair twice: listed twice, the later value kept
    ("00 10 01 01 AA 00 10 01 01 BB", "big", [(16, 1), (16, 1)], {16: {1: b"\xbb"}}),
])
def test_decode(data, order, indexList, dsdata):
    assert M._decodeDS(obj(data), order) == (indexList, dsdata)


def test_decode_gives_values_of_the_object_kind():
    data = obj("00 10 01 02 AA BB")
    indexList, dsdata = M._decodeDS(bytearray(data), "big")
    assert type(dsdata[16][1]) is bytearray and dsdata[16][1] == b"\xaa\xbb"
    assert type(M._decodeDS(memoryview(data), "big")[1][16][1]) is bytes


def test_a_cycle_through_a_decoded_object_is_collected():
    # The pair list is filled out of the cycle collector's sight and handed
    # to it when complete: a cycle through it must still be freed.
    class Holder:
        pass

    indexList, dsdata = M._decodeDS(obj("00 10 00 02 41 42 01 02 03 01 FF"), "big")
    holder = Holder()
    holder.pairs = indexList
    indexList.append(holder)
    gone = weakref.ref(holder)
    del indexList, dsdata, holder
    gc.collect()
    assert gone() is None


def test_encode_writes_exactly_the_listed_pairs_in_order():
    dsdata = {16: {0: b"A", 1: b"B"}, 17: {0: b"C"}}
    assert M._encodeDS([(17, 0), (16, 1)], dsdata, ">H") == obj("00 11 00 01 43 00 10 01 01 42")
    assert M._encodeDS([], dsdata, ">H") == b""
    # a pair listed twice is written twice; any iterable of any pairs serves
    assert M._encodeDS(iter([[16, 0], (16, 0)]), dsdata, "<H") == \
        obj("10 00 00 01 41 10 00 00 01 41")
    # Data may be any bytes-like object
    dsdata = {0xFFFF: {255: bytearray(b"\x01"), 1: memoryview(b"\x02\x03")}}
    assert M._encodeDS([(0xFFFF, 255), (0xFFFF, 1)], dsdata, ">H") == \
        obj("FF FF FF 01 01 FF FF 01 02 02 03")
    # the Length counts the octets written, also for items wider than one octet
    words = array("H", [0x0102, 0x0304])
    assert M._encodeDS([(16, 0)], {16: {0: words}}, ">H") == obj("00 10 00 04") + words.tobytes()


def test_longest_data():
    encoded = M._encodeDS([(16, 0)], {16: {0: bytes(range(255))}}, ">H")
    assert encoded[:4] == obj("00 10 00 FF") and encoded[4:] == bytes(range(255))
    assert M._decodeDS(encoded, "big")[1][16][0] == bytes(range(255))


@pytest.mark.parametrize("data, text", [
    # the Data runs past the end: 5 octets, the entry needs 9
    ("00 10 00 05 41", "Data storage too short: 5/9 Bytes"),
    ("00 10 00 01 41 00 11 00 02 41", "Data storage too short: 10/11 Bytes"),
    # the header itself is cut short
    ("00 10 00", "Data storage too short: 3/4 Bytes"),
    ("00 10 00 01 41 05", "Data storage too short: 6/9 Bytes"),
    ("07", "Data storage too short: 1/4 Bytes"),
])
def test_decode_refuses_a_truncated_entry(data, text):
    with pytest.raises(Brandolt.DriverException) as err:
        M._decodeDS(obj(data), "big")
    assert str(err.value) == text


@pytest.mark.parametrize("dsbytes, endian, error", [
    (b"", "native", ValueError),
    (b"\x00\x10\x00\x00", ">H", ValueError),
    (b"\x00\x10\x00\x00", None, ValueError),
    ([0, 16, 0, 0], "big", TypeError),
    ("0010", "big", TypeError),
])
def test_decode_refuses_bad_arguments(dsbytes, endian, error):
    with pytest.raises(error):
        M._decodeDS(dsbytes, endian)


@pytest.mark.parametrize("indexList, dsdata, endian, error, text", [
    ([5], DSDATA, ">H", TypeError, "cannot unpack non-iterable int object"),
    ([(16,)], DSDATA, ">H", ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([(16, 0, 1)], DSDATA, ">H", ValueError, "too many values to unpack (expected 2)"),
    ([(16, 1)], DSDATA, ">H", KeyError, "1"),
    ([(17, 0)], DSDATA, ">H", KeyError, "17"),
    ([(0x10000, 0)], {0x10000: {0: b""}}, ">H", struct.error,
     "'H' format requires 0 <= number <= 65535"),
    ([(-1, 0)], {-1: {0: b""}}, "<H", struct.error, "argument out of range"),
    ([(2 ** 70, 0)], {2 ** 70: {0: b""}}, "<H", struct.error, "argument out of range"),
    ([(1.0, 0)], {1.0: {0: b""}}, ">H", struct.error, "required argument is not an integer"),
    ([(16, 256)], {16: {256: b""}}, ">H", struct.error,
     "ubyte format requires 0 <= number <= 255"),
    ([(16, 0)], {16: {0: bytes(256)}}, ">H", struct.error,
     "ubyte format requires 0 <= number <= 255"),
    ([(16, 0)], {16: {0: "AB"}}, ">H", TypeError, "can't concat str to bytes"),
    ([(16, 0)], {16: {0: [1, 2]}}, ">H", TypeError, "can't concat list to bytes"),
    (INDEX_LIST, DSDATA, "big", ValueError, None),
    (INDEX_LIST, DSDATA, "!H", ValueError, None),
])
def test_encode_refuses_bad_entries(indexList, dsdata, endian, error, text):
    with pytest.raises(error) as err:
        M._encodeDS(indexList, dsdata, endian)
    if text is not None:
        assert str(err.value) == text


def test_encode_reports_the_first_bad_entry():
    # the missing pair comes first, the index out of range after it
    with pytest.raises(KeyError):
        M._encodeDS([(16, 9), (0x10000, 0)], {16: {}, 0x10000: {0: b""}}, ">H")
    with pytest.raises(struct.error):
        M._encodeDS([(0x10000, 0), (16, 9)], {16: {}, 0x10000: {0: b""}}, ">H")
