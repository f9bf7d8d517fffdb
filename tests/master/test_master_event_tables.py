"""Master event and ISDU error tables: their content after the module has
loaded, the look-up of an event name (definitions, code groups, the
appearing and disappearing texts of a triple), the decoders of the event
qualifier byte and the wrong-device and lost-device flags kept from master
events."""

import pytest

from fakes.hostile import IndexOnly, shifting
from velmora.base import _Korvane as KV
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

M = K.IoddMasterDriver
C = K.CommonMasterDriver
Mode = K.Korvane.EventMode
Type = K.Korvane.EventType
EVENTS = C._masterEvents
name_of = M.getMasterEventNameEx

PREFIX = "Device has been disconnected: "


@pytest.mark.parametrize("mode, name", [
    (None, PREFIX + "line break / device is in operate"),
    (0, PREFIX + "line break / device is in operate"),
    (Mode.APPEARED, PREFIX + "line break"),
    (Mode.SINGLE_SHOT, PREFIX + "line break"),
    (Mode.DISAPPEARED, PREFIX + "device is in operate"),
    (2, PREFIX + "device is in operate"),          # an integer equal to DISAPPEARED
])
def test_tmg_disconnect_names_the_mode(mode, name):
    assert name_of(EVENTS["TMG"], 16, mode) == name
    # the IFM table answers the TMG codes the same way
    assert name_of(EVENTS["IFM"], 16, mode=mode) == name


