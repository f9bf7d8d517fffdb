"""Base drivers: the driver families that masters belong to. The registry
keeps one base-driver object per family and goes by its class.

``base_class(name)`` makes a fresh class whose ``driverName()`` answers
``name``; ``SimBase``, ``TmgBase`` and ``IfmBase`` are three such families,
``DRIVERS`` lists them in the order a driver list would.

A base driver made with a ``registry`` registers there, as a real one does in
its constructor. ``close()`` journals ``("close", name)``, clears ``_active``
and, while the registry still lists the driver, removes it (with ``force``),
as the real drivers' own ``close`` does. ``discover(address, options, match)``
journals its arguments and answers ``("bridge", address)``.

``iodd_base_class(name)`` makes a fresh subclass of the real
``IoddBaseDriver`` that is constructed the way a concrete base driver is:
refused while a driver of its class is registered, version record filled,
options applied, registered last. Its ``getMaster`` journals its arguments
and answers ``("master", target)``. ``sim_base_class()`` makes such a class
for the simulator ("Sim") with the validity check the simulator's cores ask.

``ip_base_class(name)`` makes a vendor's IP base driver on the real HTTP base
and IP communication mixin, with the hooks a vendor supplies journalled.
``listener_base_class(name)`` makes a vendor's base driver on the real TCP
listener mixin, with the containers of one kind of listener.
"""

from fakes.journal import Journal, Recorder


class FakeBaseDriver(Recorder):
    """A base driver of the family "Fake"; ``portNumbering`` says whether its
    masters count ports from 1; ``debugEventTimer`` (0) whether its masters
    make their event timer without starting it."""

    _name = "Fake"
    debugEventTimer = 0

    @classmethod
    def driverName(cls):
        return cls._name

    def __init__(self, registry=None, journal=None, portNumbering=0):
        super().__init__(journal)
        self.registry = registry
        self.portNumbering = portNumbering
        self._active = True
        if registry is not None:
            registry.addBaseDriver(self)

    def discover(self, address=None, options=None, match=None):
        """Journalled; the discovered-master record: ``("bridge", address)``."""
        self._log("discover", address, options, match)
        return ("bridge", address)

    def close(self):
        self._log("close", self.driverName())
        self._active = False
        if self.registry.checkBaseDriverActive(type(self)):
            self.registry.removeBaseDriver(type(self), force=True)


def base_class(name="Fake"):
    """A fresh base-driver class whose ``driverName()`` is ``name``."""
    return type("Fake" + name.replace("-", ""), (FakeBaseDriver,), {"_name": name})


SimBase = base_class("Sim")
TmgBase = base_class("TMG-IP")
IfmBase = base_class("IFM-IP")

DRIVERS = [SimBase, TmgBase, IfmBase]


IODD_VERSION = ("1.2.3", "build 7", "2024-01-31")


def iodd_base_class(name="Fake", version=IODD_VERSION):
    """A fresh concrete subclass of ``_KorvaneBase.IoddBaseDriver`` whose
    ``driverName()`` is ``name`` and whose version record is ``version``
    (version, build, date; None leaves it unfilled)."""
    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import IoddBaseDriver

    class ConcreteBase(IoddBaseDriver):
        _name = name

        @classmethod
        def driverName(cls):
            return cls._name

        def __init__(self, driverPaths=None, options=None, portNumbering=0, journal=None):
            if IoddBaseDriver.commonDrivers.checkBaseDriverActive(type(self)):
                raise Brandolt.DriverException(self.driverName() + " already active.")
            super().__init__(driverPaths, options, portNumbering)
            self.calls = Journal() if journal is None else journal
            if version is not None:
                self._version, self._build, self._datum = version
            self.refreshOptions(options)
            self._active = True
            IoddBaseDriver.commonDrivers.addBaseDriver(self)

        def getMaster(self, target, options=None, connect=False):
            self.calls.append(("getMaster", target, options, connect))
            return ("master", target)

    ConcreteBase.__name__ = ConcreteBase.__qualname__ = "Iodd" + name.replace("-", "")
    return ConcreteBase


SIM_INVALID = ("Simulation base and its components are invalid. Please create new simulation "
               "components!")


def sim_base_class(version=IODD_VERSION):
    """``iodd_base_class("Sim")`` completed with what the simulator's base
    driver offers the simulated master and device cores: ``checkValid()``,
    which refuses with the simulator's text once the driver is closed."""
    from velmora.base import Brandolt

    class SimBaseDriver(iodd_base_class("Sim", version)):
        def checkValid(self):
            if not self._active:
                raise Brandolt.DriverException(SIM_INVALID)

    return SimBaseDriver


