"""The TMG-IP link against fake TMG masters on loopback: the exchange and its
error answers, the sorting of what arrives on the shared socket (frames of
other masters parked, events buffered, stream frames queued or stopped),
retries, time-outs and statistics."""

import queue
import select
import socket
import time

import pytest

from fakes.frontend import FakeIodd
from fakes.tmg_link import ERROR_ANSWERS, WRONG_LENGTH
from peers.scripted import HANG_LIMIT
from peers.tmg_udp import frame, hexframe, host_address
from velmora.base import Brandolt
from velmora.base import _Korvane as K

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)

INFO = "05 00 02 67 00"
# ISDU read of index 0x10 on port 1, answered by code 0x09.
READ = "08 00 02 02 01 10 00 00"
EVENT = frame(0x04, 1, "00 C0 30 00 00 21 00")  # appearing error 0x0021 of port 1


def stat_of(base, address, port=-1):
    return base._getStat(address, port)


def test_exchange_round_trip(base, masters):
    a = masters(A)
    a.on(0x67, frame(0x67, 0, "31 30 34 00 00 00 03 78 00 01 02 32 31 30 00"))
    stat = stat_of(base, A)
    payload, code, port = base._processTMG(A, INFO, stat)
    assert (payload, code, port) == (hexframe("31 30 34 00 00 00 03 78 00 01 02 32 31 30 00"),
                                      0x67, 0)
    assert a.requests == [hexframe(INFO)]
    assert stat.sendReceiveDuration.count == 1 and stat.sendRepeats.max == 0
    assert stat.receiveDuration.count == 1
    assert base.hasConnectionError(A) is False


@pytest.mark.parametrize("answer, error, text", ERROR_ANSWERS + [WRONG_LENGTH])
def test_error_answers(base, masters, answer, error, text):
    masters(A).on(0x02, answer)
    with pytest.raises(error) as e:
        base._processTMG(A, READ, None, confCode=0x09)
    assert type(e.value) is error and str(e.value) == text.format(A)
    if error is Brandolt.IOLinkException:
        assert e.value.code == 0x8011


def test_error_answer_texts_of_the_caller(base, masters):
    masters(A).on(0x02, "08 00 02 0B 01 80 11 00")
    iodd = FakeIodd(errorTexts={0x8011: "Index not available"})
    with pytest.raises(Brandolt.IOLinkException, match="^Index not available$"):
        base._processTMG(A, READ, None, confCode=0x09, iodd=iodd)
    with pytest.raises(Brandolt.DriverException, match="^read failed$"):
        base._processTMG(A, READ, None, confCode=0x09, errStr="read failed")
    assert base._processTMG(A, READ, None, confCode=0x09, raiseErr=False) == (
        None, hexframe("0B 01 80 11 00"), None)


@pytest.mark.parametrize("confCode", [0x09, "09", b"\x08\x09", [0x08, 0x09], (0x09,)])
def test_expected_code_forms(base, masters, confCode):
    masters(A).on(0x02, "07 00 02 09 01 01 2A")
    assert base._processTMG(A, hexframe(READ), None, confCode=confCode, retPort=False) == (
        b"\x01\x2A", 0x09, 1)


def test_frame_of_another_master_is_parked_and_handed_over(base, masters, frontend):
    a, b = masters(A), masters(B)
    a.on(0x67, lambda request: b.send(frame(0x67, 0, "BB"), a.senders[-1]) or [0.05,
                                                                               frame(0x67, 0, "AA")])
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert base._readBuffer == {B: frame(0x67, 0, "BB")}
    # handed over without reading the socket (nothing else is waiting)
    assert base._recvTMG(B, None) == (frame(0x67, 0, "BB"), B)
    assert base._readBuffer == {}
    assert b.requests == []
    assert any("parking data from 127.0.0.3" in line for line in frontend._logger.lines())


