"""IpCommDriver: the event buffers, arrival order, device flags and
connection flags of every master of an IP base driver, kept by master
address."""

import copy
from collections import deque

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import IpMaster

Mode = K.Korvane.EventMode
A, B = "192.168.0.10", "192.168.0.11"


def decode(ret, port, address, counters):
    """A decoder of test events ``(code, mode, master, port)``: a device
    event unless ``master``, buffered under the port it names; counts per
    port as the real decoders do."""
    code, mode, master, at = ret
    counters[at] = counters.get(at, 0) + 1
    return (code, None, mode, None, counters[at], 0.0, None), 7, master, at


def device_event(drv, port, code, address=A):
    return drv._processEvent(port, (code, Mode.SINGLE_SHOT, False, port), address, decode)


def master_event(drv, port, code, mode, state=None, address=A, store=True):
    return drv._processEvent(port, (code, mode, True, port), address, decode, state, store)


def read(drv, port=None, address=A):
    """The code of the event read, or None; with its port."""
    at, event = drv._readEventBuffer(address, port)
    return None if event is None else (at, event[0])


@pytest.fixture
def drv(ip_driver):
    return ip_driver


def test_a_new_driver_has_empty_containers(drv):
    assert (drv.events, drv.eventOrder, drv.eventCounters, drv._wrongDevice, drv._lostDevice,
            drv._pdStreamBuffer, drv._pdUnknownStreams) == ({},) * 7
    assert drv._eventBufferSize == 10


def test_an_address_without_events(drv):
    drv._hasConnErr.update({A: True, B: False})
    assert drv._readEventBuffer(A) == (None, None)
    assert drv._readEventBuffer(A, 2) == (None, None)
    assert drv._getStatusEventAvailableFromBuffer(A) == []
    assert drv._getStatusEventAvailableFromBuffer(A, numPorts=4) == [False] * 4
    assert drv._getStatusEventAvailableFromBuffer(A, 1) is False
    assert (drv.getLostDeviceInfo(A, 0), drv._getWrongDeviceInfo(A, 0)) == (False, None)
    assert drv.hasConnectionError() is drv._hasConnErr
    assert [drv.hasConnectionError(a) for a in (A, B, "10.0.0.99")] == [True, False, False]
    drv.clearStatus(A, 0)
    assert (drv._wrongDevice, drv._lostDevice, drv.events) == ({}, {}, {})


def test_twelve_events_of_one_port_then_one_of_another(drv):
    """The full queue of port 1 drops its two oldest events with their order
    entries: every read in arrival order finds an event until none is left."""
    for code in range(1, 13):
        device_event(drv, 1, code)
    device_event(drv, 2, 100)
    assert drv._getStatusEventAvailableFromBuffer(A, numPorts=3) == [False, True, True]
    reads = [read(drv) for _ in range(12)]
    assert reads == [(1, code) for code in range(3, 13)] + [(2, 100), None]
    assert drv._getStatusEventAvailableFromBuffer(A, numPorts=3) == [False] * 3


def test_arrival_order_across_ports(drv):
    for port, code in [(1, 10), (2, 20), (1, 11), (3, 30)]:
        device_event(drv, port, code)
    assert read(drv, 2) == (2, 20)
    assert list(drv.eventOrder[A]) == [1, 1, 3]
    # a port the order does not hold: nothing is taken
    assert read(drv, 5) is None
    assert list(drv.eventOrder[A]) == [1, 1, 3]
    assert [read(drv) for _ in range(4)] == [(1, 10), (1, 11), (3, 30), None]


def test_masters_keep_their_own_events(drv):
    device_event(drv, 0, 1, A)
    device_event(drv, 0, 2, B)
    device_event(drv, 0, 3, A)
    assert [e[4] for e in drv.events[A][0]] == [1, 2]  # counted per master
    assert [read(drv, address=B), read(drv, address=B)] == [(0, 2), None]
    assert [read(drv), read(drv), read(drv)] == [(0, 1), (0, 3), None]


def test_events_are_buffered_under_the_decoders_port(drv):
    drv._processEvent(0, (5, Mode.SINGLE_SHOT, False, 3), A, decode)
    assert list(drv.events[A]) == [3] and list(drv.eventOrder[A]) == [3]
    assert read(drv, 3) == (3, 5)


def test_readers_update_first_then_hold_the_lock(drv):
    class Watched(deque):
        def popleft(self):
            drv.calls.append(("popleft", drv._threadLock.locked()))
            return super().popleft()

    device_event(drv, 1, 1)
    drv.events[A][1] = Watched(drv.events[A][1])
    drv.calls.clear()
    assert read(drv) == (1, 1)
    drv._getStatusEventAvailableFromBuffer(B, 0)
    assert drv.calls == [("_checkUpdateEvents", A, False), ("popleft", True),
                         ("_checkUpdateEvents", B, False)]
    assert not drv._threadLock.locked()


