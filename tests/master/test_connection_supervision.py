"""Connection supervision of the master driver: the disconnect steps of a
master and of a device, the registry side of a master disconnect, the
connect statistic and the reconnect of a network master."""

import json
import socket
import threading
import time
from types import SimpleNamespace

import icmplib
import pytest
import urllib3.exceptions as u3

from fakes.base_driver import DRIVERS, FakeBaseDriver, TmgBase
from fakes.device_driver import FakeDeviceDriver
from fakes.frontend import FakeIodd, FakeMain
from fakes.master_driver import LinkMaster, TcpLinkMaster
from fakes.threads import NeverFree
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Mode = K.IoddMasterDriver.Mode
ADDRESS = "10.0.0.5"


class UdpBase(FakeBaseDriver, K.UdpBaseDriver):
    """A base driver of the UDP family."""


@pytest.fixture
def master(registry, journal):
    """A master whose base driver is registered."""
    return LinkMaster(baseDrv=FakeBaseDriver(registry), address=ADDRESS, journal=journal)


@pytest.fixture
def connected(registry, journal, master):
    """A connected master with a connected device driver on port 1."""
    master.connect()
    dev = FakeDeviceDriver(registry, journal, address=ADDRESS, port=1)
    dev.connect()
    return master, dev


@pytest.fixture
def sleeps(monkeypatch):
    """The waits asked of time.sleep, made at once."""
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits


def traces(registry, master):
    """The registry's tables that still hold something of the master."""
    found = []
    for name, table in vars(registry).items():
        for key, value in table.items():
            if key == master.address or value is master or (
                    isinstance(value, (list, dict)) and master.address in value):
                found.append(name)
    return found


# ---------------------------------------------------------------------------
# A master's disconnect.
# ---------------------------------------------------------------------------
def test_disconnect_refuses_while_a_device_is_connected(registry, connected, journal):
    master, dev = connected
    with pytest.raises(Brandolt.QuenlixException) as exc:
        master.disconnect()
    assert str(exc.value) == ("Master has active connections to devices: 10.0.0.5. "
                              "Use force to disconnect anyway.")
    # Refused before anything was torn down.
    assert journal == [("connect",)]
    assert master._connected and dev._connected
    assert registry.getActiveMasterDriver(ADDRESS) is master
    assert registry.getPorts(ADDRESS) == {1: dev}


def test_forced_disconnect_takes_the_devices_along(registry, connected, journal):
    master, dev = connected
    options = {"timeout": 1}
    master.disconnect(options, force=True)
    assert journal == [
        ("connect",),
        ("_stopEventTimer", True, True),
        ("isStreamingActive", None),
        ("close",),
        ("device.disconnect", ADDRESS, 1),
    ]
    assert dev.disconnectOptions == [options]
    assert master._connected is False and master.connected() is False
    assert traces(registry, master) == []
    with pytest.raises(Brandolt.DriverException, match="already disconnected"):
        master.disconnect()


def test_registry_removal_disconnects_without_calling_back(registry, connected, journal):
    master, dev = connected
    registry.removeActiveMasterDriver(ADDRESS, True)
    assert master._connected is False and dev._connected is False
    assert journal.of("close") == [("close",)]
    assert traces(registry, master) == []


@pytest.mark.parametrize("front, options_seen", [
    (None, [{"k": 1}]),
    ("reaching the driver", [None]),
    ("apart from the driver", [{"k": 1}]),
])
def test_forced_disconnect_of_a_device(registry, journal, master, front, options_seen):
    """The device's front-end object goes first; the device driver is
    disconnected (with the options) only when it is still connected then."""
    master.connect()
    dev = FakeDeviceDriver(registry, journal, address=ADDRESS, port=2)
    if front == "reaching the driver":
        FakeIodd(ADDRESS, 2, journal=journal, dev=dev)
    elif front:
        dev._connectediodd = FakeIodd(ADDRESS, 2, journal=journal)
    dev.connect()
    master._disconnectMaster({"k": 1}, force=True)
    device_step = ("device.disconnect", ADDRESS, 2)
    assert journal[1:] == ([("disconnect",), device_step] if front else [device_step])
    assert dev.disconnectOptions == options_seen
    assert master._connected is False
    assert traces(registry, master) == []


