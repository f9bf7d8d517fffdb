// IfmMasterDriver: process data and digital I/O, one data-point request a
// port: the device's "pdin" and "pdout" (hexadecimal text), the port's
// "pin2in" and "pin2out" (numbers), and the SIO state of the C/Q line (the
// first octet of the process data).
//
// A selection of several ports (a list, tuple, range, array, or None for
// all) gives one entry a port, in order; a single port number gives its
// entry alone. A read that fails for one port of several gives None there
// and goes on; the same failure of a single port reaches the caller.
#include "ifm/ifm_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Every public method here opens a common::Gate on the driver and then calls its underscore
// counterpart by name on self, adding the data-point name where one is needed. Reads run through
// per_port_reads, which resolves the selection, reads port by port and decides what a failure
// means. Writes loop over the same parse_ports themselves and have no such catch, so a failure at
// one port ends the call with the earlier ports already written. Data points below a device and
// below a port differ only in the address prefix, which line_adr picks.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

nb::object brandolt(PyObject *name) { return vb::getattr(vb::global(VB_STR("Brandolt")), name); }

bool is_list_none(nb::handle v) {
    return vb::truthy(vb::call(brandolt(VB_STR("is_list_none")), v));
}

// The ports of a selection converted where it entered (None, an exact int
// or a list of them), each one of the master's.
nb::object parse_ports(nb::handle self, const vb::Converted &ports,
                       nb::handle data = nb::none()) {
    return common::master_ports(self, ports, data);
}

using Ports = common::PortSelection;
using Levels = common::LevelsAs<"value">;
using PdOut = common::PdOutAs<"pdOut", common::kPdTuples>;

// The entry alone for a single port number, else the list.
nb::object single_port_rule(nb::handle list, nb::handle ports) {
    // The selection goes along with the list because the list alone cannot tell: port 3 and the
    // list [3] both produce one entry, and only the former is to come back bare.
    nb::object single = vb::call_method(vb::global(VB_STR("IoddMasterDriver")),
                                        VB_STR("isSinglePortRet"), list, ports);
    return vb::truthy(single) ? vb::item(list, 0) : nb::borrow(list);
}

// Whether the cached mode of the port is INACTIVE.
bool inactive(nb::handle self, nb::handle port) {
    // Looks only at the cached mode, so asking costs no request.
    nb::object mode = vb::getitem(vb::getattr(self, VB_STR("_portModes")), port);
    // A mode object without an "inactive" method, None for example, counts as active, and the port
    // is then addressed normally.
    if (!vb::hasattr(mode, VB_STR("inactive"))) return false;
    return vb::truthy(vb::call_method(mode, VB_STR("inactive")));
}

// One entry per port of the selection: read(port), where a QuenlixException
// gives None when several ports are read and is raised for a single one.
template <typename Read>
nb::object per_port_reads(nb::handle self, const vb::Converted &ports, Read &&read) {
    // Taken from the form of the selection as given, before the ports are resolved.
    const bool several = is_list_none(ports);
    nb::list entries;
    vb::for_each(parse_ports(self, ports), [&](nb::handle port) {
        nb::object entry;
        if (vb::Caught e = vb::attempt([&] {
            entry = read(port);
        })) {
            // Only a QuenlixException is turned into None, and only for several ports. Any other
            // exception ends the whole read and drops the entries collected so far.
            if (!several || !vb::matches(e, "QuenlixException")) e.rethrow();
            entry = nb::none();
        }
        // A failed port is appended too, so that entry k still belongs to port k of the selection.
        entries.append(entry);
    });
    return single_port_rule(entries, ports);
}

// "03E8" gives the octets 3 and 232, and empty text gives an empty bytearray. Text that is not
// hexadecimal raises ValueError, which per_port_reads passes on even when several ports are read.
nb::object bytearray_from_hex(nb::handle text) {
    return vb::call_method(reinterpret_cast<PyObject *>(&PyByteArray_Type), VB_STR("fromhex"),
                           text);
}

// Expects the address of the data point itself; the "/getdata" service is added here, and the
// port's own share of stat is looked up for the request.
nb::object value_at(nb::handle self, nb::handle adr, nb::handle port, nb::handle noLock) {
    return value_of(self, vb::add(adr, nb::str("/getdata")), port_stat(self, port), noLock);
}

