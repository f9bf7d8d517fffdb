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
"""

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
