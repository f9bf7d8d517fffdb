"""The REST master: its resource addresses, the REST-IP master's lifecycle and
the port configuration, against both fake REST masters."""

import json

import pytest

from peers.rest_master import GATEWAY, ROOT, RestMaster, error
from peers.scripted import STALL
from velmora.base import Brandolt
from velmora.base._Korvane import IoddMasterDriver, RestIpMasterDriver
from velmora.base._Korvane import RestMasterDriver as RM

A = "127.0.0.2"  # the fake masters' address (conftest)
Mode, DioMode = IoddMasterDriver.Mode, IoddMasterDriver.DioMode
DS, Rev, Insp = (IoddMasterDriver.DataStorageCfg, IoddMasterDriver.IolVersion,
                 IoddMasterDriver.InspectionLevel)
def config_path(port):
    return RestMaster.port_path(port) + "configuration"


def sent(peer, start=0):
    """(method, path, body) of the requests from ``start`` on."""
    return [(m, p, json.loads(b) if b else None) for m, p, _, b, _ in peer.requests[start:]]


# ---------------------------------------------------------------------------
# Resource addresses.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("builder, args, expected", [
    ("_getBaseAdr", (), "/iolink/v1/"),
    ("_getBaseAdr", ("api",), "/api/"),
    ("_getBaseAdr", ("/api",), "/api/"),
    ("_getBaseAdr", ("api/",), "/api/"),
    ("_getBaseAdr", ("/api/",), "/api/"),
    ("_getBaseAdr", ("",), "/"),
    ("_getGatewayAdr", (), "/iolink/v1/gateway/"),
    ("_getGatewayEventAdr", (), "/iolink/v1/gateway/events"),
    ("_getMastersAdr", (), "/iolink/v1/masters"),
    ("_getMasterAdr", (), "/iolink/v1/masters/1/"),
    ("_getMasterAdr", (2,), "/iolink/v1/masters/2/"),
    ("_getPortAdr", (0,), "/iolink/v1/masters/1/ports/1/"),
    ("_getPortAdr", (3, 2), "/iolink/v1/masters/2/ports/4/"),
    ("_getPortAdr", ("3",), "/iolink/v1/masters/1/ports/3/"),
    ("_getPortAdr", ("{portNumber}", "{masterNumber}"),
     "/iolink/v1/masters/{masterNumber}/ports/{portNumber}/"),
    ("_getPortAdr", (0, 1, "x"), "/x/masters/1/ports/1/"),
    ("_getDevsAdr", (), "/iolink/v1/devices/"),
    ("_getDevAdr", (0,), "/iolink/v1/devices/master1port1/"),
    ("_getDevAdr", ((2, 0),), "/iolink/v1/devices/master2port1/"),
    ("_getDevAdr", ("Distance_sensor_1",), "/iolink/v1/devices/Distance_sensor_1/"),
    ("_getDevAdr", ("{deviceAlias}",), "/iolink/v1/devices/{deviceAlias}/"),
    ("_getParamAdr", (16,), "parameters/16/value"),
    ("_getParamAdr", (16, 0), "parameters/16/value"),
    ("_getParamAdr", (16, -1), "parameters/16/value"),
    ("_getParamAdr", (16, 3), "parameters/16/subindices/3/value"),
    ("_getDsAdr", (1,), "/iolink/v1/masters/1/ports/2/datastorage"),
    ("_getBlockAdr", (0,), "/iolink/v1/devices/master1port1/blockparametrization"),
    ("_getIolEventAdr", (0,), "/iolink/v1/devices/master1port1/events"),
])
def test_addresses(builder, args, expected):
    assert getattr(RM, builder)(*args) == expected


@pytest.mark.parametrize("builder, args", [
    ("_getPortAdr", ("1/../2",)),
    ("_getPortAdr", ("1?x=1",)),
    ("_getPortAdr", (0, "1#")),
    ("_getDevAdr", ("master1port1/parameters",)),
    ("_getDevAdr", ("a#b",)),
    ("_getDevAdr", (("1/", 0),)),
    ("_getDsAdr", ("2/status?",)),
    ("_getDevAdr", ((1, 2, 3),)),
])
def test_a_text_never_leaves_its_path_segment(builder, args):
    with pytest.raises(ValueError):
        getattr(RM, builder)(*args)


def test_a_port_text_outside_its_segment_sends_nothing(rest_peer, masters):
    master = masters()
    before = len(rest_peer.requests)
    with pytest.raises(ValueError):
        master.getPortConfig("1/../../gateway/identification")
    with pytest.raises(ValueError):
        master.setPortConfig("1?", Mode.OPERATE)
    assert len(rest_peer.requests) == before


