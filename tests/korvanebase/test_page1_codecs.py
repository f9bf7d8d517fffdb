"""Direct Parameter page 1: the codecs of cycle times, process-data lengths
and the revision, the decoding of a whole page and of single subindexes,
and the engine under them, checked octet by octet."""

import gc
import math
import weakref

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Korvane = K.Korvane

# A page of a device with a 4.0 ms master cycle, 1.0 ms minimum cycle,
# ISDU support, revision 1.1, 16 bits of input (SIO supported), 9 octets of
# output, vendor 0x0138 and device 0x123456; octets 12-15 are not decoded.
PAGE = bytes([0x00, 0x28, 0x0A, 0x1B, 0x11, 0x50, 0x88, 0x01, 0x38,
              0x12, 0x34, 0x56, 0xAA, 0xBB, 0xCC, 0xDD])

PAGE_DICT = {
    "Device ID": 0x123456,
    "Vendor ID": 0x0138,
    "IO-Link Version ID": "1.1",
    "Master Cycle Time": "4.0ms",
    "Min Cycle Time": "1.0ms",
    "Process Data Input Length": {"Type": "16 bits", "Byte Length": 2, "SIO Supported": True},
    "Process Data Output Length": {"Type": "9 octets", "Byte Length": 9},
    # 0x1B: ISDU, PREOPERATE code 1; with more than 2 octets of output the
    # OPERATE type follows from the lengths.
    "Frame Capability": {
        "IsduSupport": True,
        "Operate": {"type": "TYPE_1_1/1_2", "IsduByteLength": 2},
        "Preoperate": {"type": "TYPE_1_2", "IsduByteLength": 2, "MinRecoveryBitTime": 100},
    },
}


# ---------------------------------------------------------------------------
# The whole page.
# ---------------------------------------------------------------------------
def test_a_16_octet_page_decodes_to_the_page_1_result():
    page1, pdIn, pdOut, cycleMs = Korvane.parseDirectParameterPage(PAGE)
    assert list(page1) == list(PAGE_DICT)
    assert page1 == PAGE_DICT
    assert list(page1["Process Data Input Length"]) == ["Type", "Byte Length", "SIO Supported"]
    assert (pdIn, pdOut, cycleMs) == (2, 9, 4.0)
    # the text and the milliseconds come from the same octet
    assert Korvane.parseCycleTimeMs(PAGE[1]) == (cycleMs, page1["Master Cycle Time"])


@pytest.mark.parametrize("form", [bytes, bytearray, list, tuple, memoryview,
                                  lambda p: "".join(map(chr, p))],
                         ids=["bytes", "bytearray", "list", "tuple", "memoryview", "text"])
def test_every_form_of_the_page_decodes_alike(form):
    assert Korvane.parseDirectParameterPage(form(PAGE)) == \
        Korvane.parseDirectParameterPage(PAGE)


@pytest.mark.parametrize("size", [0, 1, 7, 11])
def test_a_page_shorter_than_12_octets_is_refused(size):
    with pytest.raises(Brandolt.DriverException, match="^Invalid data length$"):
        Korvane.parseDirectParameterPage(PAGE[:size])


def test_12_octets_are_enough():
    assert Korvane.parseDirectParameterPage(PAGE[:12]) == Korvane.parseDirectParameterPage(PAGE)


@pytest.mark.parametrize("page", [list(PAGE[:11]) + [256], [-1] + list(PAGE[1:]),
                                  "\u0100" + PAGE[1:].decode("latin-1")],
                         ids=["256", "negative", "code point 256"])
def test_values_that_are_not_octets_are_refused(page):
    with pytest.raises(ValueError, match=r"range\(0, 256\)"):
        Korvane.parseDirectParameterPage(page)


def test_the_frame_capability_is_decoded_with_the_byte_lengths(monkeypatch):
    calls = []

    def decoder(*args):
        calls.append(args)
        return {"IsduSupport": False}

    monkeypatch.setattr(Brandolt, "parseMseqCapability", decoder)
    page1 = Korvane.parseDirectParameterPage(PAGE)[0]
    assert calls == [(0x1B, 2, 9)]
    assert page1["Frame Capability"] == {"IsduSupport": False}


