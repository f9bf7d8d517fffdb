"""Calls of a connected simulated master (and the driver registry) that
cross several layers of the package, timed side by side in one run:

  setPortConfig(port)               the defaults of every setting
  setPortConfig(port, None, ...)    every setting None (nothing converted
                                    but the port)
  getPortConfig(port), read(port, 16), _parsePorts([0, -1, 5]),
  encodePdLength(16), and the registry's getPortDriver and
  checkActivePorts of a registered port

Each call is timed in runs of n calls, the kinds taking turns run by run;
the figure of a kind is its best run (ns per call). The first line of the
table sets setPortConfig with its defaults against the same call with
every setting None: what converting the nine settings costs on the way
down (the goal: at most 1.10).

Run: PYTHONPATH=tests python bench/bench_sim_paths.py [calls per run] [runs]
"""
import sys
from contextlib import contextmanager

from _common import best_in_turns, print_turns, sim_device
from fakes.base_driver import DRIVERS
from fakes.device_driver import make_sim
from fakes.frontend import QuickSimIodd
from velmora.base import Brandolt as B
from velmora.base import _KorvaneBase as KB

NONE9 = dict(pinCQ=None, pinDIO=None, inBytes=None, outBytes=None, dsCfg=None, iolVer=None,
             inspLevel=None, vid=None, did=None)


@contextmanager
def sim_path_calls():
    """The calls timed, by name (a dict of calls without arguments), on a
    connected simulated master with a device at port 0 and a registry
    listing that device; on leaving, the device is disconnected and the
    base driver closed. Only calls every build of the package has are
    used (bench_against.py times them in other builds as well)."""
    with sim_device(DRIVERS, make_sim, QuickSimIodd()) as (master, device):
        port = 0
        assert master.read(port, 16) == b"Velmora"
        registry = B.CommonDriverManager()
        encode = KB.Korvane.encodePdLength
        kinds = {
            "setPortConfig(port), defaults": lambda: master.setPortConfig(port),
            "setPortConfig(port), every setting None": lambda: master.setPortConfig(port, **NONE9),
            "getPortConfig(port)": lambda: master.getPortConfig(port),
            "read(port, 16)": lambda: master.read(port, 16),
            "_parsePorts([0, -1, 5])": lambda: master._parsePorts([0, -1, 5]),
            "encodePdLength(16)": lambda: encode(16),
        }
        ports = getattr(registry, "_ports", None)
        if isinstance(ports, dict):
            ports["bench"] = {1: device}
            kinds["registry getPortDriver('bench', 1)"] = lambda: registry.getPortDriver("bench", 1)
            kinds["registry checkActivePorts('bench', 1)"] = (
                lambda: registry.checkActivePorts("bench", 1))
        yield kinds


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with sim_path_calls() as kinds:
        best = best_in_turns(kinds, n, runs)
    defaults = best["setPortConfig(port), defaults"]
    nones = best["setPortConfig(port), every setting None"]
    print_turns(best, runs, n)
    print()
    print("setPortConfig defaults / every setting None: %.2f (goal <= 1.10)" % (defaults / nones))


if __name__ == "__main__":
    main()
