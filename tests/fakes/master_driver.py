"""Master drivers: one object per master, at an ``address``, of a base-driver
family; the device drivers on its ports refer to it as their ``master``.

A master made with a ``registry`` registers there on construction (unless
``register`` is False) and as connected when it connects; ``disconnect``
unregisters it as connected, except when the registry itself takes the master
down (``removeDriverOrigin``). It answers the registry (``getBaseDriverType``,
``getMasterInfo``, ``connected``, ``disconnect``), the statistics and the
records (``baseDrv``, ``address``, ``driverName``) and the device status
(``isWrongDevice``).

For the device drivers on its ports it reads page 1 (``readPage1``), keeps
the cached port modes (``_portModes``) and answers every port operation a
device driver forwards: pins, process data, streaming, events and event
collections, device information. Each journals ``(name, *arguments)`` and
answers from ``answers`` (None when absent), or raises the exception set in
``errors`` under its name.

``FrameworkMaster`` is a master on the framework's own class
(``IoddMasterDriver``) instead: it supplies only the operations that the
framework's bodies ask of a concrete master, and everything else is the
framework's. ``BareMaster`` supplies nothing at all. ``LinkMaster`` adds the
connect and disconnect of a concrete transport master, ``TcpLinkMaster`` is
one on the TCP master transport (with its link standing in; the real TCP
transport against a fake master is ``fakes.toy_vendor.ToyMaster``). ``IpMaster`` is a ``FrameworkMaster`` on the
IP master mixin, whose state lives in its base driver. ``ScanMaster`` is a
vendor master on ``CommonMasterDriver`` with devices on some of its ports, and
with port hardware that the framework's port activation drives.
``EventMaster`` is a ``LinkMaster`` whose link hands out a script of events to
the framework's event polling.

``StreamMaster`` is a ``FrameworkMaster`` that streams process data: it
supplies the stream hooks, answered from a script (its streaming limits, the
samples it has buffered, the process data of a timed read).
``timed_stream_held(master, rows)`` holds a timed stream at a number of rows
until its stop has said how many it waits for; ``stream_ticks_held(master)``
holds the ticks of a master-side stream, so that the master keeps what it
samples for the stop's final read.

``FakeSimMaster`` is a simulation master driver reduced to what a simulated
device asks of its master: its address, base driver, plug-in state and
master information, all through a real ``SimMasterCore`` (``core``), whose
process-data-out memory (``core.pdOut``) has one entry per port.

``framework_stand_ins()`` stands in for the operations of the master
framework that are built separately and have not landed yet (each still
raises ``NotImplementedYet``); ``sim_master_classes()`` gives the real
simulated master core and driver completed with them.
"""

import threading
import time
from collections import deque

from velmora.base import Brandolt
from velmora.base._KorvaneBase import (CommonMasterDriver, IoddBaseDriver, IoddMasterDriver,
                                       IpMasterDriver, Korvane, TcpMasterDriver)

from fakes.base_driver import FakeBaseDriver
from fakes.journal import Recorder
from peers.scripted import HANG_LIMIT


