"""A master driver's end of its link, as a test sees it: the octets that have
arrived there and wait unread (``waiting``: on the serial line ``handle``,
or on the TCP connection ``sock``), and a wait until a number of them has
arrived (``arrived``), so that a test knows what a driver will meet before
it sends; an exchange during which a faulty master's late answer comes
(``while_late``); how long the master's reads wait on its open link
(``read_wait``); a serial line whose master's silence is met at once
(``quiet_reads``); an exchange on a base driver's UDP socket caught between
its sending and its receiving while the driver closes (``closed_in_flight``);
the surroundings of a test of the signals the package's waits hear
(``no_python_in_waits``)."""

import array
import fcntl
import termios
import threading
import time

from fakes.threads import WatchedLock, value_or_error
from peers.scripted import HANG_LIMIT


def waiting(master):
    """Octets arrived at the master's end of its link and not read yet."""
    handle = getattr(master, "handle", None)
    if handle is not None:
        return handle.in_waiting
    count = array.array("i", [0])
    fcntl.ioctl(master.sock.fileno(), termios.FIONREAD, count)
    return count[0]


def read_wait(master, seconds):
    """Sets how long the master's reads wait, on its open link: a short wait
    for a read the test means to run out (its fake stays silent), a long one
    for the reads whose answers the fake sends. A TCP master's socket takes
    it at once (a new time-out through the options would open a new
    connection); a master reached through its base driver's UDP socket, its
    HTTP pool or over Bluetooth LE through the base driver's options (the
    next exchange takes it, for every master of that driver); a serial line
    through the master's options."""
    if hasattr(master, "tcpTimeout"):
        master.tcpTimeout = seconds
        master.sock.settimeout(seconds)
    elif any(hasattr(master.baseDrv, name)
             for name in ("_udpTimeout", "_bleTimeout", "_httpTimeout")):
        master.baseDrv.refreshOptions({"timeout": seconds})
    else:
        master.refreshOptions({"timeout": seconds})


def quiet_reads(monkeypatch, peer):
    """The serial lines of the test (the serial package's ``Serial``) meet
    the silence of ``peer`` (a ``PtyPeer``) at once from now on: a read that finds nothing waiting once the peer
    has taken and answered all it was sent (``settle``) brings nothing, as a
    read whose time-out has passed does; a read the peer's answer is on its
    way to waits for it. So a test shows what a driver makes of a master
    that stays silent without running a time-out out, and gives the reads
    whose answers the fake sends all the time a loaded machine needs."""
    import serial

    real = serial.Serial.read

    def read(line, size=1):
        if not line.in_waiting:
            assert peer.settle(), "the fake did not settle"
            if not line.in_waiting:
                return b""
        return real(line, size)

    monkeypatch.setattr(serial.Serial, "read", read)


def no_python_in_waits(monkeypatch, frontend):
    """Nothing of the test's that is Python code runs while the package
    waits for its master, so that a signal made pending meanwhile comes out
    only where the package asks for it (the interpreter asks at every call
    of Python code): the driver modules keep their own ``time`` (a row may
    have put a stand-in there for its connect), and the front end's logger
    is a plain ``Logger`` of warnings and errors (which prints those and
    drops the rest without Python code). A serial line's reads are Python
    code of the serial package all the same."""
    from velmora.base import Brandolt, _Korvane, _KorvaneBase

    for module in (_KorvaneBase, _Korvane):
        monkeypatch.setattr(module, "time", time)
    monkeypatch.setattr(frontend, "_logger", Brandolt.Logger(2))


def arrived(master, count, limit=HANG_LIMIT):
    """Waits until at least ``count`` octets wait unread at the master's end
    of its link (looking every 5 ms, at most ``limit`` seconds)."""
    end = time.monotonic() + limit
    while waiting(master) < count:
        assert time.monotonic() < end, "only %d of %d octets arrived" % (waiting(master), count)
        time.sleep(0.005)


def while_late(peer, release, call):
    """Runs ``call()`` in a thread of its own while the late answer that
    ``peer`` holds (``peer.misbehave(LATE, release)``) comes: it is released
    once the request of ``call`` has reached the peer, so that it arrives
    while ``call`` waits for its own answer. Answers ``[what call returned]``,
    ``[]`` when it raised or did not end in time."""
    asked = len(peer.requests)
    got = []
    thread = threading.Thread(target=lambda: got.append(call()))
    thread.start()
    try:
        peer.wait_requests(asked + 1)
    finally:
        release.set()
        thread.join(HANG_LIMIT)
    return got


def closed_in_flight(base, receive, call, master=None):
    """Runs ``call()`` (an exchange on the UDP socket of ``base``) in a thread
    of its own and closes ``base`` once the exchange has sent its request:
    the exchange's receive step (the method named ``receive``, called through
    the driver) is held until the close has taken the socket out of ``_udp``
    or waits for a lock the exchange holds (the driver's, or the link of
    ``master``, the exchange's master, which the close's disconnect of it
    drains), so the close always comes between the sending and the
    receiving, as it may on a loaded machine. Answers what ``call`` returned
    or raised."""
    step = getattr(base, receive)
    entered = threading.Event()
    # the close's waits for the locks (made in this thread) are watched
    owners = [(base, "_threadLock")] + ([(master, "_commThreadLock")] if master else [])
    kept = [getattr(owner, name) for owner, name in owners]
    watched = [WatchedLock(lock) for lock in kept]
    for (owner, name), lock in zip(owners, watched):
        setattr(owner, name, lock)

    def held(*args, **kwargs):
        entered.set()
        end = time.monotonic() + HANG_LIMIT
        while (base._udp is not None and not any(w.waiting.is_set() for w in watched)
               and time.monotonic() < end):
            time.sleep(0.005)
        return step(*args, **kwargs)

    setattr(base, receive, held)
    got = []
    thread = threading.Thread(target=lambda: got.append(value_or_error(call)))
    thread.start()
    try:
        assert entered.wait(HANG_LIMIT), "the exchange did not reach its receive"
        base.close()
    finally:
        thread.join(HANG_LIMIT)
        delattr(base, receive)
        for (owner, name), lock in zip(owners, kept):
            setattr(owner, name, lock)
    assert got, "the exchange did not end"
    return got[0]
