"""UdpBaseDriver: the discovery of the "Toy-IP" vendor against fake masters
at 127.0.0.2 and 127.0.0.3, by broadcast on the loopback network (interface
127.0.0.1, prefix 8: broadcast 127.255.255.255) and by address; the socket's
set-up, draining, time-out and close (which waits for an exchange in flight)."""

import errno
import socket
import threading
import time

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterBridge, IoddMasterDriver

from fakes.descriptors import open_descriptors, opened_since
from fakes.threads import never_free
from peers.scripted import HANG_LIMIT, UdpPortReservation
from peers.toy_udp import BROADCAST, Chatter, ToyUdpMaster, fields

A, B = "127.0.0.2", "127.0.0.3"
TIMEOUT = 0.3  # the driver's working receive time-out in these tests


@pytest.fixture
def port():
    """The vendor's discovery port: held at both addresses until their fake
    masters are made, and free at the broadcast address."""
    reservation = UdpPortReservation([A, B], free_at=[BROADCAST])
    yield reservation.port
    reservation.close()


@pytest.fixture
def udp_master(ip_peers, port):
    """Makes a fake master at an address on the discovery port
    (``ToyUdpMaster`` arguments after the address)."""
    def make(host, **kwargs):
        return ip_peers(ToyUdpMaster, host, port, kwargs.pop("fields", fields(host)), **kwargs)
    return make


@pytest.fixture
def base(toy, port):
    return toy(udpPort=port, timeout=TIMEOUT)


def record(bridge):
    return (bridge.address, bridge.mac, bridge.vendorId, bridge.deviceId, bridge.name,
            bridge.vendor, bridge.productName, bridge.productCode, bridge.fwVersion,
            bridge.serial)


def expected(host, serial=None):
    mac, fw, vid, did, name, vendor, prod, code, sn = fields(host)
    return (host, mac, int(vid), int(did), name, vendor, prod, code, fw, serial or sn)


def stats(base, address):
    s = base._getStat(address)
    return {"all": (s.discoveryAllDuration.count, list(s.discoveryAllRepeats.hist)),
            "addr": (s.discoveryAddrDuration.count, list(s.discoveryAddrRepeats.hist))}


def lines(frontend, text):
    return [line for line in frontend._logger.lines() if text in line]


def test_broadcast_on_the_loopback_interface_finds_both_masters(base, udp_master, frontend):
    masters = [udp_master(A), udp_master(B)]
    found = base.discover()
    assert isinstance(found, list)
    assert sorted(record(b) for b in found) == [expected(A), expected(B)]
    assert all(isinstance(b, IoddMasterBridge) and b.special is None for b in found)
    # one broadcast: the network has answered, so the second attempt asks nobody
    assert [[how for how, _ in m.requests] for m in masters] == [["broadcast"], ["broadcast"]]
    assert lines(frontend, "send discovery") == [
        "DEBUG: Toy-IP 127.255.255.255: send discovery broadcast"]
    for address in (A, B):
        assert stats(base, address) == {"all": (1, [0]), "addr": (0, [])}
    assert base.calls[-1] == ("_checkAndStopStreaming", None, True)
    assert not base._threadLock.locked()


@pytest.mark.parametrize("address", [A, [A]], ids=["text", "one-entry list"])
def test_one_master_asked_by_address_gives_its_record_not_a_list(base, udp_master, address):
    asked, other = udp_master(A), udp_master(B)
    found = base.discover(address)
    assert isinstance(found, IoddMasterBridge) and record(found) == expected(A)
    assert [how for how, _ in asked.requests] == ["direct"] and other.requests == []
    assert stats(base, A) == {"all": (0, []), "addr": (1, [0])}


def test_an_address_without_a_master_gives_an_empty_list(base, frontend):
    assert base.discover("127.0.0.9") == []
    assert len(lines(frontend, "send discovery request")) == 2


def test_a_master_found_in_a_later_attempt_counts_from_the_start_of_the_discovery(
        base, udp_master):
    first, late = udp_master(A), udp_master(B, ignore=1)
    found = base.discover([A, B])
    assert [record(b) for b in found] == [expected(A), expected(B)]
    # the address that answered is not asked again
    assert len(first.requests) == 1 and len(late.requests) == 2
    assert stats(base, A) == {"all": (0, []), "addr": (1, [0])}
    assert stats(base, B) == {"all": (0, []), "addr": (1, [1])}
    # the late one waited out the first attempt's time-out
    assert base._getStat(B).discoveryAddrDuration.max >= TIMEOUT
    assert base._getStat(A).discoveryAddrDuration.max < TIMEOUT


