"""The Turck frame layer octet by octet: the request builders, the CRC, the
answer checks with their texts, the ISDU answer and the text decoders,
reached as the static operations of TurckIpBaseDriver; and the engine's own
face ``_turckFrames``."""

import struct

import pytest

from peers.turck_tcp import answer_frame, crc16
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import TurckIpBaseDriver as T

H = bytes.fromhex


@pytest.mark.parametrize("data, crc", [
    (b"123456789", 0x6F91), (b"abc", 0x61DA), (b"", 0xFFFF), (b"\x00", 0x0F87),
    (b"\xFF", 0x00FF), (bytes(range(256)) * 3, None),
])
def test_crc(data, crc):
    assert T._crc(data) == (crc16(data) if crc is None else crc)


def test_reflect_table_and_bit_reversal():
    table = T.REFLECT_TABLE
    assert type(table) is tuple and len(table) == 256
    assert (table[1], table[6], table[8], table[0x0F], table[0xF0], table[0xA5]) == \
        (128, 96, 16, 0xF0, 0x0F, 0xA5)
    assert all(table[table[i]] == i for i in range(256))
    assert T._reflectbitorder(16, 1) == 0x8000
    assert T._reflectbitorder(4, 0x13) == 0xC
    assert T._reflectbitorder(16, 1 << 80 | 1) == 0x8000   # bits above width dropped
    assert T._reflectbitorder(0, 5) == 0
    with pytest.raises(ValueError):
        T._reflectbitorder(8, -1)


@pytest.mark.parametrize("call, frame", [
    (lambda: T._reqTcp(71, H("10 00 0F")), "AA 47 09 08 00 10 00 0F 00 00 00 01 00 E7 4F"),
    (lambda: T._reqTcp(37), "AA 25 01 00 00 3C 2D"),
    (lambda: T._reqTcp(37, b"", 5, b"xyz"), "AA 25 01 00 00 3C 2D"),
    (lambda: T._isduRequest(0, 16),
     "AA 48 09 10 00 09 00 3C 00 00 00 08 00 08 01 FE 4A 03 00 10 00 33 29"),
])
def test_request_vectors(call, frame):
    assert call() == H(frame)


@pytest.mark.parametrize("call, idx, gom, port, data", [
    (lambda: T._reqTcp(72, H("38 10 44"), 3, b"\x01\x02"), 72, "38 10 44", 3, b"\x01\x02"),
    (lambda: T._pdRead(2), 71, "07 00 3C", 2, b""),
    (lambda: T._pdWrite(0, b"\x0A\x0B\x0C"), 72, "08 00 3C", 0, b"\x01\x0A\x0B\x0C" + bytes(17)),
    (lambda: T._pdWrite(1, bytes(range(22))), 72, "08 00 3C", 1, b"\x01" + bytes(range(22))),
    (lambda: T._setName("Hallé"), 72, "01 00 2D", 0, "Hallé".encode() + b"\x00"),
    (lambda: T._isduRead(), 71, "09 00 3C", 0, b""),
    (lambda: T._isduWrite(3, 0x1234, 2, b"\xAB"), 72, "09 00 3C", 0,
     H("08 04 FE 4A 02 12 34 02 AB")),
])
def test_object_requests(call, idx, gom, port, data):
    dlen = len(data) or 1
    body = H(gom) + bytes([0, port, 0]) + struct.pack("<H", dlen) + data
    frame = bytes([0xAA, idx, 9]) + struct.pack("<H", 8 + len(data)) + body
    assert call() == frame + struct.pack("<H", crc16(frame))


def test_write_without_data_differs_from_the_read_only_in_index_and_crc():
    read, write = T._reqTcp(71, H("18 00 3C")), T._reqTcp(72, H("18 00 3C"))
    assert len(read) == len(write) == 15
    assert read[2:-2] == write[2:-2] and read[11:13] == b"\x01\x00"


@pytest.mark.parametrize("args", [
    (256,), (-1,), (71, H("10 00 0F"), 256), (71, b"\x10\x00"), (72, H("10 00 0F"), 0, bytes(65528)),
])
def test_request_fields_that_do_not_fit(args):
    with pytest.raises(ValueError):
        T._reqTcp(*args)


@pytest.mark.parametrize("args", [(255, 16), (0, 0x10000), (0, 16, 256)])
def test_isdu_fields_that_do_not_fit(args):
    with pytest.raises(ValueError):
        T._isduRequest(*args)