def test_every_result_is_a_fresh_object_the_caller_may_change():
    # The dictionaries are made from kept forms; a caller changing what it
    # got, nested dictionaries included, must not change any later result.
    page1 = Korvane.parseDirectParameterPage(PAGE)[0]
    page1["Vendor ID"] = 0
    page1["Process Data Input Length"]["Type"] = "changed"
    page1["Process Data Output Length"].clear()
    page1["Frame Capability"]["IsduSupport"] = None
    page1["Frame Capability"]["Operate"]["type"] = "changed"
    page1["Frame Capability"]["Preoperate"].clear()
    Korvane.parsePdLength(0x50, True)[0]["Type"] = "changed"
    Korvane.parseDirectParameterPage(b"\x50", 7).clear()
    Brandolt.parseMseqCapability(0x1B, 2, 9)["Operate"]["added"] = 1

    assert Korvane.parseDirectParameterPage(PAGE)[0] == PAGE_DICT
    assert Korvane.parsePdLength(0x50, True) == (PAGE_DICT["Process Data Input Length"], 16)
    assert Korvane.parseDirectParameterPage(b"\x50", 7) == {"Type": "16 bits", "Byte Length": 2}
    assert Brandolt.parseMseqCapability(0x1B, 2, 9) == PAGE_DICT["Frame Capability"]


def test_a_cycle_through_a_page_result_is_collected():
    # The page and capability dictionaries hold dictionaries, so the cycle
    # collector must see them: a cycle through them is freed.
    class Holder:
        pass

    page1 = Korvane.parseDirectParameterPage(PAGE)[0]
    holder = Holder()
    holder.page = page1
    page1["Frame Capability"]["Operate"]["holder"] = holder
    gone = weakref.ref(holder)
    del page1, holder
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------------------
# A single subindex: the answer's first octet is the octet subindex - 1.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("subIdx, answer, value", [
    (2, b"\x0a", "1.0ms"),
    (3, b"\xc0", "invalid (192)"),
    (4, b"\x1b", Brandolt.parseMseqCapability(0x1B, 0, 0)),
    (5, [0x11], "1.1"),
    (6, b"\x50", {"Type": "16 bits", "Byte Length": 2, "SIO Supported": True}),
    (7, b"\x50", {"Type": "16 bits", "Byte Length": 2}),
    (1, b"\x2a", 42),
    (8, b"\x2a\x00", 42),
])
def test_single_subindex(subIdx, answer, value):
    assert Korvane.parseDirectParameterPage(answer, subIdx) == value


def test_an_empty_single_subindex_answer_is_an_index_error():
    with pytest.raises(IndexError):
        Korvane.parseDirectParameterPage(b"", 5)


# ---------------------------------------------------------------------------
# Cycle times: bits 7-6 time base, bits 5-0 multiplier.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("octet, ms, text", [
    (0x00, None, "none"),
    (0x0A, 1.0, "1.0ms"),
    (0x40, 6.4, "6.4ms"),
    (0x49, 10.0, "10.0ms"),
    (0x7F, 31.6, "31.6ms"),
    (0x80, 32.0, "32.0ms"),
    (0xBF, 132.8, "132.8ms"),
    (0xC0, -1, "invalid (192)"),
    (0xFF, -1, "invalid (255)"),
])
def test_cycle_time_table(octet, ms, text):
    got_ms, got_text = Korvane.parseCycleTimeMs(octet)
    assert got_text == text == Korvane.parseCycleTime(octet)
    if ms is None or ms == -1:
        assert got_ms == ms and type(got_ms) is type(ms)
    else:
        assert type(got_ms) is float and got_ms == pytest.approx(ms)