def test_an_empty_serial_number_and_product_code(base, udp_master, frontend):
    f = fields(A)
    f[7], f[8] = "", ""
    udp_master(A, fields=f)
    found = base.discover(A)
    assert found.serial == "unknown"
    assert lines(frontend, "discover:") == [
        "DEBUG: Toy-IP discover: 127.0.0.2, Toy TM-2, fw 1.2, serial unknown"]


def test_foreign_datagrams_are_passed_over(base, udp_master):
    udp_master(A, junk=6)
    assert record(base.discover(A)) == expected(A)
    assert [c[1] for c in base.calls if c[0] == "ret"] == [b"JUNK"] * 6 + [b"TOY!" + b";".join(
        f.encode() for f in fields(A))]


def test_a_discovery_ends_while_another_sender_keeps_sending(base, udp_master):
    """A master that streams to the driver's socket all the time does not
    hold the discovery."""
    udp_master(A), udp_master(B)
    chatter = Chatter(("127.0.0.1", base._udp.getsockname()[1]))
    result = []
    worker = threading.Thread(target=lambda: result.append(base.discover()), daemon=True)
    try:
        worker.start()
        worker.join(HANG_LIMIT)
        assert not worker.is_alive()
    finally:
        chatter.close()
    assert sorted(b.address for b in result[0]) == [A, B]
    assert chatter.sent > 0


def test_addresses_that_are_not_ip_addresses(base, frontend):
    assert base.discover("localhost") == []
    assert lines(frontend, "send discovery") == []
    # without the check the name is asked; a send that fails is not repeated
    assert base.discover("no-such-host.invalid", {"addrCheck": False}) == []
    failed = lines(frontend, "send discovery failed")
    assert len(failed) == 1 and failed[0].startswith(
        "DEBUG: Toy-IP no-such-host.invalid: send discovery failed: ")


def test_a_broadcast_that_fails_is_logged_and_tried_again_next_attempt(base, frontend):
    interface = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "256.0.0.1"}
    assert base.discover([interface]) == []
    failed = lines(frontend, "broadcast failed")
    assert len(failed) == 2
    assert failed[0].startswith("DEBUG: Toy-IP 256.0.0.1: send discovery broadcast failed: ")
    assert base._udp.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 0


def test_no_attempts_send_nothing(toy, port, udp_master):
    master = udp_master(A)
    base = toy(udpPort=port, timeout=TIMEOUT, retries=0)
    assert base.discover() == [] and base.discover(A) == []
    assert master.requests == []
    assert base.calls == [("_checkAndStopStreaming", None, True)] * 2


@pytest.mark.parametrize("bad, text", [
    (("x",) * 2, "not enough values to unpack (expected 9, got 2)"),
    (("x",) * 10, "too many values to unpack (expected 9)"),
])
def test_a_wrong_answer_record_ends_the_discovery_and_releases_the_lock(
        base, udp_master, bad, text):
    udp_master(A)
    base.badRecord = bad
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        base.discover(A)
    assert not base._threadLock.locked()
    base.badRecord = None
    assert record(base.discover(A)) == expected(A)


def send_to(base, *senders):
    target = ("127.0.0.1", base._udp.getsockname()[1])
    for sender in senders:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((sender, 0))
            s.sendto(b"stale", target)


@pytest.mark.parametrize("logInfo, warnings", [
    (True, ["WARNING: Toy-IP: clear buffer 3 messages received from 127.0.0.2, 127.0.0.3"]),
    (False, []),
])
def test_clearing_the_buffer_drops_what_waits(base, frontend, logInfo, warnings):
    base.setUdpTimeout(0.05)
    send_to(base, A, B, A)
    base._clearBuffer(logInfo)
    assert lines(frontend, "WARNING") == warnings
    assert base._udp.gettimeout() == TIMEOUT
    base._clearBuffer()
    assert lines(frontend, "WARNING") == warnings


def test_the_socket_time_out(base):
    base.setUdpTimeout(0.05)
    assert base._udp.gettimeout() == 0.05
    base.setUdpTimeout()
    assert base._udp.gettimeout() == TIMEOUT and base._udpTimeout == TIMEOUT


