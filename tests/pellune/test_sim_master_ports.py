"""Port configuration of a simulated master, in its core and through its
driver: the configuration map, what a configuration call stores, the
inspection of a device that starts IO-Link and the event it raises, the
inspection cache, the IO-Link state of a port, and the data-storage memory."""

import pytest

from fakes.device_driver import attach_sim
from fakes.hooks import HOWS, hook_operation
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

M = K.IoddMasterDriver
Mode, Insp = M.Mode, M.InspectionLevel
ERROR, APPEARED = K.Korvane.EventType.ERROR, K.Korvane.EventMode.APPEARED
MASTER = K.Korvane.EventSource.MASTER

FRESH = {"modeCQ": Mode.INACTIVE, "modeDIO": M.DioMode.INPUT, "iolRev": "1.1",
         "DS": M.DataStorageCfg.DISABLED, "inspLevel": Insp.NO_CHECK, "vid": 0, "did": 0,
         "inBytes": 32, "outBytes": 32, "status": "ok"}


@pytest.fixture
def core(master):
    return master.core


@pytest.fixture
def connected(master):
    """The master "sim", connected without event polling, its ports as they
    were."""
    master.connect({"activatePorts": "off"}, check=True)
    return master


def test_a_fresh_port(core, connected):
    assert core.getPortConfig(0) == FRESH
    assert list(core.getPortConfig(0)) == list(FRESH)
    assert core.getPortConfig(16) == {} and connected.getPortConfig(16) == {}
    assert connected.getPortConfig("15") == FRESH
    assert connected._inspLevels[15] == ()


def test_the_revision_as_text(core):
    core.setPortConfig(2, iolVer=M.IolVersion.IOL_10)
    assert core.getPortConfig(2)["iolRev"] == "1.0"


def test_configuring_the_pin_4_mode_alone(core):
    """Pin 2 keeps its mode; every other setting left out takes its default."""
    core.setPortConfig(4, Mode.SIO_INPUT, M.DioMode.OUTPUT, 2, 2, M.DataStorageCfg.ENABLED,
                       M.IolVersion.IOL_10, Insp.IDENTICAL, 5, 6)
    assert core.setPortConfig(4, Mode.OPERATE) == (None, 4, Insp.NO_CHECK, 0, 0)
    assert core.getPortConfig(4) == dict(FRESH, modeCQ=Mode.OPERATE, modeDIO=M.DioMode.OUTPUT)
    assert (core._iolMode[4], core._portModes[4], core._dioModes[4]) == (2, Mode.OPERATE,
                                                                         M.DioMode.OUTPUT)


def test_none_keeps_the_configured_inspection(core):
    core.setPortConfig(1, inspLevel=Insp.COMPATIBLE, vid=7, did=8)
    assert core.setPortConfig(1, inspLevel=None, vid=None, did=None) == (
        None, 1, Insp.COMPATIBLE, 7, 8)


def test_an_inspection_without_ids_is_refused_and_stores_nothing(core):
    with pytest.raises(ValueError, match='^No vendor and device ID specified along with '
                                         '"compatible" inspection level$'):
        core.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.COMPATIBLE)
    assert core.getPortConfig(1) == FRESH


def test_a_port_counted_from_the_end(core):
    assert core.setPortConfig(-1, Mode.OPERATE)[1] == 15
    assert core._cfgPortMode[15] == Mode.OPERATE


def test_a_device_brings_its_process_data_lengths(core, master):
    attach_sim(master, 3, pdInByteLength=4, pdOutByteLength=1)
    core.setPortConfig(3, Mode.SIO_INPUT, inBytes=9, outBytes=9)
    assert (core._cfgPdInBytes[3], core._cfgPdOutBytes[3]) == (9, 9)
    core.setPortConfig(3, Mode.PREOPERATE, inBytes=9, outBytes=9)
    assert (core._cfgPdInBytes[3], core._cfgPdOutBytes[3]) == (4, 1)
    core.setPortConfig(5, Mode.OPERATE, inBytes=9, outBytes=9)
    assert (core._cfgPdInBytes[5], core._cfgPdOutBytes[5], core._iolMode[5]) == (9, 9, 2)


@pytest.mark.parametrize("mode, state", [
    (Mode.OPERATE, 2), (Mode.PREOPERATE_FALLBACK, 1), (Mode.PREOPERATE, 1),
    (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0)])
def test_the_io_link_state_of_a_port(core, master, mode, state):
    core.setPortConfig(2, mode)
    core.setPortConfig(3, mode)
    attach_sim(master, 3)
    assert (core.hasIolink(2), core.hasIolink(3), master.hasIolink(3)) == (-1, state, state)


