"""Shape rows of the ifm (IP and USB) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). Built so far: the telegram layer
(IfmCommDriver with its enumerations), IfmBaseDriver, IfmMasterDriver with
its command set, the IP classes and the USB classes."""

TLG = ("static", "address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, iodd=None, "
                 "noLock=False, timeout=0")
SET = ("static", "address, sendRcvFnc, adr, stat, value, auth=None, cid=-1, duration=None, "
                 "iodd=None, noLock=False")
TREE = ("static", "tree, adr, name=None, raiseException=True")
PORT = ("static", "port")
IDX = ("static", "idx")
NONE = ("static", "")
M_TLG = ("method", "self, adr, stat, data=None, auth=None, cid=-1, iodd=None, noLock=False, "
                   "timeout=0")
SELF = ("method", "self")
PORTS_STAT = ("method", "self, ports, stat")
PORTS_VALUE = ("method", "self, ports, value, stat")
PD_OUT = ("method", "self, ports, pdOut, stat")
SMOB_PORT = ("method", "self, port, stat, auth=None, cid=-1")
EVENT_SUB = ("method", "self, port, callbackAddr, stat, auth=None, cid=-1")
B_GET = ("method", "self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False")
B_SET = ("method", "self, address, adr, stat, value, auth=None, cid=-1, duration=None, "
                   "noLock=False")
M_SET = ("method", "self, adr, stat, value, auth=None, cid=-1, duration=None, iodd=None, "
                   "noLock=False")

