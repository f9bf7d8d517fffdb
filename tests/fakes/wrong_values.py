"""Values a parameter must refuse, by its role (``fakes.surface.KINDS`` for
a parameter that declares its converter, ``fakes.surface.ROLES`` by name
for one that does not).

``WRONG`` maps a role to its ``Wrong`` values. A value may depend on where
it is given (``Place``: the receiver, the member, the parameter): the first
port a master lacks is made from the receiver's ``numPorts``. A factory
answers ``SKIP`` where the value is not wrong there (None where None is the
parameter's default, a negative port where the member's text says it counts
from the end).

``EXPECTED`` says, by a declared converter's role and a value's label, the
error its converter raises for that value (or which part of the operation
refuses it: the converter before the body runs, or the body after it, such
as the master's check of its ports): ``expected(case)`` finds it, and the
sweep's judge holds the call to that error, whatever the member's text
says.

``TAKEN`` is the one table of wrong values that are taken on purpose, each
with its reason; ``taken_on_purpose(case)`` finds its entry. A parameter
whose converter takes any object ("as given") takes them by declaration,
with the declared reason; one whose converter refuses a value refuses it
whatever TAKEN says of the member.

A role whose values are taken by design (a truth value, a caller's object
handed on) has no entry in ``WRONG``; ``ANY_OBJECT`` says why, role by
role, so that a role cannot lose its values unnoticed.

Another table of values (the hostile kinds of a caller's object) plugs into
the sweep in the same shape: ``{role: [Wrong, ...]}`` handed to
``fakes.sweep.plan(tables=...)``.
"""

import math
import re


class _Skip:
    def __repr__(self):
        return "SKIP"


SKIP = _Skip()


class Place:
    """Where a value is given: ``receiver`` (None for a module function, a
    static member or a constructor), ``member`` (``fakes.surface.Member``),
    ``param`` (its ``inspect.Parameter``) and the group's ``context``."""

    def __init__(self, receiver, member, param, context):
        self.receiver, self.member, self.param, self.context = receiver, member, param, context

    @property
    def num_ports(self):
        """The receiver's number of ports (its master's for a device
        driver), None where it has none."""
        for obj in (self.receiver, getattr(self.receiver, "master", None),
                    self.context.get("master")):
            n = getattr(obj, "numPorts", None)
            if isinstance(n, int) and not isinstance(n, bool):
                return n
        return None

    def doc_says(self, pattern):
        return re.search(pattern, self.member.doc, re.IGNORECASE) is not None


class Wrong:
    """One wrong value: ``label`` names it in reports, ``kind`` says what is
    wrong with it (the words of ``fakes.surface.KIND_WORDS``), ``value`` is
    the value or a function of the ``Place`` answering it (or SKIP)."""

    def __init__(self, label, value, kind):
        self.label, self._value, self.kind = label, value, kind

    def make(self, place):
        value = self._value(place) if callable(self._value) else self._value
        default = place.param.default
        if value is not SKIP and default is not place.param.empty and _same(value, default):
            return SKIP
        if value is None and none_means_something(place):
            return SKIP
        return value

    def __repr__(self):
        return self.label


def none_means_something(place):
    """Whether None is a value the parameter takes: its declared converter
    says so (``Declared.takes_none``); for a parameter that declares none,
    the member's text gives it a meaning ("port None", "None for every
    port", "None keeps ..."). None is no wrong value there."""
    from fakes import surface

    made = surface.declared(place.member, place.param.name)
    if made is not None:
        return made.takes_none
    name = re.escape(place.param.name)
    return place.doc_says(r"\b%s None\b|\(%s None|None (stands )?for (all|every|no)\b|"
                          r"\bNone (leaves|keeps)\b|\bNone: (all|every|of every)\b|"
                          r"\bwithout a %s\b|%s:? None\b|\b%s is None\b|\bwhen %s is None\b"
                          % (name, name, name, name, name, name))


def _same(a, b):
    if a is b:
        return True
    try:
        return type(a) is type(b) and bool(a == b)
    except Exception:
        return False


def recursive_list():
    """A list that holds itself (after port 0, which every master has)."""
    items = [0]
    items.append(items)
    return items


def _stat():
    from velmora.base import Brandolt

    return Brandolt.StatMs()


def first_port_lacking(place):
    n = place.num_ports
    return SKIP if n is None else n


def port_before_first(place):
    """-(numPorts + 1): beyond the ports even counted from the end."""
    n = place.num_ports
    return SKIP if n is None else -n - 1


def negative_port(place):
    # a port that its text (or its converter's) says counts from the end is
    # no wrong value there
    made = _declared(place)
    if place.doc_says(r"from the end") or (made is not None and "from the end" in made.text):
        return SKIP
    return -1


def port_list_lacking(place):
    n = place.num_ports
    return SKIP if n is None else [0, n]


INTEGER_KINDS = [Wrong("None", None, "no integer"), Wrong("text", "x", "no integer"),
                 Wrong("float", 1.5, "no integer")]


def _declared(place):
    from fakes import surface

    return surface.declared(place.member, place.param.name)


def declared_port(place):
    """The first port lacking, where a declared octet names a port (its
    converter takes 0 to 255; the master's ports are the body's)."""
    made = _declared(place)
    if made is None or made.what != "port":
        return SKIP
    return first_port_lacking(place)


def below_range(place):
    made = _declared(place)
    return SKIP if made is None or made.range is None else made.range[0] - 1


def above_range(place):
    made = _declared(place)
    return SKIP if made is None or made.range is None else made.range[1] + 1


# A port outside the master's ports, each way it can be.
PORT_OUTSIDE = [
    Wrong("first port lacking", first_port_lacking, "beyond"),
    Wrong("-(ports + 1)", port_before_first, "beyond"),
    Wrong("-1", negative_port, "negative"),
    Wrong("2**64", 2**64, "beyond"),
]

def _known_ports(factory):
    """A port outside the receiver's ports, where it knows them: a master
    that does not know its ports yet (numPorts 0) takes any port's number
    where it enters, and refuses the call by its state."""
    def made(place):
        return factory(place) if place.num_ports else SKIP
    return made


def first_pin_lacking(place):
    """numPorts * 2: past the DIO pins filed under numPorts + port."""
    return 2 * place.num_ports


