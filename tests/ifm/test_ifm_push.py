"""The push receiver of the ifm-IP base driver (raw pushes delivered to its
listener), its registrations, event subscription with the fake master
pushing to the subscribed call-back URL, and process-data streaming by
push."""

import json
import queue
import textwrap
import threading

import pytest

from fakes.child import START_LIMIT, Running
from fakes.network import deliver, free_tcp_port
from fakes.opening import watching
from peers.ifm_http import (MISSING, PushingMaster, event_document, push_document, push_request,
                            reshaped, timer_document)
from peers.ifm_iotcore import VALUES, make_tree, point, structure
from peers.scripted import HANG_LIMIT, WAIT_LIMIT
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB

EVENT = "00C02000001850"
A = "127.0.0.1"


class Lines:
    """The log lines of the front end's logger, waited for."""

    def __init__(self, logger):
        self.logger = logger
        self.seen = threading.Condition()
        original = logger.log

        def log(*args):
            original(*args)
            with self.seen:
                self.seen.notify_all()

        logger.log = log

    def all(self):
        return self.logger.lines()

    def wait_for(self, part, count=1):
        with self.seen:
            assert self.seen.wait_for(
                lambda: len([l for l in self.all() if part in l]) >= count, HANG_LIMIT), part
        return [l for l in self.all() if part in l]


@pytest.fixture
def lines(ip_setting):
    return Lines(ip_setting._logger)


@pytest.fixture
def port_base(make_base):
    """A base driver whose push receivers listen at a free port."""
    return make_base(eventListenerPort=free_tcp_port(A))


class Stored:
    """The events the listener stores, waited for."""

    def __init__(self, base):
        self.events = queue.Queue()
        original = base._processEvent

        def store(port, ret, address, parse, *rest):
            result = original(port, ret, address, parse, *rest)
            self.events.put((port, bytes(ret), address))
            return result

        base._processEvent = store

    def next(self):
        return self.events.get(timeout=HANG_LIMIT)


@pytest.fixture
def receiver(port_base):
    """An event listener running on port_base for port 2 of master A."""
    net = (A, port_base._eventListenPort)
    port_base._startEventListener(A, 2, net)
    yield net
    thread = port_base._eventListenerThreads.get(net)
    if thread is not None and thread.is_alive():
        port_base._stopEventListener(A, 2, net)


# ---------------------------------------------------------------------------
# The reader of pushes (engine), as the listener sees them.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("chunk", [None, 7, 1], ids=["one chunk", "chunks of 7", "chunks of 1"])
def test_an_event_push_reaches_the_event_buffer(port_base, receiver, chunk):
    stored = Stored(port_base)
    deliver(receiver, push_request(event_document(2, EVENT), chunk=chunk))
    assert stored.next() == (2, bytes.fromhex(EVENT), A)
    port, event = port_base._readEventBuffer(A, 2)
    assert port == 2 and event is not None


def test_a_push_in_many_small_receives(port_base, receiver):
    """Received octet by octet (a multi-octet character split too)."""
    stored = Stored(port_base)
    doc = event_document(2, EVENT)
    doc["data"]["note"] = "m\u00e4ster \u20ac"
    request = push_request(json.dumps(doc, ensure_ascii=False).encode(), chunk=5)
    import socket
    with socket.create_connection(receiver, timeout=2) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(request)):
            conn.sendall(request[i:i + 1])
        assert stored.next() == (2, bytes.fromhex(EVENT), A)


def test_a_second_push_on_the_same_connection(port_base, receiver, lines):
    stored = Stored(port_base)
    two = push_request(event_document(2, EVENT)) + push_request(event_document(2, "00C02000005018"))
    deliver(receiver, two)
    assert [stored.next()[1].hex().upper() for _ in range(2)] == [EVENT, "00C02000005018"]
    deliver(receiver, push_request(event_document(2, EVENT)))
    stored.next()
    assert lines.wait_for("events processed")[0] == (
        "DEBUG: ifm event listener %s: 2 events processed" % A)


