"""Calls that the simulator's layers hand on to one another, timed side by
side in one run: a BLOB ID and identification indexes given to the master
driver or the device driver pass through the master core and the device
model, each of which declares the same parameter.

  master.setBlobRead(0, 5, data), master.getBlobWritten(0, 5)
  device.setBlobRead(5, data), device.getBlobWritten(5)
  master.getDeviceInfo(0, [16, 17]), device.getDeviceInfo([16, 17])
  device.matchIdentifier("Velmora", [16, 17])

Each call is timed in runs of n calls, the kinds taking turns run by run;
the figure of a kind is its best run (ns per call). Run it against two
builds (the checkout of each on PYTHONPATH before tests/) to set one
against the other.

Run: PYTHONPATH=tests python bench/bench_sim_forwarders.py [calls per run] [runs]
"""
import sys

from _common import best_in_turns, print_turns, sim_device
from fakes.base_driver import DRIVERS
from fakes.device_driver import make_sim
from fakes.frontend import QuickSimIodd


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with sim_device(DRIVERS, make_sim, QuickSimIodd()) as (master, device):
        data = bytes(range(40))
        indexes = [16, 17]
        kinds = {
            "master.setBlobRead(0, 5, data)": lambda: master.setBlobRead(0, 5, data),
            "master.getBlobWritten(0, 5)": lambda: master.getBlobWritten(0, 5),
            "device.setBlobRead(5, data)": lambda: device.setBlobRead(5, data),
            "device.getBlobWritten(5)": lambda: device.getBlobWritten(5),
            "master.getDeviceInfo(0, [16, 17])": lambda: master.getDeviceInfo(0, indexes),
            "device.getDeviceInfo([16, 17])": lambda: device.getDeviceInfo(indexes),
            "device.matchIdentifier('Velmora', [16, 17])":
                lambda: device.matchIdentifier("Velmora", indexes),
        }
        best = best_in_turns(kinds, n, runs)
    print_turns(best, runs, n)


if __name__ == "__main__":
    main()
