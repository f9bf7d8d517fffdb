"""ioFly over Bluetooth LE on the fake radio: the command channel (one
exchange at a time, replies and events as notifications, the reply
time-out), ISDU and process data of the master, master-side streaming, and
the device driver IoFlyBle."""

import asyncio
import inspect
import threading

import pytest

from fakes.frontend import FakeIodd
from fakes.hostile import Counted
from peers.iofly_ble import PD_IN, RW, IoFlyBleMaster
from peers.iofly_udp import full_event, page1, reply
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, LATE
from velmora.base import Brandolt
from velmora.base._Korvane import IoFlyBle
from velmora.base._KorvaneBase import IoddBaseDriver

M1 = "AA:00:00:00:00:01"


def on_loop(coro_fn, timeout=HANG_LIMIT):
    return asyncio.run_coroutine_threadsafe(coro_fn(), IoddBaseDriver._loop).result(timeout)


@pytest.fixture
def fake(radio):
    peer = IoFlyBleMaster(radio, M1)
    yield peer
    assert peer.close()


@pytest.fixture
def master(ble, fake, radio):
    m = ble.getMaster(M1, None, True)
    radio.writes.clear()
    return m


def written(radio):
    return [frame.hex(" ") for _, uuid, frame in radio.writes if uuid == RW]


# ---------------------------------------------------------------------------
# The command channel.
# ---------------------------------------------------------------------------
def test_a_read_from_a_thread_and_on_the_loop(master):
    device = IoFlyBle(master, 0, FakeIodd())
    device.connect()
    assert device.read(0x10) == b"ri-Zid Sensors"

    async def awaited():
        return await device.read(0x10)

    assert on_loop(awaited) == b"ri-Zid Sensors"


def test_overlapping_exchanges_each_get_their_own_reply(master):
    async def both():
        return await asyncio.gather(master.read(0, 0x10), master.read(0, 0x12))

    assert on_loop(both) == [b"ri-Zid Sensors", b"IF-100"]


def test_a_reply_before_the_write_returns_is_not_lost(master, fake):
    fake.early = True
    assert master.read(0, 0x12) == b"IF-100"


def test_an_event_does_not_end_a_waiting_exchange(master, fake):
    fake.once(33, full_event(5), reply(33, b"ioFly M1"))
    assert on_loop(lambda: master._readCmdStr(33, None)) == "ioFly M1"
    assert master.getLostDeviceInfo(0) is True


def test_a_late_reply_to_the_same_command_is_dropped(ble, master, fake):
    """A page read (command 1) times out while the master holds its replies
    back, and the master notifies the reply late, once the page read of
    another address is written. A reply names its command, not the address:
    the late one is dropped as the reply the first read still had coming,
    and each read answers its own address. The second read never answers the
    first one's octet."""
    page = fake.model.page
    ble.refreshOptions({"timeout": 0.2})
    fake.hold()
    with pytest.raises(TimeoutError):
        on_loop(lambda: master._writeCmd(1, None, b"\x03"))
    assert fake.settle()
    fake.answer_late()
    ble.refreshOptions({"timeout": ANSWER_LIMIT})
    assert on_loop(lambda: master._writeCmd(1, None, b"\x05")) == page[5:6] != page[3:4]
    assert fake.late_sent.is_set()
    assert on_loop(lambda: master._writeCmd(1, None, b"\x03")) == page[3:4]


def test_a_reply_replaced_by_another_commands_costs_only_its_own_read(ble, master, fake):
    """The master answers a read of command 35 with a reply to command 36:
    dropped, and the read ends in its time-out (its reply never comes).
    The next reads of command 35, which the master answers properly, each
    take their reply: an owed request of the very same frame may have it,
    and it is the same reply either way. None is dropped as the late reply
    of the first read."""
    ble.refreshOptions({"timeout": 0.2})
    fake.once(35, reply(36, b"1.0.7"))
    with pytest.raises(TimeoutError):
        on_loop(lambda: master._readCmdStr(35, None))
    ble.refreshOptions({"timeout": ANSWER_LIMIT})
    assert [on_loop(lambda: master._readCmdStr(35, None)) for _ in range(2)] == ["2.1", "2.1"]
    assert on_loop(lambda: master._readCmdStr(36, None)) == "1.0.7"


@pytest.mark.parametrize("notification", [b"", full_event(5)[:3], b"\x21"],
                         ids=["empty", "event cut short", "reply nobody waits for"])
def test_notifications_that_cannot_be_used_are_dropped_quietly(master, fake, notification):
    fake.client.notify(RW, notification)
    assert master.read(0, 0x12) == b"IF-100"