@pytest.mark.parametrize("doc, line", [
    (event_document(2, EVENT, cid=7318),
     "ifm event listener %s: foreign event discarded (cid 7318, adr /quenlix)" % A),
    (event_document(2, EVENT, adr="/other"),
     "ifm event listener %s: foreign event discarded (cid 7317, adr /other)" % A),
    (push_document({"/iolinkmaster/port[3]/pdin": {"code": 200, "data": "01"}}),
     "ifm received unknown event type from %s: /iolinkmaster/port[3]/pdin" % A),
    (event_document(2, EVENT, code=500), "ifm received event with error code 500 from %s" % A),
], ids=["other cid", "other path", "no event", "error code"])
def test_pushes_not_stored(port_base, receiver, lines, doc, line):
    stored = Stored(port_base)
    deliver(receiver, push_request(doc))
    assert lines.wait_for(line)
    # the listener goes on: the next push is stored
    deliver(receiver, push_request(event_document(2, EVENT)))
    assert stored.next()[1] == bytes.fromhex(EVENT)
    assert stored.events.empty()


@pytest.mark.parametrize("request_octets, line", [
    (b"POST /quenlix HTTP/1.1\r\nContent-Type: application/json\r\n"
     b"Content-Length: 2\r\n\r\n{}", "ifm failed to process event for"),
    (b"POST /quenlix HTTP/1.1\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\n{}}}\r\n0\r\n\r\n",
     "ifm event invalid chunk length: 4 (expected: 3)"),
    (b"POST /quenlix HTTP/1.1\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n1d\r\n{\"cid\":7317,\"adr\":\"/quenlix\"}\r\n"
     b"0\r\n\r\n", "ifm failed to process received event from"),
    (b"POST /quenlix HTTP/1.1\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\n{}", "ifm failed to process event for"),
], ids=["not chunked", "chunk too long", "no data", "cut short"])
def test_bad_pushes_are_logged_and_the_listener_goes_on(port_base, receiver, lines,
                                                        request_octets, line):
    stored = Stored(port_base)
    deliver(receiver, request_octets)
    assert lines.wait_for(line)
    deliver(receiver, push_request(event_document(2, EVENT)))
    assert stored.next()[1] == bytes.fromhex(EVENT)


# A listener in a child process: a push that took the process down shows
# there as a failed case, and the next case gets a new process. The child
# prints each log line ({"line": ...}) and each stored event ({"stored":
# [port, event]}) as JSON; its input closed, it closes the base driver.
LISTENER = """
    from velmora.base import Brandolt
    from velmora.base import _Korvane as K
    from fakes.frontend import FakeMain
    from fakes.logger import RecordingLogger
    from fakes.network import free_tcp_port

    class PrintingLogger(RecordingLogger):
        def log(self, level, head, msg, *args):
            print(json.dumps({"line": head + msg % args}), flush=True)

    Brandolt.CommonDriverManager.iodd = FakeMain(PrintingLogger(0))
    base = K.IfmIpBaseDriver(options={"interfaces": {"addr": "127.0.0.1", "netmask": "/8"},
                                      "eventListenerPort": free_tcp_port()})
    process_event = base._processEvent

    def store(port, ret, *rest):
        result = process_event(port, ret, *rest)
        print(json.dumps({"stored": [port, bytes(ret).hex().upper()]}), flush=True)
        return result

    base._processEvent = store
    net = ("127.0.0.1", base._eventListenPort)
    base._startEventListener("127.0.0.1", 2, net)
    print(json.dumps({"port": net[1]}), flush=True)
    sys.stdin.read()
    base.close()
"""


class ListenerProcess:
    """The child process of ``script`` (LISTENER), started anew once one has
    ended by ``running(limit, after)``. A start that fails (the child ends,
    or prints no port within ``limit`` seconds, counted from the line that
    ``after`` takes where given: ``Child.start``) fails the case that asked
    for it, naming why, and leaves no child behind: the next case starts
    another."""

    def __init__(self, script=LISTENER):
        self.script = script
        self.child = None

    def running(self, limit=START_LIMIT, after=None):
        if self.child is not None and not self.child.alive():
            self.child.close()
            self.child = None
        if self.child is None:
            child = Running(self.script, ready=lambda o: "port" in o, limit=limit, after=after)
            self.child, self.net = child, (A, child.first["port"])
        return self

    def line(self, start):
        return self.child.wait_for(lambda o: o.get("line", "").startswith(start),
                                   HANG_LIMIT)["line"]

    def stored(self):
        return self.child.wait_for(lambda o: "stored" in o, HANG_LIMIT)["stored"]

    def close(self):
        if self.child is not None:
            self.child.close()
            self.child = None


@pytest.fixture(scope="module")
def listener_process():
    p = ListenerProcess()
    yield p
    p.close()


