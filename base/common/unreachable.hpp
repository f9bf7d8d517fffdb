// A peer that cannot be reached, in words: the cause of a failed contact
// for the errors of the host's sockets and of the BLE library, and the
// library error raised with the driver's own text, the caught error kept as
// its __cause__. A base driver's getMaster reports a master it cannot reach
// as CouldNotOpenMasterException "<driver name> <address>: cannot reach the
// master <link>: <cause> (<the error's text>)", the link being "at TCP port
// 10001" or "over Bluetooth LE".
#pragma once

#include "vb/vb.hpp"

#include <cerrno>
#include <string>

namespace common {

namespace nb = nanobind;

// The cause of a failed contact in words for an error of the host's sockets
// (connection refused, no answer, a host name that does not resolve, a
// connection broken off, ...); none for another error.
inline const char *socket_failure(const vb::Caught &e) {
    if (e.matches(PyExc_ConnectionRefusedError)) return "connection refused";
    // socket.timeout and asyncio's time-out are this class.
    if (e.matches(PyExc_TimeoutError)) return "no answer in time";
    if (e.matches(vb::getattr(vb::import("socket"), VB_STR("gaierror"))))
        return "host name not resolved";
    if (e.matches(PyExc_ConnectionError)) return "connection broken off";
    if (!e.matches(PyExc_OSError)) return nullptr;
    nb::object code = vb::getattr_opt(e.value(), VB_STR("errno"));
    if (code.is_valid() && PyLong_Check(code.ptr())) {
        const long n = PyLong_AsLong(code.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n == EHOSTUNREACH) return "host unreachable";
        if (n == ENETUNREACH) return "network unreachable";
    }
    return "no connection";
}

// An error class of the BLE library (bleak.exc.<name>), taken at the call;
// an invalid object without it.
inline nb::object bleak_error(PyObject *name) {
    nb::object cls;
    if (vb::Caught e = vb::attempt([&] { cls = vb::getattr(vb::import("bleak.exc"), name); })) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) e.rethrow();
        return nb::object();
    }
    return cls;

}

// The cause in words of a failed contact over Bluetooth LE: an error of the
// BLE library, a time-out, or an error of the host's system (a host without
// a Bluetooth service: the system's message bus cannot be found or
// refuses); none for another error.
inline const char *bluetooth_failure(const vb::Caught &e) {
    auto is = [&](PyObject *name) {
        nb::object cls = bleak_error(name);
        return cls.is_valid() && e.matches(cls);
    };
    if (is(VB_STR("BleakDeviceNotFoundError"))) return "device not found";
    if (is(VB_STR("BleakBluetoothNotAvailableError")))
        return "Bluetooth is turned off or no adapter was found";
    if (is(VB_STR("BleakDBusError"))) return "the host's Bluetooth service refused";
    if (is(VB_STR("BleakError"))) return "Bluetooth error";
    if (e.matches(PyExc_TimeoutError)) return "no answer in time";
    if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_ConnectionRefusedError))
        return "no Bluetooth service on this host";
    if (e.matches(PyExc_OSError)) return "Bluetooth system error";
    return nullptr;
}

// Raises the Brandolt exception `name` with "<text>: <cause> (<the error's
// text>)" (without the brackets when the error has no text), `e` as its
// cause.
[[noreturn]] inline void raise_caused(const char *name, nb::handle text, const char *cause,
                                      const vb::Caught &e) {
    nb::object message = vb::add(vb::add(nb::borrow(text), nb::str(": ")), nb::str(cause));
    nb::str detail = vb::str(e.value());
    if (vb::len(detail))
        message = vb::add(vb::add(vb::add(message, nb::str(" (")), detail), nb::str(")"));
    vb::raise_from(e, name, message);
}

// The link of a master reached over TCP: "at TCP port <port>".
inline std::string tcp_link(long port) { return "at TCP port " + std::to_string(port); }

// CouldNotOpenMasterException for the master `target` (an address or a
// discovered-master record) of the base driver `driver` that cannot be
// reached over `link`, the caught error `e` being its cause.
[[noreturn]] inline void raise_unreachable(nb::handle driver, nb::handle target,
                                           const std::string &link, const char *cause,
                                           const vb::Caught &e) {
    nb::object address = vb::call_method(vb::global(VB_STR("IoddBaseDriver")),
                                         VB_STR("_targetToAddress"), target);
    nb::object text = vb::percent(
        nb::str("%s %s: cannot reach the master %s"),
        vb::items(vb::call_method(driver, VB_STR("driverName")), address,
                  nb::str(link.c_str())));
    raise_caused("CouldNotOpenMasterException", text, cause, e);
}

} // namespace common
