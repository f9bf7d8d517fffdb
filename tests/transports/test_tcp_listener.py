"""TcpListenerBaseDriver: listener threads on loopback for masters that push
their notifications: subscribers sharing one listener, the stop byte, what
a failed bind or a failed stop leaves, and the call-back address. Every test
leaves no thread running and no socket open (``no_leaks``)."""

import re
import socket
import threading

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import TcpListenerBaseDriver

from fakes.base_driver import listener_base_class
from fakes.lifetime import until_test_end
from fakes.network import CallbackListener, deliver
from peers.scripted import HANG_LIMIT

A, B = "10.0.0.1", "10.0.0.2"

# A socket dropped without being closed is a fault, not a warning.
pytestmark = pytest.mark.filterwarnings("error::ResourceWarning",
                                        "error::pytest.PytestUnraisableExceptionWarning")


@pytest.fixture
def drv(frontend):
    return listener_base_class()()


@pytest.fixture
def net_addr():
    """(host, TCP port) of a loopback port nobody listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    addr = s.getsockname()
    s.close()
    return addr


@pytest.fixture
def listeners():
    """The listeners a test makes; any still running at its end is let go."""
    yield from until_test_end(CallbackListener, lambda listener: listener.release())


def port_is_free(net_addr):
    """Whether a new listening socket can take the address (a socket still
    listening there would refuse it)."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(net_addr)
        s.listen()
        return True
    except OSError:
        return False
    finally:
        s.close()


def where(net_addr):
    return "%s:%d" % net_addr


def test_two_subscribers_share_one_listener(no_leaks, drv, frontend, net_addr, listeners):
    listener = listeners()
    seen = []
    recorded = threading.Event()

    def body(addr, sock):
        seen.append((addr, sock.family, sock.type, sock.getsockname(),
                     sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)))
        recorded.set()
        listener(addr, sock)

    assert drv.start(A, 1, net_addr, body, dtMs=50, dtMsAdr=(A, 1)) is None
    drv.start(B, 3, net_addr, body, dtMs=20, dtMsAdr=(B, 3))
    [thread] = drv.threadList.values()
    deliver(net_addr, b"push")
    # The socket listens before the thread starts, so the push may be taken
    # into its backlog before the thread has run.
    assert recorded.wait(HANG_LIMIT)

    # one socket, bound to the address with SO_REUSEADDR, for both subscribers
    assert seen == [(net_addr, socket.AF_INET, socket.SOCK_STREAM, net_addr, 1)]
    assert drv.portList == {net_addr: [(A, 1), (B, 3)]}
    assert drv.subscribedPorts == {A: [1], B: [3]}
    assert drv.listenerDtMs == {(A, 1): 50, (B, 3): 20}

    drv.stop(A, 1, net_addr, dtMsAdr=(A, 1))
    assert thread.is_alive()
    assert drv.threadList == {net_addr: thread}
    assert drv.listenerDtMs == {(A, 1): 50, (B, 3): 20}

    drv.stop(B, 3, net_addr, dtMsAdr=(B, 3))
    assert not thread.is_alive()
    assert thread not in threading.enumerate()
    assert drv.threadList == {}
    assert drv.portList == {net_addr: []}
    assert drv.subscribedPorts == {A: [], B: []}
    assert drv.listenerDtMs == {(A, 1): 50}
    assert listener.received == [b"push"]
    # the address free again (no_leaks: neither the listener's socket nor the
    # one that stopped it is left open)
    assert port_is_free(net_addr)
    lines = [line for line in frontend._logger.calls]
    assert lines[0] == ("debug", "Push-IP starting event listener at %s" % where(net_addr))
    assert re.fullmatch(r"Push-IP: Using TCP socket \d+", lines[1][1])
    assert lines[2:] == [("debug", "Push-IP stopping event listener at %s" % where(net_addr))]


def test_listener_runs_again_after_its_stop(no_leaks, drv, net_addr, listeners):
    for _ in range(2):
        listener = listeners()
        drv.start(A, 1, net_addr, listener)
        deliver(net_addr, b"again")
        drv.stop(A, 1, net_addr)
        assert listener.received == [b"again"]
        assert drv.threadList == {}


def test_second_start_of_a_subscriber(no_leaks, drv, net_addr, listeners):
    listener = listeners()
    drv.start(A, 1, net_addr, listener)
    with pytest.raises(Brandolt.DriverException) as err:
        drv.start(A, 1, net_addr, listener, dtMs=5, dtMsAdr=(A, 1))
    assert err.value.args == ("event listener already active for 10.0.0.1 port 1: %s"
                              % where(net_addr),)
    assert (drv.portList, drv.subscribedPorts, drv.listenerDtMs) == \
        ({net_addr: [(A, 1)]}, {A: [1]}, {})

    # a socket shared by several kinds of listener takes it twice
    drv.start(A, 1, net_addr, listener, shared=True)
    assert drv.portList == {net_addr: [(A, 1), (A, 1)]}
    assert len(drv.threadList) == 1
    drv.stop(A, 1, net_addr)
    drv.stop(A, 1, net_addr)
    assert drv.threadList == {}