SRCURL = ("data", "srcurl")
EVENTNO = ("data", "eventno")
POINT = "/iolinkmaster/port[3]/iolinkdevice/iolinkevent"
FAILED = "ERROR: ifm failed to process received event from %s: " % A


@pytest.mark.parametrize("path, value, error", [
    (SRCURL, "00-02-01-00-00-01", "srcurl without a path: '00-02-01-00-00-01'"),
    (SRCURL, "", "srcurl without a path: ''"),
    (SRCURL, 7, "'int' object has no attribute 'split'"),
    (SRCURL, None, "'NoneType' object has no attribute 'split'"),
    (SRCURL, MISSING, "'srcurl'"),
    (EVENTNO, "one", "invalid literal for int() with base 10: 'one'"),
    (EVENTNO, [1], "int() argument must be"),
    (("data",), "text", "string indices must be integers"),
    (("data", "payload"), [], "'list' object has no attribute 'items'"),
    (("data", "payload", POINT), "00C0", "string indices must be integers"),
    (("data", "payload", POINT, "data"), "zz", "non-hexadecimal number found in fromhex()"),
    # the interpreter's own text, which 3.14 words anew ("str or bytes-like")
    (("data", "payload", POINT, "data"), 5, "fromhex() argument must be str"),
    ((), [1, 2], "'list' object has no attribute 'get'"),
], ids=["srcurl without /", "empty srcurl", "srcurl a number", "srcurl null", "no srcurl",
        "eventno a word", "eventno a list", "data a text", "payload a list", "entry a text",
        "event not hex", "event a number", "document a list"])
def test_a_push_of_another_shape_is_logged_and_dropped(listener_process, path, value, error):
    """Sent by anyone who reaches the listener's port: logged, dropped, and
    the listener (and its process) goes on."""
    listener = listener_process.running()
    deliver(listener.net, push_request(reshaped(event_document(2, EVENT), path, value)))
    assert listener.line(FAILED).startswith(FAILED + error)
    deliver(listener.net, push_request(event_document(2, EVENT)))
    assert listener.stored() == [2, EVENT]
    assert listener.child.alive()



# Starts of the listener's child that a loaded machine or a fault gives:
# the script of LISTENER runs after one of these. ``marker`` is a file that
# the first child makes, so that only the first start is hit; that child
# says when it has come to its fault ({"faulty": true}).
SLOW_START = """
import time
time.sleep(%(seconds)s)
"""
FAILED_START = """
import os, time
if not os.path.exists(%(marker)r):
    open(%(marker)r, "w").close()
    print("the listener's start %(what)s", file=sys.stderr, flush=True)
    print(json.dumps({"faulty": True}), flush=True)
    %(how)s
"""


def test_a_slow_start_of_the_listener_is_waited_for():
    """Its import of the package takes a loaded machine many seconds: a
    start of several seconds (longer than any short wait of the tests) is
    waited for, as long as the child's start limit."""
    p = ListenerProcess(SLOW_START % {"seconds": WAIT_LIMIT + 2} + textwrap.dedent(LISTENER))
    try:
        listener = p.running()
        deliver(listener.net, push_request(event_document(2, EVENT)))
        assert listener.stored() == [2, EVENT]
    finally:
        p.close()


@pytest.mark.parametrize("what, how, limit, cause", [
    ("hangs", "time.sleep(600)", 1, "no line within 1 s; the child process ended "
                                    "(killed by SIGKILL)"),
    # the end of an interpreter takes a loaded machine seconds too
    ("fails", "sys.exit(3)", START_LIMIT, "the child process ended (exit code 3)"),
])
def test_a_failed_start_fails_its_own_case_only(tmp_path, what, how, limit, cause):
    """The case that asked for the child fails, naming why; the next case
    starts a child of its own and passes. The bound of the faulty start
    counts from the child's word that it has come to its fault: its own
    start, the machine's, is not raced against it, nor is the next child's."""
    script = FAILED_START % {"marker": str(tmp_path / "started"), "what": what, "how": how}
    p = ListenerProcess(script + textwrap.dedent(LISTENER))
    try:
        with pytest.raises(AssertionError) as failed:
            p.running(limit=limit, after=lambda o: "faulty" in o)
        assert "the child process did not start: " in str(failed.value)
        assert cause in str(failed.value)
        assert "the listener's start %s" % what in str(failed.value)
        listener = p.running()
        deliver(listener.net, push_request(event_document(2, EVENT)))
        assert listener.stored() == [2, EVENT]
    finally:
        p.close()

