"""A small stand-in for the front end that sits above the driver layer.

The driver layer does not parse IODD files and does not decode values: the
front end does, and hands the drivers one object per device that answers
their questions about the device's IODD. This module is a minimal such front
end, enough to drive the simulator and a real master; docs/FRONTEND.md
describes what the drivers ask of it:

- ``IoddModel``: the parsed IODD of one product: its identity, its variables
  (the Direct Parameter page 1, the identification texts 16 to 24 and a few
  parameters, some with a gradient, offset and unit), its process data in,
  and the encoding of values into the bits of an ISDU index or of a
  process-data sample (big-endian bit fields).
- ``TEMPERATURE_SENSOR`` and ``PRESSURE_SENSOR``: two products.
- ``Device``: the per-device object the drivers are handed (``iodd``), with
  the front end's reads and writes by parameter name, in the units of the
  IODD, and its event call-backs.
- ``FrontEnd``: the main object, which the drivers log through; it opens
  base drivers by driver name and connects devices.

Everything here is plain Python on the package's public classes.
"""

import copy
import zlib
from types import SimpleNamespace
from typing import Any

from bitstring import BitArray, Bits

from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune

# -- the IODD model -------------------------------------------------------------

PAGE1_FIELDS = ["MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequenceCapability",
                "RevisionID", "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2",
                "DeviceID1", "DeviceID2", "DeviceID3", "FunctionID1", "FunctionID2", "Reserved",
                "SystemCommand"]

IDENTIFICATION = {16: "vendorName", 17: "vendorText", 18: "productName", 19: "productId",
                  20: "productText", 21: "serialNumber", 22: "hardwareRevision",
                  23: "firmwareRevision", 24: "applicationSpecificTag"}

# The IO-Link error codes of the ISDU answers, by the text a device gives.
ISDU_ERRORS = {"Index not available": 0x8011, "Subindex not available": 0x8012,
               "Access denied": 0x8023, "Parameter value out of range": 0x8030,
               "Parameter length overrun": 0x8033, "Parameter length underrun": 0x8034,
               "Function not available": 0x8035, "Function temporarily unavailable": 0x8036}


def _with_units(desc, units):
    """``desc`` with the keys of ``units`` (any of "gradient", "offset",
    "unit"): the value shown is raw * gradient + offset, in unit."""
    desc.update(units or {})
    return desc


def scalar(index, name, type_, bitLen, rw="rw", default: Any = 0, values=None, units=None):
    var = {"index": index, "name": name, "type": type_, "bitLen": bitLen, "rw": rw,
           "subIdxSupport": False, "default": default}
    if values:
        var["values"] = dict(values)
    return _with_units(var, units)


def record(index, name, items, rw="rw"):
    """A record of ``items`` ``(name, type, bitLen, rw, default[, units])``,
    laid out from the most significant bit in subindex order (subindexes
    from 1)."""
    total = sum(item[2] for item in items)
    fields, offs = {}, total
    for n, (iname, itype, bits, irw, default, *units) in enumerate(items, 1):
        offs -= bits
        fields[iname] = _with_units({"subIdx": n, "name": iname, "type": itype, "bitOffs": offs,
                                     "bitLen": bits, "rw": irw, "default": default},
                                    units[0] if units else None)
    return {"index": index, "name": name, "type": "RecordT", "bitLen": total, "rw": rw,
            "subIdxSupport": True, "record": fields}


# The identification texts every device describes, as the main object
# names them for the masters' identification reads.
STANDARD_VARIABLES = {index: scalar(index, name, "StringT", 8 * 64, "ro", "")
                      for index, name in IDENTIFICATION.items()}


def in_units(desc, raw):
    """The value shown for the raw value of a simple description."""
    gradient = desc.get("gradient")
    if gradient is None or isinstance(raw, (bool, str)):
        return raw
    return round(raw * gradient + desc.get("offset", 0), 9)


