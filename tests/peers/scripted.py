"""What every fake master of this folder shares: the reply scripts, the
record of the requests, the wait for them, the unasked sending and the end;
one class per carrier (UDP datagrams, a TCP listener, a pseudo-terminal, an
HTTP server). A fake master is a subclass that says how a request is cut
from what arrives (``cut``, on the byte streams) and which script answers it
(``key``); its wire format is its own module's.

``ScriptedPeer``, the base:

- ``on(key, *replies)`` scripts the answer to every request of that key;
  ``once(key, *replies)`` the answer to the next one only (before its
  script).
  A reply is octets (bytes, or hexadecimal text), a number (a pause of that
  many seconds before the next reply; ``close`` cuts it short), a callable
  taking the request and returning a list of such replies (None: none), or
  a carrier's own signal (``CLOSE``, ``RESET``, ``STALL``). A request whose
  key has no script gets the replies of ``unscripted`` (None: no answer).
- ``ignore``: that many requests are left unanswered before any answer
  (answers lost: a datagram or frame the master never sends, a master that
  reset); ``lost`` holds those requests.
- ``answer_delay``: seconds every answer waits before it goes out (a slow
  master); ``next_answer_delay``: seconds the next answer alone waits (a
  master slowed for a moment, as a loaded machine slows a fake);
  ``before_next_answer``: a callable given the request, called before the
  next answer goes out (after ``next_answer_delay``), which may return
  replies to send first (a pause, to answer late); ``on_next_request``: a
  callable given the next request as soon as it is on record, whether it
  is answered or not (before its script is looked up); ``overlaps`` counts the requests the host sent while an answer
  was still owed to it (a carrier that can tell: the byte streams), which
  a host that holds its link for a whole exchange never sends.
- ``requests``: what each request left on record, in arrival order (the
  carrier says what: the octets, or a tuple with them);
  ``wait_requests(count)`` waits until ``count`` are on record (at most
  ``HANG_LIMIT`` seconds) and answers the list. ``asked``: every request
  as it came (the octets ``key`` takes), which a test that empties
  ``requests`` leaves; ``keys_since(start)``: the script keys of those from
  place ``start`` of ``asked`` on. ``answers``: by script key, the octets of
  the last answer given to a request of that key (a copy a test has the
  master send again unasked).
- ``send(data)`` sends octets unasked (a carrier may take a destination).
- ``misbehave(how, release)``: the next request, whatever its key, gets the
  octets of the replies it would get otherwise, sent as one piece in a way
  a faulty master sends them: ``LATE`` once the test sets ``release`` (a
  ``threading.Event``, set after the caller has given up waiting;
  ``late_sent`` is set once they are out, ``late_answer`` holds them),
  ``TWICE`` (the answer, then the
  same again: on a byte stream right behind it, over UDP as a datagram
  of its own, a duplicated datagram), ``SURPLUS`` (the answer, then
  ``SURPLUS_OCTETS``, which begin no frame of any family here), ``GONE``
  (no answer: the link is cut instead, ``CLOSE``, a master unplugged while
  the host waits).
- ``hold()``: the answers to the requests from now on are held back (a
  master busy for a while; the requests are on record as they come; not
  for HTTP, whose answer belongs to its request's connection);
  ``answer_late()`` ends the hold: the answers held go out, in their order
  and each the way its own request came, once the next request has come
  and before its own answer (a master that comes back answers what it owes
  first, while the host already waits for its next answer); ``late_sent``
  is set once they are out. ``answer_late(behind=n)``: the master stays
  one answer behind for ``n`` requests more: the answer to each of them
  goes out once the request after it has come, before that one's.
- ``close()`` ends the threads and closes what the peer holds; True when
  every thread of the peer ended.

Carriers: ``UdpPeer`` (one request a datagram, each reply its own datagram,
to the request's sender), ``TcpPeer`` (a listener, one thread a connection,
each reply written at once; both ``settle()``: wait until what was sent to
them so far is on record and answered), ``PtyPeer`` (a pseudo-terminal whose far side
the host opens as its serial port; consecutive replies go out in one write,
a pause writes what came before it), ``HttpPeer`` (an HTTP/1.1 server whose
replies are ``(status, body)``; ``http_connections()``: the descriptors of
the connections the HTTP peers hold open).

``Pusher(send, data, period)`` calls ``send(data)`` every ``period``
seconds until closed (a master that streams, or a neighbour that chatters).
"""

