"""The simulator: a simulated master with a simulated device of a small
IODD model at port 1. It has no wire: what "sent" means is what reached the
device (its statistics and its stored values), an ISDU request cannot be
answered for another port, and the device's statistics record count the
exchanges."""

from conformance.table import Row, Subject
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import ARRAY_INDEX
from fakes.master_driver import sim_master_classes
from velmora.base import Brandolt
from velmora.base import _Pellune as P


class SimulatorRow(Row):
    name = "Sim"
    RW = (ARRAY_INDEX, b"\x05\x06\x07\x08")
    ERROR = (0x4444, 0x8011)   # an index the device does not have
    # the device names its errors itself (its IODD's name of the code); the
    # caller's device object is not asked
    NAMED_ERROR = "Index not available"
    # the simulated master's connect sets the ports to "portMode" unless
    # "activatePorts" is "off"; it has no data storage to configure
    CONNECT_OPTIONS = ("activatePorts", "portMode")
    # its check activates the ports too; with activatePorts false it reads
    # its option "activatePorts" still (a text), but sets no port mode
    CONNECT_READS = {"check": CONNECT_OPTIONS, "activatePorts": ("activatePorts",)}
    # a port without a device answers IO-Link error code 1, whatever its
    # number, and the device a subindex it does not have; an index that is
    # no 16-bit field is refused as every master refuses it
    OUT_OF_RANGE = (Brandolt.IOLinkException, ValueError, IndexError)
    # the IO-Link state of a port is its simulated device's: no connection
    # is needed
    ANSWERS_UNCONNECTED = ("hasIolink",)
    # a closed simulator's masters are gone: none is found at the address,
    # and the one left over is invalid (the simulator's own texts)
    CLOSED_MASTER = {
        "getMaster": (Brandolt.CouldNotOpenMasterException, 'Simulation master "sim" not found.'),
        "connect": (Brandolt.DriverException, "Simulation master instance is invalid"),
    }
    OTHER_PORT = (Brandolt.IOLinkException, "IO-Link error code 0x0001")
    TEXT_KEY = "SimMasterDriver"
    # the simulated device answers within the caller's call
    NO_LATE_ANSWER = "the simulated master has no link: no answer of it can come late or be lost"

    def peer(self, env):
        return None

    def open(self, env, fake):
        env.statistics()
        core, driver = sim_master_classes()
        env.monkeypatch.setattr(P, "SimMasterCore", core)
        env.monkeypatch.setattr(P, "SimMasterDriver", driver)
        env.monkeypatch.setattr(P.SimBaseDriver, "_masterSerial", 0)
        sim = P.SimBaseDriver()
        master = sim.getMaster("sim")
        master.connect()
        iodd = FakeSimIodd()
        device = master.createSimDevice(1, iodd)
        # the links the front end gives a device it attaches
        iodd._simdrv, iodd._dev, iodd._mastercore = device, device.core, master.core
        # the device's plug-in event, taken now: the master's event polling
        # would otherwise take it at a tick of its own, in the middle of a
        # later call that a test or the sweep watches
        master.readEvent(1)
        return Subject(master, 1, device=device)

    def discovery(self, base):
        return base.discover()

    def switch_off(self, env, subject):
        # unplugged: every operation fails until it is plugged in again
        m = subject.master
        m.unplug(True)
        return m.plugin

    def master_side(self, fake):
        # the simulated master samples by itself
        return lambda: None

    def device(self, env, subject):
        subject.device.connect()
        return env.closing(subject.device, lambda d: d.connected() and d.disconnect())

    def sent(self, subject):
        core = subject.device.core
        return core.stat.receiveDuration.count, dict(core.data)

    def other_port(self, subject):
        return subject.port + 1

    def exchanges(self, subject):
        return subject.device.core.stat.receiveDuration


ROW = SimulatorRow()
