"""Streams of 1, 2, 4 and 8 simulated masters at 1 kHz side by side, and a
10 ms stream with a live plot, with every figure set against a plain Python
sleep loop measured in the same run.

Each master streams port 0 every 1 ms for --seconds (timed sampling: the
stream timer of each master, a RepeatTimer thread, reads the port once per
tick), decoded by a trivial codec (the sample's octets as an int). Per
number of streams the script measures:

  plain loop   as many plain Python threads as streams, each sleeping to the
               next 1 ms step (time.sleep) and calling a no-op: CPU per tick
  timer        as many RepeatTimers of 1 ms calling the same no-op: CPU per
               tick, and its ratio to the plain loop
  streams      the streams: slots kept per stream (samples / 1 ms slots
               between its first and last sample), reads more than two
               periods after the one before, the slots the timers counted as
               missed, CPU per sample (the timer threads' CPU / samples) and
               its ratio to the plain loop's tick

The CPU of a thread waking every millisecond is mostly the kernel's wake-up,
which drifts by tens of percent within seconds on a shared machine. So the
plain loop and the timer run in short alternating rounds (--rounds of each,
half of them right before the streams and half right after), and each side's
CPU and ticks are summed over its rounds: the timer's ratio compares the two
under the same conditions, and the streams are set against the plain loop
measured around them.

The masters are set up before the streams start, and their set-up leaves
many new long-lived objects; the interpreter's collector would walk them in
a full collection (30 to 60 ms, every thread stopped) a few seconds into the
streams. The script runs that collection itself (gc.collect) after the
set-up and before the streams start, as an application would after its own
set-up; the streams themselves leave nearly nothing the collector keeps.

Last, a stream of 10 ms (sampled on the simulated master's side, drained by
the stream timer) with a live plot in a Qt frame on Qt's offscreen platform,
refreshed by the Qt timer in the main thread's event loop: slots kept (the
samples against the 10 ms slots from the start of the stream to the end of
its stop).

The machine's load average is printed before and after; on a loaded machine
the slots kept suffer first, the ratios much less.

Run: PYTHONPATH=tests python bench/bench_stream_scale.py
         [--seconds S] [--tick-seconds S] [--rounds N] [--counts 1,2,4,8]
         [--no-plot]
"""
import argparse
import gc
import os
import sys
import threading
import time

import bench_stream
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

PERIOD = 0.001
# Seconds a loop or timer runs before its CPU is counted.
WARM_UP = 0.1


class TrivialIodd:
    """The front end's device object with a trivial codec: the process data
    in is one unsigned number, its octets read as a big-endian int."""

    def getProcessDataSelection(self):
        return 1

    def selectProcessData(self):
        pass

    def _getProcessDataInfoEx(self, selection, direction):
        return {"type": "UIntegerT", "name": "count"}

    def _parseProcessDataIn(self, pd, readNamedValues=None):
        return int.from_bytes(pd, "big")

    def getProcessDataInfo(self, path=None):
        return {"type": "UIntegerT"}

    def getProcessDataFields(self, selection=None, path=None):
        return {}


def noop():
    pass


def cpu_of(threads, seconds, count):
    """CPU seconds the threads use in `seconds` and what `count()` advanced
    meanwhile."""
    clocks = [time.pthread_getcpuclockid(t.ident) for t in threads]
    c0, n0 = sum(time.clock_gettime(c) for c in clocks), count()
    time.sleep(seconds)
    return sum(time.clock_gettime(c) for c in clocks) - c0, count() - n0


def plain_loop(n, seconds):
    """(CPU, ticks) of n plain Python threads sleeping to the next 1 ms step."""
    stop, ticks = threading.Event(), [0] * n

    def body(i):
        step = time.monotonic()
        while not stop.is_set():
            step += PERIOD
            rest = step - time.monotonic()
            if rest > 0:
                time.sleep(rest)
            noop()
            ticks[i] += 1

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    time.sleep(WARM_UP)
    cpu, k = cpu_of(threads, seconds, lambda: sum(ticks))
    stop.set()
    for t in threads:
        t.join()
    return cpu, k


def timer_ticks(n, seconds):
    """(CPU, ticks) of n RepeatTimers of 1 ms calling a no-op."""
    ticks = [0] * n

    def tick(i):
        ticks[i] += 1

    timers = [Brandolt.RepeatTimer("tick %d" % i, PERIOD, tick, None, i) for i in range(n)]
    for t in timers:
        t.start()
    time.sleep(WARM_UP)
    cpu, k = cpu_of(timers, seconds, lambda: sum(ticks))
    for t in timers:
        t.cancel()
        t.join()
    return cpu, k


def alternating(n, seconds, rounds):
    """The plain loop and the timer in `rounds` alternating rounds of
    seconds / rounds each: their (CPU, ticks) summed per side."""
    plain, timer = [0.0, 0], [0.0, 0]
    for _ in range(rounds):
        for side, measure in ((plain, plain_loop), (timer, timer_ticks)):
            cpu, k = measure(n, seconds / rounds)
            side[0] += cpu
            side[1] += k
    return plain, timer


