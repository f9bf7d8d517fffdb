"""The ioFly-IP master driver: construction and the connect command with its
rotating address, connect and disconnect, the cycle-time time-out, the
connection refresh, identity, ISDU and process data (fake masters at
127.0.0.2 and 127.0.0.3)."""

import threading
import time

import pytest

from fakes.links import closed_in_flight
from iofly.conftest import A
from peers.scripted import HANG_LIMIT
from peers.iofly_udp import reply
from velmora.base import Brandolt


@pytest.fixture
def base(udp):
    return udp.base()


@pytest.fixture
def master(udp, base):
    m = base.getMaster(A, {"ioFly-IP": {"connectRetries": 0}}, True)
    udp.peer(A).requests.clear()
    return m


def sent(udp, address=A):
    return [r.hex(" ") for r in udp.peer(address).requests]


def timers():
    """The connection timers still running (a cancelled one is waited for)."""
    found = [t for t in threading.enumerate() if t.name == "connection timer"]
    for t in found:
        if t.finished.is_set():
            t.join(HANG_LIMIT)
    return [t for t in found if t.is_alive()]


def test_construction_without_connect_checks_and_leaves_the_master(udp, base):
    m = base.getMaster(A)
    assert sent(udp) == ["01 03 01", "20 02", "21 02", "22 02", "23 02", "24 02"]
    assert not m.connected() and timers() == []
    assert base.commonDrivers.getMasterDriver(A) is m
    assert not base.commonDrivers.checkActiveMasterDriver(A)
    assert m._masterInfo["Product Name"] == "ioFly M1"


def test_the_connect_command_reads_addresses_one_to_sixteen_in_turn(udp, master):
    for _ in range(16):
        assert master._sendConnectCmd() is True
    assert [r[2] for r in udp.peer(A).requests] == list(range(2, 17)) + [1]


def test_a_failed_connect_command_keeps_its_address_and_the_time_out(udp, base, master):
    udp.peer(A).on(1)
    rot = master._sendConnectRot
    with pytest.raises(TimeoutError):
        master._sendConnectCmd(timeout=0.01)
    assert master._sendConnectRot == rot
    assert base._udp.gettimeout() == base._udpTimeout


@pytest.mark.parametrize("octet, timeout", [
    (0x49, 2.32),       # 10 ms
    (0x80, 7.424),      # 32 ms
    (0x3F, 2.1),        # 6.3 ms: 1.46 s, shorter
    (0xFF, 2.1),        # no valid cycle time
])
def test_the_cycle_time_raises_the_time_out(udp, frontend, octet, timeout):
    base = udp.base(timeout=2.1)
    udp.a.page = udp.a.page[:2] + bytes([octet]) + udp.a.page[3:]
    m = base.getMaster(A, None, True)
    assert base._udpTimeout == pytest.approx(timeout)
    assert base._udp.gettimeout() == pytest.approx(timeout)
    raised = [l for l in frontend._logger.lines() if "Increasing timeout" in l]
    if timeout > 2.1:
        cycle = {0x49: 10.0, 0x80: 32.0}[octet]
        assert raised == ["INFO: ioFly-IP %s: Increasing timeout to %.1f s (master cycle time "
                          "%s ms)" % (A, timeout, cycle)]
    else:
        assert raised == []
    assert m.stat.masterConnectDuration.count == 1
    m.disconnect()


