"""Coroutine operations written in C++: asyncio takes the toolkit's coroutine
objects wherever it takes a coroutine, the step function sees what each await
gave (result or error), and send, throw and close follow Python's coroutine
protocol."""

import asyncio
import collections.abc
import gc
import inspect
import threading
import weakref

import pytest

from velmora.base import _KorvaneBase
from peers.scripted import HANG_LIMIT


class Ticking:
    """An awaitable that yields once to whoever drives it, then returns
    ``value``; ``closed`` tells whether it was closed while waiting."""

    def __init__(self, value=3):
        self.value = value
        self.closed = False

    def __await__(self):
        try:
            yield "tick"
        except GeneratorExit:
            self.closed = True
            raise
        return self.value


async def fails(exc):
    await asyncio.sleep(0)
    raise exc


async def doubled(x):
    await asyncio.sleep(0)
    return 2 * x


def test_asyncio_takes_it_as_a_coroutine(coro_probe):
    c = coro_probe.sleep_then(0, 5)
    assert asyncio.iscoroutine(c) and isinstance(c, collections.abc.Coroutine)
    assert inspect.isawaitable(c)
    assert (c.__name__, c.__qualname__, c.cr_running) == ("sleep_then", "sleep_then", False)
    assert repr(c).startswith("<coroutine object sleep_then at ")
    assert asyncio.run(c) == 5

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "f")
        # C++ awaiting a Python coroutine, a C++ coroutine and a future;
        # a task and a gather made from C++ coroutines.
        task = asyncio.create_task(coro_probe.sleep_then(0.01, "t"))
        got = await coro_probe.sequence(doubled(1), coro_probe.sleep_then(0, 2), future,
                                        asyncio.sleep(0, 5))
        return got, await task, await asyncio.gather(coro_probe.sleep_then(0, 6), doubled(4))

    assert asyncio.run(main()) == ([2, 2, "f", 5], "t", [6, 8])


def test_runs_on_a_loop_of_another_thread(coro_probe):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(coro_probe.sleep_then(0.01, "x"), loop)
        assert future.result(timeout=HANG_LIMIT) == "x"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(HANG_LIMIT)
        loop.close()


def test_the_step_sees_what_the_await_gave(coro_probe):
    error = KeyError("gone")
    assert asyncio.run(coro_probe.guarded(doubled(3))) == ("ok", 6)
    kind, caught = asyncio.run(coro_probe.guarded(fails(error)))
    assert kind == "caught" and caught is error
    # Not handled: the awaited error leaves the coroutine unchanged.
    with pytest.raises(KeyError) as info:
        asyncio.run(coro_probe.sequence(doubled(1), fails(error)))
    assert info.value is error


def test_errors_of_the_step_function(coro_probe):
    error = ValueError("bad")
    with pytest.raises(ValueError) as info:
        asyncio.run(coro_probe.raising(error))
    assert info.value is error
    # A StopIteration must not end the driver of the coroutine silently.
    stop = StopIteration(1)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(coro_probe.raising(stop))
    assert info.value.__cause__ is stop
    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        asyncio.run(coro_probe.sequence(5))


def test_cancelling_the_task_reaches_the_awaited_object(coro_probe):
    async def main():
        # guarded() handles Exception only; cancellation passes through it.
        task = asyncio.create_task(coro_probe.guarded(coro_probe.sleep_then(10, 1)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main())


def test_send_throw_and_close_follow_the_protocol(coro_probe):
    c = coro_probe.sequence(Ticking(3))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started"):
        c.send(1)
    assert c.send(None) == "tick"
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == [3]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)

    # Thrown into the awaited object, which does not handle it.
    c = coro_probe.sequence(Ticking())
    next(c)
    with pytest.raises(KeyError, match="k"):
        c.throw(KeyError, "k")
    # Thrown in before the start: raised at once, the coroutine is over.
    c = coro_probe.sleep_then(0, 1)
    with pytest.raises(ValueError):
        c.throw(ValueError())
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_close_releases_the_awaited_object_and_the_captured_state(coro_probe):
    waiting = Ticking()
    c = coro_probe.sequence(waiting)
    assert c.send(None) == "tick"
    alive = weakref.ref(waiting)
    c.close()
    assert waiting.closed
    del waiting
    gc.collect()
    assert alive() is None
    c.close()  # closing again does nothing

    # Dropped while waiting: closed the same way.
    waiting = Ticking()
    c = coro_probe.sequence(waiting)
    c.send(None)
    del c
    assert waiting.closed


def test_cycle_through_the_state_is_collected(coro_probe):
    waiting = Ticking()
    c = coro_probe.sequence(waiting)
    waiting.coro = c  # the coroutine's state refers back to it
    c.send(None)
    gone = weakref.ref(c)
    del c, waiting
    gc.collect()
    assert gone() is None


def test_hybrid_operation_written_in_cpp(coro_probe, monkeypatch):
    """A C++ coroutine operation wrapped by hybrid_method serves a plain
    thread and a coroutine on the shared loop."""

    Base = _KorvaneBase.IoddBaseDriver
    # The loop's ended thread stays in the class attribute: restored after.
    monkeypatch.setattr(Base, "_thread", Base._thread)

    class Driver:
        @_KorvaneBase.hybrid_method
        def wait(self, value):
            return coro_probe.sleep_then(0.01, value)

    async def on_loop():
        pending = Driver().wait("awaited")
        assert asyncio.iscoroutine(pending)
        return await pending

    Base.registerLoop()
    try:
        assert Driver().wait(7) == 7
        run = asyncio.run_coroutine_threadsafe(on_loop(), Base._loop)
        assert run.result(timeout=HANG_LIMIT) == "awaited"
    finally:
        Base.unregisterLoop()
    assert not Base._thread.is_alive()