@pytest.mark.parametrize("family, code, name", [
    ("IFM", 0x1804, "Short circuit at C/Q - check wire connection"),   # first item of a pair
    ("IFM", 6001, ""),
    ("IFM", 2, "a frame with a CRC error has been received"),          # merged TMG entry
    ("TMG", 0x1804, ""),                                               # the merge is one-way
    ("STD", 0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"),
    ("STD", 0xFF22, "No Device communication (COMLOST)"),
    ("STD", 0x1805, ""),
    ("ioFly", 153, "Device ready"),
    ("ioFly", 16, ""),
])
@pytest.mark.parametrize("mode", [None, Mode.APPEARED, Mode.DISAPPEARED])
def test_names_of_the_families(family, code, name, mode):
    assert name_of(EVENTS[family], code, mode) == name
    assert name_of((EVENTS[family], {}), code, mode) == name


@pytest.mark.parametrize("code", [0x10000, 0x10000 + 0x1802, 2 ** 64, -1])
def test_a_code_beyond_16_bits_is_in_no_table(code):
    """Any integer is a code: one outside 16 bits is simply not found, as a
    16-bit code no table holds (the master's question whether it is one of
    its codes says False)."""
    for family in EVENTS:
        assert name_of(EVENTS[family], code) == ""
        assert name_of(EVENTS[family], code, Mode.APPEARED) == ""
    assert name_of((DEFS, {(0x40, 0xF0): "group %s"}), code) == ""


def test_a_code_through_index_is_looked_up_as_its_int():
    assert name_of(EVENTS["STD"], IndexOnly(0x1802)) == name_of(EVENTS["STD"], 0x1802)
    assert name_of((DEFS, {(0x40, 0xF0): "group %s"}), IndexOnly(0x4A)) == "group 10"
    with pytest.raises(TypeError, match=r"^code '16' is not an integer$"):
        name_of(EVENTS["TMG"], "16")


class _Table:
    """A master whose event table holds the one code 0x1802."""

    def getMasterEventDef(self):
        return {0x1802: "x"}


@pytest.mark.parametrize("is_code, code", [
    (lambda c: KV.TmgMasterDriver.isMasterEventCode(c),
     next(iter(KV.TmgMasterDriver.getMasterEventDef()))),
    (lambda c: KV.IfmMasterDriver.isMasterEventCode(c), 0x1802),
    (lambda c: KV.TurckIpMasterDriver.isMasterEventCode(None, c),
     next(iter(KV.TurckIpMasterDriver.getMasterEventDef()))),
    (lambda c: KV.RestMasterDriver.isMasterEventCode(_Table(), c), 0x1802),
    (lambda c: P.SimMasterDriver.isMasterEventCode(_Table(), c), 0x1802),
], ids=["TMG", "ifm", "Turck", "REST", "Sim"])
def test_a_masters_question_asks_the_code_once(is_code, code):
    """The code judged an event code is the one looked up: a caller's
    integer that answers another value when asked again is looked up as
    its first answer."""
    assert is_code(code) is True
    assert is_code(shifting(code, 0x10000)) is True
    assert is_code(shifting(0x10000, code)) is False


def test_event_tables_after_loading():
    assert list(EVENTS) == ["TMG", "IFM", "STD", "ioFly"]
    tmg, ifm, std, iofly = EVENTS.values()
    assert [len(t) for t in (tmg, ifm, std, iofly)] == [28, 42, 9, 3]
    # IFM: its own 14 pairs, then every TMG definition in TMG's order
    assert list(ifm)[:14] == [0x1600, 0x1601, 0x1800, 0x1801, 0x1802, 0x1803, 0x1804, 0x1806,
                              0x1807, 0x180E, 0x180F, 0x1811, 0x6000, 0x6001]
    assert list(ifm.items())[14:] == list(tmg.items())
    assert all(type(d) is tuple and len(d) == 2 for d in list(ifm.values())[:14])
    assert ifm[0x6001] == ("Revision fault", "IO-Link - incorrect revision: connected IO-Link "
                           "device does not match the set revision")
    assert tmg[16] == (PREFIX, "line break", "device is in operate")
    assert all(type(d) is str for code, d in tmg.items() if code != 16)
    assert list(tmg)[0] == 2 and list(tmg)[-1] == 72
    assert sum("\u2013" in d for d in std.values()) == 6
    assert list(iofly) == [5, 154, 153]
    assert [n for n in vars(C) if not n.startswith("__")][0] == "_masterEvents"


def test_isdu_error_tables():
    errors = M._isduErrors
    assert M.isduErrorsDef is errors["STD"]
    assert {family: list(codes) for family, codes in errors.items()} == {
        "STD": [0x1000, 0x1100, 0x5600, 0x5700], "IQ2": [0x7E00, 0x7F00, 0x7F01]}
    assert all(list(e) == ["name", "descr"] for e in errors["STD"].values())
    assert all(list(e) == ["name"] for e in errors["IQ2"].values())
    assert errors["STD"][0x1100]["name"] == "Master - ISDU error / timeout"
    assert errors["STD"][0x5700]["descr"].endswith("detects an ISDU illegal service primitive")
    assert errors["IQ2"][0x7F01] == {"name": "On-request data read access in process"}


DEFS = {0x4A: "defined 4A", 0x5A: "defined 5A", 0x70: ("p: ", "on", "off")}


@pytest.mark.parametrize("groups, code, name", [
    ({(0x40, 0xF0): "group 4x, low bits %s"}, 0x4A, "group 4x, low bits 10"),
    ({(0x40, 0xF0): "group 4x, low bits %s"}, 0x5A, "defined 5A"),
    ({(0x40, 0xF0): "group 4x"}, 0x4A, "group 4x"),                    # no placeholder
    ({(0x40, 0xF0): "first", (0x48, 0xF8): "second %s"}, 0x4A, "second 2"),  # last one wins
    ({(0x48, 0xF8): "second %s", (0x40, 0xF0): "first"}, 0x4A, "first"),
    ({(0x40, 0xF0): ""}, 0x4A, "defined 4A"),                          # empty text: definitions
    ({(0x70, 0xF0): "group 7x"}, 0x70, "group 7x"),
    ({(0x60, 0xF0): "group 6x"}, 0x70, "p: on / off"),
    ({(0x00, 0x00): "every code %s"}, 0x1805, "every code 6149"),
    ({(0x40, 0xF0): "x %s"}, 0x1805, ""),                              # matches nothing
    ({}, 0x4A, "defined 4A"),
    (None, 0x4A, "defined 4A"),
])
def test_code_groups(groups, code, name):
    assert name_of((DEFS, groups), code) == name


def test_group_text_is_formatted_with_the_other_bits_in_decimal():
    # the group decides; a triple in the definitions is not consulted
    assert name_of((DEFS, {(0x70, 0xF0): "%s"}), 0x7F, Mode.APPEARED) == "15"
    with pytest.raises(TypeError):
        name_of((DEFS, {(0x40, 0xF0): "%s and %s"}), 0x4A)


@pytest.mark.parametrize("events, error", [
    ((DEFS,), "not enough values to unpack (expected 2, got 1)"),
    ((DEFS, {}, {}), "too many values to unpack (expected 2)"),
    ((), "not enough values to unpack (expected 2, got 0)"),
])
def test_events_tuple_must_hold_definitions_and_groups(events, error):
    with pytest.raises(ValueError) as e:
        name_of(events, 0x4A)
    assert str(e.value) == error


def test_definitions_of_other_forms():
    assert name_of({7: ["only"]}, 7) == "only"                         # other sequence: item 0
    assert name_of({7: ("a", "b", "c", "d")}, 7, Mode.DISAPPEARED) == "a"
    assert name_of({7: ""}, 7) == ""
    assert name_of(events={7: "seven"}, code=7, mode=None) == "seven"


@pytest.mark.parametrize("raw, mode, kind", [
    (0xC5, Mode.APPEARED, 0),
    (0x95, Mode.DISAPPEARED, Type.NOTIFICATION),
    (0x55, Mode.SINGLE_SHOT, Type.NOTIFICATION),
    (0x35, 0, Type.ERROR),
    (0x3F, 0, Type.ERROR),
    (0xE0, Mode.APPEARED, Type.WARNING),
    (0xC0, Mode.APPEARED, 0),
    (0x1C0, Mode.APPEARED, 0),                 # only bits 7-4 are read
])
def test_event_qualifier_decoding(raw, mode, kind):
    for decoded, expected in ((C._evModeFromRaw(raw), mode), (C._evTypeFromRaw(ret=raw), kind)):
        assert decoded is expected if expected else (decoded == 0 and type(decoded) is int)


WRONG_LOST = [(False, False), (True, False), (False, True), (True, True)]


def flags_after(process, mode, code, wrong, lost):
    wrongDevice, lostDevice = [None, wrong, None], [None, lost, None]
    assert process(mode, code, "instance", "10.0.0.1", 1, wrongDevice, lostDevice) is None
    assert wrongDevice[::2] == lostDevice[::2] == [None, None]         # only the port's entry
    return wrongDevice[1], lostDevice[1]


# (mode, code) -> what becomes of (wrong, lost) for each start in WRONG_LOST;
# "keep" leaves a flag as it was.
STD_CASES = [
    (Mode.APPEARED, 0x1800, ("keep", True)),
    (Mode.DISAPPEARED, 0x1800, (False, False)),
    (Mode.SINGLE_SHOT, 0x1800, (False, False)),
    (Mode.APPEARED, 0x1802, (True, False)),
    (Mode.APPEARED, 0x1803, (True, False)),
    (Mode.APPEARED, 0x6001, (True, False)),
    (Mode.DISAPPEARED, 0x1802, (False, "keep")),
    (Mode.APPEARED, 0xFF22, ("keep", "keep")),
    (Mode.APPEARED, 0x1801, ("keep", "keep")),
    (Mode.APPEARED, 0x1804, ("keep", "keep")),
]

TMG_CASES = [
    (Mode.SINGLE_SHOT, 36, (False, False)),
    (Mode.APPEARED, 36, ("keep", True)),
    (Mode.APPEARED, 16, ("keep", True)),
    (Mode.DISAPPEARED, 16, (False, False)),
    (Mode.SINGLE_SHOT, 16, (False, False)),
    (Mode.APPEARED, 72, (True, False)),
    (Mode.APPEARED, 64, (True, False)),
    (Mode.APPEARED, 26, (True, False)),
    (Mode.DISAPPEARED, 26, (False, "keep")),
    (Mode.APPEARED, 73, ("keep", "keep")),
    (Mode.APPEARED, 63, ("keep", "keep")),
]


@pytest.mark.parametrize("process, mode, code, outcome", [
    (M._processMasterStdEventsState, *case) for case in STD_CASES] + [
    (M._processMasterTmgEventsState, *case) for case in TMG_CASES],
    ids=["STD %s 0x%X" % (c[0].name, c[1]) for c in STD_CASES] +
        ["TMG %s %d" % (c[0].name, c[1]) for c in TMG_CASES])
def test_device_flags_from_master_events(process, mode, code, outcome):
    for start in WRONG_LOST:
        expected = tuple(s if o == "keep" else o for s, o in zip(start, outcome))
        assert flags_after(process, mode, code, *start) == expected, start
        # the mode as a plain integer has the same effect
        assert flags_after(process, int(mode), code, *start) == expected, start


def test_device_flags_of_a_port_outside_the_lists():
    for process in (M._processMasterStdEventsState, M._processMasterTmgEventsState):
        with pytest.raises(IndexError):
            process(Mode.APPEARED, 0x1800 if process is M._processMasterStdEventsState else 16,
                    None, None, 5, [False], [False])
        # a code that changes nothing touches no list
        process(Mode.APPEARED, 1, None, None, 5, [False], [False])