# The device at the port has vendor ID 0x0138 and device ID 0x123456.
@pytest.mark.parametrize("eventMode, vid, did, code", [
    ("STD", 0x0139, 0x123456, 6146),
    ("STD", 0x0139, 0x999999, 6146),
    ("STD", 0x0138, 0x999999, 6147),
    ("TMG", 0x0139, 0x123456, 67),
    ("TMG", 0x0138, 0x999999, 68),
    ("IFM", 0x0138, 0x999999, 6147),
    ("STD", 0x0138, 0x123456, None),
])
def test_a_device_failing_the_inspection_raises_a_port_event(sim, eventMode, vid, did, code):
    master = sim.createSimMasterDriver("m", 4, eventMode)
    master.connect({"activatePorts": "off"}, check=True)
    attach_sim(master, 2)
    assert master.core.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=vid,
                                      did=did) == (code, 2, Insp.IDENTICAL, vid, did)
    master.core.setPortConfig(2, Mode.INACTIVE)
    master.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=vid, did=did)
    assert master._inspLevels[2] == (vid, did)
    assert master.core._cfgPortMode[2] == Mode.OPERATE  # stored all the same
    port, record, dioEvent = master.readEvent()
    if code is None:
        assert (port, record, dioEvent) == (None, None, False)
    else:
        assert (port, record[:5], record[6], dioEvent) == (
            2, (code, ERROR, APPEARED, MASTER, 1), None, False)


def test_only_the_start_of_io_link_is_inspected(connected):
    attach_sim(connected, 1)
    connected.setPortConfig(1, Mode.OPERATE)
    connected.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=1, did=1)
    assert connected.readEvent() == (None, None, False)
    connected.setPortConfig(1, Mode.INACTIVE)
    assert connected._inspLevels[1] == ()
    connected.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=1, did=1)
    assert connected.readEvent()[1][0] == 67


def test_the_inspection_cache_follows_the_configuration(connected):
    connected.core.setPortConfig(6, inspLevel=Insp.COMPATIBLE, vid=3, did=4)
    connected._inspLevels[6] = "stale"
    connected.getPortConfig(6)
    assert connected._inspLevels[6] == (3, 4)


def test_port_modes_through_the_driver(connected):
    connected.setPortModes([2, 5], Mode.OPERATE)
    assert connected.getPortModes([2, 5, 6]) == [Mode.OPERATE, Mode.OPERATE, Mode.INACTIVE]
    assert connected.getPortMode(5) == Mode.OPERATE and connected.getPortModes(2) == Mode.OPERATE
    connected.setPortModes([])
    connected.setPortModes((), Mode.OPERATE)
    assert connected.getPortModes().count(Mode.OPERATE) == 2
    connected.setPortModes(None, Mode.PREOPERATE)
    assert connected.getPortModes() == [Mode.PREOPERATE] * 16


@pytest.mark.parametrize("call", [
    lambda m: m.getPortMode(0), lambda m: m.getPortModes(), lambda m: m.getPortConfig(0),
    lambda m: m.setPortConfig(0, Mode.OPERATE), lambda m: m.setPortModes(None, Mode.OPERATE),
    lambda m: m.setPortModes([]),
])
def test_port_configuration_needs_a_master_that_answers(master, call):
    with pytest.raises(Brandolt.MasterNotConnectedException):
        call(master)
    master.connect({"activatePorts": "off"}, check=True)
    master.unplug(True)
    with pytest.raises(Brandolt.CommunicationFailedError):
        call(master)
    assert master.core._cfgPortMode == [Mode.INACTIVE] * 16


# -- data-storage memory --------------------------------------------------------


def test_data_storage_memory(core):
    empty = core.getDataStorage(2)
    assert empty == (0, 0, 0, [], {}, 0)
    assert core.getDataStorage(2)[3] is not empty[3] and core.getDataStorage(2)[4] is not empty[4]
    indexes, data = [(16, 0)], {16: b"x"}
    core.setDataStorage(2, 1, 2, 3, indexes, data, 7)
    stored = core.getDataStorage(2)
    assert stored == (1, 2, 3, [(16, 0)], {16: b"x"}, 7)
    assert stored[3] is indexes and stored[4] is data


