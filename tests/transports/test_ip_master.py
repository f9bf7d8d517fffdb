"""IpMasterDriver: a master driver bound to the state its base driver keeps
under the master's address, communicating under the base driver's lock; and
the IP command set."""

import queue
import threading

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import IpMaster
from peers.scripted import HANG_LIMIT

Mode = K.Korvane.EventMode
A, B = "192.168.0.10", "192.168.0.11"


@pytest.fixture
def base(ip_driver):
    return ip_driver


def test_masters_of_one_base_driver_share_its_lock(base):
    first, second = IpMaster(base, A), IpMaster(base, B)
    assert first._commThreadLock is base._threadLock
    assert second._commThreadLock is base._threadLock
    assert first._threadLock is not base._threadLock
    assert first._threadLock is not second._threadLock


def test_the_framework_constructor_afterwards_drops_the_lock(base):
    """Why the mixin's constructor runs second."""
    m = IpMaster(base, A)
    K.IoddMasterDriver.__init__(m, base, A)
    assert m._commThreadLock is None


def test_the_stream_buffer(base):
    m = IpMaster(base, A)
    assert m.clearStreamBuffer() is None
    buffer = m.getStreamBuffer()
    assert isinstance(buffer, queue.Queue) and buffer.empty()
    for item in range(3):
        buffer.put(item)
    m.clearStreamBuffer()
    # the same queue object, emptied: a consumer holding it keeps reading it
    assert m.getStreamBuffer() is buffer and buffer.qsize() == 0
    buffer.put("after")
    assert buffer.get(timeout=1) == "after"


@pytest.mark.parametrize("first", ["getStreamBuffer", "clearStreamBuffer"])
def test_a_master_without_a_stream_buffer_gets_one_and_only_one(base, first):
    """A master whose buffer is gone (its stream ended, its master
    disconnected) or was never made: threads that ask at once all get the
    one empty queue that is stored. None gets the raw KeyError of the
    address, which several stream starts at once would meet too."""
    m = IpMaster(base, B)
    got, errors = [], []

    def ask():
        try:
            getattr(m, first)()
            got.append(m.getStreamBuffer())
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_LIMIT)
    assert errors == [] and len(got) == 8
    assert all(q is base._pdStreamBuffer[B] for q in got) and got[0].empty()


def test_status_comes_from_the_base_driver(base):
    m, other = IpMaster(base, A), IpMaster(base, B)
    raw = lambda code, mode, port: (code, mode, True, port)  # noqa: E731

    def decode(ret, port, address, counters):
        code, mode, master, at = ret
        return (code, None, mode, None, 1, 0.0, None), 0, master, at

    base._processEvent(1, raw(16, Mode.APPEARED, 1), A, decode)
    base._processEvent(2, raw(26, Mode.APPEARED, 2), A, decode)
    base._hasConnErr[A] = True
    assert (m.getLostDeviceInfo(1), m._getWrongDeviceInfo(1)) == (True, None)
    assert (m.getLostDeviceInfo(2), m._getWrongDeviceInfo(2)) == (False, True)
    assert m.hasConnectionError() is True
    assert (other.getLostDeviceInfo(1), other._getWrongDeviceInfo(2)) == (False, None)
    assert other.hasConnectionError() is False
    assert m.clearStatus(2) is None
    assert m._getWrongDeviceInfo(2) is False


def test_clear_status_drops_the_base_drivers_answer(base):
    base.clearStatus = lambda address, port: ("cleared", address, port)
    assert IpMaster(base, A).clearStatus(3) is None


def test_a_reported_wrong_device_is_what_the_master_checks(base):
    m = IpMaster(base, A)

    def decode(ret, port, address, counters):
        return (ret, None, Mode.APPEARED, None, 1, 0.0, None), 0, True, port

    base._processEvent(0, 66, A, decode)  # device ID not matching
    assert m.checkWrongDevice(0, 0x1234, 0x5678) is True


def connected_master(base, address):
    m = IpMaster(base, address)
    m._connected = True
    return m


def test_discovery_blink(base):
    blinked = []
    base.discoveryBlink = lambda address: blinked.append(address) or "ignored"
    commands = K.IoddMasterDriver.IpMasterCommands(connected_master(base, A))
    assert commands.discoveryBlink() is None
    assert blinked == [A]
    assert commands.has("discoveryBlink") and "discoveryBlink" in commands.getNames()
    # the command set of a master that is not connected sends nothing
    with pytest.raises(Brandolt.MasterNotConnectedException):
        K.IoddMasterDriver.IpMasterCommands(IpMaster(base, B)).discoveryBlink()
    assert blinked == [A]


def test_discovery_blink_without_the_vendors_operation(base):
    commands = K.IoddMasterDriver.IpMasterCommands(connected_master(base, A))
    with pytest.raises(Brandolt.NotImplementedAbstract):
        commands.discoveryBlink()


@pytest.mark.parametrize("port", [99, -1, "1", None, 2.0])
def test_a_port_without_flags_is_answered_and_not_examined(base, port):
    """The master hands any port to its base driver's tables: one without a
    flag reads as False (wrong device: None) and clearing it changes
    nothing."""
    m = IpMaster(base, A)
    m.numPorts = 4
    assert (m.getLostDeviceInfo(port), m._getWrongDeviceInfo(port), m.clearStatus(port)) == \
        (False, None, None)
    assert (base._lostDevice, base._wrongDevice) == ({}, {})
