"""CommDriver: decoding of TMG raw events and REST event objects into event
tuples, the per-port event queues with their counters and arrival order, and
what reaches the master-event state hook."""

import datetime
from collections import deque
from types import SimpleNamespace

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.comm_driver import FakeCommDriver

CommDriver = K.CommDriver
Type, Mode, Source = K.Korvane.EventType, K.Korvane.EventMode, K.Korvane.EventSource
NOW = 1700000000.25
ADDRESS = "192.168.0.10"


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    """The module's wall clock stands still at NOW."""
    monkeypatch.setattr(K, "time", SimpleNamespace(time=lambda: NOW))


def tmg_frame(port, raw_hex):
    raw = bytes.fromhex(raw_hex)
    return (5 + len(raw)).to_bytes(2, "little") + bytes([0x02, 0x04, port]) + raw


def tmg_raw(code, port_flag=0):
    """A raw event: instance 0, APPEARED, ERROR, the master flag, the code."""
    return bytes([0x00, 0xC0, 0x30, 0x00, port_flag]) + code.to_bytes(2, "little")


def test_constructor_makes_empty_containers():
    assert vars(CommDriver()) == {
        "events": {}, "eventCounters": {}, "eventOrder": None, "_eventBufferSize": 10,
        "_wrongDevice": {}, "_lostDevice": {}}


def test_tmg_event_frame_is_decoded_stored_and_reported():
    drv = FakeCommDriver()
    assert drv._processEventTmg(tmg_frame(3, "00 C0 20 00 01 18 50"), ADDRESS) is None
    event = (0x5018, Type.WARNING, Mode.APPEARED, Source.MASTER, 1, NOW, None)
    assert list(drv.events[3]) == [event]
    stored = drv.events[3][0]
    assert (stored[1], stored[2], stored[3]) == (Type.WARNING, Mode.APPEARED, Source.MASTER)
    assert [type(f) for f in stored[1:4]] == [Type, Mode, Source]
    assert drv.calls == [("state", Mode.APPEARED, 0x5018, 0, ADDRESS, 3)]
    assert list(drv.eventOrder) == [3] and drv.eventCounters == {3: 1}


@pytest.mark.parametrize("raw, code, type_, mode, source, instance", [
    ("00 C0 20 00 01 18 50", 0x5018, Type.WARNING, Mode.APPEARED, Source.MASTER, 0),
    # only bits 7-6 of the mode and 5-4 of the type count; 0 names no member
    ("05 3F CF 00 01 34 12", 0x1234, 0, 0, Source.MASTER, 5),
    ("02 80 30 00 00 10 FF", 0xFF10, Type.ERROR, Mode.DISAPPEARED, Source.DEVICE, 2),
    # any master byte above 0; bytes after the code are not read
    ("FF 40 10 00 80 01 02 AA BB", 0x0201, Type.NOTIFICATION, Mode.SINGLE_SHOT, Source.MASTER,
     255),
    # short events: the code is made of the code bytes present
    ("00 C0 20 00 01", 0, Type.WARNING, Mode.APPEARED, Source.MASTER, 0),
    ("00 C0 20 00 00 7F", 0x7F, Type.WARNING, Mode.APPEARED, Source.DEVICE, 0),
])
def test_tmg_raw_event_fields(raw, code, type_, mode, source, instance):
    counters = {}
    event, inst, master, key = CommDriver._parseTmgRawEvent(bytes.fromhex(raw), 4, None, counters)
    assert event == (code, type_, mode, source, 1, NOW, None)
    assert [type(f) for f in event[1:4]] == [type(type_), type(mode), Source]
    assert (inst, master, key, counters) == (instance, source is Source.MASTER, 4, {4: 1})


def test_tmg_mode_and_type_agree_with_the_master_converters():
    master = K.CommonMasterDriver
    for b in range(256):
        event = CommDriver._parseTmgRawEvent(bytes([0, b, b, 0, 1]), 0, None, {})[0]
        assert (event[2], event[1]) == (master._evModeFromRaw(b), master._evTypeFromRaw(b))
        assert (type(event[2]), type(event[1])) == (
            type(master._evModeFromRaw(b)), type(master._evTypeFromRaw(b)))


@pytest.mark.parametrize("raw", [bytearray, memoryview, list], ids=lambda t: t.__name__)
def test_tmg_raw_event_from_any_byte_sequence(raw):
    event = CommDriver._parseTmgRawEvent(raw(bytes.fromhex("00C02000011850")), 1, None, {})[0]
    assert event[:4] == (0x5018, Type.WARNING, Mode.APPEARED, Source.MASTER)


