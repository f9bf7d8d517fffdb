"""An open base driver that outlives the package's modules ends the program
cleanly: exit code 0, nothing on stderr, the script's last line printed.

Each case is a fresh interpreter (``fakes.child.run_to_end``) that opens a
base driver with a connected master under a registry of its own (as the
suite's ``driver_registry`` fixture does), puts the registry back as the
fixture does (the driver stays open, held by a reference cycle alone), and
drops every reference to the driver and master modules (their sys.modules
entries, the package's attributes, the test helpers' modules that import
them) before the cycle goes. Freed with the cycle, the driver's
``__del__`` closes it: by a collection while the program runs (the close
runs to its end, the modules' code still in place), or by the
interpreter's last collection at its end (the close finds the package's
modules gone and does nothing). Module objects freed with their last
reference while their classes live on would let the close read their freed
namespaces: SIGSEGV, or a SystemError, in nearly every run.
"""

import json

import pytest

from fakes.child import run_to_end

# ``open_driver()`` answers the open base driver and what must live as long
# as the program (the fake master).
FAMILIES = {
    "Sim": """
    def open_driver():
        from velmora.base._Pellune import SimBaseDriver
        IoddBaseDriver.globalStat = Brandolt.Statistics([SimBaseDriver])
        base = SimBaseDriver()
        master = base.getMaster("sim")
        master.connect({"activatePorts": "off"})
        master.eventCheckPeriod = 0
        return base, None
    """,
    # a network family over loopback made of the package's IP classes
    "Toy-IP": """
    def open_driver():
        from fakes.toy_vendor import ToyBase, ToyMaster
        from peers.toy_tcp import ToyTcpMaster

        IoddBaseDriver.globalStat = Brandolt.Statistics([ToyBase])
        base = ToyBase(options={"interfaces": LOOPBACK})
        peer = ToyTcpMaster("127.0.0.2")
        master = ToyMaster(base, peer.host, peer.port, {"tcpTimeout": 5.0})
        master.connect(check=True)
        with master._threadLock:
            master._stopEventTimer()
        return base, peer
    """,
    "TMG-IP": """
    def open_driver():
        import pytest
        from velmora.base._Korvane import TmgIpBaseDriver
        from fakes.tmg_link import bind_free_port
        from peers.tmg_udp import TmgMasterModel, TmgUdpMaster

        bind_free_port(pytest.MonkeyPatch())
        fake = TmgMasterModel(TmgUdpMaster("127.0.0.2"), ports=2)
        base = TmgIpBaseDriver(options={"interfaces": LOOPBACK, "timeout": 20.0})
        base._udpport = fake.peer.port
        base.getMaster("127.0.0.2", None, True).eventCheckPeriod = 0
        return base, fake
    """,
}

SCRIPT = """
    import gc, json, sys, threading, weakref
    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import IoddBaseDriver
    from fakes.frontend import FakeMain

    ending = sys.argv[1]
    LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
    Brandolt.CommonDriverManager.iodd = FakeMain()
%(family)s
    IoddBaseDriver.commonDrivers = Brandolt.CommonDriverManager()
    base, fake = open_driver()
    IoddBaseDriver.commonDrivers = Brandolt.CommonDriverManager()
    for t in threading.enumerate():
        if t.name.startswith("EventTimer"):
            t.join(10)
    assert all(t.daemon for t in threading.enumerate()[1:]), threading.enumerate()
    cycle = {"driver": base}
    cycle["cycle"] = cycle
    freed = weakref.ref(base)
    del base, open_driver, Brandolt, IoddBaseDriver, FakeMain

    package = sys.modules["velmora.base"]
    for name in [n for n in sys.modules
                 if n.split(".")[0] in ("fakes", "peers") or n.startswith("velmora.base._")]:
        if name.startswith("velmora.base._"):
            delattr(package, name.rsplit(".", 1)[1])
        del sys.modules[name]
    del package, name
    gc.collect()
    print(json.dumps("modules dropped"), flush=True)
    del cycle
    if ending == "collected":
        gc.collect()
        print(json.dumps(freed() is None), flush=True)
"""


# An open simulated or TMG-IP driver stays reachable while the program runs
# (the simulator and the TMG link keep it): only the interpreter's end frees
# one.
@pytest.mark.parametrize("family, ending", [
    ("Sim", "at the end"),
    ("Toy-IP", "collected"), ("Toy-IP", "at the end"),
    ("TMG-IP", "at the end"),
])
def test_a_driver_freed_after_its_modules_ends_the_program(family, ending):
    script = SCRIPT % {"family": FAMILIES[family]}
    for run in range(2):  # a crash of freed memory may miss one run
        done = run_to_end(script, args=(ending,))
        assert (done.returncode, done.stderr) == (0, ""), "run %d" % run
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        assert lines == ["modules dropped"] + ([True] if ending == "collected" else [])
