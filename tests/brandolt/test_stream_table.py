"""ProcessDataStreamTable: header parsing, the list views of the rows, and a
dropped table freed with its last reference while its options keep working."""
import copy
import datetime
import weakref

import prettytable
import pytest

from velmora.base.Brandolt import ProcessDataStreamTable

T0 = datetime.datetime(2026, 5, 1, 10, 0, 0, 250000)
T1 = datetime.datetime(2026, 5, 1, 10, 0, 1, 500000)


def table(header, *rows):
    t = ProcessDataStreamTable(header)
    for row in rows:
        t.add_row(list(row))
    return t


def test_is_a_pretty_table():
    t = table(["time", "PD (bytes)"], [T0, b"\x01"])
    assert isinstance(t, prettytable.PrettyTable)
    assert "PD (bytes)" in t.get_string()


def test_record_stream_views():
    t = table(["time", "A (int)", "B (int)"], [T0, 1, 2], [T1, 3, 4])
    assert t.names == ["A", "B"]
    assert t.types == ["int", "int"]
    assert t.headerNames == ["time", "A (int)", "B (int)"]
    assert t.isDict is True and t.isRaw is False
    assert t.datetimes == [T0, T1]
    assert t.times == [datetime.time(10, 0, 0, 250000), datetime.time(10, 0, 1, 500000)]
    assert t.timesStr == ["2026-05-01 10:00:00.250000", "2026-05-01 10:00:01.500000"]
    assert t.values == [{"A": 1, "B": 2}, {"A": 3, "B": 4}]
    assert len(t) == t.count == 2


@pytest.mark.parametrize("header, names, types, isDict, isRaw", [
    (["time", "PD (bytes)"], ["PD"], ["bytes"], False, True),
    (["time", "level (mm)"], ["level"], ["mm"], False, False),
    (["time", "PD (Bytes)"], ["PD"], ["Bytes"], False, False),
    (["time", "temperature (°C)", "valid (bool)"], ["temperature", "valid"], ["°C", "bool"],
     True, False),
    (["time", "a (b) (c)"], ["a (b)"], ["c"], False, False),
    (["time", "x (bytes)", "y (bytes)"], ["x", "y"], ["bytes", "bytes"], True, False),
    (["t", "Sub (1) (uint)"], ["Sub (1)"], ["uint"], False, False),
    (["time", " (int)"], [""], ["int"], False, False),
])
def test_header_parsing(header, names, types, isDict, isRaw):
    t = table(header)
    assert (t.names, t.types, t.isDict, t.isRaw) == (names, types, isDict, isRaw)


def test_names_and_types_are_the_stored_lists():
    t = table(["time", "A (int)"])
    assert t.names is t.names and t.types is t.types


@pytest.mark.parametrize("bad", ["A", "A(int)", "A (int", "A int)"])
def test_header_without_type_raises_value_error_naming_it(bad):
    with pytest.raises(ValueError, match=bad.replace("(", r"\(").replace(")", r"\)")):
        ProcessDataStreamTable(["time", "ok (int)", bad])


def test_time_column_is_not_parsed():
    t = table(["whatever it is", "v (int)"])
    assert t.names == ["v"]


def test_empty_table():
    t = table(["time", "A (int)", "B (int)"])
    assert (t.datetimes, t.times, t.timesStr, t.values) == ([], [], [], [])
    assert len(t) == t.count == 0


def test_single_column_values_and_text_times():
    t = table(["time", "PD (bytes)"], ["10:00:00.000", b"\x01\x02"],
              [datetime.time(10, 0, 1), b"\x03"])
    assert t.values == [b"\x01\x02", b"\x03"]
    assert t.datetimes == t.times == ["10:00:00.000", datetime.time(10, 0, 1)]
    assert t.timesStr == ["10:00:00.000", "10:00:01"]


def test_record_values_pair_up_to_the_shorter_side():
    class Loose(ProcessDataStreamTable):  # rows of uneven length
        rows = property(lambda self: [[T0, 1], [T0, 1, 2, 3]])

    t = Loose(["time", "A (int)", "B (int)"])
    assert t.values == [{"A": 1}, {"A": 1, "B": 2}]


def test_duplicate_names_keep_the_later_column():
    t = table(["time", "A (int)", "A (uint)"], [T0, 1, 2])
    assert t.values == [{"A": 2}]


def test_header_with_time_column_only():
    t = table(["time"])
    assert (t.names, t.types, t.isDict) == ([], [], False)
    with pytest.raises(IndexError):
        t.isRaw
    t.add_row([T0])
    with pytest.raises(IndexError):
        t.values


def test_count_follows_added_rows():
    t = table(["time", "A (int)"])
    for i in range(3):
        t.add_row([T0, i])
    assert len(t) == t.count == 3
    assert t.values == [0, 1, 2]


def test_constructor_argument_name():
    t = ProcessDataStreamTable(fieldNames=["time", "A (int)"])
    assert t.headerNames == ["time", "A (int)"]


# -- freed with the last reference ---------------------------------------------
def with_options(t):
    t.align = "l"
    t.valign = "m"
    t.max_width = 20
    t.min_width = 4
    t.int_format = "03"
    t.float_format = "6.2"
    t.none_format = "-"
    t.custom_format["A (int)"] = lambda field, value: "<%s>" % value
    return t


class Own(ProcessDataStreamTable):
    pass


@pytest.mark.parametrize("make", [
    lambda: table(["time", "A (int)"]),
    lambda: table(["time", "A (int)", "B (float)"], [T0, 1, 2.5], [T1, 3, 4.5]),
    lambda: with_options(table(["time", "A (int)"], [T0, 7])),
    lambda: table(["time", "A (int)"], [T0, 1]).copy(),
    lambda: copy.deepcopy(with_options(table(["time", "A (int)"], [T0, 7]))),
    lambda: Own(["time", "A (int)"]),
], ids=["empty", "rows", "options", "copy", "deep copy with options", "subclass"])
def test_a_dropped_table_is_freed_by_reference_counting(no_collector, make):
    t = make()
    t.get_string()
    ref = weakref.ref(t)
    del t
    assert ref() is None


def test_the_option_dictionaries_still_check_and_follow_each_other():
    t = with_options(table(["time", "A (int)"], [T0, 7]))
    with pytest.raises(ValueError, match="Alignment x is invalid"):
        t.align["A (int)"] = "x"
    with pytest.raises(ValueError):
        t.max_width["A (int)"] = "wide"
    # a custom format replaces the standard ones of its field, and back
    t.int_format["A (int)"] = "05"
    assert "A (int)" not in t.custom_format
    t.custom_format["A (int)"] = lambda field, value: "<%s>" % value
    assert "A (int)" not in t.int_format
    assert "<7>" in t.get_string()


def test_a_copy_has_option_dictionaries_of_its_own():
    t = with_options(table(["time", "A (int)"], [T0, 7]))
    c = t.copy()
    assert type(c) is ProcessDataStreamTable and c.names == ["A"]
    c.int_format["A (int)"] = "05"
    assert "A (int)" not in c.custom_format and "A (int)" in t.custom_format
    with pytest.raises(ValueError, match="Alignment x is invalid"):
        c.align["A (int)"] = "x"
    assert c.get_string() != t.get_string()
