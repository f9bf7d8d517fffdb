"""Port mode and port configuration of the ifm master over the fake IoT-core
master: the modes read, the configuration read back, and the writes of
setPortConfig in their order, with every argument checked first."""

import json

import pytest

from peers.ifm_iotcore import IfmIotCoreMaster, ports_values
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DioMode = IoddMasterDriver.DioMode
DsCfg = IoddMasterDriver.DataStorageCfg
Insp = IoddMasterDriver.InspectionLevel
IolVersion = IoddMasterDriver.IolVersion
PORT2 = "/iolinkmaster/port[2]/"


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def writes(fake):
    """(data point below the port, value) of each write, in order."""
    return [(r["adr"][len(PORT2):-len("/setdata")], r["data"]["newvalue"])
            for r in requests(fake) if r["adr"].endswith("/setdata")]


@pytest.fixture
def clean(master, fake, quick):
    """The master with the fake's record and the pauses emptied."""
    fake.calls.clear()
    quick.sleeps.clear()
    return master


# ---------------------------------------------------------------------------
# Reading.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("code, mode", [(0, Mode.INACTIVE), (1, Mode.SIO_INPUT),
                                        (2, Mode.SIO_OUTPUT), (3, Mode.OPERATE), (7, 7),
                                        ("3", Mode.OPERATE)])
def test_port_mode(master, fake, code, mode):
    fake.values[PORT2 + "mode"] = code
    got = master.getPortMode(1)
    assert got == mode and type(got) is type(mode)


def test_a_missing_port_refuses(master):
    # refused before the master is asked
    with pytest.raises(IndexError, match=r"^port 4 out of range \(ports 0 to 3\)$"):
        master.getPortMode(4)


@pytest.mark.parametrize("status, text", [(0, "not connected"), (1, "ok"), (2, "ok"),
                                          (3, "error")])
def test_config_of_an_operating_port(master, fake, status, text):
    fake.values.update({PORT2 + "iolinkdevice/status": status,
                        PORT2 + "validation_datastorage_mode": 3,
                        PORT2 + "validation_vendorid": "310", PORT2 + "validation_deviceid": 1025,
                        PORT2 + "pin2mode": 2})
    config = master.getPortConfig(1)
    assert config == {"modeCQ": Mode.OPERATE, "modeDIO": DioMode.OUTPUT, "iolRev": "1.1",
                      "DS": DsCfg.UPLOAD_DOWNLOAD, "inspLevel": Insp.COMPATIBLE, "vid": 310,
                      "did": 1025, "inBytes": None, "outBytes": None, "status": text}
    assert list(config) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did",
                            "inBytes", "outBytes", "status"]
    assert master._portModes[1] == Mode.OPERATE
    assert master._dioModes[1] == DioMode.OUTPUT
    assert master._inspLevels[1] == (310, 1025)


@pytest.mark.parametrize("dsmode, rev, ds, insp", [
    (0, "1.1", DsCfg.DISABLED, Insp.NO_CHECK),
    (1, "1.0", DsCfg.DISABLED, Insp.COMPATIBLE),
    (4, "1.1", DsCfg.DOWNLOAD, Insp.COMPATIBLE),
])
def test_config_reads_the_validation_mode(master, fake, dsmode, rev, ds, insp):
    fake.values[PORT2 + "validation_datastorage_mode"] = dsmode
    config = master.getPortConfig(1)
    assert (config["iolRev"], config["DS"], config["inspLevel"]) == (rev, ds, insp)


def test_config_of_an_sio_port_reads_no_device(master, fake):
    fake.values[PORT2 + "mode"] = 1
    fake.values[PORT2 + "pin2mode"] = 9
    fake.calls.clear()
    config = master.getPortConfig(1)
    assert config["modeCQ"] == Mode.SIO_INPUT and config["status"] == "ok"
    assert [config[k] for k in ("iolRev", "DS", "inspLevel", "vid", "did")] == [None] * 5
    assert config["modeDIO"] == 9 and master._dioModes[1] == 9
    assert [r["adr"] for r in requests(fake)] == [PORT2 + "mode/getdata",
                                                  PORT2 + "pin2mode/getdata"]


def test_a_master_without_pin2_mode(make_master):
    m = make_master(IfmIotCoreMaster(values=ports_values(2, pin2mode=None)))
    m._dioModes[0] = "kept"
    assert m.getPortConfig(0)["modeDIO"] == DioMode.INPUT
    assert m._dioModes[0] == "kept"
    m.setPortConfig(0, pinDIO=DioMode.INPUT, lastPort=False)
    with pytest.raises(Brandolt.NotSupportedError,
                       match="^This ifm master only supports DI for DIO port$"):
        m.setPortConfig(0, pinDIO=DioMode.OUTPUT)


