"""ISDU access and identification of a Turck master: the request data, the
answer polled from the ISDU channel 09 00 3C and its checks, the
identification read that paces the polls, page 1 and the identification
scan, against the fake master's ISDU channel on loopback."""

import time

import pytest

from peers.turck_tcp import ISDU, ident_record, port_block
from velmora.base import Brandolt
from velmora.base._Korvane import TurckIpMasterDriver as M

H = bytes.fromhex
IDENT = H("0E 00 3C")


@pytest.fixture
def sleeps(monkeypatch):
    """Every sleep of the code under test returns at once; the seconds asked
    are kept."""
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


def isdu_reads(m):
    return [p for p in m.fake.parsed if p[0] == 71 and p[1] == ISDU]


def isdu_writes(m):
    return [data for obj, _, data in m.fake.writes if obj == ISDU]


@pytest.mark.parametrize("args, data", [
    ((0, 16, 0, b"\x03"), "08 01 FE 4A 03 00 10 00"),
    ((3, 0x1234, 5, b"\x02"), "08 04 FE 4A 02 12 34 05"),
])
def test_request_data(args, data):
    assert M._rwIdent(*args) == H(data)


@pytest.mark.parametrize("args", [(255, 16, 0, b"\x03"), (0, 0x10000, 0, b"\x03"),
                                  (0, 16, 256, b"\x03"), (0, 16, 0, b"\x03\x00")])
def test_request_data_out_of_range(args):
    with pytest.raises(ValueError):
        M._rwIdent(*args)


def test_read_and_write_through_the_channel(master, sleeps):
    m = master()
    m.fake.params[(0, 16, 0)] = b"Turck"
    m.fake.busy = 2
    assert m.read(0, 16) == b"Turck"
    assert isdu_writes(m) == [H("08 01 FE 4A 03 00 10 00")] and len(isdu_reads(m)) == 3
    assert m.write(3, 0x1234, 5, H("01 02"), None) == 0
    assert isdu_writes(m)[-1] == H("08 04 FE 4A 02 12 34 05 01 02")
    assert m.fake.params[(3, 0x1234, 5)] == H("01 02")


def test_the_statistics_record_takes_the_duration(master, sleeps):
    m = master()
    m.fake.params[(1, 16, 0)] = b"x"
    stat = m._getStat(1)
    before = stat.sendReceiveDuration.count
    m.read(1, 16, 0, stat)
    assert stat.sendReceiveDuration.count == before + 1


ANSWERS = [
    ("08 01 FE 4A 00 00 10 00 41 42", b"AB"),
    ("08 01 FE 4A 00 00 10 00", b""),
    ("08 01 FE 4A 00 00 10 01", 0x8012),
    ("08 01 FE 4A 01 00 10 00 00 00 80 11", 0x8011),
    ("08 00 FE 4A 01 FF FF 00 80 11", 0x8011),
    # Answers shorter than their layout, and answers for another request.
    ("08 02 FE 4A 00 00 10 00", "Failed to read ISDU port 0, index 16, subIdx 0: returned "
                                "b'\\x08\\x02\\xfeJ\\x00\\x00\\x10\\x00'"),
    ("08 01 FE 4A 00 00 10", "Failed to read ISDU port 0, index 16, subIdx 0: returned "
                             "b'\\x08\\x01\\xfeJ\\x00\\x00\\x10'"),
    ("08 01 FE 4A 01 00 10 00 00 00 80", "Failed to read ISDU port 0"),
    ("08 00 FE 4A 01 FF FF 00 80", "Failed to read ISDU port 0"),
    ("09 01 FE 4A 00 00 10 00", "Failed to read ISDU port 0"),
    ("08 01 FE 4A 00 00 11 00", "Failed to read ISDU port 0"),
]


@pytest.mark.parametrize("answer, expected", ANSWERS)
def test_answers(master, sleeps, answer, expected):
    m = master()
    m.fake.isdu_answer = H(answer)
    if isinstance(expected, bytes):
        assert m.read(0, 16) == expected
    elif isinstance(expected, int):
        with pytest.raises(Brandolt.IOLinkException) as e:
            m.read(0, 16)
        assert e.value.code == expected
    else:
        with pytest.raises(Brandolt.DriverException) as e:
            m.read(0, 16)
        assert e.value.message.startswith(expected)
        assert not isinstance(e.value, Brandolt.IOLinkException)
    assert m._readBack(ISDU, 0, 16, 0, None, True) is None


