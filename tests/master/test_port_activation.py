"""Port activation of the common master: the policies, the configuration of
the candidate ports, the polling for devices, the switch-off of empty ports,
the process-data length taken from page 1, and the failures on the way.

The master is a ``ScanMaster`` with port hardware (``modes``, devices in
``pages``); sleeps and the clock are the test's (``clock``), so every wait
shows in the journal as ``("sleep", seconds)``."""

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import ScanMaster, page1_octets

Mode = K.IoddMasterDriver.Mode
DS = K.IoddMasterDriver.DataStorageCfg
I, OP, PRE, SIO = Mode.INACTIVE, Mode.OPERATE, Mode.PREOPERATE, Mode.SIO_INPUT
A = "192.168.0.30"

# What reaches the master: every call other than the log, the sleeps and the
# entry point.
MASTER_OPS = {"getPortMode", "setPortConfig", "clearStatus", "_checkAndReactivateIolinkMode",
              "_isPortActive", "read"}


def master_ops(journal):
    return [c for c in journal if c[0] in MASTER_OPS]


@pytest.fixture
def make(frontend, clock, journal):
    """A master with the given port modes (default four INACTIVE ports) and
    the other ``ScanMaster`` arguments."""
    def make(modes=(I, I, I, I), **kwargs):
        return ScanMaster(numPorts=len(modes), modes=modes, journal=journal, **kwargs)
    return make


def dev(vid, outBytes=2, revision=0x11):
    return page1_octets(vid, 0x100 + vid, outBytes, revision)


# ---------------------------------------------------------------------------
# Policies that write nothing.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("options, flags, dio, ports, result", [
    ({"activatePorts": "off"}, [False] * 4, [], None, [1, 3]),
    ({"activatePorts": "OFF"}, [False] * 4, [], [3, 0, 2], [3]),
    ({"activatePorts": "off"}, [False] * 4, [], 1, [1]),
    (None, [False, False, True, False], [], [0, 1], [1]),    # "auto" after an activation
    ({}, [False, False, True, False], [0], None, [1, 3]),
], ids=["off", "off-upper", "off-one-port", "auto-recorded", "auto-recorded-with-dio"])
def test_policies_that_touch_no_port(make, journal, clock, options, flags, dio, ports, result):
    m = make()
    m._portModes = [SIO, OP, I, PRE]
    m._portsActivated, m._dioPorts = list(flags), list(dio)
    assert m._activatePortsEx(ports, options) == result
    assert master_ops(journal) == [] and clock.sleeps == []
    assert m._portsActivated == flags and m.configs == []


def test_auto_records_ports_found_activated_and_writes_nothing(make, journal, clock):
    # A mark on a DIO port does not count: the modes are read.
    m = make(modes=[OP, I, PRE, I])
    m._portsActivated[3], m._dioPorts = True, [3]
    assert m._activatePortsEx([0, 1]) == [0]
    assert master_ops(journal) == [("getPortMode", p) for p in range(4)]
    assert m._portModes == [OP, I, PRE, I]
    assert m._portsActivated == [True, False, True, False]
    assert clock.sleeps == [] and m.configs == []