@pytest.mark.parametrize("force", [False, True])
def test_check_only_changes_nothing(registry, connected, journal, force):
    master, dev = connected
    if force:
        master._disconnectMaster(None, True, checkOnly=True)
    else:
        with pytest.raises(Brandolt.QuenlixException):
            master._disconnectMaster(None, False, checkOnly=True)
    assert journal == [("connect",)]
    assert master._connected and dev._connected
    assert registry.getPorts(ADDRESS) == {1: dev}


@pytest.mark.parametrize("checkOnly, still_connected", [(False, False), (True, True)])
def test_unregistered_master_is_disconnected_all_the_same(registry, master, checkOnly,
                                                         still_connected):
    master._connected = True
    master._disconnectMaster(checkOnly=checkOnly)
    assert master._connected is still_connected
    assert traces(registry, master) == []


def test_failing_device_disconnect_stops_the_forced_disconnect(registry, connected):
    master, dev = connected

    def fail(options=None):
        raise Brandolt.CommException("link lost")

    dev.disconnect = fail
    with pytest.raises(Brandolt.CommException):
        master._disconnectMaster(None, True)
    assert master._connected is True
    assert registry.getActiveMasterDriver(ADDRESS) is master


# ---------------------------------------------------------------------------
# The common disconnect steps.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ports, stops", [(None, True), (2, False), ([0, 1], False)])
def test_the_event_timer_is_stopped_only_for_the_whole_master(master, journal, sleeps,
                                                             ports, stops):
    master._disconnectDefault(ports)
    assert journal.of("_stopEventTimer") == ([("_stopEventTimer", True, True)] if stops else [])
    assert journal.of("isStreamingActive") == [("isStreamingActive", ports)]
    assert sleeps == []
    assert not master._threadLock.locked()


def test_waits_for_a_running_event_step_without_the_lock(master, journal, sleeps, monkeypatch):
    """A polling step needs the master's lock to finish and to clear its busy
    flag; it gets it while the disconnect waits."""
    master._eventTimerCbActive = True
    held_while_waiting = []

    def wait(seconds):
        sleeps.append(seconds)
        held_while_waiting.append(master._threadLock.locked())
        if master._threadLock.acquire(timeout=0.1):    # the step ends
            master._eventTimerCbActive = False
            master._threadLock.release()

    monkeypatch.setattr(time, "sleep", wait)
    master._disconnectDefault(None)
    assert sleeps == [0.5] and held_while_waiting == [False]
    assert journal.of("_stopEventTimer") == [("_stopEventTimer", True, True)]


def test_a_step_that_never_ends_delays_the_stop_by_at_most_seven_waits(master, journal, sleeps):
    master._eventTimerCbActive = True
    master._disconnectDefault(None)
    assert sleeps == [0.5] * 7
    assert journal.of("_stopEventTimer") == [("_stopEventTimer", True, True)]


class TimerOfThisIdent(threading.Timer):
    """A timer thread that has ended: the system gave its ident to the thread
    now running, which is not that timer."""

    def __init__(self):
        super().__init__(0, print)
        self._ident = threading.get_ident()


@pytest.mark.parametrize("from_timer", [True, False], ids=["its own thread", "same ident"])
def test_only_the_event_timer_itself_skips_the_wait_for_its_step(master, journal, sleeps,
                                                                 from_timer):
    """A disconnect from the polling step's own thread (an event call-back)
    does not wait for that step; a thread that merely carries an ident the
    timer once had waits as any other."""
    master._eventTimerCbActive = True
    outcome = []

    def disconnect():
        master._disconnectDefault(None)
        outcome.append(list(sleeps))

    if from_timer:
        timer = master._eventTimer = threading.Timer(0, disconnect)
        timer.start()
        timer.join(30)
    else:
        master._eventTimer = TimerOfThisIdent()
        disconnect()
    assert outcome == [[] if from_timer else [0.5] * 7]
    assert journal.of("_stopEventTimer") == [("_stopEventTimer", True, True)]


def test_a_failing_timer_stop_releases_the_lock(master):
    master.stopError = Brandolt.DriverException("stop failed")
    with pytest.raises(Brandolt.DriverException, match="stop failed"):
        master._disconnectDefault(None)
    assert not master._threadLock.locked()


