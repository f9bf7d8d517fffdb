"""EthBaseDriver: the interfaces discovery uses, from the option
"interfaces" or from the host's interfaces as psutil lists them, with the
broadcast address of each network."""

import copy
import re

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.base_driver import ip_base_class

from fakes.network import ipv4, ipv6, link

broadcast = K.HttpBaseDriver._getBroadcastIP


@pytest.mark.parametrize("addr, netmask, expected", [
    ("192.168.0.10", "/24", "192.168.0.255"),
    ("192.168.0.10", "24", "192.168.0.255"),
    ("10.1.2.3", "255.255.0.0", "10.1.255.255"),
    ("10.1.2.3", "/30", "10.1.2.3"),
    ("10.1.2.3", "/32", "10.1.2.3"),
    ("10.0.0.5", "", "10.0.0.5"),  # the address alone
    ("172.16.5.4", "/12", "172.31.255.255"),
])
def test_broadcast_of_a_network(addr, netmask, expected):
    assert broadcast(addr, netmask) == expected


@pytest.mark.parametrize("addr, netmask", [
    ("192.168.0.300", "/24"), ("192.168.0.1", "/33"), ("fe80::1", "/64"), ("host", "/24")])
def test_broadcast_of_no_ipv4_network_is_a_value_error(addr, netmask):
    with pytest.raises(ValueError):
        broadcast(addr, netmask)


@pytest.fixture
def drv(ip_driver):
    """The IP base driver, its interface list emptied."""
    ip_driver._addresses = []
    return ip_driver


def rec(addr, netmask, bcast, **more):
    return {"addr": addr, "netmask": netmask, "broadcast": bcast, **more}


@pytest.mark.parametrize("options, expected", [
    ({"interfaces": "192.168.0.10"}, [rec("192.168.0.10", "/24", "192.168.0.255")]),
    ({"interfaces": ["10.1.2.3"], "netmask": "255.255.0.0"},
     [rec("10.1.2.3", "255.255.0.0", "10.1.255.255")]),
    # a given broadcast is replaced, other keys stay
    ({"interfaces": [{"addr": "10.0.0.5", "netmask": "/8", "broadcast": "1.2.3.4", "x": 1}]},
     [rec("10.0.0.5", "/8", "10.255.255.255", x=1)]),
    # a tuple; the same address twice stays twice
    ({"interfaces": ("10.0.0.1", "10.0.0.1"), "netmask": "/16"},
     [rec("10.0.0.1", "/16", "10.0.255.255")] * 2),
    # a sequence of key and value pairs, a mask without its slash
    ({"interfaces": [[("addr", "10.0.0.7"), ("netmask", "16")]]},
     [rec("10.0.0.7", "16", "10.0.255.255")]),
    ({"interfaces": {"addr": "10.0.0.9", "netmask": ""}}, [rec("10.0.0.9", "", "10.0.0.9")]),
], ids=["text", "list with netmask", "mapping", "tuple twice", "pairs", "empty netmask"])
def test_interfaces_from_the_option(drv, host, options, expected):
    given = copy.deepcopy(options)
    drv.refreshOptions(options)
    assert drv._addresses == expected
    assert options == given  # the caller's entries are copied, not changed
    assert host.scans == 0


def test_options_reach_the_levels_behind(drv):
    drv.refreshOptions({"interfaces": "10.0.0.1", "debugEventTimer": 3})
    assert drv.debugEventTimer == 3


NO_RECORD = r"is neither an address text nor an interface record \(a mapping with \"addr\" and " \
            r"\"netmask\"\)"


@pytest.mark.parametrize("options, error, named", [
    ({"interfaces": [{"addr": "10.0.0.1"}]}, KeyError,
     r"interfaces entry \{'addr': '10.0.0.1'\} has no \"netmask\""),
    ({"interfaces": [{"netmask": "/24"}]}, KeyError,
     r"interfaces entry \{'netmask': '/24'\} has no \"addr\""),
    ({"interfaces": [5]}, TypeError, r"interfaces entry 5 " + NO_RECORD),
    ({"interfaces": 5}, TypeError, r"interfaces entry 5 " + NO_RECORD),
    ({"interfaces": ["10.0.0.1", ["a", "b"]]}, ValueError,
     r"interfaces entry \['a', 'b'\] " + NO_RECORD),
    ({"interfaces": [{"addr": 10, "netmask": "/8"}]}, TypeError,
     r"interfaces entry .*: \"addr\" 10 is not a text"),
    ({"interfaces": "10.0.0.1", "netmask": 24}, TypeError, r"netmask 24 is not a text"),
    ({"interfaces": ["10.0.0.1", "10.0.0.256"]}, ValueError, r"10\.0\.0\.256"),
    ({"interfaces": "10.0.0.1", "netmask": "/40"}, ValueError, r"'40' is not a valid netmask"),
])
def test_a_bad_option_changes_nothing(drv, options, error, named):
    """Refused naming the entry or value, before the list changes."""
    before = [rec("10.9.9.9", "/24", "10.9.9.255")]
    drv._addresses = before
    with pytest.raises(error) as refused:
        drv.refreshOptions(options)
    assert re.search(named, refused.value.args[0])  # a KeyError's text, unquoted
    assert drv._addresses is before


