"""Object model and engines of Brandolt against pure-Python twins, measured in
one run.

Each row times one operation of the C++ module next to a pure-Python twin
that does the same work: the twin classes below are written from what the
C++ code does (same attributes, same calls through `self`, same checks), as
a Python developer would write them. The same statement runs against the C++
object and against the twin, so both pay the same loop and look-ups.

Before anything is timed, every row checks that its twin gives the same
result (and leaves the same state) as the C++ operation on the benchmark
input; a twin that did less work would otherwise flatter the ratio.

The cells are measured in turn, all rows one after the other, several times
over; each cell keeps its best (smallest) time, so that a burst of load on a
shared machine does not hit one side of a row only. Printed lines go to a
null sink for both sides.

    python bench/bench_twins.py [--quick] [--repeat N] [--run-ms MS]

Prints a markdown table: ns per operation for C++ and the twin, the ratio
C++ / Python, the goal of the row (object model: at or below 1.0; engines:
at or below 0.03; codecs returning containers: at or below 0.2) and whether
the row meets it (judged on the unrounded ratio). About 5 s; --quick about 1 s.
"""

import argparse
import copy
import datetime
import io
import json
import math
import os
import re
import sys
import time
import timeit
from collections import deque
from contextlib import redirect_stdout

from _common import py_parseMseqCapability
from velmora.base import Brandolt as B

_MISSING = object()


# ===========================================================================
# Twins of the object model.
# ===========================================================================

# ---- Logger ----------------------------------------------------------------
_DEBUG_KEY = b"\x1cK"


