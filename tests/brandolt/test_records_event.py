"""The event record IoddEvent: access by position, iteration, the three
comparison rules and the JSON text form."""
import enum

import pytest

from velmora.base.Brandolt import IoddEvent

SEQ = ("Overtemperature", 0x4210, "WARNING", "APPEARED", "DEVICE", 7, "12:30:01.250")


def event(address="192.168.0.5", port=1, description="Temperatur über Grenzwert", **changes):
    fields = dict(zip(("name", "code", "type", "mode", "source", "counter", "time"), SEQ))
    fields.update(changes)
    return IoddEvent(address, port, tuple(fields.values()), description)


def test_tuple_has_six_items_without_time():
    e = event()
    assert tuple(e) == SEQ[:6]
    assert list(e) == list(SEQ[:6])
    assert e.time == e[6] == "12:30:01.250"


@pytest.mark.parametrize("index", [0, 1, 2, 3, 4, 5, 6, -1, -7])
def test_index_within_range(index):
    assert event()[index] == SEQ[index]


@pytest.mark.parametrize("index, error, text", [
    (7, IndexError, "Index out of range, only 0..6 allowed"),
    (100, IndexError, "Index out of range, only 0..6 allowed"),
    (-8, IndexError, None),
    ("a", TypeError, None),
])
def test_index_refused(index, error, text):
    with pytest.raises(error) as info:
        event()[index]
    if text:
        assert str(info.value) == text


def test_short_sequence_fails_from_the_sequence():
    e = IoddEvent("a", 1, ["n", 1], "d")
    assert (e.name, e.code) == ("n", 1)
    with pytest.raises(IndexError):
        e.counter
    with pytest.raises(IndexError):
        tuple(e)


def test_properties():
    e = event()
    assert (e.address, e.port, e.description) == ("192.168.0.5", 1, "Temperatur über Grenzwert")
    assert (e.name, e.code, e.type, e.mode, e.source, e.counter) == SEQ[:6]


class Kind(enum.IntEnum):
    WARNING = 2


@pytest.mark.parametrize("other, kind, same, exact", [
    (event(), True, True, True),
    (event(time="13:00:00.000"), True, True, True),
    (event(counter=8), True, False, False),
    (event(port=2), True, False, False),
    (event(address="10.0.0.1"), True, False, False),
    (event(name="Other name"), True, True, False),
    (event(description="other"), True, True, False),
    (event(code=0x4211), False, False, False),
    (event(source="MASTER"), False, False, False),
    (event(type="ERROR"), False, False, False),
    (event(mode="DISAPPEARED"), False, False, False),
])
def test_comparison_rules(other, kind, same, exact):
    e = event()
    assert e.equalKind(other) is kind
    assert (e == other) is same
    assert (e != other) is (not same)
    assert e.equalExact(other) is exact


def test_enum_member_equals_plain_integer():
    assert event(type=Kind.WARNING) == event(type=2)


def test_not_hashable_and_not_comparable_with_a_number():
    e = event()
    with pytest.raises(TypeError):
        {e}
    with pytest.raises(AttributeError):
        e == 3
    with pytest.raises(AttributeError):
        e.equalKind(3)


def test_repr_json_under_event_key():
    assert repr(event()) == """{
    "Event": {
        "address": "192.168.0.5",
        "port": 1,
        "name": "Overtemperature",
        "description": "Temperatur über Grenzwert",
        "code": 16912,
        "type": "WARNING",
        "mode": "APPEARED",
        "source": "DEVICE",
        "counter": 7,
        "time": "12:30:01.250"
    }
}"""


def test_constructor_takes_exactly_four_arguments():
    with pytest.raises(TypeError):
        IoddEvent("a", 1, SEQ)
    e = IoddEvent(address="a", port=1, event=SEQ, description="d")
    assert e.port == 1


def test_get_type_is_the_class():
    assert IoddEvent._getType() is IoddEvent
