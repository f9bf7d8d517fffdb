"""Shape rows of the IQ2 (IP and USB) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The classes of the USB side and the
IP device driver stand as placeholders until they are built."""

from velmora.base._KorvaneBase import CommonMasterDriver, IoddMasterDriver

MASTER = ["CommonMasterDriver", "IoddMasterDriver"]
ISDU_ERRORS = CommonMasterDriver._isduErrors
INT_ENUM = ["DrvEnum", "IntEnum", "int", "ReprEnum", "Enum"]

SET_PORT_CONFIG = (
    "method",
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
    "noLock=False, check=True")
STATUS = ("method", "self, stat, noLock=False")
PORTS_STAT = ("method", "self, ports, stat")
PORTS_VALUE_STAT = ("method", "self, ports, value, stat")
PROCESS_EVENT = ("method", "self, port, ret, address, parseRawEvent, store=True")
IS_PORT_ACTIVE_KEPT = ("the port check the framework's port activation asks every master for; "
                       "without it a connect that activates the port fails")
WRITE_PARAM_KEPT = ("the parameter write takes noLock like every other telegram operation: "
                    "the port configuration writes parameters while it holds the master's lock")

ROWS = [
    dict(cls="Iq2CommDriver", mro=[], doc="IQ2 communication driver.",
         nested=["PortStatus"],
         ops={"_checkUpdateEvents": ("method", "self, address=None")}),
    dict(cls="Iq2CommDriver.PortStatus", mro=INT_ENUM, doc="Port status",
         members=[("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2), ("COMM_ERROR", 3)],
         ops={"active": ("method", "self")}),
    dict(cls="Iq2BaseDriver", mro=[], doc="IQ2 base driver.", ops={}),
    dict(cls="Iq2IpCommDriver",
         mro=["Iq2CommDriver", "IpCommDriver", "CommDriver"],
         doc="IQ2 IP comm driver.",
         ops={"__init__": ("method", "self")}),
    dict(cls="Iq2IpBaseDriver",
         mro=["UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "Iq2BaseDriver",
              "Iq2IpCommDriver", "Iq2CommDriver", "IpCommDriver", "CommDriver"],
         doc="IQ2 IP base driver.",
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "discover": ("method", "self, address=None, options=None, match=None"),
             "discoveryBlink": ("method", "self, target"),
             "refreshOptions": ("method", "self, options"),
             "_processDiscoverRet": ("method", "self, data, addr"),
             "_processDiscoverData": ("method", "self, data, addr, options=None"),
             "_checkAndStopStreaming": ("method", "self, stat"),
             "driverName": ("static", ""),
             "getMasterDriverType": ("static", ""),
         }),
    dict(cls="Iq2MasterDriver",
         mro=MASTER,
         doc="IQ2 master communication driver.",
         constants={"isduErrorsDef": {**ISDU_ERRORS["STD"], **ISDU_ERRORS["IQ2"]}},
         nested=["Iq2MasterCommands"],
         ops={
             "__init__": ("method", "self, baseDrv, address, options, connect, numPorts"),
             "getMasterInfo": ("method", "self, noLock=False"),
             "getStatusEventAvailable": ("method", "self, port=None"),
             "getStatusPdInvalid": ("method", "self, port"),
             "isWrongDevice": ("method", "self, iodd"),
             "getPortMode": ("method", "self, port, noLock=False"),
             "getPortConfig": ("method", "self, port, noLock=False"),
             "setPortConfig": SET_PORT_CONFIG,
             "getDeviceInfo": ("method", "self, ports=None, identIndexes=range(16, 25), "
                                         "logger=None"),
             "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, "
                                "noLock=False"),
             "prepareMultiData": ("method", "self, func, globalColl, *args"),
             "readMultiData": ("method", "self, coll, globalColl"),
             "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
             "readEvent": ("method", "self, port=None, stat=None, timeout=0"),
             "readProcessData": ("method", "self, ports, stat, noLock=False"),
             "writeProcessData": ("method", "self, ports, pdOut, stat"),
             "transferProcessData": ("method", "self, ports, pdOut, stat"),
             "getWriteProcessData": PORTS_STAT,
             "readDigitalInput": PORTS_STAT,
             "writeDigitalOutput": PORTS_VALUE_STAT,
             "getWriteDigitalOutput": PORTS_STAT,
             "readSioInput": PORTS_STAT,
             "writeSioOutput": PORTS_VALUE_STAT,
             "getWriteSioOutput": PORTS_STAT,
             "getDataStorage": ("method", "self, port, iodd=None"),
             "setDataStorage": ("method", "self, port, vid, did, chksum, indexList, dsdata, ds0, "
                                          "iodd=None"),
             "dataStorageCommand": ("method", "self, port, cmd, iodd=None"),
             "getStreamingSpec": ("method", "self"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "parseStreamProcessDataCmd": ("method", "self, data, finish"),
             "streamProcessDataStopCmd": ("method", "self"),
             "_readPortModes": ("method", "self"),
             "_getNumPorts": ("method", "self, options=None"),
             "_getStatusOd": STATUS,
             "_getStatusPdOutSet": STATUS,
             "_getStatus": STATUS,
             "_getStatusEx": STATUS,
             "_getStatusPdIn": STATUS,
             "_checkAndReactivateIolinkMode": (
                 "method", "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                           "outBytes=32, checkConn=False, noLock=False"),
             "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
             "_isPortActive": ("method", "self, port, noLock=False"),
             "_readParam": ("method", "self, par, stat, noLock=False"),
             "_writeParam": ("method", "self, par, val, stat, noLock=False"),
             "_iolCmd": ("method", "self, cmd, data=b'', stat=None, noLock=False"),
             "_serviceModeCmd": ("method", "self, cmd, data=b''"),
             "_iq2comm": ("method", "self, ch, cmd, val=b'', stat=None, noLock=False"),
             "_iq2sendRcv": ("method", "self, data, stat, noLock=False"),
             "_iq2sendRcvLock": ("method", "self, data, stat"),
             "_parseRawEvent": ("static", "ret, port, address, eventCounters"),
             "_calc6bitChecksum": ("static", "data"),
             "__repr__": ("method", "self"),
             "isMasterEventCode": ("static", "code"),
             "getMasterEventName": ("static", "code, mode=None"),
             "getMasterEventDef": ("static", ""),
             "multiDataCapabilities": ("static", ""),
         },
         at_definition={"setPortConfig": ("dsCfg", "iolVer", "inspLevel"),
                        "_checkAndReactivateIolinkMode": ("dsCfg",),
                        "getDeviceInfo": ("identIndexes",)},
         kept={"_writeParam": WRITE_PARAM_KEPT, "_isPortActive": IS_PORT_ACTIVE_KEPT}),
    dict(cls="Iq2MasterDriver.Iq2MasterCommands",
         mro=["IpMasterCommands", "MasterCommands"],
         doc="IQ2 master commands",
         ops={
             "__init__": ("method", "self, master"),
             "powerControl": ("method", "self, switch"),
             "setIsduCacheMode": ("method", "self, mode"),
             "interferenceActivateInvalidMSeq": ("method", "self, freq, itype=0"),
             "factoryReset": ("method", "self"),
             "reboot": ("method", "self"),
         },
         commands=("discoveryBlink", "factoryReset", "interferenceActivateInvalidMSeq",
                   "powerControl", "reboot", "setIsduCacheMode")),
    dict(cls="Iq2IpMasterDriver",
         mro=["TcpMasterDriver", "IpMasterDriver", "Iq2MasterDriver", *MASTER],
         doc="IQ2 IP master.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             "disableEventChecking": ("method", "self"),
             "enableEventChecking": ("method", "self"),
             "_hasData": ("method", "self"),
             "_iq2sendRcvNoLock": ("method", "self, data, stat"),
             "_iq2processEvent": PROCESS_EVENT,
             "getMinEventCheckPeriod": ("static", ""),
             "driverName": ("static", ""),
             "getBaseDriverType": ("static", ""),
             "getDriverType": ("static", ""),
         }),
    dict(cls="Iq2Ip", mro=["CommonDrv", "Korvane"], doc="IQ2 IP driver.", placeholder=True,
         ops={"driverName": ("static", "")}),
    dict(cls="Iq2UsbSerialBaseDriver",
         mro=["SerialBaseDriver", "IoddBaseDriver", "Iq2BaseDriver"],
         doc="IQ2 USB base driver.", placeholder=True),
    dict(cls="Iq2UsbCommDriver",
         mro=["UsbCommDriver", "CommDriver", "Iq2CommDriver"],
         doc="IQ2 USB comm driver.", placeholder=True),
    dict(cls="Iq2UsbSerialMasterDriver",
         mro=["UsbSerialMasterDriver", "Iq2MasterDriver", "CommonMasterDriver", "IoddMasterDriver",
              "Iq2UsbCommDriver", "UsbCommDriver", "CommDriver", "Iq2CommDriver"],
         doc="IQ2 USB master driver.", placeholder=True),
    dict(cls="Iq2UsbSerial",
         mro=["UsbSerial", "CommonDrv", "Korvane"],
         doc="IQ2 USB IO-Link driver.", placeholder=True,
         ops={"driverName": ("static", "")}),
]