# ---------------------------------------------------------------------------
# Lifecycle.
# ---------------------------------------------------------------------------
def test_connect_reads_the_ports_and_their_modes(rest_peer, masters, driver_registry):
    master = masters()
    n = rest_peer.resources[ROOT + "masters/1/capabilities"]["numberOfPorts"]
    assert isinstance(master, RestIpMasterDriver)
    assert master.connected() and master.numPorts == n
    assert master._portModes == [Mode.OPERATE] * n and master._portsActivated == [True] * n
    assert master._status == [0] * n
    assert master._cqIqInStates == [[None] * n] * 3 and master._cqIqOutStates == [[None] * n] * 3
    assert master._cqIqInStates[0] is not master._cqIqInStates[1]
    assert (master._commAddr, master._sendRcv) == (A, master.baseDrv._sendRcv)
    assert master._commThreadLock is master.baseDrv._threadLock
    assert driver_registry.checkActiveMasterDriver(A) and master.baseDrv.isConnected(A)
    paths = [p for _, p, _ in sent(rest_peer)]
    assert paths.count(ROOT + "masters/1/capabilities") == 1
    assert [p for p in paths if p.endswith("/configuration")] == [config_path(p)
                                                                 for p in range(n)]
    assert type(master.commands) is RM.RestMasterCommands


def test_constructed_without_connect(rest_peer, masters, driver_registry):
    master = masters(connect=False)
    assert [p for _, p, _ in sent(rest_peer)] == [
        ROOT + "gateway/identification", ROOT + "masters/1/identification"] * 2
    assert not master.connected() and master.numPorts == 0
    assert driver_registry.checkMasterDriver(A)
    assert not driver_registry.checkActiveMasterDriver(A)
    assert not master.baseDrv.isConnected(A)
    assert master.stat is None or master.stat.connectDuration.count == 0


@pytest.mark.parametrize("mac, commands", [
    ("00:19:31:aa:bb:cc", "BalluffRestMasterCommands"),
    ("00:06:77:aa:bb:cc", "SickRestMasterCommands"),
    ("00:19:31aa:bb:cc", "RestMasterCommands"),
    ("00:02:72:10:20:30", "RestMasterCommands"),
])
def test_command_set_by_mac_address(masters, parts_peer, mac, commands):
    parts_peer(gateway=dict(GATEWAY, macAddress=mac))
    assert type(masters(connect=False).commands) is getattr(RM, commands)


def test_no_ports_is_a_malfunction(masters, parts_peer, driver_registry):
    parts_peer(ports=0)
    with pytest.raises(Brandolt.MasterMalfunctionException):
        masters()
    assert not driver_registry.checkMasterDriver(A)
    assert not driver_registry.checkActiveMasterDriver(A)


def test_a_stalled_gateway_cannot_be_opened(make_base, parts_peer, driver_registry):
    peer = parts_peer()
    peer.on(ROOT + "gateway/identification", STALL)
    base = make_base(eventReadLatest=1, discoverTimeout=0.2)
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match="timed out"):
        base.getMaster(A, {"REST-IP": {"eventCheckPeriod": 0}}, True)
    assert not driver_registry.checkMasterDriver(A)


def test_connect_and_disconnect_twice(rest_peer, masters, driver_registry):
    master = masters()
    before = len(rest_peer.requests)
    with pytest.raises(Brandolt.DriverException, match=f"^Master {A} already connected.$"):
        master.connect()
    assert len(rest_peer.requests) == before
    master.disconnect()
    assert not master.connected() and not master.baseDrv.isConnected(A)
    assert not driver_registry.checkActiveMasterDriver(A)
    with pytest.raises(Brandolt.DriverException, match=f"^Master {A} already disconnected.$"):
        master.disconnect()
    # The port count survives: a new connect does not ask for it again.
    master.connect()
    assert [p for _, p, _ in sent(rest_peer, before)].count(
        ROOT + "masters/1/capabilities") == 0
    assert master.connected()


@pytest.mark.parametrize("call", [
    lambda m: m.write(0, 24, 0, b"\x01", None),
    lambda m: m.read(0, 16),
    lambda m: m.readProcessData(0, None),
    lambda m: m.writeProcessData(0, b"\x01", None),
    lambda m: m.getPortConfig(0),
    lambda m: m.readEvent(),
    lambda m: m.commands.getValue("identification", masterNumber=1),
], ids=["write", "read", "readProcessData", "writeProcessData", "getPortConfig", "readEvent",
        "getValue"])