VB_METHOD(IfmMasterDriver, _readProcessData, "self, ports, stat, adr='pdin', noLock=False, pdSel=1",
          (self, (Ports) ports, (common::Stat) stat, (common::Text<"adr">) adr,
           (common::Flag<"noLock">) noLock, (vb::AsGiven<"not used">) pdSel),
R"(Read the process-data point adr ("pdin", "pdout") of the devices on ports: a bytearray a port; an INACTIVE port gives an empty bytearray without a request. pdSel is not used.)") {
    return per_port_reads(self, ports, [&](nb::handle port) -> nb::object {
        // A new bytearray for each port, since the caller may change what it gets; a shared one
        // would show the change in other entries.
        if (inactive(self, port)) return vb::checked(PyByteArray_FromStringAndSize(nullptr, 0));
        // adr is joined on without a separator, so the prefix from _getDevAdr has to end with its
        // own.
        return bytearray_from_hex(
            value_at(self, vb::add(master_adr(VB_STR("_getDevAdr"), port), adr), port, noLock));
    });
}

VB_METHOD(IfmMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (Ports) ports, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Read the input process data of the devices on ports (a bytearray a port).)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::str("pdin"), noLock);
}

VB_METHOD(IfmMasterDriver, getWriteProcessData, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Read back the output process data of the devices on ports (a bytearray a port).)") {
    const common::Gate gate(self);
    // noLock is left out, so the default False of _readProcessData applies.
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::str("pdout"));
}

// The value of the port at place i: extractData(data, i, isList, n).
nb::object port_value(nb::handle data, long i, bool listed, Py_ssize_t n) {
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("extractData"), data,
                           nb::int_(i), nb::bool_(listed), nb::int_(n));
}

VB_METHOD(IfmMasterDriver, _writeProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (PdOut) pdOut, (common::Stat) stat),
R"(Write output process data to the devices on ports: pdOut one bytes-like value for all, or a list (tuple) of one a port (the last serving the ports beyond it). A code a port: 0 written, 503 for an INACTIVE port (nothing sent). Data that are no octets are refused (TypeError or ValueError naming pdOut) before anything is sent.)") {
    const bool listed = PyList_Check(pdOut.ptr()) || PyTuple_Check(pdOut.ptr());
    // n matters only together with listed; for one value serving all ports it stays 0.
    const Py_ssize_t n = listed ? vb::len(pdOut) : 0;
    nb::list codes;
    long i = 0;
    vb::for_each(parse_ports(self, ports, pdOut), [&](nb::handle port) {
        // Counted before the INACTIVE test, so a skipped port still uses up its place in pdOut.
        // With ports [1, 2, 3], data [a, b, c] and port 2 INACTIVE, port 3 gets c and the codes
        // are 0, 503, 0.
        const long place = i++;
        if (inactive(self, port)) {
            codes.append(nb::int_(503));
            // Leaves only this port's turn of the loop; the following ports are still written.
            return;
        }
        // The octets travel as hexadecimal text, two digits each: 1 and 32 become "0120".
        nb::object text = str_of(hex_text(port_value(pdOut, place, listed, n)));
        vb::call_method(self, VB_STR("_setTlgValueStr"),
                        vb::add(master_adr(VB_STR("_getDevAdr"), port), nb::str("pdout")),
                        port_stat(self, port), text);
        // Reached only when the write returned. If it raises, the exception leaves the method and
        // the codes of the ports already written are lost with it.
        codes.append(nb::int_(0));
    });
    return single_port_rule(codes, ports);
}

VB_METHOD(IfmMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (PdOut) pdOut, (common::Stat) stat),
R"(Write output process data to the devices on ports (see _writeProcessData).)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_writeProcessData"), ports, pdOut, stat);
}

VB_METHOD(IfmMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (PdOut) pdOut, (common::Stat) stat),
R"(Read the input process data of ports, then write pdOut to them; returns what was read. Data that are no octets are refused before the read.)") {
    // The two calls below open a Gate of their own while this one is held, so Gate must allow
    // nesting on one driver.
    const common::Gate gate(self);
    nb::object read = vb::call_method(self, VB_STR("readProcessData"), ports, stat);
    // The codes of the write are not returned: a 503 for an INACTIVE port does not show, though
    // that port's entry in the read data is an empty bytearray. If the write raises, the data read
    // are lost.
    vb::call_method(self, VB_STR("writeProcessData"), ports, pdOut, stat);
    return read;
}

