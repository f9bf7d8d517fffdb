"""The data-storage transfer of TMG masters: the command frames on a scripted
link; upload and download of images through the TMG-IP master against a
fake TMG master over loopback UDP (chunks in any order, chunk numbering,
the refusals before any chunk is sent, failing chunks, the link lock and
the event-poll counter restored on every way out)."""

import pytest

from fakes.hostile import CountedList, asked
from fakes.lifetime import disconnect
from fakes.tmg_link import ScriptedTmgMaster
from peers.tmg_udp import TmgDsMasterModel, ds_image, frame, hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver
from velmora.base._KorvaneBase import IoddMasterDriver

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}
Cmd = IoddMasterDriver.DataStorageCmd
EMPTY = (0, 0, 0, [], {}, 0)
ENTRIES = [(0x10, 0, b"Fake Vendor"), (0x40, 1, bytes(range(20))), (0x41, 0, b"\x07")]
FIELDS = (0x0310, 0x020304, 0x11223344)


def record(entries=ENTRIES, fields=FIELDS):
    dsdata = {}
    for index, subindex, value in entries:
        dsdata.setdefault(index, {})[subindex] = value
    return (*fields, [(i, s) for i, s, _ in entries], dsdata)


def chunk_count(image, size):
    return -(-len(image) // size)


def untouched(master):
    """The link lock is free and event polling no longer suspended."""
    assert not master._commThreadLock.locked()
    assert master.baseDrv._eventCheckDisabled == 0


def codes(requests):
    return [r[3] for r in requests]


@pytest.fixture
def ds_model(masters):
    """``ds_model(host, **settings)``: a fake TMG master at host that keeps
    data-storage images (``TmgDsMasterModel``)."""
    def make(host=A, **settings):
        return TmgDsMasterModel(masters(host), **settings)
    return make


@pytest.fixture
def master(base, ds_model, driver_registry, quick):
    """A connected TMG-IP master driver on the fake master at A (2 ports), its
    fake as ``.fake``; the drivers' pauses pass at once."""
    fake = ds_model(A)
    m = TmgIpMasterDriver(base, A, NO_EVENTS, True)
    m.fake = fake
    yield m
    disconnect(m)


def since(master, count):
    return master.fake.peer.requests[count:]


# ---------------------------------------------------------------------------
# The command.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("port, cmd, request_", [
    (2, Cmd.CLEAR, "06 00 02 15 02 03"),
    (0, Cmd.UPLOAD, "06 00 02 15 00 01"),
    (1, 2, "06 00 02 15 01 02"),
])
def test_command_frames(port, cmd, request_):
    m = ScriptedTmgMaster(["06 00 02 15 %02X 00" % port], numPorts=4)
    assert m.dataStorageCommand(port, cmd) is None
    assert m.frames() == [request_]
    assert m.sent[0][1]["noLock"] is False


@pytest.mark.parametrize("cmd", [
    99, 0, IoddMasterDriver.DataStorageCfg.DISABLED, IoddMasterDriver.DataStorageCfg.UPLOAD,
    "x", 1.0, None,
], ids=["99", "0", "DataStorageCfg.DISABLED", "DataStorageCfg.UPLOAD", "text", "float", "None"])
def test_a_command_that_is_no_data_storage_command_is_refused_before_anything_is_sent(cmd):
    # a member of another enumeration counts by its value, which no command has
    m = ScriptedTmgMaster([], numPorts=4)
    with pytest.raises(ValueError,
                       match=r"^cmd .* is not a member of IoddMasterDriver\.DataStorageCmd$"):
        m.dataStorageCommand(1, cmd)
    assert m.sent == []


def test_command_on_the_fake_and_its_error_answer(master):
    master.dataStorageCommand(1, Cmd.DOWNLOAD)
    assert master.fake.dsCommands == [(1, 2)]
    master.fake.peer.on(0x15, frame(0x02, 1, "05"))
    with pytest.raises(Brandolt.DriverException,
                       match="^Unexpected master error code 127.0.0.2: 5$"):
        master.dataStorageCommand(1, Cmd.CLEAR)


