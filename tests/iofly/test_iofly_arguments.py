"""The arguments of the ioFly operations are converted where they enter:
a caller's object runs neither under the UDP link's lock nor on the shared
event loop's thread, and a master address that no socket can reach is
refused by name before anything is sent."""

import pytest

from fakes.child import run_cases
from fakes.frontend import FakeIodd
from iofly.conftest import A
from velmora.base import Brandolt


@pytest.fixture
def base(udp):
    return udp.base()


@pytest.fixture
def master(udp, base):
    m = base.getMaster(A, None, True)
    udp.peer(A).requests.clear()
    return m


class ReadingIodd(FakeIodd):
    """A device object whose error text comes from the device itself: it
    reads another index of the same master, noting whether the master's
    link lock was held when it was asked."""

    def __init__(self, master):
        super().__init__()
        self.master, self.asked = master, []

    def _getErrorText(self, code):
        held = self.master.baseDrv._threadLock.locked()
        self.asked.append(held)
        if held:    # a read now would wait for the lock its own call holds
            return "asked under the link lock"
        return "device says: " + self.master.read(0, 0x10).decode()


@pytest.mark.parametrize("call", [
    lambda m, iodd: m.read(0, 0x40, 0, None, iodd),
    lambda m, iodd: m.write(0, 0x40, 0, b"\x01", None, iodd),
    lambda m, iodd: m.baseDrv._writeCmdEx(m.address, 4, None, m._genIsduCmd(0x40, 0)[2:],
                                          rwIsdu=(0x40, 0, iodd)),
], ids=["read", "write", "link exchange"])
def test_an_io_link_error_asks_the_device_object_with_the_link_lock_free(udp, master, call):
    udp.a.errors[0x40] = b"\x80\x23"
    iodd = ReadingIodd(master)
    with pytest.raises(Brandolt.IOLinkException) as e:
        call(master, iodd)
    assert iodd.asked == [False]
    assert (e.value.code, str(e.value)) == (0x8023, "device says: ri-Zid Sensors")
    assert not master.baseDrv._threadLock.locked()


@pytest.mark.parametrize("address", ["127.0.0.2 ", " 127.0.0.2", "127.0.0.256", "127.0.0",
                                     "127.0.0.02", "localhost", ""])
def test_an_address_that_is_no_ipv4_address_is_refused_before_anything_is_sent(udp, base,
                                                                             address):
    calls = [lambda: base.getMaster(address, None, True),
             lambda: base.getMasterInfo(address, None),
             lambda: base.discover(address)]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == ("address %r is not an IPv4 address (four numbers 0 to 255 "
                                "joined by dots)" % address)
    assert udp.peer(A).requests == []
    assert not base.commonDrivers.checkMasterDriver(address)


def test_a_discovered_record_with_such_an_address_is_refused_too(udp, base):
    record = base._genMasterBridge("127.0.0.2 ", None, None, None, None, "ri-Zid", "ioFly M1",
                                   None, "1.0.7", "0012ab")
    with pytest.raises(ValueError, match=r"^address '127\.0\.0\.2 ' is not an IPv4 address"):
        base.getMaster(record)
    assert udp.peer(A).requests == []


BLE_SCRIPT = """
from conformance.live import live
from fakes.frontend import FakeIodd
from fakes.hostile import Turning, closing
from velmora.base._Korvane import IoFlyBle

def run(call):
    with live("ioFly-BLE") as s:
        m, base = s.master, s.master.baseDrv
        d = IoFlyBle(m, s.port, FakeIodd(address=m.address, port=s.port))
        d.connect()
        act = closing(base)
        H = lambda value: Turning(value, act)
        try:
            eval(call)
            error = None
        except Exception as e:
            error = [type(e).__name__, str(e)]
        return {"threads": sorted(set(act.threads)), "error": error}
"""

BLE_DEVICE_CALLS = [
    "d.read(H(0x18))", "d.read(0x18, H(0))", "d.write(H(0x18), 0, b'x')",
    "d.write(0x18, 0, H(b'x'))", "d.writeProcessData(H(b'pd'))",
    "d.transferProcessData(H(b'pd'))", "d.setWriteProcessDataValid(H(True))",
]


@pytest.fixture(scope="module")
def ble_outcomes():
    return dict(zip(BLE_DEVICE_CALLS, run_cases(BLE_SCRIPT, BLE_DEVICE_CALLS)))


@pytest.mark.parametrize("call", BLE_DEVICE_CALLS)
def test_a_ble_device_operation_converts_on_the_callers_thread(ble_outcomes, call):
    # The argument closes the base driver (the close joins the loop's
    # thread): converted there, on the loop's own thread, it ended in
    # "cannot join current thread"; on the caller's the device driver finds
    # itself disconnected by the close.
    found = ble_outcomes[call]
    assert isinstance(found, dict), found
    assert found["threads"] == ["MainThread"]
    assert found["error"] == ["NotConnectedException", "not connected"]


@pytest.mark.parametrize("wrong, error, text", [
    ({"address": 5}, TypeError, "address 5 is not a text"),
    ({"stopRet": 300}, OverflowError, "command 300 does not fit in one octet (0 to 255)"),
    ({"rwIsdu": (0x40, 0)}, ValueError, "rwIsdu (64, 0) is not (index, subIdx, iodd)"),
    ({"retries": "many"}, ValueError, "retries 'many' is not an integer"),
], ids=["address", "stopRet", "rwIsdu", "retries"])
def test_a_link_exchange_converts_its_arguments_where_they_enter(udp, master, wrong, error, text):
    """The link's exchange declares a converter for each of its parameters
    and takes them before the link's lock: a wrong one is refused naming it,
    nothing is sent and the lock is free."""
    base = master.baseDrv
    assert set(type(base)._sendRcv.__converters__) == {
        "address", "udp", "stat", "stopRet", "rwIsdu", "retries"}
    given = dict(address=master.address, udp=master._genIsduCmd(0x40, 0), stat=None,
                 stopRet=4, rwIsdu=None, retries=None)
    with pytest.raises(error) as e:
        base._sendRcv(**{**given, **wrong})
    assert str(e.value) == text
    assert udp.peer(A).requests == [] and not base._threadLock.locked()
