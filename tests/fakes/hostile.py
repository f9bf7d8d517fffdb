"""A caller's objects that turn on the package while it reads them: the
hostile kinds that re-enter a driver from an argument's own code, or lie
about the octets they hold.

- ``Act(action)``: what a hostile object does, once: the first call runs
  ``action()`` (what it raised is kept: ``error``); every call is counted
  (``count``) with the name of the thread it ran on (``threads``). ``disconnecting(master)`` disconnects a
  connected master (forced), ``closing(base)`` closes an open base driver.
- ``Turning(value, act)``: a number, truth value, size, sequence and text
  in one: each of ``__index__``, ``__int__``, ``__float__``, ``__bool__``,
  ``__len__``, ``__iter__``, ``__str__``, ``__hash__`` and ``__eq__`` calls
  ``act()`` first, then answers as ``value`` does.
- ``shifting(first, later)``: a ``Turning`` answering as ``first`` at its
  first conversion and as ``later`` after it.
- ``TurningText(text, act)``: a text (a ``str`` subclass, so that a check
  for text passes) whose hash, comparison, length, truth and text form
  call ``act()`` first.
- ``TurningOptions(options, act)``: options (a ``dict`` subclass, so that a
  check for a dictionary passes) whose every reading (``get``, an item, a
  key's presence, truth, length, iteration, its keys and items) calls
  ``act()`` first.
- ``LyingBytes(data, claimed)``: a bytearray subclass whose ``len()`` says
  ``claimed`` octets.
- ``empty_structures(n)``: a ctypes array of ``n`` empty structures:
  ``len()`` is ``n``, its buffer holds no octet.
- ``ResizedBuffer(data)``: a ctypes buffer holding ``data`` (more than 16
  octets, which ctypes keeps inside the object), whose ``resize()`` moves
  its octets to a new place of 4 MiB (``ctypes.resize``) also while the
  buffer is exported, which a bytearray refuses: the octets a reader took a
  pointer to are freed.
- ``IndexOnly(value)``: an integer through ``__index__`` alone (no
  ``__int__``, no arithmetic, no comparison of its own: it equals no
  integer); each conversion is counted (``calls``).
- ``Counted(value, later=None)``: a number whose every conversion
  (``__index__``, ``__int__``, ``__float__``, ``__bool__``) is counted
  (``calls``); with ``later`` it answers ``value`` at its first conversion
  and ``later`` at every one after (2 then 200: a call that checks one
  answer and uses another keeps 200).
  ``CountedReal`` is the same for a real number (no ``__index__``).
- ``CountedItems(items)``: an iterable of ``items`` (no length, no
  indexing) whose iterations are counted (``calls``); ``asked(value)``
  is the count of a counted value, of a list the most that it or one of its
  items was asked.
"""

import ctypes
import threading


class Act:
    """Runs ``action`` at its first call; counts every call and the threads
    they ran on."""

    def __init__(self, action):
        self.action, self.count, self.threads = action, 0, []
        self.error = None

    def __call__(self):
        self.count += 1
        self.threads.append(threading.current_thread().name)
        if self.count == 1:
            try:
                self.action()
            except BaseException as e:
                self.error = e
                raise

    @property
    def ran(self):
        return self.count > 0


def disconnecting(master):
    """An ``Act`` that disconnects ``master`` (forced) while it is connected."""
    return Act(lambda: master.connected() and master.disconnect(force=True))


def closing(base):
    """An ``Act`` that closes the base driver ``base`` while it is open."""
    return Act(lambda: base._active and base.close())


