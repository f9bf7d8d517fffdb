"""The BLE master's reconnect on the shared loop, with fake BLE clients:
attempts, pauses and the connect time-out, what a failed attempt leaves, a
second reconnect that only waits for the running one, and the running flag,
which no way out of a reconnect leaves set."""

import asyncio
import threading

import pytest

from fakes.ble import BleVendorMaster, master_info
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

ADDRESS = "AA:00:00:00:00:01"
NOT_FOUND = "^Master not found: " + ADDRESS + " - Test Vendor Test BLE Master \\(TBM-1\\)$"


@pytest.fixture
def master(ble, radio):
    """A connected master whose link dropped: its old client still says it
    is connected."""
    radio.masters[ADDRESS] = master_info(ADDRESS)
    drv = BleVendorMaster(ble, ADDRESS)
    drv._connected = True
    drv._masterInfo = master_info(ADDRESS)
    old = radio.Client(ADDRESS)
    old.is_connected = True
    drv._client = old
    radio.clients.clear()
    return drv


def on_loop(coro_fn, timeout=HANG_LIMIT):
    """Run a coroutine function on the shared loop and wait for its result."""
    return asyncio.run_coroutine_threadsafe(coro_fn(), K.IoddBaseDriver._loop).result(timeout)


def warnings(frontend):
    return [line for line in frontend._logger.lines() if line.startswith("WARNING: ")]


def test_reconnect_succeeds_on_the_third_attempt(master, radio, frontend):
    old = master._client
    radio.connects[ADDRESS] = ["fail", "fail", "ok"]
    assert master.reconnect(retries=2, delay=0.01) is None

    # the old link was cleaned up and dropped first
    assert master.calls[:1] == [("_cleanupBeforeDisonnect", old)] and old.disconnects == 1
    assert len(radio.clients) == 3 and master._client is radio.clients[-1]
    assert all((c.timeout, c.disconnected_callback) == (41.0, master._devDisconnectedCb)
               for c in radio.clients)
    assert master.calls.of("_initAfterConnect") == [("_initAfterConnect", radio.clients[-1])]
    assert master._reconnectRunning is False and master.hasConnectionError() is False
    assert warnings(frontend) == ["WARNING: " + ADDRESS + ": Connection back again"]


def no_answer(master, radio):
    radio.connects[ADDRESS] = ["fail"] * 5


def set_up_fails(master, radio):
    master.initError = OSError("notify refused")


def empty_answer(master, radio):
    radio.masters[ADDRESS] = {}


def answer_fails(master, radio):
    radio.masters.pop(ADDRESS)
    master.getMasterInfo = lambda: (_ for _ in ()).throw(OSError("gone"))


@pytest.mark.parametrize("fault, left_connected", [
    (no_answer, False),
    (set_up_fails, True),
    (empty_answer, True),
    (answer_fails, True),
])
def test_all_attempts_failing_raise_master_not_found(master, radio, frontend, fault,
                                                     left_connected):
    fault(master, radio)
    master.cleanupError = OSError("ignored")   # cleaning up may fail too
    with pytest.raises(Brandolt.DriverException, match=NOT_FOUND):
        master.reconnect(retries=1, delay=0.01)
    assert len(radio.clients) == 2
    assert master._client is None and master._reconnectRunning is False
    # a client that got connected is let go again
    assert [c.disconnects for c in radio.clients] == [int(left_connected)] * 2
    assert not any(c.is_connected for c in radio.clients)
    assert warnings(frontend) == []


def test_an_old_client_no_longer_connected_is_only_dropped(master, radio):
    old = master._client
    old.is_connected = False
    master.reconnect(delay=0.01)
    assert master.calls.of("_cleanupBeforeDisonnect") == [] and old.disconnects == 0


@pytest.mark.parametrize("options, timeout", [
    ({"discoverTimeout": 60}, 60),
    ({"connectTimeout": 50}, 50),
    ({"discoverTimeout": 20, "connectTimeout": 10}, 20),
])
def test_the_connect_timeout_is_the_longer_of_scan_and_minimum(ble, master, radio, options,
                                                               timeout):
    ble.refreshOptions(options)
    master.reconnect(delay=0.01)
    assert radio.clients[0].timeout == timeout


