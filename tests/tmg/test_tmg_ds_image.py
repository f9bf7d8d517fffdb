"""The data-storage image of TMG masters: its check value, the writer and
reader of both forms (compared with images written from the layout by the
fake master's module), their refusals, the download chunk frame, and a
seeded fuzz: random and mutated images never crash the reader, and reading
what the writer wrote gives the record back."""

import random
import struct

import pytest

from peers.tmg_udp import crc16, ds_image
from velmora.base import Brandolt
from velmora.base._Korvane import TmgMasterDriver as T

EMPTY = (0, 0, 0, [], {}, 0)
ENTRIES = [(0x10, 0, b"abc"), (0x0100, 2, b"\x01\x02"), (0x4000, 255, b"")]
RECORD = (0x0310, 0x020304, 0xDEADBEEF)


def as_record(vid, did, chksum, entries):
    dsdata = {}
    for index, subindex, value in entries:
        dsdata.setdefault(index, {})[subindex] = value
    return vid, did, chksum, [(i, s) for i, s, _ in entries], dsdata


def chunked(image, size):
    pieces = [image[i:i + size] for i in range(0, len(image), size)] or [b""]
    return len(pieces), dict(enumerate(pieces))


# ---------------------------------------------------------------------------
# Check value.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("data, start, value", [
    (b"123456789", 0xFFFF, 0x29B1),
    (b"123456789", 0, 0x31C3),
    (b"", 0x1234, 0x1234),
    (b"123456789", 0x1FFFF, 0x29B1),       # reduced to 16 bits first
    (list(b"123456789"), 0, 0x31C3),       # a sequence of byte values
    (bytearray(b"\x00" * 300), 0xFFFF, crc16(bytes(300), 0xFFFF)),
])
def test_check_value(data, start, value):
    assert T._crc16Xmodem(data, start) == value


def test_check_value_default_start():
    assert T._crc16Xmodem(b"123456789") == 0x29B1


# ---------------------------------------------------------------------------
# Writer and reader.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("v3", [False, True])
def test_image_as_a_master_writes_it_and_back(v3):
    vid, did, chksum, indexList, dsdata = as_record(*RECORD, ENTRIES)
    image = T._genDataStorageData(vid, did, chksum, indexList, dsdata, 0, v3)
    assert image == ds_image(*RECORD, ENTRIES, v3)
    assert image[2:5] == (b"\x41\x1f\x01" if v3 else b"\x1e\x00\xde")
    for size in (1, 7, len(image)):
        assert T._processDataStorageData(*chunked(image, size), v3) == (
            vid, did, chksum, indexList, dsdata, None)


def test_empty_record_images():
    assert T._genDataStorageData(1, 2, 3, [], {}, 0) == ds_image(1, 2, 3, [])
    assert len(ds_image(1, 2, 3, [])) == 15
    v3 = T._genDataStorageData(1, 2, 3, [], {}, 0, True)
    assert len(v3) == 19 and v3[5:7] == b"\x00\x00"
    assert T._processDataStorageData(1, {0: v3}, True) == EMPTY


def test_size_field_counts_each_listed_pair_as_written():
    # A pair listed twice is written twice, and the size field says so.
    image = T._genDataStorageData(1, 2, 3, [(16, 0), (16, 0)], {16: {0: b"xy"}}, 0)
    assert image == ds_image(1, 2, 3, [(16, 0, b"xy")] * 2)
    assert T._processDataStorageData(1, {0: image})[3] == [(16, 0), (16, 0)]


STANDARD = ds_image(*RECORD, ENTRIES)
V3 = ds_image(*RECORD, ENTRIES, True)


def refixed(image, v3=False):
    """The image with its check value computed again."""
    start, value = (5, 0) if v3 else (2, 0xFFFF)
    return crc16(image[start:], value).to_bytes(2, "little") + image[2:]


