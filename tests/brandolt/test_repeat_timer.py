"""RepeatTimer: a threading.Timer that calls its function once per period."""
import os
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from fakes.child import run_python
from fakes.logger import RecordingLogger
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt

_clock = time.monotonic  # the real clock, kept from tests that substitute it


def wait_until(cond, timeout=HANG_LIMIT):
    deadline = _clock() + timeout
    while not cond():
        if _clock() > deadline:
            return False
        time.sleep(0.005)
    return True


def fails_first(calls, error):
    """A timer function that records each call and raises `error` on the first."""

    def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise error

    return flaky


def run_until(timers, t, calls, n):
    """Start `t`, wait for `n` calls, then cancel it and wait for its thread."""
    timers.append(t)
    t.start()
    assert wait_until(lambda: len(calls) >= n)
    t.cancel()
    t.join(HANG_LIMIT)


@pytest.fixture
def timers():
    made = []
    yield made
    for t in made:
        t.cancel()
        t.join(HANG_LIMIT)


def test_calls_repeatedly_with_arguments_until_cancelled(timers):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs, threading.current_thread().name))

    t = Brandolt.RepeatTimer("poll timer", 0.05, f, None, 1, 2, x=3)
    timers.append(t)
    assert isinstance(t, threading.Timer)
    assert t.name == "poll timer" and t.cancelled is False
    t.start()
    assert wait_until(lambda: len(calls) >= 3)
    t.cancel()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and t.cancelled is True
    count = len(calls)
    time.sleep(0.25)  # five periods: no call may follow the cancel
    assert len(calls) == count
    assert all(c == ((1, 2), {"x": 3}, "poll timer") for c in calls)


@pytest.mark.parametrize("name", [None, ""])
def test_no_name_keeps_the_default_thread_name(name):
    t = Brandolt.RepeatTimer(name, 1, print)
    assert t.name.startswith("Thread-")
    assert t.args == () and t.kwargs == {} and t._logger is None


def test_cancel_before_start_means_no_call():
    calls = []
    t = Brandolt.RepeatTimer("t", 0.01, lambda: calls.append(1))
    t.cancel()
    t.start()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and calls == []


def test_cancel_during_a_call_lets_it_finish_and_stops(timers):
    entered, release, done = threading.Event(), threading.Event(), []

    def slow():
        entered.set()
        release.wait(HANG_LIMIT)
        done.append(1)

    t = Brandolt.RepeatTimer("t", 0.01, slow)
    timers.append(t)
    t.start()
    assert entered.wait(HANG_LIMIT)
    t.cancel()
    release.set()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and done == [1]


def test_cancel_right_after_a_wait_prevents_the_call(monkeypatch):
    # cancel() arrives from another thread just as a wait has run out: the
    # timer thread's clock reading is the last thing it does before calling,
    # so a cancel made there stands for the latest possible one.
    calls = []
    t = Brandolt.RepeatTimer("late cancel", 0.01, lambda: calls.append(1))

    def clock_that_cancels():
        if threading.current_thread() is t:
            t.cancel()
        return _clock()

    monkeypatch.setattr(time, "monotonic", clock_that_cancels)
    t.start()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and calls == []


class RecordingEvent(threading.Event):
    """The timer's `finished` event, noting the time-out of every wait."""

    def __init__(self):
        super().__init__()
        self.timeouts = []

    def wait(self, timeout=None):
        self.timeouts.append(timeout)
        return super().wait(timeout)


def test_new_interval_applies_at_the_next_pass_and_cancel_ends_the_wait(timers):
    calls = []

    def f():
        calls.append(1)
        if len(calls) == 2:
            t.interval = 3600

    t = Brandolt.RepeatTimer("slowing down", 0.01, f)
    t.finished = RecordingEvent()
    timers.append(t)
    t.start()
    assert wait_until(lambda: len(t.finished.timeouts) >= 3)
    assert t.finished.timeouts[0] == 0.01 and t.finished.timeouts[1] <= 0.01
    assert 3599 < t.finished.timeouts[2] <= 3600
    t.cancel()  # the hour-long wait ends at once
    t.join(HANG_LIMIT)
    assert not t.is_alive() and len(calls) == 2


class Quit(BaseException):
    """An exception of a user's own outside the Exception tree."""