# A port outside the ports of the receiver, which the port's converter
# checks against it (the master's own ports, a port or its pin).
MASTER_PORT_OUTSIDE = [
    Wrong("first port lacking", _known_ports(first_port_lacking), "beyond"),
    Wrong("-(ports + 1)", _known_ports(port_before_first), "beyond"),
    Wrong("-1", _known_ports(negative_port), "negative"),
    Wrong("2**64", _known_ports(lambda place: 2**64), "beyond"),
]
MASTER_PIN_OUTSIDE = [
    Wrong("first pin lacking", _known_ports(first_pin_lacking), "beyond"),
    Wrong("-1", _known_ports(negative_port), "negative"),
    Wrong("2**64", _known_ports(lambda place: 2**64), "beyond"),
]

# A port selection (a port or a list of ports) that is no selection.
PORT_SELECTION_WRONG = [
    Wrong("text", "x", "no integer"), Wrong("float", 1.5, "no integer"),
    Wrong("first port lacking", first_port_lacking, "beyond"),
    Wrong("list with a port lacking", port_list_lacking, "beyond"),
    Wrong("list with text", [0, "x"], "no integer"),
    Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
]
# The same, where the selection's converter checks it against the receiver.
MASTER_PORTS_WRONG = [
    Wrong("text", "x", "no integer"), Wrong("float", 1.5, "no integer"),
    Wrong("first port lacking", _known_ports(first_port_lacking), "beyond"),
    Wrong("list with a port lacking", _known_ports(port_list_lacking), "beyond"),
    Wrong("list with text", [0, "x"], "no integer"),
    Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
]

# A duration in seconds that is no duration, or none a wait can keep.
SECONDS_WRONG = [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
                 Wrong("-1", -1, "negative"), Wrong("NaN", math.nan, "not finite"),
                 Wrong("infinity", math.inf, "not finite"), Wrong("1e30", 1e30, "too large")]

# Octets given as something that holds no octets, or octets beyond 255.
OCTETS_WRONG = [Wrong("None", None, "no octets"), Wrong("text", "text", "no octets"),
                Wrong("float", 1.5, "no octets"), Wrong("list with 256", [256], "too large"),
                Wrong("list with text", ["x"], "no octets"),
                # integers, but in no order of octets (bytes() would take
                # a dict's keys, a set's members in the order of their hashes)
                Wrong("dict", {1: 2}, "no octets"), Wrong("set", {1, 2}, "no octets")]

# Values that are no text, where an address or name is wanted.
NOT_TEXT = [Wrong("None", None, "not text"), Wrong("int", 5, "not text"),
            Wrong("list", ["a"], "not text")]

