"""The port configuration codes of the common master: the validation-and-
backup code both ways, and the bookkeeping and device check after a port
configuration was written (``_updatePortCfg``)."""

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import ScanMaster, page1_octets

M = K.IoddMasterDriver
Mode, DS, IV, IL = M.Mode, M.DataStorageCfg, M.IolVersion, M.InspectionLevel
A = "192.168.0.30"


@pytest.fixture
def make(frontend, clock, journal):
    def make(**kwargs):
        return ScanMaster(numPorts=3, modes=[Mode.INACTIVE] * 3, journal=journal, **kwargs)
    return make


# ---------------------------------------------------------------------------
# Validation-and-backup codes.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("code, inspLevel, iolVer, dsCfg", [
    (0, IL.NO_CHECK, IV.IOL_11, DS.DISABLED),
    (1, IL.COMPATIBLE, IV.IOL_10, DS.DISABLED),
    (2, IL.COMPATIBLE, IV.IOL_11, DS.DISABLED),
    (3, IL.COMPATIBLE, IV.IOL_11, DS.UPLOAD_DOWNLOAD),
    (4, IL.COMPATIBLE, IV.IOL_11, DS.DOWNLOAD),
])
def test_backup_code_round_trip(make, journal, code, inspLevel, iolVer, dsCfg):
    m = make()
    encoded = m._cfgToBackupMode(inspLevel, dsCfg, iolVer)
    assert encoded == (code, inspLevel == IL.COMPATIBLE)
    assert type(encoded[0]) is int and type(encoded[1]) is bool
    decoded = m._parseDsMode(code, 0, False)
    assert decoded == (inspLevel, iolVer, dsCfg)
    assert [type(v) for v in decoded] == [IL, IV, DS]
    # plain integers of the same values give the same code
    assert m._cfgToBackupMode(int(inspLevel), int(dsCfg), int(iolVer)) == encoded
    assert journal == []                               # no device was asked


@pytest.mark.parametrize("iolVer", [IV.IOL_10, IV.IOL_11, None, "any"])
def test_no_check_has_code_0_for_any_revision(make, iolVer):
    assert make()._cfgToBackupMode(IL.NO_CHECK, DS.DISABLED, iolVer) == (0, False)


@pytest.mark.parametrize("inspLevel, dsCfg, iolVer", [
    (IL.COMPATIBLE, DS.UPLOAD_DOWNLOAD, IV.IOL_10),    # data storage needs revision 1.1
    (IL.COMPATIBLE, DS.DOWNLOAD, IV.IOL_10),
    (IL.IDENTICAL, DS.DISABLED, IV.IOL_11),
    (IL.FAMILY_COMPATIBLE, DS.DISABLED, IV.IOL_10),
    (IL.COMPATIBLE, DS.ENABLED, IV.IOL_11),
    (IL.COMPATIBLE, DS.UPLOAD, IV.IOL_11),
    (IL.NO_CHECK, DS.UPLOAD_DOWNLOAD, IV.IOL_11),
    (IL.COMPATIBLE, DS.DISABLED, None),
])
def test_combinations_without_a_code(make, inspLevel, dsCfg, iolVer):
    with pytest.raises(Brandolt.NotSupportedError) as e:
        make()._cfgToBackupMode(inspLevel, dsCfg, iolVer)
    assert str(e.value) == ("Fake-Master does not support the given combination of DS config, "
                            "inspection level and IO-Link revision: %s, %s, %s"
                            % (dsCfg, inspLevel, iolVer))


def test_the_refusal_names_the_members():
    m = ScanMaster()
    with pytest.raises(Brandolt.NotSupportedError, match="revision: UPLOAD, COMPATIBLE, IOL_11$"):
        m._cfgToBackupMode(IL.COMPATIBLE, DS.UPLOAD, IV.IOL_11)


@pytest.mark.parametrize("statusOk, iolVerIn, pages, iolVer, asked", [
    (False, None, {2: page1_octets(1, 2, revision=0x10)}, IV.IOL_11, False),
    (True, None, {2: page1_octets(1, 2, revision=0x10)}, IV.IOL_10, True),
    (True, None, {2: page1_octets(1, 2, revision=0x11)}, IV.IOL_11, True),
    (True, IV.IOL_11, {2: page1_octets(1, 2, revision=0x10)}, IV.IOL_11, False),
    (True, None, {}, IV.IOL_11, True),                 # the device answers no page
])
def test_code_0_takes_the_revision_from_the_device(make, journal, statusOk, iolVerIn, pages,
                                                   iolVer, asked):
    m = make(pages=pages)
    assert m._parseDsMode(0, 2, statusOk, iolVerIn, True) == (IL.NO_CHECK, iolVer, DS.DISABLED)
    assert journal == ([("readPage1", 2, False)] if asked else [])
    assert m.noLocks == ({True} if asked else set())


