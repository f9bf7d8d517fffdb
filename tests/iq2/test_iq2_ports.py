"""The port of an IQ2 master: its mode, its configuration written and read
back, the checks made before anything is sent, the port activation of a
connect."""

import pytest

A = "127.0.0.2"
from fakes.usb_vendor import port_record
from peers.iq2_tcp import reply, telegram
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DioMode = IoddMasterDriver.DioMode
DS = IoddMasterDriver.DataStorageCfg
Level = IoddMasterDriver.InspectionLevel
Ver = IoddMasterDriver.IolVersion


def commands(peer):
    return [r[2] for r in peer.sent()]


def param_writes(peer):
    return [(r[3], r[4:]) for r in peer.sent() if r[2] == 0x11]


def test_connect_activates_the_port(base, peer, quick):
    m = base.getMaster(A, {"IQ2-IP": {"eventCheckPeriod": 0, "tcpTimeout": 0.3}}, connect=True)
    try:
        assert m.connected() and m.numPorts == 1
        assert peer.model.modes == [5]
        assert (m._portModes, m._portsActivated) == ([Mode.OPERATE], [True])
        assert m.getPortMode(0) is Mode.OPERATE
    finally:
        m.disconnect()


@pytest.mark.parametrize("transport", ["IP", "USB"])
def test_a_policy_that_configures_nothing_connects_a_master_whose_port_is_off(request, quick,
                                                                               transport):
    """An "activatePorts" text other than the four policies checks the port
    without configuring it. The fake's port is off, as a master's that was
    never configured: the check finds no device there and switches it off
    as an empty port, and the connect ends with no port active, not with
    the master blamed for a malfunction."""
    if transport == "IP":
        peer = request.getfixturevalue("peer")
        m = request.getfixturevalue("make_master")()
    else:
        peer = request.getfixturevalue("usb_peer")
        request.getfixturevalue("usb_ports").append(port_record(peer.path, vid=0x1234))
        m = request.getfixturevalue("make_usb_master")(peer.path)
    m.connect({"activatePorts": "maybe"})
    assert m.connected() and m._portsActivated == [True]     # handled as an empty port
    assert m.getPortMode(0) is Mode.INACTIVE
    assert peer.model.modes == [0] and peer.model.writes == []


def test_operate_with_the_default_configuration(master, peer, quick):
    master.setPortConfig(0, Mode.OPERATE)
    sent = peer.sent()
    assert sent[0] == bytes.fromhex("03 43 21 05")
    # polled until the state reads as OPERATE (the fake shows state 3)
    assert sent[1] == telegram(0x22) and peer.model.state == 3
    assert param_writes(peer) == [(24, b"\x11"), (25, b"\x00"), (26, b"\x00\x00"),
                                  (27, b"\x00\x00\x00"), (60, b"\x01"), (61, b"\x00"),
                                  (62, b"\x00")]
    assert commands(peer)[2:9] == [0x11] * 7
    assert (master._portModes, master._portsActivated, master._inspLevels) == \
        ([Mode.OPERATE], [True], [()])


def test_inactive_alone(master, peer, quick):
    master.setPortConfig(0, Mode.INACTIVE, dsCfg=None, iolVer=None, inspLevel=None, vid=None,
                         did=None)
    assert peer.sent() == [bytes.fromhex("03 40 21 00")]
    assert 0.5 in quick.sleeps
    assert (master._portModes, master._portsActivated) == ([Mode.INACTIVE], [False])


@pytest.mark.parametrize("ds, flags", [
    (DS.DISABLED, b"\x01\x00\x00"), (DS.UPLOAD_DOWNLOAD, b"\x00\x01\x01"),
    (DS.DOWNLOAD, b"\x00\x01\x00"), (DS.ENABLED, b"\x00\x00\x00"),
])
def test_data_storage_flags_written(master, peer, quick, ds, flags):
    master.setPortConfig(0, dsCfg=ds, iolVer=None, inspLevel=None, vid=None, did=None)
    assert param_writes(peer) == [(60, flags[0:1]), (61, flags[1:2]), (62, flags[2:3])]


def test_a_data_storage_setting_that_is_none_is_refused(master, peer, quick):
    # it was written as ENABLED
    with pytest.raises(ValueError, match="^dsCfg 7 is not a member of "
                                         "IoddMasterDriver.DataStorageCfg$"):
        master.setPortConfig(0, dsCfg=7, iolVer=None, inspLevel=None, vid=None, did=None)
    assert param_writes(peer) == []


