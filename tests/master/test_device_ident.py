"""Identifying the device on a port: page 1 read through the master's own
read and decoded by the device driver's decoder, the answers of a port
without a device or of a failed read, and the names of the identification
parameters."""

import socket

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import BareMaster, FrameworkMaster

M = K.IoddMasterDriver
NOTHING = (None, None, None, None)

# Page 1 of a device: master cycle 10 ms, IO-Link 1.1, 16 bits in, 8 bits
# out, vendor ID 0x0138, device ID 0x123456.
PAGE = bytes([0x00, 0x49, 0x0A, 0x01, 0x11, 0x50, 0x08, 0x01, 0x38, 0x12, 0x34, 0x56,
              0x00, 0x00, 0x00, 0x00])


def test_read_page1_returns_vendor_and_device_ids(stats):
    m = FrameworkMaster(ports=4, pages={2: PAGE})
    page1, pdIn, pdOut, cycleMs = m.readPage1(2, "iodd", False, True)
    assert (page1["Vendor ID"], page1["Device ID"]) == (0x0138, 0x123456)
    assert (pdIn, pdOut, cycleMs) == (2, 1, 10.0)
    assert (page1, pdIn, pdOut, cycleMs) == K.Korvane.parseDirectParameterPage(PAGE)
    # index 0, subindex 0, the port's statistics, iodd and noLock, in that order
    assert m.calls == [("read", 2, 0, 0, stats.getDevStatistics(m, 2), "iodd", True)]


def test_read_page1_by_keyword_with_defaults(stats):
    m = FrameworkMaster(ports=4, pages={0: PAGE})
    assert m.readPage1(port=0)[0]["Vendor ID"] == 0x0138
    assert m.calls == [("read", 0, 0, 0, stats.getDevStatistics(m, 0), None, False)]


@pytest.mark.parametrize("noneIfException", [False, True])
def test_a_port_without_an_answer_gives_four_nones(stats, noneIfException):
    m = FrameworkMaster(ports=4)
    assert m.readPage1(1, None, noneIfException) == NOTHING


# Made anew for each test: a raised error keeps the frames it passed through
# (and the master and statistics in them) alive as long as it lives.
@pytest.mark.parametrize("make", [
    lambda: socket.timeout("timed out"),
    lambda: Brandolt.DriverException("no answer"),
    Brandolt.NotImplementedAbstract,
    lambda: KeyError("port"),
], ids=["timeout", "DriverException", "NotImplementedAbstract", "KeyError"])
def test_a_failed_read_is_device_not_found(stats, make):
    error = make()
    m = FrameworkMaster(ports=4, errors={"read": error})
    with pytest.raises(Brandolt.DriverException) as err:
        m.readPage1(1)
    assert type(err.value) is Brandolt.DriverException
    assert str(err.value) == "Device not found: " + str(error)
    assert err.value.__context__ is error
    assert m.readPage1(1, noneIfException=True) == NOTHING


def test_a_master_without_read_or_statistics_finds_no_device(stats, monkeypatch):
    with pytest.raises(Brandolt.DriverException) as err:
        BareMaster(None, None).readPage1(0)
    assert str(err.value) == "Device not found: Abstract not implemented"
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", None)
    m = FrameworkMaster(ports=1, pages={0: PAGE})
    with pytest.raises(Brandolt.DriverException, match="^Device not found: "):
        m.readPage1(0)
    assert m.calls == []                 # the statistics come first
    assert m.readPage1(0, noneIfException=True) == NOTHING


def test_errors_outside_the_general_class_pass_unchanged(stats):
    m = FrameworkMaster(ports=1, errors={"read": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        m.readPage1(0, noneIfException=True)


@pytest.mark.parametrize("noneIfException", [False, True])
def test_a_page_the_decoder_refuses_reaches_the_caller(stats, noneIfException):
    m = FrameworkMaster(ports=1, pages={0: PAGE[:5]})
    with pytest.raises(Brandolt.DriverException) as err:
        m.readPage1(0, noneIfException=noneIfException)
    assert not str(err.value).startswith("Device not found")


@pytest.mark.parametrize("index, var, name", [
    (16, None, "vendorName"),
    (0x13, None, "productId"),
    (24, None, "applicationSpecificTag"),
    (21, {"name": "mine"}, "serialNumber"),      # the table wins
    (15, None, "Index 15"),
    (25, None, "Index 25"),
    (15, {"name": "Process data"}, "Process data"),
    (64, {}, "Index 64"),                        # an empty description counts as none
    (M.IolVersion.IOL_10, None, "vendorName"),   # an integer enumeration member is its value
])
def test_get_ident_name(index, var, name):
    assert M.getIdentName(index, var) == name


def test_get_ident_name_uses_the_framework_table():
    class Renamed(FrameworkMaster):
        _identNames = ("other",) * 9

    assert Renamed.getIdentName(16) == "vendorName" and Renamed().getIdentName(18) == "productName"
    assert M._identNames == ("vendorName", "vendorText", "productName", "productId",
                             "productText", "serialNumber", "hardwareRevision",
                             "firmwareRevision", "applicationSpecificTag")


def test_get_ident_name_errors():
    with pytest.raises(KeyError):
        M.getIdentName(64, {"label": "x"})
    with pytest.raises(TypeError):
        M.getIdentName("16")
