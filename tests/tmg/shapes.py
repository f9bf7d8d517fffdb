"""Shape rows of the TMG and Balluff classes, read by tests/korvane/test_shapes.py.

A row is a dict:
- ``cls``: the qualified name in velmora.base._Korvane;
- ``mro``: the names (``__name__``) after the class itself, ``object`` left out;
- ``doc``: the class text (None: the class has none);
- ``constants``: class attributes and their values (a dict is compared with
  its insertion order, a value with its type);
- ``nested``: the names of the classes made inside it (each has a row of its own);
- ``members``: for an enumeration, its (name, value) pairs in iteration order;
- ``ops``: each operation the class defines itself: name -> (kind, signature),
  kind one of "method", "static", "class", "property"; the signature as a
  ``def`` would give it (default expressions are evaluated in the module's
  namespace);
- ``at_definition``: operation -> the parameters whose default is made once,
  when the class is made;
- ``commands``: for a command set, the command names its objects list;
- ``kept``: operation -> why its landed signature differs from the shape
  first drawn for it.
The class defines no member that its row does not name (enumerations: none
besides their members and the operations named).
"""

from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DioMode = IoddMasterDriver.DioMode

MASTER = ["CommonMasterDriver", "IoddMasterDriver"]
INT_ENUM = ["IntEnum", "int", "ReprEnum", "Enum"]

SET_PORT_CONFIG = (
    "method",
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
    "noLock=False, check=True")
