"""A statistics argument is converted where it enters, in every family: a
statistics record (the port's view, or any object holding the figures an
exchange feeds) or a false value for none. A value that is neither (a
time-out slipped into its place, a text, a single ``Stat`` given for the
view) is refused by name before anything is sent, instead of failing on
the record only once the request went out."""

import math

import pytest

from conformance.table import rows
from fakes.statistics import record
from velmora.base import Brandolt

REFUSED = r"^stat .* is not a statistics record"

# Wrong statistics arguments, each in a place a caller may slip it into.
WRONG = {
    "time-out in stat's place": lambda m, port: m.read(port, 16, 0, 5),
    "text by keyword": lambda m, port: m.read(port, 16, stat="x"),
    "a Stat for the view": lambda m, port: m.read(port, 16, 0, Brandolt.StatMs()),
    "process data in, a number": lambda m, port: m.readProcessData(port, 5),
    "process data in, True": lambda m, port: m.readProcessData(port, True),
    "write, a float": lambda m, port: m.write(port, 0x18, 0, b"x", 1.5),
}


@pytest.mark.parametrize("call", WRONG.values(), ids=WRONG.keys())
def test_a_wrong_statistics_argument_is_refused_by_name_before_anything_is_sent(
        row, subject, call):
    before = row.sent(subject)
    with pytest.raises(TypeError, match=REFUSED):
        call(subject.master, subject.port)
    assert row.sent(subject) == before


def test_a_record_or_a_false_value_is_taken(row, subject):
    """The port's view, a stand-in holding the figure an exchange feeds,
    and the false values that stand for none are each taken."""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    for stat in (m._getStat(port), record(), None, 0, False, ""):
        assert m.read(port, index, 0, stat) == data


@pytest.mark.parametrize("stat", [-1, "1", math.nan], ids=["-1", "text", "NaN"])
@pytest.mark.parametrize("row", [r for r in rows() if r.name.startswith("ifm")], ids=repr,
                         indirect=True)
def test_ifm_read_event_takes_stat_second_and_refuses_a_number_there(row, subject, stat):
    """ifm's readEvent has stat where the other families take the
    time-out: a time-out given there is named as a wrong stat, and nothing
    is asked of the master."""
    before = row.sent(subject)
    with pytest.raises(TypeError, match=REFUSED):
        subject.master.readEvent(subject.port, stat)
    assert row.sent(subject) == before


def test_a_record_that_stopped_being_one_is_refused_in_the_next_call(row, subject):
    """A record taken by a call is taken as it is by the layers that call
    hands it to, for that call only: once the call has ended, the same
    object is asked again, and refused when it no longer holds the
    figures."""
    m, port = subject.master, subject.port
    index, data = row.RW
    m.write(port, index, 0, data, None)
    stat = record()
    assert m.read(port, index, 0, stat) == data
    del stat.receiveDuration, stat.sendReceiveDuration, stat.receiveRepeats, stat.sendRepeats
    before = row.sent(subject)
    with pytest.raises(TypeError, match=REFUSED):
        m.read(port, index, 0, stat)
    assert row.sent(subject) == before
