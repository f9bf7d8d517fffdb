"""ioFly events: event frames decoded into the event tuple the communication
mixin buffers (through the mixin's own buffering step), the lost-device state
kept from master events, and the master event table."""

from collections import deque

import pytest

from velmora.base import Brandolt
from velmora.base._Korvane import IoFlyMasterDriver
from velmora.base._KorvaneBase import CommDriver, Korvane

T, Mo, S = Korvane.EventType, Korvane.EventMode, Korvane.EventSource


class Buffer:
    """The event buffer of a transport's receive path: each frame handed to
    the communication mixin's buffering with the ioFly decoder and the
    master's state hook, port 0."""

    def __init__(self, master):
        self.master = master
        self.events, self.order, self.counters = {}, deque(), {}

    def take(self, frame):
        return CommDriver._processEventEx(
            0, bytes.fromhex(frame), self.master.address, self.events, self.order,
            self.counters, 10, IoFlyMasterDriver._parseIoFlyRawEvent,
            self.master._processMasterEventsState, True)


@pytest.fixture
def buffer(master):
    return Buffer(master)


@pytest.mark.parametrize("frame, fields, lost", [
    # short events: master events, the whole payload the code
    ("05 00 00 00 01 05", (5, T.NOTIFICATION, Mo.SINGLE_SHOT, S.MASTER), True),
    ("05 00 00 00 02 9A 00", (154, T.NOTIFICATION, Mo.SINGLE_SHOT, S.MASTER), False),
    ("05 00 00 00 01 99", (153, T.NOTIFICATION, Mo.SINGLE_SHOT, S.MASTER), False),
    ("05 00 00 00 00", (0, T.NOTIFICATION, Mo.SINGLE_SHOT, S.MASTER), "kept"),
    ("05 00 00 00 03 01 02 03 FF", (0x030201, T.NOTIFICATION, Mo.SINGLE_SHOT, S.MASTER), "kept"),
    # full events: a device event leaves the state, a master event other than 5/153/154 too
    ("07 00 00 00 06 02 03 03 10 18 00", (0x1810, T.ERROR, Mo.APPEARED, S.DEVICE), "kept"),
    ("07 00 00 00 06 02 03 03 10 18 01", (0x1810, T.ERROR, Mo.APPEARED, S.MASTER), "kept"),
    ("07 00 00 00 06 00 01 02 05 00 01", (5, T.NOTIFICATION, Mo.DISAPPEARED, S.MASTER), True),
    ("07 00 00 00 06 00 07 00 05 00 00", (5, T.ERROR, 0, S.DEVICE), "kept"),
    ("07 00 00 00 07 00 00 01 9A 00 01 EE", (154, 0, Mo.SINGLE_SHOT, S.MASTER), False),
])
@pytest.mark.parametrize("before", [None, True, False])
def test_event(buffer, master, frame, fields, lost, before):
    if before is not None:
        master._lostDevice[0] = before
    event = buffer.take(frame)
    assert event[:5] == fields + (1,)
    assert [type(v) for v in event[1:3]] == [type(v) for v in fields[1:3]]  # 0 stays int 0
    assert isinstance(event[5], float) and event[6] is None
    assert list(buffer.events[0]) == [event] and list(buffer.order) == [0]
    if lost != "kept":
        expected = {0: lost}
    elif before is not None:
        expected = {0: before}
    elif fields[3] == S.MASTER:
        expected = {0: False}   # a master event opens the port's entry
    else:
        expected = {}           # a device event never reaches the hook
    assert master._lostDevice == expected
    assert master.getLostDeviceInfo(0) is (master._lostDevice.get(0, False))


def test_decoder_result():
    counters = {}
    short = IoFlyMasterDriver._parseIoFlyRawEvent(bytes.fromhex("050000000105"), 0, "a", counters)
    full = IoFlyMasterDriver._parseIoFlyRawEvent(
        bytes.fromhex("0700000006020303101800"), 3, "a", counters)
    assert short[1:] == (0, True, 0)
    assert full[1:] == (2, 0, 0)       # instance 2, master flag octet 0, always port 0
    assert counters == {0: 1, 3: 1}    # the counter of the port handed in moves


def test_counters_run_on(buffer):
    first = buffer.take("05 00 00 00 01 05")
    second = buffer.take("07 00 00 00 06 02 03 03 10 18 00")
    assert (first[4], second[4], buffer.counters) == (1, 2, {0: 2})


@pytest.mark.parametrize("frame", [
    "", "05", "07 00 00 00",            # no payload length
    "07 00 00 00 05 02 03 03 10 18",    # a full event of five octets
    "07 00 00 00 06 02 03 03 10 18",    # stated six, five present
    "01 00 00 00 00",                   # any other kind is read as a full event
])
def test_frame_too_short(buffer, master, frame):
    buffer.take("05 00 00 00 01 05")
    with pytest.raises(Brandolt.InvalidDataException, match="too short"):
        buffer.take(frame)
    assert buffer.counters == {0: 1} and len(buffer.events[0]) == 1
    assert master._lostDevice == {0: True}


def test_master_event_table():
    table = IoFlyMasterDriver.getMasterEventDef()
    assert table is IoFlyMasterDriver.getMasterEventDef()
    assert table is IoFlyMasterDriver._masterEvents["ioFly"]
    assert list(table) == [5, 154, 153]
    assert IoFlyMasterDriver.getMasterEventName(153) == "Device ready"
    assert IoFlyMasterDriver.getMasterEventName(5, Mo.APPEARED) == \
        "Device has been disconnected: line break"
    assert IoFlyMasterDriver.getMasterEventName(6) == ""
    assert IoFlyMasterDriver.isMasterEventCode(154)
    assert not IoFlyMasterDriver.isMasterEventCode(0x1800)


def test_state_hook_on_tables_of_its_own():
    lost, wrong = {}, {}
    hook = IoFlyMasterDriver._processMasterIoFlyEventsState
    hook(Mo.APPEARED, 0x1800, 0, "a", 2, wrong, lost)
    assert lost == {2: False}
    hook(Mo.DISAPPEARED, 5, 0, "a", 2, wrong, lost)   # the mode is not looked at
    assert lost == {2: True}
    hook(0, 153, 0, "a", 2, wrong, lost)
    assert (lost, wrong) == ({2: False}, {})


@pytest.mark.parametrize("args", [(), (0,), (0, None, 5)])
def test_read_event_is_not_offered(master, args):
    with pytest.raises(Brandolt.NotImplementedYet) as e:
        master.readEvent(*args)
    assert str(e.value) == "Not implemented yet"
