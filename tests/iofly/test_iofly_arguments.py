"""The arguments of the ioFly operations are converted where they enter:
a caller's object runs neither under the UDP link's lock nor on the shared
event loop's thread, and a master address that no socket can reach is
refused by name before anything is sent."""

import pytest

from fakes.child import run_cases
from fakes.frontend import FakeIodd
from fakes.hostile import Act, Counted, TurningText, asked
from fakes.hooks import HOWS, hook_operation
from iofly.conftest import A
from peers.iofly_udp import isdu_echo, reply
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
    # the caller holds no lock here: the device object is asked in place
    lambda m, iodd: m.baseDrv._sendRcvNoLock(m.address, m._genIsduCmd(0x40, 0), None, 4,
                                             (0x40, 0, iodd), None),
], ids=["read", "write", "link exchange", "exchange without the lock"])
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


# The link's steps and the arguments a valid exchange gives them (an ISDU
# read of index 0x40 at A; ``frame`` stands for the frame of that read).
STEP_ARGS = {
    "_sendRcv": dict(address=A, udp="frame", stat=None, stopRet=4, rwIsdu=None, retries=None),
    "_sendRcvNoLock": dict(address=A, udp="frame", stat=None, stopRet=4, rwIsdu=None,
                           retries=None),
    "_send": dict(address=A, udp="frame"),
    "_rcv": dict(address=A, stat=None, stopRet=4, rwIsdu=None, readStream=False, retries=None),
}
WRONG = [  # (label, wrong arguments, error, the start of its text)
    ("address", {"address": 5}, TypeError, "address 5 is not a text"),
    ("udp", {"udp": "40 00"}, TypeError, "udp '40 00' is not octets"),
    ("stopRet", {"stopRet": 300}, OverflowError,
     "command 300 does not fit in one octet (0 to 255)"),
    ("rwIsdu", {"rwIsdu": (0x40, 0)}, ValueError, "rwIsdu (64, 0) is not (index, subIdx, iodd)"),
    ("subindex", {"rwIsdu": (0x40, 256, None)}, OverflowError,
     "subindex 256 does not fit in one octet (0 to 255)"),
    ("retries", {"retries": "many"}, ValueError, "retries 'many' is not an integer"),
]


@pytest.mark.parametrize("step, wrong, error, text", [
    pytest.param(step, wrong, error, text, id="%s-%s" % (step, label))
    for step in sorted(STEP_ARGS) for label, wrong, error, text in WRONG
    if set(wrong) <= set(STEP_ARGS[step])])
def test_a_link_step_converts_its_arguments_where_they_enter(udp, master, step, wrong, error,
                                                            text):
    """Each step of the link's exchange declares a converter for each of its
    parameters and takes them before the link's lock, before anything is
    sent or awaited: a wrong one is refused naming it, nothing is sent and
    the lock is free."""
    base = master.baseDrv
    given = STEP_ARGS[step]
    assert set(getattr(type(base), step).__converters__) == set(given)
    args = {**given, **wrong}
    if args.get("udp") == "frame":
        args["udp"] = master._genIsduCmd(0x40, 0)
    with pytest.raises(error) as e:
        getattr(base, step)(**args)
    assert str(e.value).startswith(text)
    assert udp.peer(A).requests == [] and not base._threadLock.locked()


# An ISDU read of index 0x10 that the master answers first with a reply for
# another object (dropped) and then with its own: the reply checks run twice.
def _isdu_twice(udp):
    udp.peer(A).once(4, reply(4, b"x", echo=isdu_echo(0x11, 0)),
                     reply(4, b"ri-Zid Sensors", echo=isdu_echo(0x10, 0)))


def _counted_request():
    return dict(address=TurningText(A, Act(lambda: None)), stopRet=Counted(4),
                rwIsdu=(Counted(0x10), Counted(0), None), retries=Counted(2))


def _send_then_receive(base, master, r):
    base._send(r["address"], master._genIsduCmd(0x10, 0))
    return base._rcv(r["address"], None, r["stopRet"], r["rwIsdu"], False, r["retries"])


