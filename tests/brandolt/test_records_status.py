"""DeviceStatus, AccessLocks and DeviceContent: views of one device through
the front end's objects."""
import datetime as real_datetime
import json
import types

import pytest

from fakes.frontend import FakeIoc, FakeIodd
from velmora.base import Brandolt
from velmora.base.Brandolt import AccessLocks, DeviceContent, DeviceStatus

STATUSES = ("lost", "preoperate", "wrongDevice", "pdValid", "connectionError")


# --- DeviceStatus ---------------------------------------------------------

def test_disconnected_device_answers_not_connected_without_calls():
    dev = FakeIodd(connected=False)
    status = DeviceStatus(dev)
    assert status.connected is False
    for name in STATUSES:
        assert getattr(status, name) == "not connected"
    assert json.loads(repr(status)) == {"DeviceStatus": {
        "connected": False, "lost": "not connected", "preoperate": "not connected",
        "wrongDevice": "not connected", "pdValid": "not connected",
        "connectionError": "not connected"}}
    assert dev.allCalls() == []


def test_not_connected_text_comes_from_the_class():
    status = DeviceStatus(FakeIodd(connected=0))
    status._notConnText = "changed"
    assert status.lost == "not connected"
    assert DeviceStatus._notConnText == "not connected"


def test_connected_is_the_device_attribute_unchanged():
    dev = FakeIodd(connected=1)
    assert DeviceStatus(dev).connected == 1
    dev.connected = False
    assert DeviceStatus(dev).connected is False


