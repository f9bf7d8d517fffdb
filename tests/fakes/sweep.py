"""A sweep over the whole public surface (``fakes.surface``): every public
callable called on live receivers with the values of a table
(``fakes.wrong_values``) chosen by each parameter's role, one value per
call, the other parameters valid, each call judged.

Receivers are made by groups (``GROUPS``): the module objects a test can
make alone (statistics, records, the registry, enumeration members ...),
then one group per row of the conformance table: its master driver
connected to the family's fake, its base driver and a connected device
driver of the family, and what those hold of the package's (the command
set, a simulated core). A group is opened, its cases run, and it is closed
before the next one opens: the families share loopback addresses.

Each receiver type of a group gets every member its class and its bases
define, called as the receiver resolves it (a body the type overrides is
called on the first receiver that is an instance of its class only where
no receiver resolves it); a module function, static or class method gets
its calls in the first group, and a constructor in the group whose
receivers are instances of its class (the class is called). A call takes
the wrong value by keyword and valid values for the other required
parameters (``VALID``, from the group's context: its port with a device,
its master ...).

``run(tables)`` runs the sweep in child interpreters, in batches
(``fakes.child.run_batched``): a child announces each case before the
call, so that a case that crashes or hangs the child is named and the next
child goes on after it. It answers a ``Report``: the faults, the cases that
crashed or hung, the parameters whose role the sweep does not know and
the members no group reached.

The judge (``judge``): a wrong value ends in TypeError, ValueError,
IndexError or an exception of the package, whose message names the
parameter (``fakes.surface.spoken_names``, with the name its converter
gives it) or the value as a word of its own (the host's "'NoneType'
object ..." names no None), with nothing changed that the case can
observe (``observed``: the plain attributes of its receiver and of the
group's master, base driver and device driver, and what a conformance row
says its wire has carried). For a parameter that declares its converter,
the error is the one its converter's kind gives that value
(``fakes.wrong_values.EXPECTED``: TypeError for a value that is no
integer, the overflow error for one outside an octet, IndexError for a
port the master lacks ...), or the member's own error where its contract
names one (``fakes.wrong_values.SPECIFIED``); for one that declares none,
where the
member's text names the error of that kind of value, that error. An
abstract operation, a feature the family lacks or one not built
(NotImplementedAbstract, NotSupportedError, NotImplementedYet) refuses
whatever the values (where the body refuses: a converter refuses first),
and a ``Wrong`` value may say the error it expects (``expect``). A value
taken is a fault unless its converter takes it (any object "as given",
or the value by what it declares) or ``TAKEN`` lists it with its reason.

A value table may carry more than its values: ``receivers`` (the keys of
a group's context whose objects alone get its values, with the members
they resolve), ``keeps(case)`` (which planned cases run) and
``prepare(opened)`` (called on each group opened or connected again: the
short read waits of the fakes' links, for the requests a fake leaves
unanswered); a ``Wrong`` value may carry its own ``judge`` (the hostile
values of ``fakes.hostile_values`` do).

A call that waits for a lock its own thread holds (its argument's code
disconnecting the master whose lock the call holds, say) is a fault
whatever the table: it ends in the lock's time-out, DriverException
"... time-out waiting for the lock", which the child names as such
(``waited_for_own_lock``). The limit of a case only ends a hang. A case that leaves the
group's master or device driver disconnected has them connected again
before the next case; one that closes the base driver has the group opened
anew.
"""

import enum
import importlib
import inspect
import json
import math
import os
import re
import sys
import time
import traceback

from fakes import surface
from fakes.wrong_values import BODY, SKIP, WRONG, Place, Refused, expected, specified_error, \
    taken_on_purpose
from peers.scripted import HANG_LIMIT

# The longest one call may take before the sweep takes it for a hang
# (seconds): it only ends a hang, so it is minutes long, as a loaded machine
# needs. A refusal takes microseconds, an exchange with a fake master that a
# wrong value let through a fraction of a second (a request the fake leaves
# unanswered waits the short read wait its row or table sets), and a wait
# for a lock that the call's own thread holds ends in the lock's time-out,
# which the child names (``waited_for_own_lock``). The child measures each
# call by its own clock (the "seconds" of its end).
CALL_LIMIT = HANG_LIMIT

# -- values that a required parameter takes, by role --------------------------------


def _callback(*args, **kwargs):
    return None


