"""Events, process data, SIO and streaming of an IQ2 master (the protocol
core, over the TCP fake)."""

import pytest

from peers.iq2_tcp import reply, telegram
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import Iq2MasterDriver
from velmora.base._KorvaneBase import Korvane

EventType, EventMode, EventSource = Korvane.EventType, Korvane.EventMode, Korvane.EventSource


@pytest.mark.parametrize("raw, decoded", [
    ("00 18 00 F4", (0x1800, EventType.ERROR, EventMode.APPEARED, EventSource.DEVICE, 4, False)),
    ("00 18 00 FC", (0x1800, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER, 4, True)),
    ("FF 40 00 51 77", (0x4000, EventType.NOTIFICATION, EventMode.SINGLE_SHOT,
                        EventSource.DEVICE, 1, False)),
    ("00 12 34 88", (0x1234, 0, EventMode.DISAPPEARED, EventSource.MASTER, 0, True)),
])
def test_raw_event(raw, decoded):
    counters = {}
    event, instance, master, port = Iq2MasterDriver._parseRawEvent(bytes.fromhex(raw), 0,
                                                                   "addr", counters)
    code, type_, mode, source, counter, stamp, text = event
    assert (code, type_, mode, source, instance, master) == decoded
    assert (counter, text, port, counters) == (1, None, 0, {0: 1})
    assert Iq2MasterDriver._parseRawEvent(bytes.fromhex(raw), 0, "addr", counters)[0][4] == 2


@pytest.mark.parametrize("raw", [b"", b"\x00\x18\x00"])
def test_a_raw_event_too_short_counts_nothing(raw):
    counters = {0: 5}
    with pytest.raises(Brandolt.DriverException, match="raw event of %d octets too short"
                       % len(raw)):
        Iq2MasterDriver._parseRawEvent(raw, 0, "addr", counters)
    assert counters == {0: 5}


def test_read_event(master, peer, base):
    assert master.readEvent() == (None, None, False)
    assert peer.sent() == [telegram(0x22)]
    peer.model.events = [bytes.fromhex("00 18 00 FC")]
    port, event, dio = master.readEvent(port=0)
    assert (port, event[0], event[3], dio) == (0, 0x1800, EventSource.MASTER, False)
    assert [r[2] for r in peer.sent()] == [0x22, 0x22, 0x28]
    # counted by the base driver for the master's address, not buffered there
    assert base.eventCounters["127.0.0.2"] == {0: 1}
    assert base.getLostDeviceInfo("127.0.0.2", 0) is True
    assert master.readEvent(store=True) == (None, None, False)


@pytest.mark.parametrize("port", [5, -1, "x", [0, 1]])
def test_read_event_takes_any_port_and_reads_the_one(master, peer, port):
    peer.model.events = [bytes.fromhex("00 18 00 FC")]
    got, event, dio = master.readEvent(port=port)
    assert (got, event[0], dio) == (0, 0x1800, False)
    assert [r[2] for r in peer.sent()] == [0x22, 0x28]


@pytest.mark.parametrize("octet, event, invalid", [(0x35, True, True), (0x05, False, False)])
def test_status_flags(master, peer, octet, event, invalid):
    peer.model.status = octet
    assert master.getStatusEventAvailable(0) is event
    assert master.getStatusEventAvailable() == [event]
    assert master.getStatusPdInvalid(0) is invalid
    assert master.getStatusPdInvalid([0]) == [invalid]


def test_master_events():
    assert Iq2MasterDriver.getMasterEventDef() is KB.CommonMasterDriver._masterEvents["STD"]
    assert Iq2MasterDriver.isMasterEventCode(0x1800)
    assert not Iq2MasterDriver.isMasterEventCode(0x4000)
    assert Iq2MasterDriver.getMasterEventName(0x1800) == \
        KB.IoddMasterDriver.getMasterEventNameEx(KB.CommonMasterDriver._masterEvents["STD"],
                                                 0x1800)


@pytest.mark.parametrize("pdIn", [b"\x12\x34", b""])
def test_process_data_in(master, peer, pdIn):
    peer.model.status, peer.model.pdIn = 0x03, pdIn
    assert master.readProcessData(0, None) == pdIn


def test_process_data_out(master, peer, quick):
    peer.model.pdOutPolls = 3
    assert master.writeProcessData(0, b"\x01\x02", None) == 0
    assert peer.model.pdOut == [b"\x01\x02"]
    assert [r[2] for r in peer.sent()] == [0x23, 0x22, 0x22, 0x22, 0x22]


def test_process_data_out_never_taken_over(master, peer, quick):
    peer.model.pdOutForever = True
    with pytest.raises(Brandolt.DriverException,
                       match="process data out still pending after 200 polls"):
        master.writeProcessData(0, b"\x01", None)
    assert quick.sleeps.count(0.001) == 200


def test_transfer_returns_the_input_before_the_write(master, peer, quick):
    peer.model.pdIn = b"\x07"
    assert master.transferProcessData(0, b"\x09", None) == b"\x07"
    assert [r[2] for r in peer.sent()][:2] == [0x22, 0x23]


@pytest.mark.parametrize("value, sent", [(True, b"\x01"), (1, b"\x01"), (0, b"\x00"),
                                         (b"\x07", b"\x07")])
def test_sio_output(master, peer, quick, value, sent):
    assert master.writeSioOutput(0, value, None) == 0
    assert peer.sent()[0] == telegram(0x23, sent)


def test_sio_output_out_of_range_sends_nothing(master, peer):
    with pytest.raises(ValueError):
        master.writeSioOutput(0, 256, None)
    assert peer.sent() == []


def test_sio_input(master, peer):
    peer.model.pdIn = b"\x81\x00"
    assert master.readSioInput(0, None) == 0x81
    peer.model.pdIn = b""
    with pytest.raises(Brandolt.DriverException, match="no process data in for the SIO input"):
        master.readSioInput(0, None)


def test_streaming(master, monkeypatch):
    assert master.getStreamingSpec() == (1, 2147483647, -1, 1)
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    with pytest.raises(Brandolt.NotSupportedError, match="^Hardware streaming not available: "):
        master.streamProcessDataStartCmd(0, timedSampling=False)
    monkeypatch.setattr("platform.system", lambda: "Windows")
    assert master.getStreamingSpec() == (1, 2147483647, -1, 50)


@pytest.mark.parametrize("call", [
    lambda m: m.getWriteProcessData(0, None),
    lambda m: m.readDigitalInput(0, None),
    lambda m: m.writeDigitalOutput(0, 1, None),
    lambda m: m.getWriteDigitalOutput(0, None),
    lambda m: m.getWriteSioOutput(0, None),
    lambda m: m.parseStreamProcessDataCmd(b"", True),
    lambda m: m.streamProcessDataStopCmd(),
])
def test_not_supported(master, peer, call):
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        call(master)
    assert peer.sent() == []
