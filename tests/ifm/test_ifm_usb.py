"""The ifm USB transport against the fake ifm USB master on a
pseudo-terminal (``peers.ifm_usb``), the host's port list substituted
(``fakes.usb_vendor.port_record``): the frame, the exchange and its faults,
discovery, the master and device drivers."""

import json
import os
import threading

import pytest
import serial
import serial.tools.list_ports

from fakes.clock import FakeClock, QuickTime
from fakes.frontend import FakeIodd
from fakes.lifetime import close, disconnect, until_test_end
from fakes.links import arrived, quiet_reads, read_wait
from fakes.usb_vendor import port_record
from peers.ifm_usb import IfmUsbMaster, frame
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

pytestmark = pytest.mark.skipif(not hasattr(os, "openpty"), reason="pseudo-terminals needed")

# reads of the serial line wait for the fake's reply as long as a loaded
# machine may take
OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}
SERIAL = "/deviceinfo/serialnumber/getdata"
PRODUCT = "/deviceinfo/productcode/getdata"
VENDOR = b"ifm electronic"


@pytest.fixture
def usb_setting(frontend, driver_registry, monkeypatch):
    from fakes.base_driver import DRIVERS

    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat",
                        Brandolt.Statistics([K.IfmUsbSerialBaseDriver] + DRIVERS))
    quick = QuickTime()
    monkeypatch.setattr(KB, "time", quick)
    monkeypatch.setattr(K, "time", quick)
    return frontend


@pytest.fixture
def peers():
    yield from until_test_end(lambda **s: IfmUsbMaster(**s), close)


@pytest.fixture
def usb_base(usb_setting):
    base = K.IfmUsbSerialBaseDriver()
    yield base
    if base._active:
        base.close()


@pytest.fixture
def usb_master(usb_base, peers, monkeypatch):
    """``usb_master(connect=True, **settings)``: the master driver of a new
    fake, listed as the only serial port (0x2630:0x1060); ``.peer``."""
    made = []

    def make(connect=True, **settings):
        peer = peers(**settings)
        peer.core.isdu[(1, 16, 0)] = VENDOR
        monkeypatch.setattr(serial.tools.list_ports, "comports",
                            lambda include_links=False: [
                                port_record(peer.path, vid=0x2630, pid=0x1060)])
        m = usb_base.getMaster(peer.path, dict(OPTIONS), connect)
        m.peer = peer
        made.append(m)
        assert peer.settle()
        return m

    yield make
    for m in made:
        disconnect(m)


class Reads:
    """The master's line reads: the sizes asked; ``empty`` reads answer
    nothing first."""

    def __init__(self, handle, monkeypatch, empty=0, always_empty=False):
        self.sizes = []
        real = handle.read
        left = [empty]

        def read(size=1):
            self.sizes.append(size)
            if always_empty or left[0] > 0:
                left[0] -= 1
                return b""
            return real(size)

        monkeypatch.setattr(handle, "read", read)


def answer_of(doc):
    return json.dumps(doc).encode()


# ---------------------------------------------------------------------------
# The frame.
# ---------------------------------------------------------------------------
def test_the_frame_of_the_engine():
    framed, cut = K._ifmUsbFrames([b"x" * 100, b""], [frame(b"y" * 100), frame(b""),
                                                        frame(b"z" * 5)[:-1]])
    assert framed == [b"\x01\x011000000064" + b"x" * 100, b"\x01\x011000000000"]
    assert cut == [b"y" * 100, b"", None]


