// IfmMasterDriver.IfmMasterCommands: the command set of ifm masters (the
// master's `commands`). Administration (IoT and fieldbus setup, access
// rights, reboot, factory reset, description tags, status, port power
// control, timer subscriptions) and browsing of the master's data-point
// tree (listing, help, values, services), each a thin composition of the
// master's telegram methods and the tree services.
#include "ifm/ifm_master.hpp"

#include <string>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Turns calls on a master's command object into telegrams for the master's data-point tree. A
// public command builds a common::Gate on the master first, then fixes the address, looks names up
// through the tree services where it needs a listing, and leaves the exchange to the master's own
// telegram methods. Master-wide commands count in the record the constructor stores as _stat,
// while the tree value commands let Target choose both address and record from the port. The IoT
// and fieldbus getters are calls of getTreeValue with a fixed address. getTree and helpTree share
// _rawGetTree, which takes no gate and relies on its callers for it.
VB_CLASS(IfmMasterCommands, "IfmMasterDriver.IfmMasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(ifm master commands.)");

nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("_master")); }
nb::object stat_of(nb::handle self) { return vb::getattr(self, VB_STR("_stat")); }
nb::object comm() { return vb::global(VB_STR("IfmCommDriver")); }
nb::object ifm_master() { return vb::global(VB_STR("IfmMasterDriver")); }
// The tree is asked from the master again at each use and not kept here, so a command works on
// whatever _getTree returns at that moment.
nb::object tree_of(nb::handle master) { return vb::call_method(master, VB_STR("_getTree")); }

// "iotsetup" + rest (the class constant read at each call).
nb::object iot_setup(const char *rest) {
    // The suffix brings its own slash: with the constant at "iotsetup", "/security" gives
    // "iotsetup/security", and an empty suffix gives the constant alone.
    return vb::add(vb::getattr(ifm_master(), VB_STR("STR_IOT_SETUP")), nb::str(rest));
}

VB_METHOD(IfmMasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master; its requests are counted in the master's own statistics. TypeError for a master that is no master driver.)") {
    // The base constructor is called by hand on self, as a Python subclass would do, and comes
    // before the attribute this class adds.
    vb::call_method(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("IpMasterCommands")),
                    VB_STR("__init__"), self, master);
    // Index -1 selects the record of the master itself rather than that of a port. Target uses the
    // same index for a command without a port.
    vb::setattr(self, VB_STR("_stat"), vb::call_method(master, VB_STR("_getStat"), nb::int_(-1)));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Administration.
// ---------------------------------------------------------------------------
VB_METHOD(IfmMasterCommands, configNames, "self, names=None, **kwargs",
          (self, (common::Options<"names">) names,
           (vb::AsGiven<"the tags to write by name, each value written as its text form">) kwargs),
R"(Configure master description tags.

Without names and keyword arguments: the tags (tag name -> value). Otherwise names (a dict) and the keyword arguments are written to the "devicetag" data points, a tag given both ways with the keyword argument's value; returns None, or the master's status text when it asks for a restart.)") {
    // The guard lives until the method returns, so it spans the whole series of tag writes and not
    // just one of them.
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    // The test is for truth, not for None: an empty dict without keyword arguments also reads the
    // tags instead of writing nothing.
    if (!vb::truthy(kwargs) && !vb::truthy(names))
        return vb::call_method(comm(), VB_STR("_getTagInfo"),
                               vb::getattr(master, VB_STR("_commAddr")), tree_of(master),
                               vb::getattr(master, VB_STR("_sendRcv")), stat_of(self));
    // The tags are merged in a new dict, so the caller's names stay unchanged. The keyword
    // arguments go in last and win: names {"a": 1} with a=2 leaves a single write of 2 to
    // "/devicetag/a".
    nb::dict tags;
    if (!names.is_none()) vb::call_method(tags, VB_STR("update"), names);
    vb::call_method(tags, VB_STR("update"), kwargs);
    nb::object answer = nb::none();
    // Tags are written one by one. An exception from one write ends the loop, and the tags before
    // it are already on the master.
    vb::for_each(vb::call_method(tags, VB_STR("items")), [&](nb::handle item) {
        nb::object r = vb::call_method(master, VB_STR("_setTlgValue"),
                                       vb::add(nb::str("/devicetag/"), vb::item(item, 0)),
                                       stat_of(self), vb::item(item, 1));
        // Only a truthy answer is kept, so a later write that returns None does not erase an
        // earlier status text. With several such texts the last one is returned.
        if (vb::truthy(r)) answer = r;
    });
    return answer;
}

