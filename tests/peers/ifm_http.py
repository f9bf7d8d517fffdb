"""The fake ifm IoT-core master (``peers.ifm_iotcore``) behind HTTP, as an
ifm Ethernet master serves it: every POST to "/" carries one request
document in its body, and the master answers status 200 with the answer
document (``application/json``).

``IfmHttpMaster`` is an ``HttpPeer``: ``address`` is "127.0.0.1:<port>";
its HTTP records are in ``requests`` and the HTTP-level scripts
(``answers``, ``on("/", ...)``: another status, ``CLOSE``, ``STALL``, a
callable) stand before the IoT-core master. ``core`` is the IoT-core
master itself, keyed by "adr" (its ``on``/``once`` script the documents;
``core.requests`` holds the request documents as parsed). A request the
IoT-core master leaves unanswered gets no answer: the connection is closed.
``telegrams()`` answers the request documents in arrival order.

``push_request`` writes the octets of a push (an HTTP POST with a chunked
JSON body) from the push format, ``reshaped`` a document of another shape
than a master sends; ``PushingMaster`` pushes events and timer
data to the call-back URLs subscribed at its IoT-core master.
"""

import copy
import json

from fakes.network import deliver
from peers.ifm_iotcore import IfmIotCoreMaster
from peers.scripted import HttpPeer


class IfmHttpMaster(HttpPeer):
    name = "ifm http master"

    def __init__(self, **settings):
        super().__init__()
        self.core = IfmIotCoreMaster(**settings)
        self.unscripted = [self._iotcore]

    def _iotcore(self, record):
        if self.answers:
            return [self.answers.pop(0)]
        body = record[3]
        try:
            return [(200, self.core(self.address, body.decode(), None, None, False, 0))]
        except TimeoutError:
            return []

    def telegrams(self):
        return list(self.core.requests)


# ---------------------------------------------------------------------------
# Pushes: what a master posts to a subscribed call-back URL.
# ---------------------------------------------------------------------------
# A push is an HTTP POST whose JSON document comes in chunked transfer
# coding:
#   POST <path> HTTP/1.1, "Content-Type: application/json",
#   "Transfer-Encoding: chunked", an empty line, then chunks
#   "<size in hex>\r\n<size octets>\r\n", and "0\r\n\r\n" at the end.
# The document: {"code": "event", "cid": <subscriber's cid>, "adr": <the
# call-back path>, "data": {"eventno": n, "srcurl": "<source>/<data point>",
# "payload": {<data point>: {"code": 200, "data": <value>}}}}.


def push_document(payload, cid=7317, adr="/quenlix", srcurl="00-02-01-00-00-01/iolinkevent",
                  eventno=1):
    return {"code": "event", "cid": cid, "adr": adr,
            "data": {"eventno": str(eventno), "srcurl": srcurl, "payload": payload}}


def event_document(port, raw_hex, code=200, **more):
    """An IO-Link event of the 0-based port."""
    adr = "/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (port + 1)
    return push_document({adr: {"code": code, "data": raw_hex}}, **more)


def timer_document(idx, counter, pdins, **more):
    """A timer push: the timer's counter and the process data in of the
    0-based ports (hexadecimal text each)."""
    payload = {"/timer[%d]/counter" % idx: {"code": 200, "data": counter}}
    for port, hex_text in pdins.items():
        payload["/iolinkmaster/port[%d]/iolinkdevice/pdin" % (port + 1)] = {
            "code": 200, "data": hex_text}
    more.setdefault("srcurl", "00-02-01-00-00-01/timer[%d]/counter" % idx)
    return push_document(payload, **more)


# What ``reshaped`` leaves out of a document.
MISSING = object()


def reshaped(document, path, value):
    """A copy of the push ``document`` whose member at ``path`` (its keys
    from the top) is ``value`` instead, or is left out for ``MISSING``; for
    the empty path, ``value`` in place of the whole document. A push of
    another shape than a master sends, as anyone who reaches the listener
    may."""
    if not path:
        return value
    doc = copy.deepcopy(document)
    inner = doc
    for key in path[:-1]:
        inner = inner[key]
    if value is MISSING:
        del inner[path[-1]]
    else:
        inner[path[-1]] = value
    return doc


def push_request(document, path="/quenlix", chunk=None):
    """The octets of the push of ``document`` (a dict, or the JSON octets):
    the body in chunks of ``chunk`` octets (one chunk without)."""
    body = document if isinstance(document, bytes) else json.dumps(document).encode()
    size = chunk or len(body)
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                      for i in range(0, len(body), size))
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % path).encode()
    return head + chunks + b"0\r\n\r\n"


def send_push(url, request, source=None):
    """Posts the push octets to the call-back URL "http://host:port/path"
    (one connection from the local address ``source``, closed after)."""
    host, port = url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
    deliver((host, int(port)), request, source=source)


class PushingMaster(IfmHttpMaster):
    """The fake master that also pushes to the call-back URLs subscribed
    at it ("datachanged" subscriptions of its IoT-core master). ``source``:
    the local address its pushes come from (None: the system's choice), the
    address of a master reached there (``fakes.network.route_http``)."""

    source = None

    def callback_of(self, point):
        for (p, callback), sub in self.core.subscriptions.items():
            if p == point:
                return callback
        raise KeyError("nothing subscribed to " + point)

    def push_event(self, port, raw_hex, cid=7317):
        point = "/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (port + 1)
        url = self.callback_of(point)
        path = "/" + url.split("//", 1)[1].split("/", 1)[1]
        send_push(url, push_request(event_document(port, raw_hex, cid=cid, adr=path), path),
                  self.source)

    def push_timer(self, idx, counter):
        """The values of the data points the timer's subscription sends,
        pushed as a timer push."""
        point = "/timer[%d]/counter" % idx
        url = self.callback_of(point)
        sub = self.core.subscriptions[(point, url)]
        path = "/" + url.split("//", 1)[1].split("/", 1)[1]
        payload = {point: {"code": 200, "data": counter}}
        for adr in sub["datatosend"]:
            payload[adr] = {"code": 200, "data": self.core.values.get(adr, "")}
        doc = push_document(payload, adr=path, srcurl="00-02-01-00-00-01" + point)
        send_push(url, push_request(doc, path), self.source)