def test_a_silent_connection_does_not_hold_the_listener(port_base, receiver):
    import socket
    stored = Stored(port_base)
    with socket.create_connection(receiver, timeout=2):
        deliver(receiver, push_request(event_document(2, EVENT)))
        assert stored.next()[1] == bytes.fromhex(EVENT)


def test_the_stop_message_ends_the_listener(port_base, receiver, lines):
    thread = port_base._eventListenerThreads[receiver]
    deliver(receiver, b";")
    thread.join(HANG_LIMIT)
    assert not thread.is_alive()
    assert lines.wait_for("ifm stopped event listener at %s:%s" % receiver)


def test_a_stop_message_from_another_host_is_discarded(port_base, lines, monkeypatch):
    """Every peer seems to be 192.0.2.7, neither loopback nor an address of
    this host: its ";" is not taken, its pushes are."""
    import psutil
    import socket

    accept = socket.socket.accept
    net = (A, port_base._eventListenPort)
    stored = Stored(port_base)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(socket.socket, "accept",
                   lambda self: (lambda c, a: (c, ("192.0.2.7", a[1])))(*accept(self)))
        mp.setattr(psutil, "net_if_addrs", lambda: {})
        port_base._startEventListener(A, 2, net)
        deliver(net, b";")
        assert lines.wait_for("ifm event listener 192.0.2.7: stop message discarded")
        deliver(net, push_request(event_document(2, EVENT)))
        assert stored.next() == (2, bytes.fromhex(EVENT), "192.0.2.7")
    # the accept under way when the stand-in went still names 192.0.2.7
    deliver(net, push_request(event_document(2, EVENT)))
    stored.next()
    port_base._stopEventListener(A, 2, net)
    assert net not in port_base._eventListenerThreads


# ---------------------------------------------------------------------------
# Timer pushes.
# ---------------------------------------------------------------------------
def test_a_timer_push_goes_to_the_stream_queue(port_base, receiver):
    q = queue.Queue()
    port_base._pdStreamBuffer[A] = q
    deliver(receiver, push_request(timer_document(2, 81, {2: "03C9"})))
    assert q.get(timeout=HANG_LIMIT) == (2, 81, {2: b"\x03\xc9"})


def test_a_timer_push_for_a_master_without_queue(port_base, receiver, lines):
    deliver(receiver, push_request(timer_document(2, 81, {2: "03C9"})))
    assert lines.wait_for(
        "ifm ignore received stream process data for %s (timer 2): not registered" % A)


# ---------------------------------------------------------------------------
# Registrations.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ports, port, expected", [
    ({}, None, False), ({"a": []}, None, True), ({"a": [1]}, 1, True), ({"a": []}, 1, False),
    ({}, 1, False), ({"b": [1]}, 1, False),
])
def test_has_subscribed_port(ports, port, expected):
    assert K.IfmIpBaseDriver._hasSubscribedPort("a", port, ports) is expected


def test_timer_registrations_and_periods(port_base):
    b = port_base
    net = (A, b._eventListenPort)
    assert b._getTimerListenerDtMs(1, "a") == 0 and b._getSmobListenerDtMs("a") == 0
    b._startTimerListener("a", 1, ["x", "y"], 100, net)
    b._startTimerListener("a", 2, ["z"], 0, net)
    b._startTimerListener("b", 3, ["w"], 50, net)
    assert b._getTimerActiveIndexes("a") == [1] and b._getTimerActiveIndexes("b") == [3]
    assert b._hasTimerSubscribedPort("a", "x") and not b._hasTimerSubscribedPort("a", "w")
    b._startEventListener("a", 0, net)
    b._stopTimerListener("a", 1, ["x", "y"], net)
    # the listener keeps running for the others; timer 1 of a is free again
    assert net in b._eventListenerThreads
    assert b._getTimerActiveIndexes("a") == [] and b._getTimerListenerDtMs(1, "a") == 0
    with pytest.raises(Brandolt.DriverException, match="timer listener not active for a port x"):
        b._stopTimerListener("a", 1, ["x"], net)
    assert b._getSmobListenerAddrPorts(net) is None
    b._startSmobListener("a", [0], 600, net)
    b._stopSmobListener("a", [0], net)
    assert b._getSmobListenerAddrPorts(net) == []
    thread = b._eventListenerThreads[net]
    b._stopTimerListener("a", 2, ["z"], net)
    b._stopTimerListener("b", 3, ["w"], net)
    b._stopEventListener("a", 0, net)
    assert not thread.is_alive() and net not in b._eventListenerThreads