class PyLogger:
    """Twin of Logger: the level test first, then one formatted line handed
    to print."""

    _dev = None

    def __init__(self, logLevel, prefix=""):
        self._logLevel = logLevel
        self._printDate = True
        self._prefix = prefix
        self.setSecondsDecimals(1)

    def setPrefix(self, label):
        self._prefix = " " + label

    def setSecondsDecimals(self, decimals):
        if not isinstance(decimals, int) or not 0 <= decimals <= 6:
            raise ValueError("decimals must be an integer from 0 to 6, not %r" % (decimals,))
        self._printSecDecimals = decimals
        if decimals:
            self._dateformat = "%.2d:%.2d:%.2d.%." + str(decimals) + "d"
            self._decimalsscale = 10 ** (6 - decimals)
        else:
            self._dateformat = "%H:%M:%S"

    def log(self, level, head, msg, *args):
        if self._logLevel < level:
            return
        if level >= 9 and PyLogger._dev != _DEBUG_KEY:
            return
        # The time stamp (a helper function in C++, inline here).
        if self._printDate:
            fmt = self._dateformat
            if self._printSecDecimals:
                now = datetime.datetime.now()
                stamp = fmt % (now.hour, now.minute, now.second,
                               now.microsecond // self._decimalsscale)
            else:
                stamp = time.strftime(fmt)
        else:
            stamp = ""
        print("[" + stamp + self._prefix + "] " + head + msg % args)

    def deprecated(self, msg, *args):
        self.log(0, "DEPRECATED: ", msg, *args)

    def error(self, msg, *args):
        self.log(1, "ERROR: ", msg, *args)

    def warning(self, msg, *args):
        self.log(2, "WARNING: ", msg, *args)

    def info(self, msg, *args):
        self.log(3, "INFO: ", msg, *args)

    def debug(self, msg, *args):
        self.log(9, "DEBUG: ", msg, *args)


# ---- ErrorHandler ----------------------------------------------------------
_MODES = {"raise": 1, "lastError": 2}


class PyErrorHandler:
    """Twin of ErrorHandler."""

    _defaultLogger = PyLogger(0)

    def __init__(self, mode="raise", logger=_defaultLogger):
        self._mode = 1
        self.maxStackLength = 100
        self._logger = logger
        self._errorStack = []
        self.mode = mode
        self.clearLastError()

    @property
    def mode(self):
        if self._mode == 1:
            return "raise"
        if self._mode == 2:
            return "lastError"
        return None

    @mode.setter
    def mode(self, value):
        try:
            mode = _MODES.get(value)
            if mode is None:
                raise Exception("invalid mode: " + str(value))
            self._mode = mode
        except Exception as e:
            self.handleError(e)

    def clearLastError(self):
        self._lastErrorCode = 0
        self._lastError = ""

    def handleError(self, error, mode=None, errInfo=None):
        self._lastErrorCode = -1
        active = self._mode if mode is None else mode
        # The text of the error (a helper function in C++, inline here).
        message = getattr(error, "message", _MISSING)
        if message is not _MISSING:
            self._lastError = message
            text = message
            code = getattr(error, "code", _MISSING)
            if code is not _MISSING and code != -1:
                self._lastErrorCode = code
                text = "%s (error code %s)" % (message, code)
            if errInfo:
                text = text + " [%s]" % (errInfo,)
        else:
            args = getattr(error, "args", _MISSING)
            if args is _MISSING:
                text = "DANGEROUS"
                self._lastError = text
            elif len(args) == 2:
                first, second = args[0], args[1]
                self._lastError = second
                if isinstance(second, tuple) and len(second) == 4:
                    text = '%s: File "%s", line %s, col %s: %s' % (first, *second)
                else:
                    text = "%s (%s)" % (second, first)
            else:
                text = " ".join([str(a) for a in args]).rstrip()
                self._lastError = text
        self._logger.error("%s", text)
        stack = self._errorStack
        stack.append(text)
        if len(stack) > self.maxStackLength:
            del stack[0]
        if active == 1:
            raise error


# ---- Stat --------------------------------------------------------------------
class PyStat:
    """Twin of Stat as the Python class it replaces keeps it: the figures
    are plain instance attributes, `mean` a property."""

    def __init__(self, scale=1, strformat="%s", histSize=10):
        self.count = 0
        self.min = 1000000.0
        self.max = -1000000.0
        self._sum = 0
        self.scale = scale
        self.format = strformat
        self.hist = deque(maxlen=histSize) if histSize else None

    def add(self, value):
        self.count += 1
        self._sum += value
        if value < self.min:
            self.min = value
        if value > self.max:
            self.max = value
        if self.hist is not None:
            self.hist.append(value)

    @property
    def mean(self):
        return self._sum / self.count


class PyStatProp(PyStat):
    """Twin of Stat with `count` a property over a stored figure, the way
    the C++ class exposes it."""

    @property
    def count(self):
        return self._count

    @count.setter
    def count(self, value):
        self._count = value


# ---- IoddEvent ---------------------------------------------------------------
class PyIoddEvent:
    """Twin of IoddEvent (construction and iteration)."""

    def __init__(self, address, port, event, description):
        self._address = address
        self._port = port
        self._event = event
        self._description = description

    def __iter__(self):
        # name, code, type, mode, source, counter: the sequence read anew at
        # each step, the time left out.
        for i in range(6):
            yield self._event[i]

    def __getitem__(self, index):
        if index > 6:
            raise IndexError("Index out of range, only 0..6 allowed")
        return self._event[index]


# ---- IoddDev -----------------------------------------------------------------
def py_isMatlabNaming(recordFieldNaming):
    lower = recordFieldNaming.lower()
    isOriginal = lower == "original"
    if not isOriginal and lower != "matlab":
        raise B.QuenlixException("Invalid record field naming: " + str(recordFieldNaming))
    return not isOriginal


def py_dictMatlabReplace(aDict, index=False, dot=False):
    raise NotImplementedError("the benchmark uses the original record field naming")


py_convertMatlabFieldName = py_dictMatlabReplace


class PyIoddDev:
    """Twin of IoddDev (construction, vendorId)."""

    def __init__(self, master, address, port, masterName, masterProdCode, devIdent=None,
                 page1=None, recordFieldNaming="original"):
        matlab = py_isMatlabNaming(recordFieldNaming)
        self._recordFieldNaming = matlab
        page = page1
        if page and matlab:
            page = py_dictMatlabReplace(page)
        self._master = master
        self._address = address
        self._port = port
        self._masterName = masterName
        self._masterProdCode = masterProdCode
        self._devIdent = devIdent
        self._page1 = page

    @property
    def vendorId(self):
        return self._getPage("Vendor ID")

    @property
    def portId(self):
        port = self._port
        master = self._master
        if master and master.baseDrv.portNumbering:
            return port + 1
        return port

    @property
    def port(self):
        return (self._address, self.portId)

    def _getPage(self, fld):
        page1 = self._page1
        if not page1:
            return None
        key = fld
        if key not in page1 and self._recordFieldNaming:
            key = py_convertMatlabFieldName(key)
        return page1[key]


# ---- DeviceContent -------------------------------------------------------------
class PyDeviceContent:
    """Twin of DeviceContent (construction)."""

    def __init__(self, masterInfo=None, port=None, data=None, ioc=None,
                 recordFieldNaming="original"):
        self._masterInfo = masterInfo
        self._port = port
        self._data = data
        self._ioc = ioc
        self._recordFieldNaming = py_isMatlabNaming(recordFieldNaming)
        if data is None:
            self._date = None
            self._time = None
        else:
            now = datetime.datetime.today()
            self._date = now.strftime("%Y-%m-%d")
            self._time = now.strftime("%H:%M:%S")


# ---- DeviceStatus --------------------------------------------------------------
class PyDeviceStatus:
    """Twin of DeviceStatus (the status properties and the JSON text)."""

    _notConnText = "not connected"

    def __init__(self, iodd):
        self._iodd = iodd

    @property
    def connected(self):
        return self._iodd.connected

    @property
    def lost(self):
        if not self.connected:
            return PyDeviceStatus._notConnText
        io = self._iodd
        r = io._checkLostDev()
        if r:
            return r
        r = io._hasConnectionError()
        if r:
            return r
        return io._checkInspectionLevelWrongDev()

    @property
    def preoperate(self):
        if not self.connected:
            return PyDeviceStatus._notConnText
        return self._iodd._hasIolink(diag=True) == 1

    @property
    def wrongDevice(self):
        if not self.connected:
            return PyDeviceStatus._notConnText
        io = self._iodd
        return io._master.isWrongDevice(io)

    @property
    def pdValid(self):
        if not self.connected:
            return PyDeviceStatus._notConnText
        return not self._iodd._dev.getStatusPdInvalid()

    @property
    def connectionError(self):
        if not self.connected:
            return PyDeviceStatus._notConnText
        return self._iodd._hasConnectionError()

    def __repr__(self):
        try:
            pdValid = self.pdValid
        except B.NotSupportedError as e:
            pdValid = str(e)
        try:
            wrongDevice = self.wrongDevice
        except B.NotSupportedError as e:
            wrongDevice = str(e)
        d = {"connected": self.connected, "lost": self.lost, "preoperate": self.preoperate,
             "wrongDevice": wrongDevice, "pdValid": pdValid,
             "connectionError": self.connectionError}
        return json.dumps({"DeviceStatus": d}, indent=4, ensure_ascii=False)


# ---- DriverOptions -------------------------------------------------------------
class PyDriverOptions(dict):
    """Twin of DriverOptions (construction, look-up, assignment)."""

    def __init__(self, driverList, *args):
        names = ["general"]
        for drv in driverList:
            names.append(drv.driverName())
        self._driverNames = tuple(names)
        self._lowerNames = tuple([n.lower() for n in self._driverNames])
        dict.__init__(self)
        if args:
            self._setOptions(*args)
        self._default = self.copy()

    def copy(self):
        return copy.deepcopy(self)

    @staticmethod
    def _checkOptions(options):
        if not isinstance(options, dict):
            raise TypeError("Invalid type. Driver options have to be dictionaries")

    def _setOptions(self, value):
        self._checkOptions(value)
        items = list(value.items())
        names = [self._getName(k) for k, _ in items]
        for _, v in items:
            self._checkOptions(v)
        dict.clear(self)
        for name, (_, v) in zip(names, items):
            self[name] = v

    def _getName(self, name):
        lowerNames = self._lowerNames
        driverNames = self._driverNames
        lname = name.lower()
        if lname in lowerNames:
            return driverNames[lowerNames.index(lname)]
        alt = lname.replace("_", "-")
        if alt in lowerNames:
            return driverNames[lowerNames.index(alt)]
        raise ValueError("Invalid driver options name: '%s'. Valid names are: %s"
                         % (name, str(driverNames)))

    def __getitem__(self, key):
        name = key if key in self._driverNames else self._getName(key)
        try:
            return dict.__getitem__(self, name)
        except KeyError:
            pass
        self[name] = {}
        return dict.__getitem__(self, name)

    def __setitem__(self, key, value):
        name = key if key in self._driverNames else self._getName(key)
        self._checkOptions(value)
        dict.__setitem__(self, name, value)


# ---- CommonDriverManager --------------------------------------------------------
class PyCommonDriverManager:
    """Twin of CommonDriverManager (base-driver registration and look-up)."""

    iodd = None

    def __init__(self):
        self._drivers = {}
        self._addresses = {}
        self._masters = {}
        self._openAddresses = {}
        self._openMasters = {}
        self._ports = {}
        self._ioddmasters = {}
        self._openDevs = {}

    def getBaseDriver(self, drvType):
        try:
            return self._drivers[drvType]
        except KeyError:
            raise B.DriverException("No driver registered for %s." % (drvType.driverName(),))

    def addBaseDriver(self, drv):
        cls = type(drv)
        drivers = self._drivers
        if cls in drivers:
            raise B.DriverException("Driver already registered: %s." % (drv.driverName(),))
        drivers[cls] = drv
        self._addresses[cls] = []
        self._openAddresses[cls] = []
        self._ioddmasters[cls] = {}
        main = PyCommonDriverManager.iodd
        if main:
            main._logger.debug('Opened base driver "%s".', drv.driverName())


# ---- Statistics (the registry's cached master view) ---------------------------
class PyStatistics:
    """Twin of the statistics registry's master-view look-up."""

    def __init__(self):
        self._cache = {}
        self._addrPorts = {"sim": []}
        # The registry's base constructor lists its statistics with dir(self),
        # which moves the instance's attributes into a dict of their own (so
        # does the C++ one): the reads of the timed call find them there.
        dir(self)

    @staticmethod
    def getMasterSel(drv, addr=None):
        name = drv.driverName()
        if name == "Sim":
            return (name, "sim")
        if addr:
            return (name, addr)
        return (drv.baseDrv.driverName(), drv.address)

    def getMasterStatistics(self, drv, addr=None):
        # The selection through the class at each call, as the C++ method
        # reaches it.
        sel = PyStatistics.getMasterSel(drv, addr)
        view = self._cache.get(sel)
        if view:
            return view
        if addr not in self._addrPorts:
            self._addrPorts[addr] = []
        view = self._cache[sel] = self._makeView(drv, addr)
        return view


# ===========================================================================
# Twins of the engines.
# ===========================================================================
def py_undefIfNone(obj):
    return "undefined" if obj is None else obj


def py_toHexDelim(arr, delim=""):
    return delim.join(["%02X" % v for v in arr])


def py_toHex(arr, pre="0x"):
    return pre + "".join(["%02X" % v for v in arr])


def py_convertToAscii(aName):
    return (aName.replace("ä", "ae").replace("ö", "oe").replace("ü", "ue")
            .replace("Ä", "Ae").replace("Ö", "Oe").replace("Ü", "Ue").replace("ß", "ss")
            .replace("é", "e").replace("è", "e").replace("á", "a").replace("à", "a"))


# ===========================================================================
# Stand-ins both sides share: the front end's objects and the drivers.
# ===========================================================================
class StandInDriver:
    """A driver class as DriverOptions and the registry see it."""

    name = "SIM"

    def driverName(self):
        return self.name


DRIVER_CLASSES = [type("Drv_" + n.replace("-", "_"), (StandInDriver,), {"name": n})
                  for n in ("SIM", "TMG-IP", "TMG-USB", "IOL-HAT", "REST", "BLE")]


class StandInMaster:
    def isWrongDevice(self, iodd):
        return False


class StandInDev:
    def getStatusPdInvalid(self):
        return 0


class StandInIodd:
    """The front end's per-device object, connected, every check answering
    'no fault'."""

    def __init__(self):
        self.connected = True
        self._master = StandInMaster()
        self._dev = StandInDev()

    def _checkLostDev(self):
        return False

    def _hasConnectionError(self):
        return False

    def _checkInspectionLevelWrongDev(self):
        return False

    def _hasIolink(self, diag=True):
        return 2


# ===========================================================================
# Rows.
# ===========================================================================
class Row:
    """One operation: `stmt` run with the names of `cpp` and of `py`.
    `kind`: "model" (goal C++/Python at or below 1.0), "engine" (at or below
    0.03), "codec" (a decoder returning containers: at or below 0.2) or
    "info" (shown for comparison, no goal of its own). `check(cpp,
    py)` asserts that both sides agree; by default `stmt` is evaluated once
    on each side and the results compared."""

    def __init__(self, kind, label, stmt, cpp, py, check=None):
        self.kind, self.label, self.stmt, self.cpp, self.py = kind, label, stmt, cpp, py
        self._check = check

    def check(self):
        if self._check is not None:
            self._check(self.cpp, self.py)
            return
        got = eval(self.stmt, {}, dict(self.cpp))
        want = eval(self.stmt, {}, dict(self.py))
        assert type(got) is type(want) and got == want, (self.label, got, want)


GOALS = {"model": 1.0, "engine": 0.03, "codec": 0.2}

SAMPLES = [((i * 7919) % 1000 + 1) * 1e-5 for i in range(50)]
EVENT = ("Temperature fault", 0x4210, "ERROR", "APPEARED", "DEVICE", 17, "12:00:01.250")
PAGE1 = {"Master Command": 0, "Master Cycle Time": "none", "Min Cycle Time": "2.3ms",
         "M-Sequence Capability": 0x2B, "IO-Link Version ID": "1.1",
         "Process Data In": {"Type": "2 octets", "Byte Length": 2, "SIO Supported": True},
         "Process Data Out": {"Type": "1 octets", "Byte Length": 1},
         "Vendor ID": 0x0123, "Device ID": 0x045678, "Function ID": 0,
         "Frame Capability": py_parseMseqCapability(0x2B, 2, 1)}
HEX64 = [(i * 37) & 0xFF for i in range(64)]
NAME_UMLAUT = "Überlastungsgrenze für Größe der Äußeren Hülle"
NAME_ASCII = "Process data output configuration of channel 2"


def check_event(cpp, py):
    made = [eval("E(a, p, e, d)", {}, dict(side)) for side in (cpp, py)]
    assert [vars(m) for m in made][0] == vars(made[1])


def fed(stat):
    for v in SAMPLES:
        stat.add(v)
    return stat


def stat_state(s):
    return (s.count, s._sum, s.min, s.max, list(s.hist))


def check_add(cpp, py):
    c, p = fed(B.Stat()), fed(PyStat())
    assert stat_state(c) == stat_state(p), (stat_state(c), stat_state(p))
    c.add(0.5), p.add(0.5)
    assert stat_state(c) == stat_state(p)


def handler_state(h):
    return h._lastError, h._lastErrorCode, list(h._errorStack)


def check_handle(cpp, py):
    c = B.ErrorHandler("lastError", B.Logger(0))
    p = PyErrorHandler("lastError", PyLogger(0))
    out = io.StringIO()
    with redirect_stdout(out):
        for _ in range(3):
            assert c.handleError(cpp["e"]) is None and p.handleError(py["e"]) is None
    assert out.getvalue() == "", out.getvalue()
    assert handler_state(c) == handler_state(p), (handler_state(c), handler_state(p))


DEV_ATTRS = ("_recordFieldNaming", "_master", "_address", "_port", "_masterName",
             "_masterProdCode", "_devIdent", "_page1")


def check_dev(cpp, py):
    c = cpp["IoddDev"](cpp["m"], "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    p = py["IoddDev"](py["m"], "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    cs = {a: getattr(c, a) for a in DEV_ATTRS}
    ps = {a: getattr(p, a) for a in DEV_ATTRS}
    assert cs == ps, (cs, ps)
    assert c.vendorId == p.vendorId == 0x0123


def check_update(cpp, py):
    c, p = cpp["o"], py["o"]
    for k, v in (("sim", {"noZeroInit": True}), ("TMG_IP", {"timeout": 2})):
        c[k] = v
        p[k] = v
    assert dict(c) == dict(p) and list(c) == list(p), (dict(c), dict(p))


STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\.\d")


def check_log(stmt):
    def check(cpp, py):
        lines = []
        for env in (cpp, py):
            out = io.StringIO()
            with redirect_stdout(out):
                exec(stmt, {}, dict(env))
            lines.append(out.getvalue())
        c, p = lines
        assert STAMP.match(c) and STAMP.match(p), (c, p)
        assert STAMP.sub("", c) == STAMP.sub("", p), (c, p)
    return check


def make_rows():
    rows = []

    # Stat: reading a figure, adding a sample.
    c_stat = fed(B.Stat())
    rows.append(Row("model", "`Stat.count`, twin: plain attribute", "o.count",
                    {"o": c_stat}, {"o": fed(PyStat())}))
    rows.append(Row("info", "`Stat.count`, twin: property", "o.count",
                    {"o": c_stat}, {"o": fed(PyStatProp())}))
    rows.append(Row("model", "`StatMs.count`, twin: plain attribute", "o.count",
                    {"o": fed(B.StatMs())}, {"o": fed(PyStat(1000, "%.3f ms"))}))
    rows.append(Row("model", "`Stat.mean` (property on both sides)", "o.mean",
                    {"o": c_stat}, {"o": fed(PyStat())}))
    rows.append(Row("model", "`Stat.add(0.0123)`", "o.add(0.0123)",
                    {"o": fed(B.Stat())}, {"o": fed(PyStat())}, check_add))

    # ErrorHandler: mode "lastError", a logger whose level hides the line.
    value_error = ValueError("value out of range: 42")
    drv_error = B.DriverException("Communication with the master failed")
    for label, err in (("`handleError(ValueError(...))`, no `message`", value_error),
                       ("`handleError(DriverException(...))`", drv_error)):
        rows.append(Row("model", label, "h.handleError(e)",
                        {"h": B.ErrorHandler("lastError", B.Logger(0)), "e": err},
                        {"h": PyErrorHandler("lastError", PyLogger(0)), "e": err},
                        check_handle))

    # Records.
    args = ("192.168.0.10", 1, EVENT, "Temperature above the limit")
    rows.append(Row("model", "`tuple(IoddEvent)`", "tuple(o)",
                    {"o": B.IoddEvent(*args)}, {"o": PyIoddEvent(*args)}))
    rows.append(Row("model", "`IoddEvent[3]`", "o[3]",
                    {"o": B.IoddEvent(*args)}, {"o": PyIoddEvent(*args)}))
    rows.append(Row("model", "`IoddEvent(...)`", "E(a, p, e, d)",
                    {"E": B.IoddEvent, "a": args[0], "p": args[1], "e": args[2], "d": args[3]},
                    {"E": PyIoddEvent, "a": args[0], "p": args[1], "e": args[2], "d": args[3]},
                    check_event))
    master = object()
    dev_stmt = "IoddDev(m, '192.168.0.10', 1, 'Bench master', 'BM-1', None, page)"
    rows.append(Row("model", "`IoddDev(...)`, page 1 given, original naming", dev_stmt,
                    {"IoddDev": B.IoddDev, "m": master, "page": PAGE1},
                    {"IoddDev": PyIoddDev, "m": master, "page": PAGE1}, check_dev))
    def check_content(cpp, py):
        c, p = cpp["DeviceContent"](), py["DeviceContent"]()
        assert vars(c) == vars(p), (vars(c), vars(p))
    rows.append(Row("model", "`DeviceContent()`", "DeviceContent()",
                    {"DeviceContent": B.DeviceContent}, {"DeviceContent": PyDeviceContent},
                    check_content))
    c_dev = B.IoddDev(master, "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    p_dev = PyIoddDev(master, "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    rows.append(Row("model", "`IoddDev.vendorId`", "o.vendorId", {"o": c_dev}, {"o": p_dev}))

    class Base:
        portNumbering = True

    class Master:
        baseDrv = Base()

    c_dev = B.IoddDev(Master(), "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    p_dev = PyIoddDev(Master(), "192.168.0.10", 1, "Bench master", "BM-1", None, PAGE1)
    rows.append(Row("model", "`IoddDev.port` (ports numbered from 1)", "o.port",
                    {"o": c_dev}, {"o": p_dev}))
    iodd = StandInIodd()
    c_st, p_st = B.DeviceStatus(iodd), PyDeviceStatus(iodd)
    rows.append(Row("model", "`DeviceStatus.lost` (connected, no fault)", "o.lost",
                    {"o": c_st}, {"o": p_st}))
    rows.append(Row("model", "`repr(DeviceStatus)` (JSON text)", "repr(o)",
                    {"o": c_st}, {"o": p_st}))

    # DriverOptions.
    drivers = [cls() for cls in DRIVER_CLASSES]
    initial = {"sim": {"noZeroInit": False}, "TMG-IP": {"timeout": 1.0}}
    c_opts, p_opts = B.DriverOptions(drivers, initial), PyDriverOptions(drivers, initial)
    rows.append(Row("model", "`DriverOptions['SIM']` (name as registered)", "o['SIM']",
                    {"o": c_opts}, {"o": p_opts}))
    rows.append(Row("model", "`DriverOptions['tmg_ip']` (other case, `_` for `-`)",
                    "o['tmg_ip']", {"o": c_opts}, {"o": p_opts}))
    value = {"noZeroInit": True}
    rows.append(Row("model", "`DriverOptions['sim'] = {...}`", "o['sim'] = v",
                    {"o": B.DriverOptions(drivers, initial), "v": value},
                    {"o": PyDriverOptions(drivers, initial), "v": value}, check_update))

    # CommonDriverManager: a registered base driver among six.
    c_mgr, p_mgr = B.CommonDriverManager(), PyCommonDriverManager()
    for drv in drivers:
        c_mgr.addBaseDriver(drv)
        p_mgr.addBaseDriver(drv)
    wanted = DRIVER_CLASSES[3]

    def check_mgr(cpp, py):
        assert cpp["m"].getBaseDriver(wanted) is py["m"].getBaseDriver(wanted) is drivers[3]
    rows.append(Row("model", "`CommonDriverManager.getBaseDriver(cls)`", "m.getBaseDriver(T)",
                    {"m": c_mgr, "T": wanted}, {"m": p_mgr, "T": wanted}, check_mgr))

    # Statistics: the cached view of a master (every call after the first).
    master_drv = drivers[1]
    c_reg = B.Statistics(drivers)
    view = c_reg.getMasterStatistics(master_drv, "192.168.0.10")
    p_reg = PyStatistics()
    p_reg._makeView = lambda drv, addr: view

    def check_reg(cpp, py):
        got = [side["s"].getMasterStatistics(side["d"], side["a"]) for side in (cpp, py)]
        assert got[0] is got[1] is view, got
        assert list(cpp["s"]._cache) == list(py["s"]._cache), (cpp["s"]._cache, py["s"]._cache)
    reg_names = {"d": master_drv, "a": "192.168.0.10"}
    rows.append(Row("model", "`Statistics.getMasterStatistics(drv, addr)` (view cached)",
                    "s.getMasterStatistics(d, a)", dict(reg_names, s=c_reg),
                    dict(reg_names, s=p_reg), check_reg))

    # A printed Logger line (stdout goes to a null sink while timing).
    for label, stmt in (
            ("`Logger.info` printed, `%s` format", "lg.info(f, 'SIM', '192.168.0.10', 'X1', '')"),
            ("`Logger.info` printed, `%d`/`%.3f` format", "lg.info(g, 16, 0, 12.345)")):
        c_log, p_log = B.Logger(3), PyLogger(3)
        c_log.setPrefix("port 1")
        p_log.setPrefix("port 1")
        names = {"f": '%s master connected to "%s": %s%s',
                 "g": "read index %d subindex %d in %.3f ms"}
        rows.append(Row("model", label, stmt, dict(names, lg=c_log), dict(names, lg=p_log),
                        check_log(stmt)))

    # Engines.
    rows.append(Row("engine", "`toHexDelim` of 64 ints, `' '`", "f(a, ' ')",
                    {"f": B.toHexDelim, "a": HEX64}, {"f": py_toHexDelim, "a": HEX64}))
    rows.append(Row("engine", "`toHex` of 64 ints", "f(a)",
                    {"f": B.toHex, "a": HEX64}, {"f": py_toHex, "a": HEX64}))
    rows.append(Row("engine", "`_convertToAscii`, 46 chars with 7 to replace", "f(s)",
                    {"f": B._convertToAscii, "s": NAME_UMLAUT},
                    {"f": py_convertToAscii, "s": NAME_UMLAUT}))
    rows.append(Row("engine", "`_convertToAscii`, 47 chars, nothing to replace", "f(s)",
                    {"f": B._convertToAscii, "s": NAME_ASCII},
                    {"f": py_convertToAscii, "s": NAME_ASCII}))
    rows.append(Row("codec", "`parseMseqCapability(0x2B, 2, 1)`", "f(0x2B, 2, 1)",
                    {"f": B.parseMseqCapability}, {"f": py_parseMseqCapability}))

    # References: the cheapest getter and the cheapest function call of the
    # toolkit, the floors under the rows above.
    ev_c, ev_p = B.IoddEvent(*args), PyIoddEvent(*args)
    ev_p.address = ev_p._address
    rows.append(Row("info", "reference: `IoddEvent.address` (alias getter), twin: plain attribute",
                    "o.address", {"o": ev_c}, {"o": ev_p}))
    rows.append(Row("info", "reference: `undefIfNone(s)` (function returning its argument)",
                    "f(s)", {"f": B.undefIfNone, "s": NAME_ASCII},
                    {"f": py_undefIfNone, "s": NAME_ASCII}))
    return rows


# ===========================================================================
# Timing.
# ===========================================================================
UNROLL = 10  # copies of the statement per loop pass: the loop costs < 1 ns per operation


class Cell:
    def __init__(self, stmt, names):
        setup = "; ".join(f"{n} = _env[{n!r}]" for n in sorted(names)) or "pass"
        self.timer = timeit.Timer("\n".join([stmt] * UNROLL), setup=setup,
                                  globals={"_env": names})
        self.number = 1
        self.best = math.inf

    def calibrate(self, seconds):
        n = 1
        while True:
            t = self.timer.timeit(n)
            if t >= seconds / 5:
                self.number = max(1, round(n * seconds / t))
                return
            n *= 10 if t < seconds / 50 else 3

    def measure(self):
        ns = self.timer.timeit(self.number) / (self.number * UNROLL) * 1e9
        self.best = min(self.best, ns)


def fmt_ns(ns):
    if ns >= 10000:
        return f"{ns / 1000:.1f} us"
    if ns >= 100:
        return f"{ns:.0f} ns"
    return f"{ns:.1f} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="short runs and 3 repeats (a few seconds)")
    ap.add_argument("--repeat", type=int, help="rounds over all cells (default 15, quick 3)")
    ap.add_argument("--run-ms", type=float, help="length of one timed run (default 5, quick 2)")
    opts = ap.parse_args()
    repeat = opts.repeat or (3 if opts.quick else 15)
    run_s = (opts.run_ms or (2.0 if opts.quick else 5.0)) / 1000

    rows = make_rows()
    for row in rows:
        row.check()

    load0 = os.getloadavg()
    real_stdout = sys.stdout
    with open(os.devnull, "w") as sink:
        sys.stdout = sink
        try:
            cells = [(Cell(r.stmt, r.cpp), Cell(r.stmt, r.py)) for r in rows]
            for pair in cells:
                for cell in pair:
                    cell.calibrate(run_s)
            for k in range(repeat):
                for pair in cells:
                    # Alternate which side goes first.
                    for cell in (pair if k % 2 == 0 else pair[::-1]):
                        cell.measure()
        finally:
            sys.stdout = real_stdout
    load1 = os.getloadavg()

    print(f"Python {sys.version.split()[0]}; best of {repeat} rounds over all cells, "
          f"runs of about {run_s * 1000:.0f} ms; load average {load0[0]:.1f} before, "
          f"{load1[0]:.1f} after, {os.cpu_count()} CPUs")
    print()
    print("| operation | C++ | Python twin | C++ / Python | goal | |")
    print("|---|---|---|---|---|---|")
    for row, (c, p) in zip(rows, cells):
        ratio = c.best / p.best
        goal = GOALS.get(row.kind)
        if goal is None:
            goal_txt, mark = "-", ""
        else:
            goal_txt = f"<= {goal:g}"
            mark = "met" if ratio <= goal else "not met"
        ratio_txt = f"{ratio:.3f}" if ratio < 0.1 else f"{ratio:.2f}"
        print(f"| {row.label} | {fmt_ns(c.best)} | {fmt_ns(p.best)} | {ratio_txt} "
              f"| {goal_txt} | {mark} |")


if __name__ == "__main__":
    main()