VALID = {
    "port": lambda place: place.context.get("port", 0),
    "ports": None,
    "port list": lambda place: [],
    "index": lambda place: place.context.get("index", 16),
    "subindex": 0,
    "indexes": [16],
    "id": 0,
    "code": 0,
    "seconds": 0.01,
    "milliseconds": 100,
    "count": 1,
    "pd length": 2,
    "level": 0,
    "number": 1,
    "octets": b"\x00",
    "sio output": 0,
    "address": lambda place: place.context.get("address", "sim"),
    "text": "text",
    "options": lambda place: {},
    "list": lambda place: [],
    "callback": _callback,
    "flag": False,
    "any": None,
    "object": None,
    "record field": None,
    "port key": None,
    "member": SKIP,
    "source": 0,
    "driver": lambda place: place.context.get(
        {"baseDrv": "base", "master": "master", "masterDrv": "master"}.get(place.param.name,
                                                                           "device"), SKIP),
    # the base drivers and the transports
    "ip port": 0,
    # kinds of declared converters: what they name ("port", "index") from
    # the group, else the low end of their range
    "octet": lambda place: _named_value(place, 0),
    "field": lambda place: _named_value(place, None),
    "integer": 0,
    "port int": lambda place: place.context.get("port", 0),
    "port numbers": None,
    "ipv4 address": lambda place: place.context.get("address", "127.0.0.1"),
    "fixed setting": None,
    "integer in range": lambda place: _named_value(place, None),
    "port or segment": lambda place: place.context.get("port", 0),
    "master port": lambda place: place.context.get("port", 0),
    "master ports": None,
    "master integer ports": None,
    "master port or pin": lambda place: place.context.get("port", 0),
    "master port or segment": lambda place: place.context.get("port", 0),
    "integer ports": None,
    "key": lambda place: place.context.get(_declared_what(place), 0),
    "keys": lambda place: place.context.get("port", 0),
    "signed count": 1,
    "size": 1,
    "positive seconds": 1.0,
    "seconds as float": 0.01,
    "finite number": 1,
    "target": lambda place: place.context.get("address", "sim"),
    "process data out": b"\x00",
    "numbers": 0,
    "levels": 0,
    "statistics": None,
    "master address": lambda place: place.context.get("address", "sim"),
    "index pairs": lambda place: [],
    "dictionary": lambda place: {},
    "per port": 0,
    "body": None,
    "items": lambda place: [],
    "names": None,
    "master number": None,
}


def _declared_what(place):
    made = surface.declared(place.member, place.param.name)
    return made.what if made is not None else None


def _named_value(place, default):
    made = surface.declared(place.member, place.param.name)
    what = made.what if made is not None else None
    if what in ("port", "index") and what in place.context:
        return place.context[what]
    if default is None:
        return made.range[0] if made is not None and made.range else 0
    return default


def _members():
    import types

    from velmora.base import Brandolt as B
    from velmora.base import _KorvaneBase as KB
    from velmora.base import _Pellune as P

    M, K = KB.IoddMasterDriver, KB.Korvane
    return {
        r"dataStorageCommand\.cmd": M.DataStorageCmd.CLEAR,
        r"triggerEvent\.evtype": K.EventType.NOTIFICATION,
        r"triggerEvent\.mode": K.EventMode.APPEARED,
        r"triggerEvent\.source": K.EventSource.DEVICE,
        r"writeMultiData\.mode": M.MultiDataWriteMode.MDW_ERR_RETURN,
        r"checkValidationCfg\.inspLevel": M.InspectionLevel.NO_CHECK,
        r"checkMasterEventMode\.mode": "TMG",
        r"\w+\.masterEventMode": "TMG",
        r"\w+\.recordFieldNaming": "original",
        r"checkMaster\.sel": ("Sim", "sim"),
        r"isSinglePortRet\.ret": [0],
        r"getMasterEventNameEx\.events": {},
        # module objects: a driver class that statistics select by, a
        # registry of them, the registry's base-driver class, master, port
        # driver and device key, a module with a version
        r"(getMasterStatistics|getDevStatistics|getMasterSel|getDeviceSel|__init__)\.drv":
            P.Sim,
        r"__init__\.stat": B.Statistics([P.Sim]),
        r"getIoddMaster\.baseType": K,
        r"(addMasterDriver|addActiveMasterDriver)\.drv": M,
        r"addPort\.drv": K,
        r"(addConnectedDev|getConnectedDev|removeConnectedDev)\.aName": ("sim", 0),
        r"addConnectedDev\.aDev": None,
        r"checkModuleVersion\.mod": types.SimpleNamespace(__name__="m", __version__="1.0"),
        # the command sets of the master families: REST resources and a
        # service of the REST fake (a POST to a resource it holds)
        r"(getValue|setValue|getDataValue|setDataValue)\.adr": "status",
        r"(setValue|setDataValue)\.value": {"sweep": 1},
        r"execService\.adr": "masters/1/capabilities/post",
        r"setPortOwner\.owner": "REST",
        # a data point and a service of the ifm fake's tree
        r"(getTreeValue|getTreeValueRaw|setTreeValue)\.adr": "/deviceinfo/serialnumber",
        r"execTreeService\.adr": "/deviceinfo/serialnumber/getdata",
        # the base drivers and the transports
        r"updateDriverOptions\.drv": "TMG-IP",
        # a data-storage record: its (index, subindex) pairs and their octets
        r"setDataStorage\.indexList": [(16, 0)],
        r"setDataStorage\.dsdata": {16: {0: b"\x00"}},
    }


