"""HttpBaseDriver.discover: addresses asked directly, the ping sweep and the
MAC sweep of interface networks (over the hosts of a ``Lan`` in place of ICMP
echo and the neighbour table), the bound on probes at a time, the blacklist
of hosts without HTTP, answers that make no record, a system that bars
unprivileged ICMP, and workers that outlive their sweep."""

import ipaddress
from collections import Counter

import icmplib
import pytest
from urllib3 import exceptions as u3

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from peers.scripted import HANG_LIMIT

PREFIX = "00:02:01:"
ECHO = {"count": 1, "timeout": 0.5, "privileged": False}
NO_PERMISSION = ("No permission to send ping ICMP packets. For fixing this, see "
                 "https://github.com/ValentinBELYN/icmplib/blob/main/docs/"
                 "6-use-icmplib-without-privileges.md")


def ip(n, net="10.9.8"):
    return "%s.%d" % (net, n)


def iface(addr, netmask="/29"):
    return {"addr": addr, "netmask": netmask}


def info(n):
    """What a master at ip(n) tells about itself (with one key more than a
    record takes)."""
    return {"Vendor Name": "Vendor %d" % n, "Product Name": "Master %d" % n,
            "Firmware Version": "1.%d" % n, "Serial Number": "SN%d" % n, "Vendor ID": 26}


def fields(rec):
    return (rec.address, rec.mac, rec.vendorId, rec.deviceId, rec.name, rec.vendor,
            rec.productName, rec.productCode, rec.fwVersion, rec.serial, rec.special)


def asked(drv):
    """The addresses the driver asked for master information, in order."""
    return [call[1] for call in drv.calls.of("getMasterInfo")]


def as_list(result):
    return result if isinstance(result, list) else [result]


@pytest.fixture
def drv(ip_driver, stats):
    """The vendor's HTTP base driver, with the global statistics in place."""
    return ip_driver


# ---------------------------------------------------------------------------
# Sweeps of an interface network.
# ---------------------------------------------------------------------------
# 10.9.8.0/29: masters at .1 and .3 with the vendor's MAC prefix, a master at
# .5 with another MAC, a host at .6 whose MAC is unknown, and a host with the
# prefix at .7, the broadcast address, that is no master.
HOSTS = {ip(1): PREFIX + "00:00:01", ip(3): PREFIX + "00:00:03", ip(5): "11:22:33:00:00:05",
         ip(6): None, ip(7): PREFIX + "00:00:07"}


@pytest.mark.parametrize("macStart, probed, looked_up, questioned, found", [
    # every address is probed, every host that answers is asked
    (None, range(8), [], [1, 3, 5, 6, 7], [1, 3, 5]),
    # host addresses only; only the hosts with the prefix are asked
    (PREFIX, range(1, 7), [1, 3, 5, 6], [1, 3], [1, 3]),
], ids=["ping", "mac"])
def test_sweep_of_eight_addresses(drv, lan, frontend, macStart, probed, looked_up, questioned,
                                  found):
    lan.hosts.update(HOSTS)
    drv.infos.update({ip(n): info(n) for n in (1, 3, 5)})

    result = drv.discover([iface(ip(1), "255.255.255.248")], macStart=macStart)

    assert sorted(lan.asked()) == [ip(n) for n in probed]
    assert all(kwargs == ECHO for _, kwargs in lan.echoes)
    assert sorted(lan.lookups) == [ip(n) for n in looked_up]
    assert sorted(asked(drv)) == [ip(n) for n in questioned]
    # asked without statistics object, each question holding the address's
    # link and none the driver's lock (the workers ask side by side)
    assert all(stat is None and held == (True, False)
               for _, _, stat, held in drv.calls.of("getMasterInfo"))
    assert isinstance(result, list)
    assert sorted(rec.address for rec in result) == [ip(n) for n in found]
    assert ("debug", "Fake-IP 10.9.8.7: scanning 8 IPs") in frontend._logger.calls
    assert not drv._threadLock.locked()
    # only the ping sweep sends its first echo request from the calling thread
    assert drv._firstPing is bool(macStart)


