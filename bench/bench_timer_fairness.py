"""A fast repeat timer beside many slow ones: whether a 1 ms timer (a stream)
keeps its calls while thousands of 100 ms timers (event timers of as many
masters) come back from their waits at the same time.

Each load runs in a process of its own: N repeat timers at --slow-period
(100 ms) whose calls do nothing, their starts spread over one period, and,
in the same process and the same window of --seconds, two threads that want
a call every millisecond:

  timer   a RepeatTimer at 1 ms counting its calls
  plain   a plain Python thread that sleeps to its next 1 ms step (time.sleep
          to the step, the next step after the one it served) and counts the
          steps it serves

"kept" is the calls made in the window per calls due (one a millisecond);
the ratio is the timer's kept over the plain thread's, the figure that shows
whether a timer's place on the way back to the interpreter lock depends on
how many slower timers wait (goal: at least 0.95 at every load). The slow
timers' own kept calls and the cores the process used are printed beside
them, so that a saturated process shows as such. The machine's load average
is printed with each load: on a shared machine the figures drift with it.

Run: python bench/bench_timer_fairness.py
         [--loads 0,3000,4096] [--seconds 5] [--slow-period 0.1]
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

import _common  # noqa: F401  first: one thread for the numerical library

FAST = 0.001


def child(count, seconds, slow_period):
    from velmora.base import Brandolt

    slow_calls = [0]

    def slow():
        slow_calls[0] += 1

    # Started before the window, their first calls spread over one period.
    slow_timers = []
    for i in range(count):
        t = Brandolt.RepeatTimer("slow %d" % i, slow_period, slow)
        t.daemon = True
        slow_timers.append(t)
    spread = slow_period / max(count, 1)
    for t in slow_timers:
        t.start()
        time.sleep(spread)

    timer_calls = [0]
    counting = threading.Event()

    def fast():
        if counting.is_set():
            timer_calls[0] += 1

    plain_calls = [0]
    stop = threading.Event()

    def plain():
        start = time.monotonic()
        step = 1
        while not stop.is_set():
            delay = start + step * FAST - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if counting.is_set():
                plain_calls[0] += 1
            # The next step after the one now served: a late thread skips
            # the steps it missed.
            step = max(step + 1, int((time.monotonic() - start) / FAST) + 1)

    timer = Brandolt.RepeatTimer("fast", FAST, fast)
    timer.daemon = True
    sleeper = threading.Thread(target=plain, daemon=True)
    timer.start()
    sleeper.start()
    time.sleep(2 * slow_period)  # every slow timer in its rhythm

    cpu0, wall0 = time.process_time(), time.monotonic()
    slow0 = slow_calls[0]
    counting.set()
    time.sleep(seconds)
    counting.clear()
    wall = time.monotonic() - wall0
    cpu = time.process_time() - cpu0
    slow_made = slow_calls[0] - slow0

    stop.set()
    timer.cancel()
    for t in slow_timers:
        t.cancel()
    due = wall / FAST
    return {
        "timer": timer_calls[0] / due,
        "plain": plain_calls[0] / due,
        "slow": slow_made / (count * wall / slow_period) if count else None,
        "cores": cpu / wall,
    }


def run_load(count, seconds, slow_period):
    done = subprocess.run(
        [sys.executable, __file__, "--child", str(count), "--seconds", str(seconds),
         "--slow-period", str(slow_period)],
        capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loads", default="0,3000,4096")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--slow-period", type=float, default=0.1)
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(child(args.child, args.seconds, args.slow_period)), flush=True)
        return

    print("Python %s; a 1 ms RepeatTimer and a plain thread sleeping to its 1 ms steps "
          "beside N RepeatTimers at %g s, %g s each" % (
              sys.version.split()[0], args.slow_period, args.seconds))
    print("%6s | %11s | %11s | %6s | %11s | %5s | %s" % (
        "N", "timer kept", "plain kept", "ratio", "slow kept", "cores", "load average"))
    for count in (int(c) for c in args.loads.split(",")):
        load = os.getloadavg()[0]
        r = run_load(count, args.seconds, args.slow_period)
        ratio = r["timer"] / r["plain"] if r["plain"] else float("nan")
        slow = "-" if r["slow"] is None else "%10.1f%%" % (100 * r["slow"])
        print("%6d | %10.1f%% | %10.1f%% | %6.3f | %11s | %5.2f | %.1f" % (
            count, 100 * r["timer"], 100 * r["plain"], ratio, slow, r["cores"], load))


if __name__ == "__main__":
    main()
