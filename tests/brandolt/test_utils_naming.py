"""Dictionary key renaming and MATLAB field names."""
import re

import pytest

from velmora.base import Brandolt


# --- key renaming -------------------------------------------------------------------

@pytest.mark.parametrize("adict, old, new, expected", [
    ({"a": 1, "b": 2, "c": 3}, ["a", "b"], ["x", "y"], {"x": 1, "y": 2, "c": 3}),
    ({"a": 1}, ["a", "a"], ["x", "y"], {"x": 1}),           # the first position counts
    ({"a": 1, "b": 2}, ("a",), ("b",), {"b": 2}),          # the later entry wins ...
    ({}, ["a"], ["x"], {}),
    ({1: "one"}, [1], ["eins"], {"eins": "one"}),
])
def test_dictRename(adict, old, new, expected):
    before = dict(adict)
    result = Brandolt.dictRename(adict, old, new)
    assert result == expected and list(result) == list(expected)
    assert adict == before


def test_dictRename_collision_keeps_the_earlier_position():
    result = Brandolt.dictRename({"a": 1, "z": 0, "b": 2}, ["a"], ["b"])
    assert list(result.items()) == [("b", 2), ("z", 0)]


@pytest.mark.parametrize("old, new, error", [
    (["x", "a"], ["y"], IndexError),  # new too short for the position found
    (None, [], AttributeError),       # old without an index operation
])
def test_dictRename_errors(old, new, error):
    with pytest.raises(error):
        Brandolt.dictRename({"a": 1}, old, new)


@pytest.mark.parametrize("key, expected", [
    ("abcdEfgHij", "Abcd Efg Hij"),
    ("productName", "Product Name"),
    ("a", "A"),
    ("getABCValue", "Get AB CValue"),
    ("serialNumber2", "Serial Number2"),
    ("\u00fcberDruck", "\u00dcber Druck"),
    ("a\nB", "A\nB"),  # a line feed is not paired with the capital after it
])
def test_dictRenameCapitals(key, expected):
    value = object()
    assert Brandolt.dictRenameCapitals({key: value}) == {expected: value}


def test_dictRenameCapitals_keeps_order_and_values():
    inner = {"x": 1}
    result = Brandolt.dictRenameCapitals({"zuLast": inner, "anFirst": 2, "aB": 3})
    # the first character is only capitalised, never split off
    assert list(result) == ["Zu Last", "An First", "AB"] and result["Zu Last"] is inner
    assert Brandolt.dictRenameCapitals({}) == {}


@pytest.mark.parametrize("key, error", [("", IndexError), (5, TypeError)])
def test_dictRenameCapitals_bad_keys(key, error):
    with pytest.raises(error):
        Brandolt.dictRenameCapitals({key: 1})


@pytest.mark.parametrize("key, old, new, strip, expected", [
    ("a-b-c", "-", "_", None, "a_b_c"),
    (" a b", " ", "_", " ", "a_b"),      # strip comes before the replacement
    (" a b", " ", "_", None, "_a_b"),
    (" a b", " ", "_", "", "_a_b"),
    ("--x--", "x", "y", "-", "y"),
    ("aaa", "aa", "b", None, "ba"),      # left to right, without overlap
])
def test_dictReplace(key, old, new, strip, expected):
    assert Brandolt.dictReplace({key: 1}, old, new, strip) == {expected: 1}


def test_dictionary_functions_pass_host_errors_on():
    for call in (lambda: Brandolt.dictRename(None, [], []),
                 lambda: Brandolt.dictReplace(None, "a", "b"),
                 lambda: Brandolt.dictRenameCapitals(None),
                 lambda: Brandolt._dictMatlabReplace(None)):
        with pytest.raises(AttributeError):
            call()


# --- MATLAB naming --------------------------------------------------------------------

@pytest.mark.parametrize("naming, expected", [
    ("matlab", True), ("MATLAB", True), ("original", False), ("Original", False),
])
def test_isMatlabNaming(numpy_state, naming, expected):
    assert Brandolt.isMatlabNaming(naming) is expected


@pytest.mark.parametrize("naming", ["matlab ", "", "python"])
def test_isMatlabNaming_rejects_other_namings(numpy_state, naming):
    with pytest.raises(Brandolt.QuenlixException) as info:
        Brandolt.isMatlabNaming(naming)
    assert info.value.message == "Invalid record field naming: " + naming
    assert info.value.code == -1


@pytest.mark.parametrize("naming", [1, None, b"matlab"], ids=repr)
def test_isMatlabNaming_refuses_a_naming_that_is_no_text(naming):
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Invalid record field naming: %s$" % re.escape(str(naming))):
        Brandolt.isMatlabNaming(naming)


@pytest.mark.parametrize("name, expected", [
    ("Gr\u00f6\u00dfe", "Groesse"),
    ("\u00dcbertemperatur", "Uebertemperatur"),
    ("\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df\u00e9\u00e8\u00e1\u00e0", "aeoeueAeOeUesseeaa"),
    ("Se\u00f1al", "Se\u00f1al"),
    ("", ""),
])
def test_convertToAscii(name, expected):
    assert Brandolt._convertToAscii(name) == expected


def test_convertToAscii_needs_text():
    with pytest.raises((TypeError, AttributeError)):
        Brandolt._convertToAscii(5)


@pytest.mark.parametrize("name, kwargs, expected", [
    ("Temperature (\u00b0C)", {}, "Temperature_C"),
    ("Gr\u00f6\u00dfe", {}, "Groesse"),
    ("\u00c4rger \u00fcber", {}, "Aerger_ueber"),
    ("a\\b", {}, "a_b"),
    ("a.b", {}, "a_b"),
    ("a.b", {"dot": True}, "a.b"),
    ("1", {}, "subIdx_1"),
    ("1", {"index": True}, "index_1"),
    ("01", {}, "subIdx_01"),
    ("1abc", {}, "1abc"),
    (1.5, {}, "1_5"),
    (7, {}, "subIdx_7"),
    ((3, 1), {}, "index_3_1"),
    (("a", 1), {}, "a_1"),            # a pair starting with text is converted as a whole
    ((1, 2, 3), {}, "1_2_3"),
    ("%", {}, ""),
    ("", {}, ""),
    ("__x__", {}, "x"),
    ("a - b", {}, "a_b"),
    ("Se\u00f1al", {}, "Se_al"),
    ("Valid_Name1", {"subIdx": 4}, "Valid_Name1"),
])
def test_convertMatlabFieldName(numpy_state, name, kwargs, expected):
    assert Brandolt._convertMatlabFieldName(name, **kwargs) == expected


def test_dictMatlabReplace_converts_every_level(numpy_state):
    inner = {"c d": {"1": "deep"}}
    items = [{"x y": 1}]
    given = {"a b": inner, "Gr\u00f6\u00dfe": items, "2": 0}
    result = Brandolt._dictMatlabReplace(given)
    assert result == {"a_b": {"c_d": {"subIdx_1": "deep"}}, "Groesse": [{"x y": 1}], "subIdx_2": 0}
    assert result["a_b"] is not inner and inner == {"c d": {"1": "deep"}}  # new dicts, input kept
    assert result["Groesse"] is items                                    # lists are not looked into
    assert Brandolt._dictMatlabReplace({"1": {"2.5": 0}}, index=True, dot=True) == {
        "index_1": {"2.5": 0}}