@pytest.mark.parametrize("address, single, kind", [
    (ip(1), True, "Addr"),
    ([ip(1)], True, "Addr"),
    ((ip(1),), True, "Addr"),
    ([ip(1), ip(2)], False, "Addr"),
    ([iface(ip(1))], False, "All"),
], ids=["text", "list of one", "tuple of one", "two addresses", "interface"])
def test_one_master_found(drv, lan, frontend, address, single, kind):
    lan.hosts[ip(1)] = PREFIX + "00:00:01"
    drv.infos[ip(1)] = info(1)

    result = drv.discover(address)

    assert isinstance(result, list) is not single
    [rec] = as_list(result)
    assert fields(rec) == (ip(1), None, 310, 0, None, "Vendor 1", "Master 1", "Master 1", "1.1",
                           "SN1", None)
    assert ("debug", "Fake-IP discover: 10.9.8.1, Vendor 1 Master 1 (Master 1), fw 1.1") in \
        frontend._logger.calls
    # the discovery statistics of the master: of an address, or of a sweep
    stat = drv._getStat(ip(1))
    other = "Addr" if kind == "All" else "All"
    assert list(getattr(stat, "discovery%sRepeats" % kind).hist) == [0]
    assert getattr(stat, "discovery%sDuration" % kind).count == 1
    assert getattr(stat, "discovery%sRepeats" % other).count == 0


@pytest.mark.parametrize("address, options, retries, answers, questioned, found", [
    # a host name is not asked while addresses are checked
    ("master.local", None, 1, {"master.local": info(1)}, [], []),
    ("master.local", {"addrCheck": False}, 1, {"master.local": info(1)}, ["master.local"],
     ["master.local"]),
    # an address whose question fails is asked once, whatever the attempts
    (ip(1), None, 3, {ip(1): u3.MaxRetryError(None, "/")}, [ip(1)], []),
    (ip(1), None, 3, {}, [ip(1)], []),
    # so is one that answers with something other than master information
    (ip(1), None, 3, {ip(1): {"Vendor Name": "V"}}, [ip(1)], []),
    # no attempts, no question
    (ip(1), None, 0, {ip(1): info(1)}, [], []),
    (ip(1), {"addrCheck": True}, 2, {ip(1): info(1)}, [ip(1)], [ip(1)]),
])
def test_addresses_asked_directly(drv, lan, address, options, retries, answers, questioned,
                                  found):
    drv._discoverRetries = retries
    drv.infos.update(answers)
    result = drv.discover(address, options)
    assert asked(drv) == questioned
    assert [rec.address for rec in as_list(result)] == found
    assert lan.echoes == []


def test_records_follow_the_order_of_the_entries(drv, lan):
    lan.hosts.update({ip(n, net): None for net in ("10.9.8", "10.9.7") for n in (2, 4)})
    drv.infos.update({ip(n, net): info(n) for net in ("10.9.8", "10.9.7") for n in (2, 4)})
    drv._addresses = [iface(ip(1)), iface(ip(1, "10.9.7"))]
    result = drv.discover()
    nets = [rec.address.rsplit(".", 1)[0] for rec in result]
    assert nets == ["10.9.8", "10.9.8", "10.9.7", "10.9.7"]


@pytest.mark.parametrize("netmask, broadcast, size", [
    ("255.255.254.0", "10.9.9.255", 512),
    ("/24", "10.9.8.255", 256),
    ("29", "10.9.8.7", 8),
])
def test_networks_of_up_to_512_addresses_are_swept(drv, lan, frontend, netmask, broadcast,
                                                   size):
    assert drv.discover([iface(ip(1), netmask)]) == []
    assert len(set(lan.asked())) == len(lan.asked()) == size
    assert ("debug", "Fake-IP %s: scanning %d IPs" % (broadcast, size)) in frontend._logger.calls


