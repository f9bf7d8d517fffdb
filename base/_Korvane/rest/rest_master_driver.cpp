// RestMasterDriver: the master driver of IO-Link masters with the IO-Link
// JSON REST API. Every master operation is an HTTP request on a resource
// below "/iolink/v1/". This file holds the class itself: its tables (the
// framework's port modes, I/Q modes and validation-and-backup codes as the
// API's words), the constructor, the static builders of every resource
// address, the request wrappers through which all requests of the master
// leave (with the master's address, send function and authorisation
// value), the port status read and the text form. The port configuration
// is in rest_port_config.cpp, the connection hooks in
// rest_ip_master_driver.cpp.
#include "rest/rest.hpp"
#include "shared/master_text.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_CLASS(RestMasterDriver, "RestMasterDriver", "CommonMasterDriver",
         R"(REST API master communication driver.)");

// Looks up one member of a framework enumeration by name, so the tables below are keyed by the
// enumeration members themselves and not by their numbers or texts.
nb::object mode_of(const char *table, const char *name) {
    return master_enum(vb::intern(table), vb::intern(name));
}

// The values have two shapes: a single word for three of the modes and a tuple of words for
// OPERATE. Code that reads this table has to handle both.
nb::object cq_map() {
    nb::dict m;
    vb::dict_set(m, mode_of("Mode", "INACTIVE"), nb::str("DEACTIVATED"));
    vb::dict_set(m, mode_of("Mode", "SIO_INPUT"), nb::str("DIGITAL_INPUT"));
    vb::dict_set(m, mode_of("Mode", "SIO_OUTPUT"), nb::str("DIGITAL_OUTPUT"));
    // Two words of the API share the one framework mode OPERATE, so going from a word back to a
    // mode means searching inside this tuple.
    vb::dict_set(m, mode_of("Mode", "OPERATE"),
                 vb::tuple_of({nb::str("IOLINK_MANUAL"), nb::str("IOLINK_AUTOSTART")}));
    return m;
}

// The words DIGITAL_INPUT and DIGITAL_OUTPUT also occur in cq_map, but the keys here are DioMode
// members, so the two tables are not interchangeable.
nb::object dio_map() {
    nb::dict m;
    vb::dict_set(m, mode_of("DioMode", "NOT_SUPPORTED"), nb::str("NOT_SUPPORTED"));
    vb::dict_set(m, mode_of("DioMode", "INPUT"), nb::str("DIGITAL_INPUT"));
    vb::dict_set(m, mode_of("DioMode", "OUTPUT"), nb::str("DIGITAL_OUTPUT"));
    return m;
}

nb::object ds_map() {
    nb::dict m;
    // The position of a word is its code: 0 is NO_DEVICE_CHECK, 3 is the word ending in
    // BACKUP_AND_RESTORE and 4 the one ending in V1.1_RESTORE. Reordering the array changes what
    // the codes mean.
    const char *words[] = {"NO_DEVICE_CHECK", "TYPE_COMPATIBLE_DEVICE_V1.0",
                           "TYPE_COMPATIBLE_DEVICE_V1.1",
                           "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
                           "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"};
    // The bound 5 is the length of words and has to change with it: a larger bound reads past the
    // array, a smaller one drops the last codes.
    for (long code = 0; code < 5; ++code) vb::dict_set(m, nb::int_(code), nb::str(words[code]));
    return m;
}

// Defaults of the class's operations name the framework's enumerations.
VB_SCOPE(RestMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

VB_ATTR(RestMasterDriver, _modeCQmap, cq_map());
VB_ATTR(RestMasterDriver, _modeDIOmap, dio_map());
VB_ATTR(RestMasterDriver, _dsmodeMap, ds_map());

VB_METHOD(RestMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (MasterBaseDrv) baseDrv, (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (MasterConnect) connect,
           (MasterNumPorts) numPorts),
R"(The state of a REST master (no address to send to, no authorisation, no API description of its own, output process data valid, no process-data caches yet), then the common master's with numPorts ports.)") {
    // These attributes are set ahead of the common constructor, so they already exist while it
    // runs. Setting them afterwards would overwrite any value assigned to them during that call.
    vb::setattr(self, VB_STR("_commAddr"), nb::none());
    vb::setattr(self, VB_STR("_auth"), nb::none());
    vb::setattr(self, VB_STR("_tree"), nb::none());
    vb::setattr(self, VB_STR("_pdOutValid"), Py_True);
    vb::setattr(self, VB_STR("_cqIqInStates"), nb::none());
    vb::setattr(self, VB_STR("_cqIqOutStates"), nb::none());
    // The base constructor is fetched from its class and given self explicitly. A call through
    // self would find this __init__ again and recurse.
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, numPorts);
    // Python raises TypeError when __init__ returns anything but None.
    return nb::none();
}