# The function is its owner's code: a SystemExit or KeyboardInterrupt it
# raises is reported like any error, not taken for the end of the thread.
@pytest.mark.parametrize("error", [ValueError, SystemExit, KeyboardInterrupt, Quit])
def test_exception_is_logged_and_the_timer_keeps_running(timers, error):
    logger, calls = RecordingLogger(), []

    flaky = fails_first(calls, error("sensor gone"))
    t = Brandolt.RepeatTimer("flaky", 0.02, flaky, logger)
    timers.append(t)
    t.start()
    assert wait_until(lambda: len(calls) >= 3)
    assert t.is_alive()
    errors = [text for kind, text in logger.calls if kind == "error"]
    assert len(errors) == 1
    assert "flaky" in errors[0] and "%s: sensor gone" % error.__name__ in errors[0]
    assert "Traceback" in errors[0]


def test_exception_without_logger_goes_to_stderr(timers, capsys):
    calls = []

    flaky = fails_first(calls, KeyError("gone"))
    t = Brandolt.RepeatTimer("quiet", 0.02, flaky)
    run_until(timers, t, calls, 2)
    err = capsys.readouterr().err
    assert "quiet" in err and "KeyError: 'gone'" in err


@pytest.mark.parametrize("error", [RuntimeError, SystemExit])
def test_failing_logger_does_not_stop_the_timer(timers, capsys, error):
    class BrokenLogger:
        def error(self, msg, *args):
            raise error("log file full")

    calls = []

    flaky = fails_first(calls, ValueError("first"))
    t = Brandolt.RepeatTimer("t", 0.02, flaky, BrokenLogger())
    run_until(timers, t, calls, 2)
    err = capsys.readouterr().err
    assert "log file full" in err and "ValueError: first" in err


def test_overrun_is_measured_on_the_monotonic_clock(timers, monkeypatch):
    # The timer thread sees a monotonic clock that advances 1.25 s per
    # reading, so every call looks 1.25 s long on a 0.05 s period; the wall
    # clock is left alone and must not count.
    ticks = iter(range(10**6))

    def fake_monotonic():
        if threading.current_thread().name == "slow job":
            return next(ticks) * 1.25
        return _clock()

    monkeypatch.setattr(time, "monotonic", fake_monotonic)
    logger, calls = RecordingLogger(), []
    t = Brandolt.RepeatTimer("slow job", 0.05, lambda: calls.append(1), logger)
    timers.append(t)
    t.start()
    assert wait_until(lambda: len(logger.calls) >= 3)
    t.cancel()
    t.join(HANG_LIMIT)
    assert {kind for kind, _ in logger.calls} == {"debugPeriodic"}
    assert {text for _, text in logger.calls} == {
        "WARNING: slow job callback took longer than timer period: per 0.05s, dt 1.2500s"
    }
    assert len(logger.calls) == len(calls)


def test_call_within_the_period_logs_nothing(timers):
    logger, calls = RecordingLogger(), []
    t = Brandolt.RepeatTimer("fast", 0.05, lambda: calls.append(1), logger)
    run_until(timers, t, calls, 3)
    assert logger.calls == []


@pytest.mark.parametrize("daemon", [True, False])
def test_daemon_flag_follows_the_creating_thread(daemon):
    made = []
    creator = threading.Thread(
        target=lambda: made.append(Brandolt.RepeatTimer("t", 1, print)), daemon=daemon)
    creator.start()
    creator.join(HANG_LIMIT)
    assert made[0].daemon is daemon


def test_exception_is_written_by_a_real_logger(timers, capsys):
    calls = []

    flaky = fails_first(calls, ValueError("sensor gone"))
    t = Brandolt.RepeatTimer("job", 0.02, flaky, Brandolt.Logger(1))
    run_until(timers, t, calls, 2)
    out = capsys.readouterr().out
    assert "ERROR: job callback raised an exception:" in out
    assert "ValueError: sensor gone" in out


class LateWakeUps(threading.Event):
    """The timer's `finished` event on a clock of its own: each wait lasts
    its time-out plus the next delay of `late` (a thread never wakes exactly
    when asked); the timer ends after the last one."""

    def __init__(self, late):
        super().__init__()
        self.now, self.late = 0.0, list(late)

    def wait(self, timeout=None):
        if not self.late:
            return True
        self.now += timeout + self.late.pop(0)
        return False


