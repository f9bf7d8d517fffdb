"""A base driver of the caller's own on a transport class, built as the
vendors' base drivers build theirs: its constructor opens the transport
(``UdpBaseDriver.initUdp``'s socket, ``HttpBaseDriver.initHttp``'s pool)
while the driver is being built, its ``_active`` flag still false, and
marks it open after. The transport's init refuses only a driver that a
close has marked closed, with the registry's refusal of a closed driver."""

import socket

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import HttpBaseDriver, IoddBaseDriver, UdpBaseDriver

from fakes.network import keep_port
from peers.scripted import ANSWER_LIMIT


class UdpBuilt(UdpBaseDriver, IoddBaseDriver):
    """Its socket opened (on a free port) before it is marked open;
    ``register`` false stops the constructor before its registration, as a
    constructor that failed there leaves its driver."""

    @staticmethod
    def driverName():
        return "Built-UDP"

    def __init__(self, register=True):
        self._active = False
        UdpBaseDriver.__init__(self, 0)
        IoddBaseDriver.__init__(self)
        self.initUdp(0)
        keep_port(self)
        self._active = True
        if register:
            IoddBaseDriver.commonDrivers.addBaseDriver(self)


class HttpBuilt(HttpBaseDriver):
    """Its pool made before it is marked open; ``register`` as above."""

    @staticmethod
    def driverName():
        return "Built-HTTP"

    def __init__(self, register=True):
        self._active = False
        HttpBaseDriver.__init__(self, None, None, 0, ANSWER_LIMIT)
        self.initHttp()
        self._active = True
        if register:
            IoddBaseDriver.commonDrivers.addBaseDriver(self)


def udp_round_trip(drv, peer):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"ping", ("127.0.0.1", drv._udp.getsockname()[1]))
    drv.setUdpTimeout(ANSWER_LIMIT)
    return drv._udp.recvfrom(64)[0] == b"ping"


def http_round_trip(drv, peer):
    return drv.getHttp(peer.address + "/page", None, ANSWER_LIMIT).status == 200


# Each transport: its class, the transport's attribute, its init, and a use
# of what the init opened.
TRANSPORTS = {
    "UDP": (UdpBuilt, "_udp", lambda drv: drv.initUdp(0), udp_round_trip),
    "HTTP": (HttpBuilt, "_http", lambda drv: drv.initHttp(), http_round_trip),
}


@pytest.mark.parametrize("transport", list(TRANSPORTS))
def test_a_driver_being_built_opens_its_transport(transport, frontend, driver_registry, peer):
    """The init opens the transport of a driver being built (its ``_active``
    still false), which is not a closed one: the driver is built, registered
    and valid, and its transport carries a round trip. An init that refuses
    it makes such a class fail in its own constructor with "No driver
    registered for <driver>."."""
    cls, attr, _, use = TRANSPORTS[transport]
    drv = cls()
    try:
        assert getattr(drv, attr) is not None
        assert drv.isValid() and driver_registry.getBaseDriver(cls) is drv
        assert use(drv, peer)
    finally:
        drv.close()


# How far the closed driver's constructor got: all the way; up to its
# registration (the close only marks such a driver closed); not run at all
# (an object made by __new__, whose close finds nothing to close).
MADE = {
    "built": lambda cls: cls(),
    "constructor stopped": lambda cls: cls(register=False),
    "never built": lambda cls: cls.__new__(cls),
}


@pytest.mark.parametrize("made", list(MADE))
@pytest.mark.parametrize("transport", list(TRANSPORTS))
def test_a_closed_driver_is_still_refused(transport, made, frontend, driver_registry):
    """Once closed, the init opens nothing, however far the constructor
    got. The close of a driver whose constructor never reached its transport
    does not fail on the transport's missing attribute."""
    cls, attr, init, _ = TRANSPORTS[transport]
    drv = MADE[made](cls)
    drv.close()
    setattr(drv, attr, None)
    with pytest.raises(Brandolt.DriverException) as e:
        init(drv)
    assert str(e.value) == "No driver registered for %s." % drv.driverName()
    assert getattr(drv, attr) is None and not drv.isValid()
