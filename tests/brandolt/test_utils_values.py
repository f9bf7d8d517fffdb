"""Value and list utilities: hex text, list tests, dict depth, MATLAB
argument conversion, line search and the M-sequence capability decoder."""
import array
import math

import numpy
import pytest

from velmora.base import Brandolt


# --- hexadecimal text -------------------------------------------------------

@pytest.mark.parametrize("arr, kwargs, expected", [
    (b"", {}, "0x"),
    (b"\x01\xab", {}, "0x01AB"),
    (b"\x00\xff", {"pre": ""}, "00FF"),
    (bytearray(b"\x0a"), {"pre": "#"}, "#0A"),
    ([1, 300], {}, "0x0112C"),
    ([-1, -10, -255, True, False], {}, "0x-1-A-FF0100"),
    ([2**70], {}, "0x400000000000000000"),
    (array.array("B", [0xde, 0xad]), {}, "0xDEAD"),
    (memoryview(b"\x7f"), {}, "0x7F"),
    ((x for x in (1, 2)), {}, "0x0102"),
])
def test_toHex(arr, kwargs, expected):
    assert Brandolt.toHex(arr, **kwargs) == expected


@pytest.mark.parametrize("arr, delim, expected", [
    (b"\xab\xcd\xef", "", "ABCDEF"),
    (b"\xab\xcd\xef", ".", "AB.CD.EF"),
    (b"\x0a\x0b", ":", "0A:0B"),
    ([], ":", ""),
    (b"\x01", ":", "01"),
    (b"\x01\x02", " \u00b7 ", "01 \u00b7 02"),
    ([15, 256], "-", "0F-100"),
])
def test_toHexDelim(arr, delim, expected):
    assert Brandolt.toHexDelim(arr, delim) == expected


class Weird(int):
    """An int whose own format is used, with text outside ASCII and a lone
    surrogate."""

    def __format__(self, spec):
        return "<\u00e9\ud800%d>" % int(self)


class Shrinker(int):
    """Empties the list holding it while it is formatted."""

    target = []

    def __format__(self, spec):
        self.target.clear()
        return "S"


@pytest.mark.parametrize("arr, delim", [
    ((1, 255, 256, -16, 2**30 - 1, 2**30, -2**30, 2**63 - 1, -2**63, 2**64), ":"),
    ([0, Weird(7), 300, True], "."),
    ([Weird(1), Weird(2)], ""),
    (list(range(0, 5000, 7)), " "),
    ([1, 2, 3], "\u00b7\U0001f600"),
    ([1, 2], "\ud800"),            # a lone surrogate as the delimiter
    (b"\x01\x02", "\udfff-"),
    (range(250, 260), "-"),
])
def test_hex_text_matches_pythons_format_and_join(arr, delim):
    expected = delim.join(format(x, "02X") for x in arr)
    assert Brandolt.toHexDelim(arr, delim) == expected
    assert Brandolt.toHex(arr, delim) == delim + "".join(format(x, "02X") for x in arr)


def test_hex_text_survives_a_list_changed_while_formatting():
    arr = [1, Shrinker(2), 3, 4]
    Shrinker.target = arr
    assert Brandolt.toHexDelim(arr, ".") == "01.S"  # stops where the list now ends


def test_toHexDelim_other_delimiters_use_their_own_join():
    with pytest.raises(TypeError):
        Brandolt.toHexDelim([1, 2], b".")


@pytest.mark.parametrize("arr, error", [
    (5, TypeError),          # an integer is not iterable
    ("ab", ValueError),      # a character has no hex format
    ([1, 2.5], ValueError),  # neither has a float
])
@pytest.mark.parametrize("func", ["toHex", "toHexDelim"])
def test_hex_of_unformattable_values_fails(func, arr, error):
    with pytest.raises(error):
        getattr(Brandolt, func)(arr)


def test_toHex_prefix_must_be_text():
    with pytest.raises(TypeError):
        Brandolt.toHex(b"\x01", b"0x")


