"""Data storage of a simulated master: the data-storage command (upload,
download, clear) with the port's configuration, the master's event
convention and the device's data-storage objects; the record's read and
write with the connection check."""

import pytest

from fakes.device_driver import attach_sim
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

Cfg = K.IoddMasterDriver.DataStorageCfg
Cmd = K.IoddMasterDriver.DataStorageCmd
EvType, EvMode, EvSource = K.Korvane.EventType, K.Korvane.EventMode, K.Korvane.EventSource
STORED = (0x0138, 0x123456, 0x1234ABCD, [(64, 0)], {64: b"\x00"}, 0)
DIFFERENT = (0x0138, 0x123456, 0x77, [(64, 0)], {64: b"\x05"}, 3)
EMPTY = (0, 0, 0, [], {}, 0)


@pytest.fixture(params=["TMG", "STD", "IFM"])
def mode(request):
    return request.param


@pytest.fixture
def ds_master(sim, mode):
    """A simulated master of the event convention `mode` with a device at port 1."""
    master = sim.createSimMasterDriver("ds", 4, mode)
    attach_sim(master, 1)
    return master


def run(master, cfg, record, cmd, port=1):
    master.core.setPortConfig(port, dsCfg=cfg)
    master.core._dataStorage[port] = record
    master.dataStorageCommand(port, cmd, "caller's iodd")
    return master.core._dataStorage[port], [r[0] for r in master.events[port] or []]


def uploaded(master):
    ds = master.core._simDevices[1].dataStorage
    return (ds.vendorId, ds.deviceId, ds.checksum, ds.indexList, ds.data, ds.ds0)


# cfg, record before, command, what happens: "upload", "clear", "same", "write" or
# "nothing"; the event of each convention (None: no event)
CASES = [
    (Cfg.UPLOAD, None, Cmd.UPLOAD, "upload", {"TMG": 51, "STD": 0xFF27}),
    (Cfg.UPLOAD, STORED, 1, "upload", {"TMG": 51, "STD": 0xFF27}),
    (Cfg.ENABLED, None, Cmd.UPLOAD, "upload", {"TMG": 51, "STD": 0xFF27}),
    (Cfg.UPLOAD_DOWNLOAD, None, Cmd.DOWNLOAD, "upload", {"TMG": 51, "STD": 0xFF27}),
    (Cfg.UPLOAD_DOWNLOAD, None, Cmd.CLEAR, "clear", {"TMG": 40}),   # a clear stays a clear
    (Cfg.ENABLED, None, Cmd.CLEAR, "clear", {"TMG": 40}),
    (Cfg.DISABLED, STORED, 3, "clear", {"TMG": 40}),
    (Cfg.ENABLED, None, Cmd.DOWNLOAD, "nothing", {}),
    (Cfg.DISABLED, None, Cmd.UPLOAD, "nothing", {}),
    (Cfg.DISABLED, STORED, Cmd.DOWNLOAD, "nothing", {}),
    (Cfg.DOWNLOAD, STORED, Cmd.DOWNLOAD, "same", {"TMG": 40}),
    (Cfg.ENABLED, DIFFERENT, Cmd.DOWNLOAD, "write", {"TMG": 50}),
]


@pytest.mark.parametrize("cfg, before, cmd, outcome, events", CASES)
def test_data_storage_commands(ds_master, mode, cfg, before, cmd, outcome, events):
    record, codes = run(ds_master, cfg, before, cmd)
    device = ds_master.core._simDevices[1]
    expected = {"upload": uploaded(ds_master), "clear": None}.get(outcome, before)
    assert record == expected
    assert codes == ([events[mode]] if mode in events else [])
    assert device.calls.of("readDevice") == ([("readDevice",)] if outcome == "upload" else [])
    if outcome == "write":
        args = (DIFFERENT[4], "caller's iodd", DIFFERENT[3], DIFFERENT[2], DIFFERENT[0],
                DIFFERENT[1], 1, None, DIFFERENT[5])
        assert device.calls.of("_genDs") == [("_genDs",) + args]
        assert device.dataStorage.written == [("image",) + args]
    else:
        assert device.calls.of("_genDs") == [] and device.dataStorage.written == []


def test_the_event_is_a_master_notification(ds_master, mode):
    run(ds_master, Cfg.UPLOAD, None, Cmd.UPLOAD)
    if mode != "IFM":
        record = ds_master.events[1][0]
        assert record[1:4] == (EvType.NOTIFICATION, EvMode.SINGLE_SHOT, EvSource.MASTER)


@pytest.mark.parametrize("cmd, record", [(Cmd.UPLOAD, STORED), (Cmd.DOWNLOAD, DIFFERENT),
                                         (Cmd.CLEAR, None)])
