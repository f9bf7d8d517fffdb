"""Communication mixins: ``CommDriver`` with the part of event processing
that a transport supplies.

``FakeCommDriver`` keeps the event containers of one master keyed by port, as
a USB master does: ``_processEvent`` makes ``eventOrder`` a double-ended
queue before the first stored event and hands the containers to
``_processEventEx``, with its own master-event state hook unless another is
given. The hook journals ``("state", mode, code, instance, address, port)``.
``takeEvent`` reads as the transports' readers do.
"""

from collections import deque

from velmora.base import _KorvaneBase

from fakes.journal import Recorder


class FakeCommDriver(_KorvaneBase.CommDriver, Recorder):
    """A communication mixin of one master; ``hookError``, when set, is
    raised by the state hook after it journals its call."""

    def __init__(self, journal=None, hookError=None):
        _KorvaneBase.CommDriver.__init__(self)
        Recorder.__init__(self, journal)
        self.hookError = hookError

    def _processEvent(self, port, ret, address, parseRawEvent, processMasterEvents=None,
                      store=True):
        if store and self.eventOrder is None:
            self.eventOrder = deque()
        hook = processMasterEvents or self._processMasterEventsState
        return self._processEventEx(port, ret, address, self.events, self.eventOrder,
                                    self.eventCounters, self._eventBufferSize, parseRawEvent,
                                    hook, store)

    def _processMasterEventsState(self, mode, code, instance, address, port):
        self._log("state", mode, code, instance, address, port)
        if self.hookError is not None:
            raise self.hookError

    def takeEvent(self, port=None):
        """One arrival-order entry (the first of ``port``, or the oldest),
        then the oldest event of that port; None when nothing is left."""
        if not self.eventOrder:
            return None
        if port is None:
            port = self.eventOrder.popleft()
        elif port in self.eventOrder:
            self.eventOrder.remove(port)
        queue = self.events.get(port)
        return queue.popleft() if queue else None