@pytest.mark.parametrize("call", [
    lambda d: d._readEventBuffer(A),
    lambda d: d._getStatusEventAvailableFromBuffer(A, numPorts=2),
])
def test_a_failed_update_reads_nothing(drv, call):
    device_event(drv, 1, 1)
    drv.updateError = Brandolt.CommException("link down")
    with pytest.raises(Brandolt.CommException, match="link down"):
        call(drv)
    assert len(drv.events[A][1]) == 1 and not drv._threadLock.locked()


def flags(drv, port=1, address=A):
    return drv._lostDevice[address].get(port), drv._wrongDevice[address].get(port)


Std = K.IpCommDriver._processIpMasterStdEventsState


# (code, mode) of the events in turn, the state function (None: the TMG
# default), and (lost, wrong) of the port afterwards.
@pytest.mark.parametrize("events, std, expected", [
    ([(16, Mode.APPEARED)], False, (True, None)),
    ([(16, Mode.APPEARED), (16, Mode.DISAPPEARED)], False, (False, False)),
    ([(36, Mode.APPEARED), (26, Mode.APPEARED)], False, (False, True)),
    ([(64, Mode.APPEARED), (72, Mode.DISAPPEARED)], False, (False, False)),
    ([(0x1803, Mode.APPEARED)], False, (None, None)),
    ([(0x1803, Mode.APPEARED)], True, (False, True)),
    ([(0x1800, Mode.APPEARED), (0x6001, Mode.APPEARED)], True, (False, True)),
    ([(0x1800, Mode.APPEARED), (0x1800, Mode.DISAPPEARED)], True, (False, False)),
    ([(16, Mode.APPEARED)], True, (None, None)),
])
def test_master_events_set_the_device_flags(drv, events, std, expected):
    for code, mode in events:
        master_event(drv, 1, code, mode, drv._processIpMasterStdEventsState if std else None)
    assert flags(drv) == expected
    assert (drv.getLostDeviceInfo(A, 1), drv._getWrongDeviceInfo(A, 1)) == \
        (bool(expected[0]), expected[1])
    assert len(drv.events[A][1]) == len(events)


def test_an_event_not_stored_still_counts_and_sets_flags(drv):
    event = master_event(drv, 2, 16, Mode.APPEARED, store=False)
    assert event == (16, None, Mode.APPEARED, None, 1, 0.0, None)
    assert (drv.events, drv.eventOrder) == ({}, {})
    assert drv.eventCounters == {A: {2: 1}} and flags(drv, 2) == (True, None)
    assert read(drv) is None


def test_a_failing_state_function_stores_nothing(drv):
    def state(*args):
        raise Brandolt.DriverException("state")

    with pytest.raises(Brandolt.DriverException, match="state"):
        master_event(drv, 1, 16, Mode.APPEARED, state)
    assert (drv.events, drv.eventOrder) == ({A: {}}, {A: deque()})
    assert (drv._wrongDevice, drv._lostDevice) == ({A: {}}, {A: {}})


def test_tmg_event_frames_reach_the_buffers(drv):
    raw = bytes([0x00, 0xC0, 0x30, 0x00, 0x01]) + (16).to_bytes(2, "little")
    frame = (5 + len(raw)).to_bytes(2, "little") + bytes([0x02, 0x04, 3]) + raw
    drv._processEventTmg(frame, A)
    at, event = drv._readEventBuffer(A)
    assert (at, event[0], event[2]) == (3, 16, Mode.APPEARED)
    assert drv.getLostDeviceInfo(A, 3) is True


def test_clear_status(drv):
    master_event(drv, 1, 16, Mode.APPEARED)
    master_event(drv, 2, 26, Mode.APPEARED)
    drv.clearStatus(A, 1)
    drv.clearStatus(A, 2)
    assert flags(drv, 1) == (False, None) and flags(drv, 2) == (False, False)
    drv.clearStatus(A, 7)
    drv.clearStatus(B, 1)
    assert 7 not in drv._lostDevice[A] and B not in drv._lostDevice


@pytest.fixture
def registered(drv, driver_registry):
    """A master of the driver registered at A, with its information read."""
    master = IpMaster(drv, A)
    master._masterInfo = {"Product Name": "M-A"}
    driver_registry.addMasterDriver(A, master)
    return master


def test_master_info_of_a_registered_master(drv, registered):
    assert drv._tryGetMasterInfo(A) == ({"Product Name": "M-A"}, None)
    assert drv.calls.of("getMaster") == []


def test_master_info_of_a_new_master(drv, driver_registry):
    drv.infos[B] = {"Product Name": "M-B"}
    assert drv._tryGetMasterInfo(B) == ({"Product Name": "M-B"}, None)
    assert drv.calls.of("getMaster") == [("getMaster", B, None, False)]


