"""Data-point addresses of the ifm master driver and the status texts of
IoT-core answers."""

import pytest

from velmora.base import _Korvane as K
from velmora.base._Korvane import IfmIpBaseDriver, IfmMasterDriver as M


@pytest.mark.parametrize("call, expected", [
    (lambda: M._getPortAdr(0), "/iolinkmaster/port[1]/"),
    (lambda: M._getPortAdr(7), "/iolinkmaster/port[8]/"),
    (lambda: M._getPortAdr(-1), "/iolinkmaster/port[0]/"),
    (lambda: M._getDevAdr(0), "/iolinkmaster/port[1]/iolinkdevice/"),
    (lambda: M._getIolEventAdr(0), "/iolinkmaster/port[1]/iolinkdevice/iolinkevent"),
    (lambda: M._getPortEventAdr(0), "/iolinkmaster/port[1]/portevent"),
    (lambda: M._getDsAdr(0), "/iolinkmaster/port[1]/datastorage/"),
    (lambda: M._getPdInAdrs([0, 3]), ("/iolinkmaster/port[1]/iolinkdevice/pdin",
                                      "/iolinkmaster/port[4]/iolinkdevice/pdin")),
    (lambda: M._getPdInAdrs(iter([])), ()),
    (lambda: M._getTimerAdr(0), "/timer[0]/"),
    (lambda: M._getTimerIntervalAdr(1), "/timer[1]/interval"),
    (lambda: M._getTimerCounterAdr(1), "/timer[1]/counter"),
    (lambda: M._getIotSetupAdr(), "/iotsetup/"),
    (lambda: M._getSmobAdr(), "/iotsetup/smob"),
    (lambda: M._parseAdrPort("/iolinkmaster/port[12]/portevent", 19), 11),
    (lambda: M._parseAdrPort("/iolinkmaster/port[3]/iolinkdevice/pdin", 19), 2),
    (lambda: M._parseAdrPort("/iolinkmaster/port[ 4 ", 19), 3),
])
def test_addresses(call, expected):
    assert call() == expected


def test_parse_port_refuses_what_is_no_number():
    with pytest.raises(ValueError):
        M._parseAdrPort("/iolinkmaster/port[x]/mode", 19)
    with pytest.raises(TypeError):
        M._parseAdrPort(b"/iolinkmaster/port[1]/mode", 19)


@pytest.mark.parametrize("name, value, call, expected", [
    ("STR_IOLINK_MASTER", "/master/", lambda: M._getDsAdr(1), "/master/port[2]/datastorage/"),
    ("STR_IOLINK_DEVICE", "dev/", lambda: M._getPdInAdrs([0]), ("/iolinkmaster/port[1]/dev/pdin",)),
    ("STR_IOLINK_EVENT", "ev", lambda: M._getIolEventAdr(0), "/iolinkmaster/port[1]/iolinkdevice/ev"),
    ("STR_COUNTER", "count", lambda: M._getTimerCounterAdr(2), "/timer[2]/count"),
    ("STR_IOT_SETUP", "setup", lambda: M._getSmobAdr(), "/setup/smob"),
])
def test_a_rebound_constant_is_used_by_the_next_call(monkeypatch, name, value, call, expected):
    monkeypatch.setattr(M, name, value)
    assert call() == expected


@pytest.mark.parametrize("code, text, error", [
    (230, "OK but needs reboot (230)", "OK but needs reboot"),
    (404, "Service not found (404)", "Service not found"),
    (531, "IO-Link error (531)", "IO-Link error"),
    (299, "code 299", "code 299"),
])
def test_status_texts(code, text, error):
    assert IfmIpBaseDriver._getCodeText(code) == text
    assert IfmIpBaseDriver._getError(code) == error


def test_status_descriptions_and_a_rebound_table(monkeypatch):
    assert IfmIpBaseDriver._getErrorDescription(404) == "Service not found"
    with pytest.raises(KeyError):
        IfmIpBaseDriver._getErrorDescription(299)
    monkeypatch.setattr(IfmIpBaseDriver, "_codes", {299: ("Odd", "An odd code")})
    assert IfmIpBaseDriver._getCodeText(299) == "Odd (299)"
    assert IfmIpBaseDriver._getCodeText(404) == "code 404"


@pytest.mark.parametrize("member, text", [
    (IfmIpBaseDriver._getError, "Get error text"),
    (IfmIpBaseDriver._getErrorDescription, "Get error description"),
    (IfmIpBaseDriver.driverName, "Returns driver name"),
    (K.IfmUsbSerialBaseDriver.driverName, "Returns driver name"),
], ids=["_getError", "_getErrorDescription", "IP driverName", "USB driverName"])
def test_help_texts(member, text):
    assert member.__doc__ == text
