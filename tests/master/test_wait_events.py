"""Wait events of a master driver: registering a wait for one event of a
port, the matching of every polled event against it, asking whether a wait
is pending (reading events itself when no event timer runs), the event that
completed it, giving up, and the commands registered to provoke the event.

The masters are ``EventMaster``s of four ports whose scripted link hands
out the events; with a running timer the framework's polling step feeds the
matching, without one ``getWaitEvent`` reads one event per pending port."""

import threading

import pytest

from fakes.frontend import FakeIodd
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

E = K.Korvane
APPEARED, DISAPPEARED = E.EventMode.APPEARED, E.EventMode.DISAPPEARED
DEVICE, MASTER = E.EventSource.DEVICE, E.EventSource.MASTER
ADDRESS = "192.168.0.20"


def drvev(code=16, mode=APPEARED, source=DEVICE, counter=1):
    return (code, E.EventType.WARNING, mode, source, counter, 1700000000.5, None)


@pytest.fixture
def make(make_event_master):
    """Makes EventMasters (not connected unless a test connects them); their
    timers are stopped afterwards."""
    return make_event_master


@pytest.fixture
def m(make):
    return make()


def deliver(m, timer, port, event):
    """Hands one event of ``port`` to the master: with a timer, waits until
    its polling step has read it; without, through getWaitEvent(port)."""
    m.script.append((port, event, False))
    if timer:
        m.waitSteps(m.steps + 2)
    else:
        m.getWaitEvent(port)
    assert not m.script


def reads(journal):
    """The reads of the link: whether each ran in a polling step."""
    return [busy for _, _, _, busy, _ in journal.of("readEvent")]


# ---------------------------------------------------------------------------
# Matching.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("timer", [False, True], ids=["no timer", "timer"])
def test_a_wait_for_code_16_appeared_completes_only_on_appeared(m, journal, timer):
    m.registerWaitEvent(1, 16, APPEARED)
    if timer:
        m.connect()
    for event in (drvev(16, DISAPPEARED), drvev(17, APPEARED), drvev(16, APPEARED, counter=2)):
        assert m.getWaitEvent(1) == (16, APPEARED, None)
        assert m.getWaitEventRet(1) is None
        deliver(m, timer, 1, event)
    assert m.getWaitEvent(1) is None and m.getWaitEvent([1]) == [None]
    record, description = m.getWaitEventRet(1)
    assert record[1:6] == (16, "WARNING", "APPEARED", "DEVICE", 2)
    # with a timer only the polling step reads the link
    assert set(reads(journal)) == {timer}
    if timer:
        m.disconnect()


@pytest.mark.parametrize("filters, event, completes", [
    ((None, None, None), drvev(0x1850, DISAPPEARED, MASTER), True),
    ((16, None, None), drvev(16, DISAPPEARED, MASTER), True),
    ((16, None, None), drvev(17), False),
    ((None, DISAPPEARED, None), drvev(5, DISAPPEARED), True),
    ((None, None, MASTER), drvev(16, APPEARED, DEVICE), False),
    ((16, APPEARED, DEVICE), drvev(16.0, 3, 0), True),       # value equality
    ((16, APPEARED, MASTER), drvev(16, APPEARED, DEVICE), False),
])
def test_filters(m, filters, event, completes):
    m.registerWaitEvent(2, *filters)
    m.script.append((2, event, False))
    assert (m.getWaitEvent(2) is None) is completes
    assert (m.getWaitEventRet(2) is not None) is completes


def test_an_event_of_another_port_leaves_the_wait_pending(m):
    m.registerWaitEvent(1, 16)
    m.script.append((2, drvev(16), False))
    assert m.getWaitEvent(1) == (16, None, None)
    assert m.getWaitEventRet(1) is None and m.getWaitEventRet(2) is None


def test_the_event_is_named_by_the_waits_device_object(m, registry):
    connected = FakeIodd(eventNames={16: ("Connected name", "from the device on the port")})
    own = FakeIodd(eventNames={16: ("Own name", "from the wait")})
    registry.addConnectedDev((ADDRESS, 1), connected)
    m.registerWaitEvent(1, 16, iodd=own)
    with m._threadLock:
        first = m._processWaitEvent(1, drvev(16), False)
        second = m._processWaitEvent(1, drvev(16), False)
    assert first[0][0] == "Own name" and first == m.getWaitEventRet(1)
    assert second[0][0] == "Connected name" and second[1] == "from the device on the port"


def test_matching_requires_the_lock(m):
    m.registerWaitEvent(1)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Application error\. Please send report to support team\.$"):
        m._processWaitEvent(1, drvev(), False)
    assert m._waitEvents[1][0] == (None, None, None)
    assert m.getWaitEventRet(1) is None


# ---------------------------------------------------------------------------
# Asking, fetching, giving up.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("timer", [False, True], ids=["no timer", "timer"])
def test_only_ports_with_a_wait_are_read(m, journal, timer):
    if timer:
        m.connect()
    m.registerWaitEvent(2, 16)
    assert m.getWaitEvent(3) is None
    assert m.getWaitEvent((1, 2)) is None          # a tuple is one port key
    assert m.getWaitEvent([1, 2]) == [None, (16, None, None)]
    outside_steps = [entry for entry in journal.of("readEvent") if not entry[3]]
    assert outside_steps == ([] if timer else [("readEvent", 0, 0, False, False)])
    if timer:
        m.disconnect()