def test_without_limit_it_tries_until_the_master_is_disconnected(master, radio, frontend):
    radio.connects[ADDRESS] = ["fail"] * 1000

    async def run():
        loop = asyncio.get_running_loop()
        loop.call_later(0.1, setattr, master, "_connected", False)
        # on the loop the operation is a coroutine to await
        return await master.reconnect(retries=-1, delay=0.01)

    assert on_loop(run) is None
    assert len(radio.clients) > 1 and master._reconnectRunning is False
    assert warnings(frontend) == []


@pytest.mark.parametrize("first, second", [
    ("ok", None),
    ("fail", Brandolt.DriverException),
])
def test_a_parallel_reconnect_only_waits_for_the_running_one(master, radio, monkeypatch, first,
                                                            second):
    # The running reconnect's connect lasts until the parallel one has begun
    # to wait for it (its first pause on the loop).
    radio.connectGate = asyncio.Event()
    pause = asyncio.sleep

    def sleep(delay, *args, **kwargs):
        if delay > 0:
            radio.connectGate.set()
        return pause(delay, *args, **kwargs)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    radio.connects[ADDRESS] = [first]
    outcome = []

    def running():
        try:
            outcome.append(master.reconnect(delay=0.01))
        except Brandolt.DriverException as e:
            outcome.append(e)

    worker = threading.Thread(target=running)
    worker.start()
    try:
        assert radio.connecting.wait(HANG_LIMIT)
        assert master._reconnectRunning
        if second is None:
            assert master.reconnect() is None
        else:
            with pytest.raises(second, match=NOT_FOUND):
                master.reconnect()
    finally:
        worker.join(HANG_LIMIT)
    assert not worker.is_alive()
    # only the running reconnect made a client
    assert len(radio.clients) == 1 and master._reconnectRunning is False


def test_a_waiting_reconnect_gives_the_loop_back_with_a_short_timeout(ble, master, radio,
                                                                      monkeypatch):
    ble.refreshOptions({"discoverTimeout": 0.2, "connectTimeout": 0.5})
    master._reconnectRunning = True   # as if another reconnect ran

    async def run():
        # the other reconnect ends on this same loop
        asyncio.get_running_loop().call_later(0.05, setattr, master, "_reconnectRunning", False)
        return await master.reconnect(retries=-1)

    assert on_loop(run) is None
    assert radio.clients == []


def test_an_error_outside_the_attempts_clears_the_running_flag(master, radio, monkeypatch):
    def refused(*args, **kwargs):
        raise TypeError("no client here")

    monkeypatch.setattr(K, "BleakClient", refused)
    with pytest.raises(TypeError, match="no client here"):
        master.reconnect()
    assert master._reconnectRunning is False


def test_a_cancelled_or_closed_reconnect_clears_the_running_flag(master, radio):
    radio.connect_delay = 5.0

    async def cancelled():
        task = asyncio.ensure_future(master.reconnect())
        await asyncio.sleep(0.05)
        running = master._reconnectRunning
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return running, master._reconnectRunning

    assert on_loop(cancelled) == (True, False)

    async def closed():
        coro = master.reconnect()
        coro.send(None)          # started: it waits for the client's connect
        running = master._reconnectRunning
        coro.close()
        return running, master._reconnectRunning

    assert on_loop(closed) == (True, False)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"delay": "3"}, TypeError, "delay '3' is not a number"),
    ({"delay": -1}, ValueError, "delay -1 is negative"),
    ({"delay": float("nan")}, ValueError, "delay nan is not a finite number"),
    ({"retries": "2"}, TypeError, "retries '2' is not a number"),
])
def test_a_reconnect_with_a_bad_delay_or_retry_count_tries_nothing(master, radio, kwargs, error,
                                                                    text):
    old = master._client
    with pytest.raises(error) as err:
        master.reconnect(**kwargs)
    assert str(err.value) == text
    assert master._client is old and radio.clients == [] and master.calls == []
    assert master._reconnectRunning is False