VB_METHOD(IfmMasterCommands, getStatus, "self", (self),
R"(Get status and diagnostic information

A dict of the values below "processdatamaster" (the names with "_" for "/"). Raises "Not supported" (NotSupportedError naming "Status") on a master type without it.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    // The tree supplies the list of addresses to read, so the values are not fixed here and follow
    // what the master type offers. "Status" is the name an error carries.
    nb::object services =
        vb::call_method(comm(), VB_STR("_getServices"), tree_of(master),
                        nb::str("processdatamaster"), vb::kw<"name">(nb::str("Status")),
                        vb::kw<"stripGetSetData">(nb::handle(Py_True)));
    // All addresses found go to the master in one call, and the common prefix is stripped there so
    // that the keys start below "processdatamaster".
    nb::object values =
        vb::call_method(master, VB_STR("_getTlgMultiTreeValues"), nb::str("Status"), services,
                        stat_of(self), vb::kw<"strip">(nb::str("/processdatamaster")));
    return vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("dictReplace")), values,
                    nb::str("/"), nb::str("_"), nb::str("/"));
}

VB_METHOD(IfmMasterCommands, getIotSetup, "self", (self), R"(Get IoT setup (dict))") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // No port is passed, so the address is taken in the master's tree. getTreeValue builds its own
    // gate while this one is held, so the gate must allow nesting on one thread.
    return vb::call_method(self, VB_STR("getTreeValue"), iot_setup(""));
}

VB_METHOD(IfmMasterCommands, getIotSecurity, "self", (self),
R"(Get IoT security setup (dict)

Raises "Not supported" (NotSupportedError) on a master type without it.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    return vb::call_method(self, VB_STR("getTreeValue"), iot_setup("/security"));
}

VB_METHOD(IfmMasterCommands, getFieldbusSetup, "self", (self),
R"(Get fieldbus setup (dict)

Raises "Not supported" (NotSupportedError) on a master type without it.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    return vb::call_method(self, VB_STR("getTreeValue"), nb::str("fieldbussetup"));
}

VB_METHOD(IfmMasterCommands, getAccessRights, "self", (self), R"(Get access rights)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // The master's read is called directly instead of through getTreeValue, because the first
    // argument is the name for messages: "Access Rights" here, where getTreeValue would pass the
    // bare address.
    return vb::call_method(master_of(self), VB_STR("_getTlgTreeValue"), nb::str("Access Rights"),
                           iot_setup("/accessrights"), stat_of(self));
}

VB_METHOD(IfmMasterCommands, setAccessRights, "self, access='?'",
          (self, (vb::AsGiven<"a value text or code, converted by the master's tree write">) access),
R"(Set access rights

access: the value, as its text or code; "?" prints the allowed values and writes nothing.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // The "?" default gets no special handling here. It travels down as an ordinary value, and the
    // master's tree write recognises it.
    return vb::call_method(master_of(self), VB_STR("_setTlgTreeValue"), nb::str("Access Rights"),
                           iot_setup("/accessrights"), stat_of(self), access);
}

