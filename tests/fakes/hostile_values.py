"""Values that turn on the package from their own code while a call
converts them (the hostile kinds of ``fakes.hostile``), by role, for the
sweep (``fakes.sweep.run(tables=("fakes.hostile_values:HOSTILE",))``).

- a number (a port, an index, a count, seconds, a flag ...): a ``Turning``
  holding the value a valid call gives, whose first conversion disconnects
  the group's master (forced) or closes its base driver;
- a text or an address: a ``TurningText`` doing the same;
- octets: a ctypes buffer that resizes itself (its octets move) when a
  conversion asks its length, iterates or indexes it (``ResizingOctets``),
  a bytearray that says it holds 4,000,000 octets (``LyingBytes``), 100,000
  empty structures (``empty_structures``), and octets whose conversion
  disconnects the master or closes the base driver.

Such a call may be taken or refused; ``judge`` holds it to what a caller
can rely on: no raw error from inside; a master disconnected or a base
driver closed by the argument ends the call with the package's error, a
clean TypeError/ValueError or the link's own time-out (or lets it
return); an error the member gives whatever its arguments stands in
``SPECIFIED``. A crash or a hang is the sweep's to name, and so is a call
whose argument's act waited for a lock the call's own thread holds (it
ends in the lock's time-out: ``fakes.sweep.waited_for_own_lock``).

Only the master, base driver and device driver of each group are called
(``Table.receivers``), each with the members it resolves: the rest of the
surface takes no link. A parameter gets the values of its declared
converter's role, or of its name's where it takes any object as given
(``Table.role_of``). ``HOSTILE`` gives every value to every parameter of
those roles; ``LINK``, the suite's, what addresses a link, once per body.
"""

import ctypes
import queue
import re

from fakes import hostile
from fakes.hostile import LyingBytes, Turning, TurningText, closing, disconnecting, \
    empty_structures
from fakes.wrong_values import SKIP, Wrong


class Table(dict):
    """A value table ``{role: [Wrong, ...]}`` with what the sweep asks of it:
    ``receivers``, the keys of the group's context whose objects alone are
    called (None: every receiver), each with the members it resolves;
    ``keeps(case)``, whether a planned case is run."""

    def __init__(self, entries, receivers=None):
        super().__init__(entries)
        self.receivers = receivers

    @staticmethod
    def role_of(member, name):
        """The role whose values a parameter gets: its converter's, or by
        its name where it takes any object as given (a hostile value is a
        valid one of what the parameter is: the body may still hand it to
        what converts it)."""
        from fakes import surface

        return surface.given_role(member, name)

    def keeps(self, case):
        return True

    def prepare(self, opened):
        """Readies a group opened for the table's cases."""


class OnceEach(Table):
    """Every parameter of the table's roles, each body once: in the first
    group that reaches it (a group planned again gets the same cases)."""

    def __init__(self, entries, receivers=None):
        super().__init__(entries, receivers)
        self._first_group = {}

    def keeps(self, case):
        key = (case.member.qualname, case.param.name, case.wrong.label)
        return self._first_group.setdefault(key, case.group) == case.group


class OncePerBody(OnceEach):
    """A table whose re-entering values go to the first parameter of a
    member that its roles know (a value closing the base driver to the base
    driver's members only), and whose cases run for each body once: in
    the first group that reaches it (a body that families share is swept on
    one of them; each family's own bodies on it). A group planned again
    (opened anew after a case) gets the same cases."""

    def keeps(self, case):
        from fakes.sweep import _swept_params

        if getattr(case.value, "act", None) is not None:
            if case.wrong.label.endswith(CLOSES) and case.receiver is not case.context["base"]:
                # a master's or device's call finds its master disconnected
                # by the close, as by a disconnect (opening a group anew
                # after each is what would make this sweep slow)
                return False
            first = [p.name for p in _swept_params(case.member)
                     if self.role_of(case.member, p.name) in self]
            if case.param.name != first[0]:
                return False
        return super().keeps(case)

    def prepare(self, opened):
        # a request that a fake master does not answer (a disconnected
        # master's, an operation the fake lacks) times out in 0.1 s, not in
        # the working time-out: the answers on loopback come at once
        base = opened.context.get("base")
        if hasattr(base, "setUdpTimeout") and getattr(base, "_udp", None) is not None:
            base._udpTimeout = UDP_TIMEOUT
            base.setUdpTimeout(None)


# The UDP receive time-out of the groups of the suite's sweep (seconds).
UDP_TIMEOUT = 0.1


class ResizingOctets(ctypes.c_char * 32):
    """32 octets in a ctypes buffer that moves them to a new place of 4 MiB
    (``ctypes.resize``, allowed while the buffer is exported) the first time
    its length is asked, it is iterated or indexed: a view taken before
    then points into freed memory."""

    def _move(self):
        if not getattr(self, "moved", False):
            self.moved = True
            ctypes.resize(self, 1 << 22)

    def __len__(self):
        self._move()
        return super().__len__()

    def __iter__(self):
        self._move()
        return iter(bytes(self)[:32])

    def __getitem__(self, at):
        self._move()
        return super().__getitem__(at)