def _objects(place):
    """Objects a required parameter needs where None is no value of it."""
    from fakes.frontend import FakeSimIodd

    if place.member.qualname in ("Sim.__init__", "SimCore.__init__",
                                 "SimMasterDriver.createSimDevice") and \
            place.param.name == "iodd":
        return FakeSimIodd()
    if place.member.qualname == "SimData.__init__" and place.param.name == "simdrv":
        return _sim_device()
    # the base drivers and the transports: a class method that checks its
    # arguments before it makes anything
    if place.member.qualname == "IoFlyBleMasterDriver.create" and place.param.name == "baseDrv":
        return _StandInBase()
    return SKIP


class _StandInBase:
    """What a base driver shows of itself to a master driver's checks."""

    _active = True

    @staticmethod
    def driverName():
        return "ioFly-BLE"


# Values of required parameters whose role alone does not tell them: a
# regular expression over "member.param" and the value.
def valid_by_name(place):
    key = "%s.%s" % (place.member.name, place.param.name)
    for pattern, value in _members().items():
        if re.fullmatch(pattern, key):
            return value
    return SKIP


def valid_value(place, role):
    """A valid value of the parameter at ``place``: by its member and name
    (``valid_by_name``, ``_objects``), else by the role its name has (the
    group's port, index or address; not None where its declared converter
    refuses None), else by ``role`` (its converter's)."""
    named = valid_by_name(place)
    if named is not SKIP:
        return named
    made = _objects(place)
    if made is not SKIP:
        return made
    declared = surface.declared(place.member, place.param.name)
    for r in (surface.name_role(place.member, place.param.name), role):
        value = VALID.get(r, SKIP)
        if value is SKIP:
            continue
        value = value(place) if callable(value) and value is not _callback else value
        # a name's value that the declared converter refuses (None for a
        # text) gives way to the converter's own
        if value is None and r != role and declared is not None and not declared.takes_none:
            continue
        return value
    return SKIP


# -- the groups of receivers ---------------------------------------------------------


class Opened:
    """An open group: its ``receivers`` in order, its ``context`` (valid
    values: "port", "index", "address", "master", "base", "device") and
    ``wire()``, what its fake has carried (None where nothing tells)."""

    def __init__(self, receivers, context, wire=None, own_only=()):
        self.receivers, self.context = receivers, context
        self.wire = wire or (lambda: None)
        # receivers that get only the members their own class defines
        self.own_only = own_only


def _package_objects(obj):
    """What ``obj`` holds of the package's own classes (one level), beside
    the drivers a group lists itself and the process-wide registry."""
    from velmora.base import Brandolt

    found = []
    for value in list(vars(obj).values()):
        if not any(c.__module__.startswith("velmora.base") for c in type(value).__mro__):
            continue
        if isinstance(value, (Brandolt.CommonDriverManager, Brandolt.RepeatTimer,
                              Brandolt.BaseStatistics, Brandolt.Logger)):
            continue
        found.append(value)
    return found


def _sim_device():
    """A stand-in simulated device core: the front end's object (iodd) of a
    simulated device is all that the reader of held-back writes reads."""
    import types

    from fakes.frontend import FakeSimIodd

    return types.SimpleNamespace(iodd=FakeSimIodd())


def _sim_data():
    """The simulator's reader of held-back writes, over a stand-in device."""
    from velmora.base import _Pellune as P

    return P.SimData(_sim_device(), {})


class ModuleObjects:
    """The objects a test makes alone, one of each class that needs no
    driver: ``MAKE`` says how where the class's constructor needs
    arguments; enumerations give their first member."""

    name = "module objects"

    def make(self):
        from fakes.frontend import FakeIoc, FakeIodd
        from velmora.base import Brandolt as B
        from velmora.base import _KorvaneBase as KB

        from velmora.base import _Pellune as P

        stat = B.Statistics([P.Sim])
        return {
            "DeviceStatus": lambda: B.DeviceStatus(FakeIodd()),
            "IoddDev": lambda: B.IoddDev(None, "192.168.0.10", 0, "master", "code"),
            "IoddEvent": lambda: B.IoddEvent("192.168.0.10", 0, (0x1800, 1, 2, 3), "event"),
            "AccessLocks": lambda: B.AccessLocks(FakeIoc()),
            "RepeatTimer": lambda: B.RepeatTimer("sweep", 1.0, _callback),
            "ProcessDataStreamTable": lambda: B.ProcessDataStreamTable(["time (s)", "value (int)"]),
            "StatMerge": lambda: B.StatMerge([B.Stat()]),
            "Statistics": lambda: stat,
            "MasterStatistics": lambda: B.MasterStatistics(stat, P.Sim, "sim"),
            "DevStatistics": lambda: B.DevStatistics(stat, P.Sim, 0, "sim"),
            "DriverOptions": lambda: B.DriverOptions([P.Sim]),
            # the null master: a master driver that needs no base driver
            "BaseMaster": lambda: KB.BaseMaster(),
            # the simulator's reader of held-back writes, over a stand-in device
            "SimData": _sim_data,
            "Logger": lambda: B.Logger(0),
            "MasterException": lambda: B.MasterException("192.168.0.10", b"\x01"),
            "IoddMasterBridge": lambda: KB.IoddMasterBridge(
                None, "192.168.0.10", "00:00:00:00:00:01", 1, 2, "m", "v", "p", "c", "1.0",
                "s"),
        }

    def open(self, env):
        from velmora.base import _KorvaneBase as KB

        make = self.make()
        receivers = []
        for name in surface.MODULES[:3]:
            module = importlib.import_module("velmora.base." + name)
            for cls in surface.classes(module):
                if issubclass(cls, enum.Enum):
                    members = list(cls.__members__.values())
                    if members:
                        receivers.append(members[0])
                    continue
                maker = make.get(cls.__qualname__)
                if maker is None and issubclass(cls, (BaseException, KB.IoddBaseDriver,
                                                      KB.IoddMasterDriver, KB.Korvane,
                                                      KB.CommDriver)):
                    continue
                try:
                    receivers.append(maker() if maker else cls())
                except Exception:
                    pass        # needs a driver: a row's group makes one
        # The null master has no ports and no link: it is swept for what its
        # class defines itself; the framework's members get live masters.
        return Opened(receivers, {}, own_only=(KB.BaseMaster,))


