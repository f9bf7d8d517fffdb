"""The USB event and status mixin: events buffered per port with one
arrival order, the device flags kept from master events in the TMG or the
IO-Link standard numbering, the availability of events per port, and the
process-data stream queue."""

import pytest

from fakes.usb_vendor import UsbEventBuffers
from velmora.base import _KorvaneBase as K

pytestmark = pytest.mark.usefixtures("usb")

EventMode = K.Korvane.EventMode


def decoder(port=None, master=True):
    """A raw-event decoder: ``ret`` is (code, mode); the event belongs to
    ``port`` (default: the port it was received on)."""

    def parse(ret, received, address, counters):
        owner = received if port is None else port
        counters[owner] = counters.get(owner, 0) + 1
        code, mode = ret
        return (code, 1, mode, 2, counters[owner], 0.0, None), 0, master, owner

    return parse


def test_a_fresh_mixin_has_no_stream_queue_and_no_events():
    buffers = UsbEventBuffers(numPorts=3)
    assert buffers.getStreamBuffer() is None
    assert buffers._getStatusEventAvailableFromBuffer() == [False] * 3
    assert UsbEventBuffers(numPorts=0)._getStatusEventAvailableFromBuffer() == []


def test_the_stream_queue_is_made_once_and_emptied_in_place():
    buffers = UsbEventBuffers()
    buffers.clearStreamBuffer()
    queue = buffers.getStreamBuffer()
    queue.put("a")
    queue.put("b")
    buffers.clearStreamBuffer()
    assert buffers.getStreamBuffer() is queue and queue.empty()
    queue.put("c")
    assert queue.get(timeout=1) == "c"


@pytest.mark.parametrize("store", [False, True])
def test_the_arrival_order_is_made_at_the_first_stored_event(store):
    buffers = UsbEventBuffers()
    buffers.eventOrder = None
    event = buffers._processEvent(2, (64, EventMode.APPEARED), "COM3", decoder(), store=store)
    assert event[0] == 64 and buffers._wrongDevice == {2: True}
    if store:
        assert list(buffers.eventOrder) == [2] and list(buffers.events[2]) == [event]
    else:
        assert buffers.eventOrder is None and buffers.events == {}


def test_events_are_buffered_under_the_decoders_port():
    buffers = UsbEventBuffers()
    buffers._processEvent(0, (0x8001, EventMode.SINGLE_SHOT), "COM3", decoder(port=3))
    assert list(buffers.events) == [3] and list(buffers.eventOrder) == [3]
    assert buffers._getStatusEventAvailableFromBuffer() == [False, False, False, True]
    assert buffers._getStatusEventAvailableFromBuffer(3) is True
    assert buffers._getStatusEventAvailableFromBuffer(0) is False


def test_a_port_keeps_its_ten_latest_events():
    buffers = UsbEventBuffers()
    for code in range(12):
        buffers._processEvent(1, (code, EventMode.SINGLE_SHOT), "COM3", decoder())
    assert [e[0] for e in buffers.events[1]] == list(range(2, 12))


@pytest.mark.parametrize("state, code, mode, wrong, lost", [
    # TMG numbering, the default
    (None, 64, EventMode.APPEARED, {1: True}, {1: False}),
    (None, 64, EventMode.DISAPPEARED, {1: False}, {}),
    (None, 16, EventMode.APPEARED, {}, {1: True}),
    (None, 0x1800, EventMode.APPEARED, {}, {}),
    # IO-Link standard numbering
    ("_processUsbMasterStdEventsState", 0x1800, EventMode.APPEARED, {}, {1: True}),
    ("_processUsbMasterStdEventsState", 0x6001, EventMode.APPEARED, {1: True}, {1: False}),
    ("_processUsbMasterStdEventsState", 64, EventMode.APPEARED, {}, {}),
])
def test_master_events_set_the_device_flags(state, code, mode, wrong, lost):
    buffers = UsbEventBuffers()
    hook = getattr(buffers, state) if state else None
    buffers._processEvent(1, (code, mode), "COM3", decoder(), hook)
    assert (buffers._wrongDevice, buffers._lostDevice) == (wrong, lost)


def test_device_events_leave_the_flags_alone():
    buffers = UsbEventBuffers()
    buffers._processEvent(1, (64, EventMode.APPEARED), "COM3", decoder(master=False))
    assert (buffers._wrongDevice, buffers._lostDevice) == ({}, {})
    assert buffers._getStatusEventAvailableFromBuffer(1) is True


def test_a_failing_state_function_leaves_the_event_unbuffered():
    buffers = UsbEventBuffers()

    def broken(*args):
        raise RuntimeError("state")

    with pytest.raises(RuntimeError):
        buffers._processEvent(1, (64, EventMode.APPEARED), "COM3", decoder(), broken)
    assert buffers.events == {} and not buffers.eventOrder


def test_availability_brings_the_buffers_up_to_date_first_without_the_lock():
    buffers = UsbEventBuffers(updateError=OSError("link"))
    with pytest.raises(OSError):
        buffers._getStatusEventAvailableFromBuffer()
    assert buffers.calls == [("_checkUpdateEvents", False)]
    assert not buffers._threadLock.locked()