// ---------------------------------------------------------------------------
// Request wrappers: the request core with this master's address, send
// function and authorisation value.
// ---------------------------------------------------------------------------
nb::object comm_addr(nb::handle self) { return vb::getattr(self, VB_STR("_commAddr")); }
// The send function is read from the instance at each request, so a replaced _sendRcv takes effect
// with the next one.
nb::object send_fn(nb::handle self) { return vb::getattr(self, VB_STR("_sendRcv")); }
// None after construction, and passed on as None until an authorisation value is set.
nb::object auth_of(nb::handle self) { return vb::getattr(self, VB_STR("_auth")); }

// Like the three wrappers after it, this enters the gate and then calls the function of the same
// name on the communication class, adding the address, send function and authorisation value that
// the caller does not supply.
VB_METHOD(RestMasterDriver, _setTlgValueStr, "self, adr, stat, value, iodd=None, noLock=False",
          (self, (common::Text<"adr">) adr, (common::Stat) stat, (WrittenValue) value,
           (Iodd) iodd, (common::Flag<"noLock">) noLock),
          R"(Set new value)") {
    // The gate needs a name: it then lives until the request has returned, whereas an unnamed
    // temporary would be destroyed at the end of its own statement, before the call.
    const common::Gate gate(self);
    // The arguments are positional, so their order is part of the contract: address and send
    // function come first, and the authorisation value sits between value and iodd.
    return vb::call_method(comm_cls(), VB_STR("_setTlgValueStr"), comm_addr(self), send_fn(self),
                           adr, stat, value, auth_of(self), iodd, noLock);
}

// RestMasterDriver's write reaches this method by name through self, so an override in a subclass
// also applies to parameter writes.
VB_METHOD(RestMasterDriver, _setTlgValue, "self, adr, stat, value, iodd=None, noLock=False",
          (self, (common::Text<"adr">) adr, (common::Stat) stat, (WrittenValue) value,
           (Iodd) iodd, (common::Flag<"noLock">) noLock),
          R"(Set new value)") {
    const common::Gate gate(self);
    return vb::call_method(comm_cls(), VB_STR("_setTlgValue"), comm_addr(self), send_fn(self), adr,
                           stat, value, auth_of(self), iodd, noLock);
}

VB_METHOD(RestMasterDriver, _getTlg,
          "self, adr, stat, data=None, iodd=None, noLock=False, timeout=0, req=None",
          (self, (common::Text<"adr">) adr, (common::Stat) stat, (Body) data, (Iodd) iodd,
           (common::Flag<"noLock">) noLock, (common::Seconds<"timeout">) timeout,
           (RequestMode) req),
          R"(Request data and return result)") {
    const common::Gate gate(self);
    // Only req is passed by keyword; everything up to timeout depends on its position, with the
    // authorisation value right after data.
    return vb::call_method(comm_cls(), VB_STR("_getTlg"), comm_addr(self), send_fn(self), adr, stat,
                           data, auth_of(self), iodd, noLock, timeout, vb::kw<"req">(req));
}

VB_METHOD(RestMasterDriver, _getTlgWithNoneCode,
          "self, adr, stat, noneCode, data=None, iodd=None, noLock=False, timeout=0",
          (self, (common::Text<"adr">) adr, (common::Stat) stat, (NoneCode) noneCode, (Body) data,
           (Iodd) iodd, (common::Flag<"noLock">) noLock, (common::Seconds<"timeout">) timeout),
          R"(Return data or None if code is noneCode)") {
    const common::Gate gate(self);
    // noneCode goes between stat and data, which moves each later argument one place on compared
    // with _getTlg.
    return vb::call_method(comm_cls(), VB_STR("_getTlgWithNoneCode"), comm_addr(self),
                           send_fn(self), adr, stat, noneCode, data, auth_of(self), iodd, noLock,
                           timeout);
}