class RowGroup:
    """The receivers of one row of the conformance table (its family's
    master, base driver and a connected device driver)."""

    def __init__(self, row):
        self.row = row
        self.name = row.name

    def open(self, env):
        fake = self.row.peer(env)
        subject = self.row.open(env, fake)
        env.closing(subject, self.row.close)
        master = subject.master
        _no_polling(master)
        if self.row.SWEEP_WAIT is not None:
            from fakes.links import read_wait

            read_wait(master, self.row.SWEEP_WAIT)
        device = self.row.device(env, subject)
        receivers = [master, master.baseDrv, device]
        for obj in list(receivers):
            receivers += [o for o in _package_objects(obj) if o not in receivers]
        receivers += _vendor_commands(master)
        index = self.row.RW[0] if self.row.RW else 16
        context = {"port": subject.port, "index": index, "address": master.address,
                   "master": master, "base": master.baseDrv, "device": device}
        return Opened(receivers, context, lambda: _plain(self.row.carried(subject)))


def _no_polling(master):
    """No event polling of ``master`` and no refresh of its connection
    while the sweep runs (switched off again before each case: a connect, of
    the sweep or of a case, starts them anew): their requests and flags (an
    idle master's refresh renews its base driver's lastConnTime) would show
    as changes under a refused call."""
    try:
        if master is not None and master.eventCheckPeriod:
            master.eventCheckPeriod = 0
        stop_refresh = getattr(master, "_stopConnRefresh", None)
        if stop_refresh is not None:
            stop_refresh()
    except Exception:
        pass        # a master a case left unusable: the group is opened anew


def _vendor_commands(master):
    """The vendor command sets that a REST master chooses by its MAC
    address (one a master), made on ``master`` beside its own, so that the
    members of each are reached."""
    from velmora.base._Korvane import RestMasterDriver as RM

    own = getattr(master, "commands", None)
    if not isinstance(own, RM.RestMasterCommands):
        return []
    return [cls(master) for cls in (RM.BalluffRestMasterCommands, RM.SickRestMasterCommands)
            if type(own) is not cls]


def groups():
    from conformance.table import rows

    return [ModuleObjects()] + [RowGroup(row) for row in rows()]


# -- cases -------------------------------------------------------------------------


class Case:
    def __init__(self, group, receiver, member, param, role, wrong, value):
        self.group, self.receiver, self.member, self.param = group, receiver, member, param
        self.role, self.wrong, self.value = role, wrong, value

    def text(self):
        on = "" if self.receiver is None else " on %s" % type(self.receiver).__name__
        return "[%s] %s(%s=<%s>)%s" % (self.group, self.member.qualname, self.param.name,
                                       self.wrong.label, on)


_SURFACE = None


def surface_members():
    global _SURFACE
    if _SURFACE is None:
        _SURFACE = surface.members()
    return _SURFACE


