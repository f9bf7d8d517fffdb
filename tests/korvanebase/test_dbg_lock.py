"""The lock factory and the debug lock: its log file lock_dbg_<n>.txt (line
layout, numbering, caller names, which file), locking across threads, and a
log that cannot be written."""

import datetime
import errno
import os
import re
import threading
from types import SimpleNamespace

import pytest

from velmora.base import _KorvaneBase as K
from fakes.base_driver import iodd_base_class
from fakes.threads import run_together
from peers.scripted import HANG_LIMIT

B = K.IoddBaseDriver
D = K.DbgThreadingLock

PLAIN_LOCK = type(threading.Lock())
LINE = re.compile(r"^(?P<n>[ \d]{4}|\d{5,}) (?P<time>\d\d:\d\d:\d\d\.\d\d\d) <(?P<thread>[^>]*)> "
                  r"(?P<ident>.{28}) (?P<text>.*)$")


@pytest.fixture
def dbg_log(tmp_path, monkeypatch):
    """Debug locks on, a fresh log in a temporary working directory; gives
    a function that reads the lines of a log file there."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(B, "dbgLocks", True)
    monkeypatch.setattr(D, "_logFile", None)
    monkeypatch.setattr(D, "_cnt", 0)

    def lines(name="lock_dbg_1.txt"):
        with open(tmp_path / name) as f:
            return [LINE.match(line.rstrip("\n")) for line in f]

    yield lines
    D.close()


def ident(lock, locked):
    """The lock's identity as a log line shows it, in one state."""
    text = repr(lock._lock).replace("_thread.lock object ", "")
    if locked:
        text = text.replace("<unlocked", "<locked")
    return text.rjust(28)


def run_in_thread(fn, name=None):
    t = threading.Thread(target=fn, name=name)
    t.start()
    t.join(HANG_LIMIT)
    assert not t.is_alive()


# Four named callers around each lock operation, outermost first.
def outer(fn):
    return middle(fn)


def middle(fn):
    return inner(fn)


def inner(fn):
    return user(fn)


def user(fn):
    return fn()


def test_lock_factory(monkeypatch, driver_registry):
    monkeypatch.setattr(B, "dbgLocks", False)
    first, second = B.getThreadingLock(), B.getThreadingLock()
    assert type(first) is PLAIN_LOCK and first is not second
    assert type(iodd_base_class()()._threadLock) is PLAIN_LOCK
    monkeypatch.setattr(B, "dbgLocks", True)
    lock = B.getThreadingLock()
    assert type(lock) is D and not lock.locked()


def test_with_block_writes_three_lines(dbg_log):
    lock = B.getThreadingLock()
    assert not os.path.exists("lock_dbg_1.txt")  # nothing written before the first line

    def block():
        with lock:
            assert lock.locked()

    outer(block)
    assert not lock.locked()
    lines = dbg_log()
    assert [m["n"] for m in lines] == ["   1", "   2", "   3"]
    assert [m["text"] for m in lines] == ["entering middle.inner.user.block ...",
                                          "  entered middle.inner.user.block",
                                          "    exiting middle.inner.user.block"]
    assert [m["ident"] for m in lines] == [ident(lock, False), ident(lock, True),
                                           ident(lock, True)]
    assert {m["thread"] for m in lines} == {threading.current_thread().name}


def test_release_from_another_thread(dbg_log):
    made = []
    run_in_thread(lambda: made.append(B.getThreadingLock()), name="maker")
    lock = made[0]

    assert outer(lock.acquire) is True

    def worker():
        lock.release()

    run_in_thread(lambda: user(worker))
    assert not lock.locked()
    assert lock.acquire(False) is True
    lock.release()

    lines = dbg_log()
    assert [m["text"] for m in lines[:2]] == ["acquired outer.middle.inner.user",
                                              "  released run.<lambda>.user.worker"]
    assert lines[2]["text"].startswith("acquired ")
    assert lines[3]["text"].startswith("  released ")
    assert lines[3]["text"].endswith(".test_release_from_another_thread")
    # every line names the thread that made the lock, whoever used it
    assert {m["thread"] for m in lines} == {"maker"}


