// The identification loop of a master driver's getDeviceInfo: for each
// port with an operating device, the identification indexes the front end
// describes read one by one, each as text.
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// The wrong-device verdict of a master driver's isWrongDevice for the front
// end's object iodd: its inspection-level check, then that the device is
// not lost (a lost device does not count as wrong).
inline nb::object wrong_device(nb::handle iodd) {
    nb::object wrong = vb::call_method(iodd, VB_STR("_checkInspectionLevelWrongDev"));
    if (!vb::truthy(wrong)) return wrong;
    return nb::bool_(!vb::truthy(vb::call_method(iodd, VB_STR("_checkLostDev"))));
}

// data without its zero octets, decoded as UTF-8.
inline nb::object ident_text(nb::handle data) {
    ByteView view(data);
    std::string text;
    text.reserve(view.size());
    for (std::uint8_t b : view.bytes())
        if (b) text.push_back(static_cast<char>(b));
    return vb::checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// What a family does with a read that fails: the indexes whose failure ends
// the port's reading (logged, no key stored for it), and an IO-Link error
// code (IOLinkException.code) that gives None without a log line on the
// other indexes (0: none). By default every failure is logged and the
// reading goes on.
struct IdentRules {
    std::span<const long> stopAt{};
    long quietCode = 0;
};

// Whether `index` is one whose failure ends the port's reading.
inline bool stops_at(const IdentRules &rules, nb::handle index) {
    if (rules.stopAt.empty() || !PyLong_Check(index.ptr())) return false;
    int overflow = 0;
    const long i = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return false;
    for (long s : rules.stopAt)
        if (s == i) return true;
    return false;
}

// Whether a failure passes without a log line: an IOLinkException with the
// rules' quiet code.
inline bool quiet(const IdentRules &rules, const vb::Caught &e) {
    if (!rules.quietCode || !vb::matches(e, "IOLinkException")) return false;
    nb::object code = vb::getattr(nb::handle(e.value()), VB_STR("code"));
    return vb::equal(code, nb::int_(rules.quietCode));
}

// The identification texts of the devices on `ports` (one port, a list, or
// None for all: self._parsePorts): for each port a dictionary from parameter
// name (IoddMasterDriver.getIdentName) to text, None for a read that failed
// (logged at debug level), empty for a port where operating(port) is false
// or when no read returned data. indexes: the ISDU indexes read; an
// index the front end does not describe is skipped. read(port, index, front)
// reads an index, traced on `logger` (the front end's when false); `rules`
// say which failures end a port's reading or pass unlogged. One dictionary
// for a single port not given as a list, else a list; None for a master that
// is not connected (the gate of the link), which is asked nothing.
//
// `ports` is the selection as the family's getDeviceInfo converted it where
// it entered (common::PortSelection), `indexes` the indexes as its
// common::IndexList made them there (a list of exact ints of its own, read
// as it is): both are converted before anything is checked or read.
template <typename Ports, typename Operating, typename Read>
nb::object read_identification(nb::handle self, const Ports &ports,
                               const common::IndexList<"identIndexes"> &indexes,
                               nb::handle logger, Operating &&operating, Read &&read,
                               const IdentRules &rules = {}) {
    // A master that is not connected is not asked: None, its answer.
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object portList = common::master_ports(self, ports);
    nb::object frontLogger = common::front_end_logger_required(self);
    nb::object front = common::front_end();
    nb::object traceLogger = vb::truthy(logger) ? nb::borrow(logger) : frontLogger;
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object identName =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getIdentName"));
    nb::list result;
    vb::for_each(portList, [&](nb::handle port) {
        nb::dict record;
        if (operating(port)) {
            bool got = false;
            vb::for_each(indexes, [&](nb::handle index) {
                nb::object var = vb::call_method(front, VB_STR("_getIndexVar"), index);
                if (!vb::truthy(var)) return true;
                nb::object name = vb::call(identName, index, var);
                nb::object value = nb::none();
                if (vb::Caught e = vb::attempt([&] {
                    log(traceLogger, VB_STR("rw"), "reading index %s", index);
                    nb::object data = read(port, index, front);
                    got = got || vb::truthy(data);
                    value = ident_text(data);
                })) {
                    if (!e.matches(PyExc_Exception)) e.rethrow();
                    nb::object error = nb::borrow(e.value());
                    const bool stop = stops_at(rules, index);
                    if (stop || !quiet(rules, e))
                        log(frontLogger, VB_STR("debug"),
                            "%s, port %s: read device info index %s: %s", address, port, index,
                            error);
                    if (stop) return false;
                    value = nb::none();
                }
                vb::setitem(record, name, value);
                return true;
            });
            if (!got) record = nb::dict();
        }
        result.append(record);
    });
    const bool listed =
        vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), ports));
    if (vb::len(result) == 1 && !listed) return vb::item(result, 0);
    return result;
}

} // namespace korvane::shared
