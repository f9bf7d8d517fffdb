"""The API sweep judged on scratch probes: small classes whose members
declare converters (``__converters__``, as the package's functions do) and
misbehave on purpose, swept in a scratch group (a master, a base driver, a
device driver and a wire of plain objects) through the sweep's own
planning, calls and judge (``fakes.sweep``). Each planted fault must be
reported, and a sound member must pass."""

import operator
import threading

import pytest

from fakes import hostile_values, surface, sweep
from fakes.wrong_values import WRONG
from velmora.base import Brandolt as B


def declares(**texts):
    """Marks a probe's method as declaring converters: parameter name ->
    what its converter takes."""
    def mark(func):
        func.__converters__ = dict(texts)
        return func
    return mark


class Stub:
    """A plain object of the scratch group, whose attributes the sweep
    compares; connected until it is disconnected."""

    def __init__(self, **attributes):
        self.touched = 0
        self.live = True
        self.__dict__.update(attributes)

    def connected(self):
        return self.live

    def disconnect(self, force=False):
        self.live = False


class Scratch:
    """A scratch group: its master (4 ports), base driver, device driver and
    wire (what it has carried)."""

    def __init__(self):
        self.master = Stub(numPorts=4)
        self.base, self.device = Stub(), Stub()
        self.wire = []

    def members(self, cls):
        return surface.class_members("probe", cls)

    def sweep(self, monkeypatch, cls, table=WRONG):
        """{(member, parameter, value label): fault or None} of every case
        the sweep plans with ``table`` on an instance of ``cls`` (which gets
        the group as ``group``), after the table readied the group."""
        monkeypatch.setattr(sweep, "_SURFACE", self.members(cls))
        monkeypatch.delenv("SWEEP_ONLY", raising=False)
        probe = cls()
        probe.group = self
        context = {"port": 0, "index": 16, "address": "scratch", "master": self.master,
                   "base": self.base, "device": self.device}
        opened = sweep.Opened([probe], context, lambda: list(self.wire))
        getattr(table, "prepare", lambda opened: None)(opened)
        cases, _ = sweep.plan_group("scratch", opened, [table], False)
        return {(c.member.name, c.param.name, c.wrong.label): sweep.run_case(c, opened)
                for c in cases}


@pytest.fixture
def scratch():
    return Scratch()


# -- a raw error for None ----------------------------------------------------------


def _refuse_by_name(timeout):
    raise TypeError("timeout %r is not a number" % (timeout,))


@pytest.mark.parametrize("declared", [None, "seconds: timeout, a number from 0"],
                         ids=["undeclared", "declared"])
@pytest.mark.parametrize("body, fault", [
    (lambda timeout: float(timeout), "names neither"),
    (lambda timeout: len(timeout), "names neither"),
    (lambda timeout: timeout + 1, "names neither"),
    (_refuse_by_name, None),
], ids=["float()", "len()", "operand", "named refusal"])
def test_a_host_error_about_nonetype_does_not_name_the_value_none(scratch, monkeypatch, body,
                                                                   fault, declared):
    class Probe:
        def wait(self, timeout):
            body(timeout)

    if declared:
        declares(timeout=declared)(Probe.wait)
    found = scratch.sweep(monkeypatch, Probe)[("wait", "timeout", "None")]
    if fault is None:
        assert found is None
    else:
        assert fault in found and "NoneType" in found


# -- a change to another object than the receiver ----------------------------------


def _touch(group, target):
    if target == "wire":
        group.wire.append(b"\x01")
    elif target is not None:
        getattr(group, target).touched += 1


@pytest.mark.parametrize("target, fault", [
    ("master", "after changing master.touched"),
    ("base", "after changing base driver.touched"),
    ("device", "after changing device driver.touched"),
    ("wire", "after the wire carried a request"),
    (None, None),
])
def test_a_change_made_before_the_refusal_is_a_fault_whichever_object_it_touches(
        scratch, monkeypatch, target, fault):
    class Probe:
        @declares(port="port: port, an integer, one of the master's ports")
        def setMode(self, port):
            _touch(self.group, target)
            raise TypeError("port %r is not an integer" % (port,))

    found = scratch.sweep(monkeypatch, Probe)[("setMode", "port", "text")]
    if fault is None:
        assert found is None
    else:
        assert found is not None and fault in found