HOST = {
    "lo": [ipv4("127.0.0.1", "255.0.0.0"), ipv6("::1"), link("00:00:00:00:00:00")],
    "eth0": [ipv4("192.168.1.5", "255.255.255.0", "192.168.1.255"), ipv6("fd00::5"),
             # the same network again: the first address wins
             ipv4("192.168.1.6", "255.255.255.0", "192.168.1.255"), link("02:00:00:00:00:01")],
    # no broadcast from the host: computed from address and netmask
    "eth1": [ipv4("10.2.3.4", "255.0.0.0", None)],
    # another loopback address is an interface like any other
    "lo2": [ipv4("127.0.0.2", "255.255.255.255", "")],
    # neither broadcast nor netmask: nothing to complete it with
    "tun0": [ipv4("100.64.0.1", None, None)],
    # a family psutil gives as a plain number
    "odd": [link("02:00:00:00:00:02", family=18)],
}
HOST_RECORDS = [rec("192.168.1.5", "255.255.255.0", "192.168.1.255"),
                rec("10.2.3.4", "255.0.0.0", "10.255.255.255"),
                rec("127.0.0.2", "255.255.255.255", "127.0.0.2")]


def test_host_scan(host):
    host.interfaces = HOST
    assert K.EthBaseDriver.exist() == (HOST_RECORDS, None, None, None)
    assert [list(r) for r in K.EthBaseDriver.exist("ignored")[0]] == \
        [["addr", "netmask", "broadcast"]] * 3


@pytest.mark.parametrize("interfaces", [None, [], ""], ids=["absent", "empty list", "empty text"])
def test_interfaces_from_the_host(drv, host, interfaces):
    host.interfaces = HOST
    drv.refreshOptions(None if interfaces is None else {"interfaces": interfaces})
    assert drv._addresses == HOST_RECORDS


def test_a_host_without_a_network(drv, host):
    assert K.EthBaseDriver.exist() == ([], None, None, "no network interfaces found or specified")
    before = drv._addresses = [rec("10.9.9.9", "/24", "10.9.9.255")]
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Fake-IP: failed to get interfaces \(not connected to network\)$"):
        drv.refreshOptions({"timeout": 2})
    assert drv._addresses is before


def test_a_subclass_scan_is_the_one_used(drv, host):
    class OwnScan(type(drv)):
        @staticmethod
        def exist(searchPaths=None):
            return [rec("10.5.5.5", "/24", "10.5.5.255")], None, None, None

    drv.__class__ = OwnScan
    drv.refreshOptions({})
    assert drv._addresses == [rec("10.5.5.5", "/24", "10.5.5.255")] and host.scans == 0


def test_a_time_out_update_returns_to_the_host_interfaces(drv, host):
    host.interfaces = HOST
    drv.refreshOptions({"interfaces": "10.0.0.1"})
    drv.refreshOptions({"timeout": 2.0})
    assert drv._addresses == HOST_RECORDS


def test_a_changed_list_is_logged_once(drv, host, frontend):
    host.interfaces = HOST
    lines = frontend._logger.calls
    lines.clear()  # what the driver's construction logged
    drv.refreshOptions({})
    drv.refreshOptions({})
    drv.refreshOptions({"interfaces": ["10.0.0.1", {"addr": "10.0.0.2", "netmask": "/8"}]})
    drv.refreshOptions({"interfaces": ["10.0.0.1", {"addr": "10.0.0.2", "netmask": "/8"}]})
    assert lines == [
        ("debug", "Fake-IP: host interface found: 192.168.1.5, netmask 255.255.255.0"),
        ("debug", "Fake-IP: host interface found: 10.2.3.4, netmask 255.0.0.0"),
        ("debug", "Fake-IP: host interface found: 127.0.0.2, netmask 255.255.255.255"),
        ("debug", "Fake-IP: using host interface: 10.0.0.1, netmask /24"),
        ("debug", "Fake-IP: using host interface: 10.0.0.2, netmask /8"),
    ]


def test_the_list_is_replaced_not_changed(drv):
    drv.refreshOptions({"interfaces": "10.0.0.1"})
    taken = drv._addresses
    drv.refreshOptions({"interfaces": "10.0.0.1"})
    drv.refreshOptions({"interfaces": "10.0.0.2"})
    assert taken == [rec("10.0.0.1", "/24", "10.0.0.255")]
    assert drv._addresses is not taken


def test_without_a_front_end_nothing_is_chosen(drv, monkeypatch):
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Fake-IP: a front end with a logger must be installed first"):
        drv.refreshOptions({"interfaces": "10.0.0.1", "debugEventTimer": 3})
    assert drv._addresses == [] and drv.debugEventTimer == 0


def test_a_new_driver_has_no_interfaces(frontend):
    assert K.EthBaseDriver()._addresses == []
    assert vars(K.EthBaseDriver()) == {"_addresses": []}


def test_constructor_applies_the_option(frontend, driver_registry):
    drv = ip_base_class("Other-IP")({"interfaces": "192.168.0.10"})
    assert drv._addresses == [rec("192.168.0.10", "/24", "192.168.0.255")]
    drv.close()