def _swept_params(member):
    return [p for p in member.params
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def _resolves(receiver, member):
    """Whether ``receiver`` reaches ``member``'s body under its name."""
    if member.kind == "setter":
        prop = inspect.getattr_static(type(receiver), member.name, None)
        return isinstance(prop, property) and prop.fset is member.func.fset
    found = inspect.getattr_static(type(receiver), member.name, None)
    return found is member.owner.__dict__.get(member.name)


def assign(members, receivers, first_group, own_only=()):
    """(receiver, member) pairs of one group: each receiver type with the
    members it resolves; the bodies no receiver resolves on the first
    receiver of their class; receiver-less members (functions, static and
    class members) where ``first_group``; constructors of the receivers'
    classes."""
    pairs, seen_types = [], set()
    distinct = []
    for r in receivers:
        if type(r) not in seen_types:
            seen_types.add(type(r))
            distinct.append(r)
    reached = set()
    for r in distinct:
        for m in members:
            if type(r) in own_only and m.owner is not type(r):
                continue
            if m.owner is not None and m.kind in ("method", "setter") and isinstance(r, m.owner) \
                    and _resolves(r, m):
                pairs.append((r, m))
                reached.add(m)
    for m in members:
        owner_receivers = [r for r in distinct if m.owner is not None and isinstance(r, m.owner)
                           and (type(r) not in own_only or m.owner is type(r))]
        if m.kind in ("method", "setter") and m not in reached and m.owner is not None:
            if owner_receivers:
                pairs.append((owner_receivers[0], m))
        elif m.kind == "init" and owner_receivers:
            pairs.append((None, m))
        elif m.kind in ("function", "static", "class") and first_group:
            pairs.append((None, m))
    return pairs


def plan_group(name, opened, tables, first_group):
    """The cases of one open group, in order, and the names of the members
    it reaches."""
    members = surface_members()
    only = re.compile(os.environ.get("SWEEP_ONLY", ""))
    cases, reached = [], set()
    for receiver, member in assign(members, opened.receivers, first_group, opened.own_only):
        reached.add(member.qualname)
        if not only.search(member.qualname):
            continue
        for param in _swept_params(member):
            for table in tables:
                if not _calls(table, receiver, member, opened.context):
                    continue
                role = getattr(table, "role_of", surface.role_of)(member, param.name)
                for wrong in table.get(role, ()):
                    place = Place(receiver, member, param, opened.context)
                    value = wrong.make(place)
                    if value is SKIP:
                        continue
                    case = Case(name, receiver, member, param, role, wrong, value)
                    case.context = opened.context
                    if not taken_on_purpose(case) and getattr(table, "keeps",
                                                              lambda c: True)(case):
                        cases.append(case)
    return cases, reached


def _calls(table, receiver, member, context):
    """Whether ``table``'s values are given to ``receiver``'s ``member``: a
    table's ``receivers`` (keys of the group's context) keeps those objects
    alone, with the members they resolve."""
    keys = getattr(table, "receivers", None)
    return keys is None or (receiver is not None and _resolves(receiver, member) and
                            any(context.get(k) is receiver for k in keys))


def damaged(opened):
    """Whether a case left the group's master disconnected, its base driver
    closed or its device driver disconnected: the group is connected again
    (``_reconnected``) or opened anew before the next case."""
    master, base, device = (opened.context.get(k) for k in ("master", "base", "device"))
    try:
        return ((master is not None and not master.connected())
                or (base is not None and not base._active)
                or (device is not None and not device.connected()))
    except Exception:
        return True


def unclassified():
    """The parameters of no known role: "Owner.member(param)" for one the
    role table does not know by name, with its converter's text for one
    declaring a kind that ``fakes.surface.KINDS`` lacks."""
    found = []
    for m in surface_members():
        for p in _swept_params(m):
            if surface.role_of(m, p.name) is not None:
                continue
            made = surface.declared(m, p.name)
            found.append("%s(%s)" % (m.qualname, p.name) if made is None else
                         "%s(%s), declared %r" % (m.qualname, p.name, made.text))
    return found


# -- calling and judging -----------------------------------------------------------


class CannotCall(Exception):
    """A required parameter without a valid value in the group."""


def arguments(case, context):
    """(positional, keyword) arguments of ``case``'s call."""
    args, kwargs = [], {}
    for p in _swept_params(case.member):
        if p.name == case.param.name:
            value = case.value
        elif p.default is not p.empty:
            continue
        else:
            role = surface.given_role(case.member, p.name)
            value = valid_value(Place(case.receiver, case.member, p, context), role)
            if value is SKIP:
                raise CannotCall("no valid value for %s (%s)" % (p.name, role))
        if p.kind == p.POSITIONAL_ONLY:
            args.append(value)
        else:
            kwargs[p.name] = value
    return args, kwargs


def call(case, context):
    m = case.member
    if m.kind == "setter":
        return m.func.fset(case.receiver, case.value)
    args, kwargs = arguments(case, context)
    if m.kind == "init":
        return m.owner(*args, **kwargs)
    if m.kind == "function":
        return m.func(*args, **kwargs)
    if m.kind == "static":
        return m.func(*args, **kwargs)
    if m.kind == "class":
        return m.owner.__dict__[m.name].__get__(None, m.owner)(*args, **kwargs)
    return m.func(case.receiver, *args, **kwargs)


def _plain(value, depth=0):
    """A comparable picture of ``value``: plain values as they are,
    containers item by item (to a depth), other objects by type."""
    if value is None or isinstance(value, (bool, int, float, str, bytes, enum.Enum)):
        if isinstance(value, float) and math.isnan(value):
            return "nan"
        return value
    if isinstance(value, bytearray):
        return bytes(value)
    if depth > 2:
        return type(value).__name__
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(_plain(v, depth + 1) for v in value[:64])
    if isinstance(value, dict):
        try:
            items = list(value.items())[:64]
        except RuntimeError:
            return "dict"
        return ("dict",) + tuple((repr(k), _plain(v, depth + 1)) for k, v in items)
    return type(value).__name__


def state_of(receiver):
    if receiver is None:
        return None
    try:
        attributes = dict(vars(receiver))
    except TypeError:
        return None
    return {k: _plain(v) for k, v in attributes.items()}


# Errors that refuse an operation whatever its arguments.
def _refusing_errors():
    from velmora.base import Brandolt as B

    return (B.NotImplementedAbstract, B.NotImplementedYet, B.NotSupportedError,
            B.NotSupportedBySimDeviceException)


def _shows(text, message):
    """Whether ``message`` shows ``text`` as a word of its own: not inside a
    longer name (the host's "'NoneType' object ..." does not show None)."""
    pattern = re.escape(text)
    if re.match(r"\w", text):
        pattern = r"(?<![\w])" + pattern
    if re.search(r"\w$", text):
        pattern += r"(?![\w])"
    return re.search(pattern, message) is not None


def _names(message, case):
    made = surface.declared(case.member, case.param.name)
    if any(re.search(r"(?<![\w])%s(?![\w])" % re.escape(w), message, re.IGNORECASE)
           for w in surface.spoken_names(case.param.name, made.what if made else None)):
        return True
    v = case.value
    shown = [repr(v)]
    if isinstance(v, (list, tuple)):
        # a message may name the item of a sequence that is wrong
        shown += [repr(item) for item in v if item is not v and not isinstance(item, bool)]
    if isinstance(v, (int, float)) or v is None:
        shown.append(str(v))
    if isinstance(v, str):
        shown.append('"%s"' % v)
    return any(re.search(r"(?<![\w'\"])%s(?![\w])" % re.escape(s), message) or
               (len(s) > 2 and _shows(s, message)) for s in shown)


def judge(case, error, before, after, wire_before, wire_after):
    """The fault of a case, or None. ``error``: the exception the call
    raised (None: it returned); ``before``, ``after``: the state of each
    object the case observes (``observed``) before and after the call;
    ``wire_before``, ``wire_after``: what the group's wire had carried."""
    from velmora.base import Brandolt as B

    if error is None:
        if taken_on_purpose(case):
            return None
        return "taken"
    expect = getattr(case.wrong, "expect", None)
    verdict = expected(case)
    kind = "%s: %s" % (type(error).__name__, _short(error))
    if expect is not None:
        if not isinstance(error, expect):
            return "raised %s, not %s" % (kind, _expected_names(expect))
    elif isinstance(verdict, Refused) and not (
            (verdict.by == BODY and isinstance(error, _refusing_errors()))
            or specified_error(case, error)):
        # the declared converter's refusal (or the body's, of a value the
        # converter passes on: a port the master lacks), whatever the
        # member's text says; the error that the member's contract gives
        # the value (SPECIFIED) stands in for it
        if not isinstance(error, verdict.errors):
            return "%s where its converter (%s) gives %s" % (
                kind, surface.declared(case.member, case.param.name).text, verdict.names())
        if not _names(str(error), case):
            return "%s names neither the parameter nor the value" % kind
    elif isinstance(error, _refusing_errors()) or specified_error(case, error):
        if getattr(specified_error(case, error), "records", False):
            return None
    else:
        if not isinstance(error, (TypeError, ValueError, IndexError, B.QuenlixException)) \
                or isinstance(error, (KeyError, UnicodeError)):
            return "raw error %s" % kind
        if not _names(str(error), case):
            return "%s names neither the parameter nor the value" % kind
        if surface.declared(case.member, case.param.name) is None:
            for error_name, kinds in surface.documented_errors(case.member, case.param.name):
                if case.wrong.kind in kinds and type(error).__name__ != error_name \
                        and error_name not in [c.__name__ for c in type(error).__mro__]:
                    return "%s where its text says %s" % (kind, error_name)
    changed = _changes(before, after)
    if changed:
        return "%s after changing %s" % (kind, ", ".join(changed))
    if wire_before != wire_after:
        return "%s after the wire carried a request" % kind
    return None


def _changes(before, after):
    """"<object>.<attribute>" for each attribute whose picture differs
    between the states ``before`` and ``after`` (label -> attributes)."""
    changed = []
    for label in sorted(set(before or {}) | set(after or {})):
        was, now = (before or {}).get(label), (after or {}).get(label)
        if was == now:
            continue
        if was is None or now is None:
            changed.append(label)
            continue
        changed += ["%s.%s" % (label, k) for k in sorted(set(was) | set(now))
                    if was.get(k) != now.get(k)]
    return changed


def _expected_names(expect):
    classes = expect if isinstance(expect, tuple) else (expect,)
    return " or ".join(c.__name__ for c in classes)


def _short(error):
    try:
        text = str(error)
    except Exception:
        text = "<unprintable>"
    return text if len(text) <= 160 else text[:157] + "..."


def tidy(result):
    """Ends what a call that was taken made: a base driver closed, a
    master disconnected."""
    try:
        if hasattr(result, "connected") and callable(result.connected) and result.connected():
            result.disconnect(force=True)
        if getattr(result, "_active", False) and hasattr(result, "close"):
            result.close()
    except Exception:
        pass


# -- the child's side --------------------------------------------------------------


def _load_tables(names):
    tables = []
    for name in names:
        module, _, attribute = name.partition(":")
        tables.append(getattr(importlib.import_module(module), attribute))
    return tables


class _Environment:
    """What the tests' fixtures give each test, for the sweep's child: the
    host's interfaces, the front end's main object, and per group a fresh
    registry and the group's surroundings."""

    def __init__(self):
        import pytest

        from fakes.frontend import FakeMain
        from fakes.logger import RecordingLogger
        from fakes.network import HostInterfaces
        from velmora.base import Brandolt

        self.monkeypatch = pytest.MonkeyPatch()
        HostInterfaces().install(self.monkeypatch)
        self.monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd",
                                 FakeMain(RecordingLogger(0)))

    def group(self):
        import pytest

        from conformance.conftest import Env
        from velmora.base import Brandolt
        from velmora.base import _KorvaneBase as KB

        mp = pytest.MonkeyPatch()
        mp.setattr(KB.IoddBaseDriver, "commonDrivers", Brandolt.CommonDriverManager())
        mp.setattr(KB.IoddBaseDriver, "_masterIps", {})
        return Env(mp)


