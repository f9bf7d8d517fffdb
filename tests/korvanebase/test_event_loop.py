"""The shared event loop: its thread "loop" runs from the first registerLoop
to the last unregisterLoop, registration is safe from several threads, and
hybrid_method gives plain threads the result of a coroutine operation and
coroutines on the loop the coroutine to await."""

import _thread
import asyncio
import gc
import inspect
import signal
import threading
import time
import warnings

import pytest

from fakes.threads import run_together, value_or_error
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Base = K.IoddBaseDriver


def loop_threads():
    return [t for t in threading.enumerate() if t.name == "loop"]


@pytest.fixture(autouse=True)
def loop_state(monkeypatch):
    """Each test starts without a loop and must leave none behind: no use,
    no loop, no thread "loop"."""
    assert Base._loop is None and Base._loop_uses == 0 and not loop_threads()
    monkeypatch.setattr(Base, "_thread", None)
    yield
    left = (Base._loop, Base._loop_uses)
    while Base._loop is not None:
        Base.unregisterLoop()
    Base._loop_uses = 0
    assert left == (None, 0) and not loop_threads()


class Driver:
    """Hybrid operations; ``threads`` names the threads their coroutines ran on."""

    def __init__(self):
        self.threads = []

    @K.hybrid_method
    async def scale(self, x, *, factor=2):
        """Scale x on the shared loop."""
        self.threads.append(threading.current_thread().name)
        await asyncio.sleep(0)
        return x * factor

    @K.hybrid_method
    async def fail(self, exc):
        await asyncio.sleep(0)
        raise exc

    @K.hybrid_method
    async def wait(self, started):
        started.set()
        await asyncio.Event().wait()


@pytest.fixture
def shared_loop():
    Base.registerLoop()
    yield Base._loop
    Base.unregisterLoop()


def on_loop(coro_fn, timeout=HANG_LIMIT):
    """Run a coroutine function on the shared loop and wait for its result."""
    return asyncio.run_coroutine_threadsafe(coro_fn(), Base._loop).result(timeout)


def test_first_user_starts_the_loop_and_the_last_stops_it(frontend, journal):
    Base.registerLoop()
    thread, loop = Base._thread, Base._loop
    assert (thread.name, thread.daemon, thread.is_alive()) == ("loop", True, True)
    # running by the time registerLoop returns
    assert loop.is_running()
    Base.registerLoop()
    assert (Base._loop_uses, Base._thread, Base._loop) == (2, thread, loop)
    assert loop_threads() == [thread]

    Base.unregisterLoop()
    assert Base._loop_uses == 1 and loop.is_running()
    Base.unregisterLoop()
    assert (Base._loop_uses, Base._loop, Base._thread) == (0, None, thread)
    assert loop.is_closed() and not thread.is_alive()
    assert journal.of("debug") == [("debug", "Starting async event loop"),
                                   ("debug", "Stopping async event loop")]

    # A stopped loop is not restarted: the next user gets a new one.
    Base.registerLoop()
    assert Base._loop not in (None, loop) and Base._thread is not thread
    assert Base._loop_uses == 1 and Base._thread.is_alive()
    Base.unregisterLoop()


def test_unregister_without_a_loop_changes_nothing(monkeypatch):
    monkeypatch.setattr(Base, "_loop_uses", 3)
    Base.unregisterLoop()
    assert Base._loop_uses == 3
    monkeypatch.setattr(Base, "_loop_uses", 0)


def test_stop_right_after_start_stops_the_loop():
    for _ in range(20):
        Base.registerLoop()
        thread, loop = Base._thread, Base._loop
        Base.unregisterLoop()
        assert not thread.is_alive() and loop.is_closed() and Base._loop is None


def test_users_coming_and_going_on_many_threads():
    """Users register, call and leave at random moments; none finds a loop
    that is being stopped, and no use is lost."""
    results, errors = [], []

    def user():
        try:
            for _ in range(15):
                Base.registerLoop()
                results.append(Driver().scale(1))
                Base.unregisterLoop()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=user) for _ in range(8)]
    run_together(threads)
    assert errors == [] and results == [2] * 8 * 15
    assert Base._loop is None and Base._loop_uses == 0


def test_user_arriving_while_the_loop_stops_gets_a_new_loop():
    Base.registerLoop()
    old = Base._loop
    old.call_soon_threadsafe(time.sleep, 0.3)  # the loop is slow to stop
    leaving = threading.Thread(target=Base.unregisterLoop)
    leaving.start()
    deadline = time.monotonic() + HANG_LIMIT
    while Base._loop_uses and time.monotonic() < deadline:
        time.sleep(0.001)
    # The last user is on its way out: a new one waits for the stop and
    # then starts a loop of its own.
    Base.registerLoop()
    leaving.join(HANG_LIMIT)
    assert Base._loop is not old and Base._loop.is_running() and old.is_closed()
    assert Base._loop_uses == 1 and Driver().scale(2) == 4
    Base.unregisterLoop()


def test_a_loop_that_never_runs_is_given_up(monkeypatch):
    monkeypatch.setattr(Base, "_run_event_loop", staticmethod(lambda: None))
    with pytest.raises(RuntimeError, match="the shared event loop did not start"):
        Base.registerLoop()
    assert Base._loop is None and Base._loop_uses == 0 and not Base._thread.is_alive()


