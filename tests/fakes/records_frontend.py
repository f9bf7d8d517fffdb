"""Small stand-ins for the front end's objects that the records wrap (the
main object with its logger comes from ``fakes.frontend``).

Every fake logs the calls it receives in ``calls`` (a list of tuples), so a
test can tell exactly what a record asked and in which order. The classes
live at module level so that objects holding them can be pickled.
"""

from fakes.device_driver import FakeDeviceDriver
from fakes.master_driver import FakeMasterDriver


class Recorder:
    def __init__(self):
        self.calls = []

    def _log(self, *call):
        self.calls.append(call)


class FakeDevice(Recorder):
    """The front end's per-device object behind a DeviceStatus.

    The answers of its checks are set by keyword; ``calls`` lists every
    check asked, the device and master driver keep their own lists.
    """

    def __init__(self, connected=True, lost=False, connError=False, wrongInspection=False,
                 iolink=2, pdInvalid=0, wrong=False, pdError=None, wrongError=None):
        super().__init__()
        self.connected = connected
        self.lostAnswer = lost
        self.connErrorAnswer = connError
        self.wrongInspectionAnswer = wrongInspection
        self.iolink = iolink
        self._dev = FakeDeviceDriver(pdInvalid=pdInvalid, pdError=pdError)
        self._master = FakeMasterDriver(wrong=wrong, wrongError=wrongError)

    def _checkLostDev(self):
        self._log("_checkLostDev")
        return self.lostAnswer

    def _hasConnectionError(self):
        self._log("_hasConnectionError")
        return self.connErrorAnswer

    def _checkInspectionLevelWrongDev(self):
        self._log("_checkInspectionLevelWrongDev")
        return self.wrongInspectionAnswer

    def _hasIolink(self, diag=False):
        self._log("_hasIolink", diag)
        return self.iolink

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
