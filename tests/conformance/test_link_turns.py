"""The turns on a master's link, for every row of the table whose exchanges
hold a link: the threads that wait for it (an exchange of a caller, a
stream tick, an event poll) are served in the order they came, so that a
read waits for the exchanges ahead of it and its own, and an event poll gets
its turn among many readers."""

import threading
import time

import pytest

from conformance.test_link_hold import LOCKED_LINKS
from conformance.test_master_comes_back import rows_or_end
from fakes.threads import LinkTurns, held_by_another_thread, still_running, value_or_error
from peers.scripted import HANG_LIMIT, WAIT_LIMIT, Pusher
from velmora.base import Brandolt


def watched_locks(turns, m):
    """The locks of the master's link replaced by stand-ins that ``turns``
    watches: its own lock, its link lock (its base driver's lock, where that
    is it) and the request lock its base driver keeps for it. Answers the
    locks replaced, own lock first, and those of the link among them."""
    base = m.baseDrv
    own, link = m._threadLock, m._commThreadLock
    m._threadLock = turns.watch(own)
    m._commThreadLock = turns.watch(link)
    if getattr(base, "_threadLock", None) is link:
        base._threadLock = m._commThreadLock
    links = [link]
    kept = getattr(base, "_masterThreadLocks", None)
    if kept and kept.get(m.address) is not None:
        links.append(kept[m.address])
        kept[m.address] = turns.watch(kept[m.address])
    return [own] + links, links


def polling(m, port):
    """Event polling of the master on, as often as it allows; False for a
    master without events."""
    period = m.getMinEventCheckPeriod()
    if not period:
        return False
    m.setEventCollectionSize(port, 5)
    m.eventCheckPeriod = period
    return True


@pytest.mark.parametrize("row", LOCKED_LINKS, indirect=True, ids=repr)
def test_the_waiters_for_the_link_are_served_in_the_order_they_came(row, subject, env):
    """Another thread holds the master's link; a stream tick, then an event
    poll, then a read come to wait for it (each begins its wait before the
    next one comes), then six readers that read in a loop while the event
    polling goes on. Once the link is free, every lock of the link goes to
    its waiters in the order they came: the read after the tick and the poll
    ahead of it, and before any exchange that came after it, and each later
    poll after the readers that waited before it. A thread that lets go of
    the link and asks again at once must not get it back before those that
    wait, nor a later tick or poll before a waiting read: else a read during
    an outage waits behind each later tick and poll, and with many readers
    on a slow link the event polling does not get the link for tens of
    seconds. (The stream starts first: its start takes the master's own
    lock in turn, which a poll of the USB and IQ2 masters holds while it
    waits for the link.)"""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    locks, links = watched_locks(turns, m)
    outcome, readers, came = {}, [], []

    def read(name, count):
        got = []
        for _ in range(count):
            try:
                got.append(m.read(port, index))
            except Exception as e:
                got.append("raised %s: %s" % (type(e).__name__, e))
        outcome[name] = got

    try:
        with held_by_another_thread(links):
            # each comes once the one before it waits; a poll or a tick that
            # does not come to wait fails the test instead of leaving it
            # out of the order checked (a master without events polls none)
            since = turns.mark()
            m.streamProcessDataStart(port, sampleTimeMs=2000, timedSampling=True)
            assert turns.waits(m._pdTimer, since, HANG_LIMIT), "the tick did not wait"
            came.append("stream tick")
            since = turns.mark()
            if polling(m, port):
                assert turns.waits(m._eventTimer, since, HANG_LIMIT), "the poll did not wait"
                came.append("event poll")
            since = turns.mark()
            readers.append(threading.Thread(target=read, args=("the read", 1),
                                            name="the read"))
            readers[0].start()
            assert turns.waits(readers[0], since, HANG_LIMIT)
            readers += [threading.Thread(target=read, args=("reader %d" % i, 8),
                                         name="reader %d" % i) for i in range(6)]
            for t in readers[1:]:
                t.start()
        # the link free: its waiters get it in turn
    finally:
        for t in readers:
            t.join(HANG_LIMIT)
        m.eventCheckPeriod = 0
        if m.isStreamingActive():
            m.streamProcessDataStop()
    assert not any(t.is_alive() for t in readers)
    assert outcome["the read"] == [data]
    assert {name: set(got) for name, got in outcome.items()} == \
        {name: {data} for name in outcome}
    served = {repr(lock): turns.served(lock) for lock in locks}
    # the read waited on the link (or on the master's lock before it)
    assert any(who == "the read" for got in served.values() for who, _, _ in got)
    names = ["the master's lock"] + ["link lock %d" % i for i in range(len(links))]
    assert {name: turns.out_of_turn(lock) for name, lock in zip(names, locks)} == \
        {name: [] for name in names}, "came before the read: %s" % came