def test_close_ends_every_listener(port_base):
    net = (A, port_base._eventListenPort)
    port_base._startEventListener(A, 0, net)
    thread = port_base._eventListenerThreads[net]
    port_base.close()
    assert not thread.is_alive()


# ---------------------------------------------------------------------------
# Event subscription and streaming with the fake master pushing.
# ---------------------------------------------------------------------------
SUB = "/iolinkmaster/port[2]/iolinkdevice/iolinkevent"
QUIET = {"eventCheckPeriod": 3600}  # the event timer runs, its first call far off


@pytest.fixture
def pushing(port_base, http_masters, ip_masters):
    """(base driver, fake master that pushes, connected master driver)."""
    def make(options=QUIET, **settings):
        peer = http_masters(cls=PushingMaster, **settings)
        peer.core.isdu[(2, 16, 0)] = b"ifm electronic"
        return port_base, peer, ip_masters(port_base, peer.address, options=options)
    return make


def test_a_device_subscribes_its_events_and_they_arrive(pushing, driver_registry):
    from fakes.frontend import FakeIodd

    base, peer, m = pushing()
    stored = Stored(base)
    d = K.IfmIp(m, 1, FakeIodd())
    d.connect()
    url = "http://127.0.0.1:%d/quenlix" % base._eventListenPort
    subscribe = [t for t in peer.telegrams() if t["adr"] == SUB + "/datachanged/subscribe"]
    assert [(t["cid"], t["data"]["callback"]) for t in subscribe] == [(7317, url)]
    assert m._hasEventListener(1) and m._getEventPorts(1) == ([1], [])
    peer.push_event(1, EVENT)
    assert stored.next() == (1, bytes.fromhex(EVENT), peer.address)
    port, event, _ = m.readEvent(1)
    assert port == 1 and event is not None
    assert m.getStatusEventAvailable(1) is False
    d.disconnect()
    assert [t["adr"] for t in peer.telegrams()][-1] == SUB + "/datachanged/unsubscribe"
    assert peer.core.subscriptions == {} and base._eventListenerThreads == {}


def test_a_refused_subscription_leaves_the_port_polled(pushing, lines):
    from fakes.frontend import FakeIodd

    base, peer, m = pushing()
    peer.core.on(SUB + "/datachanged/subscribe", {"cid": 7317, "code": 403})
    d = K.IfmIp(m, 1, FakeIodd())
    d.connect()
    (line,) = lines.wait_for("Use polling instead...")
    assert line.startswith("DEBUG: ifm failed to subscribe IO-Link events at %s port 1"
                           % peer.address)
    assert not m._hasEventListener(1) and m._getEventPorts(1) == ([], [1])
    d.disconnect()


@pytest.mark.parametrize("end", ["forced disconnect", "close"])
def test_stopping_the_events_passes_over_polled_ports(pushing, driver_registry, end):
    # A filed device whose port is polled (its subscription refused) has no
    # listener to remove: ending the master's events leaves it alone.
    from fakes.frontend import FakeIodd

    base, peer, m = pushing()
    peer.core.on(SUB + "/datachanged/subscribe", {"cid": 7317, "code": 403})
    polled = K.IfmIp(m, 1, FakeIodd())
    polled.connect()
    driver_registry.addConnectedDev((m.address, 1), polled.iodd)
    assert not m._hasEventListener(1)
    if end == "close":
        base.close()
    else:
        m.disconnect(force=True)
    assert base._eventListenerThreads == {}
    assert not [t for t in peer.telegrams() if t["adr"].endswith("/unsubscribe")]


class Pushed:
    """The timer pushes the listener queues, waited for."""

    def __init__(self, base):
        self.pushes = queue.Queue()
        original = base._timerPush

        def push(*args):
            original(*args)
            self.pushes.put(args)

        base._timerPush = push

    def next(self):
        return self.pushes.get(timeout=HANG_LIMIT)


