"""HttpBaseDriver: requests to a real HTTP server on loopback: the request
mode, the headers, which answers are accepted, the connection-error flag of
a master, the per-master lock, and the pool."""

import gzip
import threading
import time
from types import SimpleNamespace

import pytest
import urllib3
from urllib3 import exceptions as u3

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.journal import Journal
from fakes.network import CLOSE, STALL
from fakes.threads import run_together
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT

Req = K.HttpBaseDriver.ReqMode
PATH = "/iolink/v1/gateway/identification"
AUTH = "Basic YWRtaW46cHc="


@pytest.fixture
def drv(ip_driver):
    return ip_driver


def lines(frontend):
    return list(frontend._logger.calls)


@pytest.mark.parametrize("data, req, auth, method, body, with_auth", [
    ('{"a": 1}', None, None, "POST", b'{"a": 1}', False),
    (b'{"a": 1}', None, AUTH, "POST", b'{"a": 1}', True),
    # a body makes a POST whatever the mode says
    ('{"a": 1}', Req.REQ_DELETE, AUTH, "POST", b'{"a": 1}', True),
    ('{"a": 1}', Req.REQ_GET, None, "POST", b'{"a": 1}', False),
    ("", Req.REQ_POST, AUTH, "POST", b"", True),
    (None, Req.REQ_POST, None, "POST", b"", False),
    (None, Req.REQ_DELETE, AUTH, "DELETE", b"", True),
    ("", Req.REQ_DELETE, None, "DELETE", b"", False),
    # a GET never carries the credentials
    (None, None, AUTH, "GET", b"", False),
    (None, Req.REQ_GET, AUTH, "GET", b"", False),
    (None, 1, AUTH, "POST", b"", True),  # the mode's value serves as the mode
])
def test_request_mode_and_headers(drv, peer, data, req, auth, method, body, with_auth):
    peer.answers.append((200, b'{"ok": true}'))
    assert drv._sendRcv(peer.address, PATH, data, auth=auth, timeout=2.0, req=req) == \
        '{"ok": true}'
    [(seen_method, path, headers, seen_body, _)] = peer.requests
    assert (seen_method, path, seen_body) == (method, PATH, body)
    assert headers["Content-Type"] == "application/json"
    assert headers.get("Authorization") == (AUTH if with_auth else None)


@pytest.mark.parametrize("timeout", [ANSWER_LIMIT, 0], ids=["one attempt", "pool default"])
def test_request_trace(drv, peer, frontend, timeout):
    url = peer.address + PATH
    peer.answers[:] = [(200, b"[1]"), (201, b"")]
    frontend._logger.calls.clear()
    drv._sendRcv(peer.address, PATH, '{"v": 2}', timeout=timeout)
    drv._sendRcv(peer.address, PATH, None, timeout=timeout)
    assert lines(frontend) == [
        ("debugSendRecv", "Fake-IP %s: send {\"v\": 2}" % url),
        ("debugSendRecv", "Fake-IP %s: recv [1]" % url),
        ("debugSendRecv", "Fake-IP %s: req" % url),
        ("debugSendRecv", "Fake-IP %s: recv " % url),
    ]


@pytest.mark.parametrize("status, body, expected", [
    (200, b'{"x": "\xc3\xa4"}', '{"x": "\u00e4"}'),
    (204, b"", ""),
    (202, b"plain text", "plain text"),
    # an error object of the master is the caller's to interpret
    (404, b'{"code": 5, "message": "x"}', '{"code": 5, "message": "x"}'),
    (500, b'{"code":303}', '{"code":303}'),
    (205, b"", None),
    (199, b"", None),
    (500, b"error", None),
    (400, b'{"error": "code"}', None),  # no "code" member
    (400, b' {"code": 1}', None),  # not an object from the first character
    (400, b'["code": 1]', None),
])
def test_which_answers_are_accepted(drv, peer, status, body, expected):
    peer.answers.append((status, body))
    drv.addConnected(peer.address)
    drv._hasConnErr[peer.address] = True
    if expected is None:
        with pytest.raises(Brandolt.DriverException) as exc:
            drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
        assert str(exc.value) == "Failed to read request for %s: %d" % (peer.address, status)
    else:
        assert drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT) == expected
    # any answer, accepted or not, shows the master is back
    assert drv._hasConnErr[peer.address] is False


