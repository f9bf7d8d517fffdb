"""Streams the process data of a simulated master in segments, the way a
logger that writes a file a minute does (start, wait, stop, drop the table,
start again), and prints after each drop the memory the process holds:
what tracemalloc counts and the resident set size.

A table the program no longer holds should be freed at once: the memory
then stays flat from segment to segment (one table, the one the master
keeps as its last stream's, is held at each drop). A table kept alive by a
reference cycle waits for a full collection of the cycle collector instead;
its rows are not tracked by the collector, so they do not bring that
collection nearer, and the memory grows by every segment's table.

The device at port 0 counts its reads in its process data in (4 octets);
the stream is sampled by the stream timer (timed sampling) every --sample-ms
milliseconds (3 ms: 333 Hz). The
script calls gc.collect() only once, after the last segment, to show what a
full collection would still have freed.

Figures per segment:
  rows       samples in the dropped table
  alive      tables of earlier segments still in memory after the drop
             (the master holds the last one, which is not counted)
  traced     memory allocated through Python's allocator (tracemalloc)
  rss        resident set size of the process
  full gc    full collections of the cycle collector so far

Run: PYTHONPATH=tests python bench/bench_stream_segments.py
         [--seconds S] [--segment S] [--sample-ms MS] [--short]
The default run takes 3 minutes; --short takes 30 s (segments of 5 s).
"""
import argparse
import gc
import os
import sys
import time
import tracemalloc
import weakref

import _common  # first: one thread for the numerical library
from fakes.device_driver import make_sim
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P


def rss_bytes():
    """The resident set size of this process (Linux), or None."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def megabytes(n):
    return "%9.1f MB" % (n / 1e6) if n is not None else "%12s" % "-"


def full_collections():
    return gc.get_stats()[2]["collections"]


def connected_master(base):
    """The simulated master "seg0", connected without event polling, with
    a device at port 0 whose process data in is the number of its reads."""
    master = P.SimMasterDriver(base, "seg0", None, False, 1, "TMG")
    base.addSimMasterDriver(master)
    master.connect({"activatePorts": "off"})
    sim = make_sim(master, 0)
    sim.core.setReadProcessData(lambda n: (n.to_bytes(4, "big"), False))
    return master


def run(master, seconds, segment, sampleMs):
    """The segments: after each drop one line of figures. Answers the weak
    references to the tables dropped and the (traced, rss) of each drop."""
    print("%-8s %7s %6s %12s %12s %8s" % ("segment", "rows", "alive", "traced", "rss",
                                          "full gc"))
    dropped, held = [], []
    segments = max(1, round(seconds / segment))
    for k in range(1, segments + 1):
        master.streamProcessDataStart(0, sampleTimeMs=sampleMs)
        time.sleep(segment)
        table = master.streamProcessDataStop()
        rows = len(table)
        dropped.append(weakref.ref(table))
        del table  # what a logger does once the segment's file is written
        alive = sum(1 for ref in dropped[:-1] if ref() is not None)
        held.append((tracemalloc.get_traced_memory()[0], rss_bytes()))
        print("%-8d %7d %6d %s %s %8d" % (k, rows, alive, megabytes(held[-1][0]),
                                          megabytes(held[-1][1]), full_collections()),
              flush=True)
    return dropped, held


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=180, help="whole run")
    parser.add_argument("--segment", type=float, default=15, help="seconds per segment")
    parser.add_argument("--sample-ms", type=float, default=3, help="sample time in ms")
    parser.add_argument("--short", action="store_true", help="30 s in segments of 5 s")
    args = parser.parse_args()
    if args.short:
        args.seconds, args.segment = 30, 5

    K.IoddBaseDriver.globalStat = Brandolt.Statistics([P.SimBaseDriver])
    Brandolt.CommonDriverManager.iodd = _common.BenchFrontEnd()
    base = P.SimBaseDriver(None, {"initMaster": ""})
    tracemalloc.start()
    try:
        master = connected_master(base)
        print("segments of %g s, a sample every %g ms, for %g s, Python %s"
              % (args.segment, args.sample_ms, args.seconds, sys.version.split()[0]))
        dropped, held = run(master, args.seconds, args.segment, args.sample_ms)
        if len(held) > 1:
            growth = ["-" if a is None or b is None else "%d kB" % round((b - a) / 1e3 /
                                                                        (len(held) - 1))
                      for a, b in zip(held[0], held[-1])]
            print("growth per segment from the first drop to the last: traced %s, rss %s"
                  % tuple(growth))
        gc.collect()
        alive = sum(1 for ref in dropped[:-1] if ref() is not None)
        print("after gc.collect(): traced %s, rss %s, tables of earlier segments alive %d"
              % (megabytes(tracemalloc.get_traced_memory()[0]).strip(),
                 megabytes(rss_bytes()).strip(), alive))
        master.disconnect()
    finally:
        tracemalloc.stop()
        base.close()
        Brandolt.CommonDriverManager.iodd = None
        K.IoddBaseDriver.globalStat = None


if __name__ == "__main__":
    main()