def test_connect_and_disconnect(udp, base, master):
    assert master.connected() and len(timers()) == 1
    with pytest.raises(Brandolt.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
        master.connect()
    assert sent(udp) == []
    master.disconnect()
    assert not master.connected() and not base.commonDrivers.checkActiveMasterDriver(A)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        master.disconnect()
    assert sent(udp) == []      # nothing is sent to disconnect
    master.connect()
    assert master.connected()


def test_a_connect_failing_after_its_registration_undoes_it(udp, base):
    m = base.getMaster(A)
    m._sendConnectRot = 5
    udp.peer(A).once(1, reply(1, b"\x01"))         # the connect command
    udp.peer(A).once(1, reply(1, status=7))        # the cycle-time read
    with pytest.raises(Brandolt.DriverException, match="Failed command 0x1: error 0x7"):
        m.connect()
    assert not m.connected() and not base.commonDrivers.checkActiveMasterDriver(A)
    assert timers() == []
    m.connect()
    assert m.connected()


@pytest.mark.parametrize("udpTimeout, idle, refreshed", [
    (2.1, 2.0, False), (2.1, 2.2, True), (5.0, 9.9, False), (5.0, 10.1, True)])
def test_an_idle_master_is_refreshed(udp, base, master, monkeypatch, udpTimeout, idle, refreshed):
    master._stopConnRefresh()
    base._udpTimeout = udpTimeout
    before = base._udp.gettimeout()
    now = time.time()
    base.lastConnTime[A] = now - idle
    monkeypatch.setattr(time, "time", lambda: now)
    master._checkRefreshConnection()
    assert [r[0] for r in udp.peer(A).requests] == ([1] if refreshed else [])
    assert base._udp.gettimeout() == (udpTimeout if refreshed else before)
    if refreshed:
        assert base.lastConnTime[A] == now


def test_a_refresh_without_answer_is_dropped(udp, base, master):
    master._stopConnRefresh()
    udp.peer(A).on(1)
    base.lastConnTime[A] = 0.0
    master._checkRefreshConnection()
    assert [r[0] for r in udp.peer(A).requests] == [1, 1, 1]


@pytest.mark.parametrize("call, frames, result", [
    (lambda m: m.read(0, 0, 2), ["01 03 02"], b"\x0a"),
    (lambda m: m.read(0, 0x12, 0), ["04 08 12 00 00 01 00 00"], b"IF-100"),
    (lambda m: m.write(0, 0x0102, 3, b"\xab\xcd", None),
     ["04 0a 02 01 03 00 00 02 ab cd"], 0),
    (lambda m: m.write(0, 0, 0, b"\x01", None), ["04 09 00 00 00 00 00 01 01"], 0),
    (lambda m: m.writeProcessData(0, b"\x01\x02\x03", None), ["06 07 00 03 01 02 03"], 0),
    (lambda m: m.setWriteProcessDataValid(0, True), ["08 03 98"], 0),
    (lambda m: m.setWriteProcessDataValid(0, False), ["08 03 99"], 0),
    (lambda m: m.readProcessData(0, None), [], None),
], ids=["page octet", "isdu read", "isdu write", "write of index 0", "pd out",
        "pd valid", "pd invalid", "pd in before any sample"])
def test_requests_and_results(udp, master, call, frames, result):
    udp.a.chunk = 16
    assert call(master) == result
    assert sent(udp) == frames


@pytest.mark.parametrize("ports", [5, None, [0, 1], "x"])
def test_the_process_data_operations_serve_the_one_port_whatever_ports_are_given(
        udp, base, master, ports):
    base._pdIn[A] = b"\x05"
    assert master.readProcessData(ports, None) == b"\x05"
    assert master.writeProcessData(ports, b"\x01", None) == 0
    assert master.transferProcessData(ports, b"\x02", None) == b"\x05"
    assert sent(udp) == ["06 05 00 01 01", "06 05 00 01 02"]


@pytest.mark.parametrize("call", [
    lambda m: m.read(1, 0x12), lambda m: m.read(-1, 0, 2), lambda m: m.read(256, 0x12),
    lambda m: m.write(1, 0x12, 0, b"x", None), lambda m: m.setWriteProcessDataValid(1, True),
])
def test_an_exchange_for_a_port_the_master_lacks_is_refused_before_anything_is_sent(
        udp, master, call):
    with pytest.raises(IndexError, match=r"^port -?\d+ out of range \(ports 0 to 0\)$"):
        call(master)
    assert sent(udp) == []


def test_the_isdu_write_counts_in_the_ports_statistics(udp, master):
    stat = master._getStat(0)
    before = stat.sendReceiveDuration.count
    master.write(0, 0x0102, 3, b"\xab\xcd", None)
    assert stat.sendReceiveDuration.count == before + 1
    assert master.read(0, 0x0102, 3) == b"\xab\xcd"


@pytest.mark.parametrize("chunk, requests", [(1, 16), (16, 1), (5, 4)])
def test_the_whole_page_takes_as_many_reads_as_it_needs(udp, master, chunk, requests):
    udp.a.chunk = chunk
    assert master.read(0, 0) == udp.a.page
    assert [r[2] for r in udp.peer(A).requests] == list(range(0, 16, chunk))[:requests]


def test_a_page_read_that_gets_no_data_gives_up(udp, master):
    udp.peer(A).on(1, reply(1))
    with pytest.raises(Brandolt.DriverException, match="no Direct Parameter data at address 0"):
        master.read(0, 0)
    assert len(udp.peer(A).requests) == 3


def test_transfer_gives_the_process_data_kept_before_the_write(udp, base, master):
    base._pdIn[A] = b"\x05"
    assert master.transferProcessData(0, b"\x07", None) == b"\x05"
    assert udp.a.pdOut == [b"\x07"]


def test_the_master_record_after_the_given_tries(udp, base, master):
    udp.peer(A).on("discovery")
    base._udpTimeout = 0.2          # the master falls silent: a short time-out
    base.setUdpTimeout(None)
    with pytest.raises(Brandolt.DriverException) as e:
        master.getIoddMasterBridge()
    assert str(e.value).endswith("increase connectRetries parameter (actual: 1)")
    # one discovery: its three sendings (the connection refresh of the
    # connected master may send its command meanwhile, as a loaded machine
    # lets its idle limit pass)
    assert udp.peer(A).settle()
    assert [c for c in udp.peer(A).commands() if c != 1] == ["discovery"] * 3


def test_a_close_under_an_isdu_read_in_flight_lets_it_end_with_its_answer(udp, base, master):
    """The base driver's close waits for the exchange that holds the link
    lock before it closes the socket under it: the exchange goes on with the
    socket it took, even where the close took it out of ``_udp`` between the
    request and its receive (the receive does not meet "UDP socket
    closed")."""
    udp.peer(A).once(4, reply(4, b"IF-100", echo=bytes([0x12, 0, 0, 0])))
    assert closed_in_flight(base, "_rcv", lambda: master.read(0, 0x12, 0),
                            master) == b"IF-100"
    assert base._udp is None and not base._active
    assert udp.peer(A).commands() == [4]
