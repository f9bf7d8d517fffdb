"""A master driver's end of its link, as a test sees it: the octets that have
arrived there and wait unread (``waiting``: on the serial line ``handle``,
or on the TCP connection ``sock``), and a wait until a number of them has
arrived (``arrived``), so that a test knows what a driver will meet before
it sends."""

import array
import fcntl
import termios
import time

ARRIVAL_LIMIT = 5.0   # the longest ``arrived`` waits; the test has failed by then


def waiting(master):
    """Octets arrived at the master's end of its link and not read yet."""
    handle = getattr(master, "handle", None)
    if handle is not None:
        return handle.in_waiting
    count = array.array("i", [0])
    fcntl.ioctl(master.sock.fileno(), termios.FIONREAD, count)
    return count[0]


def arrived(master, count, limit=ARRIVAL_LIMIT):
    """Waits until at least ``count`` octets wait unread at the master's end
    of its link (looking every 5 ms, at most ``limit`` seconds)."""
    end = time.monotonic() + limit
    while waiting(master) < count:
        assert time.monotonic() < end, "only %d of %d octets arrived" % (waiting(master), count)
        time.sleep(0.005)
