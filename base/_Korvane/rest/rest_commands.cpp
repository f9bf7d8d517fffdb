// The command sets of REST masters, nested in RestMasterDriver: the generic
// set (RestMasterCommands: any resource of the API read, written or run as
// a service, the gateway's reboot and reset, the master's description tags,
// and the browsing of the API description), the Balluff set with its login
// and the SICK set with its vendor interface under "/api/". A REST IP
// master chooses one by its MAC address.
//
// An API address is a path relative to a prefix chosen by port, master
// number, device and base (_getAdr); a port given without a master number
// is a port of master 1.
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

// Methods reach one another by Python attribute lookup on self, not by direct C++ calls, so a
// method redefined in a derived set takes effect here too. A write, for instance, goes from
// configNames to setValue, which has _getAdr build the path and then hands the body to request.
VB_CLASS(RestMasterCommands, "RestMasterDriver.RestMasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(REST API master commands)");

VB_ATTR(RestMasterCommands, _annots,
        vb::tuple_of({nb::str("allOf"), nb::str("oneOf"), nb::str("anyOf")}));

// Adds only the login; reads, writes and services are inherited and profit from the authorisation
// that login stores on the master.
VB_CLASS(BalluffRestMasterCommands, "RestMasterDriver.BalluffRestMasterCommands",
         "RestMasterCommands", R"(Balluff specific REST API master commands)");

// Wraps the generic getValue and setValue for an interface whose answers carry a "header" with a
// status and a "data" member. getDataValue and setDataValue check that status, and the port owner
// methods and findMe are built on them.
VB_CLASS(SickRestMasterCommands, "RestMasterDriver.SickRestMasterCommands", "RestMasterCommands",
         R"(Sick specific REST API master commands)");

// Maps the owner's number, as the master sends it, to its name. getPortOwner looks up by number;
// setPortOwner searches the names for the number, so the names must stay distinct when compared in
// lower case.
nb::object port_owners() {
    nb::dict m;
    vb::dict_set(m, nb::int_(0), nb::str("Fieldbus"));
    vb::dict_set(m, nb::int_(1), nb::str("REST"));
    vb::dict_set(m, nb::int_(2), nb::str("Logic Editor"));
    return m;
}

VB_ATTR(SickRestMasterCommands, _portOwners, port_owners());

nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("_master")); }

// The port of a request (PortOrText): None (the master or the gateway), a
// text (a path segment as it is) or a port of the master (IndexError naming
// one it does not have).
void command_port(nb::handle self, const vb::Converted &port) {
    // The methods call this first, so a port the master does not have raises before a path is
    // built or a request is sent.
    korvane::rest::check_port(master_of(self), port, true);
}

// A port of the master, or None for every port, checked against the master
// in the body.
using common::PortOrNone;

using Adr = common::Text<"adr">;
using Base = common::TextOrNone<"base">;

// The statistics record of a request for port (None: the master's).
nb::object stat_for(nb::handle self, nb::handle port) {
    // Port None is counted under -1, the same record that __init__ keeps as _stat.
    return stat_of(master_of(self), port.is_none() ? nb::object(nb::int_(-1)) : nb::borrow(port));
}

nb::object req_mode(PyObject *name) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("HttpBaseDriver")), VB_STR("ReqMode")), name);
}

// A body that is no body: None or an empty text.
bool no_body(nb::handle data) {
    // Only None and "" count as no body. Values such as 0, False or an empty dictionary are real
    // bodies and get sent, which is why this is not a plain truth test.
    return data.is_none() || (PyUnicode_Check(data.ptr()) && PyUnicode_GetLength(data.ptr()) == 0);
}

// ---------------------------------------------------------------------------
// The generic set.
// ---------------------------------------------------------------------------
VB_METHOD(RestMasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master; requests of its own count in the master's statistics (port -1). TypeError for a master that is no master driver.)") {
    // The base initialiser is fetched from its class and called with self given explicitly, as an
    // unbound Python method.
    vb::call_method(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("IpMasterCommands")),
                    VB_STR("__init__"), self, master);
    // Kept for requests that belong to no port; login passes it on directly.
    vb::setattr(self, VB_STR("_stat"), stat_of(master, nb::int_(-1)));
    return nb::none();
}