VB_METHOD(RestMasterDriver, _getPortStatus, "self, port, noLock=False",
          (self, (PortOrSegment) port, (common::Flag<"noLock">) noLock),
R"(The port's status resource as the master answers it ("statusInfo", ...).)") {
    // noLock is handed on to request, as this method enters no gate of its own. The status is
    // looked up for the same port that the address names.
    return request(self, vb::add(port_adr(port), nb::str("status")), stat_of(self, port),
                   vb::kw<"noLock">(noLock));
}

VB_METHOD(RestMasterDriver, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::master_text(self);
}

// ---------------------------------------------------------------------------
// Resource addresses.
// ---------------------------------------------------------------------------
VB_STATIC(RestMasterDriver, _getIolEventAdr, "port", (port),
R"(The event resource of the device at port (of master 1).)") {
    // No separator is inserted, so this relies on the device address ending in "/". The other
    // builders that append a bare word rely on their prefix in the same way.
    return vb::add(dev_adr(port), nb::str("events"));
}

VB_STATIC(RestMasterDriver, _getGatewayEventAdr, "", (),
R"(The gateway's event resource: the root + "gateway/events".)") {
    // None as the base selects the default root, giving "/iolink/v1/gateway/events".
    return vb::add(base_adr(nb::none()), nb::str("gateway/events"));
}

VB_STATIC(RestMasterDriver, _getDsAdr, "port", (port),
R"(The data-storage resource of port (of master 1).)") {
    return vb::add(port_adr(port), nb::str("datastorage"));
}

VB_STATIC(RestMasterDriver, _getBlockAdr, "port", (port),
R"(The block-parametrization resource of the device at port (of master 1).)") {
    return vb::add(dev_adr(port), nb::str("blockparametrization"));
}

VB_STATIC(RestMasterDriver, _getParamAdr, "index, subIdx=0", (index, subIdx),
R"(The parameter address below a device: "parameters/<index>/value", with "/subindices/<subIdx>" before "/value" when subIdx is above 0.)") {
    // The result is relative, without root or device. It is usable only after a device address,
    // which is how read and write combine the two.
    return param_adr(index, subIdx);
}

VB_STATIC(RestMasterDriver, _getDevAdr, "alias, base=None", (alias, base),
R"(The address of a device: alias a text (the device alias), a pair (master number, port) or a port of master 1.

A text holding "/", "?" or "#" raises ValueError.)") {
    return dev_adr(alias, base);
}

VB_STATIC(RestMasterDriver, _getDevsAdr, "base=None", (base),
R"(The device list: the root + "devices/".)") {
    // With base "api" the root becomes "/api/" and the result "/api/devices/".
    return vb::add(base_adr(base), nb::str("devices/"));
}

VB_STATIC(RestMasterDriver, _getPortAdr, "port, masterNumber=1, base=None",
          (port, masterNumber, base),
R"(The address of port (counted from 0; a text is the port's path segment as it is) of master masterNumber.

A text holding "/", "?" or "#" raises ValueError.)") {
    // The defaults address master 1 below the standard root; a port of another master needs
    // masterNumber.
    return port_adr(port, masterNumber, base);
}

VB_STATIC(RestMasterDriver, _getMasterAdr, "masterNumber=1, base=None", (masterNumber, base),
R"(The address of master masterNumber: the root + "masters/" + masterNumber + "/".)") {
    // With both defaults this gives "/iolink/v1/masters/1/".
    return master_adr(masterNumber, base);
}

VB_STATIC(RestMasterDriver, _getMastersAdr, "base=None", (base),
R"(The master list: the root + "masters".)") {
    // This address has no trailing "/", unlike the device list, so a segment cannot be appended to
    // it directly; master_adr builds the address of a single master.
    return vb::add(base_adr(base), nb::str("masters"));
}

VB_STATIC(RestMasterDriver, _getGatewayAdr, "", (), R"(The gateway's address: the root + "gateway/".)") {
    // There is no base parameter, so the result is "/iolink/v1/gateway/" even for callers that use
    // another root for the other addresses.
    return vb::add(base_adr(nb::none()), nb::str("gateway/"));
}

VB_STATIC(RestMasterDriver, _getBaseAdr, "base=None", (base),
R"(The API root: "/iolink/v1/", or base with a leading and a trailing "/".)") {
    return base_adr(base);
}

} // namespace VB_UNIT
} // namespace