@pytest.mark.parametrize("pieces", [1, 3], ids=["at once", "in pieces"])
def test_an_answer_is_read_exactly_by_its_length(usb_master, monkeypatch, pieces):
    m = usb_master()
    payload = answer_of({"cid": 7317, "code": 200, "data": {"value": "x" * 51}})
    assert len(payload) == 100
    whole = frame(payload)
    step = -(-len(whole) // pieces)
    replies = []
    for i in range(0, len(whole), step):
        replies += [whole[i:i + step], 0.02]
    m.peer.on(SERIAL, *replies)
    reads = Reads(m.handle, monkeypatch)
    assert m._sendRcv(m.address, '{"code":"request","cid":7317,"adr":"%s"}' % SERIAL, None) \
        == payload
    assert reads.sizes[0] == 12 and sum(reads.sizes) >= 112
    assert m.peer.requests[-1] == b'{"code":"request","cid":7317,"adr":"%s"}' % SERIAL.encode()


# ---------------------------------------------------------------------------
# Faults on the line.
# ---------------------------------------------------------------------------
def tlg():
    return '{"code":"request","cid":7317,"adr":"%s"}' % SERIAL


def test_an_invalid_header(usb_master):
    m = usb_master()
    m.peer.once(SERIAL, b"\x02\x011000000064" + b"x" * 100)
    with pytest.raises(Brandolt.DriverException) as e:
        m._sendRcv(m.address, tlg(), None)
    assert str(e.value) == "Invalid header received: 02.01.31.30.30.30.30.30.30.30.36.34"
    assert m._sendRcv(m.address, tlg(), None).startswith(b"{")


def test_an_empty_read_before_the_answer_is_a_repeat(usb_master, monkeypatch):
    m = usb_master()
    stat = m._getStat(9)
    Reads(m.handle, monkeypatch, empty=1)
    m._sendRcv(m.address, tlg(), stat)
    assert (stat.receiveRepeats.count, stat.receiveRepeats.max) == (1, 1)


def test_three_empty_reads_time_out_and_record_nothing(usb_master, monkeypatch):
    m = usb_master()
    stat = m._getStat(9)
    reads = Reads(m.handle, monkeypatch, always_empty=True)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        m._sendRcv(m.address, tlg(), stat)
    assert len(reads.sizes) == 3
    assert (stat.receiveRepeats.count, stat.receiveDuration.count) == (0, 0)


def test_after_an_answer_cut_short_the_next_exchange_gets_its_own(usb_master):
    m = usb_master()
    whole = frame(answer_of({"cid": 7317, "code": 200, "data": {"value": "LATE" * 20}}))
    m.peer.once(SERIAL, whole[:40])
    m.refreshOptions({"timeout": 0.3})   # the fake then stays silent
    with pytest.raises(Brandolt.DriverException, match="not enough data received"):
        m._sendRcv(m.address, tlg(), None)
    m.refreshOptions({"timeout": ANSWER_LIMIT})
    m.peer.write(whole[40:])  # the rest comes late
    arrived(m, len(whole) - 40)
    assert b"LATE" not in m._sendRcv(m.address, tlg(), None)
    assert m._getTlgValue(SERIAL, None) == m.peer.core.values["/deviceinfo/serialnumber"]


LOST, LATE = "lost", "late"


@pytest.mark.parametrize("way", ["connect", "reconnect", "read"])
@pytest.mark.parametrize("layout, answers", [
    ("real", [LOST]),
    ("plain", [LOST]),
    ("plain", [LATE]),
    ("plain", [LOST, LATE]),
    ("plain", [LOST, LOST]),
], ids=["real-lost", "plain-lost", "plain-late", "plain-lost-late", "plain-lost-lost"])
def test_a_master_out_of_step_answers_each_request_its_own(usb_master, monkeypatch, layout,
                                                           answers, way):
    """Reads the master gave up on stay owed, across a disconnect and
    connect or a reconnect too (the line opened again on the same device
    carries what the master still sends); their answers are lost (never
    sent) or come late, right before the answer to the next request (the
    connect's, the reconnect's, or a read's whose own answer may be
    mistaken for theirs, which sends a barrier first). Where the answers
    name their data point, none passes for another's. Where they name none
    (the "plain" form), the answers are counted, as the master answers in
    order: the last of them is the request's own once as many came as were
    asked, or once the line goes quiet after fewer (the owed ones were
    lost). So the master is back in step at once: the connect reads its own
    values, each read after it its own, and no late answer is taken for a
    later request's."""
    m = usb_master(layout=layout)
    info = dict(m._masterInfo)
    values = m.peer.core.values
    for answer in answers:
        if answer == LOST:
            m.peer.ignore = 1
        else:
            m.peer.hold()
        read_wait(m, 0.3)   # the fake stays silent, or holds its answer back
        with pytest.raises(serial.SerialTimeoutException):
            m._getTlgValue(SERIAL, None)
    read_wait(m, ANSWER_LIMIT)
    quiet_reads(monkeypatch, m.peer)
    if way == "connect":
        m.disconnect()
    asked = len(m.peer.asked)
    m.peer.answer_late()   # what is held goes out before the next request's answer
    if way == "connect":
        m.connect()
        assert dict(m._masterInfo) == info
    elif way == "reconnect":
        m.reconnect()
        assert m.connected() and not m.hasConnectionError()
    # the same data point in another request than the reads given up on
    other = m._sendRcv(m.address, '{"code":"request","cid":4,"adr":"%s"}' % SERIAL, None)
    assert len(m.peer.asked) > asked and len(m.peer.lost) == answers.count(LOST)
    assert json.loads(other)["data"]["value"] == values["/deviceinfo/serialnumber"]
    assert m._getTlgValue(PRODUCT, None) == values["/deviceinfo/productcode"]
    assert m._getTlgValue(SERIAL, None) == values["/deviceinfo/serialnumber"]


@pytest.mark.parametrize("adr, dropped", [
    ("/deviceinfo/productcode/getdata", True),   # another data point
    ("deviceinfo/vendor/getdata", True),
    ("deviceinfo/serialnumber/getdata", False),  # the same, without its leading "/"
    ("/deviceinfo/serialnumber", False),         # the same, without its service
    (None, False),                               # an answer that names none
])
def test_an_answer_naming_another_data_point_is_dropped(usb_master, frontend, adr, dropped):
    m = usb_master()
    other = {"cid": 7317, "data": {"value": "OTHER"}, "code": 200}
    if adr is not None:
        other["adr"] = adr
    m.peer.once(SERIAL, other, *m.peer.unscripted)
    value = m._getTlgValue(SERIAL, None)
    assert value == ("OTHER" if not dropped else m.peer.core.values["/deviceinfo/serialnumber"])
    assert any("ifm-USB %s: dropping unasked frame" % m.address in line
               for line in frontend._logger.lines()) is dropped
    # what was not taken was dropped before the next request
    assert m._getTlgValue(SERIAL, None) == m.peer.core.values["/deviceinfo/serialnumber"]


def test_a_failed_write_marks_the_connection(usb_master, monkeypatch):
    m = usb_master()

    def broken(data):
        raise serial.SerialException("gone")

    monkeypatch.setattr(m.handle, "write", broken)
    with pytest.raises(serial.SerialException):
        m._sendRcv(m.address, tlg(), None)
    assert m.hasConnectionError()


# ---------------------------------------------------------------------------
# Base driver, master and device.
# ---------------------------------------------------------------------------
def test_discover_finds_only_the_usb_master(usb_base, peers, monkeypatch):
    peer = peers()
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda include_links=False: [
        port_record("/dev/ttyOTHER", vid=0x2630, pid=0x1234),
        port_record(peer.path, vid=0x2630, pid=0x1060)])
    found = usb_base.discover()
    assert [r.address for r in found] == [peer.path]


