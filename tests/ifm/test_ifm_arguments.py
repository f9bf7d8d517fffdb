"""Arguments of the ifm drivers taken where they enter.

- A port that is an integer through ``__index__`` only (no arithmetic, no
  comparison of its own) is the port it stands for in every operation of
  the ifm masters that takes a port, called directly or through the
  framework's operations: the same answer and the same requests on the
  wire as the plain integer, over HTTP and over the USB line.
- An address of an ifm-IP master that holds a blank or a control
  character names no host: the base driver's master creation, master
  information, blinking and discovery and the master's constructor refuse
  it, naming it, before anything is sent."""

import pytest

from conformance.live import live
from fakes.hostile import IndexOnly
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

NO_EVENTS = {"eventCheckPeriod": 0}


Mode = KB.IoddMasterDriver.Mode

# The operations of an ifm master that take a port: the ifm master's own,
# its command set's, and the framework's that reach the ifm operations.
BY_PORT = {
    "getPortMode": lambda m, p: m.getPortMode(p),
    "getPortConfig": lambda m, p: m.getPortConfig(p),
    "setPortConfig": lambda m, p: m.setPortConfig(p, Mode.OPERATE),
    "read": lambda m, p: m.read(p, 16),
    "write": lambda m, p: m.write(p, 0x18, 0, b"tag", None),
    "readProcessData": lambda m, p: m.readProcessData(p, None),
    "writeProcessData": lambda m, p: m.writeProcessData(p, b"\x01\x02", None),
    "readSioInput": lambda m, p: m.readSioInput(p, None),
    "writeDigitalOutput": lambda m, p: m.writeDigitalOutput(p, 1, None),
    "getDataStorage": lambda m, p: m.getDataStorage(p),
    "setDataStorage": lambda m, p: m.setDataStorage(p, 0x136, 0x401, 0, [], {}, 0),
    "dataStorageCommand": lambda m, p: m.dataStorageCommand(p, 1),
    "readEvent": lambda m, p: m.readEvent(p),
    "getStatusEventAvailable": lambda m, p: m.getStatusEventAvailable(p),
    "streamProcessDataStartCmd": lambda m, p: m.streamProcessDataStartCmd(p, 100, True),
    "getDeviceInfo": lambda m, p: m.getDeviceInfo(p, 16),
    "getLostDeviceInfo": lambda m, p: m.getLostDeviceInfo(p),
    "commands.getTreeValue": lambda m, p: m.commands.getTreeValue("mode", port=p),
    "commands.getPortPowerControl": lambda m, p: m.commands.getPortPowerControl(p),
    "framework readPage1": lambda m, p: m.readPage1(p),
    "framework checkWrongDevice": lambda m, p: m.checkWrongDevice(p, 310, 1025),
    "framework getCachedDioMode": lambda m, p: m.getCachedDioMode(p),
    "framework getPortModes": lambda m, p: m.getPortModes(p),
}


def outcome(subject, call, port):
    """What call(master, port) answers (or raises), and what it sent."""
    before = len(subject.row.carried(subject))
    try:
        answer = ("answered", call(subject.master, port))
    except Exception as e:
        answer = ("raised", type(e).__name__, str(e))
    return answer, subject.row.carried(subject)[before:]


@pytest.mark.parametrize("family", ["ifm-IP", "ifm-USB"])
def test_a_port_through_index_only_is_the_port_it_stands_for(family):
    with live(family) as s:
        differing = {}
        for name, call in BY_PORT.items():
            plain = outcome(s, call, s.port)
            assert plain[0][0] == "answered", (name, plain)
            through = outcome(s, call, IndexOnly(s.port))
            if through != plain:
                differing[name] = through
        assert differing == {}


# ---------------------------------------------------------------------------
# Addresses.
# ---------------------------------------------------------------------------
def bridge(base, address):
    return KB.IoddMasterBridge(base, address, None, 310, 0, None, "ifm", "AL", "AL", "1.0", "1")


CALLS = {
    "getMaster": lambda b, a: b.getMaster(a, dict(NO_EVENTS), True),
    "getMaster of a record": lambda b, a: b.getMaster(bridge(b, a), dict(NO_EVENTS), True),
    "the master's constructor": lambda b, a: K.IfmIpMasterDriver(b, a, dict(NO_EVENTS), True),
    "getMasterInfo": lambda b, a: b.getMasterInfo(a, None),
    "discoveryBlink": lambda b, a: b.discoveryBlink(a),
    "discover": lambda b, a: b.discover(a, {"addrCheck": False}),
    "discover of a list": lambda b, a: b.discover([a], {"addrCheck": False}),
}


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
@pytest.mark.parametrize("spoil", [
    lambda a: " " + a, lambda a: a + " ", lambda a: a.replace(":", " :"),
    lambda a: a + "\n", lambda a: a + "\x00", lambda a: a.replace(".", "\t.", 1),
], ids=["leading blank", "trailing blank", "blank inside", "line end", "NUL", "tab"])
def test_an_address_that_names_no_host_is_refused_before_anything_is_sent(
        make_base, http_master, driver_registry, call, spoil):
    base = make_base()
    bad = spoil(http_master.address)
    with pytest.raises(ValueError) as e:
        call(base, bad)
    assert str(e.value).endswith(
        "%r is not a host address (it holds a blank or a control character)" % bad)
    assert http_master.requests == []
    assert not driver_registry.checkMasterDriver(bad)
