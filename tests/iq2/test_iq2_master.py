"""The IQ2-IP base driver and master driver: construction, master
information, the one port, the event-check period, the ISDU error table,
the wrong-device test, the text form and the command set."""

import json
import pytest

A = "127.0.0.2"
from velmora.base import Brandolt
from velmora.base._Korvane import (Iq2CommDriver, Iq2IpBaseDriver, Iq2IpMasterDriver,
                                   Iq2MasterDriver)
from velmora.base._KorvaneBase import CommonMasterDriver, IoddMasterDriver

INFO_KEYS = ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code",
             "Firmware Version", "Serial Number", "Stack Version"]


def test_base_driver_reads_master_information(base, peer, driver_registry, quick):
    info = base.getMasterInfo(A, None)
    assert list(info) == INFO_KEYS
    assert info == {"Address": A, "Vendor ID": None, "Device ID": None,
                    "Vendor Name": "unknown", "Product Name": None, "Product Code": None,
                    "Firmware Version": None, "Serial Number": "A1B2", "Stack Version": "1.7"}
    # the probing master stays registered, not connected
    assert driver_registry.checkMasterDriver(A)
    assert not driver_registry.checkActiveMasterDriver(A)
    assert not driver_registry.getMasterDriver(A).connected()
    assert A in Iq2IpBaseDriver._masterIps["IQ2-IP"]
    # asked again, the registered master answers
    assert base.getMasterInfo(A, None) == info
    assert [r[2] for r in peer.sent()] == [0x12, 0x12]


def test_get_master_of_a_master_whose_information_was_read_is_that_driver(
        base, peer, driver_registry, quick):
    """getMasterInfo leaves the driver it asked through registered: getMaster
    sets that driver up again, connected as asked, instead of refusing a
    second driver for the master."""
    base.getMasterInfo(A, None)
    made = driver_registry.getMasterDriver(A)
    master = base.getMaster(A, {"IQ2-IP": {"eventCheckPeriod": 0}}, True)
    try:
        assert master is made and master.connected()
        assert driver_registry.getActiveMasterDriver(A) is master
        with pytest.raises(Brandolt.DriverException, match='^IQ2-IP master already active for'):
            base.getMaster(A)
    finally:
        master.disconnect()


def test_one_base_driver_per_process(base, make_base):
    with pytest.raises(Brandolt.DriverException) as e:
        make_base()
    assert str(e.value) == "IQ2-IP already active."
    assert base.isValid()


def test_base_driver_settings(base):
    assert Iq2IpBaseDriver.driverName() == "IQ2-IP"
    assert Iq2IpBaseDriver.getMasterDriverType() is Iq2IpMasterDriver
    assert base.getDriverInfo() == {"name": "IQ2-IP", "version": "1.7.1", "build": "0001",
                                    "date": "2025/05/05"}
    assert (base._discoverRetries, base._udpport, base._hasConnErr) == (3, 30718, {})
    base.refreshOptions({"timeout": 4.0})
    assert base._httpTimeout == 4.0
    base.refreshOptions(None)
    assert base._httpTimeout == 4.0


@pytest.mark.parametrize("listening, cause, error", [
    (True, "no answer in time (timed out)", TimeoutError),
    (False, "connection refused ([Errno 111] Connection refused)", ConnectionRefusedError),
], ids=["silent", "nothing listens"])
def test_a_master_that_cannot_be_reached_cannot_be_opened(base, driver_registry, no_leaks, peers,
                                                          nothing_listens, listening, cause, error):
    if listening:
        peers().ignore = 10
    else:
        nothing_listens(A, 10001)
    with pytest.raises(Brandolt.CouldNotOpenMasterException) as e:
        base.getMaster(A, {"IQ2-IP": {"tcpTimeout": 0.3}})
    assert str(e.value) == "IQ2-IP 127.0.0.2: cannot reach the master at TCP port 10001: " + cause
    assert isinstance(e.value.__cause__, error)
    assert not driver_registry.checkMasterDriver(A)
    assert not driver_registry.checkActiveMasterDriver(A)


def test_connect_sets_up_the_one_port(make_master, peer, driver_registry, quick):
    m = make_master()
    assert (m.numPorts, m.connected()) == (0, False)
    m.connect(activatePorts=False)
    assert (m.numPorts, m._portModes, m._dioModes, m._inspLevels, m._portsActivated,
            m._status) == (1, [None], [None], [None], [False], [0, 0])
    assert driver_registry.checkActiveMasterDriver(A)
    m._readPortModes()
    assert m._portModes == [None]
    m.disconnect()
    assert not m.connected() and not driver_registry.checkActiveMasterDriver(A)


