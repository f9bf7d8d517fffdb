"""Streams the process data of 8 ports of the simulator at 1 kHz for 10 s into
stream tables, and reports the samples lost and the CPU used per sample, for
the drivers' acquisition step and for a pure-Python twin of it, in one run.

A master streams one port at a time, so each port is port 0 of a simulated
master of its own, with a device whose process data in counts its reads.
1 ms lies below the simulated master's shortest sample time of its own
(10 ms), so the streams are sampled by the stream timer: every tick of the
timer (a RepeatTimer thread per port) takes the master's communication lock,
reads the port once, time-stamps the sample and adds it to the table. That
tick, _pdStreamTimerCallback with readStreamProcessData, is the acquisition
step; the twin is the same step written in Python, run by the same timers
on the same masters (the two runs come one after the other).

Figures per run:
  lost       grid slots of 1 ms without a sample between each port's first
             and last sample (the time stamps are taken just before each
             read), summed over the ports; goal: none
  gaps       intervals between two samples longer than 1.5 periods
  skipped    reads of the device missing from its table (the device counts
             its reads, so the table's counts must run without a gap)
  cpu/sample CPU time of the timer threads (the tick and the timer's own
             wake-ups) divided by the samples taken
  gc pause   the longest pause of the interpreter's garbage collection
             during the run (it stops every thread; a timer more than 10 ms
             behind skips the slots it missed)
and, timed alone in a loop without the timers, the step's time per call.

Run: PYTHONPATH=tests python bench/bench_stream.py [--seconds S] [--ports N] [--rate HZ]
"""
import argparse
import datetime
import inspect
import statistics
import sys
import time
import warnings

import _common  # first: one thread for the numerical library
from fakes.device_driver import make_sim
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P


# -- the front end's logger: counts what it is given, prints nothing -----------

class CountingLogger(Brandolt.Logger):
    """The front end's logger at level 2 (errors and warnings), counting the
    lines it would print by their head instead of printing them."""

    def __init__(self):
        super().__init__(2)
        self.counts = {}

    def log(self, level, head, msg, *args):
        if level <= self._logLevel:
            self.counts[head] = self.counts.get(head, 0) + 1


class Main:
    def __init__(self):
        self._logger = CountingLogger()


def front_logger():
    iodd = Brandolt.CommonDriverManager.iodd
    return iodd._logger if iodd else None


# -- the twin: the acquisition step in Python ------------------------------------

class TwinAcquisition:
    """_pdStreamTimerCallback and readStreamProcessData written in Python,
    step for step as the drivers do them."""

    def _pdStreamTimerCallback(self):
        logger = front_logger()
        lock, held = None, False
        try:
            timeout = min(1.0, self._pdTimer.interval / 2)
            lock = self._commThreadLock
            if not lock.acquire(timeout=timeout):
                if logger:
                    logger.warning("PD stream (%s): Failed to get lock", self.address)
                return
            held = True
            n = self.readStreamProcessData()
            held = False
            lock.release()
        except Exception as e:
            self._pdErrors += 1
            if held:
                lock.release()
            text = Brandolt.format_exception(e)
            if logger and logger._logLevel >= 9:
                logger.error("PD stream callback error: %s%s", e, text)
            warnings.warn(text)
            return
        if logger:
            logger.debugPeriodic("PD stream callback triggered: %s%s", self.address,
                                 " (%s processed)" % n if n > 0 else "")

    def readStreamProcessData(self, finish=False):
        logger = front_logger()
        table = self._pdTable
        plotting, callback = bool(self._pdPlot), self._pdCallback
        isDict = table.isDict
        cdata = None
        if plotting or callback is not None:
            cdata = {"index": [], "time": []}
            if isDict:
                for name in table.names:
                    cdata[name] = []
            else:
                cdata["value"] = []
        maps = []
        rowCount, n = len(table), 0
        t, delta, maxNum = self._pdStartTime, self._pdDelta, self._pdMaxNum
        iodd = self._pdIodd
        while True:
            if self._pdTimedReading:
                t = datetime.datetime.fromtimestamp(time.time())
                pd = self.readProcessData(self._pdPort, self._getStat(self._pdPort), noLock=True)
            else:
                available, data = self._hasData()
                if not available and not (finish and not self._pdStreamEnd):
                    break
                pd = self.parseStreamProcessDataCmd(data, finish)
                if logger:
                    logger.debugSendRecv("read stream PD for %s: %s", self.address, pd)
                if pd is None:
                    break
            if not maxNum or len(table) < maxNum:
                data = (iodd._parseProcessDataIn(pd, readNamedValues=self._pdStreamReadNamedValues)
                        if iodd else pd)
                isMap = bool(iodd) and isinstance(data, dict)
                if self._pdFile is not None:
                    if isMap:
                        fields = list(data.values())
                    else:
                        fields = [data if iodd else Brandolt.toHexDelim(pd, " ")]
                    self._pdWriter.writerow([t.strftime(self._pdTimeFormat)] + fields)
                table.add_row([t] + list(data.values()) if isMap else [t, data])
                stamp, t, n = t, t + delta, n + 1
                if cdata is not None:
                    cdata["index"].append(rowCount + n)
                    cdata["time"].append(stamp)
                    if not isDict:
                        cdata["value"].append(int.from_bytes(data, "big")
                                              if isinstance(data, bytearray) else data)
                    else:
                        maps.append(data)
                        for key, value in data.items():
                            cdata[key].append(value)
            if self._pdTimedReading:
                break
        self._pdStartTime = datetime.datetime.fromtimestamp(time.time())
        if callback is not None and n > 0:
            if len(inspect.signature(callback).parameters) == 3:
                callback(maps if isDict else cdata["value"], cdata["index"], cdata["time"])
            else:
                callback(cdata)
        return n