WRONG = {
    "port": INTEGER_KINDS + [
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ] + PORT_OUTSIDE,
    "ports": PORT_SELECTION_WRONG,
    "master ports": MASTER_PORTS_WRONG,
    "master integer ports": MASTER_PORTS_WRONG,
    "port list": [
        Wrong("a port", 0, "no sequence"),
        Wrong("list with a port lacking", port_list_lacking, "beyond"),
        Wrong("list with text", [0, "x"], "no integer"),
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ],
    "index": INTEGER_KINDS + [Wrong("-1", -1, "negative"), Wrong("65536", 65536, "beyond"),
                              Wrong("2**64", 2**64, "beyond")],
    "subindex": INTEGER_KINDS + [Wrong("-1", -1, "negative"), Wrong("256", 256, "beyond")],
    "indexes": [Wrong("text", "x", "no integer"), Wrong("list with 65536", [65536], "beyond"),
                Wrong("list with None", [None], "no integer")],
    "id": [Wrong("text", "x", "no integer"), Wrong("-1", -1, "negative"),
           Wrong("2**32", 2**32, "too large")],
    "code": [Wrong("text", "x", "no integer"), Wrong("float", 1.5, "no integer"),
             Wrong("-1", -1, "negative"), Wrong("2**64", 2**64, "too large")],
    "seconds": SECONDS_WRONG,
    "milliseconds": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
                     Wrong("-1", -1, "negative"), Wrong("NaN", math.nan, "not finite"),
                     Wrong("infinity", math.inf, "not finite")],
    "count": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
              Wrong("-1", -1, "negative"), Wrong("NaN", math.nan, "not finite")],
    "pd length": [Wrong("text", "x", "text"), Wrong("-1", -1, "negative"),
                  Wrong("10**6", 10**6, "too large")],
    "level": [Wrong("None", None, "no integer"), Wrong("text", "x", "no integer")],
    "number": [Wrong("None", None, "no number"), Wrong("text", "x", "text")],
    "octets": OCTETS_WRONG,
    "sio output": [Wrong("None", None, "no octets"), Wrong("-1", -1, "negative"),
                   Wrong("256", 256, "too large"), Wrong("float", 1.5, "no octets")],
    "discover address": [Wrong("int", 5, "not text"), Wrong("list with int", [5], "not text")],
    "address": NOT_TEXT + [Wrong("with a blank", "a b", "no address")],
    "text": [Wrong("None", None, "not text"), Wrong("int", 5, "not text")],
    "member": [Wrong("unknown name", "bogus", "no member"),
               Wrong("unknown value", 12345, "no member"),
               Wrong("float", 1.5, "no member")],
    "options": [Wrong("text", "x", "no options"), Wrong("int", 5, "no options"),
                Wrong("list", [1], "no options"),
                Wrong("unknown key", {"noSuchOption": 1}, "unknown key")],
    "list": [Wrong("int", 5, "no list")],
    "source": [Wrong("None", None, "no source"), Wrong("text", "x", "no source"),
               Wrong("empty list", [], "no source")],
    "callback": [Wrong("text", "x", "not callable"), Wrong("int", 5, "not callable")],
    "driver": [Wrong("None", None, "no driver"), Wrong("text", "x", "no driver"),
               Wrong("int", 5, "no driver")],
    # kinds of declared converters that no parameter name gives
    "octet": INTEGER_KINDS + [Wrong("-1", -1, "negative"), Wrong("256", 256, "beyond"),
                              Wrong("2**64", 2**64, "beyond"),
                              Wrong("first port lacking", declared_port, "beyond")],
    "field": INTEGER_KINDS + [Wrong("below its range", below_range, "negative"),
                              Wrong("above its range", above_range, "beyond"),
                              Wrong("2**64", 2**64, "beyond")],
    "integer": INTEGER_KINDS,
    "port int": [Wrong("None", None, "no integer"), Wrong("text", "x", "no integer"),
                 Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
                 Wrong("first port lacking", first_port_lacking, "beyond"),
                 Wrong("-(ports + 1)", port_before_first, "beyond"),
                 Wrong("-1", negative_port, "negative")],
    "port numbers": [Wrong("text", "x", "no list"), Wrong("int", 5, "no list"),
                     Wrong("list with text", ["x"], "no integer")],
    "ipv4 address": NOT_TEXT + [Wrong("host name", "master.example", "no address")],
    "fixed setting": [Wrong("unknown name", "bogus", "no member"),
                      Wrong("unknown value", 12345, "no member")],
    # the base drivers and the transports
    "ip port": [Wrong("None", None, "no integer"), Wrong("text", "x", "no integer"),
                Wrong("float", 1.5, "no integer"), Wrong("-1", -1, "negative"),
                Wrong("65536", 65536, "beyond")],
    # kinds of declared converters (``fakes.surface.KINDS``)
    "integer in range": INTEGER_KINDS + [Wrong("below its range", below_range, "negative"),
                                         Wrong("above its range", above_range, "beyond"),
                                         Wrong("2**64", 2**64, "beyond")],
    "port or segment": [
        Wrong("None", None, "no integer"), Wrong("float", 1.5, "no integer"),
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ] + PORT_OUTSIDE,
    "master port": INTEGER_KINDS + [
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ] + MASTER_PORT_OUTSIDE,
    "master port or pin": INTEGER_KINDS + [
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ] + MASTER_PIN_OUTSIDE,
    "master port or segment": [
        Wrong("None", None, "no integer"), Wrong("float", 1.5, "no integer"),
        Wrong("a list that holds itself", lambda place: recursive_list(), "no integer"),
    ] + MASTER_PORT_OUTSIDE,
    "integer ports": PORT_SELECTION_WRONG,
    "key": [Wrong("dict", {}, "unhashable"), Wrong("list", [0], "unhashable")],
    "keys": [Wrong("list with a list", [[0]], "unhashable"),
             Wrong("list with a dict", [{}], "unhashable")],
    "signed count": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
                     Wrong("NaN", math.nan, "not finite")],
    "size": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
             Wrong("-1", -1, "negative"), Wrong("NaN", math.nan, "not finite")],
    "positive seconds": SECONDS_WRONG,
    "seconds as float": SECONDS_WRONG,
    "finite number": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
                      Wrong("NaN", math.nan, "not finite"),
                      Wrong("infinity", math.inf, "not finite")],
    "choice": [Wrong("None", None, "not text"), Wrong("int", 5, "not text"),
               Wrong("unknown text", "bogus", "no member")],
    "target": NOT_TEXT,
    "process data out": OCTETS_WRONG,
    "numbers": [Wrong("None", None, "no number"), Wrong("text", "x", "text"),
                Wrong("list with text", ["x"], "text"), Wrong("NaN", math.nan, "not finite")],
    "per port": [Wrong("None", None, "no source"), Wrong("text", "x", "no source")],
    "levels": [Wrong("None", None, "no integer"), Wrong("text", "x", "no integer"),
               Wrong("float", 1.5, "no integer"), Wrong("list with text", [0, "x"], "no integer"),
               Wrong("-1", -1, "negative"), Wrong("256", 256, "too large")],
    # a number where the time-out was meant, a text, a single statistic
    # given for the port's statistics record
    "statistics": [Wrong("int", 5, "no record"), Wrong("text", "x", "no record"),
                   Wrong("NaN", math.nan, "no record"),
                   Wrong("a Stat", lambda place: _stat(), "no record")],
    "master address": NOT_TEXT,
    "index pairs": [Wrong("None", None, "no list"), Wrong("text", "x", "no list"),
                    Wrong("list of numbers", [16], "no pair"),
                    Wrong("list with a triple", [(16, 0, 1)], "no pair"),
                    Wrong("list with 65536", [(65536, 0)], "too large")],
    "dictionary": [Wrong("None", None, "no dictionary"), Wrong("text", "x", "no dictionary"),
                   Wrong("list", [1], "no dictionary")],
    "body": [Wrong("int", 5, "no octets"), Wrong("float", 1.5, "no octets"),
             Wrong("list", [1], "no octets")],
    "items": [Wrong("None", None, "no list"), Wrong("text", "x", "no list"),
              Wrong("int", 5, "no list")],
    "names": [Wrong("int", 5, "no list"), Wrong("octets", b"x", "no list")],
    "drivers": [Wrong("None", None, "no list"), Wrong("int", 5, "no list"),
                Wrong("text", "x", "no list")],
    "pair": [Wrong("None", None, "no pair"), Wrong("text", "x", "no pair"),
             Wrong("pair of numbers", (5, 0), "no pair"),
             Wrong("triple", ("sim", 0, 1), "no pair")],
    "master number": [Wrong("float", 1.5, "no integer"), Wrong("list", ["a"], "no integer")],
}

# The roles whose parameters take any object, and why.
ANY_OBJECT = {
    "flag": "a truth value: every object has one",
    "any": "handed on or stored as it is (a record's field, an exception's argument, a "
           "value compared or printed, *args and **kwargs)",
    "object": "the front end's object or a logger: asked for what it offers, or None",
    "record field": "a front-end record keeps what it is given",
    "port key": "a statistics key: any key of a dictionary",
}


# What a declared converter does with a wrong value, by the converter's
# role and the value's label: ``Refused(errors)`` where the converter
# refuses it before the body runs (the call ends in one of ``errors``, and
# no entry of TAKEN or the member's text takes it: the converter does not
# let it through), ``Refused(errors, by=BODY)`` where the converter passes
# it on and the body refuses it (the master's check of its ports: an
# operation the family lacks may refuse it first, and TAKEN may say why a
# body takes it), ``Accepted(reason)`` where the converter takes it by
# what it declares. A label without an entry is judged as an undeclared
# parameter's value is.
CONVERTER, BODY = "converter", "body"


class Refused:
    def __init__(self, errors, by=CONVERTER):
        self.errors, self.by = errors if isinstance(errors, tuple) else (errors,), by

    def names(self):
        return " or ".join(e.__name__ for e in self.errors)


class Accepted:
    def __init__(self, reason):
        self.reason = reason


def _from_zero(declared):
    # a duration "from 0" refuses a negative one; another ("0 or less:
    # none") takes it
    return (Refused(ValueError) if re.search(r"\bfrom 0\b", declared.text)
            else Accepted("its converter takes a negative number (%s)" % declared.text))


def _text_octets(declared):
    # octets that a text may name ("a text of code points", "hexadecimal
    # text") take one; any other refuses it
    return (Accepted("its converter takes a text for octets (%s)" % declared.text)
            if re.search(r"\btext\b", declared.text.partition(":")[2])
            else Refused((TypeError, ValueError)))


_NO_INTEGER = {"None": Refused(TypeError), "text": Refused(TypeError),
               "float": Refused(TypeError)}