@pytest.mark.parametrize("late, calls, missed, period", [
    # late wake-ups do not add up: every call keeps its place on the grid
    ([0.0003] * 5, [0.0013, 0.0023, 0.0033, 0.0043, 0.0053], 0, 0.001),
    # a wake-up 5 ms late: the calls due meanwhile are made up at once
    ([0, 0.005, 0, 0, 0, 0, 0, 0], [0.001, 0.007, 0.007, 0.007, 0.007, 0.007, 0.007, 0.008], 0,
     0.001),
    # 50 ms behind is too far: no burst, the grid starts anew at the late call,
    # and the 50 slots from 3 to 52 ms count as missed
    ([0, 0.05, 0, 0], [0.001, 0.052, 0.053, 0.054], 50, 0.001),
    # a 10 ms timer 35 ms behind (a GUI thread drawing a plot held the
    # interpreter lock) makes up its calls; 70 ms behind is too far, and the
    # 7 slots from 20 to 80 ms count as missed
    ([0, 0.035, 0, 0, 0, 0, 0], [0.01, 0.055, 0.055, 0.055, 0.055, 0.06, 0.07], 0, 0.01),
    ([0, 0.07, 0, 0], [0.01, 0.09, 0.1, 0.11], 7, 0.01),
])
def test_calls_stay_on_the_period_grid(monkeypatch, late, calls, missed, period):
    made = []
    t = Brandolt.RepeatTimer("grid", period, lambda: made.append(t.finished.now))
    t.finished = LateWakeUps(late)

    def clock():
        if threading.current_thread() is t:
            return t.finished.now
        return _clock()

    monkeypatch.setattr(time, "monotonic", clock)
    t.start()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and made == pytest.approx(calls, abs=1e-9)
    assert t._missedSlots == missed


def test_missed_slots_of_a_timer_held_up(timers):
    # The first call blocks until released; meanwhile the slots of a 1 ms
    # grid pass unserved (the test waits until the clock shows at least 50
    # of them gone), and the timer counts them once it runs again.
    entered, release, calls = threading.Event(), threading.Event(), []

    def f():
        calls.append(_clock())
        if len(calls) == 1:
            entered.set()
            release.wait(HANG_LIMIT)

    t = Brandolt.RepeatTimer("held up", 0.001, f)
    timers.append(t)
    t.start()
    assert entered.wait(HANG_LIMIT)
    assert wait_until(lambda: _clock() - calls[0] > 0.06)
    release.set()
    assert wait_until(lambda: len(calls) >= 5)
    t.cancel()
    t.join(HANG_LIMIT)
    assert t._missedSlots >= 50


def test_setting_finished_ends_a_long_wait(timers):
    # Not only cancel(): whoever sets the timer's event ends its wait at once.
    t = Brandolt.RepeatTimer("hourly", 3600, print)
    timers.append(t)
    assert isinstance(t.finished, threading.Event) and not t.finished.is_set()
    t.start()
    t.finished.set()
    t.join(HANG_LIMIT)
    assert not t.is_alive() and t.finished.wait(0)


@pytest.mark.parametrize("interval", [0.001, 0.004])
def test_setting_finished_ends_a_fast_timer(timers, interval):
    # A fast timer's waits are plain sleeps: the set is seen when the sleep
    # ends, and no call starts after that (one already past its check may).
    first, calls = threading.Event(), []

    def f():
        calls.append(1)
        first.set()

    t = Brandolt.RepeatTimer("fast", interval, f)
    timers.append(t)
    t.start()
    assert first.wait(HANG_LIMIT)
    t.finished.set()
    made = len(calls)
    t.join(HANG_LIMIT)
    assert not t.is_alive() and len(calls) <= made + 1


class OwnRun(Brandolt.RepeatTimer):
    """A subclass with a thread body of its own, on the timer's event."""

    def run(self):
        while not self.finished.wait(self.interval):
            self.function(*self.args, **self.kwargs)


class OwnFunction(Brandolt.RepeatTimer):
    """A subclass that replaces the function after construction."""

    def __init__(self, *args):
        super().__init__(*args)
        self.function = self.count

    def count(self, calls):
        calls.append("own")