SET_PORT_CONFIG_DEFAULTS = ("dsCfg", "iolVer", "inspLevel")
SET_DATA_STORAGE = ("method", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None")
SET_DATA_STORAGE_CHUNK = ("method", "self, port, cnt, data, stat, iodd=None")
PROCESS_TMG_MSG = ("method", "self, ret, confCode, retPort=None")
RECV_TMG = ("method", "self, stat, readStream=False")
ACTIVATE_PORTS = ("method", "self, ports=None, options=None, noLock=False")
INIT_COMMANDS = "the constructor's step that picks the command set once the master has " \
                "answered: the Balluff master picks it by its web server's version"


def process_tmg(wait):
    return ("method", "self, data, stat, confCode=None, wait=%r, raiseErr=True, errStr=None, "
                      "iodd=None, retPort=None, noLock=False" % wait)


ROWS = [
    dict(
        cls="TmgMasterDriver",
        mro=MASTER,
        doc="TMG master communication driver.",
        nested=["PortCommand"],
        ops={
            "__init__": ("method", "self, baseDrv, address, options, connect, numPorts"),
            "isWrongDevice": ("method", "self, iodd"),
            "getPortMode": ("method", "self, port, noLock=False"),
            "getPortConfig": ("method", "self, port, noLock=False, cqModeOnly=False"),
            "setPortConfig": SET_PORT_CONFIG,
            "getMode": ("method", "self, port, noLock=False"),
            "getDeviceInfo": ("method", "self, ports=None, identIndexes=range(16, 25), "
                                        "logger=None"),
            "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, "
                               "noLock=False"),
            "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
            "readProcessData": ("method", "self, ports, stat, noLock=False"),
            "writeProcessData": ("method", "self, ports, pdOut, stat"),
            "transferProcessData": ("method", "self, ports, pdOut, stat"),
            "getWriteProcessData": ("method", "self, ports, stat"),
            "readDigitalInput": ("method", "self, ports, stat"),
            "writeDigitalOutput": ("method", "self, ports, value, stat"),
            "getWriteDigitalOutput": ("method", "self, ports, stat"),
            "readSioInput": ("method", "self, ports, stat"),
            "writeSioOutput": ("method", "self, ports, value, stat"),
            "getWriteSioOutput": ("method", "self, ports, stat"),
            "prepareMultiData": ("method", "self, func, globalColl, *args"),
            "readMultiData": ("method", "self, coll, globalColl"),
            "readAllPDin": ("method", "self, stat, pdPorts"),
            "writeMultiData": ("method", "self, coll, globalColl, values, mode"),
            "getStreamingSpec": ("method", "self"),
            "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                    "timedSampling=None"),
            "parseStreamProcessDataCmd": ("method", "self, data, finish"),
            "getStatusPdInvalid": ("method", "self, port"),
            "dataStorageCommand": ("method", "self, port, cmd, iodd=None"),
            "getDataStorage": ("method", "self, port, iodd=None"),
            "setDataStorage": SET_DATA_STORAGE,
            "setWriteProcessDataValid": ("method", "self, port, pdValid"),
            "_isPortActive": ("method", "self, port, noLock=False"),
            "_getDioPort": ("method", "self, port"),
            "_checkPortRet": ("method", "self, port, rport"),
            "_checkAndReactivateIolinkMode": (
                "method", "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                          "outBytes=32, checkConn=False, noLock=False"),
            "_setPortConfig": ("method", "self, port, stat, noLock, detail, mode, iolRevID=0, "
                                         "dsCfg=0, inspLevel=0, vid=0, did=0, inBytes=0, "
                                         "outBytes=0"),
            "_readPortModes": ("method", "self"),
            "_getNumPorts": ("method", "self, options=None"),
            "_readProcessData": ("method", "self, ports, stat, code, pdSel=1, noLock=False"),
            "_writeProcessDataAll": ("method", "self, portsPd, pdOut, portsDo, dOut, stat, "
                                               "code=11, pdSel=1"),
            "_writeProcessData": ("method", "self, ports, pdOut, stat, code=11, pdSel=1"),
            "_processPdIn": ("method", "self, ret, port, code"),
            "_readDataStorage": ("method", "self, port, iodd=None"),
            "_readDataStorageChunk": ("method", "self, stat, iodd=None, port=None"),
            "_writeDataStorage": ("method", "self, port, data, iodd=None"),
            "_setDataStorageChunk": SET_DATA_STORAGE_CHUNK,
            "_setCommand": ("method", "self, port, cmd, noLock=False"),
            "_processTMGmsg": PROCESS_TMG_MSG,
            "_processTMG": process_tmg(0.001),
            "_sendTMGdata": ("method", "self, data, wait=0"),
            "_recvTMG": RECV_TMG,
            "_processDioEvent": ("method", "self, port, event"),
            "_parsePdPorts": ("method", "self, ports, pdSel=1"),
            "isMasterEventCode": ("static", "code"),
            "getMasterEventName": ("static", "code, mode=None"),
            "getMasterEventDef": ("static", ""),
            "multiDataCapabilities": ("static", ""),
            "_processPDret": ("static", "ports, retPD, pdSel"),
            "_cqToRaw": ("static", "pinCQ"),
            "_dioToRaw": ("static", "pinDio"),
            "_modeToRaw": ("static", "modeMap, pinMode"),
            "_cqFromRaw": ("static", "cqMode, detail, address, port"),
            "_dioFromRaw": ("static", "dioMode, detail, address, port"),
            "_modeFromRaw": ("static", "modeMap, pinMode, detail, address, port"),
            "_processDataStorageData": ("static", "numChunks, chunks, isV3=False"),
            "_crc16Xmodem": ("static", "data, crc=0xFFFF"),
            "_genDataStorageData": ("static", "vid, did, chksum, indexList, dsdata, ds0, "
                                              "isV3=False"),
            "_genDataStorageChunk": ("static", "port, cnt, data"),
        },
        at_definition={"setPortConfig": SET_PORT_CONFIG_DEFAULTS,
                       "getDeviceInfo": ("identIndexes",),
                       "_checkAndReactivateIolinkMode": ("dsCfg",)},
        kept={"_readDataStorageChunk": "takes the port of the upload, to refuse a chunk that "
                                       "another port's upload sent"},
    ),
    dict(
        cls="TmgMasterDriver.PortCommand",
        mro=INT_ENUM,
        doc="Commands which are used to switch the actual state of a port via the\n"
            "        function SM_SetCommand.\n"
            "        Note that not all state changes are allowed at any time",
        members=[("INACTIVE", 0), ("IO_LINK", 1), ("SIO_INPUT", 3), ("SIO_OUTPUT", 4),
                 ("FALLBACK", 5), ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7), ("OPERATE", 8),
                 ("RESTART", 9)],
    ),
    dict(cls="TmgCommDriver", mro=[], doc="TMG communication driver."),
    dict(
        cls="TmgIpCommDriver",
        mro=["TmgCommDriver", "IpCommDriver", "CommDriver"],
        doc=None,
        ops={"__init__": ("method", "self")},
    ),
    dict(
        cls="TmgIpBaseDriver",
        mro=["HttpBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
             "TmgIpCommDriver", "TmgCommDriver", "IpCommDriver", "CommDriver"],
        doc="TMG IP base driver.",
        constants={
            "_dtool": b"velmora.base-driver",
            "_discovery": b"\x00\x10velmora.base-driver-Device-Discovery\x00",
            "_modeCQmap": {None: 15, Mode.INACTIVE: 0, Mode.PREOPERATE: 1,
                           Mode.SIO_INPUT: (3, 0, "def"), Mode.SIO_DIAGNOSTIC_INPUT: (3, 1),
                           Mode.SIO_INVERTED_INPUT: (3, 2), Mode.SIO_OUTPUT: 4,
                           Mode.PREOPERATE_FALLBACK: 10, Mode.OPERATE_FALLBACK: 11,
                           Mode.OPERATE: 12, Mode.FALLBACK: 13},
            "_modeDIOmap": {None: 15, DioMode.DISABLED: 0, DioMode.INPUT: (3, 0, "def"),
                            DioMode.DIAGNOSTIC_INPUT: (3, 1), DioMode.INVERTED_INPUT: (3, 2),
                            DioMode.OUTPUT: 4},
        },
        ops={
            "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
            "close": ("method", "self"),
            "getMaster": ("method", "self, target, options=None, connect=False"),
            "discover": ("method", "self, address=None, options=None, match=None"),
            "_processDiscoverRet": ("method", "self, data, addr"),
            "_processDiscoverData": ("method", "self, data, addr, options=None"),
            "discoveryBlink": ("method", "self, target"),
            "getMasterInfo": ("method", "self, address, stat"),
            "readEvent": ("method", "self, address, port=None, timeout=0"),
            "getStatusEventAvailable": ("method", "self, address, port=None, numPorts=0"),
            "refreshOptions": ("method", "self, options"),
            "_processStream": ("method", "self, addr, data"),
            "_checkAndStopStreaming": ("method", "self, stat"),
            "_streamProcessDataStopCmd": ("method", "self, addr, port"),
            "_sendTMG": ("method", "self, address, bytesdata, stat, wait=0"),
            "_sendTMGnoLock": ("method", "self, address, bytesdata, stat, wait=0"),
            "_sendTMGdata": ("method", "self, address, data, wait=0"),
            "_recvTMG": ("method", "self, address, stat, readStream=False"),
            "_processTMG": ("method", "self, address, data, stat, confCode=None, wait=0, "
                                      "raiseErr=True, errStr=None, iodd=None, retPort=None, "
                                      "noLock=False"),
            "_processTMGmsg": ("static", "ret, confCode, retPort"),
            "_checkUpdateEvents": ("method", "self, address=None"),
            "driverName": ("static", ""),
            "getMasterDriverType": ("static", ""),
            "isMasterEventCode": ("static", "code"),
            "getMasterEventName": ("static", "code, mode=None"),
            "_getMasterInfo": ("static", "data, address"),
        },
    ),
    dict(
        cls="TmgIpMasterDriver",
        mro=["IpMasterDriver", "TmgMasterDriver", *MASTER],
        doc="TMG IP master.",
        nested=["TmgIpMasterCommands"],
        ops={
            "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
            "connect": ("method", "self, options=None, check=False, activatePorts=True"),
            "connected": ("method", "self"),
            "disconnect": ("method", "self, options=None, force=False, removeDriverOrigin=False, "
                                     "check=False"),
            "getMasterInfo": ("method", "self"),
            "getDataStorage": ("method", "self, port, iodd=None"),
            "setDataStorage": SET_DATA_STORAGE,
            "readEvent": ("method", "self, port=None, timeout=0"),
            "getStatusEventAvailable": ("method", "self, port=None"),
            "disableEventChecking": ("method", "self"),
            "enableEventChecking": ("method", "self"),
            "getIoddMasterBridge": ("method", "self"),
            "streamProcessDataStopCmd": ("method", "self"),
            "_activatePorts": ACTIVATE_PORTS,
            "_setDataStorageChunk": SET_DATA_STORAGE_CHUNK,
            "_hasData": ("method", "self"),
            "_checkRefreshConnection": ("method", "self"),
            "_sendConnectCmd": ("method", "self"),
            "_processTMGmsg": PROCESS_TMG_MSG,
            "_processTMG": process_tmg(0.001),
            "_sendTMGdata": ("method", "self, data, wait=0"),
            "_recvTMG": RECV_TMG,
            "__repr__": ("method", "self"),
            "driverName": ("static", ""),
            "getBaseDriverType": ("static", ""),
            "getDriverType": ("static", ""),
            "_initCommands": ("method", "self"),
        },
        kept={"_initCommands": INIT_COMMANDS},
    ),
    dict(
        cls="TmgIpMasterDriver.TmgIpMasterCommands",
        mro=["IpMasterCommands", "MasterCommands"],
        doc="TMG-IP master commands.",
        ops={
            "__init__": ("method", "self, master"),
            "factoryReset": ("method", "self, password"),
            "setRTC": ("method", "self"),
        },
        commands=("discoveryBlink", "factoryReset", "setRTC"),
    ),
    dict(
        cls="BalluffMasterDriver",
        mro=["TmgIpMasterDriver", "IpMasterDriver", "TmgMasterDriver", *MASTER],
        doc="Balluff webserver master.",
        nested=["BalluffMasterCommandsV1", "BalluffMasterCommandsV2"],
        ops={
            "__init__": ("method", "self, baseDrv, address=None, options=None, connect=False"),
            "getDriverInfo": ("method", "self"),
            "getMasterWebServerInfo": ("method", "self"),
            "getMasterInfo": ("method", "self"),
            "_getHtml": ("method", "self, addr, encoding='UTF-8', errors='strict'"),
            "_postHtmlRaw": ("method", "self, addr, data, auth=None"),
            "_postHtml": ("method", "self, addr, data, auth=None"),
            "_getJson": ("method", "self, addr"),
            "_findLineData": ("static", "lines, name, addLines, prefix, suffix, maxLines=3"),
            "driverName": ("static", ""),
            "_initCommands": ("method", "self"),
        },
        kept={"_initCommands": INIT_COMMANDS},
    ),
    dict(
        cls="BalluffMasterDriver.BalluffMasterCommandsV1",
        mro=["TmgIpMasterCommands", "IpMasterCommands", "MasterCommands"],
        doc="Balluff V1 master commands additionally to the TMG-IP master commands.",
        ops={
            "configNames": ("method", "self, name=None, location=None, contact=None"),
            "login": ("method", "self, password"),
            "logout": ("method", "self"),
            "reboot": ("method", "self, user, password"),
            "getLog": ("method", "self"),
            "clearLog": ("method", "self"),
            "getStatus": ("method", "self, decode=True"),
        },
        commands=("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog",
                  "getStatus", "login", "logout", "reboot", "setRTC"),
    ),
    dict(
        cls="BalluffMasterDriver.BalluffMasterCommandsV2",
        mro=["BalluffMasterCommandsV1", "TmgIpMasterCommands", "IpMasterCommands",
             "MasterCommands"],
        doc="Balluff V2 master commands additionally to V1.",
        ops={"getRTC": ("method", "self, format='%Y-%m-%d %H:%M:%S'")},
        commands=("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog",
                  "getRTC", "getStatus", "login", "logout", "reboot", "setRTC"),
    ),
    dict(
        cls="TmgIp",
        mro=["CommonDrv", "Korvane"],
        doc="TMG IP driver.",
        ops={
            "__init__": ("method", "self, master, port, iodd"),
            "connected": ("method", "self"),
            "disconnect": ("method", "self, options=None, iodd=None"),
            "connect": ("method", "self, options=None, iodd=None"),
            "read": ("method", "self, index, subIdx=0, simAccessRightsCheck=True, data=None"),
            "write": ("method", "self, index, subIdx, data, simAccessRightsCheck=True, "
                                "simWriteValueCheck=True"),
            "setWriteProcessDataValid": ("method", "self, pdValid"),
            "_updateTimeout": ("method", "self, minTimeout"),
            "__repr__": ("method", "self"),
            "getBaseDriverType": ("static", ""),
            "getMasterDriverType": ("static", ""),
        },
    ),
    dict(
        cls="TmgUsbSerialBaseDriver",
        mro=["SerialBaseDriver", "IoddBaseDriver"],
        doc="TMG USB base driver.",
        ops={
            "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
            "discover": ("method", "self, address=None, options=None, match=None, info=None, "
                                   "noLock=False"),
            "discoveryBlink": ("method", "self, target"),
            "driverName": ("static", ""),
            "getMasterDriverType": ("static", ""),
        },
    ),
    dict(
        cls="TmgUsbCommDriver",
        mro=["UsbCommDriver", "CommDriver", "TmgCommDriver"],
        doc="TMG USB comm driver.",
        ops={"__init__": ("method", "self")},
    ),
    dict(
        cls="TmgUsbSerialMasterDriver",
        mro=["UsbSerialMasterDriver", "TmgUsbCommDriver", "UsbCommDriver", "CommDriver",
             "TmgCommDriver", "TmgMasterDriver", *MASTER],
        doc="TMG USB master driver.",
        nested=["TmgUsbMasterCommands", "SensorStatus"],
        ops={
            "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
            "setPortConfig": SET_PORT_CONFIG,
            "readEvent": ("method", "self, port=None, timeout=0"),
            "getStatusEventAvailable": ("method", "self, port=None"),
            "getMasterInfo": ("method", "self, noLock=False"),
            "getDataStorage": ("method", "self, port, iodd=None"),
            "setDataStorage": SET_DATA_STORAGE,
            "streamProcessDataStopCmd": ("method", "self"),
            "getLostDeviceInfo": ("method", "self, port"),
            "_activatePorts": ACTIVATE_PORTS,
            "_setDataStorageChunk": SET_DATA_STORAGE_CHUNK,
            "_sendTMG": ("method", "self, bytesdata, stat, wait=0.0001"),
            "_sendTMGnoLock": ("method", "self, bytesdata, stat, wait=0"),
            "_sendTMGdata": ("method", "self, data, wait=0.0001"),
            "_hasData": ("method", "self"),
            "_recvTMG": RECV_TMG,
            "_processTMGmsg": PROCESS_TMG_MSG,
            "_processTMG": process_tmg(0.0001),
            "_checkUpdateEvents": ("method", "self, address=None"),
            "__repr__": ("method", "self"),
            "driverName": ("static", ""),
            "getBaseDriverType": ("static", ""),
            "getDriverType": ("static", ""),
        },
        at_definition={"setPortConfig": SET_PORT_CONFIG_DEFAULTS},
    ),
    dict(
        cls="TmgUsbSerialMasterDriver.TmgUsbMasterCommands",
        mro=["MasterCommands"],
        doc="TMG-USB master commands.",
        ops={
            "__init__": ("method", "self, master"),
            "setTransparentMode": ("method", "self, tPowerDown1=0, tRecover1=0, "
                                             "initiateWakeup=False, tWakeup=0, "
                                             "transmissionFlags=1, baudrate=38400, "
                                             "tMinWait=1000, tWaitReturn=0, tPowerDown2=0, "
                                             "startPattern='', returnPattern=''"),
        },
        commands=("setTransparentMode",),
    ),
    dict(
        cls="TmgUsbSerialMasterDriver.SensorStatus",
        mro=INT_ENUM,
        doc="Sensor Status",
        members=[("SS_LOST", 0), ("SS_CONNECTED", 1), ("SS_PREOPERATE", 2),
                 ("SS_WRONGSENSOR", 16), ("SS_MASK", 19), ("SS_EVENTAVAILABLE", 4),
                 ("SS_PDVALID", 8)],
        ops={"__repr__": ("method", "self")},
    ),
    dict(
        cls="TmgUsbSerial",
        mro=["UsbSerial", "CommonDrv", "Korvane"],
        doc="TMG USB IO-Link driver.",
        ops={
            "setWriteProcessDataValid": ("method", "self, pdValid"),
            "getBaseDriverType": ("static", ""),
            "getMasterDriverType": ("static", ""),
        },
    ),
]