# --- small value helpers ------------------------------------------------------

@pytest.mark.parametrize("obj", [0, "", False, [], "x"])
def test_undefIfNone_returns_other_values_unchanged(obj):
    assert Brandolt.undefIfNone(obj) is obj
    assert Brandolt.undefIfNone(None) == "undefined"


def test_equals_follows_python_comparison():
    assert Brandolt.equals(1, 1.0) is True
    assert Brandolt.notequals("a", "a") is False
    assert Brandolt.notequals(1, 2) is True
    eq = Brandolt.equals(numpy.array([1, 2]), numpy.array([1, 3]))
    assert eq.tolist() == [True, False]  # returned as the comparison returns it


@pytest.mark.parametrize("d, depth", [
    ({}, 1),
    ({"a": 1}, 1),
    ({"a": {}}, 2),
    ({"a": {"b": 1}}, 2),
    ({"a": {}, "b": {"c": {}}}, 3),
    ({"a": [{"b": {}}]}, 1),
    ([{"a": 1}], 0),
    (5, 0),
    (None, 0),
])
def test_dict_depth(d, depth):
    assert Brandolt.dict_depth(d) == depth


def test_dict_depth_of_a_self_referencing_dict_raises_recursion_error():
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        Brandolt.dict_depth(d)


# --- list tests -----------------------------------------------------------------

class MyList(list):
    pass


# (object, is_list with numpy, is_list without numpy)
LIST_CASES = [
    ([], True, True),
    ((), True, True),
    (MyList([1]), True, True),
    (range(3), True, True),
    ({1}, True, True),
    (array.array("i", [1]), True, True),
    (memoryview(b"ab"), True, True),
    (numpy.array([1, 2]), True, None),
    (frozenset({1}), False, None),
    ("abc", False, None),
    (b"abc", False, None),
    (5, False, None),
    ({"a": 1}, False, None),
    ((x for x in ()), False, None),
    (None, False, None),
]


@pytest.mark.parametrize("obj, with_np, without_np", LIST_CASES)
def test_is_list(numpy_state, obj, with_np, without_np):
    expected = with_np if numpy_state == "numpy" else without_np
    assert Brandolt.is_list(obj) is expected


@pytest.mark.parametrize("obj, with_np, without_np", [
    (None, True, True),
    ([1], True, True),
    (5, False, None),
    (numpy.zeros(2), True, None),
])
def test_is_list_none(numpy_state, obj, with_np, without_np):
    expected = with_np if numpy_state == "numpy" else without_np
    assert Brandolt.is_list_none(obj) is expected


@pytest.mark.parametrize("obj, ints, strs", [
    ([], True, True),
    ((), True, True),
    ([1, 2.5, True], True, False),
    ([1, "a"], False, False),
    (["a", "b"], False, True),
    ((1, 2), True, False),
    ({1.5}, True, False),
    (range(3), True, False),
    ([[1]], False, False),
    ([None], False, False),
    (None, False, False),
    (5, False, False),
    ("ab", False, False),
    (b"ab", False, False),
])
def test_is_int_list_and_is_str_list(numpy_state, obj, ints, strs):
    assert Brandolt.is_int_list(obj) is ints
    assert Brandolt.is_str_list(obj) is strs


def test_list_tests_of_numpy_arrays_depend_on_numpy(numpy_state):
    arr = numpy.array([1.5, 2.5])  # float64 elements are floats
    assert Brandolt.is_int_list(arr) is (numpy_state == "numpy")


# --- MATLAB argument conversion ---------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((1.0, 2.7, "text"), (1, 2, "text")),
    ([1.0], (1,)),
    ((-2.9,), (-2,)),
    ((1, True, "a", None), (1, True, "a", None)),
    ([], ()),
    ((array.array("d", [1.5, 2.0]),), ([1, 2],)),
    (([[1.5]],), ([[1.5]],)),  # only one level is converted
    (((1.5, 2),), ((1, 2),)),  # a nested tuple comes back converted
])
def test_matlabConvert(numpy_state, args, expected):
    result = Brandolt.matlabConvert(args)
    assert type(result) is tuple
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


