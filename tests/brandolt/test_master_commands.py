import pytest

from fakes.base_driver import base_class
from fakes.master_driver import FakeMasterDriver
from velmora.base import Brandolt

MasterCommands = Brandolt.MasterCommands


class VendorCommands(MasterCommands):
    LIMIT = 3

    def __init__(self, master=None):
        super().__init__(master)
        self._state = "kept out of the listing"

    def reboot(self):
        return self._master

    def factoryReset(self):
        pass

    def _helper(self):
        pass


def test_plain_command_set_has_no_commands():
    cmds = MasterCommands()
    assert cmds.getNames() == () and cmds._master is None
    assert not cmds.has("has") and not cmds.has("getNames")


def test_public_attributes_are_the_commands_in_sorted_order():
    cmds = VendorCommands()
    assert cmds.getNames() == ("LIMIT", "factoryReset", "reboot")
    assert cmds.getNames() is cmds.getNames()
    cmds.later = lambda: None
    assert cmds.getNames() == ("LIMIT", "factoryReset", "reboot")


def test_instance_attributes_set_before_the_listing_count():
    class WithPort(MasterCommands):
        def __init__(self):
            self.port = 1
            super().__init__()

    assert WithPort().getNames() == ("port",)


@pytest.mark.parametrize("cmd, present", [
    ("reboot", True), ("LIMIT", True), ("_helper", False), ("later", False), ("has", False),
    (1, False), (["reboot"], False), (None, False),
])
def test_has(cmd, present):
    assert VendorCommands().has(cmd) is present


@pytest.mark.parametrize("master, text", [
    (None, "<master commands>"),
    (FakeMasterDriver(baseType=base_class("TMG-IP")), "<TMG-IP master commands>"),
    (FakeMasterDriver(baseType=base_class("")), "< master commands>"),
])
def test_text_form(master, text):
    assert repr(VendorCommands(master)) == text
    assert VendorCommands(master).reboot() is master


def test_text_form_passes_on_the_masters_failure():
    class Abstract:
        baseDrv = None

        def driverName(self):
            raise NotImplementedError("driverName")

    with pytest.raises(NotImplementedError):
        repr(MasterCommands(Abstract()))


def test_class_shape():
    assert MasterCommands.__bases__ == (object,)
    assert MasterCommands.__doc__.startswith("Base master commands.\n\n")
