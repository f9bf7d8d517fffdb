"""The ioFly protocol core under a stand-in transport: ``StubIoFlyMaster`` is
the real ``IoFlyMasterDriver`` with the two operations the core asks of its
transport, ``read`` and ``getMasterInfo``, supplied here instead of by the
UDP or BLE master.

``StubIoFlyMaster(objects, info, address, connected)``: ``objects`` maps an ISDU index
to what ``read`` of it gives: bytes, or an exception instance, which is
raised (an index missing from it fails the test). ``reads`` keeps each read's
``(port, index, subIdx, stat, iodd)``. ``getMasterInfo`` stores a copy of
``info`` as ``_masterInfo`` and counts its calls in ``infoReads``.
``connected`` (default False) is the master's ``_connected`` flag: a master
not connected reads nothing (its gate before the link); the lost-device and
wrong-device tables (``_lostDevice``, ``_wrongDevice``) start empty, as the
communication mixin of a transport makes them. The base driver is an
``IoFlyBase``, valid until its ``valid`` is set false, with the driver
information ``{"name": "ioFly-IP", "version": "0.1"}``.
"""

from velmora.base._Korvane import IoFlyMasterDriver

from fakes.base_driver import base_class

INFO = {"Serial Number": "0a1b2c", "Product Name": "ioFly M1", "Vendor Name": "ri-Zid"}


class IoFlyBase(base_class("ioFly-IP")):
    valid = True

    def isValid(self):
        return self.valid

    def getDriverInfo(self):
        return {"name": "ioFly-IP", "version": "0.1"}


class StubIoFlyMaster(IoFlyMasterDriver):
    @staticmethod
    def driverName():
        return "ioFly-IP"

    def __init__(self, objects=None, info=None, address="192.168.1.20", connected=False):
        IoFlyMasterDriver.__init__(self, IoFlyBase(), address, None, False, 0)
        self._connected = connected
        self.objects = dict(objects or {})
        self.info = dict(INFO if info is None else info)
        self.reads = []
        self.infoReads = 0
        self._lostDevice = {}
        self._wrongDevice = {}

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.reads.append((port, index, subIdx, stat, iodd))
        assert index in self.objects, "no answer scripted for index %s" % index
        answer = self.objects[index]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def getMasterInfo(self):
        self.infoReads += 1
        self._masterInfo = dict(self.info)
        return self._masterInfo
