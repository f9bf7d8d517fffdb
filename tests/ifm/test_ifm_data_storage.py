"""Data storage of the ifm master over the fake IoT-core master: the image
(written by the peers' own image writer) read and written in base64 chunks,
the lock and event checking around a transfer, the upload command."""

import base64
import json

import pytest

from peers.tmg_udp import ds_image
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

DS1 = "/iolinkmaster/port[1]/datastorage/"
EMPTY = (0, 0, 0, [], {}, 0)
# One parameter of 81 octets: an image of 15 + 4 + 81 = 100 octets.
ENTRIES = [(0x40, 0, bytes(range(81)))]


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def reads_of(fake):
    return [(r["data"]["pos"], r["data"]["length"]) for r in requests(fake)
            if r["adr"] == DS1 + "getblobdata"]


@pytest.fixture
def stored(master, fake):
    """An image of 100 octets at port 0, chunk size 32."""
    fake.ds[1] = ds_image(310, 1025, 0xA1B2C3D4, ENTRIES)
    assert len(fake.ds[1]) == 100
    fake.values[DS1 + "chunksize"] = 32
    fake.calls.clear()
    return master


def test_an_image_is_read_in_chunks(stored, fake):
    vid, did, chksum, indexList, dsdata, _ = stored.getDataStorage(0)
    assert (vid, did, chksum) == (310, 1025, 0xA1B2C3D4)
    assert reads_of(fake) == [(0, 32), (32, 32), (64, 32), (96, 4)]
    assert [r["adr"] for r in requests(fake)][:2] == [DS1 + "chunksize/getdata",
                                                     DS1 + "size/getdata"]
    assert (indexList, dsdata) == ([(0x40, 0)], {0x40: {0: bytes(range(81))}})
    assert stored.eventChecksOff == 0 and not stored._commThreadLock.locked()


def test_a_size_of_whole_chunks_reads_whole_chunks(stored, fake):
    fake.values[DS1 + "chunksize"] = 25
    stored._readDataStorage(0)
    assert reads_of(fake) == [(0, 25), (25, 25), (50, 25), (75, 25)]


@pytest.mark.parametrize("size", ["unavailable", "zero"])
def test_no_image(master, fake, size):
    if size == "unavailable":
        fake.unavailable.add(DS1 + "size")
    fake.calls.clear()
    assert master.getDataStorage(0) == EMPTY
    assert reads_of(fake) == []
    assert [r["adr"] for r in requests(fake)][0] == DS1 + "chunksize/getdata"


def test_a_record_written_and_read_back(master, fake, quick):
    record = (310, 1025, 0x11223344, ENTRIES)
    image = ds_image(*record)
    fake.values[DS1 + "chunksize"] = 32
    fake.ds[1] = image
    vid, did, chksum, indexList, dsdata, ds0 = master.getDataStorage(0)
    fake.ds.clear()
    fake.calls.clear()
    quick.sleeps.clear()
    master.setDataStorage(0, vid, did, chksum, indexList, dsdata, ds0)
    sent = [(r["adr"][len(DS1):], r.get("data")) for r in requests(fake)]
    assert sent[0] == ("chunksize/getdata", None)
    assert sent[1] == ("start_stream_set", {"size": 100})
    chunks = [base64.b64decode(d["value"]) for a, d in sent[2:]]
    assert [len(c) for c in chunks] == [32, 32, 32, 4]
    assert b"".join(chunks) == image == fake.ds[1]
    assert quick.sleeps == [1.0] + [0.01] * 4


def test_an_empty_image_sends_no_chunk(master, fake, quick):
    master._writeDataStorage(0, b"")
    assert [r["adr"][len(DS1):] for r in requests(fake)][-2:] == ["chunksize/getdata",
                                                                  "start_stream_set"]
    assert quick.sleeps == [1.0]


def test_a_failed_chunk_restores_the_lock_and_event_checking(stored, fake):
    record = stored.getDataStorage(0)
    fake.once(DS1 + "stream_set", {"code": 200})
    fake.on(DS1 + "stream_set", {"code": 500})
    with pytest.raises(Brandolt.RequestException):
        stored.setDataStorage(0, *record)
    assert stored.eventChecksOff == 0
    assert not stored._commThreadLock.locked()


def test_a_failing_suspension_frees_the_lock(stored):
    stored.disableError = Brandolt.DriverException("event timer gone")
    with pytest.raises(Brandolt.DriverException, match="event timer gone"):
        stored.getDataStorage(0)
    assert stored.eventChecksOff == 0 and not stored._commThreadLock.locked()


def test_a_bad_image_is_reported_after_the_lock_is_released(stored, fake):
    fake.ds[1] = b"\x00" * 100
    with pytest.raises(Brandolt.DriverException):
        stored.getDataStorage(0)
    assert stored.eventChecksOff == 0 and not stored._commThreadLock.locked()


@pytest.mark.parametrize("transfer", [
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 310, 1025, 1, [], {}, 0),
], ids=["read", "write"])
def test_a_master_without_data_storage(master, fake, transfer):
    del fake.values[DS1 + "chunksize"]
    master._masterInfo = {"Product Name": "AL1350", "Firmware Version": "2.1"}
    fake.calls.clear()
    with pytest.raises(Brandolt.NotSupportedError) as e:
        transfer(master)
    assert str(e.value) == ("Data Storage read/write not supported by this master/firmware at "
                            "%s: ifm AL1350, fw 2.1" % master.address)
    assert [r["adr"] for r in requests(fake)] == [DS1 + "chunksize/getdata"]
    master._masterInfo = None
    with pytest.raises(Brandolt.NotSupportedError, match="ifm None, fw None"):
        transfer(master)


@pytest.mark.parametrize("size", [0, -32, "32", True])
@pytest.mark.parametrize("transfer", [
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 310, 1025, 1, [], {}, 0),
], ids=["read", "write"])
def test_a_chunk_size_below_one_is_refused_before_any_transfer(stored, fake, size, transfer):
    fake.values[DS1 + "chunksize"] = size
    with pytest.raises(Brandolt.DriverException, match="invalid data storage chunk size"):
        transfer(stored)
    assert [r["adr"] for r in requests(fake)] == [DS1 + "chunksize/getdata"]
    assert stored.eventChecksOff == 0 and not stored._commThreadLock.locked()


# ---------------------------------------------------------------------------
# Commands.
# ---------------------------------------------------------------------------
Cmd = IoddMasterDriver.DataStorageCmd


@pytest.mark.parametrize("cmd", [Cmd.UPLOAD, 1])
def test_upload(master, fake, cmd):
    assert master.dataStorageCommand(0, cmd) is None
    assert requests(fake)[-1] == {
        "code": "request", "cid": 7317, "adr": "/iolinkmaster/port[1]/iolinkdevice/iolwriteacyclic",
        "data": {"index": 2, "subindex": 0, "value": "05"}}


def test_a_refused_upload_raises_with_its_code(master, fake):
    fake.on("/iolinkmaster/port[1]/iolinkdevice/iolwriteacyclic", {"code": 503})
    with pytest.raises(Brandolt.RequestException) as e:
        master.dataStorageCommand(0, Cmd.UPLOAD)
    assert e.value.code == 503


@pytest.mark.parametrize("cmd", [c for c in Cmd if c != Cmd.UPLOAD] + [7])
def test_other_commands_are_not_supported(master, fake, cmd):
    fake.calls.clear()
    with pytest.raises(Brandolt.NotSupportedError,
                       match="^Data Storage command not supported by ifm masters$"):
        master.dataStorageCommand(0, cmd)
    assert fake.calls == []
