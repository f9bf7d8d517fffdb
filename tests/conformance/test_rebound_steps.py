"""A layer that hands the values it converted to an operation below runs
that operation's own step only while the operation is the very function
the package built there. Another function of the package bound in its
place (on the class, on a subclass the object is made an instance of, or
on the object) is called, as Python calls it and as a function of Python
code bound there is called.

The function bound is one that takes no arguments
(``IoddMasterDriver.driverName``): called with the values handed on, it
refuses them, naming itself; a layer that ran its own step instead answers
as before."""

import re
from collections import namedtuple

import pytest

from conformance.table import rows
from fakes.hooks import HOWS, rebind_operation
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

OTHER = KB.IoddMasterDriver.driverName
REFUSED = re.escape("IoddMasterDriver.driverName() takes 0 positional arguments but ")
ROWS = {row.name: row for row in rows()}

# family, the object whose operation is rebound, the operation, the call
# that hands values to it, the ways it is rebound
Case = namedtuple("Case", "family target name call hows")


# the objects whose operations are rebound: of the subject, or a class
def master(s):
    return s.master


def core(s):
    return s.master.core


def model(s):
    return s.device.core


def base(s):
    return s.master.baseDrv


def registry(s):
    return KB.IoddBaseDriver.commonDrivers


def framework(s):
    return KB.IoddMasterDriver


def TmgIpBaseDriver(s):
    return K.TmgIpBaseDriver


def IoFlyMasterDriver(s):
    return K.IoFlyMasterDriver


# the calls that hand values on
def read(s):
    return s.master.read(s.port, ROWS[s.family].RW[0])


def write(s):
    return s.master.write(s.port, ROWS[s.family].RW[0], 0, ROWS[s.family].RW[1], None)


def getPortConfig(s):
    return s.master.getPortConfig(s.port)


def setPortConfig(s):
    return s.master.setPortConfig(s.port)


def getDeviceInfo(s):
    return s.master.getDeviceInfo(s.port)


def matchIdentifier(s):
    return s.device.matchIdentifier("x", [16])


def readProcessData(s):
    return s.master.readProcessData([s.port], None)


def getPortDriver(s):
    return KB.IoddBaseDriver.commonDrivers.getPortDriver(s.master.address, s.port)


def removePort(s):
    return KB.IoddBaseDriver.commonDrivers.removePort(s.master.address, s.port)


CLASS = ["class"]
CASES = [
    # the simulated master hands the port to its core, the core to its own
    # steps and the device model
    Case("Sim", core, "read", read, HOWS),
    Case("Sim", core, "hasIolink", read, HOWS),
    Case("Sim", core, "getPortMode", read, HOWS),
    Case("Sim", core, "_getSimDev", read, HOWS),
    Case("Sim", core, "getSimDevices", read, HOWS),
    Case("Sim", core, "write", write, HOWS),
    Case("Sim", core, "getPortConfig", getPortConfig, HOWS),
    Case("Sim", core, "setPortConfig", setPortConfig, HOWS),
    # ... and the settings to the master framework's steps (the class they
    # are made of rebound too)
    Case("Sim", core, "checkValidationCfg", setPortConfig, HOWS),
    Case("Sim", framework, "checkValidationCfg", setPortConfig, CLASS),
    Case("Sim", master, "_setCachedInspLevel", setPortConfig, HOWS),
    Case("Sim", framework, "_setCachedInspLevel", getPortConfig, CLASS),
    Case("Sim", core, "getDeviceInfo", getDeviceInfo, HOWS),
    Case("Sim", model, "getDeviceInfo", getDeviceInfo, HOWS),
    Case("Sim", model, "matchIdentifier", matchIdentifier, HOWS),
    Case("Sim", model, "read", read, HOWS),
    Case("Sim", model, "_isBlobCh", read, HOWS),
    Case("Sim", model, "write", write, HOWS),
    # the registry hands address and port to its look-up
    Case("Sim", registry, "_getPort", getPortDriver, HOWS),
    Case("Sim", registry, "_getPort", removePort, HOWS),
    # TMG: the links hand the frame they received to the frame checks
    Case("TMG-IP", base, "_processTMGmsg", read, HOWS),
    Case("TMG-USB", master, "_processTMGmsg", read, HOWS),
    Case("TMG-USB", TmgIpBaseDriver, "_processTMGmsg", read, CLASS),
    # ioFly: the IP link's steps, and the master class's reply checks
    Case("ioFly-IP", base, "_sendRcvNoLock", read, HOWS),
    Case("ioFly-IP", base, "_send", read, HOWS),
    Case("ioFly-IP", base, "_rcv", read, HOWS),
    Case("ioFly-IP", IoFlyMasterDriver, "_processIsduRet", read, CLASS),
    Case("ioFly-BLE", IoFlyMasterDriver, "_processIsduRet", read, CLASS),
    # Turck: the framework's steps its master takes in place of a call
    Case("Turck-IP", master, "_parsePorts", readProcessData, HOWS),
    Case("Turck-IP", framework, "_parsePorts", readProcessData, CLASS),
    Case("Turck-IP", master, "_setCachedInspLevel", getPortConfig, HOWS),
    Case("Turck-IP", framework, "_setCachedInspLevel", getPortConfig, CLASS),
]


@pytest.mark.parametrize("case, how", [(c, h) for c in CASES for h in c.hows],
                         ids=lambda v: v if isinstance(v, str) else "%s-%s.%s-%s" % (
                             v.family, v.target.__name__, v.name, v.call.__name__))
def test_a_function_of_the_package_bound_in_place_of_a_step_is_called(env, monkeypatch,
                                                                      case, how):
    row = ROWS[case.family]
    subject = row.open(env, row.peer(env))
    env.closing(subject, row.close)
    subject.family = case.family
    if case.call in (getPortDriver, removePort):
        row.device(env, subject)
    with monkeypatch.context() as bound:   # undone before the subject ends
        rebind_operation(bound, case.target(subject), case.name, how, OTHER)
        with pytest.raises(TypeError, match=REFUSED):
            case.call(subject)
