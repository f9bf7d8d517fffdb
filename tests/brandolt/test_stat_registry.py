"""The statistics registry: selections, cached views, reports and resets."""
import json

import pytest

from fakes.base_driver import DRIVERS, IfmBase, SimBase, TmgBase, base_class
from fakes.device_driver import FakeDeviceDriver
from fakes.master_driver import FakeMasterDriver
from velmora.base import Brandolt as B

FIGURES = ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
           "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
           "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
           "sendReceiveDuration"]
MASTER_FIGURES = ["driver", "discoveryAllDuration", "discoveryAddrDuration",
                  "discoveryAllRepeats", "discoveryAddrRepeats", "masterConnectDuration",
                  "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                  "sendReceiveDuration"]
PORT_FIGURES = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                "sendReceiveDuration"]


def master(baseType, address):
    """A master of family `baseType` at `address`, outside any registry."""
    return FakeMasterDriver(address=address, baseType=baseType)


def device(baseType, address, port):
    """A device driver on `port` of a fresh master."""
    return FakeDeviceDriver(master=master(baseType, address), port=port)


@pytest.fixture
def reg():
    return B.Statistics(DRIVERS)


@pytest.fixture
def fed(reg):
    """A registry with samples on two TMG masters and one ifm master, each
    figure fed once per device so that every reset shows."""
    devs = {
        ("TMG-IP", "10.0.0.1", 1): device(TmgBase, "10.0.0.1", 1),
        ("TMG-IP", "10.0.0.1", 2): device(TmgBase, "10.0.0.1", 2),
        ("TMG-IP", "10.0.0.2", 1): device(TmgBase, "10.0.0.2", 1),
        ("IFM-IP", "10.0.0.3", 0): device(IfmBase, "10.0.0.3", 0),
    }
    for key, dev in devs.items():
        v = reg.getDevStatistics(dev)
        for s in v._stats:
            s.add(key[2] + 1)
        m = reg.getMasterStatistics(dev.master.baseDrv, dev.master.address)
        for s in m._addrStats:
            s.add(5)
    return reg


def counts(reg, name):
    """{master selection: count} of a master-level figure, {(sel, port): count}
    of a per-port one, {(addr, port): count} of the device-level one."""
    d = reg.getStatistic(name)
    out = {}
    for key, value in d.items():
        if isinstance(value, dict):
            for port, s in value.items():
                out[key, port] = s.count
        else:
            out[key] = value.count
    return out


# --- construction and fresh report ---------------------------------------------

def test_fresh_registry(reg):
    report = reg.getStat()
    assert list(report) == FIGURES + ["masters"]
    assert all(report[k] is None for k in FIGURES) and report["masters"] == {}
    assert list(json.loads(repr(reg))) == ["GlobalStatistics"]
    assert reg._statNames == sorted(FIGURES)
    assert reg._driverNames == ["Sim", "TMG-IP", "IFM-IP"]
    assert reg._addrPorts == {"sim": []}
    assert reg.active is True
    assert [id(d) for d in reg._driverStats] == [id(getattr(reg, n)) for n in (
        "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
        "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
        "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration")]
    assert reg._addrStats[0] is reg.devConnectDuration


def test_driver_without_name_fails(reg):
    with pytest.raises(AttributeError):
        B.Statistics([object])


@pytest.mark.parametrize("refused", [
    lambda reg: reg.checkMaster(1.5),
    lambda reg: reg.checkMaster("TMG-IP"),
    lambda reg: reg.checkDev(None, "10.0.0.1", 1),
    lambda reg: reg.checkDev(5, "10.0.0.1", 1),
], ids=["float selection", "text selection", "no driver name", "number as driver name"])
def test_a_refused_selection_leaves_the_report_whole(fed, refused):
    before = fed.getStat(True)
    with pytest.raises(TypeError):
        refused(fed)
    assert fed.getStat(True) == before


# --- selections --------------------------------------------------------------

tmgMaster = master(TmgBase, "10.0.0.1")
tmgDevice = FakeDeviceDriver(master=tmgMaster, port=3)
simMaster = master(SimBase, "192.168.0.9")


@pytest.mark.parametrize("drv, addr, sel", [
    (simMaster, None, ("Sim", "sim")),
    (simMaster, "1.2.3.4", ("Sim", "sim")),
    (tmgMaster, None, ("TMG-IP", "10.0.0.1")),
    (tmgMaster, "", ("TMG-IP", "10.0.0.1")),           # empty address: the master's own
    (tmgMaster.baseDrv, "10.9.9.9", ("TMG-IP", "10.9.9.9")),
])
def test_master_selection(drv, addr, sel):
    assert B.Statistics.getMasterSel(drv, addr) == sel


@pytest.mark.parametrize("args, sel", [
    ((FakeDeviceDriver(master=simMaster, port=4),), ("Sim", "sim", 0)),
    ((simMaster, 7, "x"), ("Sim", "sim", 0)),
    ((tmgDevice,), ("TMG-IP", "10.0.0.1", 3)),
    ((tmgMaster, 0), ("TMG-IP", "10.0.0.1", 0)),        # port 0 counts as given
    ((tmgMaster.baseDrv, 2, "10.0.0.7"), ("TMG-IP", "10.0.0.7", 2)),
    ((tmgMaster.baseDrv, 2, ""), ("TMG-IP", "", 2)),    # empty address counts as given
])
def test_device_selection(args, sel):
    assert B.Statistics.getDeviceSel(*args) == sel


