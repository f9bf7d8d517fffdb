"""Which families' discovery pings, found by running each IP family's
discovery of the host's networks on a system that refuses unprivileged ICMP
echo: those refuse at once with the driver's error, the others send no echo
request. The README names exactly those families, the error and the one
setting that allows the echo; the API reference names the setting too."""

from pathlib import Path

import icmplib
import pytest

from fakes.documents import section
from fakes.network import Lan
from fakes.tmg_link import bind_free_port
from velmora.base import Brandolt
from velmora.base import _Korvane as K

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
API = ROOT / "docs" / "API.md"

IP_DRIVERS = [cls for cls in K.driverlist
              if issubclass(cls.getBaseDriverType(), K.EthBaseDriver)]
SETTING = 'sysctl -w net.ipv4.ping_group_range="0 2147483647"'


@pytest.fixture
def refusing_lan(monkeypatch):
    """A system that bars unprivileged ICMP sockets, as icmplib reports it."""
    lan = Lan().install(monkeypatch)
    # A REST-IP base driver reads the API description into its class once
    # (the codes into the class's dict): the class gets back what it had.
    monkeypatch.setattr(K.RestCommDriver, "_tree", K.RestCommDriver._tree)
    monkeypatch.setattr(K.RestCommDriver, "_jsonCodes", dict(K.RestCommDriver._jsonCodes))
    lan.refusal = icmplib.SocketPermissionError(False)
    return lan


def discovery_refusal(device, monkeypatch):
    """The text of the error that the family's discovery of the loopback
    network raises, or None when it finds (nothing) without one. A
    broadcast discovery hears no answer there: its wait is left out, and
    its socket is bound to a free port."""
    if hasattr(device.getBaseDriverType(), "initUdp"):
        bind_free_port(monkeypatch, device.getBaseDriverType())
    base = device.getBaseDriverType()(None, {"interfaces": {"addr": "127.0.0.1",
                                                             "netmask": "/30"}})
    try:
        monkeypatch.setattr(base, "_udpDiscover", lambda *args, **kwargs: [], raising=False)
        try:
            base.discover()
        except Brandolt.DriverException as e:
            return str(e)
        return None
    finally:
        base.close()


def pinging_families(monkeypatch, lan):
    refusals = {}
    for device in IP_DRIVERS:
        asked = len(lan.echoes)
        refusal = discovery_refusal(device, monkeypatch)
        assert (refusal is None) == (len(lan.echoes) == asked), device.driverName()
        if refusal is not None:
            refusals[device.driverName()] = refusal
    return refusals


def readme_icmp_text():
    """The README's words on discovery by ICMP echo: the subsection of its
    discovery part that names the setting."""
    part = section(README.read_text(encoding="utf-8"), "Talk to a real master")
    found = [block for block in part.split("\n### ") if "ping_group_range" in block]
    assert len(found) == 1, "the README names net.ipv4.ping_group_range in one subsection"
    return found[0]


def test_the_readme_names_the_families_whose_discovery_pings(frontend, driver_registry,
                                                            refusing_lan, monkeypatch):
    refusals = pinging_families(monkeypatch, refusing_lan)
    assert refusals, "no family's discovery sent an echo request"
    text = readme_icmp_text()
    heading = text.splitlines()[0]
    named = {device.driverName() for device in IP_DRIVERS
             if '"%s"' % device.driverName() in text}
    assert named == set(refusals)
    assert all(name in heading for name in refusals)
    flowing = " ".join(text.split())
    for refusal in refusals.values():
        assert refusal.split(" For fixing")[0] in flowing
    assert SETTING in text


def test_the_api_reference_names_the_setting():
    text = API.read_text(encoding="utf-8")
    assert "net.ipv4.ping_group_range" in text and SETTING.split(" ", 2)[2] in text