def slots(times, period):
    """(slots kept, reads more than two periods after the one before, reads)
    of one stream's time stamps."""
    expected = round((times[-1] - times[0]) / period) + 1
    late = sum(1 for a, b in zip(times, times[1:]) if b - a > 2 * period)
    return len(times) / expected, late, len(times) - 1


def streams(masters, seconds):
    iodd = TrivialIodd()
    for m in masters:
        m.streamProcessDataStart(0, sampleTimeMs=PERIOD * 1000, iodd=iodd)
    timers = [m._pdTimer for m in masters]
    cpu, samples = cpu_of(timers, seconds, lambda: sum(len(m._pdTable) for m in masters))
    tables = [m.streamProcessDataStop() for m in masters]
    kept, late, reads = [], 0, 0
    for table in tables:
        k, lt, r = slots([row[0].timestamp() for row in table.rows], PERIOD)
        kept.append(k)
        late += lt
        reads += r
    # (A build from before the timers counted their missed slots shows 0.)
    missed = sum(getattr(t, "_missedSlots", 0) for t in timers)
    return {"kept": kept, "late": late / reads, "missed": missed, "cpu": cpu / samples}


def plot_stream(base, seconds):
    """Slots kept by a 10 ms stream with a live plot in a Qt frame, the Qt
    event loop running in this thread."""
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    from PySide6 import QtWidgets

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    K.IoddBaseDriver.setPlotBackend("PySide6")
    frame = QtWidgets.QFrame()
    QtWidgets.QVBoxLayout(frame)
    [m] = bench_stream.make_masters(base, P.SimMasterDriver, 1, "plot")
    gc.collect()
    start = time.monotonic()
    m.streamProcessDataStart(0, sampleTimeMs=10, iodd=TrivialIodd(), plot=frame)
    K.IoddBaseDriver.sleep(seconds)
    table = m.streamProcessDataStop()
    # The master stamps its samples one sample time apart, so the slots are
    # counted over the time from the start to the end of the stop.
    slots = int((time.monotonic() - start) / 0.01)
    app.processEvents()
    return len(table) / slots, len(table)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--tick-seconds", type=float, default=3,
                    help="seconds of the plain loop and of the timer each, in all rounds")
    ap.add_argument("--rounds", type=int, default=10,
                    help="alternating rounds of the plain loop and the timer (half before "
                         "the streams, half after)")
    ap.add_argument("--counts", default="1,2,4,8")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    K.IoddBaseDriver.globalStat = Brandolt.Statistics([P.SimBaseDriver])
    Brandolt.CommonDriverManager.iodd = bench_stream.Main()
    base = P.SimBaseDriver(None, {"initMaster": ""})
    load0 = os.getloadavg()
    try:
        rows = []
        half = max(1, args.rounds // 2)
        for n in counts:
            masters = bench_stream.make_masters(base, P.SimMasterDriver, n, "m%d-" % n)
            # The set-up's full collection now rather than during the streams.
            gc.collect()
            plain0, timer0 = alternating(n, args.tick_seconds / 2, half)
            r = streams(masters, args.seconds)
            plain1, timer1 = alternating(n, args.tick_seconds / 2, half)
            plain = (plain0[0] + plain1[0]) / (plain0[1] + plain1[1])
            tick = (timer0[0] + timer1[0]) / (timer0[1] + timer1[1])
            rows.append((n, plain, tick, r))
        plot = None if args.no_plot else plot_stream(base, args.seconds)
    finally:
        base.close()
        Brandolt.CommonDriverManager.iodd = None
        K.IoddBaseDriver.globalStat = None
    load1 = os.getloadavg()

    print("Python %s, %d CPUs, load average %.1f before, %.1f after; streams of 1 ms for %g s"
          % (sys.version.split()[0], os.cpu_count(), load0[0], load1[0], args.seconds))
    print()
    print("| streams | slots kept (lowest / mean) | reads > 2 periods apart | missed slots "
          "| plain tick | timer tick (ratio) | CPU per sample (ratio) |")
    print("|---|---|---|---|---|---|---|")
    for n, plain, tick, r in rows:
        print("| %d | %.2f %% / %.2f %% | %.2f %% | %d | %.1f us | %.1f us (%.2f) "
              "| %.1f us (%.2f) |"
              % (n, 100 * min(r["kept"]), 100 * sum(r["kept"]) / n, 100 * r["late"],
                 r["missed"], plain * 1e6, tick * 1e6, tick / plain, r["cpu"] * 1e6,
                 r["cpu"] / plain))
    if plot is not None:
        print()
        print("10 ms stream with a live plot (Qt, offscreen): %.2f %% of its slots kept "
              "(%d samples)" % (100 * plot[0], plot[1]))


if __name__ == "__main__":
    main()
