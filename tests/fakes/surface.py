"""The public surface of the four modules as the API reference walks it
(``tools/apiref``: public module functions, public classes with their
nested classes, and the members each class defines itself), and the role
of each parameter, so that a sweep can choose the values a parameter must
refuse without a row per operation.

- ``members()``: every public callable, a ``Member`` each (module function,
  constructor, method, static or class method, property setter).
- ``declared(member, name)``: the converter a parameter declares
  (``Declared``: its kind, what it takes, its role from ``KINDS``), None
  for a parameter that declares none.
- ``role_of(member, name)``: the role of a parameter: its declared
  converter's (``KINDS``) first, else by its name (``ROLES``); None for a
  parameter neither table knows (the sweep reports it).
- ``given_role(member, name)``: the role of the values a call gives it
  (valid ones, hostile ones): the same, but by its name where the
  converter takes any object as given.
- ``documented_errors(member, name)``: what the member's text says a wrong
  value of an undeclared parameter raises, as (error class name, kinds),
  for the clauses of its text that name the parameter.

The parameters are read with ``inspect.signature``, the converters from
the function's ``__converters__`` (parameter name -> what it takes).
"""

import enum
import importlib
import importlib.machinery
import importlib.util
import inspect
import pathlib
import re

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"


def _apiref():
    """tools/apiref, the script that writes the API reference, as a module:
    its list of modules and its rule of what is public."""
    loader = importlib.machinery.SourceFileLoader("apiref", str(TOOLS / "apiref"))
    spec = importlib.util.spec_from_loader("apiref", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


APIREF = _apiref()
MODULES = APIREF.MODULES
TOOLKIT_TYPES = APIREF.TOOLKIT_TYPES
public = APIREF.public


class Member:
    """One public callable.

    - ``owner``: the class that defines it (None for a module function);
      ``name``: its name; ``qualname``: ``Owner.name`` (``module.name``
      for a function);
    - ``kind``: "function", "init" (the class called), "method", "static",
      "class" (a class method, called on the owner) or "setter" (a
      property set);
    - ``func``: the function whose signature and text it has;
    - ``params``: its parameters after self or cls (``inspect.Parameter``)."""

    def __init__(self, module, owner, name, kind, func, params):
        self.module, self.owner, self.name, self.kind = module, owner, name, kind
        self.func, self.params = func, params
        self.qualname = "%s.%s" % (owner.__qualname__ if owner else module, name)
        self.doc = inspect.cleandoc(func.__doc__) if isinstance(func.__doc__, str) else ""

    def __repr__(self):
        return self.qualname


def _parameters(func, drop_first):
    params = list(inspect.signature(func).parameters.values())
    return params[1:] if drop_first and params else params


def _member(module, cls, name, value):
    if isinstance(value, staticmethod):
        return Member(module, cls, name, "static", value.__func__,
                      _parameters(value.__func__, False))
    if isinstance(value, classmethod):
        return Member(module, cls, name, "class", value.__func__,
                      _parameters(value.__func__, True))
    if isinstance(value, property):
        if value.fset is None:
            return None
        return Member(module, cls, name, "setter", value,
                      [inspect.Parameter(name, inspect.Parameter.POSITIONAL_ONLY)])
    if callable(value) and not inspect.isclass(value):
        kind = "init" if name == "__init__" else "method"
        return Member(module, cls, name, kind, value, _parameters(value, True))
    return None


def classes(module, private=False, skip=()):
    """The public classes of ``module`` (a module object) in the reference's
    order: each class, then its nested public classes; with ``private`` the
    classes whose names start with "_" too; none of the names ``skip``."""
    full = module.__name__
    shown = (lambda n: True) if private else public
    todo = [v for n, v in vars(module).items()
            if shown(n) and n not in skip and n not in APIREF.TOOLKIT_TYPES
            and inspect.isclass(v) and v.__module__ == full and v.__qualname__ == n]
    while todo:
        cls = todo.pop(0)
        yield cls
        todo[0:0] = [v for n, v in vars(cls).items()
                     if shown(n) and inspect.isclass(v)
                     and v.__qualname__ == cls.__qualname__ + "." + n]


def _own(value, full):
    """Whether ``value``, found under a private name, is the module's own:
    its function was made by the module (not by Python's class machinery,
    an enumeration's helpers, a base from elsewhere)."""
    func = getattr(value, "__func__", value)
    if isinstance(value, property):
        func = value.fset
    return getattr(func, "__module__", None) == full


def walk(module, private=False, skip=()):
    """Every callable that ``module`` (a module object) defines itself, a
    ``Member`` each: its functions, and the members of its classes (nested
    ones included) that each class defines itself. Public ones only (as the
    API reference lists them), or with ``private`` also those whose names
    start with "_", where the module made them; none of the module's
    functions and classes named in ``skip``. This is the one walk over
    the declarations: the API sweeps and the tests that every parameter
    declares its converter take their members from it."""
    full = module.__name__
    name = full.rsplit(".", 1)[-1]
    found = []
    for n, v in vars(module).items():
        if (callable(v) and not inspect.isclass(v)
                and getattr(v, "__module__", None) == full
                and (public(n) or private) and n not in skip):
            found.append(Member(name, None, n, "function", v, _parameters(v, False)))
    for cls in classes(module, private, skip):
        found += class_members(name, cls, full if private else None)
    return found


def class_members(module, cls, private_of=None):
    """The members that ``cls`` defines itself, a ``Member`` each of module
    ``module`` (its short name): the public ones, and with ``private_of``
    (a module's full name) those whose names start with "_" where that
    module made them; nested classes and an enumeration's members left
    out."""
    found = []
    for n, v in vars(cls).items():
        if inspect.isclass(v) or not (public(n) or (private_of and _own(v, private_of))):
            continue
        if issubclass(cls, enum.Enum) and n in cls.__members__:
            continue
        m = _member(module, cls, n, v)
        if m is not None:
            found.append(m)
    return found


def members():
    """Every public callable of the four modules (``Member``)."""
    found = []
    for name in MODULES:
        found += walk(importlib.import_module("velmora.base." + name))
    return found


# -- roles ------------------------------------------------------------------------

# The role of a parameter by its name, where it declares no converter (or
# takes any object as given and a valid value is still asked of it). A key
# is a regular expression matched
# against the whole of "Owner.member.param" (the owner's qualified name),
# "member.param" or "param", tried in this order; the first key that matches
# in the table's order gives the role. The roles are the keys of the value
# tables (``fakes.wrong_values``); a role without wrong values takes any
# object by design, and the table says why in ``ANY_OBJECT``.
ROLES = [
    # -- module objects: the M-sequence decoder's octet and lengths are
    # integers, a statistics report's getPorts a truth value
    (r"[\w.]+\.parseMseqCapability\.(mSeqCap|pdIn|pdOut)", "code"),
    (r"Statistics\.getStat\.getPorts", "flag"),
    # -- narrower uses of common names, by operation
    (r"(Stat|StatMs|StatSec)\.add\.value", "number"),
    (r"[\w.]+\.(writeDigitalOutput|writeDigitalOutputs)\.value", "flag"),
    (r"[\w.]+\.writeSioOutput\.value", "sio output"),
    (r"[\w.]+\.(setValue|setDataValue|setTreeValue)\.value", "any"),
    (r"[\w.]+\.(parseMseqCapability|convertPdInRaw)\.pdIn", "octets"),
    (r"[\w.]+\.(setReadDigitalInput|setReadSioInput|setReadProcessData)\.(value|pdIn)", "source"),
    (r"Stat\.(min|max)\.\w+", "number"),
    (r"[\w.]+\.eventCheckPeriod\.eventCheckPeriod", "seconds"),
    (r"[\w.]+\.(fromSimple|fromStr|fromValue)\.\w+", "member"),
    (r"[\w.]+\.prepareMultiData\.func", "code"),
    (r"[\w.]+\.discover\w*\.address", "discover address"),
    (r"[\w.]+\.discover\w*\.(macStart|mac)", "text"),
    (r"[\w.]+\.getMasterEventNameEx\.events", "any"),
    (r"[\w.]+\.execWaitEventCommand\.ports", "port list"),
    (r"[\w.]+Commands\.(getTree|helpTree)\.(port|masterNumber)", "flag"),
    (r"[\w.]+\.logEvent\.description", "any"),
    # a simulated device's memory as a test hands it (other drivers do not read it)
    (r"[\w.]+\.(read|getDeviceInfo)\.data", "any"),
    (r"SimData\.__init__\.blockdata", "options"),
    (r"[\w.]+\.triggerEvent\.event", "code"),
    (r"[\w.]+\.readGatewayEvent\.evtTmr", "any"),
    (r"[\w.]+\.readGatewayEvent\.parsePorts", "callback"),
    (r"[\w.]+\.writeAllPDout\.(sout|dout)", "flag"),
    (r"[\w.]+\.dataStorageCommand\.cmd", "member"),
    (r"MasterCommands\.has\.cmd", "text"),
    (r"\w*(Exception|Error|Abstract|Yet)\.__init__\.\w+", "any"),
    (r"(IoddDev|IoddEvent|DeviceStatus|DeviceContent|AccessLocks|IoddMasterBridge)"
     r"\.__init__\.\w+", "record field"),
    (r"Statistics\.\w+\.port|\w*Statistics\.\w+\.port", "port key"),
    (r"ErrorHandler\.\w+\.mode", "member"),
    (r"Logger\.\w+\.(msg|head|methodCall)", "any"),
    # the command sets of the master families: a REST service's body is any
    # JSON value (a text sent as it is); a REST master number is a number or
    # its placeholder text, written into the path
    (r"RestMasterDriver\.\w+Commands\.execService\.data", "any"),
    (r"RestMasterDriver\.\w+Commands\.\w+\.masterNumber", "any"),
    # the base drivers and the transports: a UDP port number, no master's port
    (r"UdpBaseDriver\.(__init__\.udpPort|initUdp\.bindPort)", "ip port"),
    # the framework's helpers of per-port values: data and truth of any value
    (r"IoddMasterDriver\.(extractData\.data|getBoolValue\.val)", "any"),
    # -- ports and what addresses them
    (r"port", "port"),
    (r"ports|pdPorts|portsPd|portsDo|parsePorts", "ports"),
    (r"index|idx", "index"),
    (r"subIdx", "subindex"),
    (r"indexList|identIndexes", "indexes"),
    # -- numbers
    (r"timeout|delay|secs|duration|period|interval|maxDurationSecs|defTimeout", "seconds"),
    (r"sampleTimeMs", "milliseconds"),
    (r"size|collectionSize|histSize|maxNum|maxNumber|maxsize|numPorts|retries|"
     r"defRecvRetries|length|maxLines|addLines|blockSize|decimals|maxPlotRows|"
     r"eventReadLatest", "count"),
    (r"inBytes|outBytes|pdLen", "pd length"),
    (r"vid|did|vendorId|deviceId", "id"),
    (r"code|eventcode|errCode|bid|chksum|cid|timer", "code"),
    (r"logLevel|level", "level"),
    # -- octets and texts
    (r"data|pdOut|dsdata|bytesdata|blockdata|page|page1|arr|dout|sout|val", "octets"),
    (r"address|addr|adr|target|oldAddr|newAddr|url|mac|macStart", "address"),
    (r"message|msg|text|name|prefix|label|suffix|pre|delim|head|description|format|"
     r"strformat|password|pwd|user|username|location|contact|tag|masterName|"
     r"masterProdCode|productName|productCode|fwVersion|serialNumber|vendor|aName|"
     r"drvName|method|filename|element|minVersion|mod|typeFilter|owner|access|masterNumber"
     r"|recordFieldNaming|returnPattern|startPattern|body|fn", "text"),
    # -- choices
    (r"mode|pinCQ|pinDIO|dsCfg|iolVer|inspLevel|evtype|source|drvmode|drvsource|backend|"
     r"masterEventMode|itype|cmd|switch|baudrate|drvType|baseType|command|events|sel",
     "member"),
    # -- containers and call-backs
    (r"options|newoptions|headers|plotFigKwArgs", "options"),
    (r"optionslist|drvs|driverPaths|searchPaths|names|modules|stats|drivers|driverList|"
     r"fieldNames|lines|getPorts", "list"),
    (r"callback|func|function|sendRcvFnc", "callback"),
    (r"coll|globalColl|values|adict|old|new|strip|d|match|info|special|masterInfo|"
     r"devIdent|ret|content|cycleTime|mSeqCap|e|obj|obj1|obj2|error|errInfo|ds0|var|"
     r"args|kwargs|ioc|islist|scale|event", "any"),
    # -- objects of the package or of the front end
    (r"master|baseDrv|drv|simdrv|masterDrv|aDev|driver|evtTmr", "driver"),
    (r"iodd|logger|stat|plot", "object"),
    # -- truth values
    (r"noLock|connect|check|force|simAccessRightsCheck|simWriteValueCheck|activatePorts|"
     r"removeDriverOrigin|finish|lastPort|timedSampling|append|matlabFieldNaming|"
     r"readNamedValues|noneIfException|raiseException|unlist|onlyActive|onlyConnected|"
     r"doPrint|store|device|decode|start|invalid|cqModeOnly|isPdIn|sio|pdValid|init|"
     r"blocking|initiateWakeup|tPowerDown1|tRecover1|tWakeup|transmissionFlags|tMinWait|"
     r"tWaitReturn|tPowerDown2|freq|udpPort|bindPort|portNumbering|diag|base|"
     r"localParameterizationLock|localUserInterfaceLock", "flag"),
]

_COMPILED = [(re.compile(key), role) for key, role in ROLES]


# -- declared converters -------------------------------------------------------------

# The role of a parameter by its declared converter's kind: the text before
# the first ":" of what it says it takes ("octet: subindex, 0 to 255",
# "port or None: port, an integer, one of the master's ports", "as given:
# <reason>" ...), without the suffix " or None" (a converter that also takes
# None: ``Declared.takes_none``). Each kind is one family of wrong values
# and of the errors they end in (``fakes.wrong_values.EXPECTED``), the same
# wherever it is declared. A converter of a kind the table does not know
# gives no role (the sweep reports it, with its text).
KINDS = {
    # taken by declaration: handed on as given (the text after "as given:"
    # says why), a question that answers any value, a truth value; a
    # statistics record, or a false value for none
    "as given": "any",
    "any value": "any",
    "flag": "flag",
    "statistics": "statistics",
    # integers: any integer; one within a field (the package's overflow
    # error outside); within a range its operation refuses with ValueError
    "integer": "integer",
    "field": "field",
    "octet": "octet",
    "integer in range": "integer in range",
    # ports: an integer whose range is the master's; one as int() converts
    # it; an integer or a request path's segment; selections of ports (exact
    # integers, or as int() converts them); keys of a port
    "port": "port",
    "port as int()": "port int",
    "port or segment": "port or segment",
    # one of the receiver's ports, checked by the converter against it; a
    # port or the DIO pin of one; a port or a request path's segment; a
    # selection of its ports
    "master's port": "master port",
    "master's port or pin": "master port or pin",
    "master's port or segment": "master port or segment",
    "master's ports as int()": "master ports",
    "master's ports": "master integer ports",
    "ports": "integer ports",
    "ports as int()": "ports",
    "port numbers": "port numbers",
    "key": "key",
    "keys": "keys",
    "indexes": "indexes",
    # numbers: counts (from 0, or any as int() cuts them), sizes (as int()
    # converts them, numeric text too), durations, finite numbers, any real
    # number
    "count": "count",
    "signed count": "signed count",
    "size": "size",
    "seconds": "seconds",
    "positive seconds": "positive seconds",
    "seconds as float()": "seconds as float",
    "finite number": "finite number",
    "number": "number",
    # choices: an enumeration's member, a fixed setting, one of a few texts
    "member": "member",
    "setting": "fixed setting",
    "choice": "choice",
    # texts and addresses
    "text": "text",
    "path": "text",
    "address": "address",
    "IPv4 address": "ipv4 address",
    "addresses": "discover address",
    "target": "target",
    "master address": "master address",
    # octets and the values a write gives ports
    "octets": "octets",
    "process data out": "process data out",
    "numbers": "numbers",
    "levels": "levels",
    "per port": "per port",
    "body": "body",
    # containers, call-backs and objects
    "call-back": "callback",
    "options": "options",
    "items": "items",
    "index pairs": "index pairs",
    "dictionary": "dictionary",
    "source": "source",
    "names": "names",
    "drivers": "drivers",
    "pair": "pair",
    "driver": "driver",
    "master number": "master number",
}

# The suffix of a kind that also takes None.
OR_NONE = " or None"


def kind_role(kind):
    """The role of a converter's ``kind`` (its text before the first ":"),
    None for a kind ``KINDS`` does not know."""
    if kind.endswith(OR_NONE):
        kind = kind[:-len(OR_NONE)]
    return KINDS.get(kind)




class Declared:
    """A parameter's declared converter, read from what it says it takes:

    - ``text``: the whole text; ``kind``: its part before the first ":";
    - ``what``: the name its refusals give the value ("subindex" for
      subIdx), where the text has one, else None;
    - ``role``: its kind's role (``KINDS``), None for a kind the table
      lacks;
    - ``takes_none``: whether None is a value it takes (a kind "... or
      None", a text naming None among what it takes, a value taken as
      given, a truth value, a statistics record);
    - ``range``: (low, high) where the text gives one ("0 to 65535");
    - ``reason``: for a parameter taken as given, why (its TAKEN reason)."""

    def __init__(self, text):
        self.text = text
        self.kind, _, rest = text.partition(":")
        rest = rest.strip()
        first = rest.split(",")[0].strip()
        self.what = first if re.fullmatch(r"\w+", first) else None
        self.role = kind_role(self.kind)
        self.reason = rest if self.kind == "as given" else None
        self.takes_none = (self.role in ("any", "flag", "object", "statistics")
                           or re.search(r"\bNone\b", text) is not None)
        found = re.search(r"(?<![\w.])(-?\d+) to (\d+)\b", rest)
        self.range = (int(found.group(1)), int(found.group(2))) if found else None

    def __repr__(self):
        return "Declared(%r)" % self.text


def own_members(classes):
    """The public members (constructors included) that the classes define
    themselves, property setters left out (they cannot declare a
    converter)."""
    return [m for m in members() if m.owner in classes and m.kind != "setter"]


def undeclared(member):
    """The names of ``member``'s parameters that declare no converter."""
    return sorted({p.name for p in member.params}
                  - set(getattr(member.func, "__converters__", None) or {}))


def converters(member):
    """What ``member``'s parameters declare (``__converters__``: parameter
    name -> what its converter takes); {} where it declares none. A
    property's setter declares its one value."""
    func = member.func.fset if member.kind == "setter" else member.func
    found = getattr(func, "__converters__", None)
    if not isinstance(found, dict):
        return {}
    if member.kind == "setter":
        return {member.params[0].name: text for text in list(found.values())[-1:]}
    return {name: text for name, text in found.items() if isinstance(text, str)}


def declared(member, name):
    """The ``Declared`` converter of parameter ``name`` of ``member``, None
    where it declares none."""
    text = converters(member).get(name)
    return None if text is None else Declared(text)


def name_role(member, name):
    """The role of parameter ``name`` by its name (``ROLES``), None where
    the table does not know it."""
    owner = member.owner.__qualname__ if member.owner else member.module
    keys = ("%s.%s.%s" % (owner, member.name, name), "%s.%s" % (member.name, name), name)
    for pattern, role in _COMPILED:
        if any(pattern.fullmatch(key) for key in keys):
            return role
    return None


def role_of(member, name):
    """The role of parameter ``name`` of ``member``: its declared
    converter's, else by its name; None where neither is known."""
    made = declared(member, name)
    return made.role if made is not None else name_role(member, name)


def given_role(member, name):
    """The role of the values a call gives parameter ``name``: its
    converter's, or by its name where the converter takes any object as
    given (a driver, a record: the valid value is still one of those) or
    where it declares none."""
    made = declared(member, name)
    if made is None or made.kind == "as given":
        return name_role(member, name) or (made and made.role)
    return made.role


# -- what a member's text says of a wrong argument ---------------------------------

# The errors a text may name for a wrong argument.
ERROR_NAMES = ("TypeError", "ValueError", "IndexError", "OverflowError", "DriverException",
               "NotSupportedError", "IOLinkException", "QuenlixException")

# The words of a text naming a kind of wrong value (the kinds of the value
# tables).
KIND_WORDS = {
    "no integer": (r"no integer", r"not an integer", r"that is none", r"of the wrong kind",
                   r"no number", r"neither an integer"),
    "no number": (r"no number", r"not a number", r"that is none", r"of the wrong kind"),
    "text": (r"\(text", r"text, None", r"no number", r"not a number", r"that is none",
             r"of the wrong kind"),
    "negative": (r"negative",),
    "beyond": (r"beyond", r"out of range", r"outside", r"does not have", r"lacks",
               r"not below"),
    "not finite": (r"not finite", r"finite"),
    "not callable": (r"cannot be called", r"not a callable", r"no callable", r"not callable"),
    "no member": (r"no member", r"not a member", r"no data-storage configuration",
                  r"another mode", r"unknown"),
    "too large": (r"does not fit", r"too long", r"more than"),
}

# The names under which a text speaks of a parameter, beside its own name.
ALIASES = {
    "subIdx": ("subindex", "subindexes"),
    "ports": ("port",),
    "pdPorts": ("port",),
    "portsPd": ("port",),
    "portsDo": ("port",),
    "idx": ("index",),
    "sampleTimeMs": ("sample time",),
    "pdOut": ("process data",),
    "inBytes": ("process-data lengths", "length"),
    "outBytes": ("process-data lengths", "length"),
    "evtype": ("type",),
    "source": ("source",),
    "eventcode": ("eventcode", "event code"),
    "code": ("event code",),
    "secs": ("secs",),
    "numPorts": ("number of ports", "ports are asked for"),
    "collectionSize": ("size",),
    "vid": ("vendor ID",),
    "did": ("device ID",),
    "dsCfg": ("dsCfg", "data-storage configuration"),
    "pinCQ": ("mode",),
}


def spoken_names(name, what=None):
    """The words by which texts and messages name parameter ``name`` (and
    ``what``, the name its declared converter gives it)."""
    words = [name] + list(ALIASES.get(name, ())) + ([what] if what else [])
    spaced = re.sub(r"(?<=[a-z])(?=[A-Z])", " ", name).lower()
    if spaced != name.lower():
        words.append(spaced)
    return words


def _mentions(clause, words):
    return any(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(w), clause, re.IGNORECASE)
               for w in words)


def documented_errors(member, name):
    """What ``member``'s text says a wrong value of parameter ``name``
    raises: a list of (error name, kinds) for each clause of the text (its
    sentences cut at "," and ";") that names an error of ERROR_NAMES, the
    parameter and at least one kind of wrong value."""
    found = []
    words = spoken_names(name)
    for sentence in re.split(r"(?<=[.;])\s+|;\s*|\n\n", member.doc):
        # the clauses of a list of refusals: "IndexError for a port ...,
        # TypeError for a port that is no integer"
        for clause in re.split(r",\s+(?=(?:%s)\b)" % "|".join(ERROR_NAMES), sentence):
            errors = [e for e in ERROR_NAMES if re.search(r"\b%s\b" % e, clause)]
            if len(errors) != 1 or not _mentions(clause, words):
                continue
            kinds = [k for k, pats in KIND_WORDS.items()
                     if any(re.search(p, clause, re.IGNORECASE) for p in pats)]
            if kinds:
                found.append((errors[0], kinds))
    return found
