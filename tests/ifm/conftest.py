"""Set-up of the ifm tests: the fake IoT-core master (``fake``), a
statistics record with its receive duration (``stat``), and ``form``, which
runs a test with the master's answers as bytes, as str, and in a form that
only the host's JSON reader takes (a member with a non-ASCII text in
front), so that the engine's reading and the host's agree.

The master driver: ``make_master`` and ``master`` give a small concrete ifm
master (``IfmTestMaster``, a Python subclass that sets ``_commAddr`` and
``_sendRcv`` as the IP and USB masters do) over the fake master, with the
front end, a registry and statistics of the test's own and pauses that
return at once (``quick``)."""

import threading
from types import SimpleNamespace

import pytest

from fakes.base_driver import IfmBase
from fakes.clock import QuickTime
from peers.ifm_iotcore import FORMS, IfmIotCoreMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB


@pytest.fixture(params=list(FORMS))
def form(request):
    return FORMS[request.param]


@pytest.fixture
def fake():
    return IfmIotCoreMaster()


@pytest.fixture
def stat():
    return SimpleNamespace(receiveDuration=Brandolt.StatSec())


# ---------------------------------------------------------------------------
# A small concrete ifm master over the fake master's send/receive function.
# ---------------------------------------------------------------------------
ADDRESS = "192.168.0.10"


class IfmTestBase(IfmBase, K.IfmBaseDriver):
    """An ifm base driver of the family "IFM-IP": the real ifm mixin (client
    id, tree cache) on a fake base driver."""

    def __init__(self):
        IfmBase.__init__(self)
        K.IfmBaseDriver.__init__(self)
        self.pushed = []

    def isValid(self):
        return self._active

    def _readEventBuffer(self, address, port=None):
        """The oldest pushed event (of the port) from ``pushed``, a list of
        (address, port, event), as (port, event); (None, None) for none."""
        for i, (a, p, event) in enumerate(self.pushed):
            if a == address and (port is None or p == port):
                del self.pushed[i]
                return p, event
        return None, None

    def getDriverInfo(self):
        return {"name": "IFM-IP", "version": "1.0"}


class IfmTestMaster(K.IfmMasterDriver):
    """The ifm master as a concrete master makes it: numPorts 0, its
    ``_commAddr`` and ``_sendRcv`` set after construction.
    ``getMasterInfo`` counts its calls in ``infoReads``; event checking is a
    counter (``eventChecksOff``), the lock of transfers ``_commThreadLock``
    a lock of its own; the callback URL,
    listener port, event decoding and connection check are stand-ins of the
    IP master's."""

    @staticmethod
    def driverName():
        return "IFM-IP"

    def __init__(self, base, sendRcv, address=ADDRESS, options=None):
        super().__init__(base, address, {} if options is None else options, False, 0)
        # a connected master: its requests pass the gate before its link
        self._connected = True
        self._commAddr = address
        self._sendRcv = sendRcv
        self._commThreadLock = threading.Lock()
        self.infoReads = 0
        self.eventChecksOff = 0
        self.disableError = None

    def disableEventChecking(self):
        """Counts the suspensions; raises ``disableError`` (before counting)
        when set."""
        if self.disableError is not None:
            raise self.disableError
        self.eventChecksOff += 1

    def enableEventChecking(self):
        self.eventChecksOff -= 1

    def getMasterInfo(self):
        self.infoReads += 1
        self._masterInfo = {"Product Name": "AL1350"}
        return self._masterInfo

    # What the IP master supplies for pushes and events.
    _netport = 41000
    eventCounters = None

    def _getSubscriptionCallback(self, callbackAddr):
        return "http://%s:%d/" % (callbackAddr, self._netport)

    def _processEvent(self, port, ret, address, parseRawEvent, processMasterEvents=None,
                      store=True):
        """Decodes the raw event with ``parseRawEvent``; each call is kept in
        ``processed``."""
        if self.eventCounters is None:
            self.eventCounters, self.processed = {}, []
        self.processed.append((port, bytes(ret), address, store))
        return parseRawEvent(ret, port, address, self.eventCounters)[0]

    def _checkMasterComm(self, stat=None):
        self.commChecks = getattr(self, "commChecks", 0) + 1


@pytest.fixture
def quick(monkeypatch):
    """Pauses of the drivers return at once (``quick.sleeps`` keeps them)."""
    q = QuickTime()
    monkeypatch.setattr(KB, "time", q)
    monkeypatch.setattr(K, "time", q)
    return q


@pytest.fixture
def make_master(frontend, driver_registry, stats, quick):
    """``make_master(fake=None, detect=True)``: an ``IfmTestMaster`` over the
    fake master (a new four-port one unless given), its ports detected
    unless ``detect`` is false."""
    def make(fake=None, detect=True, cls=IfmTestMaster):
        m = cls(IfmTestBase(), IfmIotCoreMaster() if fake is None else fake)
        if detect:
            m._getNumPorts()
        return m
    return make


@pytest.fixture
def master(make_master, fake):
    return make_master(fake)


# ---------------------------------------------------------------------------
# The ifm-IP drivers over HTTP on loopback.
# ---------------------------------------------------------------------------
LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8"}
NO_EVENTS = {"eventCheckPeriod": 0}


@pytest.fixture
def ip_setting(frontend, driver_registry, monkeypatch):
    """The front end, a registry and global statistics of the test's own;
    the class-wide tree time-out as at import."""
    from fakes.base_driver import DRIVERS

    monkeypatch.setattr(KB.IoddBaseDriver, "globalStat",
                        Brandolt.Statistics([K.IfmIpBaseDriver] + DRIVERS))
    monkeypatch.setattr(K.IfmIpBaseDriver, "_discoverTimeout", 5.0)
    return frontend


@pytest.fixture
def make_base(ip_setting):
    """``make_base(**options)``: the ifm-IP base driver on the loopback
    interface; closed after the test."""
    from fakes.lifetime import until_test_end

    def make(**options):
        options.setdefault("interfaces", LOOPBACK)
        return K.IfmIpBaseDriver(options=options)

    yield from until_test_end(make, lambda b: b.close() if b._active else None)


@pytest.fixture
def http_masters():
    """``http_masters(cls=IfmHttpMaster, **settings)``: a fake ifm master
    over HTTP on 127.0.0.1; closed after the test."""
    from fakes.lifetime import close, until_test_end
    from peers.ifm_http import IfmHttpMaster

    yield from until_test_end(lambda cls=IfmHttpMaster, **s: cls(**s), close)


@pytest.fixture
def http_master(http_masters):
    return http_masters()


@pytest.fixture
def ip_masters(make_base, http_masters):
    """``ip_masters(base, address, connect=True, options=NO_EVENTS)``: an
    ifm-IP master driver; disconnected (forced) after the test."""
    from fakes.lifetime import disconnect, until_test_end

    def make(base, address, connect=True, options=NO_EVENTS):
        return base.getMaster(address, dict(options), connect)

    yield from until_test_end(make, disconnect)