def test_without_a_device(sim, cmd, record):
    master = sim.createSimMasterDriver("ds", 4)
    before = STORED if cmd == Cmd.UPLOAD else DIFFERENT
    assert run(master, Cfg.UPLOAD_DOWNLOAD, before, cmd, port=2) == (record, [])


def test_failures_of_the_front_end(ds_master, mode):
    ds = ds_master.core._simDevices[1].dataStorage
    ds.readError = RuntimeError("cannot read")
    with pytest.raises(RuntimeError, match="cannot read"):
        run(ds_master, Cfg.UPLOAD, STORED, Cmd.UPLOAD)
    assert ds_master.core._dataStorage[1] == STORED
    ds.writeError = RuntimeError("cannot write")
    with pytest.raises(RuntimeError, match="cannot write"):
        run(ds_master, Cfg.ENABLED, DIFFERENT, Cmd.DOWNLOAD)
    assert ds_master.core._dataStorage[1] == DIFFERENT and not ds_master.events[1]


def test_a_record_without_six_fields(ds_master):
    with pytest.raises(Brandolt.DriverException, match="6"):
        run(ds_master, Cfg.ENABLED, STORED[:5], Cmd.DOWNLOAD)


@pytest.mark.parametrize("port, cmd, error, text", [
    # a command that is no data-storage command was taken and did nothing
    (1, 7, ValueError, r"^cmd 7 is not a member of IoddMasterDriver\.DataStorageCmd$"),
    (1, "bogus", ValueError, r"^cmd 'bogus' is not a member of"),
    # a port the master does not have reached no port before; -1 reached the last
    (4, Cmd.CLEAR, IndexError, r"^port 4 out of range \(ports 0 to 3\)$"),
    (-1, Cmd.CLEAR, IndexError, r"^port -1 out of range \(ports 0 to 3\)$"),
    ("1", Cmd.CLEAR, TypeError, r"^port '1' is not an integer$"),
])
def test_wrong_arguments_are_refused_before_anything_changes(ds_master, port, cmd, error,
                                                             text):
    ds_master.core.setPortConfig(1, dsCfg=Cfg.UPLOAD)
    ds_master.core._dataStorage[3] = STORED
    with pytest.raises(error, match=text):
        ds_master.dataStorageCommand(port, cmd)
    assert ds_master.core._dataStorage[1] is None and ds_master.core._dataStorage[3] == STORED


def test_a_removed_master_refuses(sim, ds_master):
    sim.removeSimMasterDriver("ds", True)
    with pytest.raises(Brandolt.DriverException, match="^Simulation master instance is invalid$"):
        ds_master.dataStorageCommand(1, Cmd.CLEAR)


def test_the_record_needs_a_connection_the_command_does_not(master):
    attach_sim(master, 1)
    master.core.setPortConfig(1, dsCfg=Cfg.UPLOAD)
    master.dataStorageCommand(1, Cmd.UPLOAD)
    assert master.core._dataStorage[1] is not None
    for call in (lambda: master.getDataStorage(1),
                 lambda: master.setDataStorage(1, 26, 1, 7, [], {}, 0)):
        with pytest.raises(Brandolt.MasterNotConnectedException):
            call()
    master.connect({"activatePorts": "off"}, check=True)
    try:
        assert master.getDataStorage(2) == EMPTY
        assert master.setDataStorage(2, 26, 1, 7, [], {}, 0) is None
        assert master.getDataStorage(2) == (26, 1, 7, [], {}, 0)
        master.unplug(True)
        with pytest.raises(Brandolt.CommunicationFailedError):
            master.getDataStorage(2)
        master.plugin()
    finally:
        master.disconnect()


@pytest.mark.parametrize("on", ["driver", "core"])
@pytest.mark.parametrize("indexList", [[64], [(64, 0)], ("a front end's", "own format")])
def test_a_record_is_stored_as_given_and_a_download_hands_it_on(sim, on, indexList):
    """The record is the front end's, in its own format (an index list of
    plain indexes included): stored without checks or copies, read back as
    it was given, and handed to the front end's image of a download."""
    master = sim.createSimMasterDriver("ds", 4)
    attach_sim(master, 1)
    master.connect()
    ds0 = object()
    record = (0x0138, 0x123456, 0x77, indexList, {64: b"\x05"}, ds0)
    (master if on == "driver" else master.core).setDataStorage(1, *record)
    stored = master.getDataStorage(1)
    assert stored == record and stored[3] is indexList and stored[4] is record[4]
    master.core.setPortConfig(1, dsCfg=Cfg.ENABLED)
    master.dataStorageCommand(1, Cmd.DOWNLOAD, "caller's iodd")
    device = master.core._simDevices[1]
    assert device.calls.of("_genDs") == [("_genDs", record[4], "caller's iodd", indexList, 0x77,
                                          0x0138, 0x123456, 1, None, ds0)]