@pytest.mark.parametrize("numChunks, chunks, v3, result", [
    (0, {0: STANDARD}, False, EMPTY),
    (2, {0: STANDARD[:5], 1: STANDARD[5:], 2: b"junk"}, False,
     (*as_record(*RECORD, ENTRIES), None)),
    (1, {0: b"\x12\x34"}, False, EMPTY),                          # check value only
    (1, {0: STANDARD[:8] + b"\x00\x00" + STANDARD[10:]}, False, EMPTY),  # vendor ID 0
    (1, {0: b"\x00\x00\x01"}, False, EMPTY),                       # size 1, fields missing
    (1, {0: bytearray(STANDARD)}, False, (*as_record(*RECORD, ENTRIES), None)),
    (1, {0: refixed(STANDARD[:13] + b"\xee\xee" + STANDARD[15:])}, False,
     (*as_record(*RECORD, ENTRIES), None)),                        # reserved octets not read
])
def test_reader_cases(numChunks, chunks, v3, result):
    assert T._processDataStorageData(numChunks, chunks, v3) == result


BAD_V3 = V3[:2] + b"\x42\x1f\x01" + V3[5:]


@pytest.mark.parametrize("numChunks, chunks, v3, text", [
    (3, {0: STANDARD, 2: b""}, False, "Missing data storage chunk: 1"),
    (1, {0: STANDARD + b"\x00"}, False, "Wrong data storage size: %d/%d"
     % (len(STANDARD) - 1, len(STANDARD) - 2)),
    (1, {0: b"\x00"}, False, "Wrong data storage size: -1/0"),
    (1, {0: V3[:18]}, True, "Wrong data storage size: -1/%d" % (len(V3) - 19)),
    (1, {0: b"\x00\x00" + STANDARD[2:]}, False,
     "Data storage check failed. Please contact developer! V3 = False, data: 00 00 "
     + STANDARD[2:].hex(" ").upper()),
    (1, {0: V3[:2] + b"\x41\x1f\x02" + V3[5:]}, True,             # header not covered
     "Data storage unknown header. Please contact developer! data: "
     + (V3[:2] + b"\x41\x1f\x02" + V3[5:]).hex(" ").upper()),
    (1, {0: b"\x00\x00" + BAD_V3[2:]}, True,                       # both wrong: check first
     "Data storage check failed. Please contact developer! V3 = True, data: 00 00 "
     + BAD_V3[2:].hex(" ").upper()),
])
def test_reader_refusals(numChunks, chunks, v3, text):
    with pytest.raises(Brandolt.DriverException) as e:
        T._processDataStorageData(numChunks, chunks, v3)
    assert str(e.value) == text


def test_content_running_past_its_end():
    # The last entry announces 9 octets and has 2.
    image = ds_image(*RECORD, [(16, 0, b"ab")])
    body = image[2:-3] + b"\x09ab"
    image = refixed(b"\x00\x00" + body)
    with pytest.raises(Brandolt.DriverException, match="^Data storage too short: "):
        T._processDataStorageData(1, {0: image})


@pytest.mark.parametrize("args, error", [
    ((0x10000, 1, 1, [], {}), ValueError),
    ((-1, 1, 1, [], {}), ValueError),
    ((1, 2 ** 24, 1, [], {}), ValueError),
    ((1, 2 ** 200, 1, [], {}), ValueError),
    ((1, 1, 2 ** 32, [], {}), ValueError),
    ((1, 1, 1, [(16, 0)], {16: {0: b"a", 1: b"b"}}), ValueError),   # (16, 1) not listed
    ((1, 1, 1, [], {16: {0: b"a"}}), ValueError),
    ((1, 1, 1, [(16, 0)], {}), KeyError),
    ((1, 1, 1, [(16, 0)], {16: {0: bytes(256)}}), struct.error),
    ((1, 1, 1, [(i, 0) for i in range(1, 260)],
      {i: {0: bytes(255)} for i in range(1, 260)}), ValueError),   # content over 64 KiB
])
def test_writer_refusals(args, error):
    with pytest.raises(error):
        T._genDataStorageData(*args, 0)


def test_writer_takes_the_largest_fields():
    image = T._genDataStorageData(0xFFFF, 2 ** 24 - 1, 2 ** 32 - 1, [], {}, None)
    assert image == ds_image(0xFFFF, 2 ** 24 - 1, 2 ** 32 - 1, [])