def test_an_answer_that_is_not_utf8_is_an_error(drv, peer):
    peer.answers.append((200, b'{"x": "\xff"}'))
    with pytest.raises(UnicodeDecodeError):
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)


def silent(peer, refused_address):
    return peer.address


def refused(peer, refused_address):
    return refused_address


# Where the master is, what the handler does, the time-out of the call, and
# the error that comes out.
FAILURES = [
    (silent, STALL, 0.3, u3.ReadTimeoutError),
    (silent, STALL, 0, u3.MaxRetryError),  # the pool's 0.3 s, with retries
    (refused, None, 0.3, u3.NewConnectionError),
    (refused, None, 0, u3.MaxRetryError),
]
FAILURE_IDS = ["never answers", "never answers, pool default", "refused",
               "refused, pool default"]


@pytest.fixture
def slow_drv(frontend, driver_registry):
    """An IP base driver whose pool waits 0.3 s for an answer."""
    from fakes.base_driver import ip_base_class

    d = ip_base_class("Slow-IP")({"interfaces": "127.0.0.1"}, timeout=0.3)
    yield d
    d.close()


@pytest.mark.parametrize("where, answer, timeout, error", FAILURES, ids=FAILURE_IDS)
def test_a_master_that_does_not_answer(slow_drv, peer, refused_address, frontend, where, answer,
                                       timeout, error):
    address = where(peer, refused_address)
    peer.answers[:] = [answer] * 4
    # a stall longer than the test would wait for a request without a
    # time-out
    peer.stall_limit = 60.0
    frontend._logger.calls.clear()
    with pytest.raises(error):
        slow_drv._sendRcv(address, PATH, None, timeout=timeout)
    # each attempt (four with the retries) gave up after its time-out,
    # before the master's stall was over
    assert peer.stalls_outlasted == 0
    # not a connected master: no flag, no line
    assert address not in slow_drv._hasConnErr
    assert [c for c in lines(frontend) if c[0] == "debug"] == []


@pytest.mark.parametrize("where, answer, timeout, error", FAILURES, ids=FAILURE_IDS)
def test_connection_error_of_a_connected_master(slow_drv, peer, refused_address, frontend, where,
                                                answer, timeout, error):
    address = where(peer, refused_address)
    url = address + PATH
    slow_drv.addConnected(address)
    peer.answers[:] = [answer] * 8
    frontend._logger.calls.clear()
    for _ in range(2):
        with pytest.raises(error):
            slow_drv._sendRcv(address, PATH, None, timeout=timeout)
        assert slow_drv.hasConnectionError(address) is True
    assert [c for c in lines(frontend) if c[0] == "debug"] == \
        [("debug", "Slow-IP %s: connection error" % url)]


def test_the_next_answer_clears_the_connection_error(drv, peer, frontend):
    url = peer.address + PATH
    drv.addConnected(peer.address)
    peer.answers[:] = [STALL, (500, b"busy"), (200, b"{}")]
    frontend._logger.calls.clear()
    with pytest.raises(u3.ReadTimeoutError):
        drv._sendRcv(peer.address, PATH, None, timeout=0.3)
    with pytest.raises(Brandolt.DriverException):
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT) == "{}"
    assert [c for c in lines(frontend) if c[0] == "debug"] == [
        ("debug", "Fake-IP %s: connection error" % url),
        ("debug", "Fake-IP %s: connection back again" % url),
    ]
    assert drv._hasConnErr == {peer.address: False}