def test_newest_frame_of_another_master_is_kept(base, masters, frontend):
    a, b = masters(A), masters(B)

    def two_from_b(request):
        b.send(frame(0x67, 0, "01"), a.senders[-1])
        b.send(frame(0x67, 0, "02"), a.senders[-1])
        return [0.05, frame(0x67, 0, "AA")]

    a.on(0x67, two_from_b)
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert base._readBuffer == {B: frame(0x67, 0, "02")}
    assert any("got second data from another address 127.0.0.3, keeping the newest: 0x0600026700"
               "02" in line for line in frontend._logger.lines())


def test_late_answer_is_dropped_before_the_next_request(base, masters):
    a, b = masters(A), masters(B)
    # B's late answer arrives while A's request runs
    a.on(0x67, lambda request: b.send(frame(0x67, 0, "01"), a.senders[-1]) or [0.05,
                                                                               frame(0x67, 0)])
    base._processTMG(A, INFO, None)
    b.on(0x67, frame(0x67, 0, "02"))
    assert base._processTMG(B, INFO, None)[0] == b"\x02"
    assert base._readBuffer == {}


def test_what_waits_before_a_request_is_sorted_and_a_late_answer_dropped(base, masters):
    a, b = masters(A), masters(B)
    driver = host_address(base)
    a.send(frame(0x67, 0, "01"), driver)  # late: its request timed out long ago
    b.send(EVENT, driver)
    b.send(frame(0x67, 0, "02"), driver)
    time.sleep(0.05)
    a.on(0x67, frame(0x67, 0, "AA"))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert len(base.events[B][1]) == 1
    assert base._readBuffer == {B: frame(0x67, 0, "02")}