VB_METHOD(RestMasterCommands, configNames, "self, names=None, **kwargs",
          (self, (common::Options<"names">) names,
           (vb::AsGiven<"the tags to write, merged into names">) kwargs),
R"(Configure master description tags.)") {
    // With neither names nor keywords the call is a read. An empty names dictionary counts as
    // none, so it never leads to a write of no tags.
    if (!vb::truthy(kwargs) && !vb::truthy(names)) {
        // With a master number and no port, _getAdr puts the address below master 1, the same
        // resource that the write further down uses.
        nb::object ident = vb::call_method(self, VB_STR("getValue"), nb::str("identification"),
                                           vb::kw<"masterNumber">(nb::int_(1)));
        nb::dict tags;
        // Only these three tags are returned, and one that the master does not report is left out
        // instead of being given as None.
        for (const char *tag : {"applicationSpecificTag", "locationTag", "functionTag"})
            if (vb::contains(ident, nb::str(tag))) vb::dict_set(tags, tag, member(ident, tag));
        return tags;
    }
    nb::object tags = nb::borrow(kwargs);
    if (!names.is_none()) {
        // Keywords win over entries of the same name in names. The update works on the dictionary
        // passed in, so the caller sees the merged tags in it afterwards.
        vb::call_method(names, VB_STR("update"), kwargs);
        tags = nb::borrow(names);
    }
    return vb::call_method(self, VB_STR("setValue"), nb::str("identification"), tags,
                           vb::kw<"masterNumber">(nb::int_(1)));
}

VB_METHOD(RestMasterCommands, getValue, "self, adr, port=None, masterNumber=None, device=False, base=None",
          (self, (Adr) adr, (PortOrText) port, (MasterNumber) masterNumber,
           (DeviceChoice) device, (Base) base),
R"(Get parameter value)") {
    command_port(self, port);
    // The path comes from _getAdr, while the port also picks the statistics record; the two uses
    // are independent of each other.
    nb::object path = vb::call_method(self, VB_STR("_getAdr"), port, masterNumber, device, adr,
                                      base);
    return request(master_of(self), path, stat_for(self, port));
}

VB_METHOD(RestMasterCommands, setValue,
          "self, adr, value, port=None, masterNumber=None, device=False, base=None",
          (self, (Adr) adr, (vb::AsGiven<"the value written, as the request's JSON body">) value,
           (PortOrText) port, (MasterNumber) masterNumber, (DeviceChoice) device, (Base) base),
R"(Set parameter value)") {
    command_port(self, port);
    // Refused before the path is built, because getValue makes the same request without a body: an
    // empty value must not pass for a write. A value of 0 or False goes through.
    if (no_body(value))
        vb::fail(PyExc_ValueError, "setValue of %R: no value to write", adr.ptr());
    nb::object path = vb::call_method(self, VB_STR("_getAdr"), port, masterNumber, device, adr,
                                      base);
    return request(master_of(self), path, stat_for(self, port), value);
}

VB_METHOD(RestMasterCommands, execService, "self, adr, data=None, port=None, base=None",
          (self, (Adr) adr, (vb::AsGiven<"the service's input, the request's JSON body">) data,
           (PortOrText) port, (Base) base),
R"(Run the service adr, whose last element is the request mode: "post" (data the body, or none) or "delete" (no body). With a dictionary as data, the "data" member of the answer; else None. port only chooses the statistics record.

ValueError for another mode, or for a "delete" given data; nothing is sent then.)") {
    command_port(self, port);
    // Splits at the last "/" only: "gateway/reboot/post" gives the service "gateway/reboot" and
    // the mode "post". An address without a "/", such as "post", is all mode and leaves the
    // service empty.
    nb::object cut = vb::call_method(adr, VB_STR("rsplit"), nb::str("/"), nb::int_(1));
    nb::object mode = vb::item(cut, vb::len(cut) - 1);
    nb::object service = vb::len(cut) > 1 ? vb::item(cut, 0) : nb::object(nb::str(""));
    PyObject *req = nullptr;
    // The mode is compared exactly, so "POST" in capitals ends in the ValueError below.
    if (vb::equal(mode, nb::str("post"))) {
        req = VB_STR("REQ_POST");
    } else if (vb::equal(mode, nb::str("delete"))) {
        // A body would make the request a POST.
        if (!no_body(data))
            vb::fail(PyExc_ValueError, "Service %R: a delete request carries no data", adr.ptr());
        req = VB_STR("REQ_DELETE");
    } else {
        vb::fail(PyExc_ValueError, "Invalid request mode: %S. Valid are: post, delete", mode.ptr());
    }
    nb::object stat = stat_for(self, port);
    // Port, master number and device are passed as None, so the prefix depends on base alone. With
    // the default base, "gateway/reboot" becomes "/iolink/v1/gateway/reboot".
    nb::object path = vb::call_method(self, VB_STR("_getAdr"), nb::none(), nb::none(), nb::none(),
                                      service, base);
    // The mode is passed explicitly, so a service without data still goes out as the POST or
    // DELETE that was asked for.
    nb::object answer = request(master_of(self), path, stat, data, vb::kw<"req">(req_mode(req)));
    // The answer is only handed back for dictionary input; a list or text as data gives None even
    // if the master answered something. An answer without "data" gives None as well, since get is
    // used for the lookup.
    if (!PyDict_Check(data.ptr())) return nb::none();
    if (!PyDict_Check(answer.ptr())) return nb::none();
    return vb::call_method(answer, VB_STR("get"), nb::str("data"));
}