def test_a_registration_inside_a_registration_of_its_thread_is_refused_at_once(monkeypatch):
    """A signal handler registers a user while its thread's registration,
    which holds the registrations' lock, makes the loop: refused by name at
    once, and the outer registration goes on. A take of that lock around
    the one take waits for its own thread until its bound (10 s) and fails
    with the time-out of a busy loop."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread only")
    inner, make = [], asyncio.new_event_loop

    def new_event_loop():
        # handled at the next instruction, inside the registration
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        return make()

    monkeypatch.setattr(asyncio, "new_event_loop", new_event_loop)
    before = signal.signal(signal.SIGUSR1, lambda *_: inner.append(
        value_or_error(Base.registerLoop)))
    try:
        Base.registerLoop()
    finally:
        signal.signal(signal.SIGUSR1, before)
    uses, running = Base._loop_uses, Base._loop.is_running()
    Base.unregisterLoop()
    assert uses == 1 and running
    assert len(inner) == 1 and isinstance(inner[0], RuntimeError), inner
    assert "refused inside its own thread's registration" in str(inner[0])


def test_is_async_is_false():
    assert Base.isAsync() is False


# ---- hybrid_method -------------------------------------------------------------

def from_plain_thread(op):
    out = []
    t = threading.Thread(target=lambda: out.append(op()))
    t.start()
    t.join(HANG_LIMIT)
    return out[0]


def from_own_loop(op):
    async def caller():
        return op()  # a loop runs in this thread, but not the shared one

    return asyncio.run(caller())


@pytest.mark.parametrize("caller", [from_plain_thread, from_own_loop, lambda op: op()],
                         ids=["plain thread", "thread with its own loop", "main thread"])
def test_synchronous_callers_get_the_result(shared_loop, caller):
    drv = Driver()
    assert caller(lambda: drv.scale(3, factor=5)) == 15
    assert drv.threads == ["loop"]


def test_coroutine_on_the_shared_loop_gets_the_coroutine(shared_loop):
    drv = Driver()

    async def caller():
        pending = drv.scale(4)
        assert asyncio.iscoroutine(pending) and drv.threads == []
        return await pending

    assert on_loop(caller) == 8


def test_error_of_the_coroutine_reaches_the_caller_unchanged(shared_loop):
    error = KeyError("lost")
    with pytest.raises(KeyError) as info:
        Driver().fail(error)
    assert info.value is error

    async def caller():
        with pytest.raises(KeyError) as info:
            await Driver().fail(error)
        return info.value

    assert on_loop(caller) is error


def test_without_a_loop_the_call_fails_and_nothing_runs():
    drv = Driver()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(AttributeError):
            drv.scale(1)
        gc.collect()
    assert drv.threads == [] and not [w for w in caught if "never awaited" in str(w.message)]
    # A wrong call fails as the operation's own call would, before any loop.
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        drv.scale(1, size=2)


def test_waiting_caller_is_released_when_the_loop_stops():
    """The caller's wait ends with the package's error (an object that names
    no driver: the text alone), not a builtin RuntimeError."""
    Base.registerLoop()
    started, outcome = threading.Event(), []

    def caller():
        try:
            Driver().wait(started)
        except Brandolt.DriverException as e:
            outcome.append(str(e))

    t = threading.Thread(target=caller)
    t.start()
    assert started.wait(HANG_LIMIT)
    Base.unregisterLoop()
    t.join(HANG_LIMIT)
    assert outcome == ["the shared event loop stopped before the operation finished"]


def dummy_threads():
    return {t for t in threading.enumerate() if isinstance(t, threading._DummyThread)}


def test_a_coroutine_pending_when_the_loop_stops_is_cancelled_and_ends(caplog):
    """A coroutine still pending on the shared loop when its last user leaves
    is cancelled and runs to its end (its clean-up runs) before the loop's
    thread ends, and nothing of it is left for the cycle collector. A task
    left pending for good is destroyed later by the collector, in whatever
    thread it runs: asyncio logs "Task was destroyed but it is pending!"
    there, and in a thread the threading module does not list (one it did
    not start, as pytest-xdist's own; here one started outside it) the log
    makes a dummy thread, listed as running for good, which a fixture that
    joins a test's new threads cannot join."""
    Base.registerLoop()
    started, ended = threading.Event(), threading.Event()

    async def pending():
        try:
            started.set()
            await asyncio.Event().wait()
        finally:
            ended.set()

    asyncio.run_coroutine_threadsafe(pending(), Base._loop)
    assert started.wait(HANG_LIMIT)
    Base.unregisterLoop()
    cleaned_up = ended.is_set()
    dummies = dummy_threads()
    collected = threading.Event()
    _thread.start_new_thread(lambda: (gc.collect(), collected.set()), ())
    assert collected.wait(HANG_LIMIT)
    logged = [r.getMessage() for r in caplog.records if r.name == "asyncio"]
    assert (cleaned_up, dummy_threads() - dummies, logged) == (True, set(), [])


def test_decorated_operation_keeps_its_identity():
    op = Driver.scale
    assert (op.__name__, op.__qualname__, op.__doc__) == (
        "scale", "Driver.scale", "Scale x on the shared loop.")
    assert op.__module__ == __name__ and inspect.iscoroutinefunction(op.__wrapped__)
    assert str(inspect.signature(op)) == "(self, x, *, factor=2)"
