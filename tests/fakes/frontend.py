"""The front end: the objects of the communication library above the driver
layer, reduced to what the driver layer asks of them.

- ``FakeMain``: the main object that the front end stores in
  ``CommonDriverManager.iodd``; every driver logs through its ``_logger``.
- ``FakeIoddMaster``: the front end's object for one master: its master
  driver (``_master``) and ``address``.
- ``FakeIodd``: the per-device object: its connection checks and IO-Link
  state, its device and master drivers (``_dev``, ``_master``), the error
  texts and codes of its IODD, and its port (``_port``) and device record
  (``_device``), which renaming a master's address updates.
- ``FakeIoc``: the communication object of one device: indices, variables,
  error texts and system commands.

The answers are set through constructor arguments and plain attributes; each
fake journals the calls it receives in ``calls`` (see ``fakes.journal``).
The classes live at module level so that objects holding them can be pickled.
"""

from types import SimpleNamespace

from velmora.base import Brandolt

from fakes.device_driver import FakeDeviceDriver
from fakes.journal import Recorder
from fakes.logger import RecordingLogger
from fakes.master_driver import FakeMasterDriver


class FakeMain:
    """The front end's main object; truthy, with a ``_logger`` (a
    ``RecordingLogger`` unless one is given)."""

    def __init__(self, logger=None):
        self._logger = logger if logger is not None else RecordingLogger()


class FakeIoddMaster:
    """The front end's object for one master: ``_master``, its master driver,
    and ``address`` (the driver's unless given)."""

    def __init__(self, master, address=None):
        self._master = master
        self.address = master.address if address is None else address


class FakeIodd(Recorder):
    """The front end's per-device object of ``port`` on the master at
    ``address``.

    - ``connected``: truth value; ``lost``, ``connError``, ``wrongInspection``:
      answers of ``_checkLostDev``, ``_hasConnectionError``,
      ``_checkInspectionLevelWrongDev``; ``iolink``: answer of ``_hasIolink``
      (0 no IO-Link, 1 preoperate, 2 operate).
    - ``_dev``: its device driver (``pdInvalid``, ``pdError``); ``_master``:
      its master driver (``wrong``, ``wrongError``); each journals its own
      calls, ``allCalls()`` joins the three journals.
    - ``errorTexts``: ``{code: text}`` for ``_getErrorText`` (default "Device
      error 0x" and the code in four hexadecimal digits); ``errorCodes``:
      ``{text: code}`` for ``_getError``, where an unknown text raises
      ``DriverException``.
    - ``_port``: ``(address, port)``; ``_device``: its device record, with
      ``_address``.
    - ``_logger``: the logger handed to the master's identification reads
      (a ``RecordingLogger`` unless one is given).
    """

    def __init__(self, address="192.168.0.10", port=0, connected=True, lost=False,
                 connError=False, wrongInspection=False, iolink=2, pdInvalid=0, wrong=False,
                 pdError=None, wrongError=None, errorTexts=None, errorCodes=None, logger=None):
        super().__init__()
        self._logger = logger if logger is not None else RecordingLogger()
        self.connected = connected
        self.lostAnswer = lost
        self.connErrorAnswer = connError
        self.wrongInspectionAnswer = wrongInspection
        self.iolink = iolink
        self._master = FakeMasterDriver(address=address, wrong=wrong, wrongError=wrongError)
        self._dev = FakeDeviceDriver(port=port, iodd=self, master=self._master,
                                     pdInvalid=pdInvalid, pdError=pdError)
        self.errorTexts = dict(errorTexts or {})
        self.errorCodes = dict(errorCodes or {})
        self._port = (address, port)
        self._device = SimpleNamespace(_address=address)

    def _checkLostDev(self):
        self._log("_checkLostDev")
        return self.lostAnswer

    def _hasConnectionError(self):
        self._log("_hasConnectionError")
        return self.connErrorAnswer

    def _checkInspectionLevelWrongDev(self):
        self._log("_checkInspectionLevelWrongDev")
        return self.wrongInspectionAnswer

    def _hasIolink(self, diag=True):
        self._log("_hasIolink", diag)
        return self.iolink

    def _getErrorText(self, errCode):
        self._log("_getErrorText", errCode)
        if errCode in self.errorTexts:
            return self.errorTexts[errCode]
        return "Device error 0x%04X" % errCode

    def _getError(self, message):
        self._log("_getError", message)
        if message in self.errorCodes:
            return self.errorCodes[message]
        raise Brandolt.DriverException('unknown error text "%s"' % message)

    def allCalls(self):
        return self.calls + self._dev.calls + self._master.calls


class FakeIoc(Recorder):
    """The front end's communication object of one device.

    ``values`` maps variable names and (index, subindex) pairs to values,
    ``writeCodes`` the names or pairs to the error code their write answers
    (0 when absent), ``errors`` codes to texts, ``commands`` system command
    names to their values. ``readError`` is raised by every read when set.
    """

    def __init__(self, values=None, writeCodes=None, errors=None, commands=None,
                 variableNames=(), readError=None):
        super().__init__()
        self.values = dict(values or {})
        self.writeCodes = dict(writeCodes or {})
        self.errors = dict(errors or {})
        self.commands = dict(commands or {})
        self.variableNames = list(variableNames)
        self.readError = readError

    def read(self, key, subindex=None):
        self._log("read", key) if subindex is None else self._log("read", key, subindex)
        if self.readError is not None:
            raise self.readError
        return self.values[key if subindex is None else (key, subindex)]

    def write(self, *args):
        self._log("write", *args)
        key = args[0] if len(args) == 2 else (args[0], args[1])
        return self.writeCodes.get(key, 0)

    def getError(self, code):
        self._log("getError", code)
        return self.errors[code]

    def getVariableNames(self, sort=False, matlabNaming=False):
        self._log("getVariableNames", sort, matlabNaming)
        return self.variableNames

    def getValueNames(self, index, sort=False):
        self._log("getValueNames", index, sort)
        names = list(self.commands)
        return sorted(names) if sort else names

    def getValue(self, index, key):
        """Name to value (names also in their MATLAB form), value to name."""
        self._log("getValue", index, key)
        if isinstance(key, str):
            if key not in self.commands:
                key = key.replace("_", " ")
            return self.commands[key]
        return next(name for name, value in self.commands.items() if value == key)

    def sysCmd(self, name):
        self._log("sysCmd", name)
        return "done " + name