def ip_base_class(name="Fake-IP", version=IODD_VERSION):
    """A fresh vendor IP base driver class whose ``driverName()`` is ``name``:
    the real ``HttpBaseDriver`` with the real ``IpCommDriver``, made the way a
    vendor's HTTP base driver is:

    - ``__init__(options=None, timeout=1.0, journal=None)``: refused while a
      driver of its class is registered; then ``HttpBaseDriver.__init__``
      (``timeout``: the pool's time-out), ``IpCommDriver.__init__``, the
      per-master lock and time dictionaries of the requests, the version
      record, ``refreshOptions(options)``, marked open, ``initHttp()``, and
      registration last. The front end must be set (its logger is taken by the option
      refresh).
    - ``_checkUpdateEvents(address)``: journals ``("_checkUpdateEvents",
      address, held)``, ``held`` being whether ``_threadLock`` is held then;
      raises ``updateError`` after the entry when set.
    - ``getMaster(target, options, connect)``: journalled; raises
      ``getMasterError`` when set, else answers a new
      ``fakes.master_driver.IpMaster`` at ``target`` whose ``getMasterInfo``
      answers ``infos.get(target)``.
    - ``getMasterInfo(address, stat)``: the vendor's question whether a host
      is one of its masters, as discovery asks it: journals
      ``("getMasterInfo", address, stat, held)``, ``held`` being whether the
      address's request lock (of ``_masterThreadLocks``) and ``_threadLock``
      are held then, and answers ``infos[address]``
      (an exception there is raised); a host without entry is no master
      (``DriverException``). ``_discoverRetries`` (attempts per discovery
      entry) is 1 unless the test sets it.

    It has no ``discoveryBlink`` of its own (the abstract one stays).
    """
    from velmora.base import Brandolt
    from velmora.base._KorvaneBase import HttpBaseDriver, IoddBaseDriver, IpCommDriver

    class IpBase(HttpBaseDriver, IpCommDriver):
        _name = name
        updateError = None
        getMasterError = None

        @classmethod
        def driverName(cls):
            return cls._name

        def __init__(self, options=None, timeout=1.0, journal=None):
            if IoddBaseDriver.commonDrivers.checkBaseDriverActive(type(self)):
                raise Brandolt.DriverException(self.driverName() + " already active.")
            HttpBaseDriver.__init__(self, None, options, 0, timeout)
            IpCommDriver.__init__(self)
            self._masterThreadLocks = {}
            self._lastEventCheckTime = {}
            self.calls = Journal() if journal is None else journal
            self.infos = {}
            self._discoverRetries = 1
            if version is not None:
                self._version, self._build, self._datum = version
            self.refreshOptions(options)
            # marked open, then its pool made, as the HTTP vendors do
            self._active = True
            self.initHttp()
            IoddBaseDriver.commonDrivers.addBaseDriver(self)

        def _checkUpdateEvents(self, address=None):
            self.calls.append(("_checkUpdateEvents", address, self._threadLock.locked()))
            if self.updateError is not None:
                raise self.updateError

        def getMasterInfo(self, address, stat=None):
            link = self._masterThreadLocks.get(address)
            self.calls.append(("getMasterInfo", address, stat,
                               (link is not None and link.locked(), self._threadLock.locked())))
            if address not in self.infos:
                raise Brandolt.DriverException("%s: no master" % address)
            answer = self.infos[address]
            if isinstance(answer, BaseException):
                raise answer
            return answer

        def getMaster(self, target, options=None, connect=False):
            from fakes.master_driver import IpMaster

            self.calls.append(("getMaster", target, options, connect))
            if self.getMasterError is not None:
                raise self.getMasterError
            return IpMaster(self, target, info=self.infos.get(target))

    IpBase.__name__ = IpBase.__qualname__ = "Ip" + name.replace("-", "")
    return IpBase


def listener_base_class(name="Push-IP"):
    """A fresh vendor base driver class on the real ``TcpListenerBaseDriver``
    whose ``driverName()`` is ``name``, holding the containers of one kind of
    listener ("event"), as a vendor driver that receives pushed events does:
    ``threadList``, ``portList``, ``subscribedPorts`` and ``listenerDtMs``
    (all empty after construction).

    ``start(address, port, netAddr, listener, **kwargs)`` and ``stop(address,
    port, netAddr, **kwargs)`` call ``_startListener`` and ``_stopListener``
    with these containers, the subscriber key ``(address, port)`` and the
    name "event" (``listenerDtMs`` only with a ``dtMsAdr``); keyword
    arguments go through (and may replace a container)."""
    from velmora.base._KorvaneBase import IoddBaseDriver, TcpListenerBaseDriver

    class ListenerBase(TcpListenerBaseDriver):
        _name = name

        @classmethod
        def driverName(cls):
            return cls._name

        def __init__(self):
            TcpListenerBaseDriver.__init__(self)
            IoddBaseDriver.__init__(self)
            self.threadList = {}
            self.portList = {}
            self.subscribedPorts = {}
            self.listenerDtMs = {}

        def _containers(self, kwargs):
            given = dict(threadList=self.threadList, portList=self.portList,
                         subscribedPorts=self.subscribedPorts)
            given.update((k, kwargs.pop(k)) for k in list(kwargs) if k in given)
            if "dtMsAdr" in kwargs:
                kwargs.setdefault("listenerDtMs", self.listenerDtMs)
            return given

        def start(self, address, port, netAddr, listener, **kwargs):
            c = self._containers(kwargs)
            return self._startListener(address, port, netAddr, "event", c["threadList"],
                                       (address, port), c["portList"], c["subscribedPorts"],
                                       listener, **kwargs)

        def stop(self, address, port, netAddr, **kwargs):
            c = self._containers(kwargs)
            return self._stopListener(address, port, netAddr, "event", c["threadList"],
                                      (address, port), c["portList"], c["subscribedPorts"],
                                      **kwargs)

    ListenerBase.__name__ = ListenerBase.__qualname__ = "Listener" + name.replace("-", "")
    return ListenerBase