def test_a_call_back_that_disconnects_its_master_has_the_lock_holders_give_up_their_wait(env):
    """TMG-USB: the call-back of a timed stream (its tick holds the master's
    line) starts a read H, which takes the master's lock and waits for the
    line, and a read W, which waits for the master's lock; then it
    disconnects the master, whose wait for the master's lock stands behind
    W's. H gives its wait up, W too once it holds the lock and waits for the
    line, and the disconnect is done at once. Where only the first of a line
    tells the holders of the lock to give up, the disconnect waits behind W,
    H waits for the line the call-back holds, and the disconnect fails with
    its bound."""
    from conformance.row_tmg_usb import ROW
    from velmora.base import _KorvaneBase as KB

    # long enough for a loaded machine; the disconnect must not need it
    env.monkeypatch.setattr(KB.IoddMasterDriver, "_disconnectLockTimeout", WAIT_LIMIT)
    subject = ROW.open(env, ROW.peer(env))
    env.closing(subject, ROW.close)
    m, port = subject.master, subject.port
    index, _ = ROW.RW
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    reads, outcome, done = {}, [], threading.Event()

    def reader(name):
        return threading.Thread(target=lambda: reads.update({name: value_or_error(
            lambda: m.read(port, index))}), name=name)

    def callback(*sample):
        if done.is_set() or outcome:
            return
        try:
            for name in ("H", "W"):
                # H holds the master's lock and waits for the line, then W
                # waits for the master's lock
                since = turns.mark()
                t = reader(name)
                t.start()
                if not turns.entered(t, since):
                    outcome.append("%s did not wait" % name)
                    return
            outcome.append(value_or_error(lambda: m.disconnect(force=True)))
        finally:
            done.set()

    m.streamProcessDataStart(port, sampleTimeMs=50, timedSampling=True, callback=callback)
    try:
        assert done.wait(HANG_LIMIT)
    finally:
        if m.isStreamingActive():
            m.streamProcessDataStop()
        for t in threading.enumerate():
            if t.name in ("H", "W"):
                t.join(HANG_LIMIT)
    assert outcome == [None] and not m.connected()
    assert sorted(reads) == ["H", "W"]
    assert all(isinstance(e, Brandolt.QuenlixException) for e in reads.values()), reads


# Operations on what a master's own lock guards besides its exchanges (its
# event settings, buffers and waits, a USB master's event buffer, a stream's
# start), each with the lock held.
OWN_LOCK_STEPS = {
    "getEventCollectionSize": lambda m, port: m.getEventCollectionSize(port),
    "setEventCollectionSize": lambda m, port: m.setEventCollectionSize(port, 3),
    "popEventFifo": lambda m, port: m.popEventFifo(port),
    "setEventCallback": lambda m, port: m.setEventCallback(port, None),
    "getWaitEventRet": lambda m, port: m.getWaitEventRet(port),
    "_getStatusEventAvailableFromBuffer":
        lambda m, port: m._getStatusEventAvailableFromBuffer(port),
    "streamProcessDataStart":
        lambda m, port: m.streamProcessDataStart(port, sampleTimeMs=2000, timedSampling=True),
}


def recorded(outcome, name, call):
    """A thread named ``name`` (not started) that puts what ``call()`` came
    to (``value_or_error``) into ``outcome[name]``."""
    return threading.Thread(target=lambda: outcome.update({name: value_or_error(call)}),
                            name=name)


def behind_a_read(turns, read, other):
    """Starts the thread ``read`` and, once it stands in line for a lock
    that ``turns`` watches, the thread ``other``; answers the number of the
    note made as ``other`` started (``turns.mark()``)."""
    since = turns.mark()
    read.start()
    assert turns.entered(read, since)
    since = turns.mark()
    other.start()
    return since