class FakeMasterDriver(Recorder):
    """A master driver.

    - ``baseDrv``: an object of ``baseType`` of the master's own (made with
      ``portNumbering``); ``driverName()`` is its family's name.
    - ``info``: what ``getMasterInfo`` answers (journalled as
      ``("getMasterInfo", address)``); ``_masterInfo`` (``masterInfo``): the
      information already read, None until then.
    - ``_connected``: what ``connected()`` answers; ``connect()`` sets it.
    - ``wrong``: what ``isWrongDevice(iodd)`` answers; ``wrongError``: raised
      there instead when set.
    - ``page``: the octets its devices answer to the read of page 1 (index 0),
      decoded as a real master does; None: the read answers nothing.
      ``pageError``: the fault of that read, reported as a real master does
      ("Device not found: ..."); ``timeout``: its link's time-out in seconds.
    - ``_portModes``: one cached mode per port (``ports`` of them, None: not
      read yet, unless ``portModes`` gives the list); ``getPortMode`` answers
      ``portMode``.
    - ``answers``, ``errors``: see the module text.
    """

    def __init__(self, registry=None, journal=None, address="192.168.0.10",
                 baseType=FakeBaseDriver, info=None, masterInfo=None, register=True,
                 portNumbering=0, wrong=False, wrongError=None, page=None, pageError=None,
                 timeout=1.0, ports=4, portModes=None, portMode=None, answers=None,
                 errors=None):
        super().__init__(journal)
        self.registry = registry
        self.address = address
        self.baseDrv = baseType(portNumbering=portNumbering)
        self.info = info if info is not None else {}
        self._masterInfo = masterInfo
        self._connected = False
        self.wrong = wrong
        self.wrongError = wrongError
        self.page = page
        self.pageError = pageError
        self.timeout = timeout
        self._portModes = list(portModes) if portModes is not None else [None] * ports
        self.portMode = portMode
        self.answers = dict(answers or {})
        self.errors = dict(errors or {})
        if registry is not None and register:
            registry.addMasterDriver(address, self)

    def driverName(self):
        return self.baseDrv.driverName()

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def getMasterInfo(self):
        self._log("getMasterInfo", self.address)
        return self.info

    def connected(self):
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addActiveMasterDriver(self.address, self)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self._log("master.disconnect", self.address, options, force, removeDriverOrigin)
        self._connected = False
        if not removeDriverOrigin:
            self.registry.removeActiveMasterDriver(self.address, force)

    def isWrongDevice(self, iodd):
        self._log("isWrongDevice", iodd)
        if self.wrongError is not None:
            raise self.wrongError
        return self.wrong

    # -- what the device drivers on its ports ask -------------------------------
    def _answer(self, name, *args, **kwargs):
        self._log(name, *args, *([kwargs] if kwargs else []))
        if name in self.errors:
            raise self.errors[name]
        return self.answers.get(name)

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self._log("readPage1", port, iodd, noneIfException, noLock)
        if self.pageError is not None:
            if noneIfException:
                return None, None, None, None
            raise Brandolt.DriverException("Device not found: " + str(self.pageError))
        if self.page is None:
            return None, None, None, None
        return Korvane.parseDirectParameterPage(self.page)

    # the framework's own judgement of a port mode
    _hasIolink = staticmethod(IoddMasterDriver._hasIolink)

    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port, noLock)
        return self.portMode

    def isValid(self):
        return self._answer("isValid")

    def isStreamingActive(self, port=None):
        return self._answer("isStreamingActive", port)

    def getDeviceInfo(self, ports, identIndexes, logger):
        return self._answer("getDeviceInfo", ports, identIndexes, logger)

    def readProcessData(self, ports, stat, noLock=False):
        return self._answer("readProcessData", ports, stat)

    def writeProcessData(self, ports, pdOut, stat):
        return self._answer("writeProcessData", ports, pdOut, stat)

    def transferProcessData(self, ports, pdOut, stat):
        return self._answer("transferProcessData", ports, pdOut, stat)

    def getWriteProcessData(self, ports, stat):
        return self._answer("getWriteProcessData", ports, stat)

    def readDigitalInput(self, ports, stat):
        return self._answer("readDigitalInput", ports, stat)

    def writeDigitalOutput(self, ports, value, stat):
        return self._answer("writeDigitalOutput", ports, value, stat)

    def getWriteDigitalOutput(self, ports, stat):
        return self._answer("getWriteDigitalOutput", ports, stat)

    def readSioInput(self, ports, stat):
        return self._answer("readSioInput", ports, stat)

    def writeSioOutput(self, ports, value, stat):
        return self._answer("writeSioOutput", ports, value, stat)

    def getWriteSioOutput(self, ports, stat):
        return self._answer("getWriteSioOutput", ports, stat)

    def streamProcessDataStart(self, port, filename=None, sampleTimeMs=100, timedSampling=None,
                               iodd=None, format="", append=False, plot=None, callback=None,
                               matlabFieldNaming=False, readNamedValues=None, maxPlotRows=None,
                               **plotFigKwArgs):
        return self._answer("streamProcessDataStart", port, filename, sampleTimeMs,
                            timedSampling, iodd, format, append, plot, callback,
                            matlabFieldNaming, readNamedValues, maxPlotRows, **plotFigKwArgs)

    def streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0):
        return self._answer("streamProcessDataStop", port, maxNumber, maxDurationSecs)

    def streamProcessDataEstimatedTime(self, port=None, maxNumber=0, maxDurationSecs=0):
        return self._answer("streamProcessDataEstimatedTime", port, maxNumber, maxDurationSecs)

    def streamProcessDataGetNumErrors(self):
        return self._answer("streamProcessDataGetNumErrors")

    def getStreamTable(self):
        return self._answer("getStreamTable")

    def readEvent(self, port=None, timeout=0):
        return self._answer("readEvent", port)

    def getStatusEventAvailable(self, port=None):
        return self._answer("getStatusEventAvailable", port)

    def getStatusPdInvalid(self, port):
        return self._answer("getStatusPdInvalid", port)

    def getEventCollectionSize(self, port=None):
        return self._answer("getEventCollectionSize", port)

    def setEventCollectionSize(self, port, size):
        return self._answer("setEventCollectionSize", port, size)

    def getEventCollection(self, port=None):
        return self._answer("getEventCollection", port)

    def clearEventCollection(self, port=None):
        return self._answer("clearEventCollection", port)

    def getEventCallback(self, port=None):
        return self._answer("getEventCallback", port)

    def setEventCallback(self, port=None, callback=None, iodd=None):
        return self._answer("setEventCallback", port, callback, iodd)