def test_matlabConvert_changes_nested_lists_in_place_and_keeps_tuples():
    inner = [1.5, 2]
    args = (inner,)
    result = Brandolt.matlabConvert(args)
    assert result[0] is inner and inner == [1, 2]
    untouched = (1, "a")
    assert Brandolt.matlabConvert(untouched) is untouched
    nested = (1.5, 2.5)
    outer = (nested,)
    Brandolt.matlabConvert(outer)
    assert outer == ((1.5, 2.5),)  # tuples given are never changed


def test_matlabConvert_numpy_array_is_converted_in_place():
    arr = numpy.array([1.7, 2.2])
    result = Brandolt.matlabConvert((arr,))
    assert result[0] is arr and arr.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("args, error", [
    (5, TypeError),
    ((math.inf,), OverflowError),
    ((math.nan,), ValueError),
    (({1.5},), TypeError),
])
def test_matlabConvert_errors(args, error):
    with pytest.raises(error):
        Brandolt.matlabConvert(args)


# --- line search ------------------------------------------------------------------

def page(n=16, **lines):
    out = [f"filler {i}" for i in range(n)]
    for k, v in lines.items():
        out[int(k[1:])] = v
    return out


@pytest.mark.parametrize("lines, args, expected", [
    # name on line 10, prefix on 12, suffix on 13: the value spans two lines
    (page(l10="<td>Serial</td>", l12="<b> AB", l13="12 </b>"),
     ("Serial", 1, "<b>", "</b>", 3), "AB12"),
    (page(l10="<td>Serial</td>", l12="<b> AB", l13="12 </b>"),
     ("Serial", 1, "<b>", "</b>", 1), None),
    # addLines 0: the name line itself is the first candidate
    (page(l3="Serial: <v> 42 </v>"), ("Serial", 0, "<v>", "</v>"), "42"),
    # the first name line wins over a later one
    (page(l2="Name", l3="[a]", l8="Name", l9="[b]"), ("Name", 1, "[", "]"), "a"),
    # a name line without a value goes on to the next name line
    (page(l2="Name", l8="Name", l9="[b]"), ("Name", 1, "[", "]"), "b"),
    (page(l2="Name"), ("Name", 1, "[", "]"), None),
    # the search is case-sensitive
    (page(l2="name", l3="[a]"), ("Name", 1, "[", "]"), None),
    ([], ("Name", 1, "[", "]"), None),
])
def test_find_line_data(lines, args, expected):
    assert Brandolt.find_line_data(lines, *args) == expected


@pytest.mark.parametrize("lines, add_lines", [
    (["x", "x", "Name", "no value"], 1),      # candidates run past the end
    (["x", "Name", "<b> open"], 1),           # the suffix search runs past the end
    (["Name <b> open"], 0),
    (["Name"], 5),
])
def test_find_line_data_past_the_end_returns_none(lines, add_lines):
    assert Brandolt.find_line_data(lines, "Name", add_lines, "<b>", "</b>") is None


def test_find_line_data_non_text_fails():
    with pytest.raises(TypeError):
        Brandolt.find_line_data(["Name", 5], "Name", 1, "[", "]")


# --- M-sequence capability ---------------------------------------------------------

def op(type_, n):
    return {"type": type_, "IsduByteLength": n}


PRE = {
    0: {"type": "TYPE_0", "IsduByteLength": 1, "MinRecoveryBitTime": 100},
    1: {"type": "TYPE_1_2", "IsduByteLength": 2, "MinRecoveryBitTime": 100},
    2: {"type": "TYPE_1_V", "IsduByteLength": 8, "MinRecoveryBitTime": 210},
    3: {"type": "TYPE_1_V", "IsduByteLength": 32, "MinRecoveryBitTime": 550},
}