def test_short_tmg_input_is_refused_before_counting():
    drv = FakeCommDriver()
    with pytest.raises(IndexError):
        drv._processEventTmg(bytes.fromhex("05 00 02 04"))
    with pytest.raises(IndexError):
        drv._processEventTmg(tmg_frame(1, "00 C0 20 00"))
    assert (drv.eventCounters, drv.events, drv.calls) == ({}, {}, [])


def test_device_event_is_stored_without_a_state_call():
    drv = FakeCommDriver()
    drv._processEventTmg(tmg_frame(0, "00 C0 20 00 00 18 50"))
    assert drv.events[0][0][3] is Source.DEVICE and drv.calls == []


def test_full_queue_drops_the_oldest_event_with_its_order_entry():
    drv = FakeCommDriver()
    for code in range(1, 12):
        drv._processEvent(1, tmg_raw(code), ADDRESS, CommDriver._parseTmgRawEvent)
    assert [e[0] for e in drv.events[1]] == list(range(2, 12))
    assert [e[4] for e in drv.events[1]] == list(range(2, 12))
    # one order entry per stored event, not per event ever seen
    assert list(drv.eventOrder) == [1] * 10

    drv._processEvent(2, tmg_raw(100), ADDRESS, CommDriver._parseTmgRawEvent)
    drv._processEvent(1, tmg_raw(12), ADDRESS, CommDriver._parseTmgRawEvent)
    # Readers following the order get every stored event in arrival order,
    # and the order is empty exactly when the queues are.
    read = [drv.takeEvent() for _ in range(11)]
    assert [e[0] for e in read] == list(range(3, 12)) + [100, 12]
    assert drv.takeEvent() is None and not any(drv.events.values())


def test_a_given_buffer_size_and_queue_are_kept():
    drv = FakeCommDriver()
    drv._eventBufferSize = 2
    drv.events[7] = deque(maxlen=3)
    for code in range(5):
        drv._processEvent(5, tmg_raw(code), None, CommDriver._parseTmgRawEvent)
        drv._processEvent(7, tmg_raw(code), None, CommDriver._parseTmgRawEvent)
    assert [e[0] for e in drv.events[5]] == [3, 4] and [e[0] for e in drv.events[7]] == [2, 3, 4]
    assert sorted(drv.eventOrder) == [5, 5, 7, 7, 7]


def test_unstored_event_is_counted_and_reported_only():
    drv = FakeCommDriver()
    event = drv._processEvent(2, tmg_raw(0x1800, 1), ADDRESS, CommDriver._parseTmgRawEvent,
                              store=False)
    assert event == (0x1800, Type.ERROR, Mode.APPEARED, Source.MASTER, 1, NOW, None)
    assert drv.eventCounters == {2: 1} and drv.events == {} and drv.eventOrder is None
    assert drv.calls == [("state", Mode.APPEARED, 0x1800, 0, ADDRESS, 2)]


def test_state_hook_error_leaves_the_event_counted_but_unstored():
    drv = FakeCommDriver(hookError=KeyError("state"))
    with pytest.raises(KeyError):
        drv._processEvent(2, tmg_raw(1, 1), ADDRESS, CommDriver._parseTmgRawEvent)
    assert drv.eventCounters == {2: 1} and drv.events == {}


@pytest.mark.parametrize("results, message", [
    ((1, 2), r"not enough values to unpack \(expected 4, got 2\)"),
    ([1, 2, 3, 4, 5], r"too many values to unpack \(expected 4\)"),
])
def test_decoder_must_give_four_results(results, message):
    with pytest.raises(ValueError, match=message):
        CommDriver._processEventEx(0, b"", None, {}, deque(), {}, 10,
                                   lambda *args: results, None, True)


@pytest.mark.parametrize("call", [
    lambda d: d._processEvent(0, b"", None, None),
    lambda d: d._processMasterEventsState(Mode.APPEARED, 1, 0, None, 0),
    lambda d: d._checkUpdateEvents(),
], ids=["_processEvent", "_processMasterEventsState", "_checkUpdateEvents"])
def test_transport_hooks_are_abstract(call):
    with pytest.raises(Brandolt.NotImplementedAbstract):
        call(CommDriver())


# ---- REST event objects ------------------------------------------------------

