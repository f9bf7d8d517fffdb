"""A caller's argument is converted once, where it enters, before any lock
is taken and before any view of octets is opened:

- an ISDU read or write whose port or index reads from the same master in
  its own conversion ends (the lock the ISDU sequence holds is free while
  the conversion runs), and the conversion runs once;
- the octets a request, an answer check or an output merge works on are
  the caller's octets as they were when converted: another argument whose
  conversion resizes them (a ctypes buffer, which moves its octets even
  while they are exported) cannot make the operation read freed memory.

The cases run in child processes with a bound (a call that never returns is
named there), those of octets under the allocator's debug hooks, which mark
freed memory."""

import pytest

from fakes.child import run_cases

# --- conversions that use the same master ---------------------------------

SAME_MASTER = """
from conformance.live import live

class Reading:
    # An integer whose every conversion reads a parameter of the master
    # first, through the ISDU sequence and its lock.
    def __init__(self, value, read):
        self.value, self.read, self.got = value, read, []
    def __index__(self):
        self.got.append(self.read())
        return self.value

def run(call):
    with live("Turck-IP") as s:
        m, port = s.master, s.port
        s.fake.params[(port, 0x18, 0)] = b"tag-7"
        s.fake.params[(port, 0x40, 0)] = b"old"
        s.fake.params[(port, 1, 0)] = b"\\x01"
        H = lambda value: Reading(value, lambda: m.read(port, 0x18))
        made = []
        def hostile(value):
            made.append(H(value))
            return made[-1]
        try:
            got = eval(call, {"m": m, "port": port, "H": hostile})
        except Exception as e:
            got = [type(e).__name__, str(e)]
        return {"got": got.hex() if isinstance(got, bytes) else got,
                "conversions": [len(h.got) for h in made],
                "inner": sorted({x.hex() for h in made for x in h.got}),
                "stored": s.fake.params[(port, 0x40, 0)].hex(),
                "locks free": not m._threadLock.locked() and not m._commThreadLock.locked()}
"""

SAME_MASTER_CASES = [
    ("m.read(H(port), 0x40)", "6f6c64", "6f6c64"),
    ("m.read(H(port), 1)", "01", "6f6c64"),            # the identification read first
    ("m.read(port, H(0x40))", "6f6c64", "6f6c64"),
    ("m.write(H(port), 0x40, 0, b'new', None)", 0, "6e6577"),
    ("m.write(port, H(0x40), 0, b'new', None)", 0, "6e6577"),
    ("m.write(port, 0x40, H(0), b'new', None)", 0, "6e6577"),
]


@pytest.fixture(scope="module")
def same_master():
    calls = [call for call, _, _ in SAME_MASTER_CASES]
    return dict(zip(calls, run_cases(SAME_MASTER, calls)))


@pytest.mark.parametrize("call, got, stored", SAME_MASTER_CASES)
def test_a_conversion_that_uses_the_same_master_finds_its_lock_free(same_master, call, got,
                                                                    stored):
    found = same_master[call]
    assert isinstance(found, dict), found       # not "hung: ..." nor "crashed: ..."
    assert found["got"] == got
    assert found["conversions"] == [1]
    assert found["inner"] == ["7461672d37"]     # b"tag-7", read while converting
    assert found["stored"] == stored
    assert found["locks free"]


# --- the device object asked for an error's text ----------------------------

IODD_AFTER_LOCK = """
from conformance.live import live

class Device:
    # The front end's device object, whose text of an IO-Link error closes
    # the base driver (a close waits for the link's lock).
    def __init__(self, base):
        self.base, self.texts = base, []
    def _getErrorText(self, code):
        self.base.close()
        self.texts.append(code)
        return "error %#x" % code

def run(call):
    with live("Turck-IP") as s:
        m, port = s.master, s.port
        s.fake.params.pop((port, 0x41, 0), None)
        iodd = Device(m.baseDrv)
        try:
            got = eval(call, {"m": m, "port": port, "iodd": iodd})
        except Exception as e:
            got = [type(e).__name__, str(e)]
        return {"got": got, "texts": iodd.texts, "closed": not m.baseDrv._active}
"""

IODD_CASES = [
    ("m.read(port, 0x41, 0, None, iodd)", ["IOLinkException", "error 0x8011"]),
]


@pytest.fixture(scope="module")
def iodd_after_lock():
    calls = [call for call, _ in IODD_CASES]
    return dict(zip(calls, run_cases(IODD_AFTER_LOCK, calls)))