def test_other_errors_pass_without_bookkeeping(drv, peer, frontend):
    drv.addConnected(peer.address)
    peer.answers[:] = [CLOSE]
    frontend._logger.calls.clear()
    with pytest.raises(u3.ProtocolError):
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert peer.address not in drv._hasConnErr
    assert [c for c in lines(frontend) if c[0] == "debug"] == []


# The longest answer body a request takes.
CEILING = 16 * 1024 * 1024


@pytest.mark.parametrize("headers, body, size", [
    ({"Content-Length": "1000000000000"}, b"{}", "1000000000000"),
    ({"Content-Length": str(CEILING + 1)}, b"{}", str(CEILING + 1)),
    # no length: the body ends with the connection
    ({}, b"x" * (CEILING + 1), "more than %d" % CEILING),
], ids=["announced 10**12", "announced one more", "sent one more"])
def test_an_answer_too_long_fails_the_request(drv, peer, headers, body, size):
    peer.answers[:] = [(200, body, headers)] * 4 + [(200, b"{}")]
    # more failures than the pool has connections: each one is given back
    for _ in range(4):
        with pytest.raises(Brandolt.DriverException) as exc:
            drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
        assert str(exc.value) == "Answer of %s%s too long: %s octets (at most %d)" % (
            peer.address, PATH, size, CEILING)
    assert drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT) == "{}"
    assert not drv._masterThreadLocks[peer.address].locked()


@pytest.mark.parametrize("decoded, error", [
    (b'{"a": 1}', None),
    (bytes(CEILING + 1), "more than %d" % CEILING),
], ids=["small", "decodes beyond the ceiling"])
def test_a_coded_answer_is_bounded_as_decoded(drv, peer, decoded, error):
    """A gzip body announces its coded length: what it decodes to is what
    the ceiling bounds."""
    coded = gzip.compress(decoded)
    peer.answers[:] = [(200, coded, {"Content-Length": str(len(coded)),
                                     "Content-Encoding": "gzip"})] + [(200, b"{}")]
    if error is None:
        assert drv.getHttp(peer.address + PATH, None, 2.0).data == decoded
        return
    with pytest.raises(Brandolt.DriverException) as exc:
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert str(exc.value).endswith("too long: %s octets (at most %d)" % (error, CEILING))
    assert drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT) == "{}"


def test_an_answer_up_to_the_ceiling_arrives_whole(drv, peer):
    body = bytes(range(97, 123)) * (CEILING // 26) + b"z" * (CEILING % 26)
    peer.answers[:] = [(200, body, {})]
    got = drv.getHttp(peer.address + PATH, None, 2.0)
    assert (got.status, got.reason, got.data == body) == (200, "OK", True)


def test_every_answer_records_the_flag_and_the_time(drv, peer):
    before = time.time()
    drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert drv._hasConnErr == {peer.address: False}
    assert before <= drv._lastEventCheckTime[peer.address] <= time.time()


def test_without_a_front_end_no_request_is_sent(drv, peer, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    with pytest.raises(Brandolt.DriverException, match="a front end with a logger must be"):
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert peer.address in drv._lastEventCheckTime
    assert peer.requests == [] and drv._masterThreadLocks == {}


class JournalLock:
    """A lock that journals ``("enter", name)`` when taken and ``("exit",
    name)`` when given back."""

    def __init__(self, name, journal):
        self.name, self.journal = name, journal
        self._lock = threading.Lock()

    def acquire(self, blocking=True, timeout=-1):
        got = self._lock.acquire(blocking, timeout)
        if got:
            self.journal.append(("enter", self.name))
        return got

    def release(self):
        self.journal.append(("exit", self.name))
        self._lock.release()


def test_two_first_calls_for_one_master_share_one_lock(drv, peer, monkeypatch):
    journal = Journal()
    made = []
    both_in = threading.Barrier(2, timeout=HANG_LIMIT)

    def getThreadingLock():
        lock = JournalLock(len(made), journal)
        made.append(lock)
        both_in.wait()  # both calls are between the look-up and the store
        return lock

    monkeypatch.setattr(K.IoddBaseDriver, "getThreadingLock", staticmethod(getThreadingLock))
    peer.onRequest = lambda record: journal.append(("request", record[0]))
    errors = []

    def call():
        try:
            drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(2)]
    run_together(threads)
    assert errors == [] and len(made) == 2
    kept = drv._masterThreadLocks[peer.address]
    assert kept in made
    # both requests under the lock that was kept, one after the other
    assert journal == [("enter", kept.name), ("request", "GET"), ("exit", kept.name)] * 2


class HandOverLock:
    """A lock whose first release lets ``then`` run in another thread, to its
    end, before the releasing call goes on."""

    def __init__(self, then):
        self._lock = threading.Lock()
        self.then = then

    def acquire(self, blocking=True, timeout=-1):
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()
        then, self.then = self.then, None
        if then is not None:
            t = threading.Thread(target=then)
            t.start()
            t.join(HANG_LIMIT)


def test_a_failure_right_after_an_answer_stays_reported(drv, peer):
    """An answer and then a failure of the same master, the second exchange
    taking the lock the moment the first leaves it: the flag tells of the
    failure."""
    drv.addConnected(peer.address)
    peer.answers[:] = [(200, b"{}"), STALL]
    errors = []

    def failing_exchange():
        try:
            drv._sendRcv(peer.address, PATH, None, timeout=0.3)
        except u3.ReadTimeoutError as e:
            errors.append(e)

    drv._masterThreadLocks[peer.address] = HandOverLock(failing_exchange)
    assert drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT) == "{}"
    assert len(errors) == 1
    assert drv.hasConnectionError(peer.address) is True