def test_larger_network_is_not_swept(drv, lan, frontend):
    frontend._logger.calls.clear()
    drv._discoverRetries = 3
    assert drv.discover([iface(ip(1), "255.255.252.0")], macStart=PREFIX) == []
    assert lan.echoes == []
    assert list(frontend._logger.calls) == [
        ("debug", "Fake-IP 10.9.11.255: discard scanning (too much addresses: 1024)")]


@pytest.mark.parametrize("macStart", [None, PREFIX], ids=["ping", "mac"])
def test_sweep_without_master_is_repeated(drv, lan, frontend, macStart):
    drv._discoverRetries = 3
    lan.hosts[ip(2)] = PREFIX + "00:00:02"  # answers, but is no master
    assert drv.discover([iface(ip(1))], macStart=macStart) == []
    assert asked(drv) == [ip(2)] * 3
    scans = [line for line in frontend._logger.calls if "scanning" in line[1]]
    assert len(scans) == 3


def test_mac_sweep_where_no_host_answers_makes_one_attempt(drv, lan):
    drv._discoverRetries = 3
    assert drv.discover([iface(ip(1))], macStart=PREFIX) == []
    assert sorted(lan.asked()) == [ip(n) for n in range(1, 7)]


@pytest.mark.parametrize("known, mac", [
    ("00:02:01:aa:bb:cc", "00:02:01:aa:bb:cc"),
    ("00:00:00:00:00:00", None),
    ("", None),
    (None, None),
])
def test_mac_lookup(lan, known, mac):
    lan.hosts["10.0.0.1"] = known
    assert K.HttpBaseDriver._getMac("10.0.0.1") == mac
    assert lan.lookups == ["10.0.0.1"]


def test_mac_sweep_leaves_masters_of_other_drivers_alone(drv, lan):
    lan.hosts.update({ip(n): PREFIX + "00:00:0%d" % n for n in (1, 2, 3)})
    drv.infos.update({ip(n): info(n) for n in (1, 2, 3)})
    K.IoddBaseDriver._masterIps["Other-IP"] = [ip(1)]
    drv._registerMasterIp(ip(2))
    result = drv.discover([iface(ip(1))], macStart=PREFIX)
    assert sorted(asked(drv)) == [ip(2), ip(3)]
    assert sorted(rec.address for rec in result) == [ip(2), ip(3)]


@pytest.mark.parametrize("error", [u3.MaxRetryError(None, "/"), u3.ConnectTimeoutError()],
                         ids=["no connection", "connect time-out"])
@pytest.mark.parametrize("macStart", [None, PREFIX], ids=["ping", "mac"])
def test_host_without_http_is_not_probed_again_in_the_same_call(drv, lan, error, macStart):
    drv._discoverRetries = 3
    lan.hosts.update({ip(2): PREFIX + "00:00:02", ip(3): PREFIX + "00:00:03"})
    drv.infos[ip(2)] = error  # answers echo requests, not HTTP
    # ip(3) answers HTTP but is no master: dropped, asked again next time

    assert drv.discover([iface(ip(1))], macStart=macStart) == []
    echoes = Counter(lan.asked())
    assert (echoes[ip(2)], echoes[ip(3)], echoes[ip(4)]) == (1, 3, 3)
    assert Counter(asked(drv)) == {ip(2): 1, ip(3): 3}

    # the next call starts with an empty blacklist
    drv.discover([iface(ip(1))], macStart=macStart)
    assert Counter(lan.asked())[ip(2)] == 2