# the package's overflow error is an OverflowError that is also a ValueError
_RANGE = Refused(OverflowError)
_MASTERS = Refused(IndexError, by=BODY)
# a port the receiver lacks, refused by the converter that checks it
# against the receiver's ports
_OUTSIDE = Refused(IndexError)
# octets that hold no octets or one beyond 255
_NO_OCTETS = {label: Refused((TypeError, ValueError))
              for label in ("None", "text", "float", "list with 256", "list with text",
                            "dict", "set")}

EXPECTED = {
    "octet": {**_NO_INTEGER, "-1": _RANGE, "256": _RANGE, "2**64": _RANGE},
    "field": {**_NO_INTEGER, "below its range": _RANGE, "above its range": _RANGE,
              "2**64": _RANGE},
    "integer": _NO_INTEGER,
    "port": {**_NO_INTEGER, "a list that holds itself": Refused(TypeError),
             "first port lacking": _MASTERS, "-(ports + 1)": _MASTERS, "-1": _MASTERS,
             "2**64": _MASTERS},
    "port int": {"None": Refused(TypeError), "text": Refused(ValueError),
                 "a list that holds itself": Refused(TypeError),
                 "first port lacking": _MASTERS, "-(ports + 1)": _MASTERS, "-1": _MASTERS},
    "ports": {"text": Refused(ValueError), "list with text": Refused(ValueError),
              "a list that holds itself": Refused(TypeError),
              "float": Accepted("a port selection converts each port as int() does: a float "
                                "is cut toward zero"),
              "first port lacking": _MASTERS, "list with a port lacking": _MASTERS},
    "port numbers": {"text": Refused(TypeError), "int": Refused(TypeError),
                     "list with text": Refused(TypeError)},
    "indexes": {"text": Refused(TypeError), "list with 65536": _RANGE,
                "list with None": Refused(TypeError)},
    "octets": {**_NO_OCTETS, "text": _text_octets},
    "seconds": {"None": Refused(TypeError), "text": Refused(TypeError), "-1": _from_zero,
                "NaN": Refused(ValueError), "infinity": Refused(ValueError),
                "1e30": Refused(ValueError)},
    "milliseconds": {"None": Refused(TypeError), "text": Refused(TypeError),
                     "NaN": Refused(ValueError), "infinity": Refused(ValueError)},
    "count": {"None": Refused(TypeError), "text": Refused(TypeError), "-1": Refused(ValueError),
              "NaN": Refused(ValueError)},
    "text": {"None": Refused(TypeError), "int": Refused(TypeError)},
    "ipv4 address": {"None": Refused(TypeError), "int": Refused(TypeError),
                     "list": Refused(TypeError), "host name": Refused(ValueError)},
    "member": {"unknown name": Refused(ValueError), "unknown value": Refused(ValueError),
               "float": Refused(ValueError)},
    "options": {"text": Refused(TypeError), "int": Refused(TypeError),
                "list": Refused(TypeError),
                "unknown key": Accepted("its converter takes a dictionary of any keys: a key "
                                        "that no operation reads is ignored")},
    "callback": {"text": Refused(TypeError), "int": Refused(TypeError)},
    "integer in range": {**_NO_INTEGER, "below its range": Refused(ValueError),
                         "above its range": Refused(ValueError),
                         "2**64": Refused(ValueError)},
    "port or segment": {"None": Refused(TypeError), "float": Refused(TypeError),
                        "a list that holds itself": Refused(TypeError),
                        "first port lacking": _MASTERS, "-(ports + 1)": _MASTERS, "-1": _MASTERS,
                        "2**64": _MASTERS},
    "integer ports": {"text": Refused(TypeError), "float": Refused(TypeError),
                      "list with text": Refused(TypeError),
                      "a list that holds itself": Refused(TypeError),
                      "first port lacking": _MASTERS, "list with a port lacking": _MASTERS},
    "key": {"dict": Refused(TypeError), "list": Refused(TypeError)},
    "keys": {"list with a list": Refused(TypeError), "list with a dict": Refused(TypeError)},
    "signed count": {"None": Refused(TypeError), "text": Refused(TypeError),
                     "NaN": Refused(ValueError)},
    "size": {"None": Refused(TypeError), "text": Refused(ValueError), "-1": Refused(ValueError),
             "NaN": Refused(ValueError)},
    "positive seconds": {label: Refused(ValueError)
                         for label in ("None", "text", "-1", "NaN", "infinity", "1e30")},
    "seconds as float": {"None": Refused(TypeError), "text": Refused(ValueError),
                         "-1": Refused(ValueError), "NaN": Refused(ValueError),
                         "infinity": Refused(ValueError), "1e30": Refused(ValueError)},
    "finite number": {"None": Refused(TypeError), "text": Refused(TypeError),
                      "NaN": Refused(ValueError), "infinity": Refused(ValueError)},
    "number": {"None": Refused(TypeError), "text": Refused(TypeError)},
    "choice": {"None": Refused(ValueError), "int": Refused(ValueError),
               "unknown text": Refused(ValueError)},
    "address": {"None": Refused(TypeError), "int": Refused(TypeError),
                "list": Refused(TypeError), "with a blank": Refused(ValueError)},
    "discover address": {"int": Refused(TypeError), "list with int": Refused(TypeError)},
    "target": {"None": Refused(TypeError), "int": Refused(TypeError),
               "list": Refused(TypeError)},
    "process data out": _NO_OCTETS,
    "numbers": {"None": Refused(TypeError), "text": Refused(TypeError),
                "list with text": Refused(TypeError), "NaN": Refused(ValueError)},
    "body": {"int": Refused(TypeError), "float": Refused(TypeError), "list": Refused(TypeError)},
    "items": {"None": Refused(TypeError), "text": Refused(TypeError), "int": Refused(TypeError)},
    "names": {"int": Refused(TypeError), "octets": Refused(TypeError)},
    # a text is refused as a list whose characters answer no driverName()
    "drivers": {"None": Refused(TypeError), "int": Refused(TypeError),
                "text": Refused(AttributeError)},
    "pair": {label: Refused(TypeError)
             for label in ("None", "text", "pair of numbers", "triple")},
    "driver": {"None": Refused(TypeError), "text": Refused(TypeError), "int": Refused(TypeError)},
    "master number": {"float": Refused(TypeError), "list": Refused(TypeError)},
    "levels": {"None": Refused(TypeError), "text": Refused(TypeError),
               "float": Refused(TypeError), "list with text": Refused(TypeError),
               "-1": _RANGE, "256": _RANGE},
    "statistics": {label: Refused(TypeError) for label in ("int", "text", "NaN", "a Stat")},
    "master address": {"None": Refused(TypeError), "int": Refused(TypeError),
                       "list": Refused(TypeError)},
    "index pairs": {"None": Refused(TypeError), "text": Refused(TypeError),
                    "list of numbers": Refused(TypeError),
                    "list with a triple": Refused(TypeError), "list with 65536": _RANGE},
    "dictionary": {label: Refused(TypeError) for label in ("None", "text", "list")},
    "source": {"None": Refused(TypeError), "text": Refused(ValueError),
               "empty list": Refused(IndexError)},
}



