"""Many simulated masters in one process: the CPU each master costs from its
connect through steady polling to its disconnect, for 256, 1,024 and 4,096
masters.

Every master is a simulated master of one port with a simulated device on
that port. Each count runs in a process of its own (so that one count's
threads, memory and collector state do not weigh on the next), in phases:

  set-up      the simulated plant: the masters and their devices are made
              (not measured)
  connect     the collector's full pass (as an application would run it
              after its own set-up), then each master is connected (its
              event timer, a RepeatTimer thread polling its events at the
              default period, starts) and then its device driver
  polling     a few seconds of event polling alone, to learn what it costs
              per master and second
  steady      --seconds of event polling while one reader thread reads the
              process data of every device --rate times a second (on a grid
              of 1 / rate; reads kept: reads made / reads due)
  disconnect  each device driver, then its master is disconnected; the
              phase ends when every event timer's thread has ended

Connect and disconnect are repeated (--rounds, polling and steady come in
the first round only) and their median is shown, the wall time of the first.
Per phase it prints the process's CPU (all threads) per master and the wall
time. The connect phase's CPU includes the polling of the masters already
connected; "net" takes that polling off (the polling phase's CPU per
master-second times the seconds each master was connected during the
connect). The steady state is also given in cores (CPU / wall time). The
last column is the part of each phase's CPU that the interpreter's cycle
collector took: its full passes grow with all the objects of the process and
come when those have grown by a quarter since the last one, so one phase may
have one that the same phase of a smaller count does not.

Goals: CPU per master in each phase at 4,096 masters within 1.5x of that at
256; the steady state of 4,096 masters within one core; disconnecting all
4,096 within 2 ms of CPU per master. The machine's load average is printed
beside each count: on a shared machine the figures drift with it.

The process needs a thread per master (4,096 threads and their stacks of
virtual memory at the largest count).

Run: PYTHONPATH=tests python bench/bench_many_masters.py
         [--counts 256,1024,4096] [--seconds 10] [--rate 10]
         [--polling-seconds 3] [--rounds 3]
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import _common  # first: one thread for the numerical library


def plant(base, n):
    """n simulated masters of one port, each with a simulated device on port 0:
    (masters, device drivers)."""
    from fakes.device_driver import make_sim
    from fakes.frontend import QuickSimIodd
    from velmora.base import _Pellune as P

    masters, devices = [], []
    for i in range(n):
        master = P.SimMasterDriver(base, "m%d" % i, None, False, 1, "TMG")
        base.addSimMasterDriver(master)
        masters.append(master)
        devices.append(make_sim(master, 0, QuickSimIodd()))
    return masters, devices


class Reader:
    """A thread reading the process data of every device once per period, on
    a grid of the period (a round that ends late starts the next at once)."""

    def __init__(self, devices, period):
        self.devices, self.period = devices, period
        self.stop, self.reads, self.errors = threading.Event(), 0, 0
        self.thread = threading.Thread(target=self._run, name="reader", daemon=True)

    def _run(self):
        due = time.monotonic()
        while not self.stop.is_set():
            for d in self.devices:
                try:
                    d.readProcessData()
                except Exception:
                    self.errors += 1
                self.reads += 1
            due += self.period
            rest = due - time.monotonic()
            if rest > 0:
                self.stop.wait(rest)
            else:
                due = time.monotonic()


def measure(body):
    """(process CPU, wall time, the collector's part of the CPU) of body()."""
    with _common.CollectorPasses() as collector:
        c0, w0 = time.process_time(), time.monotonic()
        body()
        cpu, wall = time.process_time() - c0, time.monotonic() - w0
    return cpu, wall, collector.cpu


def connect_all(masters, devices):
    """Connects every master and then its device driver: (process CPU, wall
    time, master-seconds connected until the end, the event timers)."""
    connected_at = []

    def connect():
        for master, device in zip(masters, devices):
            master.connect()
            device.connect()
            connected_at.append(time.monotonic())

    cpu, wall, collector = measure(connect)
    end = time.monotonic()
    timers = [m._eventTimer for m in masters]
    assert all(t is not None and t.is_alive() for t in timers)
    return {"cpu": cpu, "wall": wall, "gc": collector,
            "master_seconds": sum(end - t for t in connected_at)}, timers


def disconnect_all(masters, devices, timers):
    """Disconnects every device driver and then its master, until every event
    timer's thread has ended: (process CPU, wall time)."""
    def disconnect():
        for master, device in zip(masters, devices):
            device.disconnect()
            master.disconnect()
        for t in timers:
            t.join()

    cpu, wall, collector = measure(disconnect)
    return {"cpu": cpu, "wall": wall, "gc": collector}


def child(n, seconds, rate, polling_seconds, rounds):
    """The phases for n masters in this process: a dict of figures. The
    first round has them all; the later ones connect and disconnect only."""
    from velmora.base import Brandolt
    from velmora.base import _KorvaneBase as K
    from velmora.base import _Pellune as P

    K.IoddBaseDriver.globalStat = Brandolt.Statistics([P.SimBaseDriver])
    Brandolt.CommonDriverManager.iodd = _common.BenchFrontEnd()
    base = P.SimBaseDriver(None, {"initMaster": ""})
    masters, devices = plant(base, n)
    threads0 = threading.active_count()
    out = {"n": n, "load": [os.getloadavg()[0]], "connect": [], "disconnect": []}
    for r in range(rounds):
        gc.collect()
        connected, timers = connect_all(masters, devices)
        assert threading.active_count() - threads0 == n
        out["connect"].append(connected)
        if r == 0:
            cpu, wall, _ = measure(lambda: time.sleep(polling_seconds))
            out["polling"] = {"cpu": cpu, "wall": wall}
            reader = Reader(devices, 1.0 / rate)

            def steady():
                reader.thread.start()
                time.sleep(seconds)

            cpu, wall, collector = measure(steady)
            reads = reader.reads
            reader.stop.set()
            reader.thread.join()
            # A round at the start and one per period after it.
            due = n * (int(wall * rate) + 1)
            out["steady"] = {"cpu": cpu, "wall": wall, "gc": collector, "reads": reads,
                             "due": due, "errors": reader.errors}
        out["disconnect"].append(disconnect_all(masters, devices, timers))
        assert threading.active_count() == threads0
    out["load"].append(os.getloadavg()[0])
    base.close()
    return out


def run_count(n, args):
    """The figures of n masters, from a process of their own."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n),
           "--seconds", str(args.seconds), "--rate", str(args.rate),
           "--polling-seconds", str(args.polling_seconds), "--rounds", str(args.rounds)]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def figures(r):
    """Per master, in ms of CPU: connect, connect net of the polling,
    steady state, disconnect (the connects and disconnects the median of
    the rounds); and the polling alone per master and second."""
    n = r["n"]
    poll_rate = r["polling"]["cpu"] / (n * r["polling"]["wall"])  # per master-second
    connect = [c["cpu"] / n * 1e3 for c in r["connect"]]
    net = [(c["cpu"] - poll_rate * c["master_seconds"]) / n * 1e3 for c in r["connect"]]
    return {"connect": statistics.median(connect), "connect net": statistics.median(net),
            "steady": r["steady"]["cpu"] / n * 1e3,
            "disconnect": statistics.median(d["cpu"] / n * 1e3 for d in r["disconnect"]),
            "polling": poll_rate * 1e3,
            "gc": [statistics.median(c["gc"] / n * 1e3 for c in r["connect"]),
                   r["steady"]["gc"] / n * 1e3,
                   statistics.median(d["gc"] / n * 1e3 for d in r["disconnect"])]}


def report(rows, rounds):
    print("Python %s, %d CPUs; CPU of the process (all threads) per master in ms; connect and "
          "disconnect: median of %d rounds (wall time: of the first)"
          % (sys.version.split()[0], os.cpu_count(), rounds))
    print()
    print("| masters | load | connect: CPU (net) / wall | polling alone | steady: CPU / wall, "
          "cores, reads kept | disconnect: CPU / wall | collector: connect, steady, "
          "disconnect |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        f, s = figures(r), r["steady"]
        print("| %d | %s | %.3f (%.3f) / %.2f s | %.3f ms per s | %.2f / %.1f s, %.2f, %.2f %% "
              "| %.3f / %.2f s | %s |"
              % (r["n"], " to ".join("%.1f" % x for x in r["load"]), f["connect"],
                 f["connect net"], r["connect"][0]["wall"], f["polling"], f["steady"],
                 s["wall"], s["cpu"] / s["wall"], 100 * s["reads"] / s["due"],
                 f["disconnect"], r["disconnect"][0]["wall"],
                 ", ".join("%.3f" % x for x in f["gc"])))
    if len(rows) < 2:
        return
    print()
    first = figures(rows[0])
    print("Against %d masters (goal: at most 1.5):" % rows[0]["n"])
    for r in rows[1:]:
        f = figures(r)
        print("  %d masters: %s" % (r["n"], ", ".join(
            "%s %.2f" % (phase, f[phase] / first[phase])
            for phase in ("connect", "connect net", "steady", "disconnect"))))
    last, f = rows[-1], figures(rows[-1])
    cores = last["steady"]["cpu"] / last["steady"]["wall"]
    print("Steady state of %d masters: %.2f cores (goal: within one core: %s)"
          % (last["n"], cores, "met" if cores <= 1 else "not met"))
    print("Disconnect of %d masters: %.3f ms of CPU per master (goal: at most 2 ms: %s)"
          % (last["n"], f["disconnect"], "met" if f["disconnect"] <= 2 else "not met"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--counts", default="256,1024,4096")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=float, default=10, help="process-data reads per device and s")
    ap.add_argument("--polling-seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=3,
                    help="connects and disconnects of all masters per count")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.seconds, args.rate, args.polling_seconds,
                               args.rounds)))
        return
    rows = []
    for n in (int(c) for c in args.counts.split(",")):
        rows.append(run_count(n, args))
    report(rows, args.rounds)


if __name__ == "__main__":
    main()