import _socket
import collections
import contextlib
import errno
import fcntl
import os
import select
import socket
import struct
import termios
import threading
import time
import tty
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLL = 0.02        # how often a peer's threads look whether to end
# The longest a test waits for what only a hang keeps from coming: a request
# to a fake, an event another thread sets, a thread's end, a child's line.
# Minutes, so that a loaded machine, which may hold a thread up for many
# seconds, never runs it out: a test that meets it has hung.
HANG_LIMIT = 120.0
# A short wait that a test means to run out (it shows that something does
# not come), or hands the package as a bound the package keeps.
WAIT_LIMIT = 5.0
# The time-out a test gives a driver for an answer its fake sends: one a
# loaded machine meets (the wait ends as the answer comes). A test that means
# a time-out makes its fake stay silent and gives the driver a short one.
ANSWER_LIMIT = 20.0
# How late a test makes a fake's first answer come (``next_answer_delay``)
# to show that a driver waits for it: more than a short time-out with all
# its retries, and far less than ANSWER_LIMIT.
LATE_FIRST_ANSWER = 3.0
# How long a test's discovery by broadcast collects the fake masters'
# answers: such a discovery always waits so long (it cannot know how many
# masters answer), so it is a few seconds rather than ANSWER_LIMIT; the
# answer of a fake on a loaded machine comes well within it.
DISCOVERY_WAIT = 2.0

# Signals a reply script may hold besides octets and pauses.
CLOSE = "close"    # the connection is closed without (further) answer
RESET = "reset"    # TCP: the connection is reset (RST)
STALL = "stall"    # HTTP: no answer until the peer closes, then the connection is closed
STALL_LIMIT = 10.0  # the longest a stalled request is held unless the peer says (stall_limit)

_SIGNALS = (CLOSE, RESET, STALL)

# How a faulty master answers (``ScriptedPeer.misbehave``).
LATE = "late"
TWICE = "twice"
SURPLUS = "surplus"
MISBEHAVIOURS = (LATE, TWICE, SURPLUS)
GONE = "gone"
SURPLUS_OCTETS = bytes(3)


def _unread(sock):
    """How many octets wait in ``sock`` (0 once it is closed)."""
    try:
        fd = sock.fileno()
        if fd < 0:
            return 0
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def octets(data):
    """Bytes of octets or hexadecimal text (blanks allowed)."""
    return bytes.fromhex(data) if isinstance(data, str) else bytes(data)