VB_METHOD(IfmMasterCommands, getPortPowerControl, "self, ports=None",
          (self, (common::PortSelection) ports),
R"(Get port power control settings

ports: one port (from 0), a list, or None for all. One dict (data point -> value) a port: the dict alone for a port given, else a list. Raises "Not supported" (NotSupportedError naming "Port Power Control") on a master type without it.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    // The data points below the first port's node stand for every port's.
    nb::object model = vb::add(master_adr(VB_STR("_getPortAdr"), nb::int_(0)),
                               nb::str("powercontrol"));
    // The names are stripped of the first port's node, which leaves relative names that can be put
    // behind the node of another port. The tree is thus searched once, however many ports are
    // asked for.
    nb::object names = vb::call_method(
        comm(), VB_STR("_getServices"), tree_of(master), model,
        vb::kw<"name">(nb::str("Port Power Control")),
        vb::kw<"stripGetSetData">(nb::handle(Py_True)),
        vb::kw<"strip">(vb::add(model, nb::str("/"))));
    nb::list result;
    vb::for_each(common::master_ports(master, static_cast<const vb::Converted &>(ports)),
                 [&](nb::handle port) {
        // The node ends in a slash because it serves twice: as the prefix of each address to read,
        // and as the text to strip so that the keys of the dict are the same for each port.
        nb::object node =
            vb::add(master_adr(VB_STR("_getPortAdr"), port), nb::str("powercontrol/"));
        nb::list adrs;
        vb::for_each(names, [&](nb::handle name) { adrs.append(vb::add(node, name)); });
        result.append(vb::call_method(master, VB_STR("_getTlgMulti"), adrs, stat_of(self),
                                      vb::kw<"strip">(node)));
    });
    // The length of the result decides, not the form of the argument: a list with one port also
    // gives the bare dict. With ports None the answer stays a list, even on a master with a single
    // port.
    if (!ports.is_none() && vb::len(result) == 1) return vb::item(result, 0);
    return result;
}

// The call-back address of a timer subscription command, as the IP
// master's _getSubscriptionCallback takes it: None (this master's own
// listener), a text (a path on it beginning with "/", or a URL), or a
// (host, port[, path]) tuple; converted where it enters: None, an exact
// str, or a new tuple of the host's and the port's text forms (and the
// path, a text), which the URL is made of. TypeError "adr <value> is
// neither a text nor a (host, port[, path]) tuple" for anything else.
struct CallbackAddress : vb::Converted {
    // Conversion happens once, on construction, so the commands below only see one of the three
    // accepted forms.
    CallbackAddress(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        PyObject *a = h.ptr();
        if (h.is_none()) return nb::none();
        if (PyUnicode_Check(a)) return common::text_arg(h, "adr");
        // Only a tuple is taken as a pair or triple; a list falls through to the TypeError. The
        // length is checked here, so the item reads below stay in range.
        if (PyTuple_Check(a) && (PyTuple_GET_SIZE(a) == 2 || PyTuple_GET_SIZE(a) == 3)) {
            // A reference of our own keeps the tuple alive while the text conversions below run,
            // since they may execute Python code.
            nb::object items = nb::borrow(h);
            nb::list out;
            // Host and port are turned into text whatever their type: ("host", 8080) becomes
            // ("host", "8080"). The path gets no such leniency and has to be a text already.
            out.append(vb::str(vb::item(items, 0)));
            out.append(vb::str(vb::item(items, 1)));
            if (PyTuple_GET_SIZE(a) == 3) out.append(common::text_arg(vb::item(items, 2), "adr path"));
            return vb::tuple_from(out);
        }
        vb::fail(PyExc_TypeError, "adr %R is neither a text nor a (host, port[, path]) tuple", a);
    }
    static nb::object describe() {
        return vb::text("target or None: adr, a path or URL on this master's listener, or a "
                        "(host, port[, path]) tuple");
    }
};

using Timer = vb::Field<0x7FFFFFFF, "timer">;
using ClientId = common::Ranged<-2147483648LL, 2147483647LL, "cid">;

// Only a master with a push listener (the IP master) has subscriptions: on
// another one NotSupportedError, once the arguments are converted.
void require_push_listener(nb::handle master) {
    // The master is probed for the method and not for its class, so another master type gains
    // these commands by offering _getSubscriptionCallback.
    if (!vb::hasattr(master, VB_STR("_getSubscriptionCallback")))
        vb::raise("NotSupportedError", nb::str("Timer subscriptions not supported by this master"));
}

VB_METHOD(IfmMasterCommands, getTimerSubscriptionInfo, "self, timer, adr='/', cid=-1",
          (self, (Timer) timer, (CallbackAddress) adr, (ClientId) cid),
R"(Get timer subscription info

timer: the master's timer index; adr: the callback address (adr None: this master's own listener); cid: the client id of the request.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    // This has to precede the call below, so that a master without a listener is refused by a
    // clear error and nothing is sent.
    require_push_listener(master);
    return vb::call_method(master, VB_STR("_getTimerSubscriptionInfo"), timer, adr, stat_of(self),
                           vb::kw<"cid">(cid));
}