class BareMaster(IoddMasterDriver):
    """A master class that supplies nothing: every abstract operation stays
    abstract."""


class FrameworkMaster(IoddMasterDriver, Recorder):
    """A concrete master on ``IoddMasterDriver``, made with the framework's
    constructor arguments (``baseDrv`` default: a ``FakeBaseDriver``), then the
    answers it gives:

    - ``driverName()``: "Fake-Master"; ``getBaseDriverType()``: the class of
      its ``baseDrv``;
    - ``getPortMode(port)``: ``portModes[port]``, journalled as
      ``("getPortMode", port)``;
    - ``getMasterInfo()``: ``info``, journalled as ``("getMasterInfo",)``.

    Made with ``ports``, it has that many ports with their caches sized (every
    entry None: not read yet), and it answers what the framework asks of a
    master about ports and devices; each journals ``(name, *arguments)``:

    - ``getPortConfig(port)``: fills the port's cache entries from
      ``portConfigs[port]``, a triple (mode, DIO mode, inspection identity),
      when there is one;
    - ``setPortConfig(...)``: journals every argument, by name after ``port``;
    - ``read(port, index, subIdx, stat, iodd, noLock)``: ``pages.get(port)``;
    - ``_getWrongDeviceInfo(port)``: ``wrongDevice.get(port)``.

    An exception set in ``errors`` under an operation's name is raised there
    instead (after the journal entry).
    """

    @staticmethod
    def driverName():
        return "Fake-Master"

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def __init__(self, baseDrv=None, address="192.168.0.20", options=None, connect=False,
                 journal=None, portModes=None, info=None, ports=0, portConfigs=None,
                 pages=None, wrongDevice=None, errors=None):
        # The framework's constructor by name, as the vendors' constructors
        # call theirs: a transport mixin among the bases has a constructor of
        # its own that does not go on to the framework's.
        IoddMasterDriver.__init__(self, FakeBaseDriver() if baseDrv is None else baseDrv, address,
                                  options, connect)
        Recorder.__init__(self, journal)
        self.portModes = dict(portModes or {})
        self.info = info
        if ports:
            self.numPorts = ports
            self._portModes, self._dioModes, self._inspLevels = \
                [None] * ports, [None] * ports, [None] * ports
        self.portConfigs = dict(portConfigs or {})
        self.pages = dict(pages or {})
        self.wrongDevice = dict(wrongDevice or {})
        self.errors = dict(errors or {})

    def _call(self, name, *args):
        self._log(name, *args)
        if name in self.errors:
            raise self.errors[name]

    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port)
        return self.portModes[port]

    def getMasterInfo(self):
        self._log("getMasterInfo")
        return self.info

    def getPortConfig(self, port):
        self._call("getPortConfig", port)
        if port in self.portConfigs:
            mode, dioMode, identity = self.portConfigs[port]
            self._portModes[port], self._dioModes[port] = mode, dioMode
            self._inspLevels[port] = identity

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED,
                      iolVer=IoddMasterDriver.IolVersion.IOL_11,
                      inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0,
                      lastPort=True, noLock=False, check=True):
        self._call("setPortConfig", port, dict(
            pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes, dsCfg=dsCfg,
            iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did, lastPort=lastPort,
            noLock=noLock, check=check))

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._call("read", port, index, subIdx, stat, iodd, noLock)
        return self.pages.get(port)

    def _getWrongDeviceInfo(self, port):
        self._call("_getWrongDeviceInfo", port)
        return self.wrongDevice.get(port)

