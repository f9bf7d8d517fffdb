"""What the calling thread opens while a ``watching()`` block runs: device
files (a serial port is a file under /dev, opened by the serial package
through ``os.open``) and sockets (made, and connected), seen through the
interpreter's audit events, so that the code under test needs no hook of its
own and a socket or port that was opened and closed again within the call
is seen as well.

An audit hook cannot be taken out again: one is added at the first
``watching()`` and records nothing outside a block, and inside one only what
the thread that entered it does (a fake master's threads go on making their
own sockets meanwhile)."""

import contextlib
import sys
import threading

_watchers = {}   # thread ident -> the list its block fills
_hooked = False


def _hook(event, args):
    if not _watchers:
        return
    seen = _watchers.get(threading.get_ident())
    if seen is None:
        return
    if event == "open":
        path = args[0]
        if isinstance(path, bytes):
            path = path.decode(errors="replace")
        if isinstance(path, str) and path.startswith("/dev/"):
            seen.append(("open", path))
    elif event == "socket.__new__":
        seen.append(("socket", args[1], args[2]))
    elif event == "socket.connect":
        seen.append(("connect", args[1]))


@contextlib.contextmanager
def watching():
    """A list of what the calling thread opens inside the block: ("open",
    path) for a device file, ("socket", family, type) for a socket made,
    ("connect", address) for a connect."""
    global _hooked
    if not _hooked:
        sys.addaudithook(_hook)
        _hooked = True
    me = threading.get_ident()
    seen = _watchers[me] = []
    try:
        yield seen
    finally:
        del _watchers[me]
