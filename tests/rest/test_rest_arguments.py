"""The arguments of the REST classes: each public operation converts every
parameter where it enters (its ``__converters__``), so a port that is an
integer through ``__index__`` only serves as any integer port, and the
caller's object is asked once: the operation then works on what it made,
whatever the object answers later."""

import re

import pytest

from fakes import surface
from fakes.hostile import Turning, shifting
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

Mode = KB.IoddMasterDriver.Mode
RM = K.RestMasterDriver

# Operations that refuse whatever they are given (a feature REST masters
# lack): nothing of their arguments is used.
REFUSING = {"RestIpBaseDriver.discoveryBlink", "RestMasterDriver.parseStreamProcessDataCmd"}

CLASSES = [K.RestCommDriver, K.RestCommDriver.PortStatus, K.RestBaseDriver, K.RestIpCommDriver,
           K.RestIpBaseDriver, RM, K.RestIpMasterDriver, K.RestIp, RM.RestMasterCommands,
           RM.BalluffRestMasterCommands, RM.SickRestMasterCommands]


@pytest.mark.parametrize("member", surface.own_members(CLASSES), ids=repr)
def test_every_parameter_of_a_public_operation_is_converted(member):
    if member.qualname not in REFUSING:
        assert surface.undeclared(member) == []


def addressed_ports(path):
    """The API's port numbers (1-based) a request path names."""
    return set(re.findall(r"/ports/(\d+)/", path) + re.findall(r"master\d+port(\d+)/", path))


@pytest.mark.parametrize("call", [
    lambda m, p: m.read(p, 16),
    lambda m, p: m.write(p, 24, 0, b"\x01", None),
    lambda m, p: m.readProcessData(p, None),
    lambda m, p: m.readDigitalInput(p, None),
    lambda m, p: m.getWriteProcessData(p, None),
    lambda m, p: m.writeProcessData(p, b"\x05", None),
    lambda m, p: m.writeDigitalOutput(p, 1, None),
    lambda m, p: m.transferProcessData(p, b"\x05", None),
    lambda m, p: m.getStatusPdInvalid(p),
    lambda m, p: m.getPortConfig(p),
    lambda m, p: m.getPortMode(p),
    lambda m, p: m.setPortConfig(p, Mode.OPERATE),
    lambda m, p: m.getDataStorage(p),
    lambda m, p: m.setDataStorage(p, 888, 4321, 0, [], {}, None),
    lambda m, p: m.dataStorageCommand(p, KB.IoddMasterDriver.DataStorageCmd.UPLOAD),
    lambda m, p: m.getDeviceInfo(p),
    lambda m, p: m.readEvent(p),
    lambda m, p: m.getStatusEventAvailable(p),
    lambda m, p: m.streamProcessDataStartCmd(p),
    lambda m, p: m.commands.getValue("status", port=p, masterNumber=1),
], ids=["read", "write", "readProcessData", "readDigitalInput", "getWriteProcessData",
        "writeProcessData", "writeDigitalOutput", "transferProcessData", "getStatusPdInvalid",
        "getPortConfig", "getPortMode", "setPortConfig", "getDataStorage", "setDataStorage",
        "dataStorageCommand", "getDeviceInfo", "readEvent", "getStatusEventAvailable",
        "streamProcessDataStartCmd", "getValue"])
def test_a_port_through_index_serves_as_the_integer_it_first_answers(parts_peer, masters, call):
    peer = parts_peer()
    m = masters()
    port = shifting(1, 3)
    before = len(peer.requests)
    got = call(m, port)
    assert port.asked >= 1
    paths = [r[1] for r in peer.requests[before:]]
    assert all(addressed_ports(path) <= {"2"} for path in paths), paths
    assert got == call(m, 1)


@pytest.mark.parametrize("call", [
    lambda m, p: m.readPage1(p),
    lambda m, p: m.getCachedDioMode(p),
    lambda m, p: m.getCachedInspectionLevel(p),
    lambda m, p: m.checkWrongDevice(p, 1234, 101),
], ids=["readPage1", "getCachedDioMode", "getCachedInspectionLevel", "checkWrongDevice"])
def test_the_framework_hands_such_a_port_to_the_rest_master(parts_peer, masters, call):
    peer = parts_peer()
    m = masters()
    before = len(peer.requests)
    got = call(m, Turning(1, lambda: None))
    paths = [r[1] for r in peer.requests[before:]]
    assert paths and all(addressed_ports(path) == {"2"} for path in paths), paths
    assert got == call(m, 1)