@pytest.mark.parametrize("step", sorted(OWN_LOCK_STEPS))
def test_a_change_of_what_the_masters_lock_guards_waits_for_it_in_turn(env, step):
    """TMG-USB, whose exchanges hold the master's own lock (threading.Lock)
    whole: another thread holds that lock, a read waits for it, then an
    operation on what the lock guards comes (the master's event state, a
    stream's start). The operation stands in line behind the read, gets the
    lock after it, and is done once the lock is free. An operation that
    takes the lock with a plain with, outside the line and without a bound,
    waits behind an exchange in flight for as long as that holds the lock,
    in no order with the exchanges, and fails the test."""
    from conformance.row_tmg_usb import ROW

    subject = ROW.open(env, ROW.peer(env))
    env.closing(subject, ROW.close)
    m, port = subject.master, subject.port
    index, data = ROW.RW
    m.write(port, index, 0, data, None)
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    own = m._threadLock
    m._threadLock = turns.watch(own)
    done = {}
    read = recorded(done, "read", lambda: m.read(port, index))
    change = recorded(done, step, lambda: OWN_LOCK_STEPS[step](m, port))
    try:
        with held_by_another_thread(own):
            since = behind_a_read(turns, read, change)
            assert turns.waits(change, since, WAIT_LIMIT), "did not wait in turn"
    finally:
        for t in (read, change):
            if t.ident is not None:
                t.join(HANG_LIMIT)
        if m.isStreamingActive():
            m.streamProcessDataStop()
    assert done["read"] == data
    assert not isinstance(done[step], Exception), done[step]
    served = [who for who, _, _ in turns.served(own)]
    assert step in served and served.index("read") < served.index(step), served
    assert turns.out_of_turn(own) == []


# The rows whose master sends a stream by itself on a link whose writings the
# test can watch.
MASTER_SIDE_LINKS = [row for row in LOCKED_LINKS
                     if row.master_side is not None and row.SENDING is not None]


@pytest.mark.parametrize("row", MASTER_SIDE_LINKS, indirect=True, ids=repr)
def test_a_stream_stop_takes_its_turn_behind_the_reads_in_line(row, subject, env):
    """A stream the master sends by itself runs; another thread's exchange
    holds the master's link (a read in flight on a slow master) and a read
    waits for it; the program stops the stream. The read gets its value,
    and the stop returns the stream's table, the master told to stop and
    its confirmation taken: the stop's command and its last read of the
    master's frames, up to that confirmation, are one exchange, which
    waits for its turn behind the read. A stop that sends its command at
    once and reads later lets the read that gets the link between the two
    drop the confirmation as a frame of nobody's: the stop's last read then
    waits for it until its time-out."""
    m, port, fake = subject.master, subject.port, subject.fake
    index, data = row.RW
    m.write(port, index, 0, data, None)
    m.streamProcessDataStart(port, sampleTimeMs=100, timedSampling=False)
    sample = row.master_side(fake)
    pusher = env.closing(Pusher(lambda _: sample(), None, period=0.02), Pusher.close)
    table = m.getStreamTable()
    assert rows_or_end(m, 1) and table.rows
    turns = LinkTurns()
    turns.install(env.monkeypatch)
    _, links = watched_locks(turns, m)
    own = m._threadLock
    wrote = set()
    row.after_sending(env, subject, lambda: wrote.add(threading.current_thread()))

    def waits(thread, since):
        # in line for the link; or, where an exchange takes the master's
        # lock before the link (the read in line holds it), asking for it
        return turns.entered(thread, since, 0.05) or row.MASTER_LOCK_BEFORE_LINK and any(
            what == "asked" and t is thread and lock is own
            for what, t, lock in turns.notes[since:])

    outcome = {}
    reader = recorded(outcome, "read", lambda: m.read(port, index))
    stopper = recorded(outcome, "stop", m.streamProcessDataStop)
    deadline = time.monotonic() + HANG_LIMIT
    with held_by_another_thread(links):
        since = behind_a_read(turns, reader, stopper)
        # the stop stands in line for the link, or has sent its command
        while stopper not in wrote and not waits(stopper, since):
            assert time.monotonic() < deadline, "the stop neither waited nor sent"
    assert still_running([reader, stopper]) == []
    pusher.close()
    assert outcome["read"] == data
    assert outcome["stop"] is table
    assert fake.stops == [port] and m._pdStreamEnd is True
