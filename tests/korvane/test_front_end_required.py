"""The IP base drivers log through the front end's logger from their first
option on: without a front end (or with one that has no logger) each is
refused with a library error before it opens or registers anything."""

import socket
import threading

import pytest
import urllib3

from velmora.base import Brandolt
from velmora.base import _Korvane as K

IP_DRIVERS = [cls for cls in K.driverlist
              if issubclass(cls.getBaseDriverType(), K.EthBaseDriver)]


class FrontEndWithoutLogger:
    """A front end's main object that lacks its logger."""


def test_the_ip_drivers_of_the_list():
    assert sorted(cls.driverName() for cls in IP_DRIVERS) == [
        "IQ2-IP", "REST-IP", "TMG-IP", "Turck-IP", "ifm-IP", "ioFly-IP"]


@pytest.mark.parametrize("front", [None, FrontEndWithoutLogger()], ids=["none", "no logger"])
@pytest.mark.parametrize("device", IP_DRIVERS, ids=lambda cls: cls.driverName())
def test_an_ip_base_driver_without_a_front_end_opens_nothing(device, front, driver_registry,
                                                             no_leaks, monkeypatch):
    def nothing_opens(*args, **kwargs):
        raise AssertionError("opened before the front end was asked for")

    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", front)
    # The REST-IP constructor reads the packaged API description into its
    # class-wide tables (once per process) before the refusal: the tables of
    # the process are kept as they are.
    monkeypatch.setattr(K.RestCommDriver, "_tree", K.RestCommDriver._tree)
    monkeypatch.setattr(K.RestCommDriver, "_jsonCodes", dict(K.RestCommDriver._jsonCodes))
    monkeypatch.setattr(socket, "socket", nothing_opens)
    monkeypatch.setattr(urllib3, "PoolManager", nothing_opens)
    threads = threading.enumerate()
    base = device.getBaseDriverType()
    with pytest.raises(Brandolt.DriverException) as e:
        base(None, {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}})
    assert str(e.value) == (device.driverName() + ": a front end with a logger must be "
                            "installed first (Brandolt.CommonDriverManager.iodd)")
    assert not driver_registry.checkBaseDriverActive(base)
    assert threading.enumerate() == threads