def test_a_new_socket_replaces_the_old_one_and_a_failed_bind_keeps_it(base, frontend):
    old = base._udp
    # The socket as the driver binds it: with port reuse, which the tests'
    # drivers turn off to keep their free port (fakes.network.keep_port).
    old.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    bound = old.getsockname()[1]
    base.initUdp(bound)
    assert old.fileno() == -1 and base._udp.getsockname()[1] == bound
    assert lines(frontend, "Using UDP socket")[-1] == (
        "DEBUG: Toy-IP: Using UDP socket %d" % base._udp.fileno())
    current = base._udp
    fds = open_descriptors()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("", 0))
        with pytest.raises(OSError):
            base.initUdp(taken.getsockname()[1])
        assert base._udp is current and current.fileno() != -1
        # the failed bind's socket is closed: the taken one is all that was added
        assert {fd for fd, _ in opened_since(fds)} == {str(taken.fileno())}
    assert not base._threadLock.locked()


@pytest.mark.parametrize("maker", ["toy", "tmg_ip"])
def test_a_driver_at_a_free_local_port_shares_it_with_no_other_socket(maker, request):
    """The tests' drivers bind a free local port, with the port reuse every
    driver asks for. The system gave a port so bound to another process's
    driver asking for a free port with port reuse: the two took each other's
    answers, and a connect in a whole-suite run failed ("Failed to connect")
    after its whole time-out. Nothing else may bind the port, with port
    reuse or without."""
    port = request.getfixturevalue(maker)()._udp.getsockname()[1]
    for reuse in (True, False):
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if reuse:
                other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            with pytest.raises(OSError) as taken:
                other.bind(("", port))
            assert taken.value.errno == errno.EADDRINUSE
        finally:
            other.close()


def test_close_closes_the_socket_and_a_second_close_only_the_driver(
        no_leaks, base, driver_registry, frontend):
    sock = base._udp
    base.close()
    assert sock.fileno() == -1 and base._udp is None and not base._active
    assert not driver_registry.checkBaseDriverActive(type(base))
    base.close()
    assert len(lines(frontend, "Closing UDP socket")) == 1


def test_a_close_waits_for_the_exchange_in_flight(base, driver_registry):
    """An exchange holds the driver's lock with the socket in hand (a
    master's request, a discovery): the close takes the socket out at once,
    so that no exchange starts on it, and closes it once the exchange has
    its answer."""
    started, answer = threading.Event(), {}

    def exchange():
        with base._threadLock:
            sock = base._udp
            sock.settimeout(HANG_LIMIT)
            started.set()
            try:
                answer["got"] = sock.recvfrom(64)[0]
            except OSError as error:
                answer["got"] = error

    talker = threading.Thread(target=exchange)
    talker.start()
    assert started.wait(HANG_LIMIT), "the exchange did not start"
    sock = base._udp
    closer = threading.Thread(target=base.close)
    closer.start()
    deadline = time.monotonic() + HANG_LIMIT
    while base._udp is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert base._udp is None and sock.fileno() != -1  # taken out, still open
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.sendto(b"answer", sock.getsockname())
    talker.join(HANG_LIMIT)
    closer.join(HANG_LIMIT)
    assert not talker.is_alive(), "the exchange did not end"
    assert answer["got"] == b"answer"
    assert not closer.is_alive() and sock.fileno() == -1
    assert not driver_registry.checkBaseDriverActive(type(base))
    # a closed driver's socket is no more: the registry's refusal
    with pytest.raises(Brandolt.DriverException, match=r"^No driver registered for Toy-IP\.$"):
        base.setUdpTimeout(1.0)


def test_a_close_waits_for_the_link_lock_within_its_bound(base, monkeypatch):
    """Past IoddMasterDriver._disconnectLockTimeout the close gives up with
    the package's error and leaves the socket open to the exchange that
    holds the lock; a later close closes it."""
    monkeypatch.setattr(IoddMasterDriver, "_disconnectLockTimeout", 0.3)
    sock = base._udp
    with never_free(base) as lock:
        with pytest.raises(Brandolt.DriverException,
                           match=r"^Toy-IP: time-out waiting for the link lock$"):
            base.close()
        # its waits for the lock kept the bound, in all
        assert lock.bounds and 0 < sum(lock.bounds) <= 0.3
        assert base._udp is sock and sock.fileno() != -1
    base.close()
    assert base._udp is None and sock.fileno() == -1


def test_a_close_cut_short_in_its_wait_for_the_link_leaves_the_socket_in_place(base):
    """A Ctrl-C in the close's wait for the link ends the close with it and
    puts the socket back, as a wait that ran out does: the exchange that
    holds the link runs on with it, and a later close closes it."""
    sock = base._udp
    with never_free(base) as lock:
        lock.acquire = lambda *args, **kwargs: (_ for _ in ()).throw(KeyboardInterrupt)
        with pytest.raises(KeyboardInterrupt):
            base.close()
        assert base._udp is sock and sock.fileno() != -1
    base.close()
    assert base._udp is None and sock.fileno() == -1