class StreamMaster(FrameworkMaster):
    """A ``FrameworkMaster`` that streams process data, made with the
    ``FrameworkMaster`` arguments (4 ports unless ``ports`` says otherwise)
    and then:

    - ``spec``: what ``getStreamingSpec()`` answers, (scale, minDt, maxDt,
      minDtTimedMs); default (1, 1, 255, 10): master-side sampling from 1 to
      255 ms, timed sampling from 10 ms.
    - ``streamProcessDataStartCmd(port, sampleTimeMs, timedSampling)``:
      answers ``startAnswer`` when that is set, else as a master does: the
      framework's set-up check on ``spec``, then (-1, dt * scale) for timed
      sampling, or ``clearStreamBuffer()`` and (0, dt * scale).
    - ``samples``: the samples the master has buffered (``push(*samples)``
      adds); ``_hasData()`` answers (number waiting, None) and
      ``parseStreamProcessDataCmd(data, finish)`` hands out the oldest, or
      None when none waits.
    - ``pd``: what ``readProcessData`` answers (timed sampling); a list is
      handed out one item per read, its last item repeated.
    - ``pdInterval``: what ``getStreamPdInterval()`` answers.
    - ``eventsOff``: ``disableEventChecking()`` calls less
      ``enableEventChecking()`` calls.
    - ``_commThreadLock``: a ``threading.Lock``; ``_getStat(port)`` answers
      "stat <port>".
    - ``connected``: whether the master stands for a connected one (its
      ``_connected``; default True): a stream starts only on a connected
      master.
    - ``errors``: ``{operation name: exception}``, raised by that operation
      after its journal entry (``getStreamPdInterval`` too, not journalled).

    Journalled: ``("_checkRefreshConnection",)``, ``("disableEventChecking",)``,
    ``("enableEventChecking",)``, ``("streamProcessDataStartCmd", port,
    sampleTimeMs, timedSampling)``, ``("clearStreamBuffer",)``,
    ``("streamProcessDataStopCmd",)``, ``("readProcessData", ports, stat,
    noLock)`` and ``("parse", finish, held)`` with ``held`` whether the
    communication lock was held.
    """

    def __init__(self, *args, spec=(1, 1, 255, 10), startAnswer=None, samples=(), pd=b"\x00",
                 pdInterval=0, errors=None, ports=4, connected=True, **kwargs):
        super().__init__(*args, ports=ports, **kwargs)
        self._connected = connected
        self.spec = spec
        self.startAnswer = startAnswer
        self.samples = deque(samples)
        self.pd = pd
        self.pdInterval = pdInterval
        self.errors = dict(errors or {})
        self.eventsOff = 0
        self._commThreadLock = threading.Lock()

    def _step(self, name, *args):
        self._log(name, *args)
        if name in self.errors:
            raise self.errors[name]

    def push(self, *samples):
        self.samples.extend(samples)

    def _checkRefreshConnection(self):
        self._step("_checkRefreshConnection")

    def disableEventChecking(self):
        self._step("disableEventChecking")
        self.eventsOff += 1

    def enableEventChecking(self):
        self._step("enableEventChecking")
        self.eventsOff -= 1

    def getStreamingSpec(self):
        return self.spec

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        self._step("streamProcessDataStartCmd", port, sampleTimeMs, timedSampling)
        if self.startAnswer is not None:
            return self.startAnswer
        scale, minDt, maxDt, minDtTimedMs = self.getStreamingSpec()
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt,
                                                  minDtTimedMs, timedSampling)
        if timed:
            return -1, dt * scale
        self.clearStreamBuffer()
        return 0, dt * scale

    def clearStreamBuffer(self):
        self._step("clearStreamBuffer")

    def streamProcessDataStopCmd(self):
        self._step("streamProcessDataStopCmd")

    def getStreamPdInterval(self):
        if "getStreamPdInterval" in self.errors:
            raise self.errors["getStreamPdInterval"]
        return self.pdInterval

    def _hasData(self):
        return len(self.samples), None

    def parseStreamProcessDataCmd(self, data, finish):
        self._step("parse", finish, self._commThreadLock.locked())
        return self.samples.popleft() if self.samples else None

    def readProcessData(self, ports, stat, noLock=False):
        self._step("readProcessData", ports, stat, noLock)
        if isinstance(self.pd, list):
            return self.pd.pop(0) if len(self.pd) > 1 else self.pd[0]
        return self.pd

    def _getStat(self, port):
        return "stat %s" % port


def timed_stream_held(master, rows):
    """Holds the ticks of the timed stream of ``master`` (a master on the
    framework's stream) once its table has ``rows`` rows, until the stop of
    the stream has set the number of rows it waits for (the samples past it
    are then read and dropped) or has cancelled the stream (the tick then
    reads nothing, as one that the cancel came before): the stream gives
    ``rows`` samples however long the test takes to call its stop. Without,
    every tick before the stop sets its number adds the sample it reads.
    Set on the instance, as the ``readStreamProcessData`` each tick calls."""
    read = master.readStreamProcessData

    def held(*args, **kwargs):
        timer = master._pdTimer
        if timer is not None and len(master._pdTable) >= rows:
            deadline = time.monotonic() + HANG_LIMIT
            while not master._pdMaxNum:
                if timer.finished.wait(0.001):
                    return 0
                assert time.monotonic() < deadline, "no stop came to the held stream"
        return read(*args, **kwargs)

    master.readStreamProcessData = held


