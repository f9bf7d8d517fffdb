"""ISDU access through an IQ2 master (request, polls, result under the
master's lock), the data-storage command, the refusals, and the
identification of the device."""

import threading

import pytest

from fakes.threads import run_together

from peers.iq2_tcp import reply
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
Cmd = IoddMasterDriver.DataStorageCmd


@pytest.fixture
def operating(master, peer):
    peer.model.state = 3
    return master


def test_read_as_sent(operating, peer, quick):
    peer.model.busyPolls = 2
    assert operating.read(0, 16) == b"IQ2 Fake Vendor"
    assert peer.sent() == [bytes.fromhex("05 76 26 00 10 00"), bytes.fromhex("02 70 22"),
                           bytes.fromhex("02 70 22"), bytes.fromhex("02 70 22"),
                           bytes.fromhex("02 73 27")]


@pytest.mark.parametrize("record, outcome", [
    ("00", b""),
    ("00 41 42", b"AB"),
    ("80 11", 0x8011),
    ("80", 0x80),
])
def test_read_results(operating, peer, quick, record, outcome):
    peer.model.result = bytes.fromhex(record)
    if isinstance(outcome, bytes):
        assert operating.read(0, 16) == outcome
    else:
        with pytest.raises(Brandolt.IOLinkException) as e:
            operating.read(0, 16)
        assert e.value.code == outcome


def test_an_empty_result_record(operating, peer, quick):
    peer.model.result = b""
    with pytest.raises(Brandolt.DriverException, match="empty result record"):
        operating.read(0, 16)


def test_read_address_and_write(operating, peer, quick):
    peer.model.objects[(0x1234, 5)] = b"x"
    assert operating.read(0, 0x1234, 5) == b"x"
    assert peer.sent()[0][3:] == b"\x12\x34\x05"
    peer.requests.clear()
    assert operating.write(0, 0x40, 1, b"\x07\x08", None) == 0
    assert peer.model.objects[(0x40, 1)] == b"\x07\x08"
    assert peer.sent()[0][3:] == b"\x00\x40\x01\x07\x08"
    assert [r[2] for r in peer.sent()] == [0x24, 0x22, 0x22, 0x25]


def test_an_io_link_error_of_a_write(operating, peer, quick):
    peer.model.errors[0x40] = 0x8023
    with pytest.raises(Brandolt.IOLinkException) as e:
        operating.write(0, 0x40, 0, b"\x01", None)
    assert e.value.code == 0x8023


@pytest.mark.parametrize("call", [
    lambda m: m.read(0, 65536),
    lambda m: m.read(0, -1),
    lambda m: m.read(0, 16, 256),
    lambda m: m.write(0, 16, 256, b"", None),
    lambda m: m.read(1, 16),
])
def test_addresses_that_do_not_fit_send_nothing(operating, peer, call):
    with pytest.raises((ValueError, IndexError)):
        call(operating)
    assert peer.sent() == []


def test_a_master_that_stays_busy(operating, peer, quick):
    peer.model.busyForever = True
    quick.step = 0.5
    with pytest.raises(Brandolt.DriverException,
                       match="ISDU read index 16, subindex 0: the master stayed busy for 10.0 s"):
        operating.read(0, 16)
    assert not operating._threadLock.locked()
    peer.model.busyForever = False
    quick.step = None
    assert operating.read(0, 18) == b"Fake Sensor"


def test_the_exchange_holds_the_lock(operating, peer, quick):
    seen = []
    peer.on(0x22, lambda r: seen.append(operating._threadLock.locked()) or
            [reply(0x22, b"\x03")])
    operating.read(0, 16)
    assert seen == [True]
    # a caller holding the lock reads in its hold
    with operating._threadLock:
        assert operating.read(0, 18, noLock=True) == b"Fake Sensor"


def test_concurrent_reads_keep_their_results(operating, peer, quick):
    peer.model.busyPolls = 3
    for i in range(6):
        peer.model.objects[(100 + i, 0)] = bytes([i]) * 4
    got = {}

    def reader(i):
        got[i] = [operating.read(0, 100 + i) for _ in range(4)]

    run_together([threading.Thread(target=reader, args=(i,)) for i in range(6)])
    assert got == {i: [bytes([i]) * 4] * 4 for i in range(6)}


def test_data_storage_upload(operating, peer, quick):
    assert operating.dataStorageCommand(0, Cmd.UPLOAD) is None
    assert peer.sent()[0] == bytes.fromhex("06 61 24 00 02 00 05")


@pytest.mark.parametrize("cmd", [Cmd.DOWNLOAD, Cmd.CLEAR, 7])
def test_other_data_storage_commands(operating, peer, cmd):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        operating.dataStorageCommand(0, cmd)
    assert str(e.value) == "Data Storage command not supported by Iq2 masters"
    assert peer.sent() == []


@pytest.mark.parametrize("call", [
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""),
    lambda m: m.prepareMultiData(None, None, 1, 2, 3),
    lambda m: m.readMultiData(None, None),
])
def test_not_supported(operating, peer, call):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        call(operating)
    assert str(e.value) == "Not supported by this master"
    assert peer.sent() == []
    assert type(operating).multiDataCapabilities() == ()


# -- identification --------------------------------------------------------------
@pytest.fixture
def described(frontend):
    frontend.indexVars = {i: {"name": "Index %d" % i} for i in range(16, 25)}
    return frontend


@pytest.mark.parametrize("state", [0, 1, 6])
def test_identification_of_a_port_without_device(master, peer, described, state):
    peer.model.state = state
    assert master.getDeviceInfo() == {}
    assert master.getDeviceInfo([0]) == [{}]
    assert [r[2] for r in peer.sent()] == [0x22, 0x22]


def test_identification(operating, peer, described, quick):
    peer.model.objects[(18, 0)] = b"AB\x00\x00"
    info = operating.getDeviceInfo()
    assert list(info) == list(IoddMasterDriver._identNames)
    assert (info["vendorName"], info["productName"], info["serialNumber"],
            info["productId"]) == ("IQ2 Fake Vendor", "AB", "SN-0001", None)
    assert operating.getDeviceInfo(0, 18) == {"productName": "AB"}


def test_a_failing_vendor_name_ends_the_reading(operating, peer, described, quick):
    peer.model.errors[16] = 0x8011
    assert operating.getDeviceInfo() == {}
    assert [i for _, i, _, _ in peer.model.isdu] == [16]


def test_a_failing_index_gives_none(operating, peer, described, quick):
    peer.model.errors[20] = 0x8011
    info = operating.getDeviceInfo()
    assert info["productText"] is None and info["serialNumber"] == "SN-0001"
    assert [i for _, i, _, _ in peer.model.isdu] == list(range(16, 25))
