"""Fake front end: the objects that the communication library above the
driver layer hands to it, reduced to what the driver layer calls.

- ``FakeMain``: the main object stored in ``CommonDriverManager.iodd``; holds
  ``_logger``.
- ``FakeIodd``: the per-device object (connection checks, IO-Link state, its
  device and master drivers, error texts and codes, ``_errorHandler``).
- ``FakeIoc``: the communication object (index and variable access, system
  commands).
- ``FakeMaster``: the front end's master object (``_master``, ``address``).

Every fake is configured through constructor arguments and plain attributes
and records the calls it receives in ``calls`` (operation name and arguments),
so a test can check what was asked and in which order.
"""

from velmora.base import Brandolt

from fakes.logger import RecordingLogger
from fakes.master_driver import FakeMasterDriver


class FakeMain:
    """The front end's main object; truthy, with a ``_logger``."""

    def __init__(self, logger=None, logLevel=0):
        self._logger = logger if logger is not None else RecordingLogger(logLevel)


class FakeMaster:
    """The front end's object for one master: ``_master`` and ``address``."""

    def __init__(self, master=None, address=None):
        self._master = master if master is not None else FakeMasterDriver()
        self.address = address if address is not None else self._master.address


class FakeIoc:
    """Communication object of one device.

    - ``indices``: ``{index: value, (index, subindex): value}`` for
      ``read(index[, subindex])``; ``write(index, subindex, value)`` stores
      there and answers None.
    - ``variables``: ``{name: value}`` for ``read(name)`` and
      ``write(name, value)``; an unknown name raises ``KeyError``.
    - ``writeErrors``: ``{name: code}``, the code ``write(name, value)``
      answers (0 when missing; the value is stored only for 0).
    - ``errorTexts``: ``{code: text}`` for ``getError`` (default "Error <code>").
    - ``sysCommands``: ``{name: value}`` of the system commands (index 2).
    """

    def __init__(self, indices=None, variables=None, writeErrors=None, errorTexts=None,
                 sysCommands=None):
        self.indices = dict(indices or {})
        self.variables = dict(variables or {})
        self.writeErrors = dict(writeErrors or {})
        self.errorTexts = dict(errorTexts or {})
        self.sysCommands = dict(sysCommands or {})
        self.calls = []

    def read(self, index, subindex=None):
        self.calls.append(("read", (index,) if subindex is None else (index, subindex)))
        if isinstance(index, str):
            return self.variables[index]
        return self.indices[index if subindex is None else (index, subindex)]

    def write(self, *args):
        self.calls.append(("write", args))
        if len(args) == 2:
            name, value = args
            code = self.writeErrors.get(name, 0)
            if code == 0:
                self.variables[name] = value
            return code
        index, subindex, value = args
        self.indices[(index, subindex)] = value
        return None

    def getError(self, code):
        self.calls.append(("getError", (code,)))
        return self.errorTexts.get(code, "Error %d" % code)

    def getVariableNames(self, sort=True, matlabNaming=True):
        self.calls.append(("getVariableNames", (sort, matlabNaming)))
        names = list(self.variables)
        return sorted(names) if sort else names

    def getValueNames(self, index, sort=True):
        self.calls.append(("getValueNames", (index, sort)))
        names = list(self.sysCommands) if index == 2 else []
        return sorted(names) if sort else names

    def getValue(self, index, key):
        self.calls.append(("getValue", (index, key)))
        if isinstance(key, str):
            return self.sysCommands[key]
        for name, value in self.sysCommands.items():
            if value == key:
                return name
        raise KeyError(key)

    def sysCmd(self, name):
        self.calls.append(("sysCmd", (name,)))
        if name not in self.sysCommands:
            raise KeyError(name)
        return None


class FakeIodd:
    """Per-device object of the front end.

    - ``connected``: truth value; ``connectionError``, ``lostDev``,
      ``wrongDev``: answers of ``_hasConnectionError``, ``_checkLostDev``,
      ``_checkInspectionLevelWrongDev``; ``iolink``: answer of ``_hasIolink``
      (0 no IO-Link, 1 preoperate, 2 operate).
    - ``errorTexts``: ``{code: text}`` for ``_getErrorText`` (default: "Device
      error 0x" and the code in four hexadecimal digits).
    - ``errorCodes``: ``{text: code}`` for ``_getError``; an unknown text
      raises ``DriverException``.
    - ``_dev``, ``_master``: its device and master drivers; ``ioc``: its
      communication object; ``_errorHandler``: an ``ErrorHandler`` (mode
      ``errorMode``, logging through a ``RecordingLogger`` unless given).
    """

    def __init__(self, connected=True, iolink=2, connectionError=False, lostDev=False,
                 wrongDev=False, dev=None, master=None, ioc=None, errorTexts=None,
                 errorCodes=None, errorHandler=None, errorMode="raise"):
        self.connected = connected
        self.iolink = iolink
        self.connectionError = connectionError
        self.lostDev = lostDev
        self.wrongDev = wrongDev
        self._dev = dev
        self._master = master
        self.ioc = ioc if ioc is not None else FakeIoc()
        self.errorTexts = dict(errorTexts or {})
        self.errorCodes = dict(errorCodes or {})
        self._errorHandler = (errorHandler if errorHandler is not None
                              else Brandolt.ErrorHandler(errorMode, RecordingLogger(0)))
        self.calls = []

    def _hasConnectionError(self):
        self.calls.append(("_hasConnectionError", ()))
        return self.connectionError

    def _checkLostDev(self):
        self.calls.append(("_checkLostDev", ()))
        return self.lostDev

    def _checkInspectionLevelWrongDev(self):
        self.calls.append(("_checkInspectionLevelWrongDev", ()))
        return self.wrongDev

    def _hasIolink(self, diag=True):
        self.calls.append(("_hasIolink", (diag,)))
        return self.iolink

    def _getErrorText(self, errCode):
        self.calls.append(("_getErrorText", (errCode,)))
        if errCode in self.errorTexts:
            return self.errorTexts[errCode]
        return "Device error 0x%04X" % errCode

    def _getError(self, message):
        self.calls.append(("_getError", (message,)))
        if message in self.errorCodes:
            return self.errorCodes[message]
        raise Brandolt.DriverException('unknown error text "%s"' % message)