def stream_ticks_held(master):
    """From now on the ticks of the master-side stream of ``master`` read
    nothing: the master keeps every sample it takes, and the stop's final
    read (``finish``) takes them all. Answers once a tick has been held, so
    that no tick that began before still reads; the master then buffers
    the samples it takes from that point on. Set on the instance, as
    ``timed_stream_held``."""
    read = master.readStreamProcessData
    ticked = threading.Event()

    def held(finish=False):
        if finish:
            return read(finish)
        ticked.set()
        return 0

    master.readStreamProcessData = held
    assert ticked.wait(HANG_LIMIT), "no tick of the stream came"


class LinkMaster(FrameworkMaster):
    """A ``FrameworkMaster`` that connects and disconnects the way a concrete
    transport master does, with the registry in use
    (``IoddBaseDriver.commonDrivers``):

    - ``connect()``: registers the master as connected, sets ``_connected``;
      journals ``("connect",)``.
    - ``disconnect(options, force, removeDriverOrigin, check)``: refuses a
      master that is not connected (unless the registry asks), then
      ``_disconnectMaster(checkOnly=True)``, ``_disconnectDefault(None, ...)``,
      the transport's close (journalled ``("close",)``) and
      ``_disconnectMaster(...)``.

    The steps of other parts of the master that a disconnect uses are
    journalled, and stand in here where the framework has none yet:

    - ``_stopEventTimer(disconnect)``: ``("_stopEventTimer", disconnect, held)``
      with ``held`` whether the master's lock is held, then the framework's
      own; ``stopError`` is raised instead when set.
    - ``isStreamingActive(port)``: ``("isStreamingActive", port)``, answers
      ``streaming``; ``streamProcessDataStop(port)``:
      ``("streamProcessDataStop", port)``, clears ``streaming`` (the stream
      ends), then raises ``streamStopError`` when set (its last read failed).
    - ``setPortModes(ports, pinCQ, ...)``: ``("setPortModes", ports, pinCQ)``;
      ``portModeError`` is raised after the entry when set.
    """

    streaming = False
    stopError = None
    streamStopError = None
    portModeError = None

    def connect(self, options=None, check=False, activatePorts=True):
        if self._connected:
            raise Brandolt.DriverException("Master " + self.address + " already connected.")
        self._log("connect")
        IoddBaseDriver.commonDrivers.addActiveMasterDriver(self.address, self)
        self._connected = True

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        if not self.connected() and not removeDriverOrigin:
            raise Brandolt.DriverException("Master " + self.address + " already disconnected.")
        self._disconnectMaster(options, force, checkOnly=True)
        self._disconnectDefault(None, options, check)
        self._log("close")
        self._disconnectMaster(options, force, removeDriverOrigin)

    def _stopEventTimer(self, disconnect=False):
        self._log("_stopEventTimer", disconnect, self._threadLock.locked())
        if self.stopError is not None:
            raise self.stopError
        super()._stopEventTimer(disconnect)

    def isStreamingActive(self, port=None):
        self._log("isStreamingActive", port)
        return self.streaming

    def streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0):
        self._log("streamProcessDataStop", port)
        self.streaming = False
        if self.streamStopError is not None:
            raise self.streamStopError

    def setPortModes(self, ports, pinCQ=None, *args, **kwargs):
        self._log("setPortModes", ports, pinCQ)
        if self.portModeError is not None:
            raise self.portModeError


class IpMaster(IpMasterDriver, FrameworkMaster):
    """A ``FrameworkMaster`` on the IP master mixin, made as a vendor's IP
    master is: the framework's constructor, then the mixin's, which takes the
    lock of ``baseDrv`` (a base driver with ``_threadLock``, such as one of
    ``fakes.base_driver.ip_base_class``) as the master's communication lock.
    The keyword arguments are ``FrameworkMaster``'s."""

    def __init__(self, baseDrv, address="192.168.0.20", options=None, connect=False, **kwargs):
        FrameworkMaster.__init__(self, baseDrv, address, options, connect, **kwargs)
        IpMasterDriver.__init__(self, baseDrv, address, options, connect)