def rest_event(origin=None, time="2023-05-01T12:30:00", severity="WARNING", mode="APPEARS",
               **message):
    return {"time": time, "severity": severity,
            "origin": {"portNumber": 1} if origin is None else origin,
            "message": {"code": 0x4000, "mode": mode, **message}}


@pytest.mark.parametrize("origin, source, master, key", [
    ({"portNumber": 2}, Source.PORT, True, 2),
    ({"portNumber": 2, "deviceAlias": "Sensor_1"}, Source.DEVICE, False, 2),
    ({"masterNumber": 1}, Source.MASTER, True, None),
    ({"gateway": "gw"}, Source.GATEWAY, True, None),
    ({}, None, True, None),
    # empty texts and zero numbers count as absent
    ({"portNumber": 0, "deviceAlias": "", "masterNumber": 0, "gateway": "gw"},
     Source.GATEWAY, True, 0),
])
def test_rest_origin_gives_source_and_port(origin, source, master, key):
    counters = {}
    event, instance, isMaster, port = CommDriver._parseRestEvent(
        rest_event(origin), "ignored", None, counters)
    assert (event[3], isMaster, port, instance, counters) == (source, master, key, None, {key: 1})


def test_rest_event_tuple():
    obj = rest_event({"portNumber": 3}, severity="NOTICE", mode="SINGLESHOT", text="Overheat")
    event = CommDriver._parseRestEvent(obj, None, None, {3: 4})[0]
    assert event == (0x4000, Type.NOTIFICATION, Mode.SINGLE_SHOT, Source.PORT, 5,
                     datetime.datetime(2023, 5, 1, 12, 30), "Overheat")
    assert CommDriver._parseRestEvent(rest_event(), None, None, {})[0][6] is None


def test_rest_master_event_is_stored_under_its_port_number():
    drv = FakeCommDriver()
    drv._processEvent(None, rest_event({}, mode="DISAPPEARS"), ADDRESS, CommDriver._parseRestEvent)
    assert drv.calls == [("state", Mode.DISAPPEARED, 0x4000, None, ADDRESS, None)]
    assert list(drv.eventOrder) == [None] and len(drv.events[None]) == 1


@pytest.mark.parametrize("text, value", [
    ("2023-05-01T12:30:00", datetime.datetime(2023, 5, 1, 12, 30)),
    ("2023-05-01T12:30:00+02:00", datetime.datetime(
        2023, 5, 1, 12, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
    ("12:30:15", datetime.time(12, 30, 15)),
    ("3:12:00:00.5", datetime.datetime(1900, 1, 4, 12, 0, 0, 500000)),
    ("0:00:00:01.000001", datetime.datetime(1900, 1, 1, 0, 0, 1, 1)),
    ("since power-up", "since power-up"),
    ("", ""),
])
def test_rest_time_forms(text, value):
    time = CommDriver._parseRestEvent(rest_event(time=text), None, None, {})[0][5]
    assert time == value and type(time) is type(value)


@pytest.mark.parametrize("text, delta", [
    ("PT1H30M", datetime.timedelta(hours=1, minutes=30)),
    ("P2D", datetime.timedelta(days=2)),
])
def test_rest_duration_counts_from_now(text, delta):
    before = datetime.datetime.now()
    time = CommDriver._parseRestEvent(rest_event(time=text), None, None, {})[0][5]
    assert before + delta <= time <= datetime.datetime.now() + delta


@pytest.mark.parametrize("change, error, message", [
    (lambda e: e.pop("severity"), KeyError, "severity"),
    (lambda e: e.pop("time"), KeyError, "time"),
    (lambda e: e.pop("origin"), KeyError, "origin"),
    (lambda e: e["message"].pop("code"), KeyError, "code"),
    (lambda e: e.update(severity="LOUD"), ValueError, "EventType 'LOUD' not defined"),
    (lambda e: e["message"].update(mode="OFTEN"), ValueError, "EventMode 'OFTEN' not defined"),
    (lambda e: e.update(time="12:3x:00"), ValueError, "Unrecognised ISO 8601 time format"),
    (lambda e: e.update(time="x:12:00:00.5"), ValueError, "invalid literal"),
])
def test_rest_faults_are_raised_before_counting(change, error, message):
    obj = rest_event()
    change(obj)
    counters = {1: 7}
    with pytest.raises(error, match=message):
        CommDriver._parseRestEvent(obj, None, None, counters)
    assert counters == {1: 7}