def test_a_lock_that_never_comes_ends_the_disconnect_with_an_error(master, journal, sleeps):
    lock, master._threadLock = master._threadLock, NeverFree()
    try:
        with pytest.raises(Brandolt.DriverException,
                           match="time-out waiting for the lock$") as e:
            master._disconnectDefault(None)
    finally:
        never, master._threadLock = master._threadLock, lock
    assert master.address in str(e.value)
    # the families' exchanges take the lock within 60 s: the disconnect
    # waits as long, once, and changes nothing
    assert len(never.bounds) == 1 and 59 < never.bounds[0] <= 60.0
    assert journal.of("_stopEventTimer") == [] and journal.of("isStreamingActive") == []


class Cancellable:
    """A timer of the master's (its event or stream timer), cancelled or not."""

    cancelled = False

    def cancel(self):
        self.cancelled = True


class Interrupted:
    """A lock whose wait is cut short by Ctrl-C."""

    def acquire(self, blocking=True, timeout=-1):
        raise KeyboardInterrupt

    def __enter__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("lock, error", [(NeverFree, Brandolt.DriverException),
                                         (Interrupted, KeyboardInterrupt)])
def test_a_disconnect_whose_wait_ends_without_the_lock_stops_the_timers(master, lock, error):
    """The master stays connected, but its event and stream timers are
    cancelled without the lock, so that they do not keep the program from
    ending; a Ctrl-C in the wait goes on as it came and leaves neither timer
    running."""
    own, master._threadLock = master._threadLock, lock()
    master._eventTimer, master._pdTimer = Cancellable(), Cancellable()
    events, stream = master._eventTimer, master._pdTimer
    try:
        with pytest.raises(error):
            master._disconnectDefault(None)
    finally:
        master._threadLock = own
    assert events.cancelled and stream.cancelled
    assert master._eventTimer is events and master._pdTimer is stream


SIO = Mode.SIO_INPUT


@pytest.mark.parametrize("ports", [None, 3])
@pytest.mark.parametrize("options, check, defMode, mode", [
    ({"disconnectPortMode": "inactive"}, False, None, Mode.INACTIVE),
    ({"disconnectPortMode": "Operate"}, False, SIO, Mode.OPERATE),
    ({"disconnectPortMode": Mode.PREOPERATE}, False, None, Mode.PREOPERATE),
    ({"timeout": 1}, False, SIO, SIO),
    ({"timeout": 1}, False, None, None),
    ({"disconnectPortMode": None}, False, SIO, None),
    ({}, False, SIO, None),
    (None, False, SIO, None),
    ({"disconnectPortMode": "inactive"}, True, None, None),
])
def test_disconnect_port_mode(master, journal, sleeps, ports, options, check, defMode, mode):
    master._disconnectDefault(ports, options, check, None, defMode)
    calls = journal.of("setPortModes")
    assert calls == ([] if mode is None else [("setPortModes", ports, mode)])
    if calls:
        assert type(calls[0][2]) is Mode


@pytest.mark.parametrize("options, error, text", [
    ({"disconnectPortMode": "sideways"}, None, "Mode 'sideways' not defined"),
    ({"disconnectPortMode": "inactive"}, Brandolt.CommException("no answer"), "no answer"),
])
def test_a_failing_port_mode_is_a_warning(master, journal, frontend, options, error, text):
    master.portModeError = error
    master._disconnectDefault(2, options)
    assert frontend._logger.records == [
        (2, "WARNING: ", "%s: Setting the disconnect port mode failed: %s", (ADDRESS, text))]


@pytest.mark.parametrize("own_logger", [False, True])
def test_streaming_is_stopped_with_a_warning(master, journal, frontend, own_logger):
    device = FakeMain() if own_logger else None
    logger = device._logger if own_logger else frontend._logger
    master.streaming = True
    master._disconnectDefault(4, None, False, device)
    assert journal.of("streamProcessDataStop") == [("streamProcessDataStop", 4)]
    assert logger.lines() == ["WARNING: 10.0.0.5: Disconnecting while streaming active. "
                              "Stopping it."]
    if own_logger:
        assert frontend._logger.records == []


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, text", [
    (ValueError("the decoder fails"), "ValueError: the decoder fails"),
    (Brandolt.CommException("no answer"), "CommException: no answer"),
    (Unprintable(), "Unprintable"),
])
def test_a_stream_whose_last_read_fails_is_an_error_line_and_the_disconnect_goes_on(
        master, journal, frontend, error, text):
    """The stream has ended (the stop ends it whatever its last read
    raises); the error is logged with the master's address, and the port
    mode is set all the same."""
    master.streaming = True
    master.streamStopError = error
    master._disconnectDefault(4, {"disconnectPortMode": "inactive"})
    assert journal.of("setPortModes") == [("setPortModes", 4, Mode.INACTIVE)]
    assert frontend._logger.lines() == [
        "WARNING: 10.0.0.5: Disconnecting while streaming active. Stopping it.",
        "ERROR: 10.0.0.5: Stopping the stream failed: " + text]