def test_answers_without_master_information_are_skipped(drv, lan, frontend):
    lan.hosts.update({ip(n): None for n in (1, 2, 3, 4)})
    incomplete = dict(info(2))
    del incomplete["Serial Number"]
    drv.infos.update({ip(1): info(1), ip(2): incomplete, ip(3): None, ip(4): info(4)})

    result = drv.discover([iface(ip(1))])

    assert sorted(rec.address for rec in result) == [ip(1), ip(4)]
    lines = [text for level, text in frontend._logger.calls if level == "debug"]
    assert "Fake-IP discover: 10.9.8.2: skipped, unusable master information " \
           "(KeyError: 'Serial Number')" in lines
    assert "Fake-IP discover: 10.9.8.3: skipped, unusable master information " \
           "(TypeError: 'NoneType' object is not subscriptable)" in lines


# ---------------------------------------------------------------------------
# A system that bars unprivileged ICMP.
# ---------------------------------------------------------------------------
@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("macStart, firstPing, echoes", [
    (None, True, 1),     # the first echo request, sent from the calling thread
    (None, False, 8),    # echo requests of the workers
    (PREFIX, True, 6),   # the MAC sweep's workers
], ids=["first echo", "ping workers", "mac workers"])
def test_refused_icmp_is_reported(drv, lan, macStart, firstPing, echoes):
    lan.hosts[ip(1)] = PREFIX + "00:00:01"
    drv.infos[ip(1)] = info(1)
    lan.refusal = icmplib.SocketPermissionError(False)
    drv._firstPing = firstPing
    drv._discoverRetries = 3

    for call in (1, 2):  # and so does the next call
        with pytest.raises(Brandolt.DriverException) as err:
            drv.discover([iface(ip(1))], macStart=macStart)
        assert err.value.args == (NO_PERMISSION,)
        assert isinstance(err.value.__cause__, icmplib.SocketPermissionError)
        assert len(lan.echoes) == call * echoes
    assert drv._firstPing is firstPing
    assert not drv._threadLock.locked()
    assert asked(drv) == []


# ---------------------------------------------------------------------------
# Workers.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("macStart", [None, PREFIX], ids=["ping", "mac"])
def test_probes_at_a_time_are_bounded(drv, lan, macStart):
    drv._maxNumParallelDiscoveries = 2
    drv._firstPing = False
    lan.delay = 0.05
    lan.hosts.update({ip(n): PREFIX + "00:00:0%d" % n for n in range(8)})
    drv.discover([iface(ip(1))], macStart=macStart)
    assert lan.peak == 2
    assert len(set(lan.asked())) == len(lan.asked())


NET = ipaddress.IPv4Network("10.9.8.0/29")


@pytest.mark.parametrize("sweep", [
    lambda drv: drv._checkPing(NET, [], 32),
    lambda drv: K.HttpBaseDriver._checkMacs(NET.network_address, range(1, 7), [], 32),
], ids=["ping", "mac"])
def test_worker_finishing_after_its_wait_stays_out_of_the_answer(drv, lan, short_joins, sweep):
    lan.hosts.update({ip(1): PREFIX + "00:00:01", ip(2): PREFIX + "00:00:02"})
    drv.infos.update({ip(1): info(1), ip(2): info(2)})
    gate = lan.hold(ip(2))

    answer = sweep(drv)
    assert list(answer) == [ip(1)]
    assert set(short_joins.asked) == {10.0}

    # the late worker finishes after the sweep has returned
    late = lan.threads[ip(2)]
    gate.set()
    late.join(HANG_LIMIT)
    assert not late.is_alive()
    assert list(answer) == [ip(1)]


def test_discovery_goes_on_without_late_answers(drv, lan, short_joins):
    lan.hosts.update({ip(1): None, ip(2): None})
    drv.infos.update({ip(1): info(1), ip(2): info(2)})
    gate = lan.hold(ip(2))
    try:
        result = drv.discover([iface(ip(1))])
        assert [rec.address for rec in result] == [ip(1)]
        assert not drv._threadLock.locked()
    finally:
        gate.set()
    lan.threads[ip(2)].join(HANG_LIMIT)
    assert [rec.address for rec in result] == [ip(1)]