def test_a_result_lasts_until_the_next_registration(m):
    m.registerWaitEvent(1, 16)
    assert m.getWaitEventRet([1, 2]) == [None, None]
    m.script.append((1, drvev(16), False))
    m.getWaitEvent(1)
    result = m.getWaitEventRet(1)
    assert result[0][1] == 16 and m.getWaitEventRet(1) == result
    assert m.popWaitEvent(1) is None and m.getWaitEventRet(1) == result
    m.registerWaitEvent(1, 17)
    assert m.getWaitEventRet(1) is None


def test_giving_up_a_wait(m):
    m.registerWaitEvent(1, 16, APPEARED, DEVICE)
    m.registerWaitEvent(2)
    assert m.popWaitEvent([1, 3]) == [(16, APPEARED, DEVICE), None]
    assert m.getWaitEvent([1, 2]) == [None, (None, None, None)]
    assert m.getWaitEventRet(1) is None
    with m._threadLock:
        m._processWaitEvent(1, drvev(16), False)
    assert m.getWaitEventRet(1) is None


def test_without_a_timer_a_read_event_is_logged_not_collected(make, journal):
    m = make(period=0)
    m._connected = True     # a master that is not connected refuses a call-back
    got = []
    m.setEventCallback(None, lambda *args: got.append(args), FakeIodd(ADDRESS, 1))
    m.registerWaitEvent(1, 16)
    m.script.append((1, drvev(17), False))
    assert m.getWaitEvent(1) == (16, None, None)
    text = [e[1] for e in journal.of("info")]
    assert len(text) == 1 and text[0].startswith(ADDRESS + " port 1: Read event ('', 17, ")
    assert m.getEventCollection() == [] and got == []


def test_without_a_front_end_a_wait_completes_without_a_log_line(m, journal, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    m.registerWaitEvent(1, 16)
    m.script.append((1, drvev(16), False))
    assert m.getWaitEvent(1) is None and m.getWaitEventRet(1)[0][1] == 16
    assert journal.of("info") == []


@pytest.mark.parametrize("answer, error", [((1, drvev()), ValueError), (None, TypeError)])
def test_a_read_that_is_no_triple_fails_with_the_lock_free(m, answer, error):
    m.registerWaitEvent(1)
    m.script.append(answer)
    with pytest.raises(error):
        m.getWaitEvent(1)
    assert not m._threadLock.locked() and m.getWaitEventRet(1) is None


# ---------------------------------------------------------------------------
# Commands.
# ---------------------------------------------------------------------------
class Command:
    """Records its calls: (args, kwargs, whether the master's lock was
    held); answers ``answer``."""

    def __init__(self, m, answer="done"):
        self.m, self.answer, self.calls = m, answer, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, self.m._threadLock.locked()))
        return self.answer


@pytest.mark.parametrize("args, kwargs, call", [
    ((1, 2), {"a": 3}, ((1, 2), {"a": 3})),
    ([1, 2], None, ((1, 2), {})),
    ((), {"a": 3}, ((), {"a": 3})),
    (None, {}, ((), {})),
])
def test_a_command_runs_with_its_arguments_outside_the_lock(m, args, kwargs, call):
    command = Command(m)
    m.registerWaitEvent(2, 16, command=command, args=args, kwargs=kwargs)
    assert m.execWaitEventCommand([1, 2]) == (True, [None, "done"])
    assert command.calls == [call + (False,)]
    assert m.getWaitEvent(2) == (16, None, None)         # still pending


def test_without_commands_nothing_runs(m):
    m.registerWaitEvent(1, 16, command=None, args=(1,), kwargs={"a": 1})
    assert m._waitEvents[1][1] is None
    assert m.execWaitEventCommand((1, 2)) == (False, [None, None])


def test_a_command_may_use_its_master(m):
    # getEventCollection fails when the lock is not free within 2 s
    m.registerWaitEvent(1, 16, command=lambda: (m.getEventCollection(), m.getWaitEvent(1),
                                                m.popWaitEvent(2)))
    m.registerWaitEvent(2, 17)
    assert m.execWaitEventCommand([1, 1]) == (True, [([], (16, None, None), (17, None, None)),
                                                     ([], (16, None, None), None)])


def test_a_failing_command_ends_the_call(m):
    later = Command(m)

    def fail():
        raise Brandolt.CommException("no link")
    m.registerWaitEvent(1, command=fail)
    m.registerWaitEvent(2, command=later)
    with pytest.raises(Brandolt.CommException, match="no link"):
        m.execWaitEventCommand([1, 2])
    assert later.calls == [] and not m._threadLock.locked()


def test_commands_need_a_sequence_of_ports(m):
    command = Command(m)
    m.registerWaitEvent(1, command=command)
    with pytest.raises(TypeError):
        m.execWaitEventCommand(1)
    assert command.calls == []


def test_a_command_must_be_callable(m):
    m.registerWaitEvent(1, 16)
    m.script.append((1, drvev(16), False))
    m.getWaitEvent(1)
    with pytest.raises(TypeError, match="^Not a callable$"):
        m.registerWaitEvent(1, 17, command="reset")
    assert m.getWaitEvent(1) is None and m.getWaitEventRet(1)[0][1] == 16


def test_commands_of_other_threads_run_meanwhile(m):
    """A command that waits for another thread's command does not block it:
    no lock is held while a command runs."""
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        return release.wait(HANG_LIMIT)
    m.registerWaitEvent(1, command=slow)
    m.registerWaitEvent(2, command=release.set)
    results = []
    t = threading.Thread(target=lambda: results.append(m.execWaitEventCommand([1])))
    t.start()
    try:
        assert started.wait(HANG_LIMIT)
        assert m.execWaitEventCommand([2]) == (True, [None])
    finally:
        release.set()
        t.join(HANG_LIMIT)
    assert not t.is_alive()
    assert results == [(True, [True])]      # released by the other command, not timed out