class ScriptedPeer:
    """The base of every fake master (see the module text)."""

    name = "peer"

    def __init__(self):
        self.requests = []
        self.asked = []
        self.ignore = 0
        self.lost = []
        self.answer_delay = self.next_answer_delay = 0
        self.before_next_answer = self.on_next_request = None
        self.overlaps = 0
        self.unscripted = None
        self._scripts = {}
        self._once = {}
        self._stop = threading.Event()
        self._arrived = threading.Condition()
        self._handling = 0
        self._threads = []
        self._misbehaving = []
        self.late_sent = threading.Event()
        self.late_answer = None
        self.answers = {}
        self._holding = False
        self._behind = 0
        self._held = []
        self._held_lock = threading.Lock()

    # -- what a fake master says ---------------------------------------------
    def key(self, request):
        """Which script answers a request."""
        return None

    def on(self, key, *replies):
        self._scripts[key] = list(replies)

    def once(self, key, *replies):
        self._once.setdefault(key, []).append(list(replies))

    def misbehave(self, how, release=None):
        assert how in MISBEHAVIOURS + (GONE,) and (how != LATE or release is not None)
        self._misbehaving.append((how, release))

    def hold(self):
        with self._held_lock:
            self._holding = True

    def answer_late(self, behind=0):
        with self._held_lock:
            self._holding = False
            self._behind = behind

    # -- the record ------------------------------------------------------------
    def wait_requests(self, count, timeout=HANG_LIMIT):
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.requests) >= count, timeout)
        return self.requests

    def keys_since(self, start):
        with self._arrived:
            asked = self.asked[start:]
        return [self.key(request) for request in asked]

    def _received(self, request, record=None):
        """Puts a request on record; answers its replies."""
        with self._arrived:
            self.requests.append(request if record is None else record)
            self.asked.append(request)
            self._arrived.notify_all()
        hook, self.on_next_request = self.on_next_request, None
        if hook is not None:
            hook(request)
        if self.ignore:
            self.ignore -= 1
            self.lost.append(request)
            return []
        key = self.key(request)
        if self._once.get(key):
            replies = self._once[key].pop(0)
        else:
            replies = self._scripts.get(key, self.unscripted) or []
        if self._misbehaving:
            return self._misbehaved(request, replies, *self._misbehaving.pop(0))
        if replies and self.before_next_answer:
            first, self.before_next_answer = self.before_next_answer, None
            replies = [first] + list(replies)
        if replies and self.next_answer_delay:
            delay, self.next_answer_delay = self.next_answer_delay, 0
            return [delay] + list(replies)
        if replies and self.answer_delay:
            return [self.answer_delay] + list(replies)
        return replies

    def _octets_of(self, request, replies):
        """The octets the replies send, callables asked now."""
        out = bytearray()
        for r in replies or ():
            if callable(r):
                out += self._octets_of(request, r(request))
            elif not isinstance(r, (int, float)) and r not in _SIGNALS:
                out += self._reply_of(r)
        return bytes(out)

    def _misbehaved(self, request, replies, how, release):
        """The replies of a faulty master (``misbehave``), as one piece."""
        if how == GONE:
            return [CLOSE]
        answer = self._octets_of(request, replies)
        if how == TWICE:
            return self._twice(answer)
        if how == SURPLUS:
            return [answer + SURPLUS_OCTETS]

        def held(_request):
            while not release.wait(POLL):
                if self._stop.is_set():
                    return []
            self.late_answer = answer
            # the pause writes the answer before the mark is set
            return [answer, 0, lambda _r: self.late_sent.set()]
        return [held]

    @staticmethod
    def _twice(answer):
        """The replies of an answer sent twice: the same octets again right
        behind it."""
        return [answer + answer]

    def _play(self, request, replies, out):
        """Hands the replies to ``out`` (``put`` an octet string or signal,
        ``flush`` before a pause and at the end); False once the playing has
        to end (the peer closes, or ``put`` says the connection is over).
        While the peer holds its answers (``hold``) they are kept instead;
        the first request after the hold plays them before its own."""
        with self._held_lock:
            if self._holding:
                held = _Held(request, replies, out)
                self._held.append(held)
            else:
                held, owed, self._held = None, self._held, []
                behind = bool(owed and self._behind)
                if behind:
                    # one answer behind: this one waits for the next request
                    self._behind -= 1
                    self._held.append(_Held(request, replies, out))
        if held is not None:
            return True
        if owed:
            for late in owed:
                try:
                    self._play_now(late.request, late.replies, late.out)
                except OSError:
                    pass  # its connection is gone: the answer reaches nobody
            self.late_sent.set()
            if behind:
                return True
        return self._play_now(request, replies, out)

    def _play_now(self, request, replies, out):
        given = bytearray()
        going = self._feed(request, replies, out, given)
        out.flush()
        if given:
            self.answers[self.key(request)] = bytes(given)
        return going

    def _feed(self, request, replies, out, given):
        """Plays the replies; the octets put go into ``given`` too."""
        for r in replies or ():
            if self._stop.is_set():
                return False
            if callable(r):
                if not self._feed(request, r(request), out, given):
                    return False
            elif isinstance(r, (int, float)):
                out.flush()
                if self._stop.wait(r):
                    return False
                # the host sent more while this answer was owed to it
                if out.more():
                    self.overlaps += 1
            else:
                reply = self._reply_of(r)
                if isinstance(reply, (bytes, bytearray)):
                    given += reply
                if out.put(reply) is False:
                    return False
        return True

    @staticmethod
    def _reply_of(r):
        return r if r in _SIGNALS else octets(r)

    # -- what arrived and is not yet on record ----------------------------------
    @contextlib.contextmanager
    def _taking(self):
        """Around the taking of what a socket of the peer holds (ready to be
        read) and its answers: ``settle`` waits for it."""
        with self._arrived:
            self._handling += 1
        try:
            yield
        finally:
            with self._arrived:
                self._handling -= 1
                self._arrived.notify_all()

    def _unsettled(self):
        """Whether something sent to the peer waits to be taken: octets in
        one of its sockets."""
        return any(_unread(sock) for sock in self._waiting())

    def _waiting(self):
        """The sockets whose octets the peer takes."""
        return []

    def settle(self, timeout=HANG_LIMIT):
        """Waits until everything sent to the peer so far is on record and
        answered: nothing waits in its sockets, and nothing taken is still
        being answered (a request the caller gave up on may arrive after
        its call has returned). False when that took longer than
        ``timeout``."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while self._handling or self._unsettled():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._arrived.wait(min(left, POLL))
        return True

    # -- threads and the end ---------------------------------------------------
    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True,
                             name="%s %s" % (self.name, len(self._threads)))
        self._threads.append(t)
        t.start()
        return t

    def _release(self):
        """Closes what the peer holds, once its threads are asked to end."""

    def close(self):
        self._stop.set()
        self._release()
        for t in list(self._threads):
            t.join(HANG_LIMIT)
        self._closed()
        return not any(t.is_alive() for t in self._threads)

    def _closed(self):
        """Closes what the threads used, once they have ended."""


class _Held:
    """An answer held back (``ScriptedPeer.hold``): the request, its replies
    and the way they go."""

    def __init__(self, request, replies, out):
        self.request, self.replies, self.out = request, replies, out


def _readable(source):
    """Whether octets wait on ``source`` (a descriptor or a socket)."""
    try:
        return bool(select.select([source], [], [], 0)[0])
    except (OSError, ValueError):
        return False


class _Out:
    """Replies sent one at a time (``put``); nothing is held back. ``more()``
    tells whether the host has sent further octets meanwhile (``source``,
    the connection; none: never)."""

    def __init__(self, put, source=None):
        self.put = put
        self._source = source

    def flush(self):
        pass

    def more(self):
        return self._source is not None and _readable(self._source)


# ---------------------------------------------------------------------------
# UDP.
# ---------------------------------------------------------------------------
# Sockets bound to a reserved port, by (host, port), until a peer takes its
# own over (UdpPeer) or the reservation ends.
_reserved = {}


class UdpPortReservation:
    """One UDP port bound at once at every one of ``hosts`` (``port``), for
    fake masters that share it at several addresses and are made later: the
    sockets are held until a ``UdpPeer`` made at (host, ``port``) takes its
    own over, so no socket bound meanwhile to port 0 (a base driver's, on
    every address) can be given that port. The port is also free at the
    addresses of ``free_at`` (a broadcast address a peer listens on with the
    address reused), which are not held. ``close()`` closes the sockets no
    peer took."""

    def __init__(self, hosts, free_at=()):
        for _ in range(50):
            first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            first.bind((hosts[0], 0))
            self.port = first.getsockname()[1]
            held = {hosts[0]: first}
            probes = []
            try:
                for host in hosts[1:]:
                    held[host] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    held[host].bind((host, self.port))
                for host in free_at:
                    probes.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                    probes[-1].bind((host, self.port))
            except OSError:
                for sock in list(held.values()) + probes:
                    sock.close()
                continue
            for sock in probes:
                sock.close()
            self._keys = [(host, self.port) for host in hosts]
            _reserved.update({(host, self.port): sock for host, sock in held.items()})
            return
        raise RuntimeError("no UDP port free at %s" % ", ".join(hosts))

    def close(self):
        for key in self._keys:
            sock = _reserved.pop(key, None)
            if sock is not None:
                sock.close()


class UdpPeer(ScriptedPeer):
    """Datagrams at (``host``, ``port``) (port 0: a free one; ``address`` is
    the pair it got, ``port`` the port; a port a ``UdpPortReservation``
    holds at the host is taken over). Each datagram is a request, kept in
    ``requests`` (its sender in ``senders``); each reply goes to the sender
    as a datagram of its own, from this socket. ``send(data, to)`` sends
    unasked to ``to``, or to the sender of the last request."""

    def __init__(self, host, port=0):
        super().__init__()
        self.host = host
        self.senders = []
        self._sock = _reserved.pop((host, port), None) if port else None
        if self._sock is None:
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._sock.bind((host, port))
        self._socks = [self._sock]
        self.address = self._sock.getsockname()
        self.port = self.address[1]
        self._start(self._serve)

    def listen(self, host, port):
        """Also takes the datagrams sent to (``host``, ``port``) (with the
        address reused, as a broadcast address is); the socket is answered."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        self._socks.append(s)
        return s

    def send(self, data, to=None):
        self._sock.sendto(octets(data), to if to is not None else self.senders[-1])

    @staticmethod
    def _twice(answer):
        # a datagram duplicated on its way: the same datagram once more
        return [answer, answer]

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self._socks, [], [], POLL)
            for s in ready:
                with self._taking():
                    try:
                        data, sender = s.recvfrom(2048)
                    except OSError:
                        return
                    self._datagram(s, data, sender)

    def _waiting(self):
        return self._socks

    def record_of(self, sock, data, sender):
        """What a datagram that came on sock leaves on record; None: it is no
        request and is passed over."""
        self.senders.append(sender)
        return data

    def _datagram(self, sock, data, sender):
        record = self.record_of(sock, data, sender)
        if record is not None:
            replies = self._received(data, record)
            self._play(data, replies, _Out(lambda r: self._sock.sendto(r, sender)))

    def _closed(self):
        for s in self._socks:
            s.close()