def test_request_builders_without_frame():
    assert T._reqDiscover() == H("5E 13 06 03 02 01 01") + b"\x78\x00" * 57
    body = T._reqHttp(H("01 00 42"), b"\x05\x06")
    assert body == H("08 0E 00 01 00 00 00 01 00 42 00 00 00 00 00 02 00 00 00 05 06")
    assert T._reqHttp(H("01 00 42"), write=False)[1:4] == H("0C 00 00")


# --- answers -----------------------------------------------------------------
GOOD = answer_frame(71, 0x09, b"AB\x00C")


@pytest.mark.parametrize("idx, data, hasGom, text", [
    (71, GOOD[:6], True, "Data length underrrun: " + repr(GOOD[:6])),
    (71, GOOD, False, "Invalid data: " + repr(GOOD)),
    (72, GOOD, True, "Invalid data: " + repr(GOOD)),
    (71, b"\xAB" + GOOD[1:], True, "Invalid data: " + repr(b"\xAB" + GOOD[1:])),
    (71, GOOD[:-1], True, "Invalid data length: " + repr(GOOD[:-1])),
    (71, GOOD + b"\x00", True, "Invalid data length: " + repr(GOOD + b"\x00")),
    (71, GOOD[:-2] + GOOD[-1:] + GOOD[-2:-1], True,
     "Invalid checksum: %r (expected %r)" % (GOOD[:-2] + GOOD[-1:] + GOOD[-2:-1], GOOD[-2:])),
])
def test_answer_faults(idx, data, hasGom, text):
    with pytest.raises(Brandolt.CommException) as e:
        T._decodeTcp(idx, data, hasGom)
    assert str(e.value) == text


def test_answer_texts_print_bytes_as_python_does():
    odd = answer_frame(71, 0x09, b"'\\\t\x7f")[:6]
    with pytest.raises(Brandolt.CommException) as e:
        T._decodeTcp(71, odd)
    assert str(e.value) == "Data length underrrun: " + repr(odd)


def test_answers_decode():
    assert T._decodeTcp(71, GOOD) == b"AB\x00C"
    assert T._decodeTcp(71, bytearray(GOOD), True, True) == "AB"
    assert T._decodeTcpString(71, GOOD) == "AB"
    short = answer_frame(37, 0x01, b"")
    assert len(short) == 7 and T._decodeTcp(37, short, False) == b""
    assert T._decodeTcp(71, answer_frame(71, 9, bytes(2000))) == bytes(2000)


@pytest.mark.parametrize("data, text", [
    (b"AB\x00C", "AB"), (b"\x00A", ""), (b"AB", "AB"), ("Hallé".encode(), "Hallé"), (b"", ""),
])
def test_decode_string(data, text):
    assert T._decodeString(data) == text


def test_decode_string_is_strict():
    with pytest.raises(UnicodeDecodeError):
        T._decodeString(b"\xFF\x00")


def test_decode_ip_reverses_the_octets():
    assert T._decodeIp(H("C0 A8 01 05")) == "5.1.168.192"
    assert T._decodeIp(H("05 01 A8 C0")) == "192.168.1.5"


def isdu_answer(payload):
    return answer_frame(71, 0x09, payload)


def test_isdu_answer():
    ok = isdu_answer(H("08 03 FE 4A 00 00 10 00") + b"Turck")
    assert T._decodeIsduRead(ok) == (b"Turck", 2, 16, 0)
    assert T._decodeIsduRead(isdu_answer(b"")) == (b"", None, None, None)
    for payload, head in [(H("08 03 FE 4A 00 00 10"), "Content length underrrun: "),
                          (H("08 03 FE 4A 80 00 10 00 11"), "Invalid content: ")]:
        frame = isdu_answer(payload)
        with pytest.raises(Brandolt.CommException) as e:
            T._decodeIsduRead(frame)
        assert str(e.value) == head + repr(frame)
    with pytest.raises(Brandolt.CommException, match="Invalid data: "):
        T._decodeIsduRead(answer_frame(72, 0x09, b""))


def test_engine_face():
    payloads = [b"", b"abc", bytes(65527)]
    assert K._turckFrames(H("09 00 3C"), 0, payloads) == (3, 15 + 18 + 15 + 65527, 65530)
    with pytest.raises(ValueError):
        K._turckFrames(H("09 00 3C"), 0, [bytes(65528)])
    with pytest.raises(ValueError):
        K._turckFrames(H("09 00"), 0, [])