@pytest.mark.parametrize("answers, expected, calls", [
    ((False, False, False), False,
     ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
    (("lost", "conn", "wrong"), "lost", ["_checkLostDev"]),
    ((0, "conn", "wrong"), "conn", ["_checkLostDev", "_hasConnectionError"]),
    ((None, 0, "wrong"), "wrong",
     ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
    ((None, 0, 0), 0,
     ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
])
def test_lost_returns_first_true_check(answers, expected, calls):
    lost, connError, wrong = answers
    dev = FakeIodd(lost=lost, connError=connError, wrongInspection=wrong)
    result = DeviceStatus(dev).lost
    assert result == expected and type(result) is type(expected)
    assert [c[0] for c in dev.calls] == calls


@pytest.mark.parametrize("iolink, expected", [(-1, False), (0, False), (1, True), (2, False)])
def test_preoperate(iolink, expected):
    dev = FakeIodd(iolink=iolink)
    assert DeviceStatus(dev).preoperate is expected
    assert dev.calls == [("_hasIolink", True)]


@pytest.mark.parametrize("pdInvalid, expected", [(0, True), (1, False), (False, True),
                                                 (True, False)])
def test_pd_valid_negates_device_answer(pdInvalid, expected):
    assert DeviceStatus(FakeIodd(pdInvalid=pdInvalid)).pdValid is expected


def test_wrong_device_and_connection_error_forward_unchanged():
    dev = FakeIodd(wrong="yes", connError=3)
    status = DeviceStatus(dev)
    assert status.wrongDevice == "yes"
    assert dev._master.calls == [("isWrongDevice", dev)]
    assert status.connectionError == 3


def test_repr_key_order_and_values():
    status = DeviceStatus(FakeIodd(iolink=1, pdInvalid=1))
    assert repr(status) == """{
    "DeviceStatus": {
        "connected": true,
        "lost": false,
        "preoperate": true,
        "wrongDevice": false,
        "pdValid": false,
        "connectionError": false
    }
}"""


@pytest.mark.parametrize("raiser, field", [("pdError", "pdValid"),
                                           ("wrongError", "wrongDevice")])
def test_repr_puts_not_supported_text_in_place(raiser, field):
    error = Brandolt.NotSupportedError("Not supported by this master")
    dev = FakeIodd(**{raiser: error})
    with pytest.raises(Brandolt.NotSupportedError):
        getattr(DeviceStatus(dev), field)
    data = json.loads(repr(DeviceStatus(dev)))["DeviceStatus"]
    assert data[field] == str(error)
    assert data["connected"] is True and data["lost"] is False


def test_repr_lets_other_errors_through():
    dev = FakeIodd(pdError=Brandolt.CommException("broken"))
    with pytest.raises(Brandolt.CommException):
        repr(DeviceStatus(dev))


# --- AccessLocks ----------------------------------------------------------

def test_lock_getters_read_subindexes_3_and_4_each_time():
    ioc = FakeIoc(values={(12, 3): True, (12, 4): "odd"})
    locks = AccessLocks(ioc)
    assert locks.localParameterizationLock is True
    assert locks.localUserInterfaceLock == "odd"
    ioc.values[(12, 3)] = False
    assert locks.localParameterizationLock is False
    assert ioc.calls == [("read", 12, 3), ("read", 12, 4), ("read", 12, 3)]


@pytest.mark.parametrize("prop, subindex", [("localParameterizationLock", 3),
                                            ("localUserInterfaceLock", 4)])
@pytest.mark.parametrize("answer", [0, None, True, False])
def test_lock_setter_writes_once(prop, subindex, answer):
    ioc = FakeIoc(writeCodes={(12, subindex): answer})
    setattr(AccessLocks(ioc), prop, True)
    assert ioc.calls == [("write", 12, subindex, True)]


@pytest.mark.parametrize("prop, subindex", [("localParameterizationLock", 3),
                                            ("localUserInterfaceLock", 4)])
def test_lock_setter_raises_on_error_code(prop, subindex):
    ioc = FakeIoc(writeCodes={(12, subindex): 0x8033}, errors={0x8033: "Parameter length overrun"})
    with pytest.raises(Brandolt.QuenlixException) as info:
        setattr(AccessLocks(ioc), prop, False)
    assert str(info.value) == "Error 0x8033: Parameter length overrun"
    assert ioc.calls == [("write", 12, subindex, False), ("getError", 0x8033)]


def test_locks_repr():
    ioc = FakeIoc(values={12: {"Local Parameterization Lock": False, "Data Storage Lock": True}})
    assert repr(AccessLocks(ioc)) == """{
    "AccessLocks": {
        "Local Parameterization Lock": false,
        "Data Storage Lock": true
    }
}"""
    assert ioc.calls == [("read", 12)]


def test_locks_repr_shows_front_end_error_text():
    ioc = FakeIoc(readError=Brandolt.IndexUnavailableException("Index 12 nicht verfügbar"))
    assert json.loads(repr(AccessLocks(ioc))) == {"AccessLocks": "Index 12 nicht verfügbar"}
    assert "verfügbar" in repr(AccessLocks(ioc))


def test_locks_repr_lets_other_errors_through():
    with pytest.raises(KeyError):
        repr(AccessLocks(FakeIoc()))


# --- DeviceContent --------------------------------------------------------

def test_content_without_arguments():
    c = DeviceContent()
    assert (c.master, c.port, c.date, c.time, c.hasIodd()) == (None, None, None, None, False)
    assert (c._data, c._ioc, c._recordFieldNaming) == (None, None, False)


@pytest.fixture
def clock(monkeypatch):
    """A fixed clock in the module's datetime; counts the readings."""
    readings = []

    class FixedDatetime(real_datetime.datetime):
        @classmethod
        def today(cls):
            readings.append(1)
            return real_datetime.datetime(2026, 3, 4, 5, 6, 7)

    monkeypatch.setattr(Brandolt, "datetime",
                        types.SimpleNamespace(datetime=FixedDatetime), raising=True)
    return readings


@pytest.mark.parametrize("data", [{}, b"", 0, [1, 2]])
def test_content_with_data_is_stamped_once(clock, data):
    c = DeviceContent(data=data)
    assert (c.date, c.time) == ("2026-03-04", "05:06:07")
    assert clock == [1]
    assert c._data is data


def test_content_stamp_uses_local_clock():
    before = real_datetime.datetime.today().replace(microsecond=0)
    c = DeviceContent({"Name": "M"}, 2, {"x": 1}, object())
    after = real_datetime.datetime.today()
    stamp = real_datetime.datetime.strptime(c.date + " " + c.time, "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= after
    assert c.port == 2 and c.hasIodd() is True


def test_content_master_in_both_namings():
    info = {"Product Name": "AL1350", "Serial": {"Serial No": "1"}}
    original = DeviceContent(info, 1, None, None, "Original")
    assert original.master is info
    matlab = DeviceContent(info, 1, None, None, "Matlab")
    first = matlab.master
    assert first == {"Product_Name": "AL1350", "Serial": {"Serial_No": "1"}}
    assert matlab.master is not first
    assert info == {"Product Name": "AL1350", "Serial": {"Serial No": "1"}}


def test_content_invalid_naming():
    with pytest.raises(Brandolt.QuenlixException, match="Invalid record field naming: xml"):
        DeviceContent(recordFieldNaming="xml")