@pytest.mark.parametrize("retries", [1, 4])
def test_always_empty_answers_end_after_the_read_retries(master, sleeps, retries):
    m = master(readRetries=retries)
    m.fake.busy = 100
    with pytest.raises(Brandolt.DriverException) as e:
        m.read(0, 16)
    assert e.value.message.endswith(": returned b''")
    assert len(isdu_reads(m)) == retries


def test_a_non_empty_answer_to_the_request_write(master, sleeps):
    m = master()
    m.fake.written[ISDU] = b"\x01"
    with pytest.raises(Brandolt.DriverException, match="Unknown error, please contact support"):
        m.read(0, 16)
    assert isdu_reads(m) == []


@pytest.mark.parametrize("record", [ident_record(0, 5, "x", 0x17), ident_record(0x13A, 0, "x", 0x17),
                                    ident_record(0x13A, 5, "x", 0)])
def test_page_reads_need_an_identified_device(master, sleeps, record):
    m = master()
    m.fake.objects[(IDENT, 0)] = record
    with pytest.raises(Brandolt.IOLinkException) as e:
        m.read(0, 0)
    assert e.value.code == 0x1000 and isdu_writes(m) == []


def test_the_cycle_time_paces_the_polls(master, sleeps):
    m = master()
    m.fake.objects[(IDENT, 2)] = ident_record(0x13A, 5, "sensor", 0x17)
    assert m.readIdent(2) == (0x13A, 5, pytest.approx(2.3), "sensor")
    m.fake.params[(2, 1, 0)] = b"\x01"
    m.fake.busy = 2
    del sleeps[:]
    m.read(2, 1)
    assert m._masterCycleTimes[2] == pytest.approx(2.3)
    assert [s for s in sleeps if s != 0.01] == [pytest.approx(0.023)] * 2
    # A read of index 3 reads no identification: the same pace.
    asked = len(m.fake.parsed)
    m.fake.params[(2, 3, 0)] = b"\x02"
    m.read(2, 3)
    assert all(p[1] != IDENT for p in m.fake.parsed[asked:])


def test_an_invalid_time_base_gives_no_pause(master, sleeps):
    m = master()
    m.fake.objects[(IDENT, 0)] = ident_record(0x13A, 5, "sensor", 0xC5)
    m.fake.params[(0, 2, 0)] = b"\x00"
    m.fake.busy = 2
    del sleeps[:]
    m.read(0, 2)
    assert m._masterCycleTimes[0] == -1
    assert [s for s in sleeps if s != 0.01] == []


def test_page_1_keeps_the_input_length(master, sleeps):
    m = master()
    m.fake.objects[(IDENT, 1)] = ident_record(0x13A, 5, "sensor", 0x17)
    # page 1: cycle times, revision 1.1, 2 octets in and out, vendor and device ID
    m.fake.params[(1, 0, 0)] = H("00 17 17 00 11 81 81 01 3A 00 00 05 00 00 00 00")
    page, pdIn, pdOut, ct = m.readPage1(1)
    assert pdIn is not None and m.pdInLen[1] == pdIn
    assert m.readPage1(3, None, True) == (None, None, None, None) and m.pdInLen[3] is None


# ---------------------------------------------------------------------------
# The identification scan.
# ---------------------------------------------------------------------------
@pytest.fixture
def operating(master, turck, sleeps):
    """A master whose port 0 is in IO-Link operation (ports 1 to 3 SIO)."""
    return master(turck(blocks=[port_block(0x00)] + [port_block(0x34)] * 3))


def test_device_info_of_a_port_not_operating(operating):
    assert operating.getDeviceInfo(1) == [{}]
    assert isdu_writes(operating) == []


@pytest.mark.parametrize("params, expected", [
    ({16: b"Turck", 17: b"", 18: b"TS-400"}, {"vendorName": "Turck", "vendorText": "",
                                            "productName": "TS-400"}),
    ({17: b"t", 18: b"TS"}, {}),                             # 16 fails: nothing
    ({16: b"Turck", 18: b"TS-400"}, {"vendorName": "Turck", "vendorText": None,
                                     "productName": "TS-400"}),
    ({16: b"Tu\x00rck", 17: b"t"}, {"vendorName": "Turck", "vendorText": "t"}),  # 18 fails
])
def test_device_info(operating, params, expected):
    for index, data in params.items():
        operating.fake.params[(0, index, 0)] = data
    info = operating.getDeviceInfo([0], [16, 17, 18])
    assert info == [expected]


def test_device_info_of_one_index(operating):
    operating.fake.params[(0, 16, 0)] = b"Turck"
    assert operating.getDeviceInfo(0, 16) == [{"vendorName": "Turck"}]