# -- what a member takes: from its declaration, not from its text -------------------


class TakesAll:
    """Members that take every value they are given, whose texts say (in
    the prose the sweep read before) that a parameter is not used or that
    None means something, while their declarations say otherwise."""

    @declares(address="text: address", stat="as given: not used",
              noLock="as given: handed on and not used")
    def getMasterInfo(self, address, stat=None, noLock=False):
        """Coroutine: the master information; address, stat and noLock are not used."""

    @declares(port="port: port, an integer, one of the master's ports",
              pinCQ="member or None: pinCQ, of IoddMasterDriver.Mode")
    def setPortConfig(self, port, pinCQ=None):
        """Configure the port: the mode pinCQ, None leaves it unchanged."""

    @declares(ports="ports: port, None (every port), a port or a list of ports",
              idx="octets: idx")
    def readAllPDin(self, ports, idx=b"\x37"):
        """Read the inputs of the ports (None: all); idx is accepted and not used."""

    @declares(port="port or None: port, an integer, one of the master's ports",
              timeout="as given: accepted and not used: the call never waits")
    def readEvent(self, port, timeout=0):
        """Read the oldest event."""


@pytest.mark.parametrize("member, param, label", [
    ("getMasterInfo", "address", "None"),
    ("getMasterInfo", "address", "int"),
    ("setPortConfig", "port", "None"),
    ("readAllPDin", "idx", "None"),
    ("readAllPDin", "idx", "text"),
    ("readEvent", "port", "text"),
])
def test_a_value_the_declaration_refuses_is_swept_whatever_the_text_says(scratch, monkeypatch,
                                                                          member, param, label):
    found = scratch.sweep(monkeypatch, TakesAll)
    assert found.get((member, param, label)) == "taken"


@pytest.mark.parametrize("member, param, label", [
    ("getMasterInfo", "stat", None),
    ("getMasterInfo", "noLock", None),
    ("readEvent", "timeout", None),
    ("readEvent", "port", "None"),
    ("setPortConfig", "pinCQ", "None"),
    ("readAllPDin", "ports", "None"),
])
def test_a_value_the_declaration_takes_is_not_swept(scratch, monkeypatch, member, param, label):
    planned = scratch.sweep(monkeypatch, TakesAll)
    assert not [k for k in planned if k[:2] == (member, param) and label in (None, k[2])]


# -- the error a wrong value ends in: from the converter's kind ---------------------

PORT = "port: port, an integer, one of the master's ports"
SUBINDEX = "octet: subindex, 0 to 255"


@pytest.mark.parametrize("converter, param, label, error, fault", [
    # the converter refuses a port that is no integer with TypeError
    (PORT, "port", "text", ValueError("port 'x' is not an integer"), "gives TypeError"),
    (PORT, "port", "text", TypeError("port 'x' is not an integer"), None),
    # the master's port check (the body's) gives IndexError; an operation
    # the family lacks may refuse before it
    (PORT, "port", "first port lacking", ValueError("port 4 out of range"), "gives IndexError"),
    (PORT, "port", "first port lacking", B.NotSupportedError("no such operation"), None),
    # an octet's converter refuses 256 before any body runs
    (SUBINDEX, "subIdx", "256", B.NotSupportedError("no such operation"),
     "gives OverflowError"),
    (SUBINDEX, "subIdx", "256", ValueError("subindex 256 is too large"), "gives OverflowError"),
    (SUBINDEX, "subIdx", "256", B._FieldOverflowError("subindex 256 does not fit in one octet"),
     None),
], ids=["port text ValueError", "port text TypeError", "port lacking ValueError",
        "port lacking NotSupportedError", "octet 256 NotSupportedError", "octet 256 ValueError",
        "octet 256 overflow"])
def test_the_error_of_a_wrong_value_is_the_one_its_converter_kind_gives(
        scratch, monkeypatch, converter, param, label, error, fault):
    class PortProbe:
        def operate(self, port):
            raise error

    class SubindexProbe:
        def operate(self, subIdx):
            raise error

    Probe = PortProbe if param == "port" else SubindexProbe
    declares(**{param: converter})(Probe.operate)
    # its text names other errors for the same values: the declaration rules
    Probe.operate.__doc__ = ("ValueError for a %s that is no integer, TypeError for one out "
                             "of range." % param)
    found = scratch.sweep(monkeypatch, Probe)[("operate", param, label)]
    if fault is None:
        assert found is None
    else:
        assert found is not None and fault in found


