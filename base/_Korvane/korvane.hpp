// Shared by the class files of the _Korvane module.
#pragma once

#include "arguments.hpp"
#include "byte_view.hpp"
#include "converters.hpp"
#include "clock.hpp"
#include "front_end.hpp"
#include "link_gate.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "ports.hpp"
#include "vb/vb.hpp"
#include "waits.hpp"
#include "with_lock.hpp"

#include <cstdint>
#include <span>

namespace nb = nanobind;

namespace korvane {

// The shared helpers, under the names the class files use.
using common::ByteSpan;
using common::ByteView;
using common::bytearray_of;
using common::bytes_of;

inline nb::object str_of(const std::string &s) {
    return vb::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The integer value of an index-like object (int, bool, integer enumeration
// member) as a C long long; anything else raises Python's TypeError.
inline long long int_value(nb::handle v) {
    nb::object i = vb::checked(PyNumber_Index(v.ptr()));
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

using common::float_value;

// Whether a Python value is a number in the sense of a port argument: an
// int (bool included) or a float.
inline bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// The clocks (time.time and time.monotonic, looked up at each call).
using common::monotonic_clock;
using common::wall_clock;

// The front end's logger and log lines skipped without it, as every driver
// module reaches them.
using common::front_end_logger;
using common::log;

// The send and receive traces of the links run on every exchange: a plain
// Logger (not a subclass, which may treat messages otherwise) whose level is
// below `level` would drop the message, so it is not asked.
template <typename... A>
void trace(nb::handle logger, PyObject *method, long level, PyObject *fmt, A &&...args) {
    if (!logger.is_valid()) return;
    nb::object plain = vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("Logger"));
    if (Py_TYPE(logger.ptr()) == reinterpret_cast<PyTypeObject *>(plain.ptr())) {
        nb::object current = vb::getattr(logger, VB_STR("_logLevel"));
        if (PyLong_CheckExact(current.ptr())) {
            int overflow = 0;
            long v = PyLong_AsLongAndOverflow(current.ptr(), &overflow);
            if (!overflow && v < level) return;
        }
    }
    vb::call_method(logger, method, nb::handle(fmt), std::forward<A>(args)...);
}

using common::with_lock;

// Whether the host reports itself as Windows (platform.system()).
inline bool on_windows() {
    return vb::equal(vb::call_method(vb::import("platform"), VB_STR("system")), nb::str("Windows"));
}

// The parameters of a family master driver's constructor that it hands on
// to the common master's: the base driver as given (the common master
// checks it), the others converted where they enter as the common master
// converts them (the address: common::MasterAddressAs<"address", true>).
using MasterBaseDrv = vb::AsGiven<"the base driver, handed to the common master">;
using MasterConnect = common::Flag<"connect">;
using MasterNumPorts = common::Count<"numPorts">;

} // namespace korvane