class EventMaster(LinkMaster):
    """A ``LinkMaster`` with ``numPorts`` ports and the event period
    ``period`` (option "eventCheckPeriod") whose link holds ``script``: the
    events it hands out, each a triple (port, event, dioEvent), or an
    exception that the read raises instead. ``connect()`` sets up the event
    timer, as a concrete master does at the end of its connect. ``info``
    (what ``getMasterInfo`` answers) names the product "Event master".

    - ``readEvent(port, timeout)``: journals ``("readEvent", timeout,
      _nConnErr, busy, held)`` (``busy``: ``_eventTimerCbActive``, ``held``:
      whether the master's lock is held), then hands out the next entry of
      ``script``, or (None, None, False) when it is empty.
    - ``getStatusEventAvailable()``: one flag per port, the first one true
      while ``script`` holds an entry; ``statusError`` is raised instead when
      set. ``hasConnectionError()`` answers ``connError``; ``slow=True``
      makes ``isSpeedSlow()`` true.
    - ``steps``: the polling steps run so far; ``waitSteps(n)`` waits (at
      most ``timeout`` seconds) until ``n`` steps have run.

    ``collect``: the option "eventCollectionSize" (absent: the framework's
    default). The framework's own wait matching and event collections are
    used, journalled: ``_processWaitEvent(port, drvev, dioEvent)`` as
    ``("_processWaitEvent", port, drvev)``; ``getEventCollection(port)`` as
    ``("getEventCollection", port)`` once the master's lock was seen free
    (``RuntimeError`` when it is not free within 2 s, so that a call-back
    run under the lock fails instead of hanging).
    """

    statusError = None

    def __init__(self, script=(), period=0.1, numPorts=4, slow=False, connError=False,
                 collect=None, **kwargs):
        kwargs.setdefault("info", {"Product Name": "Event master"})
        options = {"eventCheckPeriod": period}
        if collect is not None:
            options["eventCollectionSize"] = collect
        super().__init__(options=options, **kwargs)
        self.numPorts = numPorts
        self.script = deque(script)
        self.connError = connError
        if slow:
            self.isSpeedSlow = lambda: True
        self.steps = 0
        self._stepped = threading.Condition()

    def connect(self, options=None, check=False, activatePorts=True):
        super().connect(options, check, activatePorts)
        with self._threadLock:
            self._setupEventTimer()

    def readEvent(self, port=None, timeout=0):
        self._log("readEvent", timeout, self._nConnErr, self._eventTimerCbActive,
                  self._threadLock.locked())
        if not self.script:
            return None, None, False
        entry = self.script.popleft()
        if isinstance(entry, BaseException):
            raise entry
        return entry

    def getStatusEventAvailable(self, port=None):
        if self.statusError is not None:
            raise self.statusError
        return [bool(self.script)] + [False] * (self.numPorts - 1)

    def hasConnectionError(self):
        return self.connError

    def _eventTimerCallback(self):
        try:
            super()._eventTimerCallback()
        finally:
            with self._stepped:
                self.steps += 1
                self._stepped.notify_all()

    def waitSteps(self, n, timeout=HANG_LIMIT):
        with self._stepped:
            if not self._stepped.wait_for(lambda: self.steps >= n, timeout):
                raise AssertionError("%d polling steps ran, %d expected" % (self.steps, n))

    def _processWaitEvent(self, port, drvev, dioEvent):
        self._log("_processWaitEvent", port, drvev)
        return super()._processWaitEvent(port, drvev, dioEvent)

    def getEventCollection(self, port=None):
        if not self._threadLock.acquire(timeout=2.0):
            raise RuntimeError("the master's lock is not free")
        self._threadLock.release()
        self._log("getEventCollection", port)
        return super().getEventCollection(port)


class TcpLinkMaster(LinkMaster, TcpMasterDriver):
    """A ``LinkMaster`` on the TCP master transport, made with the
    ``FrameworkMaster`` constructor (the transport's constructor does not run,
    so there is no socket): its link stands in, ``connected()`` answers
    ``_connected`` and ``tcpReconnect()`` journals ``("tcpReconnect",)``."""

    def connected(self):
        return self._connected

    def tcpReconnect(self):
        self._log("tcpReconnect")


def page1(vid, did, isdu=True):
    """The decoded Direct Parameter page 1 of a device: vendor and device ID
    and whether it supports ISDU."""
    return {"Vendor ID": vid, "Device ID": did, "IO-Link Version ID": "1.1",
            "Master Cycle Time": 0, "Min Cycle Time": 2.3, "Process Data Input Length": 2,
            "Process Data Output Length": 0,
            "Frame Capability": {"IsduSupport": 1 if isdu else 0}}


def page1_octets(vid, did, outBytes=2, revision=0x11):
    """The octets of a device's Direct Parameter page 1: vendor and device ID,
    the process-data output length in octets (up to 32) and the revision
    (0x11: 1.1, 0x10: 1.0); 16 bits of input, ISDU supported."""
    out = outBytes * 8 if outBytes <= 2 else 0x80 | (outBytes - 1)
    return bytes([0x00, 0x28, 0x0A, 0x01, revision, 0x10, out]) + vid.to_bytes(2, "big") \
        + did.to_bytes(3, "big") + bytes(4)