ROWS = [
    dict(cls="IfmCommDriver", mro=[], doc="ifm communication driver.",
         nested=["Duration", "PortStatus"],
         ops={
             "_checkUpdateEvents": ("method", "self, address=None"),
             "_getTagInfo": ("static", "address, tree, sendRcvFnc, stat, noLock=False"),
             "_getMasterInfo": ("static", "address, tree, options, sendRcvFnc, stat, "
                                          "noLock=False"),
             "_getTlgValue": TLG,
             "_getTlgMulti": ("static", "address, sendRcvFnc, adrs, stat, auth=None, cid=-1, "
                                        "base='', strip=None, iodd=None, noLock=False"),
             "_getTlgData": TLG,
             "_setTlgValueStr": SET,
             "_setTlgValue": (SET[0], SET[1] + ", asStr=False"),
             "_getTlg": TLG,
             "_getSubscriptionInfo": ("static", "address, sendRcvFnc, adr, stat, callback, "
                                                "auth=None, cid=-1"),
             "_subscribe": ("static", "address, sendRcvFnc, adr, stat, callback, datatosend, "
                                      "auth=None, cid=-1, duration=None"),
             "_unsubscribe": ("static", "address, sendRcvFnc, adr, stat, callback, auth=None, "
                                        "cid=-1"),
             "_getTreeSub": ("static", "tree, sub, retData=False, name=None, "
                                       "raiseException=True"),
             "_getTreeValueList": TREE,
             "_getTreeType": TREE,
             "_getTreeValueInfo": TREE,
             "_getServicesEnd": ("static", "tree, sub=None, ident=None, pre='', name=None"),
             "_hasService": ("static", "tree, sub=None, ident=None, pre=''"),
             "_getServices": ("static", "tree, sub='', ident=None, pre='', name=None, "
                                        "stripGetSetData=False, strip=None"),
         }),
    dict(cls="IfmCommDriver.Duration", mro=["DrvStrEnum", "Enum"],
         doc="How long a written value or a notification lasts.\n\n"
             "LIFETIME: the value remains valid even after a restart of the device\n"
             "UPTIME: the value is saved until the next restart of the device\n"
             "ONCE: notification only: one notification is sent, and the user must "
             "unsubscribe immediately",
         members=[("LIFETIME", "lifetime"), ("UPTIME", "uptime"), ("ONCE", "once")]),
    dict(cls="IfmCommDriver.PortStatus", mro=["DrvEnum", "IntEnum", "int", "ReprEnum", "Enum"],
         doc="Port status",
         members=[("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2), ("COMM_ERROR", 3)],
         ops={"active": ("method", "self")}),
    dict(cls="IfmBaseDriver", mro=[], doc="ifm base driver.",
         ops={
             "__init__": ("method", "self"),
             "_getTree": ("method", "self, address, sendRcv, stat, auth=None, cid=-1, "
                                    "noLock=False"),
             "_getSubscribedPorts": ("method", "self, address"),
         }),
    dict(cls="IfmIpCommDriver",
         mro=["IfmCommDriver", "IpCommDriver", "CommDriver"],
         doc="ifm IP comm driver.", ops={"__init__": SELF}),
    dict(cls="IfmIpBaseDriver",
         mro=["HttpBaseDriver", "EthBaseDriver", "TcpListenerBaseDriver", "IoddBaseDriver",
              "IfmBaseDriver", "IfmIpCommDriver", "IfmCommDriver", "IpCommDriver",
              "CommDriver"],
         doc="ifm IP base driver.",
         constants={
             "_discoverTimeout": 5.0,
             "_codes": {
                 200: ("OK", "Request successfully processed"),
                 230: ("OK but needs reboot",
                       "Request successfully processed; IO-Link master must be restarted"),
                 231: ("OK but block request not finished",
                       "Request successfully processed; blockwise request, but not yet finished"),
                 232: ("Data has been accepted, but internally modified",
                       "New values have been accepted, but were adjusted by the IO-Link master "
                       "(Master cycle time)"),
                 233: ("IP settings (of IoT-Port) have been updated. Application needs to reload "
                       "device. Wait at least 1 second before reloading device.",
                       "IP settings have been successfully changed, IO-Link master will be "
                       "reloaded; wait for at least 1 second"),
                 400: ("Bad request", "Invalid request"),
                 401: ("Unauthorized", "Non authorised request"),
                 403: ("Forbidden", "Forbidden request"),
                 404: ("Service not found", "Service not found"),
                 500: ("Internal Server Error", "Internal fault"),
                 503: ("Service Unavailable",
                       "The service is not available (e. g. IO-Link port in wrong operating mode; "
                       "no IO-Link device at IO-Link port)"),
                 530: ("The requested data is invalid", "Invalid process data"),
                 531: ("IO-Link error", "Error in IO-Link Master / device"),
                 532: ("PLC connected Error",
                       "Error while setting data, because IO-Link master is still connected to "
                       "fieldbus PLC"),
             },
         },
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "discover": ("method", "self, address=None, options=None, match=None"),
             "discoveryBlink": ("method", "self, target"),
             "refreshOptions": ("method", "self, options"),
             "_getSmobListenerAddrPorts": ("method", "self, netAddr"),
             "_getSmobListenerDtMs": ("method", "self, address"),
             "_startSmobListener": ("method", "self, address, ports, dtMs, netAddr"),
             "_stopSmobListener": ("method", "self, address, ports, netAddr"),
             "_getTimerListenerAddrAdrs": ("method", "self, netAddr"),
             "_getTimerListenerDtMs": ("method", "self, tmr, address"),
             "_getTimerActiveIndexes": ("method", "self, address"),
             "_hasTimerSubscribedPort": ("method", "self, address, port"),
             "_startTimerListener": ("method", "self, address, tmr, adrs, dtMs, netAddr"),
             "_stopTimerListener": ("method", "self, address, tmr, adrs, netAddr"),
             "_getEventListenerAddrPorts": ("method", "self, netAddr"),
             "_hasEventSubscribedPort": ("method", "self, address, port"),
             "_startEventListener": ("method", "self, address, port, netAddr"),
             "_stopEventListener": ("method", "self, address, port, netAddr"),
             "_hasSubscribedPort": ("static", "address, port, portList"),
             "_eventListener": ("method", "self, netAddr, sock"),
             "_processTimer": ("method", "self, evnum, pload, addr"),
             "_timerPush": ("method", "self, addr, evnum, tmr, counter, pdIn, data, logger"),
             "close": SELF,
             "_getTlgValue": B_GET,
             "_getTlgMulti": ("method", "self, address, adrs, stat, auth=None, cid=-1, base='', "
                                        "strip=None, noLock=False"),
             "_getTlgData": B_GET,
             "_setTlgValueStr": B_SET,
             "_setTlgValue": B_SET,
             "_getTlg": B_GET,
             "_sendRcv": ("method", "self, address, data, stat=None, auth=None, noLock=False, "
                                    "timeout=0, wait=0"),
             "driverName": NONE,
             "getMasterDriverType": NONE,
             "_getCodeText": ("static", "code"),
             "_getError": ("static", "code"),
             "_getErrorDescription": ("static", "code"),
         },
         kept={"close": "ends the push listeners before HttpBaseDriver.close: no listener "
                        "thread of the driver outlives it"}),
    dict(cls="IfmMasterDriver",
         mro=["CommonMasterDriver", "IoddMasterDriver"],
         doc="ifm master communication driver.",
         constants={"STR_IOT_SETUP": "iotsetup", "STR_IOLINK_MASTER": "/iolinkmaster/",
                    "STR_IOLINK_EVENT": "iolinkevent", "STR_IOLINK_DEVICE": "iolinkdevice/",
                    "STR_COUNTER": "counter"},
         nested=["IfmMasterCommands"],
         at_definition={"setPortConfig": ["dsCfg", "iolVer", "inspLevel"],
                        "_checkAndReactivateIolinkMode": ["dsCfg"],
                        "getDeviceInfo": ["identIndexes"]},
         ops={
             "__init__": ("method", "self, baseDrv, address, options, connect, numPorts"),
             "isWrongDevice": ("method", "self, iodd"),
             "getPortMode": ("method", "self, port, noLock=False"),
             "getPortConfig": ("method", "self, port, noLock=False"),
             "setPortConfig": ("method", "self, port, pinCQ=None, pinDIO=None, inBytes=32, "
                                         "outBytes=32, "
                                         "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                                         "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
                                         "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, "
                                         "vid=0, did=0, lastPort=True, noLock=False, check=True"),
             "getDeviceInfo": ("method", "self, ports=None, identIndexes=range(16, 25), "
                                         "logger=None"),
             "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False"),
             "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
             "_readPortModes": ("method", "self"),
             "_getNumPorts": ("method", "self, options=None"),
             "_getDsMode": ("method", "self, port, base, stat, noLock=False, statusOk=None"),
             "_isPortActive": ("method", "self, port, noLock=False"),
             "_getMasterCycleTime": ("method", "self, port, noLock=False"),
             "_getPortStatus": ("method", "self, port, noLock=False"),
             "_checkAndReactivateIolinkMode": (
                 "method", "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                           "outBytes=32, checkConn=False, noLock=False"),
             "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
             "_getTlgValueNotAvail": M_TLG,
             "_getTlgValueNotExist": ("method", "self, adr, stat, data=None, auth=None, cid=-1, "
                                                "iodd=None, noLock=False"),
             "_getTlgValueWithNoneCode": ("method", "self, adr, stat, noneCode, data=None, "
                                                    "auth=None, cid=-1, iodd=None, noLock=False, "
                                                    "timeout=0"),
             "_getTlgTreeValue": ("method", "self, name, adr, stat, auth=None, cid=-1, raw=False, "
                                            "check=True"),
             "_getTlgValue": M_TLG,
             "_getTlgMultiTreeValues": ("method", "self, name, adrs, stat, auth=None, cid=-1, "
                                                  "base='', strip=None, raw=False"),
             "_getTlgMulti": ("method", "self, adrs, stat, auth=None, cid=-1, base='', "
                                        "strip=None, iodd=None, noLock=False"),
             "_getTlgData": ("method", "self, adr, stat, data=None, auth=None, cid=-1, "
                                       "iodd=None, noLock=False"),
             "_setTlgValueNotExist": M_SET,
             "_setTlgValueWithNoneCode": ("method", "self, adr, stat, value, noneCode, auth=None, "
                                                    "cid=-1, duration=None, iodd=None, "
                                                    "noLock=False"),
             "_setTlgValueStr": M_SET,
             "_setTlgTreeValue": ("method", "self, name, adr, stat, value, auth=None, cid=-1"),
             "_setTlgValue": M_SET,
             "_getTlg": M_TLG,
             "__repr__": ("method", "self"),
             "prepareMultiData": ("method", "self, func, globalColl, *args"),
             "readMultiData": ("method", "self, coll, globalColl"),
             "multiDataCapabilities": NONE,
             "readEvent": ("method", "self, port=None, stat=None, timeout=0"),
             "readProcessData": ("method", "self, ports, stat, noLock=False"),
             "writeProcessData": PD_OUT,
             "transferProcessData": PD_OUT,
             "getWriteProcessData": PORTS_STAT,
             "readDigitalInput": PORTS_STAT,
             "writeDigitalOutput": PORTS_VALUE,
             "getWriteDigitalOutput": PORTS_STAT,
             "readSioInput": PORTS_STAT,
             "writeSioOutput": PORTS_VALUE,
             "getWriteSioOutput": PORTS_STAT,
             "getStreamingSpec": ("method", "self"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "parseStreamProcessDataCmd": ("method", "self, data, finish"),
             "streamProcessDataStopCmd": ("method", "self"),
             "_getEventPorts": ("method", "self, port"),
             "_getStatusEventAvailableDirect": ("method", "self, port=None"),
             "_readProcessData": ("method", "self, ports, stat, adr='pdin', noLock=False, "
                                            "pdSel=1"),
             "_writeProcessData": PD_OUT,
             "_readDigitalInput": ("method", "self, ports, stat, adr='pin2in'"),
             "_writeDigitalOutput": ("method", "self, ports, value, stat, adr='pin2out'"),
             "_getTimerInterval": ("method", "self, idx, stat, auth=None, cid=-1"),
             "_setTimerInterval": ("method", "self, idx, intervalMs, stat, auth=None, cid=-1"),
             "_getTimerSubscriptionInfo": ("method", "self, idx, callbackAddr, stat, auth=None, "
                                                     "cid=-1"),
             "_subscribeTimer": ("method", "self, idx, callbackAddr, adrs, stat, auth=None, "
                                           "cid=-1"),
             "_unsubscribeTimer": ("method", "self, idx, callbackAddr, stat, auth=None, cid=-1, "
                                             "check=False"),
             "_setSmobAddr": ("method", "self, callbackAddr, stat, auth=None, cid=-1"),
             "_setSmobInterval": ("method", "self, intervalMs, stat, auth=None, cid=-1"),
             "_enableSmobPort": SMOB_PORT,
             "_disableSmobPort": SMOB_PORT,
             "_setSmobSendData": ("method", "self, port, value, stat, auth=None, cid=-1"),
             "_getIolEventsSubscriptionInfo": EVENT_SUB,
             "_subscribeIolEvents": EVENT_SUB,
             "_unsubscribeIolEvents": EVENT_SUB,
             "isMasterEventCode": ("static", "code"),
             "getMasterEventName": ("static", "code, mode=None"),
             "getMasterEventDef": NONE,
             "getDataStorage": ("method", "self, port, iodd=None"),
             "setDataStorage": ("method", "self, port, vid, did, chksum, indexList, dsdata, ds0, "
                                          "iodd=None"),
             "dataStorageCommand": ("method", "self, port, cmd, iodd=None"),
             "_readDsChunkSize": ("method", "self, port, base, stat"),
             "_readDataStorage": ("method", "self, port, iodd=None"),
             "_writeDataStorage": ("method", "self, port, data, iodd=None"),
             "_getTree": ("method", "self, auth=None, cid=-1"),
             "_getIolEventAdr": PORT,
             "_getPortEventAdr": PORT,
             "_getTimerIntervalAdr": IDX,
             "_getTimerCounterAdr": IDX,
             "_getTimerAdr": IDX,
             "_getSmobAdr": NONE,
             "_getIotSetupAdr": NONE,
             "_getPdInAdrs": ("static", "ports"),
             "_getDevAdr": PORT,
             "_getDsAdr": PORT,
             "_getPortAdr": PORT,
             "_parseAdrPort": ("static", "key, prefixlen"),
         }),
    dict(cls="IfmMasterDriver.IfmMasterCommands",
         mro=["IpMasterCommands", "MasterCommands"], doc="ifm master commands.",
         ops={
             "__init__": ("method", "self, master"),
             "configNames": ("method", "self, names=None, **kwargs"),
             "getStatus": SELF,
             "getIotSetup": SELF,
             "getIotSecurity": SELF,
             "getFieldbusSetup": SELF,
             "getAccessRights": SELF,
             "setAccessRights": ("method", "self, access='?'"),
             "getPortPowerControl": ("method", "self, ports=None"),
             "getTimerSubscriptionInfo": ("method", "self, timer, adr='/', cid=-1"),
             "unsubscribeTimer": ("method", "self, timer, adr='/', cid=-1"),
             "factoryReset": SELF,
             "reboot": SELF,
             "getTree": ("method", "self, adr='', port=False"),
             "helpTree": ("method", "self, adr='', port=False, typeFilter=None, doPrint=True"),
             "getTreeValue": ("method", "self, adr, port=None"),
             "getTreeValueRaw": ("method", "self, adr, port=None, check=True"),
             "setTreeValue": ("method", "self, adr, value='?', port=None"),
             "execTreeService": ("method", "self, adr, data=None, port=None, cid=-1, "
                                           "check=True"),
             "_rawGetTree": ("method", "self, adr='', port=False, typeFilter=None, mode=0"),
         },
         commands=("configNames", "discoveryBlink", "execTreeService", "factoryReset",
                   "getAccessRights", "getFieldbusSetup", "getIotSecurity", "getIotSetup",
                   "getPortPowerControl", "getStatus", "getTimerSubscriptionInfo", "getTree",
                   "getTreeValue", "getTreeValueRaw", "helpTree", "reboot", "setAccessRights",
                   "setTreeValue", "unsubscribeTimer")),
    dict(cls="IfmIpMasterDriver",
         mro=["IpMasterDriver", "IfmMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="ifm IP master.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             "connect": ("method", "self, options=None, check=False, activatePorts=True"),
             "connected": SELF,
             "disconnect": ("method", "self, options=None, force=False, removeDriverOrigin=False, "
                                      "check=False"),
             "getMasterInfo": SELF,
             "getStatusEventAvailable": ("method", "self, port=None"),
             "getStatusPdInvalid": ("method", "self, port"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "parseStreamProcessDataCmd": ("method", "self, data, finish"),
             "streamProcessDataStopCmd": SELF,
             "_hasData": SELF,
             "_startEventCallback": SELF,
             "_stopEventCallback": ("method", "self, disconnect=False"),
             "_hasEventListener": ("method", "self, port"),
             "_addEventListener": ("method", "self, port"),
             "_removeEventListener": ("method", "self, port"),
             "_startPdListener": ("method", "self, ports, dtMs"),
             "_disableSmobAll": ("method", "self, stat"),
             "_stopPdListener": ("method", "self, ports"),
             "_hasTimerListener": ("method", "self, idx"),
             "_addTimerListener": ("method", "self, idx, adrs, dtMs, netAddr"),
             "_removeTimerListener": ("method", "self, idx, adrs, netAddr"),
             "_resubscribeTimer": ("method", "self, idx, netAddr, add=None, remove=None"),
             "disableEventChecking": SELF,
             "enableEventChecking": SELF,
             "_checkMasterComm": ("method", "self, stat"),
             "_processEvent": ("method", "self, port, ret, address, parseRawEvent, "
                                        "processMasterEvents=None, store=True"),
             "_getSubscriptionCallback": ("method", "self, callbackAddr"),
             "_initEventCallbackIp": SELF,
             "_getEventCallbackAddr": SELF,
             "_unsubscribeTimers": SELF,
             "_unsubscribeSmobTimer": SELF,
             "getMinEventCheckPeriod": NONE,
             "driverName": NONE,
             "getBaseDriverType": NONE,
             "getDriverType": NONE,
         }),
    dict(cls="IfmIp", mro=["CommonDrv", "Korvane"], doc="ifm IP driver.",
         ops={
             "__init__": ("method", "self, master, port, iodd"),
             "connected": SELF,
             "disconnect": ("method", "self, options=None, iodd=None"),
             "connect": ("method", "self, options=None, iodd=None"),
             "read": ("method", "self, index, subIdx=0, simAccessRightsCheck=True, data=None"),
             "write": ("method", "self, index, subIdx, data, simAccessRightsCheck=True, "
                                 "simWriteValueCheck=True"),
             "setWriteProcessDataValid": ("method", "self, pdValid"),
             "_updateTimeout": ("method", "self, minTimeout"),
             "__repr__": SELF,
             "getBaseDriverType": NONE,
             "getMasterDriverType": NONE,
         }),
    dict(cls="IfmUsbSerialBaseDriver",
         mro=["SerialBaseDriver", "IoddBaseDriver", "IfmBaseDriver"],
         doc="ifm USB base driver.",
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "discover": ("method", "self, address=None, options=None, match=None, info=None, "
                                    "noLock=False"),
             "discoveryBlink": ("method", "self, target"),
             "driverName": NONE,
             "getMasterDriverType": NONE,
         }),
    dict(cls="IfmUsbCommDriver",
         mro=["UsbCommDriver", "CommDriver", "IfmCommDriver"],
         doc="ifm USB comm driver.", ops={"__init__": SELF}),
    dict(cls="IfmUsbSerialMasterDriver",
         mro=["UsbSerialMasterDriver", "IfmMasterDriver", "CommonMasterDriver", "IoddMasterDriver",
              "IfmUsbCommDriver", "UsbCommDriver", "CommDriver", "IfmCommDriver"],
         doc="ifm USB master driver.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             "getMasterInfo": ("method", "self, noLock=False"),
             "getStatusEventAvailable": ("method", "self, port=None"),
             "getLostDeviceInfo": ("method", "self, port"),
             "getStatusPdInvalid": ("method", "self, port"),
             "_checkMasterComm": ("method", "self, stat"),
             "_sendRcv": ("method", "self, address, data, stat, auth=None, noLock=False, "
                                    "timeout=0, wait=0.0001"),
             "_sendRcvLock": ("method", "self, address, data, stat, wait=0.0001"),
             "_sendRcvNoLock": ("method", "self, address, data, stat, wait=0.0001"),
             "getStreamBuffer": SELF,
             "clearStreamBuffer": SELF,
             "_checkUpdateEvents": ("method", "self, address=None"),
             "getDefaultEventCheckPeriod": NONE,
             "getMinEventCheckPeriod": NONE,
             "driverName": NONE,
             "getBaseDriverType": NONE,
             "getDriverType": NONE,
         },
         kept={name: "taken from the mixin that holds the real operation (UsbCommDriver's stream "
                     "queue, IfmCommDriver's event hook), not the abstract one the order of the "
                     "bases would give"
               for name in ("getStreamBuffer", "clearStreamBuffer", "_checkUpdateEvents")}),
    dict(cls="IfmUsbSerial",
         mro=["UsbSerial", "CommonDrv", "Korvane"],
         doc="ifm USB IO-Link driver.",
         ops={
             "setWriteProcessDataValid": ("method", "self, pdValid"),
             "getBaseDriverType": NONE,
             "getMasterDriverType": NONE,
         }),
]
