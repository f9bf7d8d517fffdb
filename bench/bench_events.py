"""Decoding and buffering of master events, and the driver enumerations'
conversion from names, against pure-Python twins, in one run:
`CommDriver._parseTmgRawEvent` (a TMG raw event into the event tuple, the
event counter of its port advanced), `CommDriver._processEventEx` (decode,
report a master event, buffer it) and `IoddMasterDriver.Mode.fromStr` (a
member by its name in any letter case).

The twins do the same work in Python: the octets read by index, the
enumeration members taken by name, the counter and queue updates written
out. Before timing, both sides must give the same event tuples (the time
field aside). The cells are timed in turn and keep their best run.

Run: python bench/bench_events.py [--repeat N]
"""
import argparse
import enum
import os
import sys
import time
import timeit
from collections import deque

import _common  # noqa: F401 (first: one thread for the numerical library)
from velmora.base import _KorvaneBase as K

CommDriver = K.CommDriver
Korvane = K.Korvane
MODES = {0x40: "SINGLE_SHOT", 0x80: "DISAPPEARED", 0xC0: "APPEARED"}
TYPES = {0x10: "NOTIFICATION", 0x20: "WARNING", 0x30: "ERROR"}


def py_parseTmgRawEvent(ret, port, address, eventCounters):
    """Twin of CommDriver._parseTmgRawEvent."""
    if len(ret) < 5:
        raise IndexError("index out of range")
    mode = MODES.get(ret[1] & 0xC0)
    kind = TYPES.get(ret[2] & 0x30)
    master = ret[4] > 0
    code = (ret[5] if len(ret) > 5 else 0) | ((ret[6] << 8) if len(ret) > 6 else 0)
    counter = eventCounters.get(port, 0) + 1
    eventCounters[port] = counter
    source = Korvane.EventSource.MASTER if master else Korvane.EventSource.DEVICE
    event = (code, getattr(Korvane.EventType, kind) if kind else 0,
             getattr(Korvane.EventMode, mode) if mode else 0, source, counter, time.time(), None)
    return event, ret[0], master, port


def py_processEventEx(port, ret, address, events, eventOrder, eventCounters, eventBufferSize,
                      parseRawEvent, processMasterEventsState, store):
    """Twin of CommDriver._processEventEx."""
    event, instance, isMaster, key = parseRawEvent(ret, port, address, eventCounters)
    if isMaster:
        processMasterEventsState(event[2], event[0], instance, address, key)
    if store:
        if key in events:
            queue = events[key]
        else:
            queue = events[key] = deque((), eventBufferSize)
        if queue.maxlen is not None and len(queue) >= queue.maxlen:
            try:
                eventOrder.remove(key)
            except ValueError:
                pass
        queue.append(event)
        eventOrder.append(key)
    return event


class PyDrvEnum(enum.IntEnum):
    """Twin of DrvEnum's conversion from a name."""

    @classmethod
    def fromStr(cls, name):
        return cls._fromStr(name)

    @classmethod
    def _fromStr(cls, name):
        try:
            return cls[name.upper()]
        except Exception:
            raise ValueError("%s '%s' not defined" % (cls.__name__, name)) from None


PyMode = PyDrvEnum("PyMode", {m.name: m.value for m in K.IoddMasterDriver.Mode})


def hook(mode, code, instance, address, port):
    pass


RAW = bytes([3, 0xC0, 0x30, 0, 1, 0x10, 0x42])   # a master event, appeared, error


def env(parse, process, mode):
    return {"parse": parse, "process": process, "ret": RAW, "counters": {}, "events": {},
            "order": [], "hook": hook, "Mode": mode}


ROWS = [
    ("`_parseTmgRawEvent` (7 octets)", "parse(ret, 1, '10.0.0.1', counters)"),
    ("`_processEventEx` (TMG event, stored)",
     "process(1, ret, '10.0.0.1', events, order, counters, 10, parse, hook, True)"),
    ("`IoddMasterDriver.Mode.fromStr('sio_inverted_input')`",
     "Mode.fromStr('sio_inverted_input')"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=15)
    opts = ap.parse_args()
    cpp = env(CommDriver._parseTmgRawEvent, CommDriver._processEventEx, K.IoddMasterDriver.Mode)
    py = env(py_parseTmgRawEvent, py_processEventEx, PyMode)
    for _, stmt in ROWS:
        a, b = eval(stmt, {}, dict(cpp)), eval(stmt, {}, dict(py))
        if isinstance(a, enum.Enum):
            assert (a.name, a.value) == (b.name, b.value), (stmt, a, b)
            continue
        a, b = a[0] if isinstance(a[0], tuple) else a, b[0] if isinstance(b[0], tuple) else b
        assert a[:5] == b[:5] and a[6] == b[6], (stmt, a, b)
    load0 = os.getloadavg()[0]
    timers = [(timeit.Timer(stmt, globals=cpp), timeit.Timer(stmt, globals=py))
              for _, stmt in ROWS]
    number = 20000
    best = [[float("inf"), float("inf")] for _ in ROWS]
    for k in range(opts.repeat):
        for row, pair in zip(best, timers):
            for side in ((0, 1) if k % 2 == 0 else (1, 0)):
                row[side] = min(row[side], pair[side].timeit(number) / number * 1e9)
        for side in (cpp, py):
            side["events"].clear()
            side["order"].clear()
    print("Python %s; best of %d rounds; load average %.1f before, %.1f after"
          % (sys.version.split()[0], opts.repeat, load0, os.getloadavg()[0]))
    print()
    print("| operation | C++ | Python twin | C++ / Python |")
    print("|---|---|---|---|")
    for (label, _), (c, p) in zip(ROWS, best):
        print("| %s | %.0f ns | %.0f ns | %.2f |" % (label, c, p, c / p))


if __name__ == "__main__":
    main()