class ScanMaster(CommonMasterDriver, Recorder):
    """A vendor master on ``CommonMasterDriver`` with ``numPorts`` ports, made
    with the common constructor; ``options`` is handed on as given.
    ``connected()`` answers True (its connection flag stays as the
    constructor set it): a device scan asks a connected master, and one that
    is not refuses it.

    - ``devices``: ``{port: (page1, ident)}``: the decoded page 1 of the
      device on the port (see ``page1``) and what ``getDeviceInfo`` answers
      for it.
    - ``name``: what ``driverName()`` answers (default "Fake-Master");
      ``_masterInfo``: ``masterInfo`` (default: only a "Product Name").
    - ``_activatePorts(ports, options, noLock)``: journalled as
      ``("_activatePorts", ports, options)``; answers ``activated`` when
      given, else (without ``modes``, see below) the ports selected (None:
      all ports).
    - ``readPage1(port, ...)``: journalled as ``("readPage1", port, noneIfException)``;
      the page 1 of the port's device and three further values, or four
      Nones for a port without a device.
    - ``getDeviceInfo(port, identIndexes)``: journalled; the device's ident
      (an empty one for a device known only from ``pages``).

    Made with ``modes``, it is a master with port activation, as the vendor
    masters are: ``_activatePorts`` runs the framework's activation
    (``_activatePortsEx`` with the policy default "auto"), and the master
    answers what activation asks of a vendor master. Each call is journalled;
    the ``noLock`` values it receives are collected in ``noLocks``.

    - ``modes``: the mode of pin 4 of each port as the master reports it;
      ``getPortMode(port, noLock)`` answers it, journalled as
      ``("getPortMode", port)``. The caches ``_portModes`` and ``_dioModes``
      are sized to the ports (None: not read yet).
    - ``setPortConfig(port, pinCQ, ...)``: journalled as
      ``("setPortConfig", port, pinCQ)``, every argument by name appended to
      ``configs``; the port's mode becomes ``pinCQ`` unless the port is in
      ``stuck``; then the framework's ``_updatePortCfg``, as vendor masters
      end their port configuration.
    - ``clearStatus(port)``: journalled.
    - ``_checkAndReactivateIolinkMode(port, portMode, dsCfg, outBytes,
      checkConn)``: journalled with those arguments; answers
      ``reactivate.get(port, 0)``; a port in ``dio`` is found working as
      digital I/O and joins ``_dioPorts``.
    - ``_isPortActive(port)``: journalled; a port with a device (an entry of
      ``pages``) in an activated mode answers ``(True, vendor ID, "operate")``
      once it was asked ``silentPolls.get(port, 0)`` times before; a port in
      ``linked`` answers ``(True, 0, "linked")``; any other port
      ``(False, 0, "no device")``.
    - ``read(port, index)``: journalled as ``("read", port, index)``; the
      port's list in ``reads`` when there is one, answered item by item (the
      last one stays; an exception is raised); otherwise the octets of the
      device's page 1 in ``pages`` (None without a device).
    - ``_getPorts(onlyConnected)``: journalled; every port.
    - ``readPage1`` answers a port of ``pages`` (not in ``devices``) from the
      decoded octets; its ``noLock`` joins ``noLocks``.
    """

    def __init__(self, numPorts=4, devices=None, name="Fake-Master", masterInfo=None,
                 options=None, baseDrv=None, address="192.168.0.30", journal=None,
                 activated=None, modes=None, pages=None, stuck=(), reactivate=None, dio=(),
                 silentPolls=None, linked=(), reads=None):
        super().__init__(FakeBaseDriver() if baseDrv is None else baseDrv, address,
                         {} if options is None else options, False, numPorts)
        Recorder.__init__(self, journal)
        self.devices = dict(devices or {})
        self.name = name
        self._masterInfo = {"Product Name": "AL1350"} if masterInfo is None else masterInfo
        self.activated = activated
        self.modes = None if modes is None else list(modes)
        if modes is not None:
            self._portModes, self._dioModes = [None] * numPorts, [None] * numPorts
        self.pages = dict(pages or {})
        self.stuck = set(stuck)
        self.reactivate = dict(reactivate or {})
        self.dio = set(dio)
        self.silentPolls = dict(silentPolls or {})
        self.linked = set(linked)
        self.reads = {port: list(answers) for port, answers in (reads or {}).items()}
        self.polls = {}
        self.configs = []
        self.noLocks = set()

    def driverName(self):
        return self.name

    def getBaseDriverType(self):
        return type(self.baseDrv)

    def connected(self):
        return True

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self._log("_activatePorts", ports, options)
        if self.activated is not None:
            return self.activated
        if self.modes is not None:
            return self._activatePortsEx(ports, options, "auto", noLock)
        return list(range(self.numPorts)) if ports is None else list(ports)

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self._log("readPage1", port, noneIfException)
        self.noLocks.add(noLock)
        if port in self.pages and port not in self.devices:
            return Korvane.parseDirectParameterPage(self.pages[port])
        if port not in self.devices:
            return None, None, None, None
        return self.devices[port][0], 2, 0, 2.3

    # -- port activation --------------------------------------------------------
    def getPortMode(self, port, noLock=False):
        self._log("getPortMode", port)
        self.noLocks.add(noLock)
        return self.modes[port]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED,
                      iolVer=IoddMasterDriver.IolVersion.IOL_11,
                      inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0,
                      lastPort=True, noLock=False, check=True):
        self._log("setPortConfig", port, pinCQ)
        self.noLocks.add(noLock)
        self.configs.append(dict(
            port=port, pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes,
            dsCfg=dsCfg, iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did,
            lastPort=lastPort, noLock=noLock, check=check))
        if pinCQ is not None and port not in self.stuck:
            self.modes[port] = pinCQ
        self._updatePortCfg(port, pinCQ, pinDIO, lastPort, noLock, check)

    def clearStatus(self, port):
        self._log("clearStatus", port)

    def _checkAndReactivateIolinkMode(self, port, portMode,
                                      dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED,
                                      outBytes=32, checkConn=False, noLock=False):
        self._log("_checkAndReactivateIolinkMode", port, portMode, dsCfg, outBytes, checkConn)
        self.noLocks.add(noLock)
        if port in self.dio and port not in self._dioPorts:
            self._dioPorts.append(port)
        return self.reactivate.get(port, 0)

    def _isPortActive(self, port, noLock=False):
        self._log("_isPortActive", port)
        self.noLocks.add(noLock)
        polls = self.polls[port] = self.polls.get(port, 0) + 1
        if (port in self.pages and self.modes[port].activated()
                and polls > self.silentPolls.get(port, 0)):
            return True, int.from_bytes(self.pages[port][7:9], "big"), "operate"
        if port in self.linked:
            return True, 0, "linked"
        return False, 0, "no device"

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._log("read", port, index)
        self.noLocks.add(noLock)
        if port in self.reads:
            answers = self.reads[port]
            answer = answers.pop(0) if len(answers) > 1 else answers[0]
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return self.pages.get(port)

    def _getPorts(self, onlyConnected=None):
        self._log("_getPorts", onlyConnected)
        return list(range(self.numPorts))

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self._log("getDeviceInfo", ports, identIndexes)
        return self.devices[ports][1] if ports in self.devices else {}


