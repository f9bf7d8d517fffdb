"""The arguments of the IQ2 classes: each public operation converts every
parameter where it enters (its ``__converters__``) and then works on what it
made, so a caller's object is asked once."""


import pytest

from fakes import surface
from fakes.hostile import shifting
from velmora.base import _Korvane as K
from velmora.base._Korvane import IoddMasterDriver

Mode = IoddMasterDriver.Mode
Iq2 = K.Iq2MasterDriver

CLASSES = [K.Iq2CommDriver, K.Iq2CommDriver.PortStatus, K.Iq2BaseDriver, K.Iq2IpCommDriver,
           K.Iq2IpBaseDriver, Iq2, Iq2.Iq2MasterCommands, K.Iq2IpMasterDriver, K.Iq2Ip,
           K.Iq2UsbSerialBaseDriver, K.Iq2UsbCommDriver, K.Iq2UsbSerialMasterDriver,
           K.Iq2UsbSerial]


# Operations an IQ2 master does not offer: NotSupportedError whatever they
# are given, their arguments unused.
REFUSING = {"Iq2MasterDriver." + name for name in (
    "getDataStorage", "setDataStorage", "prepareMultiData", "readMultiData",
    "getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
    "getWriteSioOutput", "parseStreamProcessDataCmd")} | {
    "Iq2IpBaseDriver.discoveryBlink", "Iq2UsbSerialBaseDriver.discoveryBlink",
    "Iq2Ip.setWriteProcessDataValid", "Iq2UsbSerial.setWriteProcessDataValid"}


@pytest.mark.parametrize("member", surface.own_members(CLASSES), ids=repr)
def test_every_parameter_of_a_public_operation_is_converted(member):
    if member.qualname not in REFUSING:
        assert surface.undeclared(member) == []


@pytest.mark.parametrize("call", [
    lambda m, p: m.read(p, 16),
    lambda m, p: m.write(p, 0x40, 1, b"\x07", None),
    lambda m, p: m.getPortMode(p),
    lambda m, p: m.getPortConfig(p),
    lambda m, p: m.setPortConfig(p, Mode.OPERATE),
    lambda m, p: m.readProcessData(p, None),
    lambda m, p: m.writeProcessData(p, b"\x01", None),
    lambda m, p: m.getStatusEventAvailable(p),
    lambda m, p: m.getStatusPdInvalid(p),
    lambda m, p: m.getDeviceInfo(p),
    lambda m, p: m.streamProcessDataStartCmd(p),
], ids=["read", "write", "getPortMode", "getPortConfig", "setPortConfig", "readProcessData",
        "writeProcessData", "getStatusEventAvailable", "getStatusPdInvalid", "getDeviceInfo",
        "streamProcessDataStartCmd"])
def test_a_port_is_asked_once(master, peer, quick, described_indexes, call):
    peer.model.state = 3
    peer.model.params.update({24: b"\x11", 25: b"\x00", 26: b"\x00\x01", 27: b"\x00\x00\x02",
                              60: b"\x01", 61: b"\x00", 62: b"\x00"})
    port = shifting(0, 5)
    got = call(master, port)
    assert port.asked >= 1
    assert got == call(master, 0)