def _by_converter(entries, **more):
    """The expectations of a port kind whose converter checks the port
    against the receiver: a port the receiver lacks is the converter's
    refusal, not the body's."""
    made = {label: _OUTSIDE if verdict is _MASTERS else verdict
            for label, verdict in entries.items()}
    made.update(more)
    return made


EXPECTED.update({
    "master port": _by_converter(EXPECTED["port"]),
    "master port or pin": _by_converter(
        {label: verdict for label, verdict in EXPECTED["port"].items()
         if label not in ("first port lacking", "-(ports + 1)")},
        **{"first pin lacking": _OUTSIDE}),
    "master port or segment": _by_converter(EXPECTED["port or segment"]),
    "master ports": _by_converter(EXPECTED["ports"]),
    "master integer ports": _by_converter(EXPECTED["integer ports"]),
})

def expected(case):
    """What ``case``'s parameter's declared converter does with its value
    (``Refused`` or ``Accepted``), None where it declares none or its
    table has no entry for the value."""
    from fakes import surface

    made = surface.declared(case.member, case.param.name)
    if made is None:
        return None
    entry = EXPECTED.get(made.role, {}).get(case.wrong.label)
    return entry(made) if callable(entry) else entry


class Taken:
    """One entry of the table of wrong values taken on purpose: the members
    (a regular expression over ``Owner.member``), the parameter (over its
    name) and the value (over its label), and the reason."""

    def __init__(self, members, param, label, reason):
        self.members, self.param, self.label = members, param, label
        self.reason = reason

    def covers(self, case):
        return (re.fullmatch(self.members, case.member.qualname) is not None
                and re.fullmatch(self.param, case.param.name) is not None
                and re.fullmatch(self.label, case.wrong.label) is not None)