def test_a_master_of_a_closed_base_driver_sends_nothing(rest_peer, masters, call):
    master = masters()
    master.baseDrv.close()
    assert not master.connected()
    before = len(rest_peer.requests)
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        call(master)
    assert len(rest_peer.requests) == before


@pytest.mark.parametrize("call", [lambda m: m.getMasterInfo(), lambda m: m.getDeviceInfo()],
                         ids=["getMasterInfo", "getDeviceInfo"])
def test_a_master_of_a_closed_base_driver_has_no_information(rest_peer, masters, call):
    """A master that is not connected has no master or device information
    (None), and asks nothing."""
    master = masters()
    master.baseDrv.close()
    before = len(rest_peer.requests)
    assert call(master) is None
    assert len(rest_peer.requests) == before


def test_static_facts():
    assert RestIpMasterDriver.getMinEventCheckPeriod() == 1.0
    assert RestIpMasterDriver.driverName() == "REST-IP"
    from velmora.base._Korvane import RestIp, RestIpBaseDriver
    assert RestIpMasterDriver.getBaseDriverType() is RestIpBaseDriver
    assert RestIpMasterDriver.getDriverType() is RestIp


def test_no_master_cycle_time(rest_peer, masters):
    with pytest.raises(NotImplementedError) as e:
        masters()._getMasterCycleTime(0)
    assert str(e.value) == ""


def test_text_form(rest_peer, masters):
    master = masters()
    text = repr(master)
    record = json.loads(text)["IoddMasterDriver"]
    assert list(record) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert record["address"] == A and record["connected"] is True
    assert record["portInfo"] == [str(Mode.OPERATE)] * master.numPorts
    assert record["masterInfo"]["Address"] == A
    assert text.startswith('{\n    "IoddMasterDriver"')


# ---------------------------------------------------------------------------
# Port activation hooks.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("info, expected", [
    ("DEVICE_ONLINE", (True, 101, "ok")),
    ("NOT_AVAILABLE", (False, None, "not connected")),
    ("COMMUNICATION_LOST", (False, None, "error")),
    ("PORT_DIAG", (False, None, "PORT_DIAG")),
])
def test_port_activity(masters, parts_peer, info, expected):
    peer = parts_peer()
    master = masters()
    peer.status(1)["statusInfo"] = info
    before = len(peer.requests)
    assert master._isPortActive(1) == expected
    asked = [p for _, p, _ in sent(peer, before)]
    assert asked[0] == RestMaster.port_path(1) + "status"
    assert asked[1:] == ([RestMaster.device_path(1) + "identification"] if expected[0] else [])


@pytest.mark.parametrize("wrong, lost, expected", [
    (True, True, False), (True, False, True), (None, False, None), (False, True, False),
])
def test_wrong_device(rest_peer, masters, wrong, lost, expected):
    class Device:
        def _checkInspectionLevelWrongDev(self):
            return wrong

        def _checkLostDev(self):
            return lost

    assert masters().isWrongDevice(Device()) is expected


def test_a_mode_word_outside_the_table(masters, parts_peer):
    peer = parts_peer()
    peer.config(1).update(mode="SCANNING", iqConfiguration="ANALOG")
    master = masters()
    assert master._portModes[1] is Mode.UNKNOWN and master._portsActivated[1] is False
    assert master.getPortMode(1) == "SCANNING"
    config = master.getPortConfig(1)
    assert (config["modeCQ"], config["modeDIO"], config["status"]) == ("SCANNING", "ANALOG", "ok")
    master._activateReadPortModes(False)
    assert master._portModes[1] is Mode.UNKNOWN


def test_check_and_reactivate_changes_nothing(rest_peer, masters):
    master = masters()
    before = len(rest_peer.requests)
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert len(rest_peer.requests) == before


# ---------------------------------------------------------------------------
# Port configuration.
# ---------------------------------------------------------------------------
@pytest.fixture
def configured(masters, parts_peer):
    """A connected master whose recording of a written configuration
    (``_updatePortCfg``, the framework's, waiting for the device) is noted in
    ``master.updates``; the peer is ``master.peer``."""
    peer = parts_peer()
    master = masters()
    master.updates = []
    master._updatePortCfg = lambda *args: master.updates.append(args)
    master.peer = peer
    return master