class FakeSimMaster(Recorder):
    """A simulation master driver at ``address`` of the simulator's base
    driver ``baseDrv`` with ``numPorts`` ports; its ``core`` is a real
    ``SimMasterCore``, plugged in unless ``pluggedin`` is False."""

    def __init__(self, baseDrv, address="sim", numPorts=4, pluggedin=True, journal=None):
        from velmora.base._Pellune import SimMasterCore

        super().__init__(journal)
        self.baseDrv = baseDrv
        self.address = address
        self.core = SimMasterCore(baseDrv, address)
        self.core.numPorts = numPorts
        self.core.pdOut.extend(bytearray(1) for _ in range(numPorts))
        if pluggedin:
            self.core.plugin()

    def pluggedin(self):
        return self.core.pluggedin()

    def getMasterInfo(self):
        self._log("getMasterInfo")
        return self.core.getMasterInfo()


# -- the master framework's operations built separately ---------------------------


class _StandIns:
    """The framework's operations as its parts describe them, in plain Python:
    streaming (never active)."""

    def isStreamingActive(self, port=None):
        return False


# Each operation with arguments that reach its body: a placeholder raises
# NotImplementedYet at once, a real body fails (or not) on the dummy values.
_PROBES = {"isStreamingActive": (None,)}


def framework_placeholder(name):
    """Whether the framework's operation ``name`` is still a placeholder."""
    try:
        getattr(IoddMasterDriver, name)(*_PROBES[name])
    except Brandolt.NotImplementedYet:
        return True
    except Exception:
        pass
    return False


def framework_stand_ins():
    """A subclass of ``IoddMasterDriver`` holding a stand-in for each of the
    framework's operations above that is still a placeholder (none once they
    have all landed). Placed after a master class among the bases of a
    subclass, it supplies them to that class and to its ``super()``."""
    members = {name: _StandIns.__dict__[name] for name in _PROBES
               if framework_placeholder(name)}
    return type("FrameworkStandIns", (IoddMasterDriver,), members)


def sim_master_classes():
    """The simulated master core and driver classes of ``_Pellune`` completed
    with ``framework_stand_ins()``: ``(core class, driver class)``."""
    from velmora.base import _Pellune

    stand_ins = framework_stand_ins()
    core = type("SimMasterCore", (_Pellune.SimMasterCore, stand_ins), {})
    driver = type("SimMasterDriver", (_Pellune.SimMasterDriver, stand_ins), {})
    return core, driver