// Whether adr names a data point of the port's pin 2 ("pin2in", "pin2out")
// rather than of its device ("pdin", "pdout").
bool pin2(nb::handle adr) {
    // Direction -1 compares at the start of the text, and an end beyond the length is cut to it.
    // The result is 1 or 0, or -1 with a Python error set.
    const Py_ssize_t r = PyUnicode_Tailmatch(adr.ptr(), nb::str("pin2").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object line_adr(nb::handle port, nb::handle adr) {
    return vb::add(master_adr(pin2(adr) ? VB_STR("_getPortAdr") : VB_STR("_getDevAdr"), port), adr);
}

VB_METHOD(IfmMasterDriver, _readDigitalInput, "self, ports, stat, adr='pin2in'",
          (self, (Ports) ports, (common::Stat) stat, (common::Text<"adr">) adr),
R"(Read a digital line of ports: pin 2 ("pin2in", "pin2out": the master's value) or the C/Q line in SIO mode ("pdin", "pdout": the first octet of the process data, 0 to 255). A port whose process data are empty has no SIO state: DriverException, or None for that port when several are read.)") {
    return per_port_reads(self, ports, [&](nb::handle port) -> nb::object {
        // The cached mode is not consulted here, so a request goes out for an INACTIVE port as
        // well.
        nb::object value = value_at(self, line_adr(port, adr), port, nb::handle(Py_False));
        if (pin2(adr)) return value;
        nb::object octets = bytearray_from_hex(value);
        // Without this test the octet read below would be the terminating null of the empty
        // bytearray, and a missing state would look like 0.
        if (PyByteArray_GET_SIZE(octets.ptr()) == 0)
            vb::raise("DriverException",
                      vb::percent(nb::str("%s, port %s: no process data to read the SIO state from"),
                                  vb::items(vb::getattr(self, VB_STR("address")), port)));
        // The cast keeps the range 0 to 255: where char is signed, octet 255 would otherwise come
        // out as -1.
        return nb::int_(static_cast<std::uint8_t>(PyByteArray_AS_STRING(octets.ptr())[0]));
    });
}

VB_METHOD(IfmMasterDriver, readDigitalInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Read the digital input on pin 2 of ports.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readDigitalInput"), ports, stat, nb::str("pin2in"));
}

VB_METHOD(IfmMasterDriver, getWriteDigitalOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Read back the digital output on pin 2 of ports.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readDigitalInput"), ports, stat, nb::str("pin2out"));
}

VB_METHOD(IfmMasterDriver, readSioInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Read the switching input of the C/Q line (SIO mode) of ports: the first octet of the process data.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readDigitalInput"), ports, stat, nb::str("pdin"));
}

VB_METHOD(IfmMasterDriver, getWriteSioOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Read back the switching output of the C/Q line (SIO mode) of ports.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readDigitalInput"), ports, stat, nb::str("pdout"));
}

VB_METHOD(IfmMasterDriver, _writeDigitalOutput, "self, ports, value, stat, adr='pin2out'",
          (self, (Ports) ports, (Levels) value, (common::Stat) stat, (common::Text<"adr">) adr),
R"(Write a digital line of ports: pin 2 ("pin2out", the value as a number) or the C/Q line in SIO mode ("pdout", the value as one octet, 0 to 255). value: one for all, or a list of one a port (the last serving the ports beyond it), each a number (int() converts it). Every value is converted and checked before the first is sent: TypeError or ValueError naming value otherwise.)") {
    const bool listed = PyList_Check(value.ptr());
    const Py_ssize_t n = listed ? vb::len(value) : 0;
    const bool pin = pin2(adr);
    long i = 0;
    // Made a list once, so that the checking loop and the sending loop walk the same ports in the
    // same order.
    nb::list plist = vb::list_of(parse_ports(self, ports, value));
    std::vector<nb::object> values;
    vb::for_each(plist, [&](nb::handle) {
        nb::object v = port_value(value, i++, listed, n);
        // Called only for its check; the value is kept as given, and the octet is made again when
        // it is sent.
        if (!pin) vb::octet_value(v, "value");
        values.push_back(v);
    });
    for (Py_ssize_t k = 0; k < vb::len(plist); ++k) {
        nb::object port = vb::item(plist, k);
        // values has exactly one element for each port of plist, filled in the same order, so k
        // indexes both.
        const nb::object &v = values[static_cast<size_t>(k)];
        nb::object stat_ = port_stat(self, port);
        if (pin) {
            vb::call_method(self, VB_STR("_setTlgValue"), line_adr(port, adr), stat_, v);
            continue;
        }
        const std::uint8_t octet = vb::octet_value(v, "value");
        // One octet gives two digits: the value 16 is sent as "10".
        vb::call_method(self, VB_STR("_setTlgValueStr"), line_adr(port, adr), stat_,
                        str_of(hex_text(ByteSpan(&octet, 1))));
    }
    // Unlike _writeProcessData there are no codes: INACTIVE ports are not skipped, and a failed
    // write raises, leaving the later ports unwritten.
    return nb::none();
}

VB_METHOD(IfmMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, (Ports) ports, (Levels) value, (common::Stat) stat),
R"(Write the digital output on pin 2 of ports.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_writeDigitalOutput"), ports, value, stat,
                           nb::str("pin2out"));
}

VB_METHOD(IfmMasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (Ports) ports, (Levels) value, (common::Stat) stat),
R"(Write the switching output of the C/Q line (SIO mode) of ports (1 or True is sent as "01").)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_writeDigitalOutput"), ports, value, stat,
                           nb::str("pdout"));
}

} // namespace VB_UNIT
} // namespace