# ---------------------------------------------------------------------------
# TCP.
# ---------------------------------------------------------------------------
# A family whose masters listen on a fixed TCP port (a Turck master's 58554,
# an IQ2 master's 10001) is connected to that port, named in the driver. The
# test processes of a parallel run cannot all listen on it at one address,
# and a fake that did would take the connections another process's test
# makes there: a TcpPeer asked for a port listens on a free one instead and,
# while it lives, takes the connections that sockets of its own process make
# to (its host, the port asked). socket.socket.connect and connect_ex, which
# every socket of the process goes through (the drivers' and the host's
# client libraries' alike), are routed while any such peer lives, and are
# the socket module's own again once none does.
_routes = {}
_routes_lock = threading.Lock()


def _routed(address):
    if isinstance(address, tuple) and len(address) == 2:
        port = _routes.get(address)
        if port is not None:
            return (address[0], port)
    return address


def _connect(sock, address):
    return _socket.socket.connect(sock, _routed(address))


def _connect_ex(sock, address):
    return _socket.socket.connect_ex(sock, _routed(address))


def _route(asked, port):
    """Connections to ``asked`` (host, port) go to ``port`` of that host;
    an address another peer of this process holds is refused as a second
    listener on it would be."""
    with _routes_lock:
        if asked in _routes:
            raise OSError(errno.EADDRINUSE, "a fake master of this process listens at %s:%d"
                          % asked)
        if not _routes:
            socket.socket.connect = _connect
            socket.socket.connect_ex = _connect_ex
        _routes[asked] = port


