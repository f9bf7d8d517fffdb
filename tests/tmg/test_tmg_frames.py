"""The TMG frame engine, octet by octet: the frame checker both links use
(through ``TmgIpBaseDriver._processTMGmsg``) and the engine's own face
``_tmgFrames`` (build, check and split)."""

import pytest

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import TmgIpBaseDriver

check = TmgIpBaseDriver._processTMGmsg


@pytest.mark.parametrize("frame, confCode, retPort, result", [
    ("07 00 02 09 01 AA BB", 9, True, (b"\xAA\xBB", 9, 1)),
    ("07 00 02 09 01 AA BB", 9, False, (b"\x01\xAA\xBB", 9, None)),
    ("07 00 02 09 01 AA BB", 8, True, (None, b"\x09\x01\xAA\xBB", None)),
    # more octets than the length field states: the surplus ends the payload
    ("06 00 02 09 01 AA BB", 9, True, (b"\xAA\xBB", 9, 1)),
    # a length field below the header
    ("00 00 02 09 01", 9, True, (b"", 9, 1)),
    # a matching frame without port octet
    ("04 00 02 09", 9, True, (b"", 9, None)),
    ("04 00 02 09", 9, None, (b"", 9, None)),
    ("05 00 02 0A FF", b"\x0C\x0A", 1, (b"", 0x0A, 0xFF)),
    ("05 00 02 0A FF", [0x0C, "0A", 0x10A], 1, (None, b"\x0A\xFF", None)),
    ("05 00 02 0A FF", (0x0C,), 1, (None, b"\x0A\xFF", None)),
])
def test_frame_checker(frame, confCode, retPort, result):
    got = check(bytes.fromhex(frame), confCode, retPort)
    assert got == result
    assert type(got[0]) in (bytes, type(None))


@pytest.mark.parametrize("frame, text", [
    ("07 00 02 09 03 02", "Wrong data length: 6/7 Bytes"),
    ("03 00 02", "Wrong data length: 3/4 Bytes"),
    ("06 00 03 09 01 02", "Invalid data format: 06.00.03.09.01.02"),
    ("01 02", "Invalid data format: 01.02"),
    ("", "Invalid data format: "),
])
def test_frame_checker_faults(frame, text):
    with pytest.raises(Brandolt.DriverException) as e:
        check(bytes.fromhex(frame), 9, True)
    assert type(e.value) is Brandolt.DriverException and str(e.value) == text


def test_frame_checker_takes_any_bytes_like():
    assert check(bytearray.fromhex("06 00 02 09 01 AA"), 9, True) == (b"\xAA", 9, 1)
    assert check(memoryview(bytes.fromhex("06 00 02 09 01 AA")), 9, True) == (b"\xAA", 9, 1)


def test_engine_round():
    payloads = [bytes.fromhex("01 11 02 21 22 00 01 00"), b"", bytes(65530)]
    assert K._tmgFrames(0x0A, 1, payloads) == (3, 0, 8 + 65530)
    assert K._tmgFrames(0x0A, 0xFF, payloads[:2]) == (2, 4, 8)


@pytest.mark.parametrize("port, payloads", [(1, [bytes(65531)]), (0xFF, [b"\x03\x01"]),
                                            (256, [])])
def test_engine_faults(port, payloads):
    with pytest.raises(ValueError):
        K._tmgFrames(0x0A, port, payloads)