# ---------------------------------------------------------------------------
# "auto" on an idle master: the whole sequence.
# ---------------------------------------------------------------------------
def test_auto_on_idle_ports_configures_every_port_not_in_dio_mode(make, journal):
    m = make(pages={1: dev(310), 3: dev(311)})
    m._dioPorts = [2]
    journal.clear()
    assert m._activatePorts([1]) == [1]             # the result keeps to the selection
    silent = [("_isPortActive", 0), ("sleep", 0.333)]
    assert journal == [
        ("_activatePorts", [1], None),
        *[("getPortMode", p) for p in range(4)],
        ("debug", A + ": activate ports"),
        ("setPortConfig", 0, OP), ("getPortMode", 0),
        ("setPortConfig", 1, OP), ("getPortMode", 1),
        ("setPortConfig", 3, OP), ("getPortMode", 3),
        ("sleep", 0.7),
        ("debug", A + ": check actual mode"),
        *[("_checkAndReactivateIolinkMode", p, OP, DS.DISABLED, 32, False) for p in (0, 1, 3)],
        ("debug", A + ": check ports"),
        ("_isPortActive", 0), ("_isPortActive", 1), ("_isPortActive", 3), ("sleep", 0.333),
        *silent * 5,
        ("_isPortActive", 0),                       # pass 6 ends the polling
        ("debug", A + ": deactivate ports"),
        ("setPortConfig", 0, I), ("clearStatus", 0),
        ("sleep", 0.7),
        ("debug", A + ": read page1 and setup ports"),
        ("read", 1, 0),
    ]
    # the silent port ends INACTIVE and counts as handled; the DIO port is untouched
    assert m.modes == [I, OP, I, OP] and m._portModes == [I, OP, I, OP]
    assert m._portsActivated == [True, True, False, True]
    assert m.configs[-1] == dict(port=0, pinCQ=I, pinDIO=None, inBytes=32, outBytes=32,
                                 dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None,
                                 lastPort=False, noLock=False, check=True)
    assert all(c["lastPort"] is False and c["dsCfg"] in (DS.DISABLED, None) for c in m.configs)


def test_once_leaves_switched_off_and_activated_ports_alone(make, journal, clock):
    m = make(modes=[I, I], pages={1: dev(310)})
    assert m._activatePortsEx() == [1]
    journal.clear()
    del clock.sleeps[:]
    assert m._activatePortsEx(None, {"activatePorts": "once"}) == [1]
    assert [c for c in master_ops(journal) if c[0] != "read"] == []
    assert m.modes == [I, OP] and clock.sleeps == []


# ---------------------------------------------------------------------------
# The malfunction check.
# ---------------------------------------------------------------------------
def test_a_master_whose_ports_are_all_silent_is_faulty(make, journal):
    m = make(modes=[I, I, I])
    m._dioPorts = [1]
    with pytest.raises(Brandolt.MasterMalfunctionException) as e:
        m._activatePortsEx()
    assert str(e.value) == ('Fake-Master: master malfunction detected: "AL1350" '
                            '(192.168.0.30). Please restart the master.')
    # the empty ports were switched off first and stay marked
    assert [c[1:] for c in journal.of("setPortConfig")][-2:] == [(0, I), (2, I)]
    assert journal[-1] == ("sleep", 0.7)
    assert m._portsActivated == [True, False, True]


@pytest.mark.parametrize("options, flags, linked, dio, ports, result", [
    ({}, [False] * 3, [2], [], None, []),             # a port reports a live connection
    ({"activatePorts": "on"}, [True, False, False], [], [], None, [0]),  # activated before
    ({}, [False] * 3, [], [0, 1, 2], None, []),       # every port works as DIO: none to ask
    ({"activatePorts": "on"}, [False] * 3, [], [], [], []),              # nothing selected
    # a policy that configures nothing finds the ports switched off: the
    # caller's choice, no fault of the master's
    ({"activatePorts": "sometimes"}, [False] * 3, [], [], None, []),
], ids=["linked", "activated-before", "all-dio", "empty-selection", "configures-nothing"])
def test_when_silence_is_no_malfunction(make, journal, options, flags, linked, dio, ports,
                                        result):
    m = make(modes=[I, I, I], linked=linked)
    m._portsActivated, m._dioPorts = list(flags), list(dio)
    assert m._activatePortsEx(ports, options) == result


# ---------------------------------------------------------------------------
# What each policy configures.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("policy, configured", [
    ("on", [0, 1, 2, 3]), ("ON", [0, 1, 2, 3]), ("On", [0, 1, 2, 3]),
    ("once", [1, 2, 3]), ("Once", [1, 2, 3]),
    ("sometimes", []),                                # no configuration, the rest runs
])
def test_what_each_policy_configures(make, journal, policy, configured):
    m = make(pages={p: dev(300 + p) for p in range(4)})
    m._portsActivated[0] = True
    result = m._activatePortsEx(None, {"activatePorts": policy})
    assert [c["port"] for c in m.configs if c["pinCQ"] == OP] == configured
    assert {c[1] for c in journal.of("_isPortActive")} == {1, 2, 3}
    if configured:
        assert result == configured
    else:                                             # unconfigured ports stay silent
        assert result == [] and [c[1:] for c in journal.of("setPortConfig")] == [
            (1, I), (2, I), (3, I)]