def test_streaming_by_timer_pushes(pushing):
    base, peer, m = pushing()
    pushed = Pushed(base)
    assert m.streamProcessDataStartCmd(0, 100) == (0, 100)
    assert peer.core.values["/timer[1]/interval"] == 100
    (sub,) = [v for (p, _), v in peer.core.subscriptions.items() if p == "/timer[1]/counter"]
    assert sub["datatosend"] == ["/iolinkmaster/port[1]/iolinkdevice/pdin"]
    peer.push_timer(1, 7)
    pushed.next()
    m._pdPort = 0
    count, record = m._hasData()
    assert (count, record) == (3, (1, 7, {0: bytes.fromhex(peer.core.values[
        "/iolinkmaster/port[1]/iolinkdevice/pdin"])}))
    assert m.parseStreamProcessDataCmd(record, False) == record[2][0]
    assert m._hasData() == (0, b"") and m.parseStreamProcessDataCmd(b"", False) is None
    m.streamProcessDataStopCmd()
    assert [t["adr"] for t in peer.telegrams()][-1] == "/timer[1]/counter/datachanged/unsubscribe"
    assert (base._timerListenerAdrs.get((A, base._eventListenPort)), base._timerListenerDtMs,
            base._eventListenerThreads) == ([], {}, {})


def timer_zero_tree():
    tree = make_tree()
    tree["subs"].append(structure("timer[0]", point("interval", "number"),
                                  point("counter", "number")))
    return tree


def test_streaming_at_600_ms_takes_smob_through_timer_zero(pushing):
    values = dict(VALUES, **{"/timer[0]/counter": 0, "/timer[0]/interval": 0,
                             "/iolinkmaster/port[3]/senddatatosmob": 1})
    base, peer, m = pushing(tree=timer_zero_tree(), values=values)
    before = len(peer.telegrams())
    assert m.streamProcessDataStartCmd(0, 600) == (0, 600)
    sent = [(t["adr"], t["cid"]) for t in peer.telegrams()[before:]]
    assert sent[:3] == [("/iotsetup/smob/ip/setdata", 7317), ("/iotsetup/smob/port/setdata", 7317),
                        ("/iotsetup/smob/interval/setdata", 7317)]
    assert ("/iolinkmaster/port[3]/senddatatosmob/setdata", 7317) in sent
    assert ("/timer[0]/counter/datachanged/getsubscriptioninfo", 5002) in sent
    assert sent[-1] == ("/timer[0]/counter/datachanged/subscribe", 7317)
    assert peer.core.values["/iotsetup/smob/interval"] == 600
    m._pdPort = 0
    m.streamProcessDataStopCmd()
    assert base._eventListenerThreads == {} and base._timerListenerDtMs == {}


@pytest.mark.parametrize("case", ["no timer interval", "subscription refused"])
def test_streaming_falls_back_to_timed_sampling(pushing, lines, case):
    tree = make_tree()
    if case == "no timer interval":
        tree["subs"] = [s for s in tree["subs"] if not s["identifier"].startswith("timer[")]
    base, peer, m = pushing(tree=tree)
    if case == "subscription refused":
        peer.core.on("/timer[1]/counter/datachanged/subscribe", {"cid": 7317, "code": 500})
    assert m.streamProcessDataStartCmd(0, 100) == (-1, 100)
    assert lines.wait_for("PD streaming not possible, switch to timed sampling")
    assert base._timerListenerDtMs == {} and base._eventListenerThreads == {}


def test_no_thread_is_left_after_the_stop(pushing):
    before = set(threading.enumerate())
    base, peer, m = pushing()
    m.streamProcessDataStartCmd(0, 100)
    m._pdPort = 0
    m.streamProcessDataStopCmd()
    m.disconnect()
    base.close()
    left = [t for t in threading.enumerate() if t not in before and t.is_alive()
            and "process_request_thread" not in t.name and "http" not in t.name]
    for t in left:
        t.join(HANG_LIMIT)
    assert [t.name for t in left if t.is_alive()] == []


# ---------------------------------------------------------------------------
# No push receiver (option "eventListenerPort" 0, as docs/FAKES.md opens the
# fake): events and process data are polled, nothing is subscribed.
# ---------------------------------------------------------------------------
def sent_to_port_zero(opened):
    return [what for what in opened if what[0] == "connect" and what[1][1] == 0]