@pytest.mark.parametrize("cfg, enabled, invalidBefore", [
    (M.DataStorageCfg.DISABLED, False, False),
    (M.DataStorageCfg.ENABLED, True, False),
    (M.DataStorageCfg.UPLOAD, True, True),
    (M.DataStorageCfg.UPLOAD_DOWNLOAD, True, True),
])
def test_data_storage_configuration(core, cfg, enabled, invalidBefore):
    core.setPortConfig(1, dsCfg=cfg)
    assert core._getDsConfig(1) == cfg and core._isDsEnabled(1) is enabled
    assert bool(core._isDsInvalid(cfg, 1)) is invalidBefore
    core.setDataStorage(1, 1, 2, 3, [], {}, 0)
    assert bool(core._isDsInvalid(cfg, 1)) is False


def test_an_invalid_core_keeps_its_memory_closed(core):
    core._valid = False
    for call in [lambda: core.getDataStorage(0), lambda: core.setDataStorage(0, 1, 2, 3, [], {}, 0),
                 lambda: core.setPortConfig(0, Mode.OPERATE)]:
        with pytest.raises(Brandolt.DriverException,
                           match="^Simulation master instance is invalid$"):
            call()
    assert core._dataStorage[0] is None and core._cfgPortMode[0] == Mode.INACTIVE


# The operations a layer hands the values it converted to, in place of a
# call of the declared method (the package's own step runs then): each stays
# a hook, called with those values once it is set on the instance,
# overridden by a subclass or rebound on the class.
#   (subject, its operation, the call through the layer above, the
#    arguments the operation is called with)
SETTINGS = dict(inspLevel=Insp.IDENTICAL, vid=5, did=6)
HANDED_ON = [
    ("core", "setPortConfig", lambda m, r: m.setPortConfig(3, Mode.SIO_INPUT, **SETTINGS),
     (3, Mode.SIO_INPUT, None, 32, 32, M.DataStorageCfg.DISABLED, M.IolVersion.IOL_11,
      Insp.IDENTICAL, 5, 6, True, False)),
    ("core", "checkValidationCfg",
     lambda m, r: m.setPortConfig(3, Mode.SIO_INPUT, **SETTINGS), (Insp.IDENTICAL, 5, 6)),
    ("master", "_setCachedInspLevel",
     lambda m, r: m.setPortConfig(3, Mode.SIO_INPUT, **SETTINGS), (3, Insp.IDENTICAL, 5, 6)),
    ("core", "read", lambda m, r: m.read(3, 16), (3, 16, 0, None, None, False)),
    ("core", "hasIolink", lambda m, r: m.read(3, 16), (3,)),
    ("core", "getPortMode", lambda m, r: m.read(3, 16), (3,)),
    ("core", "_getSimDev", lambda m, r: m.read(3, 16), (3,)),
    ("core", "getSimDevices", lambda m, r: m.read(3, 16), (3,)),
    ("core", "getPortConfig", lambda m, r: m.getPortConfig(-13), (-13,)),
    ("core", "getPortMode", lambda m, r: m.getPortConfig(3), (3,)),
    ("core", "getPortMode", lambda m, r: m.getPortMode(3), (3, False)),
    ("registry", "_getPort", lambda m, r: r.getPortDriver("hooked", 3), ("hooked", 3)),
]


@pytest.mark.parametrize("how", HOWS)
def test_the_flags_of_all_ports_ask_an_override_of_the_one_port_operation(connected,
                                                                          monkeypatch, how):
    core = connected.core
    core.evPdOutStatus[5][0] = True
    expected = core.getStatusEventAvailable()
    assert expected == [p == 5 for p in range(16)]
    calls = hook_operation(monkeypatch, core, "getStatusEventAvailable", how)
    assert core.getStatusEventAvailable() == expected
    assert calls == [()] + [(p,) for p in range(16)]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("subject, name, call, args", HANDED_ON,
                         ids=["%s.%s-%d" % (row[0], row[1], i) for i, row in enumerate(HANDED_ON)])
def test_the_operations_a_layer_hands_its_values_to_stay_hooks(connected, registry, monkeypatch,
                                                               subject, name, call, args, how):
    """The layer above hands the operation what it converted; set on the
    instance, overridden by a subclass or rebound on the class, the
    operation is called with it instead of the package's own step (and
    what it answers is the call's)."""
    sim = attach_sim(connected, 3)
    connected.core.setPortConfig(3, Mode.OPERATE)
    monkeypatch.setitem(registry._ports, "hooked", {3: sim})
    target = {"core": connected.core, "master": connected, "registry": registry}[subject]
    expected = call(connected, registry)
    calls = hook_operation(monkeypatch, target, name, how)
    assert call(connected, registry) == expected
    assert calls == [args]
