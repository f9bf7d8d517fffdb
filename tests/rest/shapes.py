"""Shape rows of the REST classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The request core, its mixins, the
base driver, the REST master with its port configuration and the REST-IP
master and the device driver are built; the command sets hold their
constants."""

from velmora.base._Korvane import IoddMasterDriver

Mode, DioMode = IoddMasterDriver.Mode, IoddMasterDriver.DioMode
INT_ENUM = ["IntEnum", "int", "ReprEnum", "Enum"]
SET_PORT_CONFIG = ("self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
                   "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                   "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
                   "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, "
                   "lastPort=True, noLock=False")

HTTP_CODES = {
    200: ("OK", "The request is completed successfully"),
    201: ("Created", "A new resource has been created successfully"),
    204: ("No Content",
          "Response code for POST requests without content and for DELETE requests"),
    400: ("Bad request", "Processing of request is rejected"),
    403: ("Forbidden", "The user is not permitted to perform the requested operation"),
    404: ("Not found", "The requested resource did not exist"),
    500: ("Server Error",
          "Request cannot be processed successfully due to issues on server side"),
}

ROWS = [
    dict(cls="RestCommDriver", mro=[], doc="REST API communication driver.",
         constants=dict(FORMAT="?format=byteArray", _httpCodes=HTTP_CODES, _tree=None,
                        _jsonCodes={}),
         nested=["PortStatus"],
         ops={
             "__init__": ("method", "self"),
             "_checkUpdateEvents": ("method", "self, address=None"),
             "_readJsonCodes": ("static", ""),
             "_getMasterInfo": ("static", "address, options, sendRcvFnc, stat, noLock=False"),
             "_setTlgValueStr": ("static", "address, sendRcvFnc, adr, stat, value, auth=None, "
                                           "iodd=None, noLock=False"),
             "_setTlgValue": ("static", "address, sendRcvFnc, adr, stat, value, auth=None, "
                                        "iodd=None, noLock=False, asStr=False"),
             "_getTlgWithNoneCode": ("static", "address, sendRcvFnc, adr, stat, noneCode, "
                                               "data=None, auth=None, iodd=None, noLock=False, "
                                               "timeout=0"),
             "_getTlg": ("static", "address, sendRcvFnc, adr, stat, data=None, auth=None, "
                                   "iodd=None, noLock=False, timeout=0, req=None"),
         }),
    dict(cls="RestCommDriver.PortStatus", mro=["DrvEnum"] + INT_ENUM, doc="Port status",
         members=[("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2), ("COMM_ERROR", 3)],
         ops={"active": ("method", "self")}),
    dict(cls="RestBaseDriver", mro=[], doc="Rest API base driver.",
         ops={"__init__": ("method", "self")}),
    dict(cls="RestIpCommDriver",
         mro=["RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="REST API IP comm driver.", ops={"__init__": ("method", "self")}),
    dict(cls="RestIpBaseDriver",
         mro=["HttpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "RestBaseDriver",
              "RestIpCommDriver", "RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="Rest API IP base driver.",
         constants=dict(_discoverTimeout=5.0),
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "discoveryBlink": ("method", "self, target"),
             "refreshOptions": ("method", "self, options"),
             "readGatewayEvent": ("method", "self, address, sendRcvFnc, port=None, stat=None, "
                                            "timeout=0, store=False, evtTmr=False, "
                                            "parsePorts=None"),
             "driverName": ("static", ""),
             "getMasterDriverType": ("static", ""),
         }),
    dict(cls="RestMasterDriver",
         mro=["CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API master communication driver.",
         constants=dict(
             _modeCQmap={Mode.INACTIVE: "DEACTIVATED", Mode.SIO_INPUT: "DIGITAL_INPUT",
                         Mode.SIO_OUTPUT: "DIGITAL_OUTPUT",
                         Mode.OPERATE: ("IOLINK_MANUAL", "IOLINK_AUTOSTART")},
             _modeDIOmap={DioMode.NOT_SUPPORTED: "NOT_SUPPORTED", DioMode.INPUT: "DIGITAL_INPUT",
                          DioMode.OUTPUT: "DIGITAL_OUTPUT"},
             _dsmodeMap={0: "NO_DEVICE_CHECK", 1: "TYPE_COMPATIBLE_DEVICE_V1.0",
                         2: "TYPE_COMPATIBLE_DEVICE_V1.1",
                         3: "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
                         4: "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"}),
         nested=["RestMasterCommands", "BalluffRestMasterCommands", "SickRestMasterCommands"],
         ops={
             "__init__": ("method", "self, baseDrv, address, options, connect, numPorts"),
             "isWrongDevice": ("method", "self, iodd"),
             "getPortMode": ("method", "self, port, noLock=False"),
             "getPortConfig": ("method", "self, port, noLock=False, cqModeOnly=False"),
             "setPortConfig": ("method", SET_PORT_CONFIG),
             "_getModeVals": ("method", "self, port, noLock=False, cqModeOnly=False"),
             "_readPortModes": ("method", "self"),
             # The framework's step, so that a mode word outside the table
             # is cached as Mode.UNKNOWN.
             "_activateReadPortModes": ("method", "self, noLock"),
             "_getNumPorts": ("method", "self, options=None"),
             "_isPortActive": ("method", "self, port, noLock=False"),
             "_getMasterCycleTime": ("method", "self, port, noLock=False"),
             "_getPortStatus": ("method", "self, port, noLock=False"),
             "_checkAndReactivateIolinkMode": (
                 "method", "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                           "outBytes=32, checkConn=False, noLock=False"),
             "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
             "_setTlgValueStr": ("method", "self, adr, stat, value, iodd=None, noLock=False"),
             "_setTlgValue": ("method", "self, adr, stat, value, iodd=None, noLock=False"),
             "_getTlg": ("method", "self, adr, stat, data=None, iodd=None, noLock=False, "
                                   "timeout=0, req=None"),
             "_getTlgWithNoneCode": ("method", "self, adr, stat, noneCode, data=None, iodd=None, "
                                               "noLock=False, timeout=0"),
             "__repr__": ("method", "self"),
             "_getIolEventAdr": ("static", "port"),
             "_getGatewayEventAdr": ("static", ""),
             "_getDsAdr": ("static", "port"),
             "_getBlockAdr": ("static", "port"),
             "_getParamAdr": ("static", "index, subIdx=0"),
             "_getDevAdr": ("static", "alias, base=None"),
             "_getDevsAdr": ("static", "base=None"),
             "_getPortAdr": ("static", "port, masterNumber=1, base=None"),
             "_getMasterAdr": ("static", "masterNumber=1, base=None"),
             "_getMastersAdr": ("static", "base=None"),
             "_getGatewayAdr": ("static", ""),
             "_getBaseAdr": ("static", "base=None"),
             "getDeviceInfo": ("method", "self, ports=None, identIndexes=range(16, 25), "
                                         "logger=None"),
             "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False"),
             "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
             "readEvent": ("method", "self, port=None, stat=None, timeout=0, store=False"),
             "getStatusPdInvalid": ("method", "self, port"),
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
             "getStreamingSpec": ("method", "self"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "parseStreamProcessDataCmd": ("method", "self, data, finish"),
             "streamProcessDataStopCmd": ("method", "self"),
             "disableEventChecking": ("method", "self"),
             "enableEventChecking": ("method", "self"),
             "isMasterEventCode": ("method", "self, code"),
             "getMasterEventName": ("method", "self, code, mode=None"),
             "_getStatusEventAvailableDirect": ("method", "self, port=None"),
             "_readProcessData": ("method", "self, ports, stat, mode=-1, wr=False, sio=False"),
             "_writeProcessData": ("method", "self, ports, pdOut, dOut, valid, stat, sio=None"),
             "getMasterEventDef": ("static", ""),
         },
         at_definition={"setPortConfig": ["dsCfg", "iolVer", "inspLevel"],
                        "_checkAndReactivateIolinkMode": ["dsCfg"]}),
    dict(cls="RestMasterDriver.RestMasterCommands",
         mro=["IpMasterCommands", "MasterCommands"], doc="REST API master commands",
         constants=dict(_annots=("allOf", "oneOf", "anyOf")),
         commands=("discoveryBlink",)),
    dict(cls="RestMasterDriver.BalluffRestMasterCommands",
         mro=["RestMasterCommands", "IpMasterCommands", "MasterCommands"],
         doc="Balluff specific REST API master commands"),
    dict(cls="RestMasterDriver.SickRestMasterCommands",
         mro=["RestMasterCommands", "IpMasterCommands", "MasterCommands"],
         doc="Sick specific REST API master commands",
         constants=dict(_portOwners={0: "Fieldbus", 1: "REST", 2: "Logic Editor"})),
    dict(cls="RestIpMasterDriver",
         mro=["IpMasterDriver", "RestMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API IP master.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             "connect": ("method", "self, options=None, check=False, activatePorts=True"),
             "connected": ("method", "self"),
             "disconnect": ("method", "self, options=None, force=False, "
                                      "removeDriverOrigin=False, check=False"),
             "getMasterInfo": ("method", "self"),
             "getStatusEventAvailable": ("method", "self, port=None"),
             "getMinEventCheckPeriod": ("static", ""),
             "driverName": ("static", ""),
             "getBaseDriverType": ("static", ""),
             "getDriverType": ("static", ""),
         }),
    dict(cls="RestIp", mro=["CommonDrv", "Korvane"], doc="REST API IP driver.",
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
         }),
]