def _unroute(asked):
    with _routes_lock:
        if _routes.pop(asked, None) is not None and not _routes:
            del socket.socket.connect
            del socket.socket.connect_ex


class NothingListens:
    """No master at (``host``, ``port``): the connections that sockets of
    this process make there are refused, whatever another process of the
    machine listens on (a port of ``host`` is held without listening, and
    the connections are routed to it). ``close()`` ends it."""

    def __init__(self, host, port):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((host, 0))
        self._asked = (host, port)
        try:
            _route(self._asked, self._sock.getsockname()[1])
        except OSError:
            self._sock.close()
            raise

    def close(self):
        _unroute(self._asked)
        self._sock.close()


class TcpPeer(ScriptedPeer):
    """A listener at (``host``, ``port``) (port 0: a free one; a port asked:
    a free one that the connections of this process to the port asked reach
    through the routing above; ``port`` holds the one it listens on); each
    connection is served by a thread of its own, and ``cut`` takes the
    requests from what it delivers. ``requests`` keeps ``(connection
    number, request)``; ``connections`` counts the connections accepted.
    Replies: octets (written at once), ``CLOSE``, ``RESET``. ``send(data)``
    writes unasked on the newest connection; ``hang_up()`` closes the newest
    connection from the master's side, as a master that drops an idle
    client; ``refuse()`` stops listening, so that new connections are
    refused."""

    def __init__(self, host, port=0):
        super().__init__()
        self.host = host
        self.connections = 0
        self._conns = []
        self._refusing = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(8)
        self._listener.settimeout(POLL)
        self.port = self._listener.getsockname()[1]
        self._asked = (host, port) if port else None
        if self._asked is not None:
            try:
                _route(self._asked, self.port)
            except OSError:
                self._listener.close()
                raise
        self._acceptor = self._start(self._accept)

    def cut(self, pending):
        """The next request taken from the front of ``pending`` (a
        bytearray), None while none is whole: here all that arrived."""
        request = bytes(pending)
        pending.clear()
        return request or None

    def send(self, data):
        self._conns[-1].sendall(octets(data))

    def hang_up(self):
        self._conns[-1].shutdown(socket.SHUT_RDWR)

    def refuse(self):
        self._refusing.set()
        self._acceptor.join(HANG_LIMIT)
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set() and not self._refusing.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], POLL)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            # a connection taken is a socket ``settle`` looks at before the
            # listener stops showing it
            with self._taking():
                try:
                    conn, _ = self._listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                conn.settimeout(POLL)
                self.connections += 1
                self._conns.append(conn)
            self._start(self._serve, conn, self.connections)

    def _serve(self, conn, number):
        with conn:
            pending = bytearray()
            while not self._stop.is_set():
                try:
                    ready, _, _ = select.select([conn], [], [], POLL)
                except (OSError, ValueError):
                    return
                if ready and not self._take(conn, number, pending):
                    return

    def _take(self, conn, number, pending):
        """Takes what ``conn`` holds and answers the requests it completes;
        False once the connection is over."""
        with self._taking():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                return True
            except OSError:
                return False
            if not data:
                return False
            pending += data
            while (request := self.cut(pending)) is not None:
                replies = self._received(request, (number, request))
                if not self._play(request, replies, _Out(lambda r: self._put(conn, r), conn)):
                    return False
            return True

    def _waiting(self):
        return list(self._conns)

    def _unsettled(self):
        # a connection not yet accepted may already carry a request
        if super()._unsettled():
            return True
        try:
            return bool(select.select([self._listener], [], [], 0)[0])
        except (OSError, ValueError):
            return False

    @staticmethod
    def _put(conn, reply):
        if reply == CLOSE:
            return False
        if reply == RESET:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        try:
            conn.sendall(reply)
        except OSError:
            return False
        return True

    def _release(self):
        self._listener.close()
        if self._asked is not None:
            _unroute(self._asked)
            self._asked = None