def from_units(desc, value):
    """The raw value of a value shown."""
    gradient = desc.get("gradient")
    if gradient is None or isinstance(value, (bool, str)):
        return value
    return round((value - desc.get("offset", 0)) / gradient)


def _bits_of(desc, value):
    """The bits of one simple value of its description."""
    kind, n = desc["type"], desc["bitLen"]
    if kind == "BooleanT":
        return Bits(bool=bool(value))
    if kind == "UIntegerT":
        return Bits(uint=value, length=n)
    if kind == "IntegerT":
        return Bits(int=value, length=n)
    if kind == "StringT":
        raw = value.encode("utf-8")
        if 8 * len(raw) > n:
            raise ValueError("%s: %d octets exceed %d" % (desc["name"], len(raw), n // 8))
        return Bits(raw)
    raise ValueError("cannot encode type %s" % kind)


def _value_of(desc, bits):
    """The simple value of ``bits`` (its last ``bitLen`` bits where there
    are more: a value alone stands right-aligned in whole bytes)."""
    kind, n = desc["type"], desc["bitLen"]
    if kind == "StringT":
        return bits.tobytes().rstrip(b"\0").decode("utf-8")
    part = bits[len(bits) - n:]
    if kind == "BooleanT":
        return bool(part.uint)
    return part.uint if kind == "UIntegerT" else part.int


class IoddModel:
    """The parsed IODD of one product.

    ``product``: its name; ``vendorId``, ``deviceId``; ``texts``: the
    identification texts by name (``IDENTIFICATION``); ``parameters``:
    further variables (``scalar``, ``record``); ``pdIn``: the process data
    in, a list of record items as ``record`` takes them; ``events``: event
    code -> (name, description).
    """

    def __init__(self, product, vendorId, deviceId, texts, parameters, pdIn, events):
        self.product, self.vendorId, self.deviceId = product, vendorId, deviceId
        self.events = dict(events)
        v = {0: record(0, "DirectParameterPage1",
                       [(f, "UIntegerT", 8, "rw", 0) for f in PAGE1_FIELDS]),
             2: scalar(2, "SystemCommand", "UIntegerT", 8, "wo",
                       values={128: "Device reset", 130: "Restore factory settings"})}
        for index, name in IDENTIFICATION.items():
            v[index] = dict(STANDARD_VARIABLES[index], default=texts.get(name, ""))
        for var in parameters:
            v[var["index"]] = var
        self.variables = v
        self.pdIn = record(None, "PDin", pdIn)

    def byName(self, name):
        """The description of the parameter ``name``; ValueError for a name
        the product does not have."""
        for var in self.variables.values():
            if var["name"] == name:
                return var
        names = ", ".join(var["name"] for var in self.variables.values())
        raise ValueError("The %s has no parameter %r (it has: %s)" % (self.product, name, names))

    def check(self, desc, value):
        """TypeError unless ``value`` is of the kind the description takes:
        a number, a truth value, a text, or for a record a dict of item
        values."""
        kind = desc["type"]
        if kind == "RecordT":
            if not isinstance(value, dict):
                raise TypeError("%s of the %s takes a dict of its items, not %r"
                                % (desc["name"], self.product, value))
            for name, item in value.items():
                if name not in desc["record"]:
                    raise ValueError("%s of the %s has no item %r"
                                     % (desc["name"], self.product, name))
                self.check(desc["record"][name], item)
            return
        wanted = {"BooleanT": (bool, int), "StringT": (str,)}.get(kind, (int, float))
        if not isinstance(value, wanted) or (kind in ("IntegerT", "UIntegerT")
                                             and isinstance(value, bool)):
            what = {"BooleanT": "a truth value", "StringT": "a text"}.get(kind, "a number")
            raise TypeError("%s of the %s takes %s, not %r"
                            % (desc["name"], self.product, what, value))

    @staticmethod
    def item(var, subIdx):
        """The record item ``subIdx`` of ``var``, or None."""
        return next((i for i in var.get("record", {}).values() if i["subIdx"] == subIdx), None)

    def describe(self, index, subIdx=0):
        """The description of subindex ``subIdx`` of the variable at
        ``index`` (the variable itself for 0); a KeyError when its record has
        no such item."""
        var = self.variables[index]
        if not subIdx:
            return var
        item = self.item(var, subIdx)
        if item is None:
            raise KeyError("%s has no subindex %d" % (var["name"], subIdx))
        return item

    def default(self, index, subIdx=0):
        desc = self.describe(index, subIdx)
        if desc["type"] == "RecordT":
            return {i["name"]: i["default"] for i in desc["record"].values()}
        return copy.copy(desc["default"])

    def encode(self, desc, value, allowUndefinedValues=False):
        """The bytes of ``value``: a record from a dict of item names, a
        simple value right-aligned in whole bytes."""
        if desc["type"] != "RecordT":
            bits = _bits_of(desc, value)
            return (Bits.from_zeros((-len(bits)) % 8) + bits).bytes
        bits = BitArray.from_zeros(desc["bitLen"])
        for item in desc["record"].values():
            if item["name"] in value:
                x = value[item["name"]]
            elif allowUndefinedValues:
                x = 0
            else:
                raise ValueError("%s: item %s undefined" % (desc["name"], item["name"]))
            start = desc["bitLen"] - item["bitOffs"] - item["bitLen"]
            bits[start:start + item["bitLen"]] = _bits_of(item, x)
        return bits.bytes

    @staticmethod
    def inUnits(desc, value):
        """A decoded value (a dict for a record) as it is shown: each number
        with its gradient and offset applied."""
        if desc["type"] == "RecordT":
            return {name: in_units(desc["record"][name], v) for name, v in value.items()}
        return in_units(desc, value)

    @staticmethod
    def fromUnits(desc, value):
        """The raw value (a dict for a record) of a value shown."""
        if desc["type"] == "RecordT":
            return {name: from_units(desc["record"][name], v) for name, v in value.items()}
        return from_units(desc, value)

    @staticmethod
    def text(desc, value):
        """A value shown with its unit: "24.5 °C"."""
        unit = desc.get("unit")
        return "%s %s" % (value, unit) if unit else str(value)

    def decode(self, desc, data):
        """The value of ``data`` (bytes or bits) for a description.
        ValueError for data shorter than the description (a text may be
        shorter): its values would be made up. A device pulled out of its
        port answers a process-data read with one zero octet."""
        bits = data if isinstance(data, Bits) else Bits(bytes(data))
        if desc["type"] != "StringT" and len(bits) < desc["bitLen"]:
            raise ValueError("%s of the %s: %d bits of data, shorter than its description "
                             "(%d bits)" % (desc["name"], self.product, len(bits),
                                            desc["bitLen"]))
        if desc["type"] != "RecordT":
            return _value_of(desc, bits)
        total = len(bits)
        return {i["name"]: _value_of(i, bits[total - i["bitOffs"] - i["bitLen"]:
                                             total - i["bitOffs"]])
                for i in desc["record"].values()}


# Temperatures and their threshold in steps of 0.1 degrees Celsius, humidity
# in percent; pressure and its switch point in mbar.
CELSIUS = {"gradient": 0.1, "offset": 0, "unit": "°C"}

TEMPERATURE_SENSOR = IoddModel(
    "TS-100", vendorId=0x7A31, deviceId=0x000101,
    texts={"vendorName": "Velmora", "vendorText": "Sensors for the lab",
           "productName": "TS-100", "productId": "TS-100-A",
           "productText": "Temperature sensor", "serialNumber": "TS1000042",
           "hardwareRevision": "B", "firmwareRevision": "1.4.2"},
    parameters=[scalar(64, "AlarmThreshold", "IntegerT", 16, default=600, units=CELSIUS),
                scalar(65, "FilterTime", "UIntegerT", 8, default=10, units={"unit": "s"})],
    pdIn=[("Temperature", "IntegerT", 16, "ro", 0, CELSIUS),
          ("Humidity", "UIntegerT", 7, "ro", 0, {"unit": "%"}),
          ("Alarm", "BooleanT", 1, "ro", False)],
    events={0x4000: ("Temperature fault", "Temperature above the alarm threshold")})

PRESSURE_SENSOR = IoddModel(
    "PS-200", vendorId=0x7A31, deviceId=0x000202,
    texts={"vendorName": "Velmora", "vendorText": "Sensors for the lab",
           "productName": "PS-200", "productId": "PS-200-B",
           "productText": "Pressure sensor", "serialNumber": "PS2000007",
           "hardwareRevision": "A", "firmwareRevision": "2.0.1"},
    parameters=[scalar(64, "SwitchPoint", "UIntegerT", 16, default=2500, units={"unit": "mbar"})],
    pdIn=[("Pressure", "UIntegerT", 14, "ro", 0, {"unit": "mbar"}),
          ("Switch1", "BooleanT", 1, "ro", False), ("Switch2", "BooleanT", 1, "ro", False)],
    events={0x8C10: ("Process variable range overrun", "Pressure above the range")})


# -- the front end's objects ----------------------------------------------------

def driverList():
    """The device-driver classes to choose from by driver name: the vendor
    module's ordered driver list, or, where the module has no such list, the
    device drivers of the families it has (TMG-IP, TMG-USB) and the
    simulator's."""
    return list(getattr(_Korvane, "driverlist", None)
                or [_Korvane.TmgIp, _Korvane.TmgUsbSerial, _Pellune.Sim])


class NoProfiles:
    """The profiles of an IODD that declares none (the products here), and
    the CRC the BLOB profile uses."""

    @staticmethod
    def has(profileId):
        return False

    @staticmethod
    def getIDs():
        return []

    @staticmethod
    def _crc(data):
        return zlib.crc32(bytes(data))


class DataStorage:
    """The data-storage set of one device: the parameters its IODD lists
    for data storage (``_dsIndexes``), read and written through its device
    driver. The image a master writes back is the set's ``_data``: octets by
    (index, subindex)."""

    def __init__(self, device):
        self.device = device

    def readDevice(self):
        data = {(index, subIdx): bytes(self.device.driver.read(index, subIdx))
                for index, subIdx in self.device._dsIndexes}
        return SimpleNamespace(vendorId=self.device.model.vendorId,
                               deviceId=self.device.model.deviceId,
                               checksum=self._checksum(data), indexList=list(data),
                               _data=data, _ds0=0)

    @property
    def checksum(self):
        return self.readDevice().checksum

    def writeDevice(self, image):
        for (index, subIdx), data in image.items():
            self.device.driver.write(index, subIdx, data)

    @staticmethod
    def _checksum(data):
        return zlib.crc32(b"".join(data[key] for key in sorted(data)))


class MasterDataStorage:
    """The front end's master-side data storage: the image of a download."""

    @staticmethod
    def _genDs(data, iodd, indexList, checksum, vendorId, deviceId, port, *more):
        return {key: data[key] for key in indexList}


class Device:
    """The front end's object of one device of an ``IoddModel``: what the
    drivers ask of the device's IODD and of its connection, the reads and
    writes by name in the IODD's units, and its event call-backs.

    ``attach(driver)`` links it to its device driver: a real master's (made
    by ``FrontEnd.connectDevice``) or the simulator's, which
    ``SimMasterDriver.createSimDevice`` makes for it. The drivers then find
    the device driver in ``_dev`` (for a simulated device the simulator's
    device model, with the device driver in ``_simdrv`` and the simulated
    master's core in ``_mastercore``), its master driver in ``_master``.
    ``connect()`` connects the device driver and files this object with the
    driver registry as the device connected on its port
    (``addConnectedDev``): the masters name the device's events through it
    when they log and collect them. ``disconnect()`` takes it out again.
    """

    _isSimDevice = True
    # the links, None until ``attach``: the methods that use them run once
    # they are set
    _driver: Any
    _dev: Any
    _simdrv: Any
    _mastercore: Any
    _master: Any

    def __init__(self, model, logger):
        self.model = model
        self._logger = logger
        self._errorHandler = Brandolt.ErrorHandler("raise", logger)
        self.ioddFile = "Velmora-%s-20250101-IODD1.1.xml" % model.product
        self._identity = {"vendorId": model.vendorId, "deviceId": model.deviceId}
        self._revision = "1.1"
        self._msequencecap = 0x11
        self._commnetprofile = {"TransportLayers": {"PhysicalLayer": {
            "minCycleTime": 2300, "sioSupported": True}}}
        self._variables = model.variables
        self._pdInLen, self._pdOutLen = model.pdIn["bitLen"], 0
        self._dsIndexes, self._simDsListIndexes = [], []
        self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = None, 0, {}
        self.ioddVariants = {}
        self.profiles = NoProfiles()
        self.dataStorage = DataStorage(self)
        self.master = SimpleNamespace(dataStorage=MasterDataStorage())
        self.driverOptions = None
        self._selection = None
        self._driver = self._dev = self._simdrv = self._mastercore = self._master = None
        self._port = self._device = None

    @property
    def driver(self):
        """Its device driver (None before ``attach``)."""
        return self._driver

    def attach(self, driver):
        """Link this object to its device driver ``driver``."""
        master = driver.master
        self._driver, self._master = driver, master
        if isinstance(driver, _Pellune.Sim):
            self._simdrv, self._dev = driver, driver.core
            self._mastercore = master.core if master is not None else None
        else:
            self._dev = driver
        if master is not None:
            self._port = (master.address, driver.port)
            self._device = Brandolt.IoddDev(master, master.address, driver.port,
                                            getattr(master, "productName", None),
                                            getattr(master, "productCode", None))

    def connect(self, options=None):
        """Connect its device driver, handing it this object, and file this
        object with the driver registry as the device connected on its
        port: a master names the device's events through it and hands it
        its forced disconnect."""
        result = self.driver.connect(options, self)
        _KorvaneBase.IoddBaseDriver.commonDrivers.addConnectedDev(self._port, self)
        return result

    # Its connection, as the drivers and the status ask after it.
    @property
    def connected(self):
        """Whether its device driver is connected."""
        return self.driver is not None and bool(self.driver.connected())

    @property
    def status(self):
        """The connection status (lost, preoperate, wrong device, ...)."""
        return Brandolt.DeviceStatus(self)

    def _hasIolink(self, diag=False):
        """The port's IO-Link state; 0 (no IO-Link) once the device is no
        longer there to ask: after a cable pull (a simulated device unplugged
        by force) its driver stays connected without a master, and its
        hasIolink raises CommunicationFailedError."""
        try:
            return self.driver.hasIolink(diag)
        except Brandolt.CommunicationFailedError:
            return 0

    def _checkLostDev(self):
        """Lost: its port has left IO-Link mode, or the device was pulled
        out."""
        return self._hasIolink() <= 0

    def _hasConnectionError(self):
        return bool(self._master.hasConnectionError())

    def _checkInspectionLevelWrongDev(self):
        """Whether the master's port inspection refused the device (the
        products here are not checked)."""
        return False

    def disconnect(self):
        """Disconnect its device driver and take this object out of the
        driver registry."""
        if self.driver is not None and self.driver.connected():
            self.driver.disconnect(None, self)
        registry = _KorvaneBase.IoddBaseDriver.commonDrivers
        if self._port is not None and registry.getConnectedDev(self._port) is self:
            registry.removeConnectedDev(self._port)

    # What the drivers ask of the IODD.
    def _getIndexVar(self, index):
        return self.model.variables.get(index)

    _getVar = _getIndexVar

    def _getVariableEx(self, index, subIdx, flag):
        var = self.model.variables[index]
        if not subIdx:
            return var, None, True, None
        item = self.model.item(var, subIdx)
        return var, item, item is not None, None

    def _getRecSubName(self, var, subIdx):
        item = self.model.item(var, subIdx)
        return None if item is None else item["name"]

    def getRecordFieldNames(self, index, sort=False):
        names = list(self.model.variables[index]["record"])
        return sorted(names) if sort else names

    def _getDefaultValue(self, index, subIdx=0, *flags):
        return self.model.default(index, subIdx)

    def _getSizeBytes(self, index, subIdx=0):
        return (self.model.describe(index, subIdx)["bitLen"] + 7) // 8

    def _getValues(self, index, subIdx=0):
        return list(self.model.describe(index, subIdx).get("values", {}))

    getValues = _getValues

    def _getWriteData(self, index, subIdx, value, *args, doLog=True,
                      allowUndefinedValues=False):
        data = self.model.encode(self.model.describe(index, subIdx), value,
                                 allowUndefinedValues)
        return [SimpleNamespace(bytes=data)]

    def _parseIoddData(self, bits, var, accMode, subIdx, name, *flags):
        desc = self.model.item(var, subIdx) if subIdx and var["type"] == "RecordT" else var
        return self.model.decode(desc, bits)

    def _getError(self, text):
        if text not in ISDU_ERRORS:
            raise Brandolt.DriverException('Unknown error text "%s"' % text)
        return ISDU_ERRORS[text]

    def _getErrorText(self, code):
        return next((t for t, c in ISDU_ERRORS.items() if c == code),
                    "Device error 0x%04X" % code)

    def _getEventNameDescr(self, code):
        return self.model.events.get(code, ("", ""))

    def help(self, name, subIdx=0, doPrint=True):
        """The description of a variable (by name or index)."""
        var = self.model.variables[name] if isinstance(name, int) else self.model.byName(name)
        desc = self.model.describe(var["index"], subIdx)
        text = "%s (index %s, subindex %s): %s, %s bits, %s" % (
            desc["name"], var["index"], subIdx, desc["type"], desc["bitLen"], desc["rw"])
        if doPrint:
            print(text)
        return text

    # Its events: the arguments of a call-back registered with the master.
    def _parseEvent(self, drvev, port, dioEvent, parameterCount):
        """A call-back of one parameter gets the event record
        (``Brandolt.IoddEvent``), any other (port, code, type, mode, source,
        counter, time), the time left out for one of six parameters."""
        record, description = self._master._parseEvent(drvev, dioEvent, self)
        if parameterCount == 1:
            return Brandolt.IoddEvent(self._master.address, port, record, description), None
        return (port,) + tuple(record[1:]), None

    def setEventCallback(self, callback):
        """Call ``callback`` for each event of this device, from the
        master's event polling thread."""
        self._master.setEventCallback(self.driver.port, callback, self)

    # Its process data.
    def getProcessDataSelection(self):
        return self._selection

    def selectProcessData(self):
        self._selection = "default"

    def _getProcessDataInfoEx(self, selection, direction):
        return self.model.pdIn if direction == "in" else {}

    def getProcessDataInfo(self, path):
        return {"type": self.model.pdIn["type"]}

    def getProcessDataFields(self, selection, path):
        return {i: {"name": name} for i, name in enumerate(self.model.pdIn["record"])}

    def _parseProcessDataIn(self, pd, readNamedValues=None):
        """A sample decoded, in units."""
        pdIn = self.model.pdIn
        return self.model.inUnits(pdIn, self.model.decode(pdIn, pd))

    # What a TMG master's multi-data request asks of the objects it names.
    @property
    def port(self):
        """(master address, port) of the device."""
        return self._port

    def _readProcessData(self, data=None):
        """The process data in decoded, in units: of the samples the master
        read for this device's port (``data``), else of a new read."""
        return self._parseProcessDataIn(data[-1] if data else self.driver.readProcessData())

    def _parseProcessDataOut(self, value):
        raise Brandolt.DriverException("The %s has no process data out" % self.model.product)

    def encodeProcessDataIn(self, values):
        """The bytes of a process-data-in sample of item values in units (a dict)."""
        pdIn = self.model.pdIn
        return self.model.encode(pdIn, self.model.fromUnits(pdIn, values))

    # What the front end offers its user.
    def read(self, name):
        """Read a parameter by name, in units."""
        var = self.model.byName(name)
        return self.model.inUnits(var, self.model.decode(var, self.driver.read(var["index"])))

    def write(self, name, value):
        """Write a parameter by name, in units."""
        var = self.model.byName(name)
        self.model.check(var, value)
        raw = self.model.fromUnits(var, value)
        return self.driver.write(var["index"], 0, self.model.encode(var, raw))

    def readProcessData(self):
        """The next process-data-in sample, decoded, in units."""
        return self._parseProcessDataIn(self.driver.readProcessData())

    def text(self, name, value):
        """A value of a parameter or process-data item shown with its unit."""
        record = self.model.pdIn["record"]
        desc = record[name] if name in record else self.model.byName(name)
        return self.model.text(desc, value)

    def readIdentification(self):
        """The identification texts (16 to 24), through the master."""
        return self.driver.master.getDeviceInfo(self.driver.port)

    # What the simulator asks of the device's object.
    def _readEx(self, var, subIdx=0, data=None):
        index = var if isinstance(var, int) else self.model.byName(var)["index"]
        raw = self._dev.read(index, subIdx, data=data)
        return self.model.decode(self.model.describe(index, subIdx), raw)

    def _readRawEx(self, index, subIdx=0, data=None):
        return self._dev.read(index, subIdx, data=data)

    def _readDeviceIdentification(self, identIndexes=None):
        return self._dev.getDeviceInfo(range(16, 25) if identIndexes is None else identIndexes)

    def _readPage1(self):
        return self._master.readPage1(self.driver.port, self)[0]

    def setBlobRead(self, bid, data):
        return self._simdrv.setBlobRead(bid, data)

    def getBlobWritten(self, bid):
        return self._simdrv.getBlobWritten(bid)


class FrontEnd:
    """The front end's main object: the drivers log through its
    ``_logger`` and name the identification texts through
    ``_getIndexVar``. ``logLevel`` 2 prints errors and warnings, 3
    information too."""

    def __init__(self, logLevel=2):
        self._logger = Brandolt.Logger(logLevel)
        self._bases = []

    def __enter__(self):
        Brandolt.CommonDriverManager.iodd = self
        if _KorvaneBase.IoddBaseDriver.globalStat is None:
            # The statistics of the process, over the drivers this front end uses.
            _KorvaneBase.IoddBaseDriver.globalStat = Brandolt.Statistics(driverList())
        return self

    def __exit__(self, *exc):
        for base in reversed(self._bases):
            if base._active:
                base.close()
        if Brandolt.CommonDriverManager.iodd is self:
            Brandolt.CommonDriverManager.iodd = None
        return False

    @staticmethod
    def _getIndexVar(index):
        return STANDARD_VARIABLES.get(index)

    def openBaseDriver(self, driverName, options=None):
        """A new base driver of the driver family named ``driverName``; the
        front end closes it when it ends."""
        for family in driverList():
            if family.driverName() == driverName:
                driver = family.getBaseDriverType()(None, options)
                self._bases.append(driver)
                return driver
        raise Brandolt.DriverException("No driver named %r" % driverName)

    def device(self, model):
        """A new per-device object of a product."""
        return Device(model, self._logger)

    def connectDevice(self, master, port, model, options=None):
        """The per-device object of the device of ``model`` on ``port`` of
        a connected real master, its device driver made and connected."""
        family = next(f for f in driverList()
                      if isinstance(master.baseDrv, f.getBaseDriverType()))
        device = self.device(model)
        device.attach(family(master, port, device))
        device.connect(options)
        return device