def child_main(first, table_names, announce):
    """Runs the cases from number ``first`` on; ``announce(payload)``
    writes one line to the parent."""
    tables = _load_tables(table_names)
    environment = _Environment()
    number = 0
    for index, group in enumerate(groups()):
        env = environment.group()
        try:
            opened = _prepared(group.open(env), tables)
            cases, reached = plan_group(group.name, opened, tables, index == 0)
            announce({"group": group.name, "reached": sorted(reached), "cases": len(cases)})
            if number + len(cases) <= first:
                number += len(cases)
                continue
            for at in range(len(cases)):
                if number >= first:
                    if at and damaged(opened) and _reconnected(opened):
                        _prepared(opened, tables)
                    elif at and damaged(opened):
                        # a case closed what the next ones use
                        _end_group(env, group, announce)
                        env = environment.group()
                        try:
                            opened = _prepared(group.open(env), tables)
                        except Exception as e:
                            announce({"broken": group.name, "what": "opened anew: %s: %s" % (
                                type(e).__name__, e)})
                            number += len(cases) - at
                            break
                        planned = plan_group(group.name, opened, tables, index == 0)[0]
                        if len(planned) != len(cases):
                            announce({"broken": group.name, "what": "opened anew with %d cases, "
                                      "not %d" % (len(planned), len(cases))})
                            number += len(cases) - at
                            break
                        cases = planned
                    _no_polling(opened.context.get("master"))
                    announce({"start": number, "case": cases[at].text()})
                    began = time.monotonic()
                    fault = run_case(cases[at], opened)
                    announce({"end": number, "fault": fault,
                              "seconds": round(time.monotonic() - began, 3)})
                number += 1
        finally:
            _end_group(env, group, announce)
    announce({"finished": number})


