"""The ifm USB frame and exchange, each measured in one run.

Frames: 10,000 IoT-core telegrams (60 to 200 octets) framed (01 01, ten
hexadecimal length digits, the payload) and 10,000 answer frames cut to
their payloads:

  engine    _Korvane._ifmUsbFrames: both lists in one crossing from Python
  python    the same in plain Python ("%X" of the length XOR 0x1000000000,
            int(head, 16), slicing)

Goal: the engine takes 0.03x of the plain Python's time.

Exchange: one telegram and its answer over a pseudo-terminal with the fake
ifm USB master (peers.ifm_usb, answering the same canned document each
time):

  bare      the frame written with pyserial, the head (12 octets) and the
            payload read back
  driver    IfmUsbSerialMasterDriver._sendRcv: the lock, the frame written
            by the engine, the pause of wait (0.0001 s by default) between
            the write and the first read, the kit's frame reader with the
            ifm cutter
  no pause  _sendRcvNoLock with wait 0: the same without the lock and the
            pause (time.sleep(0.0001) takes some 60-80 us on Linux, the
            timer slack, against a round trip of some 140 us)

taking turns request by request; the medians are compared. Goal: the driver
adds under 10%.

Run: PYTHONPATH=tests python bench/bench_ifm_usb.py [telegrams]
"""

import json
import statistics
import sys
import time

import serial.tools.list_ports

from _common import rounds_in_turn

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

MARKER = 0x1000000000
ADR = "/deviceinfo/serialnumber/getdata"
TELEGRAM = '{"code":"request","cid":7317,"adr":"%s"}' % ADR
ANSWER = {"cid": 7317, "data": {"value": "000174129876"}, "adr": ADR, "code": 200}


def py_frames(payloads, frames):
    framed = [b"\x01\x01" + ("%X" % (len(p) ^ MARKER)).encode() + p for p in payloads]
    cut = []
    for f in frames:
        if len(f) < 12 or f[0] != 1 or f[1] != 1:
            cut.append(None)
            continue
        size = 12 + (int(f[2:12], 16) ^ MARKER)
        cut.append(f[12:size] if len(f) >= size else None)
    return framed, cut


def best(fn, *args, runs=7):
    t_best = float("inf")
    for _ in range(runs):
        t = time.perf_counter_ns()
        result = fn(*args)
        t_best = min(t_best, time.perf_counter_ns() - t)
    return t_best, result


def frames_part(n):
    payloads = [('{"code":"request","cid":7317,"adr":"/iolinkmaster/port[%d]/iolinkdevice/'
                 'iolreadacyclic","data":{"index":%d,"subindex":0}}' % (i % 8 + 1, i % 300)
                 + " " * (i % 140)).encode() for i in range(n)]
    frames = py_frames(payloads, [])[0]
    engine_t, engine = best(K._ifmUsbFrames, payloads, frames)
    python_t, python = best(py_frames, payloads, frames)
    assert engine == python and engine[1] == payloads
    print("%d telegrams framed and %d frames cut" % (n, n))
    print("engine  %7.0f ns per telegram" % (engine_t / n))
    print("python  %7.0f ns per telegram" % (python_t / n))
    print("engine / python: %.3fx (goal 0.03x)" % (engine_t / python_t))


class FrontEnd:
    def __init__(self):
        self._logger = Brandolt.Logger(2)


def exchange_part(rounds=10, per_round=300):
    from fakes.usb_vendor import port_record
    from peers.ifm_usb import IfmUsbMaster, frame

    Brandolt.CommonDriverManager.iodd = FrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([K.IfmUsbSerialBaseDriver])
    peer = IfmUsbMaster()
    serial.tools.list_ports.comports = lambda include_links=False: [
        port_record(peer.path, vid=0x2630, pid=0x1060)]
    base = K.IfmUsbSerialBaseDriver()
    m = base.getMaster(peer.path, {"timeout": 1.0, "eventCheckPeriod": 0}, True)
    try:
        peer.on(ADR, ANSWER)
        expected = json.dumps(ANSWER).encode()
        request = frame(TELEGRAM)
        handle = m.handle

        def bare():
            handle.write(request)
            head = handle.read(12)
            return handle.read(int(head[2:], 16) ^ MARKER)

        kinds = [("bare", bare), ("driver", lambda: m._sendRcv(m.address, TELEGRAM, None)),
                 ("no pause", lambda: m._sendRcvNoLock(m.address, TELEGRAM, None, 0))]

        def check(name, answer):
            assert answer == expected, (name, answer)

        times = rounds_in_turn(kinds, rounds, per_round, 200, check)
    finally:
        m.disconnect(force=True)
        base.close()
        peer.close()
    b, d = statistics.median(times["bare"]), statistics.median(times["driver"])
    p = statistics.median(times["no pause"])
    print("%d exchanges of each kind over a pseudo-terminal" % (rounds * per_round))
    print("bare write and read  median %7.1f us" % (b / 1000))
    print("driver _sendRcv      median %7.1f us" % (d / 1000))
    print("driver, no pause     median %7.1f us" % (p / 1000))
    print("driver / bare: %.3f (%+.1f%%; goal: under +10%%)" % (d / b, (d / b - 1) * 100))
    print("driver without the pause / bare: %.3f (%+.1f%%)" % (p / b, (p / b - 1) * 100))


def main(n=10000):
    frames_part(n)
    exchange_part()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