def test_configuration_options_and_a_mode_that_does_not_take(make, journal):
    m = make(modes=[I, I], pages={0: dev(310), 1: dev(311)}, stuck=[1])
    options = {"activatePorts": "on", "DSconfig": "Upload_Download", "portMode": "PreOperate"}
    assert m._activatePortsEx(None, options) == [0]
    assert [c for c in journal if c[0] in ("setPortConfig", "getPortMode", "debug", "warning")
            ][:8] == [
        ("debug", A + ": activate ports"),
        ("setPortConfig", 0, PRE), ("getPortMode", 0),
        ("setPortConfig", 1, PRE), ("getPortMode", 1),
        ("debug", A + ", port 1: repeat port mode setting"),
        ("setPortConfig", 1, PRE), ("getPortMode", 1),
    ]
    assert journal.of("warning") == [("warning", A + ", port 1: failed setting port mode")]
    assert {c["dsCfg"] for c in m.configs[:3]} == {DS.UPLOAD_DOWNLOAD}


@pytest.mark.parametrize("options, error", [
    ({"DSconfig": "sometimes"}, "DataStorageCfg 'sometimes' not defined"),
    ({"portMode": "iolink"}, "Mode 'iolink' not defined"),
])
def test_unknown_settings_fail_before_the_master_is_touched(make, journal, options, error):
    m = make()
    with pytest.raises(ValueError, match=error):
        m._activatePortsEx([0], options)
    assert master_ops(journal) == []


def test_no_front_end_fails_before_the_master_is_touched(make, journal, monkeypatch):
    m = make()
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    with pytest.raises(Brandolt.DriverException, match="a front end with a logger must be"):
        m._activatePortsEx()
    assert master_ops(journal) == []


# ---------------------------------------------------------------------------
# The selection.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ports, options, asked, result", [
    (None, None, [("_getPorts", None)], [0, 1, 2, 3]),
    (None, {"onlyConnected": True}, [("_getPorts", True)], [0, 1, 2, 3]),
    (2, None, [], [2]),
    ((0, 2), None, [], [0, 2]),                      # a tuple selects its ports
    (range(1, 3), None, [], [1, 2]),
    ([3, 1], None, [], [1, 3]),
])
def test_the_selection(make, journal, ports, options, asked, result):
    m = make(modes=[OP] * 4)
    journal.clear()
    assert m._activatePortsEx(ports, options) == result
    assert journal.of("_getPorts") == asked


def test_a_master_that_reports_fewer_ports_meanwhile(make):
    m = make(modes=[I, I, I, I], pages={p: dev(300 + p) for p in range(4)})
    poll = m._isPortActive

    def shrink(port, noLock=False):
        m.numPorts = 2
        return poll(port, noLock)

    m._isPortActive = shrink
    assert m._activatePortsEx() == [0, 1]
    assert (m._portModes, m._dioModes, m._portsActivated) == ([OP, OP], [None, None],
                                                              [True, True])
    assert m._activatePortsEx([1, 3], {"activatePorts": "off"}) == [1]


# ---------------------------------------------------------------------------
# Polling.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("device, kwargs, slow, polls, logged", [
    (False, {}, 0, 7, None),                          # gives up after pass 6
    (False, {}, 1.0, 3, None),                        # ... or after 2.5 s
    (False, {"reactivate": {0: 1}}, 1.0, 15, "no device"),   # re-activated: 15 passes
    (True, {"reactivate": {1: True}, "silentPolls": {0: 9}}, 0, 10, None),  # until all answer
])
def test_polling_limits(make, journal, clock, device, kwargs, slow, polls, logged):
    pages = {0: dev(310), 1: dev(311)} if device else {1: dev(311)}
    m = make(modes=[I, I], pages=pages, **kwargs)
    poll = m._isPortActive

    def slow_poll(port, noLock=False):
        clock.advance(slow if port == 0 else 0)
        return poll(port, noLock)

    m._isPortActive = slow_poll
    m._activatePortsEx()
    assert m.polls[0] == polls
    start = journal.index(("debug", A + ": check ports"))
    end = journal.index(("debug", A + ": deactivate ports"))
    assert journal[start + 1:end].count(("sleep", 0.333)) == polls - 1
    # a re-activation settles before the polling
    assert (journal[start - 1] == ("sleep", 0.7)) == ("reactivate" in kwargs)
    assert [c for c in journal.of("debug") if "activated port check" in c[1]] == (
        [("debug", A + ", port 0: activated port check: status = " + logged)] if logged else [])