def test_selection_needs_the_master_fields(reg):
    with pytest.raises(AttributeError):
        reg.getMasterStatistics(TmgBase())  # a base driver without address
    assert reg._cache == {}


# --- cached views ------------------------------------------------------------

def test_simulated_masters_and_devices_share_one_view(reg):
    a, b = master(SimBase, "sim-1"), master(SimBase, "sim-2")
    assert reg.getMasterStatistics(a) is reg.getMasterStatistics(b, "elsewhere")
    d1, d2 = FakeDeviceDriver(master=a, port=1), FakeDeviceDriver(master=b, port=5)
    v = reg.getDevStatistics(d1)
    assert reg.getDevStatistics(d2) is v
    assert reg._cache[("Sim", "sim", 0)] is v
    assert reg._addrPorts["sim"] == [0]


def test_views_are_cached_per_selection(reg):
    m = master(TmgBase, "10.0.0.1")
    view = reg.getMasterStatistics(m)
    assert reg.getMasterStatistics(m) is view
    assert reg.getMasterStatistics(m.baseDrv, "10.0.0.1") is view
    dev = FakeDeviceDriver(master=m, port=2)
    dv = reg.getDevStatistics(dev)
    assert reg.getDevStatistics(m, 2) is dv
    assert reg.getDevStatistics(FakeDeviceDriver(master=master(TmgBase, "10.0.0.1"), port=2)) is dv


def test_address_lists_of_the_registry(reg):
    m = master(TmgBase, "10.0.0.1")
    reg.getMasterStatistics(m)               # as a master asks when it connects
    assert reg._addrPorts == {"sim": [], None: []}
    reg.getDevStatistics(FakeDeviceDriver(master=m, port=3))
    reg.getDevStatistics(FakeDeviceDriver(master=m, port=1))
    reg.getDevStatistics(FakeDeviceDriver(master=m, port=3))
    assert reg._addrPorts == {"sim": [], None: [], "10.0.0.1": [3, 1]}


def test_sample_through_a_device_view_shows_in_the_report(reg):
    dev = device(TmgBase, "10.0.0.1", 2)
    reg.getDevStatistics(dev).receiveDuration.add(0.0123)
    report = reg.getStat(getPorts=True)
    twelve = {"count": 1, "min": "12.300 ms", "max": "12.300 ms"}
    assert report["receiveDuration"] == twelve
    entry = report["masters"]["10.0.0.1"]
    assert list(entry) == MASTER_FIGURES + ["ports"]
    assert entry["driver"] == "TMG-IP" and entry["receiveDuration"] == twelve
    assert entry["ports"] == {2: dict.fromkeys(PORT_FIGURES, None) | {"receiveDuration": twelve}}
    assert '"min": "12.300 ms"' in repr(reg)


def test_ports_in_report(reg):
    m = master(TmgBase, "10.0.0.1")
    reg.getMasterStatistics(m)
    assert "ports" not in reg.getStat(getPorts=True)["masters"]["10.0.0.1"]
    for port in (4, 0, 2):
        reg.getDevStatistics(m, port)
    entry = reg.getStat(getPorts=True)["masters"]["10.0.0.1"]
    assert list(entry["ports"]) == [4, 0, 2]
    assert "ports" not in reg.getStat()["masters"]["10.0.0.1"]


def test_one_report_entry_per_address(reg):
    reg.getMasterStatistics(master(TmgBase, "COM3"))
    reg.getMasterStatistics(master(IfmBase, "COM3"))
    masters = reg.getStat()["masters"]
    assert list(masters) == ["COM3"] and masters["COM3"]["driver"] == "IFM-IP"


def test_registry_totals_merge_every_master(fed):
    report = fed.getStat()
    assert report["receiveRepeats"] == {"count": 4, "min": "1", "max": "3", "mean": "2.0"}
    assert report["discoveryAllDuration"]["count"] == 4
    assert report["devConnectDuration"]["count"] == 4
    assert report["masters"]["10.0.0.1"]["receiveRepeats"] == {
        "count": 2, "min": "2", "max": "3", "mean": "2.5"}


# --- resets ------------------------------------------------------------------

def test_clear_everything_keeps_entries_and_views(fed):
    views = dict(fed._cache)
    ports = {k: list(v) for k, v in fed._addrPorts.items()}
    fed.clear()
    report = fed.getStat(getPorts=True)
    assert all(report[k] is None for k in FIGURES)
    for entry in report["masters"].values():
        assert all(entry[k] is None for k in MASTER_FIGURES[1:])
    assert fed._cache == views and fed._addrPorts == ports
    view = fed._cache[("TMG-IP", "10.0.0.1", 1)]
    view.sendRepeats.add(9)
    assert fed.getStat()["sendRepeats"]["count"] == 1