@pytest.mark.parametrize("error, text", [
    (Brandolt.DriverException("timed out"), "failed to read master (timed out)"),
    (Brandolt.CommException("garbled"), "failed to read master (garbled)"),
    (Brandolt.DriverException(""), "failed to read master"),
])
def test_master_info_that_cannot_be_read(drv, driver_registry, frontend, error, text):
    drv.getMasterError = error
    frontend._logger.calls.clear()
    assert drv._tryGetMasterInfo(B) == (None, "Error: " + text)
    assert frontend._logger.calls == [("warning", B + ": " + text)]


def test_master_info_without_a_front_end(drv, driver_registry, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    drv.getMasterError = Brandolt.DriverException("x")
    assert drv._tryGetMasterInfo(B) == (None, "Error: failed to read master (x)")


def test_other_errors_of_the_master_info_pass(drv, driver_registry):
    drv.getMasterError = ValueError("bad")
    with pytest.raises(ValueError, match="bad"):
        drv._tryGetMasterInfo(B)


class Port(int):
    """A port whose comparison records whether the driver's lock was held:
    the caller's code must not run under it (a disconnect there would wait
    for that lock for ever)."""

    __hash__ = int.__hash__
    held = []

    def __eq__(self, other):
        Port.held.append(self.drv._threadLock.locked())
        return int(self) == other


@pytest.mark.parametrize("call", [
    lambda drv, port: drv._readEventBuffer(A, port),
    lambda drv, port: drv._getStatusEventAvailableFromBuffer(A, port),
])
def test_the_callers_port_is_taken_as_an_int_before_the_lock(drv, call):
    device_event(drv, 2, 0x1850)
    Port.held.clear()
    port = Port(2)
    port.drv = drv
    assert call(drv, port) in ((2, (0x1850, None, Mode.SINGLE_SHOT, None, 1, 0.0, None)), True)
    assert Port.held == []


def state(drv):
    return copy.deepcopy((drv._hasConnErr, drv._lostDevice, drv._wrongDevice, drv.events,
                          drv.eventOrder, drv._connected))


@pytest.mark.parametrize("call, answer", [
    (lambda drv: drv.hasConnectionError(5), False),
    (lambda drv: drv.getLostDeviceInfo(5, 0), False),
    (lambda drv: drv._getWrongDeviceInfo(5, 0), None),
    (lambda drv: drv.clearStatus(5, 0), None),
    (lambda drv: drv.isConnected(5), False),
    (lambda drv: drv._readEventBuffer(5), (None, None)),
    (lambda drv: drv._getStatusEventAvailableFromBuffer(5, numPorts=2), [False, False]),
    (lambda drv: drv.getLostDeviceInfo(A, 99), False),
    (lambda drv: drv.getLostDeviceInfo(A, "1"), False),
    (lambda drv: drv._getWrongDeviceInfo(A, -1), None),
    (lambda drv: drv.clearStatus(A, None), None),
    (lambda drv: drv.hasConnectionError((A, 1)), False),
], ids=["flag of address 5", "lost device at address 5", "wrong device at address 5",
        "clear at address 5", "connected address 5", "event of address 5",
        "events waiting at address 5", "lost device at port 99", "lost device at port '1'",
        "wrong device at port -1", "clear port None", "flag of a tuple"])
def test_an_address_or_port_without_entries_is_answered_as_such(drv, call, answer):
    """The tables are keyed by address and port: a key they do not hold is
    answered as absent (the registry's checkMasterDriver(5) says False too),
    and nothing changes."""
    device_event(drv, 1, 0x1850)
    master_event(drv, 1, 16, Mode.APPEARED)
    drv._hasConnErr[A] = True
    before = state(drv)
    assert call(drv) == answer
    assert state(drv) == before


@pytest.mark.parametrize("call", [
    lambda drv: drv.hasConnectionError([A]),
    lambda drv: drv.getLostDeviceInfo(A, [1]),
    lambda drv: drv.clearStatus({A: 1}, 0),
    lambda drv: drv.isConnected([A]),
])
def test_a_value_that_cannot_be_a_key_is_refused_naming_it(drv, call):
    with pytest.raises(TypeError, match=r"(address|port) .* is not hashable: it cannot be a key"):
        call(drv)


class Address:
    """An address of the caller's own kind, equal to A: its hash and
    comparison record whether the driver's lock was held."""

    held = []

    def __init__(self, drv):
        self.drv = drv

    def __hash__(self):
        Address.held.append(self.drv._threadLock.locked())
        return hash(A)

    def __eq__(self, other):
        Address.held.append(self.drv._threadLock.locked())
        return other == A


def test_the_callers_address_is_looked_up_before_the_lock(drv):
    device_event(drv, 2, 0x1850)
    Address.held.clear()
    address = Address(drv)
    assert drv._getStatusEventAvailableFromBuffer(address, 2) is True
    assert drv._readEventBuffer(address)[0] == 2
    assert Address.held and not any(Address.held)
