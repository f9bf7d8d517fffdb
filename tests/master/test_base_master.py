"""The null master: constructed without arguments, never connected, refusing
connection and event services with NotSupportedError, with a fixed text
form and an empty discovered-master record."""
import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

M = K.IoddMasterDriver
NOT_SUPPORTED = "Not supported by this master"


@pytest.fixture
def null():
    return K.BaseMaster()


def test_construction(null, asked):
    assert (null.baseDrv, null.address, null.mac, null.numPorts) == (None, None, None, 0)
    assert null.connected() is False and null._eventCheckPeriod == 0.5
    assert asked == []                      # no address: the registry is not asked
    # one shared command set offering nothing
    assert null.commands is M._emptyCommands is K.BaseMaster().commands
    assert len(null.commands.getNames()) == 0
    with pytest.raises(TypeError):
        K.BaseMaster(None)


@pytest.mark.parametrize("call", [
    lambda m: m.connect(),
    lambda m: m.connect({"a": 1}, True, activatePorts=False),
    lambda m: m.disconnect(force=True),
    lambda m: m.disconnect(None, False, True, True),
    lambda m: m.getEventCallback(),
    lambda m: m.setEventCallback(0, print, None),
    lambda m: m.getEventCollectionSize(1),
    lambda m: m.setEventCollectionSize(0, 5),
    lambda m: m.getEventCollection(port=2),
    lambda m: m.clearEventCollection(),
    lambda m: m.registerWaitEvent(0, eventcode=0x1800, kwargs={}),
    lambda m: m.getWaitEvent([0, 1]),
    lambda m: m.popWaitEvent(0),
    lambda m: m.getWaitEventRet(ports=0),
    lambda m: m.execWaitEventCommand(0),
    lambda m: m.eventCheckPeriod,
    lambda m: setattr(m, "eventCheckPeriod", 2),
    lambda m: setattr(m, "eventCheckPeriod", 0),
], ids=["connect", "connect-args", "disconnect", "disconnect-args", "getEventCallback",
        "setEventCallback", "getEventCollectionSize", "setEventCollectionSize",
        "getEventCollection", "clearEventCollection", "registerWaitEvent", "getWaitEvent",
        "popWaitEvent", "getWaitEventRet", "execWaitEventCommand", "period-read",
        "period-assign", "period-off"])
def test_refused_operations_change_nothing(null, call):
    before = dict(vars(null))
    with pytest.raises(Brandolt.NotSupportedError) as e:
        call(null)
    assert str(e.value) == NOT_SUPPORTED and isinstance(e.value, Brandolt.DriverException)
    assert vars(null) == before and null.connected() is False


@pytest.mark.parametrize("call", [
    lambda m: m.setEventCollectionSize(0),
    lambda m: m.connect(port=0),
    lambda m: m.disconnect(None, False, False, False, None),
    lambda m: m.getWaitEvent(),
    lambda m: m.registerWaitEvent(),
])
def test_wrong_arguments_are_argument_errors(null, call):
    with pytest.raises(TypeError):
        call(null)


def test_fixed_answers(null):
    for owner in (null, K.BaseMaster):
        assert owner.driverName() == "Base"
        assert owner.multiDataCapabilities() == ()
    # inherited operations stay abstract
    for call in (lambda: null.read(0, 16), lambda: null.getPortMode(0),
                 K.BaseMaster.getBaseDriverType):
        with pytest.raises(Brandolt.NotImplementedAbstract):
            call()


def test_discovered_master_record_is_new_and_empty(null):
    first, second = null.getIoddMasterBridge(), null.getIoddMasterBridge()
    assert type(first) is K.IoddMasterBridge and first is not second
    assert all(v is None for v in vars(first).values()) and len(vars(first)) == 13
    assert repr(first).count("null") == 11


def test_text_form(null):
    assert repr(null) == '{\n    "BaseMasterDriver": "base master without function"\n}'


def test_the_base_driver_hands_out_one_null_master(monkeypatch):
    B = K.IoddBaseDriver
    monkeypatch.setattr(B, "_basemaster", None)
    first = B.getBaseMaster()
    assert type(first) is K.BaseMaster and B.getBaseMaster() is first
    # a false value or none at all: a new one
    monkeypatch.setattr(B, "_basemaster", 0)
    assert type(B.getBaseMaster()) is K.BaseMaster
    monkeypatch.delattr(B, "_basemaster")
    assert type(B.getBaseMaster()) is K.BaseMaster and type(B._basemaster) is K.BaseMaster