def resizing_octets():
    made = ResizingOctets()
    made.value = bytes(range(1, 32))
    return made


# The acts of a re-entering value: what its first conversion does to the
# group.
CLOSES = "closes the base driver"
ACTS = {"disconnects the master": lambda place: disconnecting(place.context["master"]),
        CLOSES: lambda place: closing(place.context["base"])}


def _valid(place, role):
    # the value a valid call gives the parameter (the sweep's own choice)
    from fakes.sweep import valid_value

    if role == "discover address":
        return place.context.get("address", SKIP)
    if role in ("ports", "master ports", "integer ports", "master integer ports"):
        return place.context.get("port", SKIP)
    return valid_value(place, role)


def _turning(role, make_act, text):
    def make(place):
        if "master" not in place.context:
            return SKIP
        value = _valid(place, role)
        if value is SKIP or value is None:
            return SKIP
        if text:
            return TurningText(str(value), make_act(place)) if isinstance(value, str) else SKIP
        if isinstance(value, str):
            return SKIP
        return Turning(value, make_act(place))
    return make


class Hostile(Wrong):
    """A hostile value, judged by ``judge`` (the package's refusal is not
    asked for: the value is a valid one that turns on the package)."""

    def __init__(self, label, value, kind="hostile"):
        super().__init__(label, value, kind)

    def make(self, place):
        return self._value(place)

    @staticmethod
    def judge(case, error, before, after, wire_before, wire_after):
        return judge(case, error)


def _reentering(role, text=False):
    return [Hostile("turning value that %s" % what, _turning(role, act, text))
            for what, act in ACTS.items()]


NUMBERS = ("port", "ports", "master ports", "master integer ports", "port list", "index", "subindex", "count", "seconds",
           "milliseconds", "pd length", "code", "id", "number", "level", "sio output", "flag",
           "octet", "field", "integer", "port int", "integer ports", "port or segment",
           "master port", "master port or pin", "master port or segment")
TEXTS = ("text", "address", "discover address", "ipv4 address", "target")

ENTRIES = {
    **{role: _reentering(role) for role in NUMBERS},
    **{role: _reentering(role, text=True) for role in TEXTS},
    "octets": _reentering("octets") + [
        Hostile("octets resized by their own length", lambda place: resizing_octets()),
        Hostile("a bytearray claiming 4,000,000 octets",
                lambda place: LyingBytes(b"\x01\x02", 4_000_000)),
        Hostile("100,000 empty structures", lambda place: empty_structures(100_000)),
    ]}

# Every parameter of every role above, on every group: the long sweep.
HOSTILE = Table(ENTRIES, receivers=("master", "base", "device"))

# What addresses a link (ports, indexes, octets, texts and addresses): the
# suite's sweep (OncePerBody).
LINK_ROLES = ("port", "ports", "master ports", "master integer ports", "port list", "index", "subindex", "octets", "text", "address",
              "discover address", "octet", "field", "port int", "ipv4 address", "integer ports",
              "port or segment", "master port", "master port or pin", "master port or segment",
              "target")
LINK = OncePerBody({role: ENTRIES[role] for role in LINK_ROLES},
                   receivers=("master", "base", "device"))

# A link's own time-out (a master that did not answer in time: the TMG-IP
# receive gives TimeoutError, a serial line's write SerialTimeoutException).
LINK_ERRORS = (TimeoutError,)

# Errors from inside: a hostile argument never ends a call in one of these
# (nor in an error whose text shows a null object of ours).
RAW = (AttributeError, KeyError, SystemError, RuntimeError, AssertionError, LookupError,
       ZeroDivisionError, UnboundLocalError, NameError)


def judge(case, error):
    """The fault of a hostile case, or None (see the module's text)."""
    from velmora.base import Brandolt as B

    from fakes.sweep import _refusing_errors, _short

    if error is None or _raised_by_the_argument(error) or isinstance(error, _refusing_errors()) \
            or _specified(case, error):
        return None
    kind = "%s: %s" % (type(error).__name__, _short(error))
    if re.search(r"'NoneType' object (has no|is not)", kind) or \
            isinstance(error, RAW) and not isinstance(error, IndexError):
        return "raw error %s" % kind
    if not isinstance(error, (TypeError, ValueError, IndexError, OverflowError,
                              B.QuenlixException) + LINK_ERRORS) \
            and type(error).__name__ != "SerialTimeoutException":
        return "raw error %s" % kind
    return None


# Errors that a member gives whatever its arguments, where they are not the
# package's: (member, a regular expression over "Owner.member"; the error
# class) and why.
SPECIFIED = [
    (r"(SimMasterDriver|SimMasterCore)\.parseStreamProcessDataCmd", queue.Empty,
     "the simulated stream's read takes a sample without waiting: queue.Empty when a "
     "started stream has none waiting (the core's text)"),
]


def _specified(case, error):
    return any(re.fullmatch(members, case.member.qualname) and isinstance(error, cls)
               for members, cls, _ in SPECIFIED)


def _raised_by_the_argument(error):
    # the argument's own error (a Turning over a float asked for an index)
    # passed on to the caller as it was raised
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb is not None and tb.tb_frame.f_code.co_filename == hostile.__file__