@pytest.mark.parametrize("status_ok, reads_status", [(None, True), (True, False), (False, False)])
def test_validation_mode_zero_asks_the_port_status_when_not_told(master, fake, status_ok,
                                                                reads_status):
    fake.calls.clear()
    got = master._getDsMode(1, PORT2, None, statusOk=status_ok)
    assert got == (Insp.NO_CHECK, IolVersion.IOL_11, DsCfg.DISABLED)
    adrs = [r["adr"] for r in requests(fake)]
    assert (PORT2 + "iolinkdevice/status/getdata" in adrs) == reads_status


# ---------------------------------------------------------------------------
# Writing.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("args, expected", [
    (dict(pinCQ=Mode.OPERATE),
     [("mode", 3), ("validation_datastorage_mode", 0), ("validation_vendorid", 0),
      ("validation_deviceid", 0)]),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=310, did=1025),
     [("mode", 3), ("validation_vendorid", 310), ("validation_deviceid", 1025),
      ("validation_datastorage_mode", 2)]),
    (dict(pinCQ=Mode.OPERATE, pinDIO=DioMode.OUTPUT, dsCfg=None, iolVer=None, inspLevel=None,
          vid=None, did=None),
     [("pin2mode", 2), ("mode", 3)]),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, iolVer=IolVersion.IOL_10, vid=None,
          did=None),
     [("mode", 3), ("validation_datastorage_mode", 1)]),
])
def test_write_order(clean, fake, quick, args, expected):
    clean.setPortConfig(1, **args)
    assert writes(fake) == expected
    assert clean._portModes[1] == Mode.OPERATE and clean._portsActivated[1] is True
    # the update step waited for the device
    assert quick.sleeps == [0.333]
    assert requests(fake)[-1]["data"] == {"index": 0, "subindex": 0}


@pytest.mark.parametrize("mode, code", [(Mode.SIO_INPUT, 1), (Mode.SIO_OUTPUT, 2),
                                        (Mode.INACTIVE, 0)])
def test_an_sio_mode_skips_the_io_link_settings(clean, fake, quick, frontend, mode, code):
    clean.setPortConfig(1, mode)
    assert writes(fake) == [("mode", code)]
    assert clean._portModes[1] == mode and clean._portsActivated[1] is False
    assert quick.sleeps == []
    assert frontend._logger.lines()[-1] == \
        "WARNING: ifm %s port 1 is not active: some port config settings are ignored" % \
        clean.address


def test_settings_for_a_port_in_sio_mode_read_its_mode(clean, fake):
    fake.values[PORT2 + "mode"] = 2
    clean.setPortConfig(1, vid=5)
    assert writes(fake) == []
    assert [r["adr"] for r in requests(fake)] == [PORT2 + "mode/getdata"]


def test_missing_settings_come_from_the_master_before_any_write(clean, fake):
    fake.values[PORT2 + "validation_datastorage_mode"] = 3
    clean.setPortConfig(1, inspLevel=Insp.COMPATIBLE, iolVer=None, dsCfg=None, vid=310, did=1025)
    adrs = [r["adr"] for r in requests(fake)]
    first_write = next(i for i, a in enumerate(adrs) if a.endswith("/setdata"))
    assert PORT2 + "validation_datastorage_mode/getdata" in adrs[:first_write]
    assert writes(fake) == [("validation_vendorid", 310), ("validation_deviceid", 1025),
                            ("validation_datastorage_mode", 3)]
    assert clean._inspLevels[1] == (310, 1025)


def test_nothing_given_writes_nothing_and_still_updates(clean, fake, quick):
    clean.setPortConfig(1, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
    # only the update step's wait for the device
    assert [r["adr"] for r in requests(fake)] == [PORT2 + "iolinkdevice/iolreadacyclic"]
    assert quick.sleeps == [0.333]


@pytest.mark.parametrize("args, error, text", [
    (dict(pinDIO=DioMode.DISABLED), Brandolt.NotSupportedError,
     "^ifm only supports DI/DO for DIO port mode$"),
    (dict(pinDIO=DioMode.OUTPUT, pinCQ=Mode.PREOPERATE), Brandolt.NotSupportedError,
     "^ifm not supporting this port mode: PREOPERATE$"),
    (dict(pinDIO=DioMode.OUTPUT, pinCQ=Mode.OPERATE, dsCfg=DsCfg.UPLOAD_DOWNLOAD),
     Brandolt.NotSupportedError, "does not support the given combination"),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.IDENTICAL), Brandolt.NotSupportedError,
     "does not support the given combination"),
])
def test_a_refused_argument_writes_nothing(clean, fake, args, error, text):
    before = dict(fake.values)
    with pytest.raises(error, match=text):
        clean.setPortConfig(1, **args)
    assert writes(fake) == []
    assert fake.values == before


def test_no_lock_reaches_every_request(clean, fake):
    clean.setPortConfig(1, pinDIO=DioMode.INPUT, inspLevel=Insp.COMPATIBLE, iolVer=None,
                        dsCfg=None, noLock=True)
    assert fake.calls and all(call[4] is True for call in fake.calls)
    fake.calls.clear()
    clean.getPortConfig(1, noLock=True)
    assert fake.calls and all(call[4] is True for call in fake.calls)