def test_no_reply_in_time_raises_and_marks_the_connection(master, fake, ble):
    ble._bleTimeout = 0.05
    fake.on(36)
    with pytest.raises(TimeoutError):
        on_loop(lambda: master._readCmdStr(36, None))
    assert master.hasConnectionError()
    # the late reply is nobody's: the next exchange gets its own
    fake.client.notify(RW, reply(36, b"late"))
    assert on_loop(lambda: master._readCmdStr(35, None)) == "2.1"
    assert not master.hasConnectionError()


ISDU_0x12 = (M1, RW, bytes.fromhex("04 08 12 00 00 01 00 00"))


def held_writes(radio):
    """The radio's writes from now on left unacknowledged until the event
    answered is set."""
    radio.writing.clear()
    radio.writeGate = asyncio.Event()
    return radio.writeGate


def test_a_write_that_is_not_acknowledged_ends_at_the_time_out(master, radio, ble):
    """The write belongs to the exchange's bound: a master out of range
    that never acknowledges it leaves the read with the time-out error, the
    write given up while it still waits. The read does not wait as long as
    the write does (for ever)."""
    ble.refreshOptions({"timeout": 1.0})
    gate = held_writes(radio)
    with pytest.raises(TimeoutError):
        master.read(0, 0x12)
    assert radio.unacknowledged == [ISDU_0x12] and radio.writes == [] and not gate.is_set()
    assert master.hasConnectionError()
    # the channel was given back
    radio.writeGate = None
    assert master.read(0, 0x12) == b"IF-100"
    assert not master.hasConnectionError()


def test_an_exchange_waiting_for_its_turn_ends_at_its_own_time_out(master, radio, ble):
    """The wait for the channel belongs to the exchange's bound, counted
    from its call: a read behind one that does not end gives up at its own
    time-out, nothing of it written, and the one before it goes on. It does
    not wait for its turn as long as the one before it takes."""
    gate = held_writes(radio)

    async def two_reads():
        first = asyncio.ensure_future(master.read(0, 0x10))
        await asyncio.sleep(0)
        assert radio.writing.is_set()
        ble.refreshOptions({"timeout": 0.5})
        with pytest.raises(TimeoutError):
            await master.read(0, 0x12)
        assert not first.done() and not gate.is_set()
        gate.set()
        return await first

    ble.refreshOptions({"timeout": ANSWER_LIMIT})
    assert on_loop(two_reads, ANSWER_LIMIT) == b"ri-Zid Sensors"
    assert written(radio) == ["04 08 10 00 00 01 00 00"] and radio.unacknowledged == []


def test_a_read_that_waited_for_its_turn_is_refused_once_the_master_is_disconnected(
        master, radio, ble):
    """A read queued behind one whose write is not acknowledged, while the
    master is disconnected: the disconnect returns while the write is still
    held, and once the channel comes free the queued read is refused as a
    master that is not connected refuses it, its frame never written."""
    ble.refreshOptions({"timeout": ANSWER_LIMIT})
    gate = held_writes(radio)

    async def two_reads():
        return await asyncio.gather(master.read(0, 0x10), master.read(0, 0x12),
                                    return_exceptions=True)

    reads = asyncio.run_coroutine_threadsafe(two_reads(), IoddBaseDriver._loop)
    assert radio.writing.wait(HANG_LIMIT)
    master.disconnect(force=True)
    assert not reads.done() and not gate.is_set()
    IoddBaseDriver._loop.call_soon_threadsafe(gate.set)
    first, second = reads.result(HANG_LIMIT)
    assert type(first) is ConnectionError and type(second) is Brandolt.MasterNotConnectedException
    assert radio.writes == []


@pytest.mark.parametrize("held", ["reply", "acknowledgement"])
def test_a_close_during_a_held_exchange_returns_and_leaves_nothing_waiting(ble, master, fake,
                                                                          radio, held):
    """The base driver's close while a read waits for a reply (or for the
    acknowledgement of its write) that does not come: the close returns
    while it is still held, the read ends with the refusal of a closed
    driver, and no thread is left, the shared loop's neither. The close does
    not wait for the held reply (the fake master holds it on the loop's
    thread, where no close could run)."""
    ble.refreshOptions({"timeout": ANSWER_LIMIT})
    radio.writing.clear()
    if held == "reply":
        answer = threading.Event()
        fake.misbehave(LATE, answer)
        given, give = answer.is_set, answer.set
    else:
        # the loop that would run the acknowledgement is gone after the close
        given, give = held_writes(radio).is_set, lambda: None
    outcome = []

    def read():
        try:
            outcome.append(master.read(0, 0x12))
        except BaseException as e:
            outcome.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert radio.writing.wait(HANG_LIMIT)
        closer = threading.Thread(target=ble.close)
        closer.start()
        closer.join(HANG_LIMIT)
        assert not closer.is_alive() and not given()
        reader.join(HANG_LIMIT)
        assert not reader.is_alive()
    finally:
        give()
    [error] = outcome
    assert (type(error), str(error)) == (Brandolt.DriverException,
                                         "No driver registered for ioFly-BLE.")
    assert IoddBaseDriver._loop is None
    assert [t.name for t in threading.enumerate() if t.name == "loop"] == []