# ---------------------------------------------------------------------------
# Download chunk frame.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("port, cnt, data, frame", [
    (1, 0x82, b"\x01\x02\x03", "0B 00 02 17 01 82 03 00 01 02 03"),
    (2, 0x81, bytes(range(20)), "1C 00 02 17 02 81 14 00 " + bytes(range(20)).hex(" ")),
    (0, 0, b"", "08 00 02 17 00 00 00 00"),
])
def test_chunk_frames(port, cnt, data, frame):
    assert T._genDataStorageChunk(port, cnt, data) == bytes.fromhex(frame)


def test_chunk_frame_limits():
    assert len(T._genDataStorageChunk(255, 255, bytes(0xFFFF - 8))) == 0xFFFF
    for args in [(256, 0, b""), (0, -1, b""), (0, 256, b""), (0, 0, bytes(0xFFFF - 7))]:
        with pytest.raises(ValueError):
            T._genDataStorageChunk(*args)


# ---------------------------------------------------------------------------
# Fuzz (seeded).
# ---------------------------------------------------------------------------
def random_record(rng, v3):
    entries, seen = [], set()
    for _ in range(rng.randrange(1 if v3 else 0, 40)):
        pair = (rng.randrange(1, 0x10000), rng.randrange(256))
        if pair in seen:
            continue
        seen.add(pair)
        entries.append((*pair, rng.randbytes(rng.choice([0, 1, 2, 4, rng.randrange(256)]))))
    return (rng.randrange(1, 0x10000), rng.randrange(2 ** 24), rng.randrange(2 ** 32)), entries


def random_chunks(rng, image):
    cuts = sorted(rng.sample(range(1, len(image)), min(rng.randrange(4), len(image) - 1)))
    pieces = [image[a:b] for a, b in zip([0] + cuts, cuts + [len(image)])]
    return len(pieces), dict(enumerate(pieces))


@pytest.mark.parametrize("v3", [False, True])
def test_fuzz_round_trip(v3):
    rng = random.Random(37 + v3)
    for _ in range(1500):
        fields, entries = random_record(rng, v3)
        vid, did, chksum, indexList, dsdata = as_record(*fields, entries)
        image = T._genDataStorageData(vid, did, chksum, indexList, dsdata, None, v3)
        assert image == ds_image(*fields, entries, v3)
        assert T._processDataStorageData(*random_chunks(rng, image), v3) == (
            vid, did, chksum, indexList, dsdata, None)


def read_or_refuse(image, v3):
    try:
        record = T._processDataStorageData(1, {0: image}, v3)
    except Brandolt.DriverException:
        return None
    assert len(record) == 6
    return record


def mutate(rng, image):
    image = bytearray(image)
    for _ in range(rng.randrange(1, 4)):
        kind = rng.randrange(4)
        if kind == 0 and image:
            image[rng.randrange(len(image))] = rng.randrange(256)
        elif kind == 1 and image:
            del image[rng.randrange(len(image)):]
        elif kind == 2:
            image += rng.randbytes(rng.randrange(1, 20))
        else:
            image.insert(rng.randrange(len(image) + 1), rng.randrange(256))
    return bytes(image)


def consistent(image, v3):
    """The mutated image with its size field and check value made right
    again, so that the reader goes on into the content."""
    image = bytearray(image.ljust(19 if v3 else 15, b"\x00"))
    if v3:
        image[2:5] = b"\x41\x1f\x01"
        image[5:7] = (len(image) - 19).to_bytes(2, "little")
    else:
        image[2:4] = (len(image) - 2).to_bytes(2, "little")
    return refixed(bytes(image), v3)


@pytest.mark.parametrize("v3", [False, True])
def test_fuzz_random_and_mutated_images_never_crash(v3):
    rng = random.Random(3700 + v3)
    decoded = 0
    for _ in range(1500):
        read_or_refuse(rng.randbytes(rng.randrange(40)), v3)
        fields, entries = random_record(rng, v3)
        image = mutate(rng, ds_image(*fields, entries, v3))
        read_or_refuse(image, v3)
        decoded += read_or_refuse(consistent(image, v3), v3) is not None
    assert decoded > 100  # the content reader was reached, not only the checks