def test_master_and_device(usb_master, driver_registry):
    m = usb_master()
    assert m.connected() and m.numPorts == 4
    d = K.IfmUsbSerial(m, 0, FakeIodd())
    d.connect()
    assert d.read(16) == VENDOR
    with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
        d.setWriteProcessDataValid(True)
    with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
        m.baseDrv.discoveryBlink(m.address)
    with pytest.raises(Brandolt.NotSupportedError, match="Not supported by this master"):
        m.getStatusPdInvalid(0)
    assert m.getLostDeviceInfo(3) is False
    d.disconnect()


@pytest.mark.parametrize("call", ["getTimerSubscriptionInfo", "unsubscribeTimer"])
def test_timer_subscriptions_need_the_push_listener_of_the_ip_master(usb_master, call):
    m = usb_master()
    with pytest.raises(Brandolt.NotSupportedError,
                       match="^Timer subscriptions not supported by this master$"):
        getattr(m.commands, call)(1)


def test_a_second_base_driver_is_refused(usb_base):
    with pytest.raises(Brandolt.DriverException, match="^ifm-USB already active.$"):
        K.IfmUsbSerialBaseDriver()
    assert usb_base.getDriverInfo()["name"] == "ifm-USB"


def test_supervision_of_an_idle_line(usb_master, monkeypatch):
    m = usb_master()
    clock = FakeClock()
    monkeypatch.setattr(K, "time", clock)
    m._lastEventCheckTime = clock.time()
    before = len(m.peer.requests)
    clock.advance(0.5)
    m._checkMasterComm(None)
    assert m.peer.settle() and len(m.peer.requests) == before
    clock.advance(0.5)
    m._checkMasterComm(None)
    m._checkMasterComm(None)
    assert m.peer.settle()
    assert [r for r in m.peer.requests[before:]] == [
        b'{"code":"request","cid":7317,"adr":"%s"}' % SERIAL.encode()]
    m.disableEventChecking()
    clock.advance(5)
    m._checkMasterComm(None)
    assert m.peer.settle() and len(m.peer.requests) == before + 1