@pytest.mark.parametrize("call, got", IODD_CASES)
def test_the_device_object_is_asked_for_an_errors_text_after_the_lock(iodd_after_lock, call,
                                                                      got):
    # under the link's lock the close would wait for it to the end of its
    # bound (a minute)
    found = iodd_after_lock[call]
    assert isinstance(found, dict), found       # not "hung: ..." nor "crashed: ..."
    assert found["got"][0] == got[0] and got[1] in found["got"][1]
    assert found["texts"] == [0x8011] and found["closed"]


# --- octets resized by another argument's conversion ------------------------

RESIZED = """
from fakes.hostile import ResizedBuffer, Resizing
from peers.turck_tcp import answer_frame
from velmora.base import _Korvane as K
from velmora.base._Korvane import TurckIpBaseDriver as B

def outcome(call):
    try:
        got = call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return repr(got)

H = bytes.fromhex
OCTETS = bytes(range(0x41, 0x41 + 40))        # kept by ctypes outside the object

def run(site):
    if site == "write":
        from conformance.live import live
        with live("Turck-IP") as s:
            m, port = s.master, s.port
            target = ResizedBuffer(OCTETS)
            got = outcome(lambda: m.write(port, Resizing(0x40, target), 0, target.buffer, None))
            # what the buffer holds once the index is converted
            reference = outcome(lambda: m.write(port, 0x40, 0, bytes(target.buffer), None))
            return [got == reference, s.fake.params.get((port, 0x40, 0), b"").hex()]
    if site == "write, stat":
        from conformance.live import live
        class Record:
            def __init__(self, target, stat):
                self.target, self.sendReceiveDuration = target, stat.sendReceiveDuration
            def __bool__(self):
                self.target.resize()
                return True
        with live("Turck-IP") as s:
            m, port = s.master, s.port
            target = ResizedBuffer(OCTETS)
            got = outcome(lambda: m.write(port, 0x40, 0, target.buffer,
                                          Record(target, m._getStat(port))))
            return [got, s.fake.params.get((port, 0x40, 0), b"") == OCTETS]
    target = ResizedBuffer(b"\\x01\\x00\\x42" + OCTETS)
    if site == "_reqTcp":
        # the object address is a view of the buffer the data list resizes
        gom = memoryview(target.buffer)[:3]
        got = outcome(lambda: B._reqTcp(72, gom, 1, [Resizing(5, target)]))
        return got == outcome(lambda: B._reqTcp(72, H("01 00 42"), 1, b"\\x05"))
    if site == "_reqHttp":
        got = outcome(lambda: B._reqHttp(H("01 00 42"), target.buffer, Resizing(True, target)))
        return got == outcome(lambda: B._reqHttp(H("01 00 42"), b"\\x01\\x00\\x42" + OCTETS, True))
    if site == "_decodeTcp":
        answer = ResizedBuffer(answer_frame(71, 0x09, OCTETS))
        got = outcome(lambda: B._decodeTcp(71, answer.buffer, Resizing(True, answer)))
        return got == repr(OCTETS)
    if site == "_turckOutputs":
        # the cached object is a list whose conversion resizes a write's data
        data = ResizedBuffer(bytes(range(1, 20)))
        cached = [0, 0] + [Resizing(9, data)] + [0] * (32 * 4 - 1)
        got = outcome(lambda: K._turckOutputs(cached, [[data.buffer]]))
        reference = outcome(lambda: K._turckOutputs(bytes([0, 0, 9] + [0] * (32 * 4 - 1)),
                                                    [[bytes(data.buffer)]]))
        return got == reference
"""

RESIZED_CASES = {
    # the index resizes the data before they are read: the write refuses the
    # octets the buffer then holds, as it refuses them given as they are,
    # and nothing is written
    "write": [True, ""],
    # the statistics record resizes the data after they are read: the octets
    # written are the caller's
    "write, stat": ["0", True],
    "_reqTcp": True,
    "_reqHttp": True,
    "_decodeTcp": True,
    "_turckOutputs": True,
}


@pytest.fixture(scope="module")
def resized():
    sites = list(RESIZED_CASES)
    return dict(zip(sites, run_cases(RESIZED, sites, PYTHONMALLOC="debug")))


@pytest.mark.parametrize("site", list(RESIZED_CASES))
def test_octets_resized_by_another_argument_are_read_as_converted(resized, site):
    assert resized[site] == RESIZED_CASES[site]
