"""The example's front end (examples/frontend.py) with a TMG-IP master, as
the README's "talk to a real master" has a host program use it: the device
driver of the master's family made and connected by the front end, the
identification named by the front end's main object, a parameter written
and read, process data in the units of the device's IODD, the device's
status, and the disconnect; and that snippet itself on a host whose only
address is 127.0.0.1."""

import importlib.util
import re
import sys
from pathlib import Path

import pytest

from fakes.documents import code_blocks, section
from fakes.lifetime import disconnect
from fakes.network import HostInterfaces
from velmora.base._Korvane import TmgIp

A = "127.0.0.2"  # the fake master (conftest)
ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "frontend.py"
README = ROOT / "README.md"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("example_frontend", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def master(base, model, driver_registry):
    """The fake TMG master at A, opened as the README opens a master: by the
    base driver, and connected."""
    fake = model(A)
    opened = base.getMaster(A, {"eventCheckPeriod": 0}, True)
    opened.fake = fake
    yield opened
    disconnect(opened)


def test_a_device_of_a_tmg_ip_master_through_the_example_front_end(example, master):
    # the fake device's process data in: 2 octets, 0.5 mm a step
    level = example.IoddModel(
        "Fake Sensor", vendorId=0x0310, deviceId=0x020304, texts={},
        parameters=[example.scalar(0x18, "Tag", "StringT", 8 * 32)],
        pdIn=[("Level", "UIntegerT", 16, "ro", 0, {"gradient": 0.5, "unit": "mm"})],
        events={})
    with example.FrontEnd() as front:
        device = front.connectDevice(master, 1, level)
        assert type(device.driver) is TmgIp and device.driver._connectediodd is device
        assert (device.connected, device.port, device._master) == (True, (A, 1), master)

        ident = device.readIdentification()
        assert (ident["vendorName"], ident["productName"], ident["serialNumber"]) == \
            ("Fake Vendor", "Fake Sensor", "SN-0001")
        device.write("Tag", "left tank")
        assert device.read("Tag") == "left tank"
        master.fake.pdIn[1] = b"\x00\x51"
        assert device.readProcessData() == {"Level": 40.5}
        assert device.text("Level", 40.5) == "40.5 mm"
        status = device.status
        assert (status.lost, status.wrongDevice, status.connectionError) == (False, False, False)

        device.disconnect()
        assert device.connected is False


def readme_snippet(title):
    """The python code block of the README's section ``## <title>``."""
    return code_blocks(section(README.read_text(encoding="utf-8"), title))[0]


@pytest.fixture
def loopback_only(host_interfaces, free_local_port):
    """A host whose only address is 127.0.0.1 (a container, a runner
    without a network)."""
    host_interfaces.interfaces = HostInterfaces.LOOPBACK
    return host_interfaces


def test_the_readme_snippet_on_a_host_with_only_loopback(example, loopback_only, monkeypatch):
    """The snippet ends with its own message, which says how to open the
    base driver there; opened as the message says, it opens."""
    monkeypatch.setitem(sys.modules, "frontend", example)
    with pytest.raises(SystemExit) as e:
        exec(compile(readme_snippet("Talk to a real master"), str(README), "exec"), {})
    text = str(e.value)
    assert text.startswith("TMG-IP: failed to get interfaces (not connected to network): ")
    assert 'on a host with only loopback the option "interfaces" opens it' in text
    advice = re.search(r'openBaseDriver\(("TMG-IP", \{"interfaces": "127\.0\.0\.1"\})\)$',
                       text)
    assert advice, text
    with example.FrontEnd() as front:
        base = eval("front.openBaseDriver(%s)" % advice.group(1), {"front": front})
        assert [a["addr"] for a in base._addresses] == ["127.0.0.1"]
    assert not base._active
