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
- ``FakeSimIodd``: the per-device object of a simulated device: a
  ``FakeIodd`` whose IODD is a small model (``fakes.iodd_model``), with the
  IO-Link error texts of ISDU answers (``ISDU_ERROR_CODES``), its
  profiles (``FakeProfiles``), its reads through the front end and its
  data-storage objects (``FakeDataStorage``, ``FakeDsImager``).
  ``QuickSimIodd``: the same, its descriptions cached and nothing
  journalled (for benchmarks).
- ``FakeStreamIodd``: the per-device object of a streamed device: its
  process-data selection, the definition of its process data in and the
  decoder of its samples.
- ``FakePdIodd``: the per-device object that a multi-data request of a
  master names: a ``FakeIodd`` that decodes and encodes its process data.
- ``FakeIoc``: the communication object of one device: indices, variables,
  error texts and system commands.

The answers are set through constructor arguments and plain attributes; each
fake journals the calls it receives in ``calls`` (see ``fakes.journal``).
The classes live at module level so that objects holding them can be pickled.
"""

import zlib
from types import SimpleNamespace

from velmora.base import Brandolt

from fakes.device_driver import FakeDeviceDriver
from fakes.iodd_model import PDSEL_INDEX, SmallModel, item_of
from fakes.journal import Recorder
from fakes.logger import RecordingLogger
from fakes.master_driver import FakeMasterDriver


def journalled_answer(name, attribute):
    """The method ``name(self)`` of a fake: journals its call and answers
    the fake's attribute ``attribute``."""
    def method(self):
        self._log(name)
        return getattr(self, attribute)
    method.__name__ = name
    return method


# The descriptions the front end's IODD gives of the identification
# parameters (indexes 16 to 24).
IDENT_VARS = {index: {"index": index, "name": "Index %d" % index} for index in range(16, 25)}


