"""Values that count how often a call asks them (``fakes.hostile.Counted``,
``CountedItems``, a ``TurningText`` over a counting ``Act``), by role, for
the sweep (``fakes.sweep.run(tables=("fakes.asked_values:ASKED",))``).

Each is a valid value of its parameter (the one a valid call gives it,
``fakes.sweep.valid_value``) that counts its conversions: a number its
``__index__``, ``__int__``, ``__float__`` and ``__bool__``, a list its
iterations and its items' conversions, a text its hashing, comparison,
length, truth and text form. A call converts each argument once where it
enters and works on what it made: ``judge`` reports a value asked more
than once, whatever the call answered (a refusal too: the error's text is
no reason to ask again). A value that the call stores or hands on as
given is asked by none of it; one asked by a callee is asked there once.

``ASKED`` gives them to every receiver of every group, each body once (in
the first group that reaches it).
"""

from fakes.hostile import Act, Counted, CountedItems, CountedReal, TurningText, asked
from fakes.hostile_values import OnceEach
from fakes.wrong_values import SKIP, Wrong


def _valid(place, role):
    from fakes.sweep import valid_value

    if role == "discover address":
        return place.context.get("address", SKIP)
    if role in ("ports", "master ports", "integer ports", "master integer ports", "port numbers", "keys"):
        return place.context.get("port", SKIP)
    return valid_value(place, role)


def _counted(value):
    """``value`` made to count its askings: SKIP where it has no counted
    form (octets, a mapping, an object of the package's)."""
    if isinstance(value, float):
        return CountedReal(value)
    if isinstance(value, (bool, int)):
        return Counted(value)
    if isinstance(value, str):
        return TurningText(value, Act(lambda: None))
    if isinstance(value, (list, tuple)) and all(isinstance(v, (bool, int, float, str))
                                                for v in value):
        return CountedItems(_counted(v) for v in value)
    return SKIP


def _one(role):
    def make(place):
        value = _valid(place, role)
        return SKIP if value is SKIP or value is None else _counted(value)
    return make


def _listed(role):
    def make(place):
        value = _valid(place, role)
        if isinstance(value, (bool, int)):
            return CountedItems([Counted(value)])
        return SKIP
    return make


class Asked(Wrong):
    """A valid value that counts its askings, judged by their number."""

    def __init__(self, label, value):
        super().__init__(label, value, "counted")

    def make(self, place):
        return self._value(place)

    @staticmethod
    def judge(case, error, before, after, wire_before, wire_after):
        times = asked(case.value)
        if times <= 1:
            return None
        how = "returned" if error is None else "raised %s: %s" % (type(error).__name__, error)
        return "asked %d times (%s)" % (times, how[:160])


NUMBERS = ("port", "index", "subindex", "count", "seconds", "milliseconds", "pd length", "code",
           "id", "number", "level", "sio output", "flag", "octet", "field", "integer",
           "port int", "port or segment", "master port", "master port or pin",
           "master port or segment", "integer in range", "key", "signed count", "size",
           "positive seconds", "seconds as float", "finite number", "source", "levels")
LISTS = ("ports", "master ports", "integer ports", "master integer ports", "port numbers", "keys", "indexes", "port list", "items",
         "numbers", "per port")
# (not a discovery's address: a valid one makes the call a discovery, which
# waits for its answers)
TEXTS = ("text", "address", "ipv4 address", "target")


ENTRIES = {
    **{role: [Asked("counted value", _one(role))] for role in NUMBERS + TEXTS},
    **{role: [Asked("counted value", _one(role)), Asked("counted list", _listed(role))]
       for role in LISTS},
}

ASKED = OnceEach(ENTRIES)