@pytest.mark.parametrize("args, kwargs, body", [
    ((Mode.OPERATE,), {}, {"mode": "IOLINK_AUTOSTART"}),
    ((Mode.OPERATE,), dict(inspLevel=Insp.COMPATIBLE, vid=291, did=1110),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1",
      "vendorId": 291, "deviceId": 1110}),
    ((Mode.OPERATE,), dict(iolVer=Rev.IOL_10),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    ((Mode.OPERATE,), dict(iolVer=Rev.IOL_10, inspLevel=Insp.COMPATIBLE, vid=1, did=2),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0",
      "vendorId": 1, "deviceId": 2}),
    ((Mode.OPERATE,), dict(dsCfg=DS.UPLOAD_DOWNLOAD, inspLevel=Insp.COMPATIBLE),
     {"mode": "IOLINK_MANUAL",
      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
      "vendorId": 0, "deviceId": 0}),
    ((Mode.OPERATE,), dict(dsCfg=DS.DOWNLOAD, inspLevel=Insp.COMPATIBLE, vid=3, did=4),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE",
      "vendorId": 3, "deviceId": 4}),
    ((Mode.INACTIVE,), dict(inspLevel=Insp.COMPATIBLE, vid=5, did=6), {"mode": "DEACTIVATED"}),
    ((Mode.SIO_INPUT, DioMode.OUTPUT), {},
     {"mode": "DIGITAL_INPUT", "iqConfiguration": "DIGITAL_OUTPUT"}),
    ((Mode.SIO_OUTPUT,), {}, {"mode": "DIGITAL_OUTPUT"}),
    ((None, DioMode.OUTPUT), dict(dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None),
     {"iqConfiguration": "DIGITAL_OUTPUT"}),
    ((None,), dict(dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None), {}),
])
def test_set_port_config_bodies(configured, args, kwargs, body):
    peer = configured.peer
    before = len(peer.requests)
    configured.setPortConfig(0, *args, **kwargs)
    assert sent(peer, before) == [("POST", config_path(0), body)]
    pinDIO = args[1] if len(args) > 1 else None
    assert configured.updates == [(0, args[0], pinDIO, True, False)]


def test_set_port_config_caches_the_inspection_level(configured):
    configured.setPortConfig(0, Mode.INACTIVE, inspLevel=Insp.COMPATIBLE, vid=5, did=6)
    assert configured._inspLevels[0] == (5, 6)
    configured.setPortConfig(1, Mode.OPERATE)
    assert configured._inspLevels[1] == ()


def test_set_port_config_keeps_what_is_not_given(configured):
    peer = configured.peer
    peer.config(0).update(mode="IOLINK_MANUAL", iqConfiguration="DIGITAL_OUTPUT",
                          validationAndBackup="TYPE_COMPATIBLE_DEVICE_V1.1", vendorId=7,
                          deviceId=9)
    before = len(peer.requests)
    configured.setPortConfig(0, pinDIO=DioMode.INPUT)
    requests = sent(peer, before)
    assert requests[0][:2] == ("GET", config_path(0))
    assert requests[-1] == ("POST", config_path(0), {"mode": "IOLINK_AUTOSTART",
                                                      "iqConfiguration": "DIGITAL_INPUT"})
    # The kept mode is recorded too.
    assert configured.updates == [(0, Mode.OPERATE, DioMode.INPUT, True, False)]
    before = len(peer.requests)
    configured.setPortConfig(1, Mode.OPERATE, dsCfg=None, inspLevel=None, iolVer=None)
    assert sent(peer, before)[-1][2] == {"mode": "IOLINK_AUTOSTART"}


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((Mode.PREOPERATE,), {}, Brandolt.NotSupportedError,
     '"CQ mode PREOPERATE" is not supported by this master'),
    ((Mode.SIO_INPUT, DioMode.DISABLED), {}, Brandolt.NotSupportedError,
     '"DIO mode DISABLED" is not supported by this master'),
    ((Mode.OPERATE,), dict(dsCfg=DS.UPLOAD_DOWNLOAD), Brandolt.NotSupportedError,
     "REST-IP does not support the given combination of DS config, inspection level and "
     "IO-Link revision: "),
    ((Mode.OPERATE,), dict(dsCfg=DS.DOWNLOAD, iolVer=Rev.IOL_10, inspLevel=Insp.COMPATIBLE),
     Brandolt.NotSupportedError, "REST-IP does not support"),
])
def test_set_port_config_refused_before_sending(configured, args, kwargs, error, text):
    before = len(configured.peer.requests)
    with pytest.raises(error) as e:
        configured.setPortConfig(0, *args, **kwargs)
    assert str(e.value).startswith(text)
    assert len(configured.peer.requests) == before and configured.updates == []