def _prepared(opened, tables):
    """``opened`` after each table's ``prepare(opened)``, where it has one
    (shorter time-outs of the fakes' links, say)."""
    for table in tables:
        prepare = getattr(table, "prepare", None)
        if prepare is not None:
            prepare(opened)
    return opened


def _reconnected(opened):
    """Connects again a master and a device driver that a case
    disconnected, while their base driver is open: whether the group is
    whole again (else it is opened anew)."""
    master, base, device = (opened.context.get(k) for k in ("master", "base", "device"))
    if master is None or device is None or base is None or not base._active:
        return False
    try:
        if not master.connected():
            master.connect()
        if not device.connected():
            device.connect()
        return not damaged(opened)
    except Exception:
        return False


def _end_group(env, group, announce):
    try:
        env.end()
    except Exception as e:  # a case left the group broken
        announce({"broken": group.name, "what": "%s: %s" % (type(e).__name__, e)})
    finally:
        env.monkeypatch.undo()


# The objects of a group whose state a case observes beside its receiver,
# by their key in the group's context.
OBSERVED = (("master", "master"), ("base", "base driver"), ("device", "device driver"))


def observed(case, opened):
    """The objects whose state ``case`` compares before and after its call,
    each once, by label: its receiver (by its class's name) and the group's
    master, base driver and device driver (a refused call changes none of
    them, whichever it was made on)."""
    found, seen = {}, set()
    for key, label in OBSERVED:
        obj = opened.context.get(key)
        if obj is not None and id(obj) not in seen:
            seen.add(id(obj))
            found[label] = obj
    if case.receiver is not None and id(case.receiver) not in seen:
        found[type(case.receiver).__name__] = case.receiver
    return found


def states(objects):
    return {label: state_of(obj) for label, obj in objects.items()}