def test_a_false_lock_entry_is_replaced(drv, peer):
    drv._masterThreadLocks[peer.address] = None
    drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert drv._masterThreadLocks[peer.address] is not None
    lock = drv._masterThreadLocks[peer.address]
    drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert drv._masterThreadLocks[peer.address] is lock and not lock.locked()


def test_the_lock_is_released_after_a_failure(drv, refused_address):
    with pytest.raises(u3.NewConnectionError):
        drv._sendRcv(refused_address, PATH, None, timeout=0.3)
    assert not drv._masterThreadLocks[refused_address].locked()


def test_get_post_delete_go_through_the_request_primitive(drv, peer):
    peer.answers[:] = [(200, b"a"), (200, b"b"), (200, b"c")]
    headers = {"X-Test": "1"}
    url = peer.address + "/p"
    got = [drv.getHttp(url, headers, 2.0), drv.postHttp(url, b"body", headers, 2.0),
           drv.deleteHttp(url, b"gone", headers)]
    assert [(r.status, r.data) for r in got] == [(200, b"a"), (200, b"b"), (200, b"c")]
    assert [(m, p, h["X-Test"], b) for (m, p, h, b, _) in peer.requests] == [
        ("GET", "/p", "1", b""), ("POST", "/p", "1", b"body"), ("DELETE", "/p", "1", b"gone")]


def test_the_pool_keeps_its_connection(drv, peer):
    for _ in range(3):
        drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    assert len({client for (*_, client) in peer.requests}) == 1


def test_the_pool_is_made_once(drv):
    pool = drv._http
    assert isinstance(pool, urllib3.PoolManager)
    assert (pool.connection_pool_kw["maxsize"], pool.connection_pool_kw["block"]) == (3, True)
    assert pool.connection_pool_kw["timeout"] == ANSWER_LIMIT
    drv.initHttp(5)
    assert drv._http is pool and pool.connection_pool_kw["maxsize"] == 3


def test_the_pool_is_looked_up_at_each_creation(drv, monkeypatch):
    made = []
    pool = SimpleNamespace(clear=lambda: None)
    monkeypatch.setattr(urllib3, "PoolManager", lambda **kw: made.append(kw) or pool)
    drv._http = None
    drv.initHttp(7)
    assert drv._http is pool and made == [{"maxsize": 7, "timeout": ANSWER_LIMIT, "block": True}]