# ---------------------------------------------------------------------------
# Process-data lengths: bit 7 coding, bit 6 SIO, bits 4-0 the length.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("octet, isPdIn, length, bits", [
    (0x83, True, {"Type": "4 octets", "Byte Length": 4, "SIO Supported": False}, 32),
    (0x50, True, {"Type": "16 bits", "Byte Length": 2, "SIO Supported": True}, 16),
    (0x40, False, {"Type": "none", "Byte Length": 0}, 0),
    (0x09, False, {"Type": "9 bits", "Byte Length": 2}, 9),
    # reserved codings decode by the same rules
    (0x11, False, {"Type": "17 bits", "Byte Length": 3}, 17),
    (0x80, False, {"Type": "1 octets", "Byte Length": 1}, 8),
])
def test_pd_length_decoding(octet, isPdIn, length, bits):
    got, got_bits = Korvane.parsePdLength(octet, isPdIn)
    assert (got, got_bits) == (length, bits)
    assert list(got) == list(length)


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def _pd_length(pdLen, isPdIn=False):
    # The decoding in plain Python, for any integer.
    field = pdLen & 0x1F
    if pdLen & 0x80:
        d, bits = {"Type": "%d octets" % (field + 1), "Byte Length": field + 1}, 8 * (field + 1)
    elif field:
        d, bits = {"Type": "%d bits" % field, "Byte Length": (field + 7) // 8}, field
    else:
        d, bits = {"Type": "none", "Byte Length": 0}, 0
    if isPdIn:
        d["SIO Supported"] = bool(pdLen & 0x40)
    return d, bits


@pytest.mark.parametrize("args", [
    (0x183,), (-1, True), (2 ** 40, True), (True,), (_Index(0x50), 1), (_Index(0x50), ""),
    (0x50, []), (0x50, [1]), (0xC5, True),
])
def test_pd_length_of_any_integer_and_flag(args):
    # Values beyond one octet and integers of other types decode by the same
    # rules; any flag counts by its truth.
    value = args[0].value if isinstance(args[0], _Index) else int(args[0])
    got = Korvane.parsePdLength(*args)
    assert got == _pd_length(value, *args[1:])
    assert Korvane.parsePdLength(*args)[0] is not got[0]


@pytest.mark.parametrize("pdLen, error", [
    (2 ** 70, OverflowError), ("x", TypeError), (1.5, TypeError)])
def test_pd_length_of_no_integer_is_refused(pdLen, error):
    with pytest.raises(error):
        Korvane.parsePdLength(pdLen)


@pytest.mark.parametrize("bits, sio, octet", [
    (0, True, 0), (None, False, 0), (8, True, 72), (16, False, 16), (17, False, 130),
    (20, False, 130), (24, False, 130), (32, False, 131), (32, True, 195), (256, False, 159),
])
def test_pd_length_encoding(bits, sio, octet):
    assert Korvane.encodePdLength(bits, sio) == octet


@pytest.mark.parametrize("sio", [False, True])
def test_pd_length_round_trip_for_1_to_256_bits(sio):
    for n in range(1, 257):
        length, bits = Korvane.parsePdLength(Korvane.encodePdLength(n, sio), True)
        octets = math.ceil(n / 8)
        assert length["Byte Length"] == octets, n
        assert bits == (n if n <= 16 else 8 * octets), n
        assert length["SIO Supported"] is sio


@pytest.mark.parametrize("bits", [257, 1000, -1, 2 ** 70])
def test_lengths_the_octet_cannot_code_are_refused(bits):
    with pytest.raises(ValueError, match="cannot be coded"):
        Korvane.encodePdLength(bits)


# ---------------------------------------------------------------------------
# Revision and text.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("octet, text", [(0x11, "1.1"), (0x10, "1.0"), (0xF3, "15.3")])
def test_revision(octet, text):
    assert Korvane.parseIolRev(octet) == text


def test_to_str():
    text = "caf\u00e9"
    assert Korvane.toStr(text) is text
    assert Korvane.toStr(text.encode()) == text == Korvane.toStr(bytearray(text.encode()))


def test_codecs_are_static_operations_of_every_device_driver():
    class Driver(K.CommonDrv):
        pass

    assert Driver.parseIolRev(0x12) == "1.2"
    assert Driver.parseDirectParameterPage(PAGE) == Korvane.parseDirectParameterPage(PAGE)


# ---------------------------------------------------------------------------
# The engine alone: the decoded figures of a page, octet by octet.
# (device ID, vendor ID, major, minor, master cycle ms, min cycle ms,
#  input bits, input octets, input SIO, output bits, output octets, M-seq)
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("page, figures", [
    (PAGE, (0x123456, 0x0138, 1, 1, 4.0, 1.0, 16, 2, True, 72, 9, 0x1B)),
    (bytes(12), (0, 0, 0, 0, None, None, 0, 0, False, 0, 0, 0)),
    (bytes([0xFF] * 12), (0xFFFFFF, 0xFFFF, 15, 15, -1, -1, 256, 32, True, 256, 32, 0xFF)),
    # each octet in its own place: nothing bleeds into a neighbour
    (bytes([0xFF, 0x01, 0x41, 0x02, 0x21, 0x03, 0x82, 0x00, 0x01, 0x00, 0x00, 0x01]),
     (1, 1, 2, 1, 0.1, 6.8, 3, 1, False, 24, 3, 0x02)),
])
def test_engine_figures(page, figures):
    got = K._decodePage1(page)
    assert got[:4] == figures[:4] and got[6:] == figures[6:]
    for g, f in zip(got[4:6], figures[4:6]):
        assert g == pytest.approx(f) if isinstance(f, float) else (g == f and type(g) is type(f))


def test_engine_refuses_a_short_page():
    with pytest.raises(Brandolt.DriverException, match="^Invalid data length$"):
        K._decodePage1(bytes(11))


# ---------------------------------------------------------------------------
# A page the caller's own code changes while it is decoded. Each case runs in
# a child process: reading the freed octets or items crashed the process.
# ---------------------------------------------------------------------------
HOSTILE_PAGE = """
import json
from velmora.base import _KorvaneBase as K
PAGE = bytes(%(page)r)

def outcome(call):
    try:
        return ["ok", repr(call())]
    except Exception as e:
        return [type(e).__name__, str(e)]

class Resizing:
    # A subindex whose conversion frees the bytearray page's octets.
    def __index__(self):
        page.clear()
        page.extend(bytes(16))
        return 0

class Emptying:
    # A page item whose conversion empties the list page.
    def __init__(self, v):
        self.v = v
    def __index__(self):
        page.clear()
        return self.v

def long_list():
    # Octets of a page far longer than 16 (the decoder reads the first 16):
    # the list's own item array is large enough to go back to the system
    # when it is freed.
    items = [Emptying(PAGE[0])] + list(PAGE[1:]) + [0] * 500000
    return items

case = %(case)r
if case == "bytearray":
    page = bytearray(PAGE) + bytearray(4 << 20)
    got = outcome(lambda: K.Korvane.parseDirectParameterPage(page, Resizing()))
    got.append(got[1] == repr(K.Korvane.parseDirectParameterPage(PAGE)))
    got.append(len(page))
elif case == "list":
    page = long_list()
    got = outcome(lambda: K.Korvane.parseDirectParameterPage(page))
    got.append(got[1] == repr(K.Korvane.parseDirectParameterPage(PAGE)))
else:
    page = long_list()
    got = outcome(lambda: K._decodePage1(page))
    got.append(got[1] == repr(K._decodePage1(PAGE)))
print(json.dumps(got))
"""


@pytest.mark.parametrize("case, expected", [
    # the page is copied where it enters: the subindex's conversion that
    # comes after it resizes the caller's bytearray, and the page decodes as
    # it was given
    ("bytearray", ["ok", True, 16]),
    # the items are held: the page decodes as it was given
    ("list", ["ok", True]),
    ("engine", ["ok", True]),
])
def test_a_page_changed_by_the_callers_code_while_it_is_read(case, expected):
    from fakes.child import run_python
    got = run_python(HOSTILE_PAGE % {"page": list(PAGE), "case": case}, PYTHONMALLOC="debug")
    if got[0] == "ok":
        del got[1]
    assert got == expected