TAKEN = [
    Taken(r".*", r"options|newoptions", r"unknown key",
          "option keys that no operation reads are ignored, as a driver's options of other "
          "families pass through every level"),
    Taken(r".*", r"ports", r"float",
          "a port selection converts each port as int() does: a float is cut toward zero"),
    Taken(r"IoddMasterDriver\.logEvent", r"port", r".*",
          "the log line shows the port as given: the event polling logs an event that a "
          "master reports for a port it does not have before it refuses the event"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.getPortConfig", r"port",
          r"first port lacking|2\*\*64",
          "the simulated master answers {} for a port number from its number of ports up"),
    Taken(r"IoddMasterDriver\.(eventCheckPeriod|updateEventSettings)",
          r"eventCheckPeriod|period", r"-1",
          "a period below the master's minimum (0 excepted: polling off) becomes the minimum, "
          "as the constructor takes it"),
    Taken(r"(IoddMasterDriver|Korvane)\.(streamProcessDataStop|streamProcessDataEstimatedTime)",
          r"maxNumber|maxDurationSecs", r"-1", "a stop limit of 0 or less sets no limit"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.\w+", r"port", r"float",
          "the simulated master converts a port as int() does: a float is cut toward zero"),
    Taken(r"IoddMasterDriver\.isStreamingActive", r"port", r"(?!a list that holds itself).*",
          "a question: the port is compared as given with the streamed port, and any other "
          "value (one the master lacks, -1, a text, a list of ports) is answered False"),

    Taken(r"IoddMasterDriver\.(registerWaitEvent|getWaitEvent|popWaitEvent|getWaitEventRet|"
          r"execWaitEventCommand)", r"ports?", r".*",
          "the wait registrations key a port as the caller gives it and check it against no "
          "master's ports: a wait for a port no event comes from stays pending, and asking "
          "for one gives None"),
    Taken(r"IoddMasterDriver\.(getCachedPortMode|getCachedDioMode|getCachedInspectionLevel|"
          r"setEventCallback|getEventCallback)", r"port", r"-1",
          "the port caches and the call-back table are lists indexed by port: -numPorts to -1 "
          "count from the end"),
    Taken(r"[\w.]*\.getMasterEventName(Ex)?", r"code", r".*",
          "a question: an integer that is no code of the table (beyond 16 bits too) is "
          "answered as a code not found"),
    Taken(r"[\w.]*\.isMasterEventCode", r"code", r".*",
          "a question: a value that is no event code of the master is answered False"),
    Taken(r"MasterCommands\.has", r"cmd", r".*",
          "a question: a value that is no command name is answered False"),
    Taken(r"RestMasterDriver\.\w+", r"port", r"text",
          "a REST master takes a port's text as its path segment (the master's own name of "
          "the port)"),
    Taken(r"[\w.]*\.__init__", r"driverPaths", r".*",
          "accepted for the front end's call and read by no driver"),
    Taken(r"BleMasterDriver\.reconnect", r"retries", r"-1",
          "negative retries: attempts until the master answers or is disconnected"),
    Taken(r"(Sim|SimCore|SimMasterCore|SimMasterDriver)\.(setBlobRead|getBlobWritten)",
          r"bid", r"-1", "the sign of a BLOB ID does not count: upload -n and download n "
                         "share one content"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.writeSioOutput", r"value", r"float",
          "the simulated master converts an output value as int() does"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.setDataStorage",
          r"vid|did|chksum|indexList|dsdata|ds0", r".*",
          "the simulated master stores a data-storage record as given, without checks or "
          "copies, in the front end's own format"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.(read(ProcessData|DigitalInput|SioInput)|"
          r"setRead(ProcessData|DigitalInput|SioInput))", r"ports",
          r"first port lacking|list with a port lacking",
          "the simulated master's device reads answer a port it does not have as one "
          "without a device, and its set-read operations pass such a port over"),
    Taken(r"SimCore\.__init__", r"port", r"(?!text|float|a list).*",
          "the device model keeps the port it is given; its driver (Sim) refuses a port the "
          "master does not have when it attaches the device"),
    # -- module objects: statistics, registry, logger, error handler, timer,
    # utilities and the page-1 codecs
    Taken(r"CommonDriverManager\.(checkMasterDriver|checkActiveMasterDriver|checkActivePorts|"
          r"getPorts|getPortDrivers|getConnectedDevPorts|getIoddMaster|addMasterDriver|"
          r"addActiveMasterDriver|addPort)", r"address", r"None",
          "an address is a text, or None for a master that has none; one that is not "
          "registered is answered as such (False, None, {}, [])"),
    Taken(r"CommonDriverManager\.(checkBaseDriverActive|getDriverAddresses|"
          r"getActiveDriverAddresses|getIoddMaster)", r"drvType|baseType", r".*",
          "a question about a base-driver class: any other value is answered as a class "
          "without a registered driver (False, [], None)"),
    Taken(r"CommonDriverManager\.getConnectedDev", r"aName", r".*",
          "a question: a key without a device object is answered None"),
    Taken(r"CommonDriverManager\.addConnectedDev", r"aDev", r".*",
          "the registry keeps the front end's device object as it is given and asks it nothing"),
    Taken(r"CommonDriverManager\.addPort", r"drv", r".*",
          "the registry keeps the port driver as it is given: it asks it connected() only at "
          "a removal that the driver does not make itself"),
    Taken(r"CommonDriverManager\.(checkActivePorts|addPort)", r"port", r"2\*\*64",
          "the registry files a port under any integer from 0: a master refuses a port it "
          "does not have before its device driver registers it"),
    Taken(r"Statistics\.(checkDev|getMasterStatistics|getDevStatistics|getMasterSel|"
          r"getDeviceSel)|DevStatistics\.__init__", r"addr|address", r"None",
          "statistics are filed under an address text, or None where none is given (a "
          "simulated device's under \"sim\" whatever is given)"),
    Taken(r"(Stat|StatMs|StatSec)\.__init__", r"histSize", r"None",
          "a false history size (0, None) keeps no history"),
    Taken(r"Brandolt\.find_line_data", r"addLines", r"-1",
          "a negative addLines looks for the data in lines before the name line"),
    Taken(r"Brandolt\.(toHex|toHexDelim)", r"arr", r"list with 256",
          "each element is written in hexadecimal whatever its size (256 gives 100)"),
    Taken(r"ErrorHandler\.handleError", r"mode", r".*",
          "a per-call mode other than 1 records and logs the error without raising it"),
    Taken(r"ErrorHandler\.getErrorMsg", r"errCode", r"-1|2\*\*64",
          "any integer code is shown in hexadecimal as it is given"),
    Taken(r"Korvane\.EventSource\.fromSimple", r"value", r".*",
          "a truth value: any value that is true is the master's event, any other the "
          "device's"),
    Taken(r"Korvane\.parseDirectParameterPage", r"subIdx", r".*",
          "a subindex without a decoder of its own answers its octet unchanged"),
    Taken(r"Korvane\.parsePdLength", r"pdLen", r"-1|10\*\*6",
          "the length octet is read by its bits, as the page-1 codecs read every octet"),
    Taken(r"Brandolt\.parseMseqCapability", r"mSeqCap", r"-1",
          "the capability octet is read by its bits, as the page-1 codecs read every octet"),
    Taken(r"Brandolt\.parseMseqCapability", r"pdIn|pdOut", r"-1",
          "the lengths are not checked: a type name is made for any integer length"),
    Taken(r"Logger\.enableDbg", r"pwd", r".*",
          "any value is kept as the key: one that is not the developer key leaves the debug "
          "levels closed"),
    Taken(r"RepeatTimer\.__init__", r"name", r"None",
          "None keeps the host's default thread name"),
    # -- the simulator
    Taken(r"(Sim|SimCore)\.setWriteCallback", r"index", r"-1",
          "index -1 (with subindex 0) registers the call-back for every write"),
    Taken(r"(Sim|SimCore|SimMasterCore|SimMasterDriver)\.setReadProcessData", r"pdIn", r"None",
          "None sets the power-on source again: zero bytes"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.streamProcessDataStartCmd", r"sampleTimeMs", r"-1",
          "a sample time of 0 or less is answered with status 1, and nothing is started"),
    Taken(r"SimBaseDriver\.isSimMasterDriver", r"address", r".*",
          "a question: a value that is no address text is answered False"),
    Taken(r"(Sim|SimCore)\.write", r"data", r"None",
          "None writes an empty entry: the index then holds nothing"),
    Taken(r"SimData\.(read|readRaw|help)", r".*", r".*",
          "the reader hands its arguments unchanged to the front end's object, whose reads "
          "judge them"),
    Taken(r"SimData\.__init__", r"blockdata", r"unknown key",
          "the held-back writes are keyed as the writes gave their indexes"),
    # the command sets of the master families
    Taken(r"RestMasterDriver\.\w+Commands\.\w+", r"port", r"text",
          "a REST command takes a port's text as its path segment (the master's own name of "
          "the port, a device alias); a service's port only chooses its statistics record"),
    # -- the base drivers and the transports
    Taken(r"HttpBaseDriver\.(getHttp|postHttp|deleteHttp)", r"headers", r"unknown key",
          "the headers are the request's header fields: a field of any name is sent as given"),
    Taken(r"HttpBaseDriver\.(postHttp|deleteHttp)", r"body", r"None", "None sends no body"),
    Taken(r"HttpBaseDriver\.(getHttp|postHttp|deleteHttp)", r"timeout", r"None",
          "None, like 0, is the pool's time-out with its retries"),
    Taken(r"TmgIpBaseDriver\.(readEvent|getStatusEventAvailable)", r"port",
          r"first port lacking",
          "the port numbers from numPorts up are the DIO pins of the ports (the pin of port p "
          "is numPorts + p)"),
    Taken(r"IoddBaseDriver\.isIpAddress", r"addr", r".*",
          "a question: a value the address parser does not take is answered False, and an "
          "integer is taken as the parser takes it (the number of an address)"),
    Taken(r"IoddBaseDriver\.updateDriverOptions", r"drv", r"text",
          "a driver may be named by its name, and any text names an entry of the options "
          "dictionary"),
    # -- master framework, master drivers and device drivers
    Taken(r"(IoddMasterDriver|CommonMasterDriver|TmgMasterDriver|IfmMasterDriver|"
          r"IoFlyMasterDriver|Iq2MasterDriver|RestMasterDriver)\.__init__", r"address", r"None",
          "a master driver may be made without an address (a stand-in until discovery gives "
          "one): the registry is then not asked"),
    Taken(r"IoddMasterDriver\.extractData", r"index|length", r".*",
          "index and length place an item only when islist is true: otherwise data is the "
          "value of every port and is handed back as it is"),
    Taken(r"IoddMasterDriver\.isSinglePortRet", r"ports", r".*",
          "a question: a selection that is no single port number answers False"),
    Taken(r"TmgUsbSerialMasterDriver\.readEvent", r"timeout", r".*",
          "accepted and not used: the call never waits for an event (its help text is the "
          "master's \"Read event.\")"),
    Taken(r"RestIpMasterDriver\.\w+", r"port", r"text",
          "a REST master takes a port's text as its path segment (the master's own name of "
          "the port)"),
    Taken(r"TurckIpMasterDriver\.writeAllPDout", r"pdOut", r"None",
          "the combined output write leaves the process data alone when pdOut is None (a "
          "write of the pin levels only)"),
    Taken(r"TurckIpMasterDriver\.writeAllPDout", r"portsPd|portsDo", r"float",
          "a port selection converts each port as int() does: a float is cut toward zero"),
    Taken(r"(IfmMasterDriver|Korvane)\.writeSioOutput", r"value", r"float",
          "the ifm and simulated masters convert an output value as int() does (the device "
          "driver hands its value to its master)"),
    Taken(r"TurckIpMasterDriver\.readAllPDin", r"pdPorts", r"list with a port lacking",
          "pdPorts is the collection the ports are tested against: a number that no port "
          "equals selects no port"),
    Taken(r"RestIpBaseDriver\.readGatewayEvent", r"port",
          r"first port lacking|list with a port lacking",
          "the gateway's event buffers file the events of a port's DIO pin under numPorts + "
          "port: the numbers from numPorts up are the pins of the registered master's ports"),
    Taken(r"(SimMasterCore|SimMasterDriver)\.setReadProcessData", r"invalid", r".*",
          "the invalid flags are truth values, handed to each device as given and read at each "
          "read"),
    Taken(r"IoFlyMasterDriver\.(getPortConfig|getLostDeviceInfo)", r"port", r".*",
          "an ioFly master has one port and answers for it whatever port is given: its fixed "
          "configuration, and False (no lost device) for a port without a flag"),
    Taken(r"IoFlyMasterDriver\.parseStreamProcessDataCmd", r"data", r".*",
          "an ioFly master's receive paths store finished samples: the stream's hook hands a "
          "stored sample back as it is"),
    Taken(r"(IpCommDriver\.(hasConnectionError|getLostDeviceInfo|clearStatus)|"
          r"HttpBaseDriver\.(isConnected|addConnected|removeConnected))", r"address", r"None|int",
          "an IP base driver keeps its masters' flags and connections keyed by address: any "
          "hashable value is a master's address, and one without an entry is answered as such "
          "(False; removeConnected: DriverException)"),
    Taken(r"(IpCommDriver|IpMasterDriver|UsbSerialMasterDriver)\.(getLostDeviceInfo|clearStatus)",
          r"port", r".*",
          "the device flags are kept per port as a key and the port is not examined: a port "
          "without a flag reads as False and clearing it changes nothing"),
]

# The words by which a member's text says that it does not use a parameter
# (a wrong value of it changes nothing): "<name> is not used", "<a>, <b>
# and <name> are not used", "<name> is accepted and not used", "has no
# effect", "is not consulted".
_UNUSED = r"(is|are) (accepted and )?not (used|consulted)|has no effect|have no effect"


def documented_unused(member, name):
    """Whether ``member``'s text says that parameter ``name`` is not used."""
    for sentence in re.split(r"(?<=[.;])\s+", member.doc):
        if re.search(_UNUSED, sentence) and re.search(r"\b%s\b" % re.escape(name), sentence):
            clause = re.split(_UNUSED, sentence)[0]
            if re.search(r"\b%s\b" % re.escape(name), clause):
                return True
    return False


def taken_on_purpose(case):
    """The reason why ``case``'s value is taken, or None: for a parameter
    that declares its converter, the converter's (it takes any object as
    given, or this value by what it declares; a value it refuses is taken
    by nothing else); else an entry of TAKEN, or for a parameter that
    declares none the member's text saying that it is not used."""
    from fakes import surface

    made = surface.declared(case.member, case.param.name)
    if made is not None and made.kind == "as given":
        return "taken as given: %s" % made.reason
    verdict = expected(case)
    if isinstance(verdict, Accepted):
        return verdict.reason
    if isinstance(verdict, Refused) and verdict.by == CONVERTER:
        return None
    for entry in TAKEN:
        if entry.covers(case):
            return entry.reason
    if made is None and documented_unused(case.member, case.param.name):
        return "the member's text says that it does not use %s" % case.param.name
    return None


class Specified:
    """An error a member's contract gives a wrong value: its own class and
    text, where that is not the error its converter's kind gives (the
    simulator's "Port out of range", a choice's "Invalid record field
    naming") or its text names neither the argument nor the value. The
    members and parameters (regular expressions), the error class and its
    text (a regular expression), and why the contract gives it. It stands
    for the kind's error whichever refuses the value, the converter or the
    body after it, for its members alone."""

    def __init__(self, members, param, error, text, reason, records=False):
        self.members, self.param, self.error, self.text = members, param, error, text
        self.reason = reason
        # whether the refusal is recorded on the receiver (an error handler
        # lists what it handles): its state then changes by design
        self.records = records

    def accepts(self, case, error):
        import builtins

        from velmora.base import Brandolt

        cls = getattr(Brandolt, self.error, None) or getattr(builtins, self.error)
        return (re.fullmatch(self.members, case.member.qualname) is not None
                and re.fullmatch(self.param, case.param.name) is not None
                and isinstance(error, cls) and re.search(self.text, str(error)) is not None)


SPECIFIED = [
    Specified(r"(IoddMasterDriver|Korvane)\.(registerWaitEvent|setEventCallback|"
              r"updateEventSettings)",
              r"command|callback", "TypeError", r"^Not a callable$",
              "the event registrations' refusal of a call-back that cannot be called"),
    Specified(r"(SimMasterCore|SimMasterDriver|SimCore|Sim)\.(read|write)", r"subIdx",
              "IOLinkException", r"Subindex not available|IO-Link error code 0x0001",
              "a simulated device answers a subindex it does not have with its IO-Link "
              "error"),
    # -- module objects: statistics, registry, error handler, utilities and the
    # page-1 codecs
    Specified(r"BaseStatistics\.getStatistic", r"name", "KeyError", r"Statistic not found: ",
              "a statistic that the object does not have is the key error naming it"),
    Specified(r"Statistics\.clear", r"addr|driver", "KeyError",
              r"(Address|Driver) not found: ",
              "an address or driver name the registry does not know is the key error naming it"),
    Specified(r"Statistics\.(getMasterStatistics|getDevStatistics|getMasterSel|getDeviceSel)|"
              r"(MasterStatistics|DevStatistics)\.__init__", r"drv", "AttributeError",
              r"has no attribute 'driverName'",
              "the statistics pass on the host's error of a driver that cannot name itself"),
    Specified(r"MasterStatistics\.__init__", r"addr", "KeyError", r".",
              "a master view needs the registry's port list of its address: the key error "
              "of the address otherwise"),
    Specified(r"CommonDriverManager\.removeConnectedDev", r"aName", "KeyError", r".",
              "removing a device key without a device object is the host's key error"),
    Specified(r"CommonDriverManager\.renameAddress", r"oldAddr", "KeyError", r".",
              "renaming an address that is no connected master is the host's key error"),
    Specified(r"Brandolt\.(getRootNamespace|getRootSchema)", r"element", "AttributeError",
              r"has no attribute '(tag|attrib)'",
              "an element without a tag or attributes is the host's attribute error"),
    Specified(r"Brandolt\.(toHex|toHexDelim)", r"arr", "TypeError", r"object is not iterable$",
              "a value that cannot be iterated is the host's error that it is not iterable"),
    Specified(r"Brandolt\.(toHex|toHexDelim)", r"arr", "ValueError",
              r"^Unknown format code 'X' for object of type ",
              "an element that is no integer (a character too) is the host's format error"),
    Specified(r"Korvane\.parseDirectParameterPage", r"page", "DriverException",
              r"^Invalid data length$",
              "a page too short for page 1 is refused as a master's short answer is"),
    Specified(r"ErrorHandler\.(__init__|mode)", r"mode", "Exception", r"^invalid mode: ",
              "a mode name the handler does not know is handled as an error: logged, listed "
              "and raised in the mode \"raise\"", records=True),
    Specified(r"ErrorHandler\.logLevel", r"logLevel", "TypeError",
              r"^logLevel must be integer$",
              "the logger's refusal of a level is handled as an error: logged, listed and "
              "raised in the mode \"raise\"", records=True),
    # -- the simulator
    Specified(r"(SimCommon\.convertPdInRaw|(Sim|SimCore|SimMasterCore|SimMasterDriver)\."
              r"setReadProcessData)", r"pdIn", "ValueError", r"^Invalid raw data type: ",
              "the process-data-in conversion's refusal of an entry of another type"),
    Specified(r"SimBaseDriver\.discoveryBlink", r"target", "DriverException",
              r"^Simulator does not support discovery blinking$",
              "the simulator refuses discovery blinking whatever the target"),
    Specified(r"SimBaseDriver\.getMaster", r"target", "CouldNotOpenMasterException",
              r'^Simulation master ".*" not found\.$',
              "a target that is no discovered-master record is taken as an address, at which "
              "no simulated master is"),
    Specified(r"SimBaseDriver\.getSimMasterDrivers", r"address", "QuenlixException",
              r'^Simulation master ".*" not found\.$',
              "a list of address texts is a valid address: the refusal is that no simulated "
              "master is at them"),
    Specified(r"Sim\.(streamProcessDataStop|streamProcessDataEstimatedTime)",
              r"maxNumber|maxDurationSecs", "QuenlixException",
              r"^Process data streaming not started",
              "a stop limit of 0 or less sets no limit: the refusal is that no stream runs"),
    Specified(r"(Sim|SimCore)\.(writeProcessData|transferProcessData)", r"pdOut",
              "DriverException", r"^Process data out requires bytes data$",
              "a simulated device takes bytes, a bytearray or a memoryview as process data "
              "out and refuses anything else with its own error"),
    Specified(r"(SimMasterCore|SimMasterDriver)\.__init__", r"address", "QuenlixException",
              r"^Simulation master address has to be a string\.$",
              "the constructor refuses an address that is no text with its own error, after "
              "the event mode and the base driver"),
    Specified(r"SimMasterDriver\.(__init__|setNumPorts)|SimBaseDriver\.createSimMasterDriver",
              r"numPorts", "QuenlixException", r"^Max\. number of ports exceeded \(max\. 1024\)$",
              "a simulated master refuses more than 1024 ports with its own error"),
    Specified(r"SimMasterDriver\.(addSimDevice|triggerEvent)|Sim\.__init__", r"port",
              "DriverException", r"^Port out of range: -?\d+ \(valid: \d+\.\.\d+\)$",
              "the simulated master refuses a port it does not have with its own error, the "
              "port shown in the base driver's numbering"),
    Specified(r"SimMasterDriver\.createSimDevice", r"port", "DriverException",
              r"^(Simulation master has no port \d+: |Port out of range: -?\d+ \(valid: )",
              "the simulated master refuses a port from its number of ports up, and a "
              "negative one, with its own errors"),
    Specified(r"Sim\.plugin", r"port", "DriverException",
              r"^Simulation device already plugged in: ",
              "a device that is plugged in refuses to be plugged in again, whatever the port"),
    Specified(r"(SimMasterCore|SimMasterDriver)\.getSimDevices", r"ports", "DriverException",
              r"^No simulation device available at port -?\d+$",
              "a port without a device (one the master does not have too) is refused with the "
              "simulator's error unless raiseException is false"),
    Specified(r"CommonDriverManager\.(getPortDriver|removePort)", r"port", "DriverException",
              r"^(Cannot access port for inactive .*\.|Port .* not available for .*\.)$",
              "the registry refuses a port it does not hold, and any port of a master without "
              "registered ports, with its own errors"),
    Specified(r"Brandolt\.isMatlabNaming|(IoddDev|DeviceContent)\.__init__",
              r"recordFieldNaming", "QuenlixException", r"^Invalid record field naming: ",
              "a naming other than \"original\" and \"matlab\" is refused with the naming "
              "check's own error"),
    # the command sets of the master families
    Specified(r"IfmMasterDriver\.IfmMasterCommands\.setAccessRights", r"access", "ValueError",
              r"^Value not found: '",
              "an access value (text or code) that the master's value list lacks is refused "
              "by the value look-up with the value it did not find"),
    Specified(r"TmgUsbSerialMasterDriver\.TmgUsbMasterCommands\.setTransparentMode", r".*",
              "DriverException", r"^Transparent-Mode yet not supported$",
              "the transparent mode is refused whatever the arguments: nothing is sent"),
    Specified(r"RestMasterDriver\.\w+Commands\.(getValue|setValue|getDataValue|"
              r"setDataValue)", r"port", "RequestException", r"Resource not found",
              "a port's text is a path segment: a name the master does not know is answered "
              "by the master's own error for a path it does not have"),
]


def specified_error(case, error):
    """The entry of SPECIFIED that accepts ``error`` for ``case``, or None."""
    for entry in SPECIFIED:
        if entry.accepts(case, error):
            return entry
    return None