def test_dio_ports_found_during_the_check(make, journal):
    m = make(modes=[I, I, I], pages={0: dev(310)}, dio=[2])
    m._activatePortsEx()
    assert ("debug", "DIO ports detected for " + A + ": [2]") in journal
    assert m._dioPorts == [2]
    assert ("_isPortActive", 2) in journal            # still a candidate of this run


@pytest.mark.parametrize("answer, error", [
    ((True, 310), ValueError), ((True, 310, "ok", 1), ValueError), (None, TypeError),
])
def test_a_port_check_must_answer_three_items(make, answer, error):
    m = make(modes=[I])
    m._isPortActive = lambda port, noLock=False: answer
    with pytest.raises(error, match="unpack"):
        m._activatePortsEx()


# ---------------------------------------------------------------------------
# Page 1 and the process-data output length.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("support, reads, outBytes, attempts, warned", [
    (True, None, 9, 1, False),
    (False, None, None, 1, False),                   # read, but no length written
    (True, [Brandolt.IOLinkException("busy", 0x8030)] * 3 + [dev(310, 5)], 5, 4, False),
    (True, [Brandolt.CommException("link down")], None, 7, True),
])
def test_page_1_sets_the_output_length(make, journal, clock, support, reads, outBytes,
                                       attempts, warned):
    m = make(modes=[I, I], pages={1: dev(310, 9)},
             reads=None if reads is None else {1: reads})
    m._pdByteLenSupport = support
    options = {"DSconfig": "download"}
    assert m._activatePortsEx(None, options) == [1]
    assert journal.of("read") == [("read", 1, 0)] * attempts
    after = journal[journal.index(("debug", A + ": read page1 and setup ports")):]
    assert [c for c in after if c[0] == "sleep"] == [("sleep", 0.25)] * (attempts - 1)
    assert journal.of("warning") == (
        [("warning", A + ": read page 1 of port 1: link down")] if warned else [])
    lengths = [c for c in m.configs if c["outBytes"] != 32]
    checks = [c for c in journal.of("_checkAndReactivateIolinkMode") if c[-1] is True]
    if outBytes is None:
        assert lengths == [] and checks == []
    else:
        assert [(c["port"], c["pinCQ"], c["dsCfg"], c["outBytes"], c["lastPort"])
                for c in lengths] == [(1, OP, DS.DOWNLOAD, outBytes, False)]
        assert checks == [("_checkAndReactivateIolinkMode", 1, OP, DS.DOWNLOAD, outBytes, True)]


def test_an_error_other_than_in_page_1_ends_the_activation(make):
    m = make(modes=[I, I], pages={1: dev(310)})

    def lost(*args, **kwargs):
        raise Brandolt.CommException("lost")

    m._checkAndReactivateIolinkMode = lost
    with pytest.raises(Brandolt.CommException):
        m._activatePortsEx()
    assert m._portsActivated == [True, True]        # what was written stays


def test_no_lock_reaches_every_operation(make):
    m = make(modes=[I, I, I], pages={0: dev(310, 4)}, stuck=[2])
    m._pdByteLenSupport = True
    m._activatePorts(None, {"activatePorts": "on"}, True)
    assert m.noLocks == {True}
    assert {c[0] for c in m.calls} >= MASTER_OPS


# ---------------------------------------------------------------------------
# The device scan over a real activation.
# ---------------------------------------------------------------------------
def test_scan_over_the_activation(make, journal):
    m = make(modes=[I, I, I], pages={2: dev(310)})
    found = m.getDevices()
    assert [(r[2], r[6]["Vendor ID"]) for r in found] == [(2, 310)]
    assert m._portsActivated == [True, True, True] and m.modes == [I, I, OP]