@pytest.mark.parametrize("period, effective", [(None, 1.0), (0.5, 1.0), (0, 0), (2.0, 2.0)])
def test_event_check_period(base, peer, quick, period, effective):
    options = {"tcpTimeout": 0.3}
    if period is not None:
        options["eventCheckPeriod"] = period
    m = Iq2IpMasterDriver(base, A, options)
    assert m._eventCheckPeriod == effective


def test_static_links():
    assert Iq2IpMasterDriver.driverName() == "IQ2-IP"
    assert Iq2IpMasterDriver.getBaseDriverType() is Iq2IpBaseDriver
    assert Iq2IpMasterDriver.getMinEventCheckPeriod() == 1.0
    assert Iq2IpMasterDriver.getDefaultEventCheckPeriod() == 0.5


def test_isdu_error_table():
    table = Iq2MasterDriver.isduErrorsDef
    std, iq2 = CommonMasterDriver._isduErrors["STD"], CommonMasterDriver._isduErrors["IQ2"]
    assert list(table) == list(std) + [c for c in iq2 if c not in std]
    assert set(iq2) == {0x7E00, 0x7F00, 0x7F01}
    assert all(table[c] == iq2[c] for c in iq2)
    assert table is not std and table is not IoddMasterDriver.isduErrorsDef


def test_a_short_stack_version_keeps_the_information(master, peer):
    before = dict(master._masterInfo)
    peer.model.params[16] = b"\x03"
    with pytest.raises(Brandolt.DriverException, match="stack version of 1 octets"):
        master.getMasterInfo()
    assert master._masterInfo == before
    peer.model.params[16] = bytes([3, 12])
    assert master.getMasterInfo()["Stack Version"] == "3.12"


class Device:
    def __init__(self, mismatch, lost):
        self.mismatch, self.lost = mismatch, lost

    def _checkInspectionLevelWrongDev(self):
        return self.mismatch

    def _checkLostDev(self):
        return self.lost


@pytest.mark.parametrize("mismatch, lost, wrong", [
    (True, False, True), (True, True, False), (False, False, False), (0, True, 0),
])
def test_wrong_device(master, mismatch, lost, wrong):
    assert master.isWrongDevice(Device(mismatch, lost)) is wrong


def test_text_form(master, peer, base):
    master._portModes = [IoddMasterDriver.Mode.OPERATE]
    master._masterInfo = None
    text = json.loads(repr(master))["IoddMasterDriver"]
    assert text["portInfo"] == ["OPERATE"] and text["connected"] is True
    assert text["masterInfo"]["Serial Number"] == "A1B2"
    assert text["driverInfo"]["name"] == "IQ2-IP"
    # while the lock is held nothing is asked of the master
    master._masterInfo = None
    with master._threadLock:
        assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"
    assert [r[2] for r in peer.sent()] == [0x12, 0x12]
    base.close()
    assert json.loads(repr(master)) == {"IoddMasterDriver": "invalid"}


@pytest.mark.parametrize("call, sent", [
    (lambda c: c.powerControl(True), "03 40 13 01"),
    (lambda c: c.powerControl(1), "03 40 13 01"),
    (lambda c: c.powerControl(False), "03 51 13 00"),
    (lambda c: c.setIsduCacheMode(2), "05 5E 11 5A 02 00"),
    (lambda c: c.setIsduCacheMode(0), "05 7F 11 5A 00 00"),
    (lambda c: c.interferenceActivateInvalidMSeq(1), "05 46 11 16 01 00"),
    (lambda c: c.interferenceActivateInvalidMSeq(0), "05 57 11 16 00 00"),
    (lambda c: c.interferenceActivateInvalidMSeq(3, 2), "05 46 11 16 03 02"),
    (lambda c: c.factoryReset(), "04 76 11 27 00"),
    (lambda c: c.reboot(), "04 67 11 26 00"),
])
def test_commands(master, peer, call, sent):
    assert call(master.commands) == b""
    assert peer.sent() == [bytes.fromhex(sent)]


def test_command_names(master):
    c = master.commands
    assert list(c.getNames()) == ["discoveryBlink", "factoryReset", "interferenceActivateInvalidMSeq",
                            "powerControl", "reboot", "setIsduCacheMode"]
    assert c.has("reboot") and not c.has("_stat")
    assert c._stat is master._getStat(-1)


def test_port_status():
    PortStatus = Iq2CommDriver.PortStatus
    assert [(m.name, m.value, m.active()) for m in PortStatus] == [
        ("NOT_CONNECTED", 0, False), ("PREOPERATE", 1, True), ("OPERATE", 2, True),
        ("COMM_ERROR", 3, False)]
    assert Iq2CommDriver()._checkUpdateEvents() is None