@pytest.mark.parametrize("cls, expected", [(OwnRun, 1), (OwnFunction, "own")])
def test_subclass_overriding_run_or_function(timers, cls, expected):
    calls = []
    t = cls("sub", 0.005, lambda calls: calls.append(1), None, calls)
    run_until(timers, t, calls, 3)
    assert not t.is_alive() and set(calls) == {expected}


def waiting(t):
    """Whether the timer's thread has made the wake-up of its event, which it
    does right before it waits on it."""
    return t.is_alive() and getattr(t.finished, "_wakeup", None) is not None


def test_setting_one_timers_event_leaves_the_other_timers_asleep(timers):
    # Each timer's thread waits on a wake-up of its own event, which counts
    # the thread's returns from its waits: a set() of one event ends that
    # thread's wait and no other.
    sleepers = [Brandolt.RepeatTimer("sleeper %d" % i, 3600, print) for i in range(8)]
    timers.extend(sleepers)
    for t in sleepers:
        t.start()
    assert wait_until(lambda: all(waiting(t) for t in sleepers))
    before = [t.finished._wakeup.wakeups for t in sleepers]
    woken, others = sleepers[0], sleepers[1:]
    woken.cancel()
    woken.join(HANG_LIMIT)
    assert not woken.is_alive() and woken.finished._wakeup.wakeups > before[0]
    sleepers[1].finished.set()
    sleepers[1].join(HANG_LIMIT)
    assert not sleepers[1].is_alive()
    assert [t.finished._wakeup.wakeups for t in others[1:]] == before[2:]
    assert all(t.is_alive() for t in others[1:])


def test_a_set_that_is_cleared_again_lets_the_wait_go_on(timers):
    # The thread wakes for the set, finds its event clear again, waits on
    # and makes its call when the period is over.
    called = threading.Event()
    t = Brandolt.RepeatTimer("woken for nothing", 0.3, called.set)
    timers.append(t)
    t.start()
    assert wait_until(lambda: waiting(t))
    # No switch of threads between the set and the clear, however long the
    # machine holds this thread up between them: the timer's thread, woken in
    # C++, looks at the event only once it has the interpreter lock, which
    # this thread gives up after the switch interval (else it would find the
    # event set and end without its call).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(600)
    try:
        t.finished.set()
        t.finished.clear()
    finally:
        sys.setswitchinterval(interval)
    assert called.wait(HANG_LIMIT)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
# Forking with threads running is what the test does (3.12 warns of it).
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_runs_and_cancels_timers_of_its_own(timers):
    # The parent's timers run (a fast one taking the interpreter lock again
    # and again through the timers' gate) when the child is forked; the
    # child sets an inherited timer's event, and runs and cancels a timer
    # of its own, whatever the parent's threads held at the fork.
    fast = Brandolt.RepeatTimer("fast", 0.001, lambda: None)
    slow = Brandolt.RepeatTimer("slow", 3600, print)
    timers.extend([fast, slow])
    fast.start()
    slow.start()
    assert wait_until(lambda: waiting(slow))
    pid = os.fork()
    if pid == 0:  # the child: no pytest, only its own exit status
        status = 1
        try:
            slow.finished.set()
            calls = threading.Event()
            seen = []

            def tick():
                seen.append(1)
                if len(seen) >= 3:
                    calls.set()

            own = Brandolt.RepeatTimer("own", 0.01, tick)
            own.start()
            if calls.wait(HANG_LIMIT):
                own.cancel()
                own.join(HANG_LIMIT)
                status = 0 if not own.is_alive() else 2
        finally:
            os._exit(status)
    deadline = _clock() + 2 * HANG_LIMIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if _clock() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child did not end")
        time.sleep(0.01)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert slow.is_alive() and not slow.finished.is_set()


def test_the_interpreter_waits_at_its_end_for_a_running_timer():
    # A timer made by the main thread is no daemon: the interpreter's end
    # waits for its thread, which makes its call and ends itself. Timers
    # started and ended before are not waited for, nor is a daemon timer
    # whose next call lies an hour ahead.
    out = run_python("""
        import json, threading
        from velmora.base import Brandolt

        for i in range(200):
            ended = Brandolt.RepeatTimer("ended %d" % i, 3600, print)
            ended.start()
            ended.cancel()
            ended.join()

        def last_call():
            print(json.dumps(threading.current_thread().daemon), flush=True)
            timer.cancel()

        timer = Brandolt.RepeatTimer("last", 0.05, last_call)
        asleep = Brandolt.RepeatTimer("asleep", 3600, print)
        asleep.daemon = True
        asleep.start()
        timer.start()
    """)
    assert out is False


