"""Shape rows of the ioFly (UDP and BLE) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The family is not built yet: each
class stands as a placeholder; its rows grow with the family."""

ROWS = [
    dict(cls="IoFlyBaseDriver", mro=[], doc="ri-Zid base driver.", placeholder=True),
    dict(cls="IoFlyIpCommDriver",
         mro=["IpCommDriver", "CommDriver"],
         doc="ri-Zid IP comm driver.", placeholder=True),
    dict(cls="IoFlyIpBaseDriver",
         mro=["IoFlyBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
              "IoFlyIpCommDriver", "IpCommDriver", "CommDriver"],
         doc="ri-Zid IP base driver.", placeholder=True),
    dict(cls="IoFlyMasterDriver",
         mro=["CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid master communication driver.", placeholder=True),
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