# ---------------------------------------------------------------------------
# Upload.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("order", [[1, 0], [2, 0, 1], [0, 1, 2], [0]])
def test_upload_with_chunks_in_any_order(master, order):
    fake = master.fake
    image = ds_image(*FIELDS, ENTRIES)
    fake.dsChunkSize = -(-len(image) // len(order))
    assert chunk_count(image, fake.dsChunkSize) == len(order)
    fake.dsImages[1], fake.dsUploadOrder = image, order
    count = len(fake.peer.requests)
    assert master.getDataStorage(1) == (*record(), None)
    assert since(master, count) == [hexframe("05 00 02 16 01")]
    untouched(master)


def test_upload_of_a_port_without_an_image(master):
    assert master._readDataStorage(0) == (0, {})
    assert master.getDataStorage(0) == EMPTY
    untouched(master)


def test_upload_chunk_repeated_and_beyond_the_last(master):
    # Chunk 0 twice (the later wins), a stray chunk 5 that is not part of
    # the image, then the last chunk.
    image = ds_image(*FIELDS, ENTRIES)
    head, tail = image[:10], image[10:]
    master.fake.peer.on(0x16, frame(0x16, 1, "00 0A 00" + "EE" * 10),
                        frame(0x16, 1, "05 01 00 EE"),
                        frame(0x16, 1, bytes([0x00, 10, 0]) + head),
                        frame(0x16, 1, bytes([0x81, len(tail), 0]) + tail))
    assert master._readDataStorage(1) == (2, {0: head, 1: tail, 5: b"\xee"})


@pytest.mark.parametrize("replies, error, text", [
    ([frame(0x16, 2, "80 01 00 AA")], Brandolt.DriverException,
     "Invalid port data. Please send report!"),
    ([frame(0x16, 1, "80 05 00 AA BB")], Brandolt.DriverException,
     "Wrong data storage length: 2/5 Bytes"),
    ([frame(0x09, 1, "01 02")], Brandolt.DriverException,
     "Failed to read data storage chunk: 09 01 01 02"),
    ([frame(0x16, 1, "01 01 00 AA")], TimeoutError, None),   # the last never comes
    ([frame(0x16, 1, "80 00 00")], TimeoutError, None),      # a last chunk without data
    ([], TimeoutError, None),                                 # no answer at all
])
def test_upload_failures_leave_lock_and_polling_restored(master, replies, error, text):
    master.fake.peer.on(0x16, *replies)
    if error is TimeoutError:
        # the master falls silent: a short time-out
        master.baseDrv.refreshOptions({"timeout": 0.2})
    with pytest.raises(error) as e:
        master.getDataStorage(1)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text
    untouched(master)


def test_upload_that_never_completes_ends(master):
    # In bursts the socket's buffer takes whole, with pauses between them.
    burst = [frame(0x16, 1, "00 01 00 AA")] * 57 + [0.02]
    master.fake.peer.on(0x16, *burst * 9)
    with pytest.raises(Brandolt.DriverException,
                       match="^127.0.0.2: data-storage upload of port 1 incomplete after 512 "
                             "chunks$"):
        master.getDataStorage(1)
    untouched(master)


def test_image_errors_come_after_the_lock_is_released(master):
    image = bytearray(ds_image(*FIELDS, ENTRIES))
    image[0] ^= 0xFF
    master.fake.dsImages[1] = bytes(image)
    with pytest.raises(Brandolt.DriverException, match="^Data storage check failed"):
        master.getDataStorage(1)
    untouched(master)


# ---------------------------------------------------------------------------
# Download.
# ---------------------------------------------------------------------------
def test_download_in_three_chunks_and_back(master, quick):
    fake = master.fake
    image = ds_image(*FIELDS, ENTRIES)
    fake.dsChunkSize = -(-len(image) // 3)
    assert chunk_count(image, fake.dsChunkSize) == 3
    count = len(fake.peer.requests)
    quick.sleeps.clear()
    assert master.setDataStorage(1, *record(), 0) is None
    assert codes(since(master, count)) == [0x18, 0x17, 0x17, 0x17]
    assert since(master, count)[0] == hexframe("05 00 02 18 01")
    assert [number for number, _ in fake.dsChunks[1]] == [0, 1, 0x82]
    assert fake.dsImages[1] == image
    # The 1 s pause after the request, 0.01 s after each chunk but the last
    # (the link's own 0.001 s pause after each datagram aside).
    assert [s for s in quick.sleeps if s != 0.001] == [1, 0.01, 0.01]
    untouched(master)
    assert master.getDataStorage(1) == (*record(), None)


def test_download_of_a_single_chunk(master, quick):
    fake = master.fake
    fake.dsChunkSize = 512
    master.setDataStorage(0, *record(), 0)
    assert [number for number, _ in fake.dsChunks[0]] == [0x80]
    assert [s for s in quick.sleeps if s not in (0.001, 1)] == []


def test_the_records_pairs_are_read_once(master, quick):
    # the pairs as the caller keeps them: lists of two, each reading counted
    vid, did, chksum, pairs, dsdata = record()
    counted = [CountedList(pair) for pair in pairs]
    master.setDataStorage(1, vid, did, chksum, counted, dsdata, 0)
    assert master.fake.dsImages[1] == ds_image(*FIELDS, ENTRIES)
    assert [asked(pair) for pair in counted] == [1] * len(counted)


def test_chunk_hook_returns_the_confirmation(master):
    stat = master._getStat(1)
    assert master._setDataStorageChunk(1, 0x80, b"ab", stat) == b"\x00"
    assert master.fake.dsChunks[1] == [(0x80, b"ab")]


def test_firmware_3_master_still_gets_the_standard_image(base, ds_model, driver_registry,
                                                        quick):
    fake = ds_model(A, firmware=b"310")
    m = TmgIpMasterDriver(base, A, NO_EVENTS, True)
    try:
        assert m._masterInfo["Firmware Version"].startswith("3.")
        m.setDataStorage(1, *record(), 0)
        assert fake.dsImages[1] == ds_image(*FIELDS, ENTRIES)
    finally:
        m.disconnect(force=True)


# An image of 128 octets: 15 of header, one entry of 4 + 109.
IMAGE_128 = [(0x10, 0, bytes(109))]


@pytest.mark.parametrize("answer, entries, text", [
    (frame(0x18, 1, "00 00 00"), ENTRIES,
     "127.0.0.2: the master offers data-storage chunks of 0 bytes for port 1"),
    (frame(0x18, 1, "00 01 00"), [(0x10, 0, bytes(110))],
     "127.0.0.2: a data-storage image of 129 bytes needs 129 chunks of 1 bytes (at most 128)"),
    (frame(0x18, 2, "00 10 00"), ENTRIES, "Invalid port data. Please send report!"),
    (frame(0x18, 1, "00 10"), ENTRIES, "Invalid data storage download answer: 00 10"),
    (frame(0x02, 1, "07"), ENTRIES, "Unexpected master error code 127.0.0.2: 7"),
])
def test_download_refused_before_any_chunk(master, answer, entries, text):
    master.fake.peer.on(0x18, answer)
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException) as e:
        master.setDataStorage(1, *record(entries), 0)
    assert str(e.value) == text
    assert codes(since(master, count)) == [0x18]
    untouched(master)


def test_download_of_128_chunks(master):
    master.fake.dsChunkSize = 1
    master.setDataStorage(1, *record(IMAGE_128), 0)
    numbers = [number for number, _ in master.fake.dsChunks[1]]
    assert numbers == list(range(127)) + [0xFF]
    assert master.fake.dsImages[1] == ds_image(*FIELDS, IMAGE_128)


def test_empty_image_is_not_sent(master):
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException,
                       match="^127.0.0.2: empty data-storage image for port 1$"):
        master._writeDataStorage(1, b"")
    assert since(master, count) == []


