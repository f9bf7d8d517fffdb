"""Shape rows of the ioFly (UDP and BLE) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The protocol core IoFlyMasterDriver
is built; the transport classes stand as placeholders until their family
parts are."""

from tmg.shapes import MASTER, SET_DATA_STORAGE, SET_PORT_CONFIG, SET_PORT_CONFIG_DEFAULTS
from velmora.base._KorvaneBase import CommonMasterDriver

ISDU_ERRORS = CommonMasterDriver._isduErrors

ROWS = [
    dict(cls="IoFlyBaseDriver", mro=[], doc="ri-Zid base driver.", placeholder=True),
    dict(cls="IoFlyIpCommDriver",
         mro=["IpCommDriver", "CommDriver"],
         doc="ri-Zid IP comm driver.", placeholder=True),
    dict(cls="IoFlyIpBaseDriver",
         mro=["IoFlyBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
              "IoFlyIpCommDriver", "IpCommDriver", "CommDriver"],
         doc="ri-Zid IP base driver.", placeholder=True),
    dict(
        cls="IoFlyMasterDriver",
        mro=MASTER,
        doc="ri-Zid master communication driver.",
        constants={"isduErrorsDef": {**ISDU_ERRORS["STD"], **ISDU_ERRORS["IQ2"]}},
        ops={
            "__init__": ("method", "self, baseDrv, address, options, connect, numPorts"),
            "getStatusEventAvailable": ("method", "self, port=None"),
            "getStatusPdInvalid": ("method", "self, port"),
            "isWrongDevice": ("method", "self, iodd"),
            "getPortMode": ("method", "self, port, noLock=False"),
            "getPortConfig": ("method", "self, port, noLock=False"),
            "setPortConfig": SET_PORT_CONFIG,
            "getDeviceInfo": ("method", "self, ports=None, identIndexes=range(16, 25), "
                                        "logger=None"),
            "_getWrongDeviceInfo": ("method", "self, port"),
            "getLostDeviceInfo": ("method", "self, port"),
            "prepareMultiData": ("method", "self, func, globalColl, *args"),
            "readMultiData": ("method", "self, coll, globalColl"),
            "readEvent": ("method", "self, port=None, stat=None, timeout=0"),
            "getWriteProcessData": ("method", "self, ports, stat"),
            "readDigitalInput": ("method", "self, ports, stat"),
            "writeDigitalOutput": ("method", "self, ports, value, stat"),
            "getWriteDigitalOutput": ("method", "self, ports, stat"),
            "readSioInput": ("method", "self, ports, stat"),
            "writeSioOutput": ("method", "self, ports, value, stat"),
            "getWriteSioOutput": ("method", "self, ports, stat"),
            "getDataStorage": ("method", "self, port, iodd=None"),
            "setDataStorage": SET_DATA_STORAGE,
            "dataStorageCommand": ("method", "self, port, cmd, iodd=None"),
            "getStreamingSpec": ("method", "self"),
            "parseStreamProcessDataCmd": ("method", "self, data, finish"),
            "_processMasterEventsState": ("method", "self, mode, code, instance, address, port"),
            "_parseIoFlyRawEvent": ("static", "ret, port, address, eventCounters"),
            "_readPortModes": ("method", "self"),
            "_getNumPorts": ("method", "self, options=None"),
            "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
            "_checkAndReactivateIolinkMode": (
                "method", "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
                          "outBytes=32, checkConn=False, noLock=False"),
            "__repr__": ("method", "self"),
            "isMasterEventCode": ("static", "code"),
            "getMasterEventName": ("static", "code, mode=None"),
            "getMasterEventDef": ("static", ""),
            "multiDataCapabilities": ("static", ""),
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
         doc="ri-Zid IP master.", placeholder=True),
    dict(cls="IoFlyIp", mro=["CommonDrv", "Korvane"], doc="ri-Zid IP driver.", placeholder=True),
    dict(cls="IoFlyBleBaseDriver",
         mro=["IoFlyBaseDriver", "BleBaseDriver", "IoddBaseDriver"],
         doc="ri-Zid Bluetooth LE base driver.", placeholder=True),
    dict(cls="IoFlyBleMasterDriver",
         mro=["BleMasterDriver", "UsbCommDriver", "CommDriver", "IoFlyMasterDriver",
              "CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid Bluetooth LE master.", placeholder=True),
    dict(cls="IoFlyBle",
         mro=["CommonDrv", "Korvane"],
         doc="ri-Zid Bluetooth LE driver.", placeholder=True),
]