VB_METHOD(IfmMasterCommands, unsubscribeTimer, "self, timer, adr='/', cid=-1",
          (self, (Timer) timer, (CallbackAddress) adr, (ClientId) cid),
R"(Unsubscribe timer

timer: the master's timer index; adr: the callback address (adr None: this master's own listener); cid: the client id of the request.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    require_push_listener(master);
    // The answer is dropped, so a caller learns of a failed unsubscription only through an
    // exception.
    vb::call_method(master, VB_STR("_unsubscribeTimer"), timer, adr, stat_of(self),
                    vb::kw<"cid">(cid));
    return nb::none();
}

VB_METHOD(IfmMasterCommands, factoryReset, "self", (self),
R"(Factory reset

The master returns to its factory settings; no confirmation is asked for.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // The service address is sent without looking it up in the tree first. The reply is not
    // evaluated, and a failure shows only as an exception from _getTlg.
    vb::call_method(master_of(self), VB_STR("_getTlg"), nb::str("firmware/factoryreset"),
                    stat_of(self));
    return nb::none();
}

VB_METHOD(IfmMasterCommands, reboot, "self", (self), R"(Reboot master)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // The method returns once the request is done. Nothing here waits for the master to come up
    // again, so a caller who goes on talking to it has to allow for the restart.
    vb::call_method(master_of(self), VB_STR("_getTlg"), nb::str("firmware/reboot"), stat_of(self));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Tree browsing.
// ---------------------------------------------------------------------------
VB_METHOD(IfmMasterCommands, getTree, "self, adr='', port=False",
          (self, (common::Text<"adr">) adr, (common::Flag<"port">) port),
R"(Get ifm parameter/command tree for tree access

The service addresses below adr; with port true those of a port's subtree, relative to the port (the first port stands for all). In the master's tree the first port's addresses stand for every port, with "[x]" for "[1]".)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // The default mode and the missing filter mean that no value types are looked up. Item 0 is
    // the address list; item 1 is None here.
    return vb::item(vb::call_method(self, VB_STR("_rawGetTree"), adr, port), 0);
}

VB_METHOD(IfmMasterCommands, helpTree, "self, adr='', port=False, typeFilter=None, doPrint=True",
          (self, (common::Text<"adr">) adr, (common::Flag<"port">) port,
           (common::TextOrNone<"typeFilter">) typeFilter, (common::Flag<"doPrint">) doPrint),
R"(Help for ifm parameters/commands tree access

adr "" or "?": the addresses below adr (as getTree); "??": each with its value type ("address: type"). typeFilter: only the addresses of that value type (for example "enum"). Printed when doPrint is true, else returned as text.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object text = nb::borrow(adr);
    long marks = 0;
    while (PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
           PyUnicode_ReadChar(text.ptr(), PyUnicode_GET_LENGTH(text.ptr()) - 1) == '?') {
        text = vb::checked(PyUnicode_Substring(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - 1));
        ++marks;
    }
    // No mark counts as one, so "abc" and "abc?" give the same plain listing. Two or more marks
    // pass a mode above 1, which asks for the types.
    nb::object listing = vb::call_method(self, VB_STR("_rawGetTree"), text, port, typeFilter,
                                         nb::int_(marks ? marks : 1));
    nb::object adrs = vb::item(listing, 0), types = vb::item(listing, 1);
    nb::list lines;
    if (types.is_none()) {
        lines = vb::list_of(adrs);
    } else {
        // One index serves both lists, because _rawGetTree appends an address and its type in the
        // same step.
        for (Py_ssize_t i = 0, n = vb::len(adrs); i < n; ++i)
            lines.append(vb::percent(nb::str("%s: %s"),
                                     vb::items(vb::item(adrs, i), vb::item(types, i))));
    }
    nb::object out = vb::call_method(nb::str("\n"), VB_STR("join"), lines);
    if (!doPrint.value) return out;
    // Python's own print is used instead of C++ output, so that the text follows a redirected
    // sys.stdout.
    vb::call(vb::getattr(vb::import("builtins"), VB_STR("print")), out);
    return nb::none();
}

bool starts_with(nb::handle s, nb::handle prefix) {
    // Direction -1 asks for a match at the start. The call has three outcomes: 1, 0, and -1 with a
    // Python exception set, which must be thrown on and not read as a mismatch.
    const Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

VB_METHOD(IfmMasterCommands, _rawGetTree, "self, adr='', port=False, typeFilter=None, mode=0",
          (self, (common::Text<"adr">) adr, (common::Flag<"port">) port,
           (common::TextOrNone<"typeFilter">) typeFilter,
           (common::Ranged<-2147483648LL, 2147483647LL, "mode">) mode),
R"(Internal get tree

(addresses, value types or None): the service addresses below adr as getTree lists them; mode other than 0 and 1 adds the value types; typeFilter keeps the addresses of that type only.)") {
    nb::object master = master_of(self);
    nb::object tree = tree_of(master);
    nb::object portAdr = master_adr(VB_STR("_getPortAdr"), nb::int_(0));
    const bool inPort = port.value;
    // The prefix is put in front for the lookup and stripped from the results again, which makes
    // the addresses relative to the port. For the whole tree it is empty and changes nothing.
    nb::object pre = inPort ? portAdr : nb::object(nb::str(""));
    // The name passed is the address as the caller gave it, without the port prefix, so that a
    // message speaks of what was asked for.
    nb::object services =
        vb::call_method(comm(), VB_STR("_getServices"), tree, vb::add(pre, adr),
                        vb::kw<"name">(adr), vb::kw<"strip">(pre));
    // Cutting three characters removes the first port's number and what follows it. A port address
    // ending in "[1]/" keeps everything up to and including "[", which is common to the addresses
    // of all ports.
    nb::object stem =
        vb::checked(PyUnicode_Substring(portAdr.ptr(), 0, PyUnicode_GET_LENGTH(portAdr.ptr()) - 3));
    const long long m = mode.value;
    // Modes 0 and 1 list plain addresses; any other value, negative ones included, adds the types.
    const bool withTypes = m < 0 || m > 1;
    // An empty typeFilter counts as no filter, just like None.
    const bool filtered = vb::truthy(typeFilter);
    nb::list result;
    // None, as opposed to an empty list, tells helpTree that no types were asked for.
    nb::object types = withTypes ? nb::object(nb::list()) : nb::none();
    vb::for_each(services, [&](nb::handle a) {
        nb::object shown = nb::borrow(a);
        // Relative addresses no longer carry the port's prefix, so folding the ports together
        // applies only to the master's tree.
        if (!inPort && starts_with(a, stem)) {
            // An address with the stem but another number, such as "[2]", belongs to a further
            // port and is left out. The return ends this one step of the loop, not the method.
            if (!starts_with(a, portAdr)) return;
            // Only the shown text gets "[x]". The address itself keeps "[1]", because the type
            // lookup below needs one that exists in the tree.
            shown = vb::call_method(a, VB_STR("replace"), nb::str("[1]"), nb::str("[x]"));
        }
        nb::object type = nb::none();
        // The type costs a tree lookup for each address, so it is fetched only when it is shown or
        // filtered by. The prefix stripped before is put back for it.
        if (filtered || withTypes)
            type = vb::item(vb::call_method(comm(), VB_STR("_getTreeValueInfo"), tree,
                                            vb::add(pre, a),
                                            vb::kw<"raiseException">(nb::handle(Py_False))),
                            1);
        // The filter has to act before both appends, or the address list and the type list would
        // no longer match by index.
        if (filtered && !vb::equal(typeFilter, type)) return;
        result.append(shown);
        if (withTypes) vb::call_method(types, VB_STR("append"), type);
    });
    return vb::tuple_of({result, types});
}

// The address and statistics record of a value command: adr in the
// master's tree (port None), or below the port's address.
struct Target {
    nb::object adr, stat;
    Target(nb::handle master, nb::handle adr_, const vb::Converted &port) {
        // A port the master does not have has no subtree.
        if (!port.is_none()) (void)common::master_port(master, port);
        // Without a port the request counts in the master's record and the address is used as
        // given; with a port both change together, so the two can't be mixed up.
        if (port.is_none()) {
            adr = nb::borrow(adr_);
            stat = vb::call_method(master, VB_STR("_getStat"), nb::int_(-1));
        } else {
            // The address is joined without a separator, so it has to be relative to the port's
            // node and start without a slash of its own.
            adr = vb::add(master_adr(VB_STR("_getPortAdr"), port), adr_);
            stat = vb::call_method(master, VB_STR("_getStat"), port);
        }
    }
};

VB_METHOD(IfmMasterCommands, getTreeValue, "self, adr, port=None",
          (self, (common::Text<"adr">) adr, (common::PortOrNone) port),
R"(Get ifm parameter value(s)

The value of the data point adr (enumeration values as their texts), a dict of values for a structure. port: None for the master's tree, else the port (0-based) whose subtree adr is in.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    Target t(master, adr, port);
    // Both addresses are handed over: the caller's adr as the name for messages, and t.adr as the
    // place to read.
    return vb::call_method(master, VB_STR("_getTlgTreeValue"), adr, t.adr, t.stat);
}

VB_METHOD(IfmMasterCommands, getTreeValueRaw, "self, adr, port=None, check=True",
          (self, (common::Text<"adr">) adr, (common::PortOrNone) port,
           (common::Flag<"check">) check),
R"(Get ifm parameter raw value(s)

As getTreeValue, enumeration values as their codes; check: look adr up in the tree first.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    Target t(master, adr, port);
    // The same read as in getTreeValue, with raw set to keep the codes. The lookup in the tree is
    // left to the master's method by way of check.
    return vb::call_method(master, VB_STR("_getTlgTreeValue"), adr, t.adr, t.stat,
                           vb::kw<"raw">(nb::handle(Py_True)), vb::kw<"check">(check));
}

VB_METHOD(IfmMasterCommands, setTreeValue, "self, adr, value='?', port=None",
          (self, (common::Text<"adr">) adr,
           (vb::AsGiven<"written as its text form; an enumeration text is converted by the master's tree write">) value,
           (common::PortOrNone) port),
R"(Set ifm parameter value(s)

value: the value, an enumeration value as its text or code; "?" prints what the data point takes and writes nothing. port: None for the master's tree, else the port (0-based). Returns None, or the master's status text when it asks for a restart.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    // An invalid port is rejected here, before the value is looked at or anything is written.
    Target t(master, adr, port);
    return vb::call_method(master, VB_STR("_setTlgTreeValue"), adr, t.adr, t.stat, value);
}

VB_METHOD(IfmMasterCommands, execTreeService, "self, adr, data=None, port=None, cid=-1, check=True",
          (self, (common::Text<"adr">) adr, (common::Options<"data">) data,
           (common::PortOrNone) port,
           (vb::AsGiven<"handed to the master's _getTlg, which does not use it">) cid,
           (common::Flag<"check">) check),
R"(Execute ifm service

adr: the service's address (port: None for the master's tree, else the port, 0-based); data: its arguments (a dict) or None; check: look adr up in the tree first (NotSupportedError when missing, nothing sent). The "data" of the master's answer, or None. cid is accepted and not used: every request of the master carries its driver's own client id.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    Target t(master, adr, port);
    // Anything but a dict would go into the request as its text form: no
    // JSON object, and the master drops the request.
    if (!data.is_none() && !PyDict_Check(data.ptr()))
        vb::fail(PyExc_TypeError, "data %R is not a dictionary", data.ptr());
    if (check.value)
        vb::call_method(comm(), VB_STR("_getTreeType"), tree_of(master), t.adr, adr,
                        vb::kw<"raiseException">(nb::handle(Py_False)));
    // data may be None at this point, for a service without arguments. cid is passed on only to
    // keep the call's form.
    nb::object reply =
        vb::call_method(master, VB_STR("_getTlg"), t.adr, t.stat, data, vb::kw<"cid">(cid));
    // A reply that is no dict has no "data" member to take out, so it counts as an answer without
    // data.
    if (!PyDict_Check(reply.ptr())) return nb::none();
    nb::handle d = vb::dict_get(reply, VB_STR("data"));
    // The handle is only borrowed from reply, which is released on return. The value therefore
    // needs a reference of its own.
    return d.is_valid() ? nb::borrow(d) : nb::none();
}

} // namespace VB_UNIT
} // namespace