class Timer:
    """A stand-in for a master's timer: ``cancelled`` once its cancel came."""
    cancelled = False

    def cancel(self):
        self.cancelled = True


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("ports", [None, 4])
def test_a_ctrl_c_in_the_stream_stop_ends_the_disconnect_unlogged(
        master, journal, frontend, sleeps, error, ports):
    """A Ctrl-C (or SystemExit) that the stream's stop meets is no failed
    step: it is not logged, the disconnect sets no port mode and ends with
    it, and the stream's timer, which would keep the program from ending,
    is cancelled without the lock."""
    master.streaming = True
    master.streamStopError = error
    stream = master._pdTimer = Timer()
    with pytest.raises(type(error)):
        master._disconnectDefault(ports, {"disconnectPortMode": "inactive"})
    assert journal.of("setPortModes") == []
    assert [line for line in frontend._logger.lines() if not line.startswith("INFO: ")] == [
        "WARNING: 10.0.0.5: Disconnecting while streaming active. Stopping it."]
    assert stream.cancelled


def test_without_a_front_end_the_disconnect_goes_on_unlogged(master, journal, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    master.streaming = True
    master.portModeError = Brandolt.CommException("no answer")
    master._disconnectDefault(1, {"disconnectPortMode": "inactive"})
    assert journal.of("streamProcessDataStop") == [("streamProcessDataStop", 1)]
    assert journal.of("setPortModes") == [("setPortModes", 1, Mode.INACTIVE)]


def test_device_disconnect_through_a_master_disconnect_sets_the_port_mode(registry, connected,
                                                                           journal):
    master, dev = connected
    master.disconnect({"disconnectPortMode": "inactive"}, force=True)
    assert journal.of("setPortModes") == [("setPortModes", None, Mode.INACTIVE)]


# ---------------------------------------------------------------------------
# Connect statistic.
# ---------------------------------------------------------------------------
def test_connect_durations_go_to_the_masters_statistics(monkeypatch):
    stats = Brandolt.Statistics(DRIVERS)
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", stats)
    fetched = []
    getMasterStatistics = stats.getMasterStatistics

    def fetch(drv, addr=None):
        fetched.append(drv)
        return getMasterStatistics(drv, addr)

    monkeypatch.setattr(stats, "getMasterStatistics", fetch)
    m = LinkMaster(baseDrv=TmgBase(), address="10.0.0.9")
    m._connectStat(1.5)
    m._connectStat(0.5)
    assert fetched == [m]
    assert m.stat is getMasterStatistics(m)
    duration = m.stat.masterConnectDuration
    assert (duration.count, duration.min, duration.max, list(duration.hist)) == \
        (2, 0.5, 1.5, [1.5, 0.5])
    assert not m._threadLock.locked()


def test_a_failing_statistics_service_releases_the_lock(master, monkeypatch):
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", None)
    with pytest.raises(Brandolt.DriverException, match="^IoddBaseDriver.globalStat is not set"):
        master._connectStat(1.0)
    assert not master._threadLock.locked()


# ---------------------------------------------------------------------------
# Reconnect.
# ---------------------------------------------------------------------------
@pytest.fixture
def pings(monkeypatch):
    """The ICMP echoes asked of icmplib.ping. Each answers from ``answers``
    (popped from the front; the last one stays): True or False for a host that
    answered or not, an exception to raise."""
    made = []
    answers = [False]

    def ping(address, **kwargs):
        made.append((address, kwargs))
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return SimpleNamespace(is_alive=answer)

    monkeypatch.setattr(icmplib, "ping", ping)
    return SimpleNamespace(made=made, answers=answers)


ECHO = (ADDRESS, {"count": 1, "timeout": 0.5, "privileged": False})


@pytest.mark.parametrize("make, attempts", [
    (lambda: LinkMaster(address=ADDRESS), 1),
    (lambda: LinkMaster(baseDrv=UdpBase(), address=ADDRESS), 5),
    (lambda: TcpLinkMaster(address=ADDRESS), 5),
], ids=["other", "UDP base", "TCP master"])
def test_reconnect_gives_up_after_its_attempts(pings, sleeps, make, attempts):
    m = make()
    with pytest.raises(Brandolt.DriverException) as exc:
        m.reconnect()
    assert str(exc.value) == "Master not found: 10.0.0.5"
    assert pings.made == [ECHO] * attempts
    assert sleeps == [0.3] * (attempts - 1)
    assert m.calls == []


@pytest.mark.parametrize("info", [{"Product Name": "M1"}, None, {}])
def test_reconnect_of_a_tcp_master_reopens_the_socket(pings, sleeps, info):
    m = TcpLinkMaster(address=ADDRESS, info=info)
    pings.answers[:] = [False, True]
    if info:
        assert m.reconnect() is None
    else:
        with pytest.raises(Brandolt.DriverException, match="^Master not found: 10.0.0.5$"):
            m.reconnect()
    # Whatever the information, an answered echo ends the attempts.
    assert m.calls == [("tcpReconnect",), ("getMasterInfo",)]
    assert len(pings.made) == 2 and sleeps == [0.3]


@pytest.mark.parametrize("error", [
    TimeoutError("slow"),
    u3.TimeoutError("slow"),
    u3.LocationValueError("no host"),
    u3.RequestError(None, "/x", "failed"),
    u3.ConnectTimeoutError("slow"),
    u3.ReadTimeoutError(None, "/x", "slow"),
    ConnectionRefusedError("refused"),
    socket.gaierror("unknown"),
    json.JSONDecodeError("bad", "{", 0),
], ids=lambda e: type(e).__module__.split(".")[0] + "." + type(e).__name__)
def test_link_time_outs_end_the_reconnect_after_three_attempts(pings, sleeps, error):
    m = LinkMaster(baseDrv=UdpBase(), address=ADDRESS)
    pings.answers[:] = [error]
    with pytest.raises(Brandolt.DriverException, match="^Master not found: "):
        m.reconnect()
    assert len(pings.made) == 3 and sleeps == []


def test_a_communication_error_is_a_failed_attempt(pings, sleeps):
    m = LinkMaster(baseDrv=UdpBase(), address=ADDRESS, info={"Vendor Name": "V"})
    answers = [Brandolt.CommException("garbled"), {"Vendor Name": "V"}]

    def getMasterInfo():
        m._log("getMasterInfo")
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    m.getMasterInfo = getMasterInfo
    pings.answers[:] = [True]
    assert m.reconnect() is None
    assert m.calls == [("getMasterInfo",)] * 2 and sleeps == [0.3]


@pytest.mark.parametrize("error", [
    ValueError("bad"),
    icmplib.SocketPermissionError(False),
    icmplib.NameLookupError("nowhere"),
])
def test_other_errors_leave_the_reconnect(pings, sleeps, error):
    m = TcpLinkMaster(address=ADDRESS)
    pings.answers[:] = [error]
    with pytest.raises(type(error)):
        m.reconnect()
    assert len(pings.made) == 1 and sleeps == []


def test_reconnect_with_the_real_echo_on_loopback():
    """Unprivileged ICMP may be barred on the machine: its refusal leaves
    the reconnect as the library raised it."""
    m = LinkMaster(address="127.0.0.1", info={"Product Name": "M1"})
    try:
        m.reconnect()
    except icmplib.ICMPSocketError:
        assert m.calls == []
    else:
        assert m.calls == [("getMasterInfo",)]


@pytest.mark.parametrize("known, detail", [
    (None, ""),
    ({}, ""),
    ({"Vendor Name": "V", "Product Name": "P", "Product Code": "C"}, " - V P (C)"),
    ({"Vendor Name": "V", "Product Name": "P", "Product Code": ""}, " - V P"),
    ({"Vendor Name": "V", "Product Name": "P"}, " - V P"),
    ({"Product Name": "P", "Product Code": 7}, " - None P (7)"),
])
def test_reconnect_check_names_the_master_known_before(master, known, detail):
    master._masterInfo = known
    assert master._reconnectCheck({"Product Name": "P"}) is None
    for info in (None, {}):
        with pytest.raises(Brandolt.DriverException) as exc:
            master._reconnectCheck(info)
        assert str(exc.value) == "Master not found: 10.0.0.5" + detail
        assert type(exc.value) is Brandolt.DriverException