@pytest.mark.parametrize("failing, chunks", [(1, 3), (2, 3), (0, 1)])
def test_failing_chunk_ends_the_download(master, failing, chunks):
    fake = master.fake
    image = ds_image(*FIELDS, ENTRIES)
    fake.dsChunkSize = -(-len(image) // chunks)
    assert chunk_count(image, fake.dsChunkSize) == chunks
    seen = []

    def answer(request):
        seen.append(request[5])
        if len(seen) - 1 == failing:
            return [frame(0x02, request[4], "05")]
        return fake._ds_chunk(request)

    fake.peer.on(0x17, answer)
    with pytest.raises(Brandolt.DriverException) as e:
        master.setDataStorage(1, *record(), 0)
    assert str(e.value) == ("Failed to send DS chunk nr %d for 127.0.0.2: Unexpected master "
                            "error code 127.0.0.2: 5" % failing)
    assert str(e.value.__cause__) == "Unexpected master error code 127.0.0.2: 5"
    numbers = list(range(chunks - 1)) + [0x80 + chunks - 1]
    assert seen == numbers[:failing + 1]     # nothing after the failing chunk
    assert 1 not in fake.dsImages
    untouched(master)


# ---------------------------------------------------------------------------
# The link lock and the event-poll counter.
# ---------------------------------------------------------------------------
def test_transfer_holds_the_shared_lock_with_polling_suspended(base, master, model, monkeypatch):
    other = model(B)
    b = TmgIpMasterDriver(base, B, NO_EVENTS, False)
    assert b._commThreadLock is master._commThreadLock is base._threadLock
    states = []

    def watch(name):
        original = getattr(master, name)

        def watched(*args, **kwargs):
            states.append((name, base._threadLock.locked(), base._eventCheckDisabled))
            return original(*args, **kwargs)
        monkeypatch.setattr(master, name, watched)

    watch("_readDataStorageChunk")
    watch("_setDataStorageChunk")
    master.fake.dsImages[1] = ds_image(*FIELDS, ENTRIES)
    master.fake.dsChunkSize = 64
    master.getDataStorage(1)
    master.setDataStorage(1, *record(), 0)
    assert {s[1:] for s in states} == {(True, 1)}
    assert {s[0] for s in states} == {"_readDataStorageChunk", "_setDataStorageChunk"}
    untouched(master)
    assert other.peer.requests[-1:] == [hexframe("05 00 02 9A 00")]  # b untouched by the transfer


def test_failing_suspension_starts_nothing(master, monkeypatch):
    def refuse():
        raise Brandolt.DriverException("cannot suspend")

    monkeypatch.setattr(master, "disableEventChecking", refuse)
    count = len(master.fake.peer.requests)
    for call in (lambda: master.getDataStorage(1),
                 lambda: master.setDataStorage(1, *record(), 0)):
        with pytest.raises(Brandolt.DriverException, match="^cannot suspend$"):
            call()
    assert since(master, count) == []
    untouched(master)


def test_failing_resume(master, monkeypatch, frontend):
    def refuse():
        raise Brandolt.DriverException("cannot resume")

    monkeypatch.setattr(master, "enableEventChecking", refuse)
    # After a good upload its error reaches the caller ...
    with pytest.raises(Brandolt.DriverException, match="^cannot resume$"):
        master.getDataStorage(0)
    assert not master._commThreadLock.locked()
    # ... after a failing one the transfer's error does, and it is logged.
    master.fake.peer.on(0x16, frame(0x16, 2, "80 01 00 AA"))
    with pytest.raises(Brandolt.DriverException, match="^Invalid port data"):
        master.getDataStorage(1)
    assert not master._commThreadLock.locked()
    assert frontend._logger.lines()[-1] == (
        "WARNING: TMG-IP 127.0.0.2: failed to enable event checking after a data-storage "
        "transfer: cannot resume")


def test_event_check_counter_is_shared_and_never_negative(base, master, model, frontend):
    model(B)
    b = TmgIpMasterDriver(base, B, NO_EVENTS, False)
    master.disableEventChecking()
    b.disableEventChecking()
    master.enableEventChecking()
    assert base._eventCheckDisabled == 1
    b.enableEventChecking()
    b.enableEventChecking()
    assert base._eventCheckDisabled == 0
    assert frontend._logger.lines()[-1] == (
        "WARNING: TMG-IP 127.0.0.3: event checking enabled without being disabled")
