"""A device driver of every family, and the simulated device, made with a
master that is no master driver or a port that is no integer: refused at
once with a TypeError naming the argument and what it must be, instead of
an AttributeError from inside ('NoneType' object has no attribute
'connected')."""

import pytest

from fakes.frontend import FakeSimIodd
from velmora.base import _Korvane, _KorvaneBase, _Pellune


def device_driver_classes():
    """Every device driver class the modules hold (the classes derived from
    Korvane that are made with a master, a port and a device object)."""
    found = []
    for module in (_KorvaneBase, _Pellune, _Korvane):
        for cls in vars(module).values():
            if (isinstance(cls, type) and issubclass(cls, _KorvaneBase.Korvane)
                    and cls not in found and cls.__name__ not in ("CommonDrv", "SimCommon")):
                found.append(cls)
    return found


CLASSES = device_driver_classes()


def test_the_table_holds_every_family():
    names = {cls.__name__ for cls in CLASSES}
    assert {"TmgIp", "TurckIp", "IfmIp", "RestIp", "Iq2Ip", "IoFlyIp", "IoFlyBle",
            "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "Sim", "SimCore"} <= names


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("master, text", [
    (None, r"master None is not a master driver"),
    ("10.0.0.1", r"master '10\.0\.0\.1' is not a master driver"),
    (5, r"master 5 is not a master driver"),
])
def test_a_master_that_is_no_master_driver_is_refused(cls, master, text):
    with pytest.raises(TypeError, match="^" + text):
        cls(master, 0, FakeSimIodd())