class Turning:
    """``value`` (a number, a truth value, a text or a sequence) whose every
    conversion calls ``act()`` first."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        self.act()
        return self.value.__index__()

    def __int__(self):
        self.act()
        return int(self.value)

    def __float__(self):
        self.act()
        return float(self.value)

    def __bool__(self):
        self.act()
        return bool(self.value)

    def __len__(self):
        self.act()
        return len(self.value)

    def __iter__(self):
        self.act()
        return iter(self.value)

    def __str__(self):
        self.act()
        return str(self.value)

    def __hash__(self):
        self.act()
        return hash(self.value)

    def __eq__(self, other):
        self.act()
        return self.value == other

    def __repr__(self):
        return "Turning(%r)" % (self.value,)


def shifting(first, later):
    """A ``Turning`` that answers as ``first`` at its first conversion and as
    ``later`` at every conversion after it: a caller's object that a call
    must read once."""
    turning = Turning(first, lambda: None)

    def act():
        turning.asked = getattr(turning, "asked", 0) + 1
        if turning.asked > 1:
            turning.value = later

    turning.act = act
    return turning


class TurningText(str):
    """A text whose hash, comparison, length, truth and text form call
    ``act()`` first."""

    def __new__(cls, text, act):
        made = super().__new__(cls, text)
        made.act = act
        return made

    def __hash__(self):
        self.act()
        return str.__hash__(self)

    def __eq__(self, other):
        self.act()
        return str.__eq__(self, other)

    def __ne__(self, other):
        self.act()
        return str.__ne__(self, other)

    def __len__(self):
        self.act()
        return str.__len__(self)

    def __bool__(self):
        self.act()
        return str.__len__(self) > 0

    def __str__(self):
        self.act()
        return str.__str__(self)


class TurningOptions(dict):
    """Options whose every reading calls ``act()`` first."""

    def __init__(self, options, act):
        super().__init__(options)
        self.act = act

    def get(self, *args):
        self.act()
        return dict.get(self, *args)

    def __getitem__(self, key):
        self.act()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self.act()
        return dict.__contains__(self, key)

    def __bool__(self):
        self.act()
        return dict.__len__(self) > 0

    def __len__(self):
        self.act()
        return dict.__len__(self)

    def __iter__(self):
        self.act()
        return dict.__iter__(self)

    def keys(self):
        self.act()
        return dict.keys(self)

    def items(self):
        self.act()
        return dict.items(self)


class LyingBytes(bytearray):
    """Octets whose ``len()`` says ``claimed``."""

    def __init__(self, data, claimed):
        super().__init__(data)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


class _Empty(ctypes.Structure):
    _fields_ = []


def empty_structures(n):
    """A ctypes array of ``n`` empty structures: ``len()`` n, 0 octets."""
    return (_Empty * n)()


class ResizedBuffer:
    """A ctypes buffer holding ``data`` (``buffer``), exported as any buffer
    is; ``resize()`` moves its octets to a new place of 4 MiB, the rest of
    them zero."""

    def __init__(self, data):
        assert len(data) > 16, "ctypes keeps up to 16 octets inside the object"
        self.buffer = ctypes.create_string_buffer(bytes(data), len(data))

    def resize(self):
        ctypes.resize(self.buffer, 1 << 22)


class Resizing:
    """An integer (``__index__``) or truth value (``__bool__``) whose
    conversion calls ``target.resize()`` first (a ``ResizedBuffer``: the
    caller's octets move), then answers ``value``."""

    def __init__(self, value, target):
        self.value, self.target = value, target

    def __index__(self):
        self.target.resize()
        return self.value

    def __bool__(self):
        self.target.resize()
        return bool(self.value)



class IndexOnly:
    """An integer through ``__index__`` alone: no ``__int__``, no arithmetic
    and no comparison of its own (it equals no integer), so code that
    computes with it raw (``port + 1``) fails; ``calls`` counts its
    conversions."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __index__(self):
        self.calls += 1
        return self.value

    def __repr__(self):
        return "IndexOnly(%d)" % self.value


class CountedReal:
    """A number asked through its conversions alone (``__int__``,
    ``__float__``, ``__bool__``; no ``__index__``: it is no integer), each
    counted; answers ``value`` first and ``later`` (where given) at every
    later asking."""

    def __init__(self, value, later=None):
        self.value, self.later, self.calls = value, later, 0

    def _answer(self):
        self.calls += 1
        return self.value if self.calls == 1 or self.later is None else self.later

    def __int__(self):
        return int(self._answer())

    def __float__(self):
        return float(self._answer())

    def __bool__(self):
        return bool(self._answer())

    def __repr__(self):
        name = type(self).__name__
        if self.later is None:
            return "%s(%r)" % (name, self.value)
        return "%s(%r, later=%r)" % (name, self.value, self.later)


class Counted(CountedReal):
    """A ``CountedReal`` that is an integer too: its ``__index__`` is
    counted as well."""

    def __index__(self):
        return self._answer().__index__()


class CountedItems:
    """An iterable of ``items`` whose iterations are counted."""

    def __init__(self, items):
        self.items, self.calls = list(items), 0

    def __iter__(self):
        self.calls += 1
        return iter(self.items)

    def __repr__(self):
        return "CountedItems(%r)" % (self.items,)


class CountedList(list):
    """A list whose readings of its items are counted: each iteration and
    each item asked (a list subclass, so a sequence to every check of one;
    its length, a hint, is not a reading)."""

    def __init__(self, items):
        super().__init__(items)
        self.calls = 0

    def __iter__(self):
        self.calls += 1
        return super().__iter__()

    def __getitem__(self, index):
        self.calls += 1
        return super().__getitem__(index)


def asked(value):
    """How often a call asked ``value`` (a ``Counted``, a text of
    ``TurningText`` over an ``Act``); for a ``CountedItems`` the most that
    it or any of its items was asked."""
    if isinstance(value, CountedItems):
        return max([value.calls] + [asked(item) for item in value.items])
    if isinstance(value, (CountedReal, CountedList)):
        return value.calls
    act = getattr(value, "act", None)
    return getattr(act, "count", 0)