VB_METHOD(RestMasterCommands, reboot, "self", (self),
          R"(Reboot the Gateway including all Masters)") {
    // The trailing "post" is the mode that execService cuts off, not part of the path. No data is
    // given, so the result is None.
    return vb::call_method(self, VB_STR("execService"), nb::str("gateway/reboot/post"));
}

VB_METHOD(RestMasterCommands, reset, "self", (self), R"(Reset the Gateway including all Masters)") {
    return vb::call_method(self, VB_STR("execService"), nb::str("gateway/reset/post"));
}

VB_METHOD(RestMasterCommands, _chkDlTree, "self", (self),
R"(Nothing to load: the generic set browses the description file.)") {
    (void)self;
    // Exists so that callers can call it on whichever set is in use; the SICK set overrides it
    // with a real load.
    return nb::none();
}

VB_STATIC(RestMasterCommands, _isAdrSpec, "adr", ((Adr) adr),
R"((address, mode): a last element "get", "set", "post" or "delete" split off an address longer than 4 characters ("set" as the mode "post"); else (adr, None).)") {
    return adr_spec(adr);
}

VB_STATIC(RestMasterCommands, _getAdr, "port, masterNumber, device, adr=None, base=None",
          ((PortOrText) port, (MasterNumber) masterNumber, (DeviceChoice) device,
           (common::TextOrNone<"adr">) adr, (Base) base),
R"(The path of the API address adr: below the device alias device (a text), below the device (device true) or the port at port of master masterNumber (master 1 when None), below master masterNumber, or below the base (base None: "/iolink/v1/"). A leading "/" of adr is dropped.)") {
    nb::object prefix;
    // The order of these tests is the precedence. A text device wins over port and master number,
    // a port wins over a bare master number, and the base alone is the last resort.
    if (PyUnicode_Check(device.ptr())) {
        prefix = dev_adr(device, base);
    } else if (!port.is_none()) {
        // Port 3 without a master number and with device true gives dev_adr((1, 3), base); with
        // device false it gives port_adr(3, 1, base).
        nb::object master = masterNumber.is_none() ? nb::object(nb::int_(1)) : nb::borrow(masterNumber);
        prefix = vb::truthy(device) ? dev_adr(vb::tuple_of({master, nb::borrow(port)}), base)
                                    : port_adr(port, master, base);
    } else if (!masterNumber.is_none()) {
        // Without a port, a device value of true has no effect and the address stays below the
        // master.
        prefix = master_adr(masterNumber, base);
    } else {
        prefix = base_adr(base);
    }
    nb::object rest = adr.is_none() ? nb::object(nb::str("")) : nb::borrow(adr);
    // The default prefix "/iolink/v1/" already ends in "/", so "/gateway" would otherwise give
    // "/iolink/v1//gateway". Just one slash is dropped.
    if (vb::truthy(vb::call_method(rest, VB_STR("startswith"), nb::str("/"))))
        rest = vb::getitem(rest, vb::checked(PySlice_New(nb::int_(1).ptr(), nullptr, nullptr)));
    return vb::add(prefix, rest);
}