class FakeMain:
    """The front end's main object; truthy, with a ``_logger`` (a
    ``RecordingLogger`` unless one is given). ``_getIndexVar(index)`` answers
    the description ``indexVars[index]`` (None for an index it lacks;
    ``IDENT_VARS`` unless given)."""

    def __init__(self, logger=None, indexVars=None):
        self._logger = logger if logger is not None else RecordingLogger()
        self.indexVars = dict(IDENT_VARS if indexVars is None else indexVars)

    def _getIndexVar(self, index):
        return self.indexVars.get(index)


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
    - ``disconnect()``: journals ``("disconnect",)``, clears ``connected`` and
      disconnects ``_dev`` while that is connected. ``dev``: a device driver
      to use as ``_dev`` instead of a new one (it then holds this object as
      its ``_connectediodd``); ``journal``: a journal shared with other fakes.
    - events: ``_getEventNameDescr(code)`` answers ``eventNames[code]`` (a
      pair (name, description); ("", "") for other codes);
      ``_parseEvent(drvev, port, dioEvent, parameterCount)`` answers
      (``callbackArgs``, None) when that is set, else ((port, code, type,
      mode, source, counter, time), None) from the driver event tuple; both
      are journalled.
    """

    def __init__(self, address="192.168.0.10", port=0, connected=True, lost=False,
                 connError=False, wrongInspection=False, iolink=2, pdInvalid=0, wrong=False,
                 pdError=None, wrongError=None, errorTexts=None, errorCodes=None, logger=None,
                 dev=None, journal=None, eventNames=None, callbackArgs=None):
        super().__init__(journal)
        self.eventNames = dict(eventNames or {})
        self.callbackArgs = callbackArgs
        self._logger = logger if logger is not None else RecordingLogger()
        self.connected = connected
        self.lostAnswer = lost
        self.connErrorAnswer = connError
        self.wrongInspectionAnswer = wrongInspection
        self.iolink = iolink
        self._master = FakeMasterDriver(address=address, wrong=wrong, wrongError=wrongError)
        if dev is None:
            dev = FakeDeviceDriver(port=port, iodd=self, master=self._master,
                                   pdInvalid=pdInvalid, pdError=pdError)
        else:
            dev._connectediodd = self
        self._dev = dev
        self.errorTexts = dict(errorTexts or {})
        self.errorCodes = dict(errorCodes or {})
        self._port = (address, port)
        self._device = SimpleNamespace(_address=address)

    _checkLostDev = journalled_answer("_checkLostDev", "lostAnswer")
    _hasConnectionError = journalled_answer("_hasConnectionError", "connErrorAnswer")
    _checkInspectionLevelWrongDev = journalled_answer("_checkInspectionLevelWrongDev",
                                                      "wrongInspectionAnswer")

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

    def disconnect(self):
        self._log("disconnect")
        self.connected = False
        if self._dev._connected:
            self._dev.disconnect()

    def _getEventNameDescr(self, code):
        self._log("_getEventNameDescr", code)
        return self.eventNames.get(code, ("", ""))

    def _parseEvent(self, drvev, port, dioEvent, parameterCount):
        self._log("_parseEvent", drvev, port, dioEvent, parameterCount)
        if self.callbackArgs is not None:
            return self.callbackArgs, None
        return (port, *drvev[:6]), None

    def allCalls(self):
        return self.calls + self._dev.calls + self._master.calls


# The IO-Link error codes of the ISDU answers a device gives by text.
ISDU_ERROR_CODES = {
    "Index not available": 0x8011, "Subindex not available": 0x8012,
    "Access denied": 0x8023, "Parameter length overrun": 0x8033,
    "Parameter length underrun": 0x8034, "Function not available": 0x8035,
    "Function temporarily unavailable": 0x8036,
}


class FakeProfiles:
    """The profiles an IODD declares: ``has(n)``, ``getIDs()``, and
    ``_crc(data)`` (a CRC-32 of the bytes)."""

    def __init__(self, ids=()):
        self.ids = list(ids)

    def has(self, n):
        return n in self.ids

    def getIDs(self):
        return list(self.ids)

    def _crc(self, data):
        return zlib.crc32(bytes(data))


class FakeDataStorage(Recorder):
    """The front end's data-storage object of one device.

    ``readDevice()`` answers the device's data-storage set: an object with
    ``vendorId``, ``deviceId``, ``checksum``, ``indexList``, ``_data`` and
    ``_ds0`` (the attributes of the same names of this object, ``data`` and
    ``ds0`` for the last two); ``checksum`` is also the device's current
    checksum; ``writeDevice(image)`` keeps the image in ``written``.
    ``readError`` and ``writeError`` are raised instead when set. Both
    operations are journalled."""

    def __init__(self, vendorId=0x0138, deviceId=0x123456, checksum=0x1234ABCD,
                 indexList=((64, 0), (65, 0)), data=None, ds0=0, readError=None,
                 writeError=None, journal=None):
        super().__init__(journal)
        self.vendorId, self.deviceId, self.checksum = vendorId, deviceId, checksum
        self.indexList = list(indexList)
        self.data = {64: b"\x06\x41\x00\x00", 65: b"\x01\x02\x03\x04"} if data is None else data
        self.ds0 = ds0
        self.readError, self.writeError = readError, writeError
        self.written = []

    def readDevice(self):
        self._log("readDevice")
        if self.readError is not None:
            raise self.readError
        return SimpleNamespace(vendorId=self.vendorId, deviceId=self.deviceId,
                               checksum=self.checksum, indexList=self.indexList,
                               _data=self.data, _ds0=self.ds0)

    def writeDevice(self, image):
        self._log("writeDevice", image)
        if self.writeError is not None:
            raise self.writeError
        self.written.append(image)


class FakeDsImager(Recorder):
    """The front end's master-side data-storage object: ``_genDs(*args)``
    (journalled) answers the image ``("image", *args)``."""

    def __init__(self, journal=None):
        super().__init__(journal)

    def _genDs(self, *args):
        self._log("_genDs", *args)
        return ("image",) + args


class FakeSimIodd(FakeIodd):
    """The per-device object of a simulated device: a ``FakeIodd`` (error
    texts, connection answers) whose IODD is ``model`` (a ``SmallModel``
    unless given).

    Made without arguments it describes a device without IODD file and
    without IODD identity; ``described()`` makes one with both. The IODD
    facts the simulator reads are plain attributes under the front end's
    names: ``ioddFile``, ``_identity``, ``_revision``, ``_msequencecap``,
    ``_variables`` (the model's descriptions), ``_commnetprofile``,
    ``_pdInLen`` and ``_pdOutLen`` (bits), ``_dsIndexes`` ((index,
    subindex) pairs), ``_simDsListIndexes``, ``_isSimDevice``, ``_logger``
    (a ``RecordingLogger``), ``driverOptions`` (the front end's driver
    options of the device), and the process-data selection: its variable
    (``_pdSelIndex``, ``_pdSelSubIndex``) and the process-data definition
    of each selection value (``_pdCondValues``). ``_dev``, ``_simdrv`` and
    ``_mastercore`` are None until the front end attaches a device.

    The IODD operations answer from the model and journal their calls:
    ``_getDefaultValue``, ``getRecordFieldNames``, ``_getSizeBytes`` and the
    encoder ``_getWriteData``, which raises ``writeErrors[index]`` instead
    when that is set.

    The descriptions an ISDU access asks for, journalled: ``_getIndexVar``
    (None for an index the model lacks), ``_getVar``, ``_getVariableEx``
    (the variable, the record item or array element, whether that exists:
    a record item that the record has, any array element, for other types
    their subindex support), ``_getRecSubName``, ``_getValues`` (the codes
    a command lists) and the parser ``_parseIoddData``, which decodes with
    the model (``parseErrors[index]`` raised instead when set). The Data
    Storage record (index 3) is described laid out for the entries of
    ``_dsIndexes``. ``profiles`` (a ``FakeProfiles`` of ``profiles``),
    ``ioddVariants`` and ``selectProcessData()`` (journalled) complete it;
    ``errorCodes`` defaults to ``ISDU_ERROR_CODES``.

    Reads through the front end, journalled: ``_readEx(var, subIdx=0,
    data=None)`` answers ``data[var]`` when data is given (a dict) and
    ``readValues[var]`` otherwise (None for a missing key), or raises
    ``readErrors[var]``; ``_readRawEx`` the same with its own journal entry;
    ``help(name, subIdx, doPrint)`` the text "help of" and the name.
    ``getValues(index, subIdx)`` lists the codes a command lists, as
    ``_getValues`` does. ``_errorHandler``: a real ``ErrorHandler`` in mode
    "raise" logging through ``_logger``.

    The device object's own operations, as a multi-data request naming the
    object calls them, journalled: ``readProcessData()`` answers
    ``processData``, ``readProcessDataRaw()`` ``processDataRaw``,
    ``readDigitalInput()`` ``digitalInput``, ``read(index, subIdx)`` as
    ``_readEx`` does; ``write(index, subIdx, value)``,
    ``writeProcessData(value)``, ``writeProcessDataRaw(value)`` and
    ``writeDigitalOutput(value)`` answer 0, or raise ``refusals[index]`` (a
    write of a parameter).

    Data storage: ``dataStorage`` (a ``FakeDataStorage`` unless given) and
    ``master.dataStorage`` (a ``FakeDsImager``), both on the object's
    journal.

    ``disconnect()`` disconnects its device driver (``_simdrv``). What a
    simulated master asks of the object of a device at one of its ports,
    journalled: ``_readDeviceIdentification(identIndexes)`` answers
    ``identification``, ``_readPage1()`` answers ``page1``;
    ``setBlobRead(bid, data)`` keeps ``data`` in ``blobRead[bid]``,
    ``getBlobWritten(bid)`` answers ``blobWritten.get(bid)``.
    """

    def __init__(self, model=None, ioddFile="", identity=None, revision="1.1", msequencecap=0,
                 commnetprofile=None, pdInLen=0, pdOutLen=0, dsIndexes=(), simDsListIndexes=(),
                 logger=None, writeErrors=None, identification=None, page1=None,
                 blobWritten=None, profiles=(), ioddVariants=None, parseErrors=None,
                 driverOptions=None, readValues=None, readErrors=None, dataStorage=None,
                 **answers):
        answers.setdefault("errorCodes", ISDU_ERROR_CODES)
        super().__init__(**answers)
        self.model = model if model is not None else SmallModel()
        self.ioddFile = ioddFile
        self._identity = identity
        self._revision = revision
        self._msequencecap = msequencecap
        self._variables = self.model.variables
        self._commnetprofile = commnetprofile
        self._pdInLen = pdInLen
        self._pdOutLen = pdOutLen
        self._dsIndexes = list(dsIndexes)
        self._simDsListIndexes = list(simDsListIndexes)
        self._isSimDevice = True
        self.driverOptions = driverOptions
        self._pdSelIndex, self._pdSelSubIndex = PDSEL_INDEX, 0
        self._pdCondValues = {0: {"in": {"bitLen": 16}, "out": {"bitLen": 8}},
                              1: {"in": {"bitLen": 32}, "out": None}}
        self._logger = logger if logger is not None else RecordingLogger(0)
        self.writeErrors = dict(writeErrors or {})
        self._dev = self._simdrv = self._mastercore = None
        self.identification = {} if identification is None else identification
        self.page1 = page1
        self.blobRead = {}
        self.blobWritten = dict(blobWritten or {})
        self.profiles = FakeProfiles(profiles)
        self.ioddVariants = dict(ioddVariants or {})
        self.parseErrors = dict(parseErrors or {})
        self.readValues = dict(readValues or {})
        self.readErrors = dict(readErrors or {})
        self._errorHandler = Brandolt.ErrorHandler("raise", self._logger)
        self.dataStorage = (FakeDataStorage(journal=self.calls) if dataStorage is None
                            else dataStorage)
        self.master = SimpleNamespace(dataStorage=FakeDsImager(journal=self.calls))
        self.processData, self.processDataRaw, self.digitalInput = {"value": 7}, b"\x07", 1
        self.refusals = {}

    @classmethod
    def described(cls, vendorId=0x0138, deviceId=0x123456, minCycleTime=2300, sio=True,
                  **kw):
        """A device with IODD file and identity; ``minCycleTime`` (in
        microseconds) and ``sio`` make its communication profile, None
        leaves it without one."""
        profile = None
        if minCycleTime is not None:
            profile = {"TransportLayers": {"PhysicalLayer": {"minCycleTime": minCycleTime,
                                                             "sioSupported": sio}}}
        kw.setdefault("msequencecap", 0x11)
        kw.setdefault("pdInLen", 16)
        kw.setdefault("pdOutLen", 8)
        return cls(ioddFile="/iodd/Velmora-Sensor-20240131-IODD1.1.xml",
                   identity={"vendorId": vendorId, "deviceId": deviceId},
                   commnetprofile=profile, **kw)

    def disconnect(self):
        """The front end's disconnect of the device: journalled; clears
        ``connected`` and disconnects its device driver (``_simdrv``) while
        that is connected."""
        self._log("disconnect")
        self.connected = False
        if self._simdrv is not None and self._simdrv.connected():
            self._simdrv.disconnect()

    def _getDefaultValue(self, index, subIdx=0, *flags):
        self._log("_getDefaultValue", index, subIdx, *flags)
        return self.model.default(index, subIdx)

    def getRecordFieldNames(self, index, sort=False):
        self._log("getRecordFieldNames", index, sort)
        names = [item["name"] for item in self.model.var(index)["record"].values()]
        return sorted(names) if sort else names

    def _getSizeBytes(self, index, subIdx=0):
        self._log("_getSizeBytes", index, subIdx)
        return self.model.sizeBytes(index, subIdx)

    def _describe(self, index):
        desc = self.model.variables.get(index)
        if index == 3 and desc is not None and desc["bitLen"] is None:
            return self.model.dataStorage(len(self._dsIndexes))
        return desc

    def _getIndexVar(self, index):
        self._log("_getIndexVar", index)
        return self._describe(index)

    def askedDescriptions(self):
        """The indexes an ISDU access asked to be described (``_getIndexVar``),
        without the look-up of page 1 (index 0) that every reset of the
        device makes."""
        return [c[1] for c in self.calls.of("_getIndexVar") if c[1] != 0]

    def _getVar(self, index):
        self._log("_getVar", index)
        return self._describe(index)

    def _getVariableEx(self, index, subIdx, flag):
        self._log("_getVariableEx", index, subIdx, flag)
        desc = self._describe(index)
        if not subIdx:
            return desc, None, True, None
        if desc["type"] == "RecordT":
            item = item_of(desc, subIdx)
            return desc, item, item is not None, None
        if desc["type"] == "ArrayT":
            return desc, self.model.var(index, subIdx), True, None
        return desc, None, bool(desc.get("subIdxSupport")), None

    def _getRecSubName(self, var, subIdx):
        self._log("_getRecSubName", var["index"], subIdx)
        item = item_of(var, subIdx)
        return None if item is None else item["name"]

    def _getValues(self, index, subIdx=0):
        self._log("_getValues", index, subIdx)
        return list(self.model.var(index, subIdx).get("values", {}))

    def getValues(self, index, subIdx=0):
        self._log("getValues", index, subIdx)
        return list(self.model.var(index, subIdx).get("values", {}))

    def _readFrom(self, var, data):
        if var in self.readErrors:
            raise self.readErrors[var]
        return (self.readValues if data is None else data).get(var)

    def _readEx(self, var, subIdx=0, data=None):
        self._log("_readEx", var, subIdx, data)
        return self._readFrom(var, data)

    def _readRawEx(self, index, subIdx=0, data=None):
        self._log("_readRawEx", index, subIdx, data)
        return self._readFrom(index, data)

    readProcessData = journalled_answer("readProcessData", "processData")
    readProcessDataRaw = journalled_answer("readProcessDataRaw", "processDataRaw")
    readDigitalInput = journalled_answer("readDigitalInput", "digitalInput")

    def read(self, index, subIdx=0):
        self._log("read", index, subIdx)
        return self._readFrom(index, None)

    def write(self, index, subIdx, value):
        self._log("write", index, subIdx, value)
        if index in self.refusals:
            raise self.refusals[index]
        return 0

    def writeProcessData(self, value):
        self._log("writeProcessData", value)
        return 0

    def writeProcessDataRaw(self, value):
        self._log("writeProcessDataRaw", value)
        return 0

    def writeDigitalOutput(self, value):
        self._log("writeDigitalOutput", value)
        return 0

    def help(self, name, subIdx=0, doPrint=True):
        self._log("help", name, subIdx, doPrint)
        return "help of %s" % name

    def _parseIoddData(self, bits, var, accMode, subIdx, name, *flags):
        self._log("_parseIoddData", bits, var["index"], accMode, subIdx, name, *flags)
        if var["index"] in self.parseErrors:
            raise self.parseErrors[var["index"]]
        desc = var
        if subIdx and var["type"] == "RecordT":
            desc = var["record"][name] if name is not None else item_of(var, subIdx)
        elif subIdx and var["type"] == "ArrayT":
            desc = self.model.var(var["index"], subIdx)
        return self.model.decode(desc, bits)

    def selectProcessData(self):
        self._log("selectProcessData")

    def _readDeviceIdentification(self, identIndexes=None):
        self._log("_readDeviceIdentification", identIndexes)
        return self.identification

    _readPage1 = journalled_answer("_readPage1", "page1")

    def setBlobRead(self, bid, data):
        self._log("setBlobRead", bid, data)
        self.blobRead[bid] = data

    def getBlobWritten(self, bid):
        self._log("getBlobWritten", bid)
        return self.blobWritten.get(bid)

    def _getWriteData(self, index, subIdx, value, *args, doLog=True, allowUndefinedValues=False):
        self._log("_getWriteData", index, subIdx, value, args,
                  {"doLog": doLog, "allowUndefinedValues": allowUndefinedValues})
        if index in self.writeErrors:
            raise self.writeErrors[index]
        data = self.model.encode(index, subIdx, value, allowUndefinedValues)
        return [SimpleNamespace(bytes=data)]


class QuickSimIodd(FakeSimIodd):
    """A ``FakeSimIodd`` made without arguments whose descriptions are
    answered from a cache and which journals nothing, so that a benchmark of
    the simulator times the simulator's own work."""

    def __init__(self):
        super().__init__()
        self._ex = {}

    def _log(self, *call):
        pass

    def _getIndexVar(self, index):
        return self._variables.get(index)

    def _getVariableEx(self, index, subIdx, flag):
        answer = self._ex.get((index, subIdx))
        if answer is None:
            answer = self._ex[index, subIdx] = super()._getVariableEx(index, subIdx, flag)
        return answer


class FakeStreamIodd(Recorder):
    """The front end's per-device object of a streamed device.

    - ``pdIn``: the definition of its process data in, what
      ``_getProcessDataInfoEx(selection, "in")`` answers (journalled with
      the selection); ``record(items)`` and ``single(name, type)`` make one.
    - ``selection``: what ``getProcessDataSelection()`` answers; None until
      ``selectProcessData()`` sets it to 1. Both are journalled.
    - ``decoded``: what ``_parseProcessDataIn(pd, readNamedValues=...)``
      answers: ``decoded[pd]`` for a dictionary, else ``decoded(pd)``;
      journalled as ``("_parseProcessDataIn", pd, readNamedValues)``.
    - What the live plots ask, both journalled: ``getProcessDataInfo(path)``
      answers ``{"type": ...}`` of ``pdIn``; ``getProcessDataFields(selection,
      path)`` answers ``{position: {"name": item name}}`` of a record's items,
      in order (empty for a single value).
    """

    def __init__(self, pdIn, decoded, selection=None, journal=None):
        super().__init__(journal)
        self.pdIn = pdIn
        self.decoded = decoded
        self.selection = selection

    @staticmethod
    def record(items):
        """A record definition from ``{item name: type}``, in that order."""
        return {"type": "RecordT", "name": "PD",
                "record": {name: {"type": type_, "name": name} for name, type_ in items.items()}}

    @staticmethod
    def single(name, type_):
        return {"type": type_, "name": name}

    getProcessDataSelection = journalled_answer("getProcessDataSelection", "selection")

    def selectProcessData(self):
        self._log("selectProcessData")
        self.selection = 1

    def _getProcessDataInfoEx(self, selection, direction):
        self._log("_getProcessDataInfoEx", selection, direction)
        return self.pdIn

    def getProcessDataInfo(self, path):
        self._log("getProcessDataInfo", path)
        return {"type": self.pdIn["type"]}

    def getProcessDataFields(self, selection, path):
        self._log("getProcessDataFields", selection, path)
        return {i: {"name": name} for i, name in enumerate(self.pdIn.get("record", {}))}

    def _parseProcessDataIn(self, pd, readNamedValues=None):
        self._log("_parseProcessDataIn", pd, readNamedValues)
        if isinstance(self.decoded, dict):
            return self.decoded[pd]
        return self.decoded(pd)


class FakePdIodd(FakeIodd):
    """The per-device object that a multi-data request names (``port`` and
    the other arguments as for ``FakeIodd``), its calls journalled:

    - ``port``: its pair (address, port);
    - ``getProcessDataSelection()`` answers ``selection``, None until
      ``selectProcessData()`` sets it to 1;
    - ``_readProcessData(data=...)`` decodes raw process data in: a list of
      byte strings becomes ``{"in": [the hexadecimal text of each]}``;
    - ``_parseProcessDataOut(value)`` encodes a value for process data out:
      an integer as two octets, most significant first.
    """

    def __init__(self, selection=None, **args):
        super().__init__(**args)
        self.selection = selection

    @property
    def port(self):
        return self._port

    getProcessDataSelection = journalled_answer("getProcessDataSelection", "selection")

    def selectProcessData(self):
        self._log("selectProcessData")
        self.selection = 1

    def _readProcessData(self, data=None):
        self._log("_readProcessData", data)
        return {"in": [bytes(item).hex() for item in data]}

    def _parseProcessDataOut(self, value):
        self._log("_parseProcessDataOut", value)
        return value.to_bytes(2, "big")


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