def test_an_interrupted_exchange_leaves_its_answer_owed(base, masters, monkeypatch):
    """A read interrupted while it waits for its answer (Ctrl-C) still has
    that answer coming: the master sends it late, once the next read is
    sent, and the next read answers its own index, not the interrupted
    one's. A read left owed only when it timed out fails it."""
    a = masters(A)
    a.on(0x02, lambda request: [frame(0x09, 1, bytes([1, request[5]]))])
    a.hold()

    def interrupted(address, stat, readStream=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(base, "_recvTMG", interrupted, raising=False)
    with pytest.raises(KeyboardInterrupt):
        base._processTMG(A, READ, None, confCode=0x09)
    monkeypatch.delattr(base, "_recvTMG")
    # the request has reached the fake and its answer is held
    assert a.settle()
    a.answer_late()
    assert base._processTMG(A, "08 00 02 02 01 18 00 00", None, confCode=0x09)[0] == b"\x01\x18"
    assert a.late_sent.is_set()


def test_event_frame_is_buffered_and_the_exchange_goes_on(base, masters):
    a = masters(A)
    a.on(0x67, EVENT, frame(0x67, 0, "AA"))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    (event,) = base.events[A][1]
    code, etype, mode = event[:3]
    assert (code, etype, mode) == (0x21, 3, 3)
    assert list(base.eventOrder[A]) == [1]


def test_stream_frames(base, masters):
    a = masters(A)
    stream = frame(0x20, 2, "01 02")
    # no stream queue: the port is noted, the stream stopped after the exchange
    a.on(0x67, stream, frame(0x67, 0, "AA"))
    a.on(0x1E, frame(0x1E, 2))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert a.requests[-1] == hexframe("05 00 02 1E 02")
    assert base._pdUnknownStreams == {}
    # a master whose stream is read: queued whole
    q = base._pdStreamBuffer[A] = queue.Queue()
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert q.get_nowait() == stream and q.empty()
    assert a.requests[-1] == hexframe(INFO)
    # the stream reader gets it itself, whoever sent it
    a.send(stream, host_address(base))
    assert base._recvTMG(B, None, readStream=True) == (stream, A)


def test_the_masters_port_is_held_until_they_take_it(peer_port, masters):
    # A base driver made before its fake masters binds port 0 on every
    # address: the port the masters will take must not be free meanwhile.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with probe, pytest.raises(OSError):
        probe.bind(("", peer_port))
    assert (masters(A).port, masters(B).port) == (peer_port, peer_port)


def test_receive_for_any_master(base, masters):
    a, b = masters(A), masters(B)
    b.send(EVENT, host_address(base))
    a.send(frame(0x67, 0), host_address(base))
    assert base._recvTMG(None, None) == (frame(0x67, 0), A)
    assert len(base.events[B][1]) == 1


def test_silent_master_times_out(make_base, masters, frontend):
    base = make_base(timeout=0.05)
    a = masters(A)
    with pytest.raises(socket.timeout):
        base._processTMG(A, INFO, None)
    assert a.wait_requests(4) == [hexframe(INFO)] * 4
    timeouts = [line for line in frontend._logger.lines() if "send timeout" in line]
    assert timeouts == ["DEBUG: TMG-IP: send timeout (127.0.0.2): 0500026700"]
    assert base.hasConnectionError(A) is True


def test_answer_to_the_second_sending(make_base, masters, monkeypatch):
    base = make_base(timeout=0.05)
    a = masters(A)
    a.ignore = 1
    a.on(0x67, frame(0x67, 0, "AA"))
    receive = base._recvTMG

    def patient_after_the_first(*args):
        # The first sending's receive waits its two short time-outs; the
        # second one waits for the answer as long as a loaded machine needs.
        try:
            return receive(*args)
        finally:
            base._udp.settimeout(HANG_LIMIT)

    monkeypatch.setattr(base, "_recvTMG", patient_after_the_first)
    stat = stat_of(base, A)
    assert base._processTMG(A, INFO, stat)[0] == b"\xAA"
    assert len(a.requests) == 2
    assert stat.sendRepeats.max == 1
    # the first sending's two socket waits are in the duration
    assert stat.sendReceiveDuration.max >= 2 * 0.05 * 0.9


def waiting_on(sock, wait=0.5):
    """How many datagrams wait on sock (each next one within wait seconds)."""
    n = 0
    while select.select([sock], [], [], wait)[0]:
        sock.recvfrom(2048)
        n += 1
    return n


@pytest.mark.parametrize("data", [b"PD\x00\x01", EVENT, frame(0x20, 1, "01")],
                         ids=["other master", "events", "stream"])
def test_frames_that_keep_coming_cannot_hold_a_receive(make_base, masters, quick, data):
    """Fifty frames of another master wait; each starts the receive's socket
    waits afresh, but the receive ends _recvRetries time-outs (0.2 s) after
    its start, on the driver's clock, which moves on 0.05 s at every reading
    here: the receive gives up with most of them still waiting."""
    base = make_base(timeout=0.1)
    b = masters(B)
    for _ in range(50):
        b.send(data, host_address(base))
    assert select.select([base._udp], [], [], HANG_LIMIT)[0]
    quick.step = 0.05
    with pytest.raises(socket.timeout):
        base._recvTMG(A, None)
    quick.step = None
    assert base.hasConnectionError(A) is True
    assert waiting_on(base._udp) > 0


def test_datagram_too_short(base, masters):
    masters(A).on(0x67, "01 02 03")
    with pytest.raises(Brandolt.DriverException, match=r"^Invalid data received: b'\\x01\\x02\\x03'$"):
        base._processTMG(A, INFO, None)


def test_send_data(base, masters, frontend, monkeypatch):
    a = masters(A)
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    assert base._sendTMGdata(A, "0500026700", 0.25) is None
    assert base._sendTMGdata(A, hexframe(INFO)) is None
    assert a.wait_requests(2) == [hexframe(INFO)] * 2
    assert pauses == [0.25]
    sends = [line for line in frontend._logger.lines() if ": send " in line]
    assert sends[0] == "DEBUG: TMG-IP 127.0.0.2: send 0500026700"


def test_exchange_holds_the_link_lock(base, masters):
    a = masters(A)
    held = []
    a.on(0x67, lambda request: held.append(base._threadLock.locked()) or [frame(0x67, 0)])
    base._processTMG(A, INFO, None)
    with base._threadLock:
        base._processTMG(A, INFO, None, noLock=True)
    assert held == [True, True]
    assert not base._threadLock.locked()


class HookMaster(K.TmgIpMasterDriver):
    """The TMG-IP master's transport hooks alone: base driver and address set,
    the connection refresh counted."""

    def __init__(self, base, address):
        self.baseDrv, self.address, self.refreshes = base, address, 0
        # a connected master: its exchanges pass the gate before the link
        self._connected = True

    def _checkRefreshConnection(self):
        self.refreshes += 1


def test_master_hooks(base, masters, monkeypatch):
    a = masters(A)
    a.on(0x67, frame(0x67, 0, "AA"))
    m = HookMaster(base, A)
    waits = []
    send = base._sendTMGdata
    monkeypatch.setattr(base, "_sendTMGdata", lambda *args: waits.append(args[2]) or send(*args))
    # the port is split off whatever the caller asks
    assert m._processTMG(INFO, None, retPort=False) == (b"\xAA", 0x67, 0)
    assert (m.refreshes, waits) == (1, [0.001])
    assert m._processTMGmsg(frame(0x09, 2, "01"), 9, False) == (b"\x01", 9, 2)
    assert m._sendTMGdata(INFO) is None
    assert m._recvTMG(None) == frame(0x67, 0, "AA")
    assert a.requests == [hexframe(INFO)] * 2


@pytest.mark.parametrize("how", ["instance", "subclass", "class"])
def test_the_frame_check_stays_a_hook(base, masters, monkeypatch, how):
    """The link hands the frame it received and the code it expects to the
    base driver's frame check, and a master's check hands them to the base
    driver class's: one set on the instance, a subclass's or one rebound on
    the class is called with them instead of the package's own."""
    a = masters(A)
    answer = frame(0x67, 0, "AA")
    a.on(0x67, answer)
    own = K.TmgIpBaseDriver._processTMGmsg
    calls = []

    def check(ret, confCode, retPort):
        calls.append((bytes(ret), confCode, retPort))
        return own(ret, confCode, retPort)

    if how == "instance":
        monkeypatch.setattr(base, "_processTMGmsg", check)
    elif how == "subclass":
        monkeypatch.setattr(base, "__class__",
                            type("Sub", (type(base),), {"_processTMGmsg": staticmethod(check)}))
    else:
        monkeypatch.setattr(K.TmgIpBaseDriver, "_processTMGmsg", staticmethod(check))
    assert base._processTMG(A, INFO, None) == (b"\xAA", 0x67, 0)
    assert calls == [(answer, 0x67, True)]
    if how == "class":
        assert HookMaster(base, A)._processTMGmsg(frame(0x09, 2, "01"), 9, False) == (
            b"\x01", 9, 2)
        assert calls[1:] == [(frame(0x09, 2, "01"), 9, True)]


def test_comm_mixin_state():
    drv = K.TmgIpCommDriver()
    assert (drv.events, drv.eventOrder, drv._pdStreamBuffer, drv._pdUnknownStreams) == (
        {}, {}, {}, {})


@pytest.mark.parametrize("unasked", [hexframe("04 00 02 04"), frame(0x04, 1, "00 C0 30 00")],
                         ids=["no port octet", "raw event of four octets"])
def test_an_event_frame_too_short_costs_no_answer(base, masters, frontend, unasked):
    """The frame is logged and dropped; the answer behind it is the
    exchange's, and the next exchange is not disturbed."""
    a = masters(A)
    a.on(0x67, unasked, frame(0x67, 0, "AA"))
    assert base._processTMG(A, INFO, None)[0] == b"\xAA"
    assert not base.events.get(A)
    dropped = [line for line in frontend._logger.lines() if "dropping event frame" in line]
    assert len(dropped) == 1 and unasked.hex() in dropped[0]
    a.on(0x67, frame(0x67, 0, "BB"))
    assert base._processTMG(A, INFO, None)[0] == b"\xBB"