# ---------------------------------------------------------------------------
# ISDU and process data.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("call, frames, result", [
    (lambda m: m.read(0, 0x12), ["04 08 12 00 00 01 00 00"], b"IF-100"),
    (lambda m: m.write(0, 0x0102, 3, b"\xab\xcd", None),
     ["04 0a 02 01 03 00 00 02 ab cd"], 0),
    (lambda m: m.writeProcessData(0, b"\xab\xcd", None), ["06 06 00 02 ab cd"], 0),
    (lambda m: m.setWriteProcessDataValid(0, True), ["08 03 98"], 0),
    (lambda m: m.setWriteProcessDataValid(0, False), ["08 03 99"], 0),
    (lambda m: m.read(0, 0, 3), ["01 03 03"], page1()[3:4]),
], ids=["isdu read", "isdu write", "pd out", "pd valid", "pd invalid", "page octet"])
def test_requests_and_results(master, radio, call, frames, result):
    assert call(master) == result
    assert written(radio) == frames


def test_the_isdu_reply_check_stays_a_hook_rebound_on_the_class(master, monkeypatch):
    # the read hands the class's check the index and subindex it converted
    from velmora.base._Korvane import IoFlyMasterDriver

    own, calls = IoFlyMasterDriver._processIsduRet, []

    def check(data, index, subIdx, iodd):
        calls.append((index, subIdx, iodd))
        return own(data, index, subIdx, iodd)

    monkeypatch.setattr(IoFlyMasterDriver, "_processIsduRet", staticmethod(check))
    index, subIdx = Counted(0x12), Counted(0)
    assert master.read(0, index, subIdx) == b"IF-100"
    assert calls == [(0x12, 0, None)] and all(type(v) is int for v in calls[0][:2])
    assert (index.calls, subIdx.calls) == (1, 1)


def test_the_whole_page_in_one_reply_is_cut_to_sixteen_octets(master, radio, fake):
    fake.model.chunk = 20
    assert master.read(0, 0) == page1()
    assert written(radio) == ["01 03 00"]


def test_a_page_read_without_data_gives_up(master, fake):
    fake.on(1, reply(1))
    with pytest.raises(Brandolt.DriverException, match="no Direct Parameter data"):
        master.read(0, 0)


@pytest.mark.parametrize("ports", [5, None, [0, 1], "x"])
def test_the_process_data_operations_serve_the_one_port_whatever_ports_are_given(
        master, radio, fake, ports):
    fake.pdIn = b"\x05"
    assert master.readProcessData(ports, None) == b"\x05"
    assert master.writeProcessData(ports, b"\x01", None) == 0
    assert master.transferProcessData(ports, b"\x02", None) == b"\x05"
    assert written(radio) == ["06 05 00 01 01", "06 05 00 01 02"]


def test_process_data_in_is_a_read_of_its_characteristic(master, fake):
    fake.pdIn = b"\x01\x02"
    stat = master._getStat(0)
    count = stat.sendReceiveDuration.count
    assert master.transferProcessData(0, b"\x07", stat) == b"\x01\x02"
    assert fake.model.pdOut == [b"\x07"]
    assert stat.sendReceiveDuration.count == count + 2


def test_page_one_of_a_silent_device(master, fake, ble):
    ble._bleTimeout = 0.05
    fake.on(1)
    with pytest.raises(Brandolt.DriverException, match="^Device not found: "):
        master.readPage1(0)
    assert master.readPage1(0, noneIfException=True) == (None, None, None, None)


# ---------------------------------------------------------------------------
# Streaming.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("asked, started, kept", [
    (1000, (0, 1000), [1, 5, 9]), (600, (0, 500), [1, 3, 5, 7, 9])])