# CPython 3.11 and 3.12 keep the state locks of the non-daemon threads, which
# the interpreter waits for at its end, in a set of the threading module;
# RepeatTimer keeps its own entries there. Later versions keep that record in
# C, where threading.Thread keeps it for the timers as for any thread.
@pytest.mark.skipif(not hasattr(threading, "_shutdown_locks"),
                    reason="threading keeps no set of state locks (CPython 3.13 and later)")
def test_ended_timers_leave_no_trace_in_the_threads_the_interpreter_waits_for(timers):
    locks = threading._shutdown_locks
    before = len(locks)
    for i in range(200):
        t = Brandolt.RepeatTimer("short %d" % i, 3600, print)
        t.start()
        assert t._tstate_lock in locks
        t.cancel()
        t.join(HANG_LIMIT)
        assert not t.is_alive() and t._tstate_lock is None
    assert len(locks) <= before


def test_a_process_ends_cleanly_with_daemon_timers_running():
    # Timers made by a daemon thread are daemons; the interpreter ends while
    # they wait (fast and slow ones) or call: the process exits normally. An
    # exit function that runs after the timers' own (registered before the
    # module was imported) still cancels one and joins its thread.
    out = run_python("""
        import atexit, json, sys, threading

        def last_words():
            timers[-1].cancel()
            timers[-1].join()
            print(json.dumps(timers[-1].is_alive()), flush=True)

        atexit.register(last_words)
        from velmora.base import Brandolt

        timers, busy = [], threading.Event()

        def make():
            for i, period in enumerate([0.001, 0.001, 0.004, 0.02, 3600]):
                timers.append(Brandolt.RepeatTimer("d%d" % i, period, lambda: sum(range(1000))))
            timers.append(Brandolt.RepeatTimer("busy", 0.001, busy.set))
            timers.append(Brandolt.RepeatTimer("ended at exit", 0.002, lambda: None))
            for t in timers:
                t.start()

        maker = threading.Thread(target=make, daemon=True)
        maker.start()
        maker.join()
        busy.wait(float(sys.argv[1]))  # the bound only ends a hang
        print(json.dumps([t.daemon and t.is_alive() for t in timers]), flush=True)
    """, args=(str(HANG_LIMIT),))
    assert out is False


def test_a_timer_held_back_at_the_end_still_ends_when_cancelled():
    # A timer whose thread came back from its wait after the end was marked
    # makes no further call and waits to be cancelled; an exit function that
    # runs after the marking (registered before the import) cancels it once
    # its thread is held back so, and joins it.
    out = run_python("""
        import atexit, json, sys, threading, time

        HANG_LIMIT = float(sys.argv[1])  # a bound that only ends a hang

        def last_words():
            wakeup = timer.finished._wakeup
            seen, until = wakeup.wakeups, time.monotonic() + HANG_LIMIT
            while wakeup.wakeups == seen and time.monotonic() < until:
                time.sleep(0.001)
            held_back = wakeup.wakeups > seen
            timer.cancel()
            timer.join(HANG_LIMIT)
            print(json.dumps([held_back, timer.is_alive()]), flush=True)

        atexit.register(last_words)
        from velmora.base import Brandolt

        timer = Brandolt.RepeatTimer("held back", 0.02, lambda: None)
        timer.daemon = True
        timer.start()
        while not hasattr(timer.finished, "_wakeup"):
            time.sleep(0.001)
    """, args=(str(HANG_LIMIT),))
    assert out == [True, False]


class NotesFail(Exception):
    """An error whose traceback cannot be formatted: its notes raise."""

    @property
    def __notes__(self):
        raise RuntimeError("notes unreadable")


class TextFail(Exception):
    """An error without a text: its __str__ and __repr__ raise."""

    def __str__(self):
        raise RuntimeError("no text")

    def __repr__(self):
        raise RuntimeError("no repr")


def always_failing(calls, error):
    def tick():
        calls.append(1)
        raise error("x")
    return tick