def test_a_converter_of_a_kind_the_sweep_does_not_know_is_reported(scratch, monkeypatch):
    class Probe:
        @declares(thing="gizmo: thing, a widget", port=PORT)
        def operate(self, thing, port):
            pass

    monkeypatch.setattr(sweep, "_SURFACE", scratch.members(Probe))
    found = [line.rsplit("<locals>.", 1)[-1] for line in sweep.unclassified()]
    assert found == ["Probe.operate(thing), declared 'gizmo: thing, a widget'"]


@pytest.mark.parametrize("converter, role", [
    ("as given: the master's port, handed on", "port"),
    ("octet: port, 0 to 255", "octet"),
    (PORT, "port"),
])
def test_a_hostile_value_goes_to_what_the_parameter_is(scratch, converter, role):
    # a parameter taken as given still gets the valid values of its name,
    # turned hostile: the body may hand it to what converts it
    class Probe:
        @declares(port=converter)
        def operate(self, port):
            pass

    member = scratch.members(Probe)[0]
    assert hostile_values.LINK.role_of(member, "port") == role
    assert role in hostile_values.LINK


# -- the error a member's contract gives: SPECIFIED, for its member alone -----------

CHOICE = 'choice: naming, "original" or "matlab"'


@pytest.mark.parametrize("specified, error, fault", [
    (False, B.QuenlixException("Invalid record field naming: 5"), "gives ValueError"),
    (True, B.QuenlixException("Invalid record field naming: 5"), None),
    # the entry names its error's class and text: another one is still judged
    (True, B.QuenlixException("Something else: 5"), "gives ValueError"),
    (True, TypeError("Invalid record field naming: 5"), "gives ValueError"),
], ids=["no entry", "entry", "entry, other text", "entry, other class"])
def test_an_error_the_contract_names_stands_for_the_converters_only_where_specified(
        scratch, monkeypatch, specified, error, fault):
    from fakes import wrong_values

    class Probe:
        @declares(naming=CHOICE)
        def operate(self, naming):
            raise error

    if specified:
        monkeypatch.setattr(wrong_values, "SPECIFIED", wrong_values.SPECIFIED + [
            wrong_values.Specified(r".*Probe\.operate", r"naming", "QuenlixException",
                                   r"^Invalid record field naming: ", "the probe's contract")])
    found = scratch.sweep(monkeypatch, Probe)[("operate", "naming", "int")]
    if fault is None:
        assert found is None
    else:
        assert found is not None and fault in found


def test_a_required_value_its_converter_refuses_is_not_given_by_its_name(scratch, monkeypatch):
    # "new" names a value of any kind by its name (None); its converter takes
    # a text only, so the sweep's valid call gives it one
    class Probe:
        @declares(old="text: old", new="text: new")
        def rename(self, old, new):
            for name, value in (("old", old), ("new", new)):
                if not isinstance(value, str):
                    raise TypeError("%s %r is not a text" % (name, value))

    found = scratch.sweep(monkeypatch, Probe)
    assert found[("rename", "new", "int")] is None and found[("rename", "old", "None")] is None


# -- what a refusal alone does not show: the askings of a value, the state --------

class Master(Stub):
    """A scratch master whose store asks the port it is handed."""

    def store(self, port):
        self.stored = operator.index(port)


def _as_index(port):
    port = operator.index(port)
    if not 0 <= port < 4:
        raise IndexError("port %r is not one of the master's" % (port,))
    return port


@pytest.mark.parametrize("body, fault", [
    # the converted port used: asked once
    (lambda self, port: self.group.master.store(_as_index(port)), None),
    # a check made on one answer, the caller's object handed on: the
    # callee asks it again
    (lambda self, port: (_as_index(port), self.group.master.store(port)), "asked 2 times"),
    # asked by its check and again for the value used
    (lambda self, port: self.group.master.store((_as_index(port), operator.index(port))[1]),
     "asked 2 times"),
], ids=["converted value used", "caller's object handed on", "asked again"])
def test_a_value_asked_twice_is_a_fault_whatever_the_call_answers(scratch, monkeypatch, body,
                                                                   fault):
    from fakes import asked_values

    class Probe:
        operate = declares(port=PORT)(lambda self, port: body(self, port))

    scratch.master = Master(numPorts=4)
    found = scratch.sweep(monkeypatch, Probe, asked_values.ASKED)[
        ("operate", "port", "counted value")]
    if fault is None:
        assert found is None
    else:
        assert found is not None and fault in found