@pytest.mark.parametrize("address, port, started, text", [
    (A, 1, False, "event listener not started: %s"),
    ("10.0.0.9", 2, True, "event listener not active for 10.0.0.9 port 2: %s"),
])
def test_stop_of_what_is_not_running(no_leaks, drv, net_addr, listeners, address, port, started,
                                     text):
    if started:
        drv.start(A, 1, net_addr, listeners())
    before = (dict(drv.threadList), {k: list(v) for k, v in drv.portList.items()})
    with pytest.raises(Brandolt.DriverException) as err:
        drv.stop(address, port, net_addr)
    assert err.value.args == (text % where(net_addr),)
    assert (drv.threadList, drv.portList) == before
    if started:
        drv.stop(A, 1, net_addr)


def test_listener_shared_by_kinds_runs_while_any_kind_subscribes(no_leaks, drv, net_addr,
                                                                 listeners):
    listener = listeners()
    events, data = {}, {}
    drv.start(A, 1, net_addr, listener, portList=events, shared=True)
    drv.start(A, 1, net_addr, listener, portList=data, shared=True)
    [thread] = drv.threadList.values()

    drv.stop(A, 1, net_addr, portList=events, shared=[{}, events, data])
    assert thread.is_alive() and events == {net_addr: []}

    drv.stop(A, 1, net_addr, portList=data, shared=[{}, events, data])
    assert not thread.is_alive()
    assert drv.threadList == {}


def test_stop_with_port_missing_from_subscribed_ports_still_stops(no_leaks, drv, net_addr,
                                                                  listeners):
    drv.start(A, 1, net_addr, listeners())
    drv.subscribedPorts.clear()
    drv.stop(A, 1, net_addr)
    assert drv.threadList == {}
    assert drv.subscribedPorts == {}


def test_failed_bind_takes_the_subscription_back(no_leaks, drv, frontend, net_addr, pauses,
                                                 listeners):
    occupant = socket.socket()
    occupant.bind(net_addr)
    occupant.listen()
    listener = listeners()
    try:
        frontend._logger.calls.clear()
        assert drv.start(A, 1, net_addr, listener, dtMs=5, dtMsAdr=(A, 1)) is None
        assert pauses == [1.0] * 4
        assert (drv.threadList, drv.portList, drv.subscribedPorts, drv.listenerDtMs) == \
            ({}, {}, {}, {})
        assert listener.sockets == []
        level, text = frontend._logger.calls[-1]
        assert level == "error"
        assert re.fullmatch(r"Push-IP failed to start event listener at %s: \[Errno \d+\] "
                            r"Address already in use" % re.escape(where(net_addr)), text)
    finally:
        occupant.close()

    # the address free again, the next start opens the listener
    drv.start(A, 1, net_addr, listener)
    assert drv.portList == {net_addr: [(A, 1)]}
    drv.stop(A, 1, net_addr)
    assert drv.threadList == {}


def test_failed_bind_of_a_later_subscriber_keeps_the_others(no_leaks, drv, net_addr, pauses,
                                                            listeners):
    # a start whose bind fails does not take back the subscriptions before it
    occupant = socket.socket()
    occupant.bind(net_addr)
    occupant.listen()
    try:
        drv.portList[net_addr] = [(B, 2)]
        drv.start(A, 1, net_addr, listeners())
        assert drv.portList == {net_addr: [(B, 2)]}
    finally:
        occupant.close()


def test_stop_that_cannot_reach_the_listener(no_leaks, drv, frontend, net_addr, pauses,
                                             listeners):
    listener = listeners(deaf=True)  # closes its socket without listening
    drv.start(A, 1, net_addr, listener)
    [thread] = drv.threadList.values()
    thread.join(HANG_LIMIT)

    drv.stop(A, 1, net_addr)

    assert pauses == [1.0] * 4
    assert frontend._logger.calls[-1] == (
        "error", "Push-IP failed to stop event listener: connect to %s" % where(net_addr))
    assert drv.threadList == {net_addr: thread}


def test_listener_that_ignores_the_stop_byte(no_leaks, drv, frontend, net_addr, short_joins,
                                             listeners):
    listener = listeners(stubborn=True)
    drv.start(A, 1, net_addr, listener)
    [thread] = drv.threadList.values()

    drv.stop(A, 1, net_addr)

    assert short_joins.asked == [1.0] * 5
    assert frontend._logger.calls[-1] == (
        "error", "Push-IP failed to stop event listener: stop command to %s" % where(net_addr))
    assert drv.threadList == {net_addr: thread}
    listener.release()
    thread.join(HANG_LIMIT)
    assert b"".join(listener.received) == b";" * 5


def test_call_back_address(no_leaks):
    assert TcpListenerBaseDriver._initCallbackIp("127.0.0.1") == "127.0.0.1"
    # no route to the limited broadcast address without the broadcast option
    with pytest.raises(OSError):
        TcpListenerBaseDriver._initCallbackIp("255.255.255.255")
