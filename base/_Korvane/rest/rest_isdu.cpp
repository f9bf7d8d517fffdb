// RestMasterDriver: the ISDU access (a device parameter's value resource)
// and the device identification (the device's identification resource).
// A parameter value is read from {"value": [...]} and from a bare list.
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_EXTEND(RestMasterDriver, "RestMasterDriver");

// A falsy stat, such as the default None, counts as not given, and only then is stat_of asked for
// the port's own.
nb::object stat_or_port(nb::handle self, nb::handle stat, nb::handle port) {
    return vb::truthy(stat) ? nb::borrow(stat) : stat_of(self, port);
}

VB_METHOD(RestMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat, (Iodd) iodd,
           (vb::AsGiven<"accepted for the common signature, no effect">) noLock),
R"(ISDU read of (index, subIdx) of the device at port: the value's bytes.

A port the master does not have raises IndexError, an index or subindex out of range ValueError, before anything is sent. Error answers raise IOLinkException (the device), PermissionDeniedException or RequestException (the master). noLock has no effect.)") {
    (void)noLock;
    // For index 24, param_adr gives "parameters/24/value" with subIdx 0 and
    // "parameters/24/subindices/3/value" with subIdx 3. FORMAT goes last; write builds its address
    // without it.
    nb::object resource =
        join({dev_adr(port), param_adr(index, subIdx), vb::getattr(comm_cls(), VB_STR("FORMAT"))});
    nb::object answer = request(self, resource, stat_or_port(self, stat, port),
                                vb::kw<"iodd">(iodd));
    // Both answer shapes end as the same octets: [1, 2] passes through as it is, and {"value": [1,
    // 2]} is reduced to its list.
    nb::object values = PyList_Check(answer.ptr()) ? answer : member(answer, "value");
    // bytes() takes the list item by item, so an empty list gives b"" and an item outside 0 to 255
    // raises ValueError.
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)), values);
}

VB_METHOD(RestMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat, (Iodd) iodd),
R"(ISDU write of data (octets: bytes or any bytes-like object, or a list of values 0 to 255; sent as the list of their values) to (index, subIdx) of the device at port: 0, or the master's code when it refused the write.

A port the master does not have raises IndexError, an index or subindex out of range ValueError, data that are no octets TypeError or ValueError naming data, before anything is sent. An error of the device raises IOLinkException.)") {
    nb::object resource = vb::add(dev_adr(port), param_adr(index, subIdx));
    // The status lookup runs inside the attempt as well, so a RequestException raised there is
    // also turned into a returned code.
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("_setTlgValue"), resource, stat_or_port(self, stat, port),
                        data, vb::kw<"iodd">(iodd));
    })) {
        // Only a RequestException becomes a return value; any other exception goes on to the
        // caller unchanged.
        if (!vb::matches(e, "RequestException")) e.rethrow();
        // The refusal comes back as a plain result, so callers have to compare it with 0 instead
        // of waiting for an exception.
        return vb::getattr(e.value(), VB_STR("code"));
    }
    return nb::int_(0);
}

VB_METHOD(RestMasterDriver, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelectionForm) ports,
           (vb::AsGiven<"accepted for the common signature and not used">) identIndexes,
           (vb::AsGiven<"accepted for the common signature and not used">) logger),
R"(The identification of the device at each port (its identification resource as the master answers it); {} for a port whose read failed (a debug line says why). One entry for a selection that is not a list and gives one port, else a list. identIndexes and logger are not used.)") {
    (void)identIndexes;
    (void)logger;
    nb::list entries;
    nb::object address = address_of(self);
    // The selection is resolved ahead of the gate, so an error in it is raised even when the gate
    // would not open.
    nb::object portList = common::master_ports(self, ports);
    // This form of the gate can test false. The method then returns None, which callers must tell
    // apart from an empty list, and no identification is requested.
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    vb::for_each(portList, [&](nb::handle port) {
        // The entry starts as an empty dict and is replaced only when the request succeeds, so a
        // failed port keeps {}.
        nb::object entry = nb::dict();
        if (vb::Caught e = vb::attempt([&] {
            entry = request(self, vb::add(dev_adr(port), nb::str("identification")),
                            stat_of(self, port));
        })) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they end the loop
            // instead of being logged as a failed port.
            if (!e.matches(PyExc_Exception)) e.rethrow();
            log(front_end_logger(), VB_STR("debug"), "%s, port %s: read device info: %s", address,
                port, nb::borrow(e.value()));
        }
        // Failed ports are appended too, which keeps the entries in step with portList.
        entries.append(entry);
    });
    // A selection of 2 returns the entry itself, while [2] returns a list holding that one entry.
    // No ports at all gives an empty list.
    if (vb::len(entries) == 1 && !ports.listed) return vb::item(entries, 0);
    return entries;
}

} // namespace VB_UNIT
} // namespace