def _refuse_unconnected(device):
    if not device.connected():
        raise B.NotConnectedException("not connected")


MASTER_PORT = "master's port: port, an integer, one of the master's ports"


@pytest.mark.parametrize("declared", [PORT, MASTER_PORT], ids=["port", "master's port"])
@pytest.mark.parametrize("state_first, fault", [
    (True, "NotConnectedException"),
    (False, None),
], ids=["state checked first", "converted first"])
def test_a_state_check_made_before_the_conversion_is_a_fault(scratch, monkeypatch, declared,
                                                             state_first, fault):
    """A port's converter refuses what is no integer; a master's port's
    converter also a port beyond the master's 4 (which a master that is
    not connected still knows): each before the state is looked at."""
    from fakes import unconnected_values

    class Probe:
        @declares(port=declared)
        def operate(self, port):
            if state_first:
                _refuse_unconnected(self.group.device)
            if not isinstance(port, int):
                raise TypeError("port %r is not an integer" % (port,))
            if declared == MASTER_PORT and not 0 <= port < 4:
                raise IndexError("port %r out of range (ports 0 to 3)" % (port,))
            _refuse_unconnected(self.group.device)

    # the table of the suite's receivers (a master, a device driver), given
    # to the probe
    table = unconnected_values.Unconnected(WRONG)
    found = scratch.sweep(monkeypatch, Probe, table)
    assert found and not scratch.device.connected() and not scratch.master.connected()
    # a port beyond the master's is its converter's to refuse: tried too
    assert (("operate", "port", "first port lacking") in found) == (declared == MASTER_PORT)
    faults = {k: v for k, v in found.items() if v is not None}
    if fault is None:
        assert not faults
    else:
        assert faults and all(fault in v for v in faults.values())


@pytest.mark.parametrize("declared, highest, fault", [
    # declared an octet, the call takes the master's 4 ports
    ("octet: port, 0 to 255", 3, "refused its declared range's end"),
    ("octet: func, 0 to 255", 255, None),
    ("field: index, 0 to 65535", 65535, None),
], ids=["wider than the call", "octet", "field"])
def test_a_declared_range_is_tried_at_its_ends(scratch, monkeypatch, declared, highest, fault):
    from fakes import range_ends

    class Probe:
        def operate(self, value):
            if not 0 <= value <= highest:
                raise IndexError("value %r out of range" % (value,))

    declares(value=declared)(Probe.operate)
    found = scratch.sweep(monkeypatch, Probe, range_ends.ENDS)
    assert found[("operate", "value", "low end")] is None
    high = found[("operate", "value", "high end")]
    if fault is None:
        assert high is None
    else:
        assert high is not None and fault in high


# -- a wait for a lock the call's own thread holds -----------------------------------


@pytest.mark.parametrize("under_lock, fault", [
    (True, "waited for a lock its own thread holds: DriverException: scratch: time-out "
           "waiting for the lock"),
    (False, None),
], ids=["converted under the lock", "converted first"])
def test_a_call_whose_argument_waits_for_the_calls_own_lock_is_a_fault(
        scratch, monkeypatch, under_lock, fault):
    """The argument's code disconnects the master, whose disconnect waits
    for the master's lock within its bound: a call that converts it while
    it holds that lock makes its own thread wait, which ends in the lock's
    time-out, and the case names that whatever its limit."""
    lock = threading.Lock()

    def disconnect(force=False):
        if not lock.acquire(timeout=0.01):
            raise B.DriverException("scratch: time-out waiting for the lock")
        lock.release()
        scratch.master.live = False

    scratch.master.disconnect = disconnect

    class Probe:
        @declares(port=PORT)
        def operate(self, port):
            if not under_lock:
                port = operator.index(port)
            with lock:
                operator.index(port)

    table = hostile_values.Table({"port": hostile_values.ENTRIES["port"]})
    found = scratch.sweep(monkeypatch, Probe, table)
    assert found[("operate", "port", "turning value that disconnects the master")] == fault
