"""Shape rows of the ioFly (UDP and BLE) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The kinds of the coroutine
operations are noted beside them (a bridged coroutine is the hybrid_method
wrapper, a method answering the signature of the coroutine it wraps)."""

from tmg.shapes import MASTER, ROWS as TMG_ROWS, SET_PORT_CONFIG_DEFAULTS
from velmora.base._KorvaneBase import CommonMasterDriver

ISDU_ERRORS = CommonMasterDriver._isduErrors
TMG_MASTER_OPS = next(row["ops"] for row in TMG_ROWS if row["cls"] == "TmgMasterDriver")
IP_DEVICE_OPS = next(row["ops"] for row in TMG_ROWS if row["cls"] == "TmgIp")

ROWS = [
    dict(cls="IoFlyBaseDriver", mro=[], doc="ri-Zid base driver.",
         ops={"discoveryBlink": ("method", "self, target")}),
    dict(cls="IoFlyIpCommDriver",
         mro=["IpCommDriver", "CommDriver"],
         doc="ri-Zid IP comm driver.", ops={"__init__": ("method", "self")}),
    dict(cls="IoFlyIpBaseDriver",
         mro=["IoFlyBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
              "IoFlyIpCommDriver", "IpCommDriver", "CommDriver"],
         doc="ri-Zid IP base driver.",
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "_getMasterInfo": ("method", "self, address, stat, options=None, noLock=False"),
             "discover": ("method", "self, address=None, options=None, match=None"),
             "refreshOptions": ("method", "self, options"),
             "_processDiscoverRet": ("method", "self, data, addr"),
             "_readCmdStr": ("method", "self, address, cmd, stat, noLock=False"),
             "_writeCmd": ("method", "self, address, cmd, stat, value=b'', noLock=False"),
             "_writeCmdEx": ("method", "self, address, cmd, stat, value=b'', noLock=False, "
                                       "rwIsdu=None, retries=None"),
             "_sendRcv": ("method", "self, address, udp, stat, stopRet, rwIsdu, retries"),
             "_sendRcvNoLock": ("method", "self, address, udp, stat, stopRet, rwIsdu, retries"),
             "_send": ("method", "self, address, udp"),
             "_rcv": ("method", "self, address, stat, stopRet, rwIsdu=None, readStream=False, "
                                "retries=None"),
             "_processMasterEventsState": (
                 "method", "self, mode, code, instance, address, port"),
             "_processDiscoverData": ("method", "self, data, addr, options=None"),
             "_checkAndStopStreaming": ("method", "self, stat"),
             "driverName": ("static", ""),
             "getMasterDriverType": ("static", ""),
         }),
    dict(
        cls="IoFlyMasterDriver",
        mro=MASTER,
        doc="ri-Zid master communication driver.",
        constants={"isduErrorsDef": {**ISDU_ERRORS["STD"], **ISDU_ERRORS["IQ2"]}},
        ops={
            # the framework's operations that the TMG master overrides too, alike
            **{name: TMG_MASTER_OPS[name] for name in (
                "__init__", "getStatusPdInvalid", "isWrongDevice", "getPortMode",
                "setPortConfig", "getDeviceInfo", "prepareMultiData", "readMultiData",
                "getWriteProcessData", "readDigitalInput", "writeDigitalOutput",
                "getWriteDigitalOutput", "readSioInput", "writeSioOutput", "getWriteSioOutput",
                "getDataStorage", "setDataStorage", "dataStorageCommand", "getStreamingSpec",
                "parseStreamProcessDataCmd", "_readPortModes", "_getNumPorts",
                "_checkAndReactivateIolinkMode", "isMasterEventCode", "getMasterEventName",
                "getMasterEventDef", "multiDataCapabilities")},
            "getStatusEventAvailable": ("method", "self, port=None"),
            "getPortConfig": ("method", "self, port, noLock=False"),
            "_getWrongDeviceInfo": ("method", "self, port"),
            "getLostDeviceInfo": ("method", "self, port"),
            "readEvent": ("method", "self, port=None, stat=None, timeout=0"),
            "_processMasterEventsState": ("method", "self, mode, code, instance, address, port"),
            "_parseIoFlyRawEvent": ("static", "ret, port, address, eventCounters"),
            "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
            "__repr__": ("method", "self"),
            "_processMasterIoFlyEventsState": (
                "static", "mode, code, instance, address, port, wrongDevice, lostDevice"),
            "_genIsduCmd": ("static", "index, subIdx, value=b''"),
            "_genCmd": ("static", "cmd, data=b''"),
            "_checkCmdRet": ("static", "ret, idx"),
            "_processCmdRet": ("static", "ret, idx"),
            "_processIsduRet": ("static", "data, index, subIdx, iodd"),
        },
        at_definition={"setPortConfig": SET_PORT_CONFIG_DEFAULTS,
                       "getDeviceInfo": ("identIndexes",),
                       "_checkAndReactivateIolinkMode": ("dsCfg",)},
    ),
    dict(cls="IoFlyIpMasterDriver",
         mro=["IpMasterDriver", "IoFlyMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid IP master.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             "connect": ("method", "self, options=None, check=False, activatePorts=True"),
             "disconnect": ("method", "self, options=None, force=False, "
                                      "removeDriverOrigin=False, check=False"),
             "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, "
                                "noLock=False"),
             "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
             "readProcessData": ("method", "self, ports, stat, noLock=False"),
             "writeProcessData": ("method", "self, ports, pdOut, stat"),
             "transferProcessData": ("method", "self, ports, pdOut, stat"),
             "setWriteProcessDataValid": ("method", "self, port, pdValid"),
             "getMasterInfo": ("method", "self"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "streamProcessDataStopCmd": ("method", "self"),
             "_hasData": ("method", "self"),
             "getIoddMasterBridge": ("method", "self"),
             "disableEventChecking": ("method", "self"),
             "enableEventChecking": ("method", "self"),
             "_startConnRefresh": ("method", "self"),
             "_stopConnRefresh": ("method", "self"),
             "_checkRefreshConnection": ("method", "self"),
             "_sendConnectCmd": ("method", "self, noLock=False, timeout=None"),
             "_readCmdStr": ("method", "self, cmd, stat, noLock=False"),
             "_writeCmd": ("method", "self, cmd, stat, value=b'', noLock=False"),
             "_writeCmdEx": ("method", "self, cmd, stat, value=b'', noLock=False, rwIsdu=None, "
                                       "retries=None"),
             "getStreamPdInterval": ("static", ""),
             "getMinEventCheckPeriod": ("static", ""),
             "driverName": ("static", ""),
             "getBaseDriverType": ("static", ""),
             "getDriverType": ("static", ""),
         }),
    # the device driver's operations are those of the TMG-IP device driver
    dict(cls="IoFlyIp", mro=["CommonDrv", "Korvane"], doc="ri-Zid IP driver.",
         ops=IP_DEVICE_OPS),
    dict(cls="IoFlyBleBaseDriver",
         mro=["IoFlyBaseDriver", "BleBaseDriver", "IoddBaseDriver"],
         doc="ri-Zid Bluetooth LE base driver.",
         constants={"RW_UUID": "309bafc8-8203-4782-0d4a-7f33a3d1dbc9",
                    "R_PD_IN_UUID": "35163022-af20-20ae-164a-c8d66593bf13"},
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             # bridged coroutines (hybrid_method)
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "discover": ("method", "self, address=None, options=None, match=None"),
             "refreshOptions": ("method", "self, options"),
             # coroutine
             "_getMasterInfo": ("method", "self, address, options=None, noLock=False"),
             "_processDiscoverAdv": ("method", "self, adv"),
             "_checkAndStopStreaming": ("method", "self, stat"),
             "isAsync": ("static", ""),
             "driverName": ("static", ""),
             "getMasterDriverType": ("static", ""),
         }),
    dict(cls="IoFlyBleMasterDriver",
         mro=["BleMasterDriver", "UsbCommDriver", "CommDriver", "IoFlyMasterDriver",
              "CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid Bluetooth LE master.",
         ops={
             "__init__": ("method", "self, baseDrv, address, options=None, connect=False"),
             # class coroutine
             "create": ("class", "baseDrv, address, options=None, connect=False"),
             # bridged coroutines (hybrid_method)
             "connect": ("method", "self, options=None, check=False, activatePorts=True"),
             "disconnect": ("method", "self, options=None, force=False, "
                                      "removeDriverOrigin=False, check=False"),
             "read": ("method", "self, port, index, subIdx=0, stat=None, iodd=None, "
                                "noLock=False"),
             "write": ("method", "self, port, index, subIdx, data, stat, iodd=None"),
             "readPage1": ("method", "self, port, iodd=None, noneIfException=False, "
                                     "noLock=False"),
             "readProcessData": ("method", "self, ports, stat, noLock=False"),
             "writeProcessData": ("method", "self, ports, pdOut, stat"),
             "transferProcessData": ("method", "self, ports, pdOut, stat"),
             "setWriteProcessDataValid": ("method", "self, port, pdValid"),
             "getMasterInfo": ("method", "self"),
             "streamProcessDataStartCmd": ("method", "self, port, sampleTimeMs=100, "
                                                     "timedSampling=None"),
             "streamProcessDataStopCmd": ("method", "self"),
             "disableEventChecking": ("method", "self"),
             "enableEventChecking": ("method", "self"),
             "_hasData": ("method", "self"),
             "_pdHandler": ("method", "self, characteristic, data"),
             "_rwHandler": ("method", "self, characteristic, data"),
             # coroutines
             "_readCmdStr": ("method", "self, cmd, stat"),
             "_writeCmd": ("method", "self, cmd, stat, value=b''"),
             "_writeCmdEx": ("method", "self, cmd, stat, value=b''"),
             "_devDisconnectedCb": ("method", "self, client"),
             "_initAfterConnect": ("method", "self, client"),
             "_cleanupBeforeDisonnect": ("method", "self, client"),
             "getMinEventCheckPeriod": ("static", ""),
             "driverName": ("static", ""),
             "getBaseDriverType": ("static", ""),
             "getDriverType": ("static", ""),
         }),
    # the device driver's operations of the TMG-IP device driver, and the
    # process-data and event operations (connect and the data operations are
    # bridged coroutines)
    dict(cls="IoFlyBle",
         mro=["CommonDrv", "Korvane"],
         doc="ri-Zid Bluetooth LE driver.",
         ops={
             **IP_DEVICE_OPS,
             "readProcessData": ("method", "self"),
             "writeProcessData": ("method", "self, pdOut"),
             "transferProcessData": ("method", "self, pdOut"),
             "readEvent": ("method", "self"),
         }),
]
