"""The example's front end (examples/frontend.py) with a TMG-IP master, as
the README's "talk to a real master" has a host program use it: the device
driver of the master's family made and connected by the front end, the
identification named by the front end's main object, a parameter written
and read, process data in the units of the device's IODD, the device's
status, and the disconnect."""

import importlib.util
from pathlib import Path

import pytest

from fakes.lifetime import disconnect
from velmora.base._Korvane import TmgIp

A = "127.0.0.2"  # the fake master (conftest)
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "frontend.py"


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