// ---------------------------------------------------------------------------
// Balluff.
// ---------------------------------------------------------------------------
VB_METHOD(BalluffRestMasterCommands, login, "self, password, username='admin'",
          (self, (common::Text<"password">) password, (common::Text<"username">) username),
R"(Log in at the master (needed for system changes): the session the master answers ("JSESSIONID") authorises the master's POST and DELETE requests from then on; an answer without one clears the authorisation. TypeError for a password or username that is no text; nothing is sent then.)") {
    nb::dict body;
    vb::dict_set(body, "username", username);
    vb::dict_set(body, "password", password);
    nb::object master = master_of(self);
    // The path is given in full instead of through _getAdr, as it does not lie below the default
    // base.
    nb::object answer = request(master, nb::str("/api/balluff/v1/users/login"),
                                vb::getattr(self, VB_STR("_stat")), body);
    // Starts as None so that an answer without a session, or one that is no dictionary, overwrites
    // an earlier authorisation.
    nb::object auth = nb::none();
    if (PyDict_Check(answer.ptr()) && vb::contains(answer, nb::str("JSESSIONID")))
        auth = vb::add(nb::str("Bearer "), vb::str(member(answer, "JSESSIONID")));
    // Stored on the master, not on this command set, because the master's requests use it. If the
    // request above raises, this is not reached and the former value stays.
    vb::setattr(master, VB_STR("_auth"), auth);
    return nb::none();
}

// ---------------------------------------------------------------------------
// SICK.
// ---------------------------------------------------------------------------
nb::object owner_key(nb::handle port) {
    // Ports count from 0 here but from 1 in the key: port 0 gives "PortOwner1_Fieldbus".
    return vb::percent(nb::str("PortOwner%s_Fieldbus"),
                       vb::items(vb::add(port, nb::int_(1))));
}

// One result per port 0 .. numPorts - 1 for port None, else one (a port the
// master has: IndexError for one outside, before anything is sent). A master
// that is not connected refuses by its state, one never connected (no ports
// known yet) too, instead of answering for no port.
template <typename One>
nb::object per_port(nb::handle self, const vb::Converted &port, One &&one) {
    // Checked ahead of the gate, so a wrong port gives its IndexError whatever the connection
    // state.
    if (!port.is_none()) (void)common::master_port(master_of(self), port);
    // The gate is a named local and so lives until the function returns, across the requests for
    // all ports. Without it, a master with no known ports would yield an empty list that looks
    // like success.
    const common::Gate gate(master_of(self));
    if (!port.is_none()) return one(port);
    nb::list all;
    long n = int_value(vb::getattr(master_of(self), VB_STR("numPorts")));
    // An exception for one port ends the loop and the results so far are lost; with setPortOwner
    // the ports before it have already been written.
    for (long p = 0; p < n; ++p) all.append(one(nb::int_(p)));
    return all;
}

VB_METHOD(SickRestMasterCommands, findMe, "self, start=True", (self, (common::Flag<"start">) start),
R"(Start (start true) or stop the blinking of the master's locating LED.)") {
    // setDataValue adds the outer level, so the body sent is {"data": {"Start": start}}.
    nb::dict value;
    vb::dict_set(value, "Start", start);
    vb::call_method(self, VB_STR("setDataValue"), nb::str("crown/ac/FindMe"), value,
                    vb::kw<"base">(nb::str("api")));
    return nb::none();
}

VB_METHOD(SickRestMasterCommands, getPortOwner, "self, port=None",
          (self, (PortOrNone) port),
R"(Get port owner)") {
    nb::object owners = vb::getattr(self, VB_STR("_portOwners"));
    return per_port(self, port, [&](nb::handle p) {
        // The key serves twice: as the address to read and as the name of the member that holds
        // the number in the answer's data.
        nb::object key = owner_key(p);
        nb::object data = vb::call_method(self, VB_STR("getDataValue"), key,
                                          vb::kw<"base">(nb::str("api")));
        // A number of 1 gives "REST". A number missing from _portOwners raises KeyError instead of
        // being returned raw.
        return vb::getitem(owners, vb::getitem(data, key));
    });
}