@pytest.mark.parametrize("kwargs, cleared_addrs", [
    ({"addr": "10.0.0.1"}, {"10.0.0.1"}),
    ({"addr": ["10.0.0.2", "10.0.0.3"]}, {"10.0.0.2", "10.0.0.3"}),
    ({"driver": "TMG-IP"}, {"10.0.0.1", "10.0.0.2"}),
    ({"driver": ["IFM-IP"]}, {"10.0.0.3"}),
    ({"driver": "TMG-IP", "addr": "10.0.0.2"}, {"10.0.0.2"}),
    ({"driver": "IFM-IP", "addr": "10.0.0.2"}, set()),
])
def test_selective_clear(fed, kwargs, cleared_addrs):
    before = {n: counts(fed, n) for n in FIGURES}
    fed.clear(**kwargs)
    for name in FIGURES:
        for key, n in counts(fed, name).items():
            if name == "devConnectDuration":
                addr = key[0]                     # (address, port)
            elif isinstance(key[0], tuple):
                addr = key[0][1]                  # ((driver, address), port)
            else:
                addr = key[1]                     # (driver, address)
            assert n == (0 if addr in cleared_addrs else before[name][key]), (name, key)


def test_clear_one_statistic(fed):
    fed.clear(values="receiveRepeats")
    assert set(counts(fed, "receiveRepeats").values()) == {0}
    assert set(counts(fed, "sendRepeats").values()) == {1}
    fed.clear(values=["sendRepeats", "masterConnectDuration"], addr="10.0.0.3")
    assert counts(fed, "sendRepeats")[("IFM-IP", "10.0.0.3"), 0] == 0
    assert counts(fed, "sendRepeats")[("TMG-IP", "10.0.0.2"), 1] == 1
    assert counts(fed, "masterConnectDuration") == {
        ("TMG-IP", "10.0.0.1"): 2, ("TMG-IP", "10.0.0.2"): 1, ("IFM-IP", "10.0.0.3"): 0}


@pytest.mark.parametrize("kwargs, message", [
    ({"driver": "Nope"}, "Driver not found: Nope"),
    ({"driver": ["TMG-IP", "Nope"]}, "Driver not found: Nope"),
    ({"addr": "10.9.9.9"}, "Address not found: 10.9.9.9"),
    ({"addr": "10.9.9.9", "driver": "Nope"}, "Driver not found: Nope"),
    ({"values": "bogus"}, "Statistic not found: bogus"),
])
def test_clear_refuses_unknown_selections(fed, kwargs, message):
    before = {n: counts(fed, n) for n in FIGURES}
    with pytest.raises(KeyError) as e:
        fed.clear(**kwargs)
    assert e.value.args == (message,)
    assert {n: counts(fed, n) for n in FIGURES} == before


def test_clear_stops_at_an_unknown_statistic(fed):
    with pytest.raises(KeyError, match="Statistic not found: bogus"):
        fed.clear(values=["receiveRepeats", "bogus", "sendRepeats"])
    assert set(counts(fed, "receiveRepeats").values()) == {0}
    assert set(counts(fed, "sendRepeats").values()) == {1}


def test_clear_stat_walks_nested_dictionaries():
    s1, s2 = B.Stat(), B.StatMs()
    s1.add(1)
    s2.add(2)
    B.Statistics._clearStat({"a": {"b": {"c": s1}}, "d": s2})
    assert (s1.count, s2.count) == (0, 0)


def test_stat_and_mergestat():
    s = B.Stat()
    assert B.Statistics.stat(None) is None and B.Statistics.stat(s) is None
    s.add(3)
    assert B.Statistics.stat(s) == {"count": 1, "min": "3", "max": "3"}
    assert B.Statistics.mergestat({}) is None and B.Statistics.mergestat(None) is None
    assert B.Statistics.mergestat({"a": {1: s}, "b": {}})["count"] == 1


def test_get_statistic(reg):
    assert reg.getStatistic("receiveRepeats") is reg.receiveRepeats
    with pytest.raises(KeyError) as e:
        reg.getStatistic("nothing")
    assert e.value.args == ("Statistic not found: nothing",)


def test_registry_class_shape():
    assert B.BaseStatistics.__bases__ == (object,)
    assert B.Statistics.__bases__ == (B.BaseStatistics,)
    assert (B.BaseStatistics.__doc__, B.Statistics.__doc__) == ("Base Statistics", "Statistics")
    for name in ("getMasterSel", "getDeviceSel", "_clearStat", "stat", "mergestat"):
        assert isinstance(B.Statistics.__dict__[name], staticmethod)


def test_base_statistics_names_dicts_and_stats():
    class Holder(B.BaseStatistics):
        def __init__(self):
            self.b = B.StatMs()
            self.a = {}
            self.c = 3
            self._hidden = {}
            super().__init__()

    assert Holder()._statNames == ["a", "b"]


def test_named_driver_classes():
    reg = B.Statistics([base_class("X"), base_class("Y")])
    assert reg._driverNames == ["X", "Y"]
    with pytest.raises(KeyError, match="Driver not found: Sim"):
        reg.clear(driver="Sim")