# ---------------------------------------------------------------------------
# A serial line: a pseudo-terminal.
# ---------------------------------------------------------------------------
class PtyPeer(ScriptedPeer):
    """A pseudo-terminal whose far side the host opens as its serial port
    (``path``), raw from the start (nothing the host writes is echoed or
    edited). ``cut`` takes the requests from the byte stream. Consecutive
    octet replies are written in one write, so that they arrive together; a
    pause writes what came before it. ``write(data)`` (``send``) writes
    unasked; ``settle()`` waits until everything the host has written so far
    has been read and answered (False when that took longer than
    ``timeout``); ``replug()``: the master is unplugged and plugged in again,
    on a new terminal (``path`` changes; False when the old thread did not
    end). A reply ``CLOSE`` pulls the cable: the peer's side of the terminal
    is closed there (what came before it written first), so that the host's
    line fails from then on, and the peer answers nothing more."""

    def __init__(self):
        super().__init__()
        self._attach()

    def cut(self, pending):
        """The next request taken from the front of ``pending`` (a
        bytearray), None while none is whole."""
        raise NotImplementedError

    def write(self, data):
        os.write(self._fd, octets(data))

    def send(self, data, to=None):
        self.write(data)

    def settle(self, timeout=HANG_LIMIT):
        self._idle.clear()
        return self._idle.wait(timeout)

    def replug(self):
        ended = self.close()
        self._attach()
        return ended

    def _attach(self):
        self._fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._idle = threading.Event()
        self._threads = []
        self._start(self._run)

    def _closed(self):
        # The peer's own hold of the far side goes first: once the near side
        # closes, the host's line fails, and by then the terminal is held
        # by nobody but the host.
        for fd in (self._slave, self._fd):
            if fd is not None:
                os.close(fd)
        self._fd = self._slave = None

    def _run(self):
        pending = bytearray()
        while not self._stop.is_set():
            ready, _, _ = select.select([self._fd], [], [], POLL)
            if not ready:
                self._idle.set()
                continue
            try:
                pending += os.read(self._fd, 4096)
            except OSError:
                continue
            while (request := self.cut(pending)) is not None:
                if not self._play(request, self._received(request), _Joined(self._fd)):
                    if not self._stop.is_set():
                        # CLOSE: the cable is pulled, by this thread, which
                        # alone uses the terminal
                        self._closed()
                        self._idle.set()
                    return