def test_close_empties_the_pool_and_keeps_it(drv, peer, driver_registry):
    drv._sendRcv(peer.address, PATH, None, timeout=ANSWER_LIMIT)
    pool = drv._http
    drv.close()
    assert drv._http is pool and len(pool.pools) == 0
    assert not drv.isValid() and not driver_registry.checkBaseDriverActive(type(drv))


# Every way of the HTTP carrier to a master, called on a closed driver; each
# takes the value that may close the driver from its own code (``t``).
CLOSED_CALLS = {
    "initHttp": lambda drv, peer, t: drv.initHttp(t),
    "getHttp": lambda drv, peer, t: drv.getHttp(peer.address + PATH, None, t),
    "postHttp": lambda drv, peer, t: drv.postHttp(peer.address + PATH, b"{}", None, t),
    "deleteHttp": lambda drv, peer, t: drv.deleteHttp(peer.address + PATH, b"", None, t),
    "_reqHttp": lambda drv, peer, t: drv._reqHttp("GET", peer.address + PATH, None, None, t),
    "_sendRcv": lambda drv, peer, t: drv._sendRcv(peer.address, PATH, None, timeout=t),
}


@pytest.mark.parametrize("closed_by", ["close", "its argument"])
@pytest.mark.parametrize("call", list(CLOSED_CALLS))
def test_a_closed_driver_sends_no_request(drv, peer, call, closed_by):
    """A closed driver makes no pool and sends no request, whichever way a
    request takes: each is refused with the refusal of every call of a
    closed driver, also where the call's own argument closed the driver
    while it was converted. Neither the pool that the close emptied carries
    the request to the master, nor does initHttp make a new pool."""
    from fakes.hostile import Turning, closing

    if call == "initHttp":
        drv._http = None
    value = 3 if call == "initHttp" else 2.0
    if closed_by == "close":
        drv.close()
    else:
        value = Turning(value, closing(drv))
    with pytest.raises(Brandolt.DriverException) as e:
        CLOSED_CALLS[call](drv, peer, value)
    assert str(e.value) == "No driver registered for %s." % drv.driverName()
    assert not drv.isValid()
    assert peer.requests == []
    if call == "initHttp":
        assert drv._http is None


def test_close_without_a_pool(frontend, driver_registry):
    drv = K.HttpBaseDriver(timeout=2.5)
    assert (drv._http, drv._httpTimeout, drv._maxNumParallelDiscoveries) == (None, 2.5, 32)
    assert (drv._connected, drv._hasConnErr, drv._firstPing, drv._addresses) == \
        ([], {}, True, [])
    drv.close()
    assert drv._http is None and drv.isValid() is False


def test_a_request_before_the_pool_is_made(frontend, driver_registry, peer):
    drv = K.HttpBaseDriver()
    drv._masterThreadLocks, drv._lastEventCheckTime = {}, {}
    drv.driverName = lambda: "Bare"
    # open, as a vendor's constructor leaves it, without its pool
    drv._active = True
    with pytest.raises(Brandolt.DriverException,
                       match=r"^GET http://%s%s: no HTTP connection pool" % (peer.address, PATH)):
        drv._sendRcv(peer.address, PATH, None)
    with pytest.raises(Brandolt.DriverException, match=r"^POST http://%s/: no HTTP" % peer.address):
        drv.postHttp(peer.address + "/", b"{}", None)
    assert peer.requests == []


def test_connected_masters(drv):
    drv.addConnected("10.0.0.1")
    drv.addConnected("10.0.0.2")
    assert drv.isConnected("10.0.0.1") and not drv.isConnected("10.0.0.3")
    with pytest.raises(Brandolt.DriverException, match=r"^Internal error\. Please contact support$"):
        drv.addConnected("10.0.0.1")
    drv.removeConnected("10.0.0.1")
    with pytest.raises(Brandolt.DriverException, match=r"^Internal error\. Please contact support$"):
        drv.removeConnected("10.0.0.1")
    assert drv._connected == ["10.0.0.2"]