def test_a_transfer_goes_on_while_an_event_poll_holds_the_master_lock(usb_master):
    """A data-storage transfer holds the line for the whole transfer; an
    event poll that took the master's lock meanwhile waits for the line
    (the master's lock before the line, as every exchange takes them). The
    transfer's exchanges go on without the master's lock, and the poll gets
    the line once the transfer has ended. Where each exchange of the
    transfer waits for the master's lock the poll holds while it waits for
    the line, both stand still for the locks' 60 s, then fail."""
    m = usb_master()
    got, polling = {}, threading.Event()

    def poll():
        with m._threadLock:
            polling.set()
            got["poll"] = m._sendRcvNoLock(
                m.address, '{"code":"request","cid":7317,"adr":"%s"}' % SERIAL, None)

    poller = threading.Thread(target=poll, daemon=True)
    suspend = m.disableEventChecking

    def disable():
        # called holding the line, as the transfer begins
        suspend()
        poller.start()
        assert polling.wait(HANG_LIMIT)

    m.disableEventChecking = disable
    transfer = threading.Thread(target=lambda: got.setdefault("ds", m.getDataStorage(0)),
                                daemon=True)
    transfer.start()
    transfer.join(ANSWER_LIMIT)
    poller.join(ANSWER_LIMIT)
    assert not transfer.is_alive() and not poller.is_alive()
    assert got["ds"] == (0, 0, 0, [], {}, 0) and got["poll"]


def test_event_check_counter_changes_atomically(usb_master):
    m = usb_master()

    def churn():
        for _ in range(2000):
            m.disableEventChecking()
            m.enableEventChecking()

    threads = [threading.Thread(target=churn) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert m._eventCheckDisabled == 0


def test_the_usb_classes_statics():
    import inspect

    M = K.IfmUsbSerialMasterDriver
    assert (M.getDefaultEventCheckPeriod(), M.getMinEventCheckPeriod()) == (0.25, 0.15)
    assert {inspect.signature(getattr(M, n)).parameters["wait"].default
            for n in ("_sendRcv", "_sendRcvLock", "_sendRcvNoLock")} == {0.0001}
    assert {c.driverName() for c in (M, K.IfmUsbSerialBaseDriver, K.IfmUsbSerial)} == {"ifm-USB"}
    assert (M.getBaseDriverType(), M.getDriverType(), K.IfmUsbSerial.getMasterDriverType()) == (
        K.IfmUsbSerialBaseDriver, K.IfmUsbSerial, M)