@pytest.fixture
def unheard(make_base, http_masters, ip_masters):
    """``unheard(switched_on=False, **settings)``: (base driver without push
    receivers, fake master, its master driver connected with the event
    timer off); with ``switched_on`` the base driver's receivers are
    switched on only after the master was made, whose call-back port stays
    0."""
    def make(switched_on=False, **settings):
        base = make_base(eventListenerPort=0)
        peer = http_masters(**settings)
        m = ip_masters(base, peer.address)
        if switched_on:
            base.refreshOptions({"eventListenerPort": free_tcp_port(A)})
        return base, peer, m
    return make


@pytest.mark.parametrize("switched_on", [False, True],
                         ids=["receiver off", "receiver on after the master was made"])
def test_without_a_receiver_the_events_are_polled(unheard, driver_registry, lines, switched_on):
    """The device connects, a call-back is registered, then the event timer
    is started by a new period (as a settings page does): no subscription
    to port 0 of this host, no listener, the event reaches the call-back by
    polling, and the close tries no stop of a listener. A timer's start that
    subscribes the port to 127.0.0.1:0 and starts a listener there fails it:
    the event never comes, and the close tries five times to reach port 0
    and logs "ifm-IP failed to stop event listener"."""
    from fakes.frontend import FakeIodd

    base, peer, m = unheard(switched_on)
    d = K.IfmIp(m, 1, FakeIodd())
    d.connect()
    driver_registry.addConnectedDev((m.address, 1), d.iodd)
    came = queue.Queue()
    m.setEventCallback(1, lambda port, code, *rest: came.put((port, code)), d.iodd)
    m.eventCheckPeriod = 1.0
    assert not [t for t in peer.telegrams() if t["adr"].endswith("/datachanged/subscribe")]
    assert base._eventListenerThreads == {} and not m._hasEventListener(1)
    peer.core.values[SUB] = EVENT
    assert came.get(timeout=HANG_LIMIT) == (1, 0x5018)
    with watching() as opened:
        base.close()
    assert sent_to_port_zero(opened) == []
    assert [l for l in lines.all() if l.startswith("ERROR") or "listener" in l] == []


@pytest.mark.parametrize("sample_ms", [100, 600], ids=["by a timer", "by smob"])
def test_without_a_receiver_a_stream_is_sampled(unheard, lines, sample_ms):
    """A stream start sends nothing and chooses timed sampling: it
    subscribes no timer or smob pushes to port 0 and starts no listener
    there."""
    values = dict(VALUES, **{"/timer[0]/counter": 0, "/timer[0]/interval": 0})
    base, peer, m = unheard(tree=timer_zero_tree(), values=values)
    before = len(peer.telegrams())
    assert m.streamProcessDataStartCmd(0, sample_ms) == (-1, sample_ms)
    assert peer.telegrams()[before:] == []
    assert lines.wait_for("PD streaming not possible, switch to timed sampling")
    assert base._eventListenerThreads == {}


def test_a_subscription_ends_with_its_device_after_the_receiver_is_switched_off(pushing):
    """The device's disconnect ends what its connect subscribed, whatever the
    option says by then. A receiver switched off meanwhile leaves neither
    the subscription on the master nor the listener running."""
    from fakes.frontend import FakeIodd

    base, peer, m = pushing()
    d = K.IfmIp(m, 1, FakeIodd())
    d.connect()
    assert m._hasEventListener(1)
    base.refreshOptions({"eventListenerPort": 0})
    d.disconnect()
    assert [t["adr"] for t in peer.telegrams()][-1] == SUB + "/datachanged/unsubscribe"
    assert peer.core.subscriptions == {} and base._eventListenerThreads == {}


@pytest.mark.parametrize("receives, expected", [
    ([push_request(b'{"a":1}')], (1, 7, 0, 0)),
    ([push_request(b'{"a":1}') + push_request(b'{"bb":22}', chunk=3)], (2, 16, 0, 0)),
    ([push_request(b'{"a":1}')[:20], push_request(b'{"a":1}')[20:]], (1, 7, 0, 0)),
    ([b"junk\r\n" + push_request("{\"\u00e4\":1}".encode(), chunk=3)], (1, 8, 0, 0)),
    ([b";"], (0, 0, 0, 1)),
    ([b"POST / HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{}"], (0, 0, 1, 0)),
    ([push_request(b'{"a":1}').replace(b"7\r\n", b"6\r\n")], (0, 0, 1, 0)),
], ids=["one", "two on one connection", "split", "text before, multi-octet", "stop",
        "not chunked", "chunk too long"])
def test_the_push_reader(receives, expected):
    assert K._ifmPushes([receives]) == expected
