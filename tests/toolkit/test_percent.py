"""The toolkit's %-formatting gives exactly Python's text, type and errors.

Plain "%s" formats take a direct path in C++; everything else goes to
Python's own formatter. The Logger formats every printed message with it, so
each case is checked through a Logger against `fmt % args` computed here.
"""

import pytest

from velmora.base import Brandolt


class Loud:
    def __str__(self):
        return "lo\u00fcd"


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class MyStr(str):
    def __str__(self):
        return "overridden"


class MyInt(int):
    def __str__(self):
        return "my-int"


CASES = [
    ("%s", ("x",)),
    ("%s: %s", (1, "a")),
    ("%s %s %s", (-(2**63), 2**63 - 1, 2**64)),
    ("%s/%s", (True, None)),
    ("100%% %s", (5,)),
    ("%s%%", ("a",)),
    ("%%", ()),
    ("plain", ()),
    ("\u00e4%s\u00f6", ("\U0001f600",)),
    ("%s", ("\u0101\u0102",)),
    ("wide \U0001f600 %s", ("ascii",)),
    ("%s", (Loud(),)),
    ("%s", (MyStr("base"),)),
    ("%s", (MyInt(7),)),
    ("%s", ((1, 2),)),
    ("%s and %d", ("x", 3)),
    ("%r %s", ("q", "q")),
    ("%.4f %s", (1.23456789, 2.5)),
    ("%5s|%-3s|", ("ab", "c")),
    ("%s " * 9, tuple(range(9))),
    ("%s", ([1, "\u00e9"],)),
]


@pytest.mark.parametrize("fmt, args", CASES)
def test_logger_formats_like_python(capsys, fmt, args):
    logger = Brandolt.Logger(3)
    logger._printDate = False
    logger.info(fmt, *args)
    assert capsys.readouterr().out == "[] INFO: " + (fmt % args) + "\n"


@pytest.mark.parametrize(
    "fmt, args",
    [
        ("%s %s", ("one",)),
        ("%s", ("a", "b")),
        ("%s", (BadStr(),)),
        ("%", ()),
        ("%s %", ("a",)),
        ("%d", ("text",)),
    ],
)
def test_logger_format_errors_are_pythons(capsys, fmt, args):
    with pytest.raises(Exception) as expected:
        fmt % args
    logger = Brandolt.Logger(3)
    with pytest.raises(type(expected.value)) as got:
        logger.info(fmt, *args)
    assert str(got.value) == str(expected.value)
    assert capsys.readouterr().out == ""