def test_operations_that_write_nothing(dbg_log):
    lock = B.getThreadingLock()
    assert lock.acquire() is True
    assert lock.acquire(False) is False
    assert lock.acquire(True, 0.01) is False
    assert lock.locked() is True
    lock.release()
    assert [m["text"].split()[0] for m in dbg_log()] == ["acquired", "released"]

    # releasing an unlocked lock: the line is written, then the lock refuses
    with pytest.raises(RuntimeError):
        lock.release()
    assert len(dbg_log()) == 3


def test_log_file_numbering(dbg_log, tmp_path):
    earlier = tmp_path / "lock_dbg_1.txt"
    earlier.write_text("an earlier run\n")
    os.mkdir("lock_dbg_2.txt")
    D._cnt = 9998
    lock = B.getThreadingLock()
    lock.acquire()
    lock.release()
    assert earlier.read_text() == "an earlier run\n"
    assert [m["n"] for m in dbg_log("lock_dbg_3.txt")] == ["9999", "10000"]

    # after close the next line opens the next free name; numbering goes on
    D.close()
    D.close()  # nothing open: nothing to do
    lock.acquire()
    assert [m["n"] for m in dbg_log("lock_dbg_4.txt")] == ["10001"]
    lock.release()


@pytest.mark.parametrize("microsecond, shown", [(512999, "14:03:27.512"), (0, "14:03:27.000")])
def test_time_of_day_in_milliseconds(dbg_log, monkeypatch, microsecond, shown):
    real = datetime.datetime(2024, 1, 31, 14, 3, 27, microsecond)
    clock = SimpleNamespace(datetime=SimpleNamespace(now=lambda: real))
    monkeypatch.setattr(K, "datetime", clock)
    lock = B.getThreadingLock()
    lock.acquire()
    lock.release()
    assert [m["time"] for m in dbg_log()] == [shown, shown]


def test_caller_names():
    class Overriding(D):
        def acquire(self, blocking=True, timeout=-1):
            return super().acquire(blocking, timeout)

    written = []
    lock = Overriding()
    lock._writeLog = written.append
    outer(lock.acquire)
    lock.release()
    # the override's own frame is not counted as a caller
    assert written[0] == "acquired outer.middle.inner.user"

    def marker():
        return D._getName("marker")

    assert outer(lambda: marker()) == "middle.inner.user.<lambda>"
    assert D._getName("no such function") is None


class FailingFile:
    """A log file whose writes fail from the `failFrom`-th on (disk full)."""

    def __init__(self, failFrom):
        self.failFrom = failFrom
        self.written = []

    def write(self, line):
        if len(self.written) + 1 >= self.failFrom:
            raise OSError(errno.ENOSPC, "No space left on device")
        self.written.append(line)

    def flush(self):
        pass

    def close(self):
        pass


def acquire(lock):
    lock.acquire()


def release(lock):
    lock.release()


def with_block(lock):
    with lock:
        pass


@pytest.mark.parametrize("operation, held_before, failFrom, written", [
    (acquire, False, 1, 0),      # after the lock was obtained
    (with_block, False, 1, 0),   # before waiting for the lock
    (with_block, False, 2, 1),   # after the lock was obtained
    (with_block, False, 3, 2),   # before leaving the block
    (release, True, 1, 0),       # before the lock is released
])
def test_failing_log_never_leaves_the_lock_held(dbg_log, operation, held_before, failFrom,
                                                written):
    lock = B.getThreadingLock()
    if held_before:
        lock._lock.acquire()
    D._logFile = failing = FailingFile(failFrom)
    with pytest.raises(OSError, match="No space left"):
        operation(lock)
    assert len(failing.written) == written
    assert not lock.locked()
    # the lock works on once the log can be written again
    D._logFile = None
    assert lock.acquire(False) is True
    lock.release()


def test_lines_of_concurrent_threads_are_whole_and_numbered_in_order(dbg_log):
    shared = B.getThreadingLock()
    own = [B.getThreadingLock() for _ in range(6)]
    start = threading.Barrier(6, timeout=HANG_LIMIT)

    def work(lock):
        start.wait()
        for _ in range(20):
            with lock:
                pass
            with shared:
                pass

    threads = [threading.Thread(target=work, args=(lock,)) for lock in own]
    run_together(threads)
    assert not any(t.is_alive() for t in threads)

    lines = dbg_log()
    assert all(lines)
    assert [int(m["n"]) for m in lines] == list(range(1, 6 * 20 * 2 * 3 + 1))