@pytest.mark.parametrize("code, raised, text", [
    (702, Brandolt.NotSupportedError, "^One or more settings are not appliccable$"),
    (400, Brandolt.RequestException, f"^Request failed for {A}: bad \\(400\\)$"),
    (150, Brandolt.PermissionDeniedException, f"^bad for {A} \\(150\\)$"),
])
def test_set_port_config_refused_by_the_master(configured, code, raised, text):
    configured.peer.once(config_path(0), error(code, "bad"))
    with pytest.raises(raised, match=text) as e:
        configured.setPortConfig(0, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=1, did=2)
    if code != 702:
        assert e.value.code == code
    assert configured.updates == [] and configured._inspLevels[0] is None


@pytest.mark.parametrize("config, status, expected", [
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}, None,
     dict(modeCQ=Mode.OPERATE, modeDIO=DioMode.INPUT, iolRev="1.1", DS=DS.DISABLED,
          inspLevel=Insp.NO_CHECK, vid=None, did=None, status=None)),
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}, "COMMUNICATION_LOST",
     dict(status="error")),
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}, "NOT_AVAILABLE",
     dict(status="not connected")),
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}, "PORT_POWER_OFF",
     dict(status="PORT_POWER_OFF")),
    ({"mode": "DEACTIVATED", "iqConfiguration": "NOT_SUPPORTED"}, "unread",
     dict(modeCQ=Mode.INACTIVE, modeDIO=DioMode.NOT_SUPPORTED, iolRev="1.0", DS=None,
          inspLevel=None, status="ok")),
    ({"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE",
      "vendorId": 7, "deviceId": 9, "iqConfiguration": "DIGITAL_OUTPUT"}, "DEVICE_ONLINE",
     dict(modeCQ=Mode.OPERATE, modeDIO=DioMode.OUTPUT, iolRev="1.1", DS=DS.DOWNLOAD,
          inspLevel=Insp.COMPATIBLE, vid=7, did=9, status="ok")),
])
def test_get_port_config(configured, config, status, expected):
    peer = configured.peer
    peer.config(0).clear()
    peer.config(0).update(config)
    if status not in (None, "unread"):
        peer.status(0)["statusInfo"] = status
    configured._inspLevels[0] = None
    before = len(peer.requests)
    got = configured.getPortConfig(0, cqModeOnly=status is None)
    assert list(got) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did",
                         "inBytes", "outBytes", "status"]
    assert got["inBytes"] is None and got["outBytes"] is None
    assert {k: got[k] for k in expected} == expected
    paths = [p for _, p, _ in sent(peer, before)]
    assert paths[0] == config_path(0)
    assert (RestMaster.port_path(0) + "status" in paths) == (status not in (None, "unread"))
    if config.get("vendorId"):
        assert configured._inspLevels[0] == (7, 9)
    else:
        # No IDs in the answer: nothing cached.
        assert configured._inspLevels[0] is None


def test_get_port_mode_is_one_read(configured):
    peer = configured.peer
    before = len(peer.requests)
    assert configured.getPortMode(2) == Mode.OPERATE
    assert sent(peer, before) == [("GET", config_path(2), None)]


def test_missing_members_fail_the_read(configured):
    configured.peer.config(0).pop("iqConfiguration")
    with pytest.raises(KeyError):
        configured.getPortConfig(0)


def test_connect_activates_a_master_without_active_ports(masters, parts_peer, monkeypatch):
    """Every port deactivated: "auto" configures all of them for IO-Link, polls
    which hold a device and switches the empty ones off again."""
    import time
    monkeypatch.setattr(time, "sleep", lambda s: None)   # the settling pauses
    peer = parts_peer()
    for p in range(4):
        peer.config(p)["mode"] = "DEACTIVATED"
    for p in (2, 3):
        peer.status(p)["statusInfo"] = "NOT_AVAILABLE"
    master = masters()
    assert [peer.config(p)["mode"] for p in range(4)] == ["IOLINK_AUTOSTART"] * 2 + [
        "DEACTIVATED"] * 2
    assert master._portModes == [Mode.OPERATE] * 2 + [Mode.INACTIVE] * 2
    page1 = [p.split("?")[0] for _, p, _ in sent(peer) if "/parameters/0/value" in p]
    assert page1 == [RestMaster.device_path(p) + "parameters/0/value" for p in (0, 1)]
