"""The IQI telegram layer: telegrams as the master receives them, replies
checked in their order, the size limit of the data, replies too short."""

import pytest

from peers.iq2_tcp import (SERVICE, check, error_reply, isdu_error_reply, reply, sealed,
                           telegram)
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import Iq2MasterDriver


def test_check_code_of_every_xor_value():
    # the code depends on the XOR of the octets only: one telegram per value
    for value in range(256):
        data = bytes([0x03, 0x40, 0x12 ^ 0x52 ^ 0x40 ^ value, 0x00])
        got = Iq2MasterDriver._calc6bitChecksum(data)
        assert got == check(data), hex(value)


@pytest.mark.parametrize("call, sent", [
    (lambda m: m._readParam(5, None), "03 43 12 05"),
    (lambda m: m._getStatusPdIn(None), "02 70 22"),
    (lambda m: m._writeParam(38, b"\x00", None), "04 67 11 26 00"),
    (lambda m: m._serviceModeCmd(1), "03 E4 7F 01"),
    (lambda m: m._iolCmd(0x22), "02 70 22"),
])
def test_telegrams_as_sent(master, peer, call, sent):
    call(master)
    assert peer.sent() == [bytes.fromhex(sent)]


@pytest.mark.parametrize("answer, payload", [
    ("04 58 92 41 42", b"AB"),
    ("02 68 92", b""),
])
def test_reply_payload(master, peer, answer, payload):
    peer.on(0x12, answer)
    assert master._readParam(5, None) == payload


@pytest.mark.parametrize("answer, text", [
    ("09 18 17 56 01 00 10 00 7F 01",
     "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x7F01"),
    (isdu_error_reply(False, 16, 0, 0x7F01),
     "ISDU write index: 16, subindex: 0 cached operation failed. Error code: 0x7F01"),
    (isdu_error_reply(True, 0x1234, 7, 0x8011, octet2=0x99),
     "ISDU read index: 4660, subindex: 7 cached operation failed. Error code: 0x8011"),
    ("03 2B 15 01", "IQI communication error code 0x1501"),
    (error_reply(0x0007), "IQI communication error code 0x0007"),
    ("02 C0 92", "Wrong IQI response communication channel"),
    ("03 49 12 41", "IQI command confirmation is absent"),
    ("04 59 92 41 42", "IQI telegram response checksum error"),
    ("03 2A 15 01", "IQI telegram response checksum error"),
    # replies too short for the fields read from them
    (sealed(bytes([0x00, 0x15])), "IQI telegram response too short: 3 Bytes, 4 needed"),
    (sealed(bytes([0x00, 0x17, 0x56, 1, 0])),
     "IQI telegram response too short: 6 Bytes, 10 needed"),
])
def test_reply_faults(master, peer, answer, text):
    peer.on(0x12, answer)
    with pytest.raises(Brandolt.DriverException) as e:
        master._readParam(5, None)
    assert str(e.value) == text


def test_a_reply_too_short_leaves_the_link_usable(master, peer):
    peer.once(0x12, sealed(bytes([0x00, 0x15])))
    with pytest.raises(Brandolt.DriverException):
        master._readParam(5, None)
    assert master._readParam(5, None) == b"A1B2"


@pytest.mark.parametrize("size, text", [
    (255, "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes"),
    (300, "IQI communication send data size is too big, more than 254 Bytes: 300 Bytes"),
    (254, "IQI communication send data size is too big, at most 253 Bytes fit the length "
          "octet: 254 Bytes"),
])
def test_data_that_does_not_fit_is_refused_unsent(master, peer, size, text):
    with pytest.raises(Brandolt.DriverException) as e:
        master._iolCmd(0x23, bytes(size))
    assert str(e.value) == text
    master._getStatusPdIn(None)
    assert [r[2] for r in peer.sent()] == [0x22]


def test_the_largest_data_that_fits(master, peer):
    peer.on(0x23, reply(0x23))
    master._iolCmd(0x23, bytes(range(253)))
    (sent,) = peer.sent()
    assert sent == telegram(0x23, bytes(range(253))) and sent[0] == 255


@pytest.mark.parametrize("call", [
    lambda m: m._readParam(256, None),
    lambda m: m._iolCmd(-1),
    lambda m: m._iq2comm(0x40, 0x100),
    lambda m: m._serviceModeCmd(300),
    lambda m: m.commands.setIsduCacheMode(256),
])
def test_numbers_outside_an_octet_send_nothing(master, peer, call):
    with pytest.raises(ValueError):
        call(master)
    master._getStatusPdIn(None)
    assert [r[2] for r in peer.sent()] == [0x22]


def test_service_mode_on_its_channel(master, peer):
    peer.on(0x7F, reply(0x7F, b"\x01", SERVICE))
    counted = master._getStat(-1).receiveRepeats.count
    assert master._serviceModeCmd(1, b"\x02") == b"\x01"
    assert peer.sent() == [telegram(0x7F, b"\x01\x02", SERVICE)]
    assert master._getStat(-1).receiveRepeats.count == counted + 1


@pytest.mark.parametrize("octet, decoded", [
    (0x2B, dict(state=3, pdOutInvalid=True, pdInInvalid=False, event=True, od=False,
                pdOutSet=False)),
    (0xFF, dict(state=7, pdOutInvalid=True, pdInInvalid=True, event=True, od=True,
                pdOutSet=True)),
    (0x00, dict(state=0, pdOutInvalid=False, pdInInvalid=False, event=False, od=False,
                pdOutSet=False)),
    (0x40, dict(state=0, pdOutInvalid=False, pdInInvalid=False, event=False, od=True,
                pdOutSet=False)),
    (0x80, dict(state=0, pdOutInvalid=False, pdInInvalid=False, event=False, od=False,
                pdOutSet=True)),
])
def test_status_octet(master, peer, octet, decoded):
    peer.model.status = octet
    peer.model.pdIn = b"\x00\x01"
    assert master._getStatusPdIn(None) == bytes([octet, 0, 1])
    status = master._getStatus(None)
    assert status == decoded and list(status) == list(decoded)
    assert master._getStatusEx(None) == octet
    assert master._getStatusOd(None) is decoded["od"]
    assert master._getStatusPdOutSet(None) is decoded["pdOutSet"]
    # every status read is a telegram of its own
    assert len(peer.sent()) == 5


def test_status_reply_without_its_octet(master, peer):
    peer.on(0x22, reply(0x22))
    with pytest.raises(Brandolt.DriverException, match="status reply without its status octet"):
        master._getStatusEx(None)


def test_engine_face_builds_and_checks():
    datas = [b"", b"AB", bytes(range(253))]
    assert K._iq2Telegrams(0x12, datas) == (3, 3 * 3 + 2 + 253, 255, 0, 0)
    # events: code 0x1800, instance 4, type 3, mode 3; code 0x0001, master flag
    events = bytes.fromhex("00 18 00 F4  00 00 01 08  FF")
    assert K._iq2Telegrams(0x12, [], events) == (0, 0, 0, 2, 0x1800 + 4 + 3 + 3 + 1 + 1)
    with pytest.raises(Brandolt.DriverException, match="more than 254 Bytes: 255 Bytes"):
        K._iq2Telegrams(0x12, [bytes(255)])