@pytest.mark.parametrize("code, iolVerIn, result", [
    (1, IV.IOL_11, (IL.COMPATIBLE, IV.IOL_11, DS.DISABLED)),
    (3, IV.IOL_10, (IL.COMPATIBLE, IV.IOL_10, DS.UPLOAD_DOWNLOAD)),
    (2.0, None, (IL.COMPATIBLE, IV.IOL_11, DS.DISABLED)),
    (IL.COMPATIBLE, None, (IL.COMPATIBLE, IV.IOL_10, DS.DISABLED)),   # equal to 1
])
def test_a_known_revision_wins_over_the_code(make, code, iolVerIn, result):
    assert make()._parseDsMode(code, 0, True, iolVerIn) == result


@pytest.mark.parametrize("code", [5, 255, -1, None, "2"])
def test_a_code_outside_0_to_4_is_refused(make, journal, code):
    with pytest.raises(Brandolt.DriverException) as e:
        make()._parseDsMode(code, 1, True)
    assert str(e.value) == "%s, port 1: unknown validation and backup code %s" % (A, code)
    assert journal == []


# ---------------------------------------------------------------------------
# After a port configuration was written.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("pinCQ, before, lastPort, check, repeats, sleeps, reads, flag", [
    (Mode.INACTIVE, True, True, True, 21, [0.7], 0, False),
    (Mode.OPERATE, False, True, True, 21, [0.333], 1, True),
    (Mode.PREOPERATE, False, False, True, 21, [], 0, True),   # not the last port: no wait
    (Mode.OPERATE, False, True, True, 0, [0.7], 0, True),
    (Mode.OPERATE, False, True, False, 21, [0.7], 0, True),
    (Mode.OPERATE_FALLBACK, True, True, True, 21, [0.7], 0, False),
    (None, True, True, True, 21, [0.333], 1, True),           # pin 4 untouched: its flag
    (None, False, True, True, 21, [0.7], 0, False),
])
def test_update_after_a_configuration(make, journal, clock, pinCQ, before, lastPort, check,
                                      repeats, sleeps, reads, flag):
    m = make(pages={1: page1_octets(310, 5)}, options={"checkDevSetPortRepeats": repeats})
    m._portModes[1], m._portsActivated[1] = Mode.SIO_INPUT, before
    m._updatePortCfg(1, pinCQ, M.DioMode.OUTPUT, lastPort, True, check)
    assert m._portModes == [None, Mode.SIO_INPUT if pinCQ is None else pinCQ, None]
    assert m._dioModes == [None, M.DioMode.OUTPUT, None]
    assert m._portsActivated == [False, flag, False]
    cleared = pinCQ is not None and not flag
    assert journal.of("clearStatus") == ([("clearStatus", 1)] if cleared else [])
    assert clock.sleeps == sleeps and journal.of("read") == [("read", 1, 0)] * reads
    assert m.noLocks <= {True}


def test_update_without_modes_keeps_the_caches(make, clock):
    m = make()
    m._portsActivated[2] = True
    m._updatePortCfg(2, None, None, False, False)
    assert (m._portModes, m._dioModes, m._portsActivated) == (
        [None] * 3, [None] * 3, [False, False, True])
    assert clock.sleeps == []


@pytest.mark.parametrize("answers, attempts, warning", [
    ([None, b"", Brandolt.IOLinkException("busy", 0x8030), b"\x01"], 4, None),
    ([b""], 5, "no answer"),                           # silent to the end: one warning
    ([Brandolt.RequestException("refused")], 5, "refused"),
    ([Brandolt.IOLinkException("busy", 0x8030)] * 4 + [None], 5, "no answer"),
    ([None] * 4 + [Brandolt.IOLinkException("busy", 0x8030)], 5, "busy"),
])
def test_the_device_check(make, journal, clock, answers, attempts, warning):
    m = make(reads={0: answers}, options={"checkDevSetPortRepeats": 5})
    m._updatePortCfg(0, Mode.OPERATE, None, True, False)
    assert journal.of("read") == [("read", 0, 0)] * attempts
    assert clock.sleeps == [0.333] * attempts
    assert journal.of("warning") == (
        [] if warning is None else
        [("warning", A + ", port 0: set port mode failed reading device: " + warning)])


def test_other_errors_of_the_device_check_end_it(make, journal, clock):
    m = make(reads={0: [None, Brandolt.CommException("link down"), b"\x01"]})
    with pytest.raises(Brandolt.CommException):
        m._updatePortCfg(0, Mode.OPERATE, None, True, False)
    assert m._portsActivated[0] is True and len(journal.of("read")) == 2
    assert journal.of("warning") == []