# The report of an error must not be what ends the timer: where it cannot
# be made, the class's name stands for the error, and the timer goes on.
@pytest.mark.parametrize("with_logger", [False, True], ids=["stderr", "logger"])
@pytest.mark.parametrize("error", [NotesFail, TextFail])
def test_an_error_that_cannot_be_reported_leaves_the_timer_running(timers, capsys, error,
                                                                    with_logger):
    logger, calls = (RecordingLogger() if with_logger else None), []
    t = Brandolt.RepeatTimer("unprintable", 0.005, always_failing(calls, error), logger)
    timers.append(t)
    t.start()
    assert wait_until(lambda: len(calls) >= 10)
    assert t.is_alive()
    t.cancel()
    t.join(HANG_LIMIT)
    reports = ([text for kind, text in logger.calls if kind == "error"] if with_logger
               else [capsys.readouterr().err])
    assert reports and all(error.__name__ in text for text in reports)


def test_the_stand_in_of_an_error_whose_traceback_cannot_be_formatted(timers, capsys,
                                                                      monkeypatch):
    import traceback

    def broken(*args, **kwargs):
        raise RuntimeError("formatter broken")

    monkeypatch.setattr(traceback, "format_exception", broken)
    calls = []
    t = Brandolt.RepeatTimer("plain", 0.005, always_failing(calls, ValueError))
    run_until(timers, t, calls, 3)
    err = capsys.readouterr().err
    assert "Exception in timer plain (timer keeps running):\nValueError (unprintable)\n" in err


def test_a_report_that_fails_all_the_same_is_one_line_of_text(timers, capsys):
    class Nameless(Brandolt.RepeatTimer):
        @property
        def name(self):
            raise RuntimeError("no name")

    calls = []
    t = Nameless("", 0.005, always_failing(calls, ValueError))
    run_until(timers, t, calls, 3)
    err = capsys.readouterr().err
    assert err.count("Exception in RepeatTimer %s: ValueError (unprintable)\n" % t._name) >= 3


def no_call(*args):
    raise AssertionError("called")


@pytest.mark.parametrize("interval, function, error, text", [
    (-1, no_call, ValueError, "interval -1 is negative"),
    (-0.001, no_call, ValueError, "interval -0.001 is negative"),
    (float("nan"), no_call, ValueError, "interval nan is not a finite number"),
    (float("inf"), no_call, ValueError, "interval inf is not a finite number"),
    ("1", no_call, TypeError, "interval '1' is not a number"),
    (None, no_call, TypeError, "interval None is not a number"),
    (0.1, 42, TypeError, "function 42 is not callable"),
    (0.1, None, TypeError, "function None is not callable"),
])
def test_a_timer_of_no_use_is_refused_at_the_call(interval, function, error, text):
    """Refused before a thread exists: a negative interval ran the function
    as a busy loop, a function that cannot be called printed its TypeError
    at every tick."""
    before = set(threading.enumerate())
    with pytest.raises(error) as e:
        Brandolt.RepeatTimer("x", interval, function)
    assert str(e.value) == text
    assert set(threading.enumerate()) == before


@pytest.mark.parametrize("interval", [0, 0.0, Fraction(1, 100), Decimal("0.01"), True])
def test_an_interval_of_zero_or_any_number_is_taken(interval):
    t = Brandolt.RepeatTimer("x", interval, lambda: None)
    assert t.interval is interval


def test_the_clock_bound_after_a_reading_is_the_one_read_next(monkeypatch):
    # The timer reads time.monotonic of the time module at each use: a
    # substitute bound after the built-in was read, and the built-in bound
    # back after the substitute was read, are each the clock read next.
    def one_tick(name):
        fired = threading.Event()
        t = Brandolt.RepeatTimer(name, 0.001, fired.set)
        t.start()
        assert fired.wait(HANG_LIMIT)
        t.cancel()
        t.join(HANG_LIMIT)
        assert not t.is_alive()

    readings = []

    def counting_clock():
        readings.append(1)
        return _clock()

    one_tick("built-in first")
    monkeypatch.setattr(time, "monotonic", counting_clock)
    one_tick("substitute")
    assert readings
    monkeypatch.setattr(time, "monotonic", _clock)
    seen = len(readings)
    one_tick("built-in again")
    assert len(readings) == seen