class TwinMaster(TwinAcquisition, P.SimMasterDriver):
    pass


# -- the runs -------------------------------------------------------------------

def counting_device(master):
    """A device at port 0 of master whose process data in is the number of
    its reads (4 bytes)."""
    sim = make_sim(master, 0)
    sim.core.setReadProcessData(lambda n: (n.to_bytes(4, "big"), False))
    return sim


def make_masters(base, cls, ports, label):
    masters = []
    for i in range(ports):
        address = "%s%d" % (label, i)
        master = cls(base, address, None, False, 1, "TMG")
        base.addSimMasterDriver(master)
        master.connect({"activatePorts": "off"})
        counting_device(master)
        masters.append(master)
    return masters


def run_streams(masters, seconds, period):
    logger = front_logger()
    logger.counts.clear()
    with _common.CollectorPasses() as passes:
        result = stream(masters, seconds, period)
    result["gc"] = max(passes.pauses, default=0.0)
    return result


def stream(masters, seconds, period):
    for master in masters:
        master.streamProcessDataStart(0, sampleTimeMs=period * 1000)
    clocks = [time.pthread_getcpuclockid(m._pdTimer.ident) for m in masters]
    cpu0 = sum(time.clock_gettime(c) for c in clocks)
    time.sleep(seconds)
    cpu = sum(time.clock_gettime(c) for c in clocks) - cpu0
    tables = [m.streamProcessDataStop() for m in masters]
    errors = sum(m.streamProcessDataGetNumErrors() for m in masters)
    lost = gaps = skipped = samples = 0
    for table in tables:
        rows = table.rows
        times = [row[0].timestamp() for row in rows]
        counts = [int.from_bytes(row[1], "big") for row in rows]
        samples += len(rows)
        lost += max(0, round((times[-1] - times[0]) / period) + 1 - len(rows))
        gaps += sum(1 for a, b in zip(times, times[1:]) if b - a > 1.5 * period)
        skipped += counts[-1] - counts[0] + 1 - len(rows)
    return {"samples": samples, "lost": lost, "gaps": gaps, "skipped": skipped,
            "errors": errors, "warnings": front_logger().counts.get("WARNING: ", 0),
            "cpu": cpu / samples, "rows": [len(t) for t in tables]}


def steps_alone(masters, calls, rounds):
    """The time per call of the acquisition step of each master, in a loop
    without the timer: a timed stream whose timer never ticks, the step
    called by hand. The masters take turns, round by round, so that a busy
    machine slows them alike; the medians over the rounds."""
    for master in masters:
        master.streamProcessDataStart(0, sampleTimeMs=1000, timedSampling=True)
        master._pdTimer.cancel()
    times = [[] for _ in masters]
    for _ in range(rounds):
        for master, t in zip(masters, times):
            step = master._pdStreamTimerCallback
            start = time.perf_counter()
            for _ in range(calls):
                step()
            t.append((time.perf_counter() - start) / calls)
    for master in masters:
        master.streamProcessDataStop()
    return [statistics.median(t) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--ports", type=int, default=8)
    parser.add_argument("--rate", type=float, default=1000, help="samples per second")
    args = parser.parse_args()
    period = 1 / args.rate

    K.IoddBaseDriver.globalStat = Brandolt.Statistics([P.SimBaseDriver])
    Brandolt.CommonDriverManager.iodd = Main()
    base = P.SimBaseDriver(None, {"initMaster": ""})
    try:
        runs, first = {}, []
        for label, cls in (("drivers", P.SimMasterDriver), ("twin", TwinMaster)):
            masters = make_masters(base, cls, args.ports, label)
            runs[label] = run_streams(masters, args.seconds, period)
            first.append(masters[0])
        for label, t in zip(runs, steps_alone(first, 2000, 21)):
            runs[label]["step"] = t
        print("%d ports at %g Hz for %g s (%d expected per port), Python %s"
              % (args.ports, args.rate, args.seconds, round(args.seconds * args.rate),
                 sys.version.split()[0]))
        print("%-8s %8s %6s %5s %8s %7s %9s %12s %9s %10s"
              % ("step", "samples", "lost", "gaps", "skipped", "errors", "warnings",
                 "cpu/sample", "gc pause", "step alone"))
        for label, r in runs.items():
            print("%-8s %8d %6d %5d %8d %7d %9d %9.1f us %6.1f ms %7.2f us"
                  % (label, r["samples"], r["lost"], r["gaps"], r["skipped"], r["errors"],
                     r["warnings"], r["cpu"] * 1e6, r["gc"] * 1e3, r["step"] * 1e6))
        d, t = runs["drivers"], runs["twin"]
        print("drivers / twin: cpu per sample %.2f, step alone %.2f"
              % (d["cpu"] / t["cpu"], d["step"] / t["step"]))
        print("samples per port: drivers %s, twin %s" % (d["rows"], t["rows"]))
    finally:
        base.close()
        Brandolt.CommonDriverManager.iodd = None
        K.IoddBaseDriver.globalStat = None


if __name__ == "__main__":
    main()