class _Joined:
    """Octet replies joined into one write, written at a pause and at the
    end."""

    def __init__(self, fd):
        self._fd = fd
        self._held = bytearray()

    def put(self, reply):
        if reply == CLOSE:
            self.flush()
            return False
        self._held += reply

    def flush(self):
        if self._held:
            os.write(self._fd, bytes(self._held))
            self._held.clear()

    def more(self):
        return _readable(self._fd)


# ---------------------------------------------------------------------------
# HTTP.
# ---------------------------------------------------------------------------
# The descriptors of the connections that the HTTP peers of the process hold,
# each from its accept until after its close. A count of the process's own
# descriptors leaves these out: their port does not always tell whose they
# are. The server shuts a connection down before it closes it; once the
# client has closed its side too, the socket is in TCP's CLOSE state, which
# the system's tables of sockets (/proc/net/tcp) no longer list, until the
# server's thread gets to the close.
# (Counted: a number closed by one thread may be given to another's accept
# before the first takes it off the record.)
_http_connections = collections.Counter()
_http_lock = threading.Lock()


def http_connections():
    """The descriptors of the connections the HTTP peers hold open."""
    with _http_lock:
        return {fd for fd, count in _http_connections.items() if count > 0}


class _HttpServer(ThreadingHTTPServer):
    """A threading HTTP server whose connections are on record (see
    ``http_connections``); ``peer.beforeClose``, when set, is called with a
    connection between its shutdown and its close."""

    daemon_threads = True

    def __init__(self, peer, handler):
        self.peer = peer
        super().__init__(("127.0.0.1", 0), handler)

    def get_request(self):
        conn, address = super().get_request()
        with _http_lock:
            _http_connections[conn.fileno()] += 1
        return conn, address

    def close_request(self, request):
        fd = request.fileno()
        try:
            if self.peer.beforeClose is not None:
                self.peer.beforeClose(request)
            super().close_request(request)
        finally:
            with _http_lock:
                _http_connections[fd] -= 1


