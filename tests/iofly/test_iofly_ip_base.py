"""The ioFly-IP base driver: one per process, its options, the master
information and the discovery of ioFly masters (fake masters at 127.0.0.2
and 127.0.0.3)."""

import socket

import pytest

from iofly.conftest import A, B
from peers.iofly_udp import DISCOVERY, full_event
from peers.scripted import DISCOVERY_WAIT
from velmora.base import Brandolt
from velmora.base._Korvane import IoFlyIpBaseDriver, IoFlyIpMasterDriver

KEYS = ["Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number", "Vendor Name",
        "Product Name", "Product Code", "Firmware Version", "Stack Version",
        "Hardware-Revision", "Application Tag"]


def test_one_base_driver_at_a_time(udp):
    first = udp.base()
    with pytest.raises(Brandolt.DriverException, match=r"^ioFly-IP already active\.$"):
        IoFlyIpBaseDriver()
    first.close()
    assert udp.base().getDriverInfo() == {"name": "ioFly-IP", "version": "1.9.2",
                                          "build": "0001", "date": "2026/02/02"}


@pytest.mark.parametrize("options, failure", [
    ({"sendRetries": "many"}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"timeout": -1.5}, ValueError),
    ({"timeout": None}, ValueError),
    ({"timeout": "2"}, ValueError),
])
def test_a_construction_failing_after_the_socket_closes_it(udp, monkeypatch, options, failure):
    opened = []
    init = IoFlyIpBaseDriver.initUdp

    def keep(self, bindPort):
        init(self, bindPort)
        opened.append((self, self._udp))

    monkeypatch.setattr(IoFlyIpBaseDriver, "initUdp", keep)
    with pytest.raises(failure):
        udp.base(**options)
    (base, sock), = opened
    assert sock.fileno() == -1 and base._udp is None and not base._active
    assert udp.base()._active          # not registered: a new one can be made


@pytest.mark.parametrize("key, value, attr, expected", [
    ("discoverRetries", 0, "_discoverRetries", 1),
    ("sendRetries", "5", "_sendRetries", 5),
    ("receiveRetries", -2, "_recvRetries", 1),
    ("receiveRetries", 2.9, "_recvRetries", 2),
])
def test_retry_options_are_whole_numbers_of_at_least_one(udp, key, value, attr, expected):
    assert getattr(udp.base(**{key: value}), attr) == expected


def test_a_later_timeout_applies_to_the_open_socket(udp):
    base = udp.base()
    base.refreshOptions({"timeout": 0.5})
    assert (base._udpTimeout, base._udp.gettimeout()) == (0.5, 0.5)
    with pytest.raises(ValueError):
        base.refreshOptions({"timeout": 0})
    assert (base._udpTimeout, base._udp.gettimeout()) == (0.5, 0.5)


def test_master_information(udp):
    base = udp.base()
    info = base.getMasterInfo(A, None)
    assert list(info) == KEYS
    assert info == {**dict.fromkeys(KEYS), "Address": A, "Serial Number": "0012ab",
                    "Vendor Name": "ri-Zid", "Product Name": "ioFly M1",
                    "Firmware Version": "1.0.7", "Stack Version": "2.1"}
    assert base._masterInfo is info
    assert udp.peer(A).commands() == [32, 33, 34, 35, 36]
    assert IoFlyIpBaseDriver._masterIps == {"ioFly-IP": [A]}


def test_discovery_broadcasts_the_request_and_records_every_answering_master(udp):
    """Both answers come at once: one of them waits while the other master
    is asked for its identity, and is asked after it."""
    base = udp.base(timeout=DISCOVERY_WAIT)
    found = base.discover()
    for address in (A, B):
        assert udp.peer(address).requests[0] == DISCOVERY
    records = {r.address: r for r in found}
    assert sorted(records) == [A, B]
    a, b = records[A], records[B]
    assert (a.vendor, a.productName, a.fwVersion, a.serial) == (
        "ri-Zid", "ioFly M1", "1.0.7", "0012ab")
    assert (a.mac, a.vendorId, a.deviceId, a.name, a.productCode) == (None,) * 5
    assert (b.productName, b.serial) == ("ioFly M2", "unknown")
    assert base._readBuffer == {}


def test_one_address_asked_gives_its_record(udp):
    record = udp.base().discover(A)
    assert (record.address, record.productName) == (A, "ioFly M1")
    assert udp.peer(B).requests == []


def test_a_master_whose_identity_query_times_out_gets_no_record(udp, frontend):
    base = udp.base(timeout=0.05, sendRetries=1, receiveRetries=1)
    udp.peer(B).on(32)
    found = base.discover()
    assert [r.address for r in found] == [A]
    assert any(line.startswith("WARNING: Failed connection to ioFly-IP 127.0.0.3: timed out")
               for line in frontend._logger.lines())


@pytest.mark.parametrize("data, answer", [
    (b"0", True), (b"00", False), (b"\x00", False), (full_event(5), False)])
def test_only_the_datagram_zero_answers_a_discovery(udp, data, answer):
    assert udp.base()._processDiscoverRet(data, A) == (data, answer)


def test_get_master_of_a_silent_master_cannot_open_it(udp):
    base = udp.base(timeout=0.05)
    udp.peer(A).on(1)
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match="^timed out$"):
        base.getMaster(A)


def test_names_and_blink(udp):
    base = udp.base()
    assert IoFlyIpBaseDriver.driverName() == "ioFly-IP"
    assert IoFlyIpBaseDriver.getMasterDriverType() is IoFlyIpMasterDriver
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink(A)