VB_METHOD(SickRestMasterCommands, setPortOwner, "self, owner, port=None",
          (self, (vb::AsGiven<"an owner's name, compared in its text form">) owner,
           (PortOrNone) port),
R"(Set port owner)") {
    // Stays an invalid handle until a name matches. The test below must be for validity, not
    // truth, because 0 is the number of "Fieldbus".
    nb::object number;
    // Upper and lower case do not matter: "rest" finds "REST". The number itself is not accepted,
    // as 1 becomes the text "1", which matches no name.
    nb::object wanted = vb::call_method(vb::str(owner), VB_STR("lower"));
    vb::for_each(vb::call_method(vb::getattr(self, VB_STR("_portOwners")), VB_STR("items")),
                 [&](nb::handle item) {
                     if (!vb::equal(vb::call_method(vb::item(item, 1), VB_STR("lower")), wanted))
                         return true;
                     number = vb::item(item, 0);
                     return false;
                 });
    // Raised before per_port runs, so an unknown owner is reported without touching the master.
    if (!number.is_valid()) vb::fail(PyExc_ValueError, "Invalid port owner value");
    return per_port(self, port, [&](nb::handle p) {
        nb::object key = owner_key(p);
        nb::dict value;
        // For port 0 and owner "REST" the body becomes {"data": {"PortOwner1_Fieldbus": 1}}, the
        // outer level again coming from setDataValue.
        vb::setitem(value, key, number);
        return vb::call_method(self, VB_STR("setDataValue"), key, value,
                               vb::kw<"base">(nb::str("api")));
    });
}

VB_METHOD(SickRestMasterCommands, getDataValue,
          "self, adr, port=None, masterNumber=None, device=False, base=None",
          (self, (Adr) adr, (PortOrText) port, (MasterNumber) masterNumber, (DeviceChoice) device,
           (Base) base),
R"(The "data" of the answer to getValue; DriverException when its header's status is not 0.)") {
    nb::object answer =
        vb::call_method(self, VB_STR("getValue"), adr, port, masterNumber, device, base);
    // The status is checked before "data" is read, so a refusal surfaces with the master's own
    // message and not as a problem with the data.
    vb::call_method(self, VB_STR("_checkRet"), answer);
    return member(answer, "data");
}

VB_METHOD(SickRestMasterCommands, _checkRet, "self, ret",
          (self, (vb::AsGiven<"the decoded answer, its header read">) ret),
R"(DriverException when the header of the answer ret has a status other than 0; its text is the header's message followed by (status N), N the status.)") {
    (void)self;
    // With the message "Busy" and the status 5, the exception's text is "Busy (status 5)".
    nb::object header = member(ret, "header");
    nb::object status = member(header, "status");
    if (!vb::equal(status, nb::int_(0)))
        vb::raise("DriverException", vb::percent(nb::str("%s (status %s)"),
                                                 vb::items(member(header, "message"), status)));
    return nb::none();
}

VB_METHOD(SickRestMasterCommands, setDataValue,
          "self, adr, value, port=None, masterNumber=None, device=False, base=None",
          (self, (Adr) adr, (vb::AsGiven<"the data written, under \"data\" of the body">) value,
           (PortOrText) port, (MasterNumber) masterNumber, (DeviceChoice) device, (Base) base),
R"(setValue of {"data": value}; DriverException when the answer's header status is not 0. The answer.)") {
    nb::dict body;
    // The value is always wrapped, so setValue never sees an empty body: even None is sent, as
    // {"data": None}.
    vb::dict_set(body, "data", value);
    nb::object answer =
        vb::call_method(self, VB_STR("setValue"), adr, body, port, masterNumber, device, base);
    vb::call_method(self, VB_STR("_checkRet"), answer);
    return answer;
}

VB_METHOD(SickRestMasterCommands, _chkDlTree, "self", (self),
R"(Load the master's own API description ("openapi") once into the master's _tree; 0 there when the master refuses it (RequestException), so the description file is browsed and the master not asked again.)") {
    nb::object master = master_of(self);
    // None means not asked yet. Both a loaded tree and the 0 of a refusal differ from None, so
    // either one ends the call here.
    if (!vb::getattr(master, VB_STR("_tree")).is_none()) return nb::none();
    nb::object tree;
    if (vb::Caught e = vb::attempt([&] {
        tree = vb::call_method(self, VB_STR("getValue"), nb::str("openapi"));
    })) {
        // Other exceptions pass on and leave _tree at None, so the next call asks the master
        // again.
        if (!vb::matches(e, "RequestException")) e.rethrow();
        tree = nb::int_(0);
    }
    vb::setattr(master, VB_STR("_tree"), tree);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