def test_a_stream_keeps_one_notification_in_each_sample_time(master, fake, asked, started, kept):
    assert master.streamProcessDataStartCmd(0, asked) == started
    assert PD_IN in fake.client.notifying

    async def notify():
        for k in range(1, 10):
            fake.client.notify(PD_IN, bytes([k]), now=True)

    on_loop(notify)
    got = []
    while (sample := master._hasData()) != (0, b""):
        got.append(sample[1][0])
    assert got == kept
    master.streamProcessDataStopCmd()
    assert PD_IN not in fake.client.notifying


def test_a_timed_stream_starts_no_notification(master, fake):
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    assert PD_IN not in fake.client.notifying


def test_closing_the_base_driver_stops_a_stream_while_the_loop_still_runs(ble, master, fake,
                                                                          frontend, monkeypatch):
    """The base driver's use of the shared event loop is given back only
    after its masters have stopped their notifications and disconnected,
    and nothing of the client's is left unawaited."""
    master.streamProcessDataStart(0, sampleTimeMs=250)
    assert PD_IN in fake.client.notifying
    stops, stop_notify = [], fake.client.stop_notify

    def recorded_stop(uuid):
        stops.append(stop_notify(uuid))
        return stops[-1]

    monkeypatch.setattr(fake.client, "stop_notify", recorded_stop)

    async def notify():
        fake.client.notify(PD_IN, b"\x07", now=True)

    on_loop(notify)
    ended = []

    def close():
        try:
            ended.append(ble.close())
        except BaseException as e:
            ended.append(e)

    closer = threading.Thread(target=close, daemon=True)
    closer.start()
    closer.join(30)
    assert ended == [None]
    assert PD_IN not in fake.client.notifying
    assert not master.connected() and not master.isStreamingActive()
    assert [bytes(row[1]) for row in master.getStreamTable().rows] == [b"\x07"]
    assert frontend._logger.calls.of("error") == []
    # Every stop of the client's that was asked for ran (none dropped unawaited).
    assert stops and [inspect.getcoroutinestate(c) for c in stops] == ["CORO_CLOSED"] * len(stops)


# ---------------------------------------------------------------------------
# The device driver.
# ---------------------------------------------------------------------------
@pytest.fixture
def device(master):
    d = IoFlyBle(master, 0, FakeIodd())
    d.connect()
    return d


def test_device_life_cycle(ble, master, device):
    assert device.connected() and ble.commonDrivers.getPortDriver(M1, 0) is device
    assert device.stat.drvConnectDuration.count == 1
    with pytest.raises(Brandolt.NotImplementedYet):
        device.readEvent()
    device.disconnect()
    assert not device.connected() and not master.connected()


def test_device_without_input_data(master, fake):
    page = bytearray(page1())
    page[5] = 0x00                      # no process data in
    fake.model.page = bytes(page)
    device = IoFlyBle(master, 0, FakeIodd())
    device.connect()
    with pytest.raises(Brandolt.DriverException, match=r"^Process data in is not available\.$"):
        device.readProcessData()


def test_a_device_cycle_time_raises_only_the_reply_time_out(ble, master, fake):
    page = bytearray(page1())
    page[1] = 0x62                      # 20 ms
    fake.model.page = bytes(page)
    ble.debugEventTimer = 7
    IoFlyBle(master, 0, FakeIodd()).connect()
    assert ble._bleTimeout == pytest.approx(4.64)
    assert ble.debugEventTimer == 7


def test_on_the_loop_disconnect_answers_and_connect_gives_an_awaitable(master):
    device = IoFlyBle(master, 0, FakeIodd())

    async def on_loop_thread():
        awaitable = device.connect()
        assert hasattr(awaitable, "__await__")
        assert await awaitable is True
        assert device.disconnect() is None
        assert not device.connected()
        while master.connected():      # the master's disconnect runs as a task
            await asyncio.sleep(0)

    on_loop(on_loop_thread)
    assert master._client is None


@pytest.mark.parametrize("call, refusal", [
    (lambda d: d.read(0x10), Brandolt.NotConnectedException),
    (lambda d: d.write(0x10, 0, b"x"), Brandolt.NotConnectedException),
    (lambda d: d.readProcessData(), Brandolt.NotConnectedException),
    (lambda d: d.setWriteProcessDataValid(True), Brandolt.NotConnectedException),
    # the registry's refusal of a port it has no entry for
    (lambda d: d.disconnect(), Brandolt.DriverException),
], ids=["read", "write", "pd in", "pd valid", "disconnect"])
def test_a_device_not_connected_is_refused(master, radio, call, refusal):
    device = IoFlyBle(master, 0, FakeIodd())
    with pytest.raises(refusal):
        call(device)
    assert radio.writes == [] and master.connected()