# The text of the package's error for a lock not obtained within its bound.
LOCK_TIME_OUT = re.compile(r"time-out waiting for the lock")


def waited_for_own_lock(case, error):
    """The fault of a call that ended in a lock's time-out, or None: in the
    sweep's child no other thread holds a lock of a group for long (its
    polling and refreshes are off), so the call, or its argument's own code
    that it ran (a hostile value's act), waited for a lock its own thread
    held."""
    act = getattr(case.value, "act", None)
    for found in (error, getattr(act, "error", None)):
        if found is not None and LOCK_TIME_OUT.search(_short(found)):
            return "waited for a lock its own thread holds: %s: %s" % (
                type(found).__name__, _short(found))
    return None


def run_case(case, opened):
    try:
        objects = observed(case, opened)
        before = states(objects)
        wire_before = opened.wire()
        error = None
        try:
            result = call(case, opened.context)
        except CannotCall as e:
            return "not called: %s" % e
        except BaseException as e:  # judged below, whatever it is
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                return "raised %s" % type(e).__name__
            error = e
        else:
            tidy(result)
        waited = waited_for_own_lock(case, error)
        if waited:
            return waited
        after = states(objects)
        wire_after = opened.wire()
        return getattr(case.wrong, "judge", judge)(case, error, before, after, wire_before,
                                                    wire_after)
    except Exception:
        return "the sweep failed on it: %s" % traceback.format_exc(limit=-3)


# -- the parent's side -------------------------------------------------------------


class Report:
    """What a sweep found: ``faults`` (case text -> fault), ``troubles``
    (case text -> crash or hang), ``unclassified`` parameters, members
    ``unreached``, the ``groups`` opened and planned, and the ``seconds``
    each case took by the child's clock (case text -> seconds)."""

    def __init__(self):
        self.faults, self.troubles, self.seconds = {}, {}, {}
        self.unclassified, self.unreached = [], []
        self.cases = 0
        self.groups = set()     # the groups opened and planned

    def lines(self):
        out = ["%s: %s" % item for item in sorted(self.troubles.items())]
        out += ["%s: %s" % item for item in sorted(self.faults.items())]
        out += ["cannot classify %s" % p for p in self.unclassified]
        out += ["cannot reach %s" % m for m in self.unreached]
        return out


CHILD = """
import os, sys, tempfile
sys.setrecursionlimit(10000)
# files a call writes (a stream's file named by a text value) go to a
# folder of the child's own
_folder = tempfile.TemporaryDirectory(prefix="sweep-")
os.chdir(_folder.name)
from fakes.sweep import child_main
from fakes.child import announce
child_main(int(sys.argv[1]), sys.argv[2:], announce)
"""


def run(tables=("fakes.wrong_values:WRONG",), limit=CALL_LIMIT, progress=None):
    """The sweep with the value tables named ``module:attribute``, in child
    interpreters (``fakes.child.run_batched``): a ``Report``. ``progress``,
    when given, is called with each payload a child announces."""
    from fakes.child import run_batched

    report = Report()
    report.unclassified = unclassified()
    starts, reached = {}, set()
    for payload in run_batched(CHILD, list(tables), limit):
        if "trouble" in payload:
            payload["case"] = starts[payload["trouble"]]
        if progress is not None:
            progress(payload)
        if "group" in payload:
            reached.update(payload["reached"])
            report.groups.add(payload["group"])
        elif "start" in payload:
            starts[payload["start"]] = payload["case"]
        elif "end" in payload:
            report.cases += 1
            report.seconds[starts[payload["end"]]] = payload.get("seconds")
            if payload["fault"]:
                report.faults[starts[payload["end"]]] = payload["fault"]
        elif "trouble" in payload:
            report.troubles[starts[payload["trouble"]]] = payload["what"]
        elif "broken" in payload:
            report.troubles["[%s] closing the group" % payload["broken"]] = payload["what"]
    swept = [m for m in surface_members()
             if any(WRONG.get(surface.role_of(m, p.name)) for p in _swept_params(m))]
    report.unreached = sorted({m.qualname for m in swept} - reached)
    return report


if __name__ == "__main__":
    def show(payload):
        if "group" in payload or "trouble" in payload or payload.get("fault"):
            print(json.dumps(payload)[:300], file=sys.stderr, flush=True)

    found = run(sys.argv[1:] or ("fakes.wrong_values:WRONG",), progress=show)
    # SWEEP_ONLY (a regular expression searched in "Owner.member") keeps the
    # members it finds; SWEEP_REPORT names the JSON file of the report.
    with open(os.environ.get("SWEEP_REPORT", "/tmp/sweep-report.json"), "w") as f:
        json.dump({"faults": found.faults, "troubles": found.troubles,
                   "unclassified": found.unclassified, "unreached": found.unreached,
                   "seconds": found.seconds}, f)
    print("\n".join(found.lines()))
    print("%d cases, %d faults, %d troubles" % (found.cases, len(found.faults),
                                                len(found.troubles)))
