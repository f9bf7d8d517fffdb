"""The ioFly message set on the protocol core's static operations: command
and ISDU frames built octet by octet, and the three checks of a reply
(command answered, status and data, ISDU echo and error)."""

import pytest

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import IoFlyMasterDriver as M


def h(text):
    return bytes.fromhex(text)


@pytest.mark.parametrize("cmd, data, frame", [
    (32, None, "20 02"),
    (6, "00 02 AB CD", "06 06 00 02 AB CD"),
    (255, "", "FF 02"),
])
def test_command_frame(cmd, data, frame):
    args = (cmd,) if data is None else (cmd, h(data))
    assert M._genCmd(*args) == h(frame)


def test_command_frame_length_limit():
    longest = M._genCmd(1, bytes(range(253)))
    assert (len(longest), longest[:2]) == (255, h("01 FF"))
    assert longest[2:] == bytes(range(253))
    with pytest.raises(ValueError, match="254 octets"):
        M._genCmd(1, bytes(254))


@pytest.mark.parametrize("index, subIdx, value, frame", [
    (0x12, 0, None, "04 08 12 00 00 01 00 00"),
    (0x0102, 3, "AB CD", "04 0A 02 01 03 00 00 02 AB CD"),
    (0x0102, 3, "", "04 08 02 01 03 01 00 00"),   # an empty write goes out as a read
    (0xFFFF, 255, "00", "04 09 FF FF FF 00 00 01 00"),
])
def test_isdu_frame(index, subIdx, value, frame):
    args = (index, subIdx) if value is None else (index, subIdx, h(value))
    assert M._genIsduCmd(*args) == h(frame)


def test_isdu_frame_length_limit():
    frame = M._genIsduCmd(0x40, 1, bytes(247))
    assert frame[:2] == h("04 FF") and frame[7] == 247 and len(frame) == 255
    with pytest.raises(ValueError):
        M._genIsduCmd(0x40, 1, bytes(248))


@pytest.mark.parametrize("call", [
    lambda: M._genCmd(256),
    lambda: M._genCmd(-1),
    lambda: M._genIsduCmd(0x10000, 0),
    lambda: M._genIsduCmd(0x12, 256),
])
def test_arguments_out_of_range_are_refused(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("reply", [h("04 00 00 12 00 00 00 00"), bytearray(h("04")),
                                   memoryview(h("04 99"))])
def test_reply_for_the_command_sent_passes(reply):
    assert M._checkCmdRet(reply, 4) is None


@pytest.mark.parametrize("reply, idx, exc, text", [
    ("05 00 00 00 00 00 00 00", 4, Brandolt.InvalidDataException,
     "Invalid data index: 0x5. Expected 0x4"),
    ("00", 33, Brandolt.InvalidDataException, "Invalid data index: 0x0. Expected 0x21"),
    # too short to tell which command it answers
    ("", 4, Brandolt.InvalidDataException, "Reply of 0 octets too short (1 needed)"),
])
def test_reply_for_another_command(reply, idx, exc, text):
    with pytest.raises(exc) as e:
        M._checkCmdRet(h(reply), idx)
    assert str(e.value) == text


@pytest.mark.parametrize("reply, data", [
    ("21 00 00 00 00 00 00 00", ""),
    ("21 00 00 AA BB CC DD 03 41 42 43 44", "41 42 43"),   # octets after the data ignored
    ("21 00 00 00 00 00 00 05 41 42", "41 42"),            # data length beyond the frame
])
def test_command_data(reply, data):
    assert M._processCmdRet(h(reply), 33) == h(data)


def test_failed_command():
    with pytest.raises(Brandolt.DriverException) as e:
        M._processCmdRet(h("21 00 11 00 00 00 00 01 FF"), 33)
    assert type(e.value) is Brandolt.DriverException
    assert str(e.value) == "Failed command 0x21: error 0x11"


@pytest.mark.parametrize("reply", ["", "21 00 00", "21 00 00 00 00 00 00"])
def test_command_reply_too_short(reply):
    with pytest.raises(Brandolt.InvalidDataException) as e:
        M._processCmdRet(h(reply), 33)
    assert "too short (8 needed)" in str(e.value)


# ISDU replies to index 0x0012 (18), subindex 0.
@pytest.mark.parametrize("reply, data", [
    ("04 00 00 12 00 00 00 02 AB CD", "AB CD"),
    ("04 00 00 12 00 00 00 00", ""),                    # a write's reply
    ("04 00 00 12 00 00 00 04 AB", "AB"),               # data length beyond the frame
])
def test_isdu_data(reply, data):
    assert M._processIsduRet(h(reply), 0x12, 0, None) == h(data)


@pytest.mark.parametrize("reply", [
    "04 0A 00 13 00 00 00 00",
    "04 0A 80 13 00 00 00 02 80 11",    # another object wins over the error it reports
    "04 0A 00 12 00 01 00 00",          # another subindex
    "04 0A 00 12 01 00 00 00",          # index 0x0112
])
def test_isdu_reply_for_another_object(reply):
    with pytest.raises(Brandolt.InvalidDataException) as e:
        M._processIsduRet(h(reply), 0x12, 0, None)
    dotted = ".".join("%02x" % b for b in h(reply))
    assert str(e.value) == "Invalid data received: " + dotted + ". Expected read isdu 18, 0"


def test_isdu_io_link_error():
    with pytest.raises(Brandolt.IOLinkException) as e:
        M._processIsduRet(h("04 00 80 12 00 00 00 02 80 11"), 0x12, 0, None)
    assert e.value.code == 0x8011


class ErrorTexts:
    """The front end's per-device object: the text of an IO-Link error."""

    def _getErrorText(self, code):
        return "device says %#x" % code


def test_isdu_io_link_error_text_from_the_device_object():
    with pytest.raises(Brandolt.IOLinkException) as e:
        M._processIsduRet(h("04 00 80 12 00 00 00 02 80 30"), 0x12, 0, ErrorTexts())
    assert (e.value.code, str(e.value)) == (0x8030, "device says 0x8030")


@pytest.mark.parametrize("status, data", [(0x80, "80"), (0x23, "80 11 00"), (0x01, "")])
def test_isdu_request_failed(status, data):
    octets = h(data)
    reply = bytes([4, 0, status, 0x12, 0, 0, 0, len(octets)]) + octets
    with pytest.raises(Brandolt.RequestException) as e:
        M._processIsduRet(reply, 0x12, 0, None)
    assert (str(e.value), e.value.code) == ("Failed read or write ISDU 18, 0", status)


@pytest.mark.parametrize("reply", ["", "04 00", "04 00 00 12 00 00 00"])
def test_isdu_reply_too_short(reply):
    with pytest.raises(Brandolt.InvalidDataException) as e:
        M._processIsduRet(h(reply), 0x12, 0, None)
    assert "too short (8 needed)" in str(e.value)


def test_the_engine_alone():
    reply = h("04 00 00 12 00 00 00 02 AB CD")
    assert K._ioFlyFrames([(0x12, 0, b"", reply)] * 3,
                          [h("05 00 00 00 01 05"), h("07 00 00 00 06 02 03 03 10 18 00")]) == \
        (3, 6, 2)
    with pytest.raises(ValueError, match="another object"):
        K._ioFlyFrames([(0x13, 0, b"", reply)], [])
    with pytest.raises(ValueError, match="event payload of 5 octets"):
        K._ioFlyFrames([], [h("07 00 00 00 05 02 03 03 10 18")])
