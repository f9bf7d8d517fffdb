"""The ioFly master class: construction, the ISDU error table, the text form
and the multi-data capabilities."""

import json

import pytest

from fakes.iofly_stub import INFO, IoFlyBase, StubIoFlyMaster
from fakes.threads import held_by_another_thread
from velmora.base._Korvane import IoFlyMasterDriver
from velmora.base._KorvaneBase import CommonMasterDriver, IoddMasterDriver


def test_a_new_master_has_its_one_port(master):
    assert master.numPorts == 1
    assert master._portsActivated == [True]
    assert master._portModes == [IoddMasterDriver.Mode.OPERATE]
    assert master._dioModes == [IoddMasterDriver.DioMode.DISABLED]
    assert master._inspLevels == [IoddMasterDriver.InspectionLevel.NO_CHECK]
    assert master._status == [0, 0]
    assert not master.connected() and master._masterInfo is None
    assert master.reads == [] and master.infoReads == 0   # nothing asked of the master


def test_a_given_port_count_is_kept():
    m = StubIoFlyMaster.__new__(StubIoFlyMaster)
    IoFlyMasterDriver.__init__(m, IoFlyBase(), "10.0.0.9", {}, False, 3)
    assert (m.numPorts, m._portModes) == (3, [])   # the one-port set-up is skipped


def test_isdu_error_table():
    table = IoFlyMasterDriver.isduErrorsDef
    std, iq2 = CommonMasterDriver._isduErrors["STD"], CommonMasterDriver._isduErrors["IQ2"]
    assert list(table) == [0x1000, 0x1100, 0x5600, 0x5700, 0x7E00, 0x7F00, 0x7F01]
    assert all(table[c] is std[c] for c in std) and all(table[c] is iq2[c] for c in iq2)
    assert table is not std and IoddMasterDriver.isduErrorsDef is std
    assert table[0x7F01] == {"name": "On-request data read access in process"}


def test_no_multi_data():
    assert IoFlyMasterDriver.multiDataCapabilities() == ()


def text(record):
    return json.dumps({"IoddMasterDriver": record}, indent=4, ensure_ascii=False)


def record(info, connected):
    return {"address": "192.168.1.20", "driverInfo": {"name": "ioFly-IP", "version": "0.1"},
            "masterInfo": info, "portInfo": "OPERATE", "connected": connected}


def test_text_of_an_invalid_master(master):
    master.baseDrv.valid = False
    master._connected = True
    assert repr(master) == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)
    assert master.infoReads == 0


def test_text_of_a_connected_master_reads_the_missing_information_once(master):
    master._connected = True
    master.info = {**INFO, "Vendor Name": "Größe GmbH"}
    assert repr(master) == text(record(master.info, True))
    assert "Größe" in repr(master)   # non-ASCII written as it is
    assert master.infoReads == 1


@pytest.mark.parametrize("cached", [None, {}])
def test_text_of_a_disconnected_master_asks_nothing(master, cached):
    master._masterInfo = cached
    assert repr(master) == text(record("undefined" if cached is None else {}, False))
    assert master.infoReads == 0


def test_text_while_the_lock_is_held_asks_nothing(master):
    master._connected = True
    with held_by_another_thread(master._threadLock):
        shown = repr(master)
    assert shown == text(record("undefined", True))
    assert master.infoReads == 0
