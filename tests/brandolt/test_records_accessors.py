"""Attribute accessors of a device: variables (_IoddVarAccess) and system
commands (_IoddSysAccess)."""
import copy
import pickle

import pytest

from fakes.frontend import FakeIoc
from velmora.base import Brandolt
from velmora.base.Brandolt import _IoddSysAccess, _IoddVarAccess

COMMANDS = {"Device reset": 128, "Restore factory settings": 130}


# --- variables ------------------------------------------------------------

def test_read_goes_to_the_device_every_time():
    ioc = FakeIoc(values={"Temperature": 21.5})
    acc = _IoddVarAccess(ioc)
    assert acc.Temperature == 21.5
    ioc.values["Temperature"] = 22.0
    assert acc.Temperature == 22.0
    assert ioc.calls == [("read", "Temperature")] * 2


def test_read_errors_pass_unchanged():
    acc = _IoddVarAccess(FakeIoc())
    with pytest.raises(KeyError):
        acc.Unknown


def test_successful_write_stores_nothing():
    ioc = FakeIoc(values={"Setpoint": 1})
    acc = _IoddVarAccess(ioc)
    acc.Setpoint = 5
    assert ioc.calls == [("write", "Setpoint", 5)]
    assert "Setpoint" not in vars(acc)
    assert acc.Setpoint == 1  # read from the device again


@pytest.mark.parametrize("code, message", [
    (48, "Error 0x0030: Value out of range"),
    (0x8023, "Error 0x8023: Value out of range"),
    (65536, "Error 0x10000: Value out of range"),
])
def test_failed_write_raises_with_code_and_text(code, message):
    ioc = FakeIoc(writeCodes={"Setpoint": code}, errors={code: "Value out of range"})
    acc = _IoddVarAccess(ioc)
    with pytest.raises(Brandolt.QuenlixException) as info:
        acc.Setpoint = 99
    assert str(info.value) == message
    assert ioc.calls == [("write", "Setpoint", 99), ("getError", code)]
    assert "Setpoint" not in vars(acc)


def test_assigning_ioc_writes_a_device_variable():
    ioc = FakeIoc()
    acc = _IoddVarAccess(ioc)
    acc._ioc = "other"
    assert ioc.calls == [("write", "_ioc", "other")]
    assert acc._ioc is ioc


def test_dir_lists_front_end_variable_names():
    ioc = FakeIoc(variableNames=["Temperature", "Setpoint_1"])
    assert dir(_IoddVarAccess(ioc)) == ["Setpoint_1", "Temperature"]
    assert ioc.calls == [("getVariableNames", True, True)]


# --- system commands ------------------------------------------------------

def test_command_callable_doc_and_call():
    ioc = FakeIoc(commands=COMMANDS)
    acc = _IoddSysAccess(ioc)
    cmd = acc.Restore_factory_settings
    assert cmd.__doc__ == "System command 130 (0x82) : Restore factory settings"
    assert ioc.calls == [("getValue", 2, "Restore_factory_settings"),
                         ("getValue", 2, 130)]
    ioc.calls.clear()
    assert cmd() == "done Restore_factory_settings"
    assert cmd() == "done Restore_factory_settings"
    assert ioc.calls == [("sysCmd", "Restore_factory_settings")] * 2
    with pytest.raises(TypeError):
        cmd(1)


def test_each_read_gives_a_new_callable_and_sends_nothing():
    ioc = FakeIoc(commands=COMMANDS)
    acc = _IoddSysAccess(ioc)
    first, second = acc.Device_reset, acc.Device_reset
    assert first is not second
    assert first.__doc__ == "System command 128 (0x80) : Device reset"
    assert not any(c[0] == "sysCmd" for c in ioc.calls)


def test_unknown_command_fails_on_lookup():
    acc = _IoddSysAccess(FakeIoc(commands=COMMANDS))
    with pytest.raises(KeyError):
        acc.Blink


def test_dir_lists_converted_command_names():
    ioc = FakeIoc(commands=COMMANDS)
    acc = _IoddSysAccess(ioc)
    assert acc.__dir__() == ["Device_reset", "Restore_factory_settings"]
    assert dir(acc) == ["Device_reset", "Restore_factory_settings"]
    assert ioc.calls[0] == ("getValueNames", 2, True)


@pytest.mark.parametrize("name", ["Device_reset", "_ioc", "anything"])
def test_sys_accessor_refuses_assignment(name):
    ioc = FakeIoc(commands=COMMANDS)
    acc = _IoddSysAccess(ioc)
    with pytest.raises(Brandolt.QuenlixException,
                       match="^Set attribute for system command accessor not allowed$"):
        setattr(acc, name, 1)
    assert acc._ioc is ioc and ioc.calls == []


def test_sys_accessor_base_is_object():
    assert _IoddSysAccess.__bases__ == (object,)


# --- names beginning with "_" never reach the device ------------------------

@pytest.mark.parametrize("cls", [_IoddVarAccess, _IoddSysAccess])
@pytest.mark.parametrize("name", ["_hidden", "__deepcopy__", "__setstate__", "_"])
def test_private_names_are_attribute_errors(cls, name):
    ioc = FakeIoc(values={name: 1}, commands={name: 1})
    acc = cls(ioc)
    assert not hasattr(acc, name)
    with pytest.raises(AttributeError, match=name):
        getattr(acc, name)
    assert ioc.calls == []


@pytest.mark.parametrize("cls", [_IoddVarAccess, _IoddSysAccess])
@pytest.mark.parametrize("duplicate", [
    copy.copy,
    copy.deepcopy,
    lambda acc: pickle.loads(pickle.dumps(acc)),
])
def test_copy_and_pickle_do_not_ask_the_device(cls, duplicate):
    ioc = FakeIoc(values={"X": 1}, commands=COMMANDS)
    acc = cls(ioc)
    twin = duplicate(acc)
    assert type(twin) is cls
    assert isinstance(twin._ioc, FakeIoc)
    assert ioc.calls == [] and twin._ioc.calls == []


@pytest.mark.parametrize("cls", [_IoddVarAccess, _IoddSysAccess])
def test_object_without_ioc_does_not_recurse(cls):
    acc = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_ioc"):
        acc._ioc
    with pytest.raises(AttributeError, match="_ioc"):
        acc.Something
