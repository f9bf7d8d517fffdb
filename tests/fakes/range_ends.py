"""The ends of every declared range, for the sweep
(``fakes.sweep.run(tables=("fakes.range_ends:ENDS",))``): a parameter whose
converter declares "<low> to <high>" (an octet "0 to 255", a field "0 to
65535" ...) is given its low end and its high end, the other parameters
valid.

A declaration says what the call takes: a value at an end of the declared
range is no wrong value, and ``judge`` reports a call that refuses it as a
wrong argument (TypeError, ValueError, IndexError or OverflowError naming
the parameter or the value), which a declaration wider than the call (a
port declared "0 to 255" of a master with 8 ports) shows. Any other end of
the call (a device's own error answer, a master's refusal of a request)
is the exchange's, not the declaration's.
"""

from fakes import surface
from fakes.hostile_values import OnceEach
from fakes.wrong_values import SKIP, Wrong


class End(Wrong):
    """One end of the declared range of the parameter."""

    def __init__(self, label, at):
        super().__init__(label, None, "range end")
        self.at = at

    def make(self, place):
        made = surface.declared(place.member, place.param.name)
        if made is None or not made.range:
            return SKIP
        return made.range[self.at]

    @staticmethod
    def judge(case, error, before, after, wire_before, wire_after):
        from fakes.sweep import _names, _short

        if error is None or not isinstance(error, (TypeError, ValueError, IndexError,
                                                   OverflowError)):
            return None
        if not _names(str(error), case):
            return None
        return "refused its declared range's end: %s: %s" % (type(error).__name__,
                                                               _short(error))


ROLES = ("octet", "field", "integer in range")
ENDS = OnceEach({role: [End("low end", 0), End("high end", 1)] for role in ROLES})
