"""Shape rows of the Turck classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The family is not built yet: each
class stands as a placeholder; its rows grow with the family."""

ROWS = [
    dict(cls="TurckIpBaseDriver",
         mro=["HttpBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "IpCommDriver",
              "CommDriver"],
         doc="Turck IP base driver.", placeholder=True),
    dict(cls="TurckIpMasterDriver",
         mro=["TcpMasterDriver", "IpMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="Turck IP master.", placeholder=True),
    dict(cls="TurckIp", mro=["CommonDrv", "Korvane"], doc="Turck IP driver.", placeholder=True),
]