def test_settings_written(master, peer, quick):
    master.setPortConfig(0, None, dsCfg=DS.UPLOAD, iolVer=Ver.IOL_10, inspLevel=Level.IDENTICAL,
                         vid=0x1234, did=0xABCDEF)
    assert param_writes(peer) == [(24, b"\x10"), (25, b"\x02"), (26, b"\x12\x34"),
                                  (27, b"\xAB\xCD\xEF"), (60, b"\x00"), (61, b"\x00"),
                                  (62, b"\x01")]
    assert master._inspLevels == [(0x1234, 0xABCDEF)]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(pinCQ=Mode.SIO_INVERTED_INPUT), Brandolt.NotSupportedError,
     "IQ2 not supporting this port mode: SIO_INVERTED_INPUT"),
    (dict(pinCQ=Mode.OPERATE, pinDIO=DioMode.INPUT), Brandolt.NotSupportedError,
     "IQ2 does not support DIO mode"),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Level.FAMILY_COMPATIBLE), Brandolt.NotSupportedError,
     "IQ2 not supporting this inspection level: FAMILY_COMPATIBLE"),
    (dict(pinCQ=Mode.OPERATE, vid=0x10000), ValueError, "vid 65536 does not fit"),
    (dict(pinCQ=Mode.OPERATE, vid=-1), ValueError, "vid -1 does not fit"),
    (dict(pinCQ=Mode.OPERATE, did=0x1000000), ValueError, "did 16777216 does not fit"),
])
def test_refused_before_anything_is_sent(master, peer, quick, kwargs, error, text):
    with pytest.raises(error) as e:
        master.setPortConfig(0, **kwargs)
    assert str(e.value).startswith(text)
    assert peer.sent() == []
    assert master._portModes == [None]


@pytest.mark.parametrize("call", [
    lambda m: m.setPortConfig(1, Mode.OPERATE),
    lambda m: m.getPortMode(1),
    lambda m: m.getPortConfig(-1),
])
def test_the_one_port(master, peer, call):
    with pytest.raises(IndexError):
        call(master)
    assert peer.sent() == []


def test_a_mode_not_reached_is_reported(master, peer, quick, frontend):
    peer.model.stuck = True
    master.setPortConfig(0, Mode.PREOPERATE)
    assert commands(peer).count(0x22) >= 100
    assert quick.sleeps.count(0.05) == 100
    assert "WARNING: 127.0.0.2, port 0: port mode PREOPERATE not reached after 100 reads" in \
        frontend._logger.lines()
    assert len(param_writes(peer)) == 7


@pytest.mark.parametrize("state, mode", [
    (0, Mode.INACTIVE), (1, Mode.SIO_OUTPUT), (2, Mode.SIO_INPUT), (3, Mode.OPERATE),
    (4, Mode.PREOPERATE), (5, Mode.OPERATE), (6, 6), (7, 7),
])
def test_port_mode_from_the_state(master, peer, state, mode):
    peer.model.status = 0x28 | state
    got = master.getPortMode(0)
    assert got == mode and type(got) is type(mode)


@pytest.mark.parametrize("flags, ds", [
    ((0, 1, 1), DS.UPLOAD_DOWNLOAD), ((0, 0, 1), DS.UPLOAD), ((0, 1, 0), DS.DOWNLOAD),
    ((0, 0, 0), DS.ENABLED), ((1, 0, 0), DS.DISABLED), ((1, 1, 1), DS.DISABLED),
    ((2, 0, 0), DS.ENABLED),
])
def test_data_storage_read_back(master, peer, flags, ds):
    peer.model.params.update({24: b"\x11", 25: b"\x00", 26: b"", 27: b"",
                              60: bytes([flags[0]]), 61: bytes([flags[1]]),
                              62: bytes([flags[2]])})
    assert master.getPortConfig(0)["DS"] is ds


@pytest.mark.parametrize("rev, text", [(0x10, "1.0"), (0x11, "1.1"), (0x12, "1.0")])
def test_port_configuration(master, peer, rev, text):
    peer.model.state = 5
    peer.model.params.update({24: bytes([rev]), 25: b"\x01", 26: b"\x12\x34",
                              27: b"\xAB\xCD\xEF", 60: b"\x00", 61: b"\x01", 62: b"\x01"})
    cfg = master.getPortConfig(0)
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": None, "iolRev": text,
                   "DS": DS.UPLOAD_DOWNLOAD, "inspLevel": Level.COMPATIBLE, "vid": 0x1234,
                   "did": 0xABCDEF, "inBytes": None, "outBytes": None, "status": "ok"}
    assert list(cfg)[0] == "modeCQ" and list(cfg)[-1] == "status"
    assert master._inspLevels == [(0x1234, 0xABCDEF)]
    assert [r[3] for r in peer.sent() if r[2] == 0x12] == [24, 25, 26, 27, 60, 61, 62]


def test_a_one_octet_parameter_without_its_octet(master, peer):
    peer.model.params.update({24: b"", 25: b"\x00"})
    with pytest.raises(Brandolt.DriverException,
                       match="master parameter 24 answered without its value"):
        master.getPortConfig(0)


def test_port_check_of_the_activation(master, peer):
    peer.model.state = 3
    assert master._isPortActive(0) == (True, 0x0310, "OPERATE")
    peer.model.state = 0
    assert master._isPortActive(0) == (False, False, "INACTIVE")
    peer.model.state = 6
    assert master._isPortActive(0) == (False, False, "state 6")


def test_nothing_to_reactivate(master, peer):
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert peer.sent() == []