@pytest.mark.parametrize("cap, pd_in, pd_out, isdu, operate, pre", [
    (0x01, 1, 0, True, op("TYPE_2_1", 1), 0),
    (0x31, 4, 0, True, op("TYPE_1_1/1_2", 2), 3),
    (0x20, 1, 1, False, op("TYPE_2_5", 1), 2),
    (0x10, 0, 3, False, op("TYPE_1_1/1_2", 2), 1),
    (0x00, 3, 0, False, op("TYPE_1_1/1_2", 2), 0),
    (0x00, 2, 0, False, op("TYPE_2_2", 1), 0),
    (0x00, 0, 1, False, op("TYPE_2_3", 1), 0),
    (0x00, 0, 2, False, op("TYPE_2_4", 1), 0),
    (0x00, 2, 1, False, op("TYPE_2_6", 1), 0),
    (0x00, 1, 2, False, op("TYPE_2_6", 1), 0),
    (0x00, 2, 2, False, op("TYPE_2_7", 1), 0),
    (0xC1, 1, 0, True, op("TYPE_2_1", 1), 0),  # bits 7-6 change nothing
    (0x00, -7, 1, False, op("TYPE_2_-4", 1), 0),  # lengths are not checked
    # no process data: the OPERATE code of bits 3-1 decides
    (0b0000_0000, 0, 0, False, op("TYPE_0", 1), 0),
    (0b0000_0011, 0, 0, True, op("TYPE_1_2", 2), 0),
    (0b0000_1100, 0, 0, False, op(None, 8), 0),
    (0b0011_1110, 0, 0, False, op(None, 32), 3),
    (0b0000_0100, 0, 0, False, op(None, 0), 0),  # reserved code
])
def test_parseMseqCapability(numpy_state, cap, pd_in, pd_out, isdu, operate, pre):
    result = Brandolt.parseMseqCapability(cap, pd_in, pd_out)
    assert result == {"IsduSupport": isdu, "Operate": operate, "Preoperate": PRE[pre]}
    assert list(result) == ["IsduSupport", "Operate", "Preoperate"]
    assert list(result["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]


def traced_growth(work):
    """The memory that ``work()`` leaves allocated, by tracemalloc: the
    traced memory after it less the traced memory before it. Tracing started
    here is stopped after; tracing that was on already (``python -X
    tracemalloc``, or another's) stays on."""
    import gc
    import tracemalloc

    gc.collect()
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        work()
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        if started:
            tracemalloc.stop()
    return after - before


@pytest.fixture(params=["untraced", "traced since before"])
def tracing(request):
    """tracemalloc as the test finds it: off, or on since before the test
    with memory traced already, as under ``python -X tracemalloc``; then it
    is still on after the test."""
    import tracemalloc

    if request.param == "untraced" or tracemalloc.is_tracing():
        yield
        return
    tracemalloc.start()
    try:
        traced_already = bytearray(1_000_000)
        yield
        assert tracemalloc.is_tracing()
        del traced_already
    finally:
        tracemalloc.stop()


def test_parseMseqCapability_keeps_nothing_of_unchecked_lengths(tracing):
    # The type names of lengths outside 0 to 2 octets are any number: made
    # for each result, none kept after it.
    def decode_many(lengths):
        for n in lengths:
            assert Brandolt.parseMseqCapability(0, n, 1)["Operate"]["type"] == "TYPE_2_%d" % (n + 3)

    decode_many(range(-10, 0))  # whatever a first run sets up
    assert traced_growth(lambda: decode_many(range(-2010, -10))) < 20_000


def test_parseMseqCapability_takes_exactly_three_integers():
    with pytest.raises(TypeError):
        Brandolt.parseMseqCapability(1, 1)
    with pytest.raises(TypeError):
        Brandolt.parseMseqCapability(1.0, 1, 0)