class HttpPeer(ScriptedPeer):
    """An HTTP/1.1 server on 127.0.0.1, port chosen by the system, serving in
    threads of its own.

    - ``address``: "127.0.0.1:<port>", what a driver puts before the path.
    - ``requests``: ``(method, path, headers, body, client port)`` of each
      request, in arrival order (``headers`` a plain dict); a script's key
      is the path without the query.
    - ``answers``: what the next requests get, in order: ``(status, body
      bytes)``, ``STALL`` or ``CLOSE``; once it is empty, the page of the
      request's path. ``(status, body bytes, headers)`` sends those headers
      in place of the body's length, then the body, and closes the
      connection (a peer announcing a length it does not send, or sending
      a body without a length).
    - ``pages``: path (without the query) -> ``(status, body bytes)``;
      ``missing``: the answer to a path that is no page, ``(200, b"")``
      unless set otherwise.
    - ``onRequest``: called with each request's record before it is answered.
    - ``beforeClose``: called with a connection's socket when the server has
      shut it down and is about to close it.
    - ``stall_limit``: the longest a ``STALL`` holds its request (seconds,
      ``STALL_LIMIT`` unless set); ``stalls_outlasted``: how many were held
      that long (none while every caller gave up first, or the peer closed).
    """

    name = "http peer"

    def __init__(self):
        super().__init__()
        self.stall_limit = STALL_LIMIT
        self.stalls_outlasted = 0
        self.answers = []
        self.pages = {}
        self.missing = (200, b"")
        self.onRequest = None
        self.beforeClose = None
        self.unscripted = [self._page]
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            wbufsize = -1  # status, headers and body leave in one sending

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = (self.command, self.path, dict(self.headers), body,
                          self.client_address[1])
                replies = peer._received(record)
                if peer.onRequest is not None:
                    peer.onRequest(record)
                answered = []
                peer._play(record, replies, _Out(lambda r: peer._answer(self, r, answered)))
                if not answered:
                    self.close_connection = True

            do_GET = do_POST = do_DELETE = _serve

        self._server = _HttpServer(self, Handler)
        self.address = "127.0.0.1:%d" % self._server.server_address[1]
        self._start(lambda: self._server.serve_forever(poll_interval=0.05))

    def key(self, record):
        return record[1].split("?")[0]

    def _page(self, record):
        if self.answers:
            return [self.answers.pop(0)]
        return [self.pages.get(self.key(record), self.missing)]

    def _answer(self, handler, reply, answered):
        """One answer to the request; the connection is closed on a signal."""
        if reply == STALL and not self._stop.wait(self.stall_limit):
            self.stalls_outlasted += 1
        if reply in _SIGNALS:
            return False
        status, data, *headers = reply
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        if headers:
            for name, value in headers[0].items():
                handler.send_header(name, value)
            handler.end_headers()
            handler.close_connection = True
            try:
                handler.wfile.write(data)
            except ConnectionError:  # the client stopped reading
                pass
            return False
        if status != 204:
            handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if status != 204:
            handler.wfile.write(data)
        answered.append(reply)
        return False

    @staticmethod
    def _reply_of(r):
        return r

    def _release(self):
        self._server.shutdown()
        self._server.server_close()


# ---------------------------------------------------------------------------
# Sending without being asked.
# ---------------------------------------------------------------------------
class Pusher:
    """Calls ``send(data)`` every ``period`` seconds from a thread of its own
    until closed, or ``count`` times when given (``finished`` is set then);
    ``sent`` counts the sendings. A sending that fails ends it."""

    def __init__(self, send, data, period=0.005, count=None):
        self.sent = 0
        self.finished = threading.Event()
        self._send, self._data, self._period, self._count = send, data, period, count
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="pusher")
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self._period):
            if self.sent == self._count:
                self.finished.set()
                return
            try:
                self._send(self._data)
            except OSError:
                return
            self.sent += 1

    def close(self):
        self._stop.set()
        self._thread.join(HANG_LIMIT)
        return not self._thread.is_alive()