@pytest.mark.parametrize("call", [
    lambda base, master, r: base._sendRcv(r["address"], master._genIsduCmd(0x10, 0), None,
                                          r["stopRet"], r["rwIsdu"], r["retries"]),
    lambda base, master, r: base._sendRcvNoLock(r["address"], master._genIsduCmd(0x10, 0), None,
                                                r["stopRet"], r["rwIsdu"], r["retries"]),
    _send_then_receive,
], ids=["_sendRcv", "_sendRcvNoLock", "_send and _rcv"])
def test_a_link_step_asks_each_argument_once(udp, master, call):
    """The address, the ending command, the ISDU request's index and
    subindex and the tries are each asked once where the call enters,
    however many replies are checked and steps passed: a step's body and
    the steps it hands them to work on what was made."""
    base = master.baseDrv
    _isdu_twice(udp)
    r = _counted_request()
    assert call(base, master, r) == b"ri-Zid Sensors"
    values = [r["address"], r["stopRet"], r["rwIsdu"][0], r["rwIsdu"][1], r["retries"]]
    assert [asked(v) for v in values] == [0, 1, 1, 1, 1]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("name, call, handed", [
    ("_sendRcvNoLock", lambda base, frame, iodd: base._sendRcv(
        A, frame, None, Counted(4), (Counted(0x10), 0, iodd), None),
     lambda frame, iodd: (A, frame, None, 4, (0x10, 0, None), None)),
    ("_send", lambda base, frame, iodd: base._sendRcv(
        A, frame, None, Counted(4), (Counted(0x10), 0, iodd), None),
     lambda frame, iodd: (A, frame)),
    ("_rcv", lambda base, frame, iodd: base._sendRcv(
        A, frame, None, Counted(4), (Counted(0x10), 0, iodd), Counted(3)),
     lambda frame, iodd: (A, None, 4, (0x10, 0, None), False, 3)),
    ("_rcv", lambda base, frame, iodd: base._sendRcvNoLock(
        A, frame, None, Counted(4), (Counted(0x10), 0, iodd), None),
     lambda frame, iodd: (A, None, 4, (0x10, 0, iodd), False, None)),
], ids=["_sendRcvNoLock", "_send", "_rcv", "_rcv with the device object"])
def test_a_link_step_stays_a_hook_called_with_converted_values(udp, master, monkeypatch, how,
                                                               name, call, handed):
    """The link hands the values it converted to its next step: set on the
    instance, overridden by a subclass or rebound on the class, that step is
    called with them (exact values; the ISDU request with its device object
    in its place where the step before keeps it) instead of the base
    driver's own step, and its answer is the exchange's."""
    base = master.baseDrv
    frame = master._genIsduCmd(0x10, 0)
    iodd = FakeIodd()
    calls = hook_operation(monkeypatch, base, name, how)
    assert call(base, frame, iodd) == b"ri-Zid Sensors"
    assert calls == [handed(frame, iodd)]
    assert all(type(v) in (str, bytes, int, bool, tuple) or v is None for v in calls[0])


@pytest.mark.parametrize("name, handed", [
    ("_checkCmdRet", lambda replies: [(r, 4) for r in replies]),
    ("_processIsduRet", lambda replies: [(r, 0x10, 0, None) for r in replies]),
])
def test_the_reply_checks_stay_hooks_rebound_on_the_class(udp, master, monkeypatch, name,
                                                          handed):
    """The link checks each reply with the master class's own checks, on
    the request as it converted it; a check rebound on the class is called
    with the reply and those values (the device object apart until the lock
    is released) instead."""
    from velmora.base._Korvane import IoFlyMasterDriver

    replies = [reply(4, b"x", echo=isdu_echo(0x11, 0)),
               reply(4, b"ri-Zid Sensors", echo=isdu_echo(0x10, 0))]
    udp.peer(A).once(4, *replies)
    own, calls = getattr(IoFlyMasterDriver, name), []

    def check(*a):
        calls.append(a)
        return own(*a)

    monkeypatch.setattr(IoFlyMasterDriver, name, staticmethod(check))
    base = master.baseDrv
    assert base._sendRcv(A, master._genIsduCmd(0x10, 0), None, Counted(4),
                         (Counted(0x10), Counted(0), FakeIodd()), None) == b"ri-Zid Sensors"
    assert calls == handed(replies)
    assert all(type(v) in (bytes, int) or v is None for a in calls for v in a)
