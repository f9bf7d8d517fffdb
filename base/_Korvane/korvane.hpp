// Shared by the class files of the _Korvane module.
#pragma once

#include "front_end.hpp"
#include "vb/vb.hpp"
#include "with_lock.hpp"

#include <cstdint>
#include <span>

namespace nb = nanobind;

// A vendor class whose family is not built yet: its name, bases and text
// stand in the module, and constructing it raises NotImplementedYet. The
// family's own files replace the line with the class.
#define KV_PLACEHOLDER(CLS, BASES, DOC)                                        \
    VB_CLASS(CLS, #CLS, BASES, DOC);                                           \
    VB_RAISES(CLS, __init__, "self, *args, **kwargs", "NotImplementedYet",     \
              R"(Not built yet: raises NotImplementedYet.)")

namespace korvane {

using ByteSpan = std::span<const std::uint8_t>;

// The octets of a bytes-like object (anything else is converted with
// bytes(), so a sequence of small integers also serves; an int does not).
class ByteView {
public:
    explicit ByteView(nb::handle o) {
        if (PyBytes_CheckExact(o.ptr())) {
            // The common case, read in place (the view keeps the object).
            owner_ = nb::borrow(o);
            data_ = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(o.ptr()));
            size_ = static_cast<size_t>(PyBytes_GET_SIZE(o.ptr()));
            return;
        }
        if (PyObject_CheckBuffer(o.ptr())) {
            vb::checked(PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE));
        } else {
            owner_ = vb::checked(PyBytes_FromObject(o.ptr()));
            vb::checked(PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_SIMPLE));
        }
        held_ = true;
        data_ = static_cast<const std::uint8_t *>(view_.buf);
        size_ = static_cast<size_t>(view_.len);
    }
    ~ByteView() {
        if (held_) PyBuffer_Release(&view_);
    }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;

    ByteSpan bytes() const { return {data_, size_}; }
    size_t size() const { return size_; }

private:
    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
    const std::uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

inline nb::object bytes_of(ByteSpan b) {
    return vb::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                                 static_cast<Py_ssize_t>(b.size())));
}

inline nb::object bytearray_of(ByteSpan b) {
    return vb::checked(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                                     static_cast<Py_ssize_t>(b.size())));
}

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

inline double float_value(nb::handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// Whether a Python value is a number in the sense of a port argument: an
// int (bool included) or a float.
inline bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// The clock, looked up on the time module at each call so that a test can
// substitute it.
inline double wall_clock() {
    return float_value(vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));
}
inline double monotonic_clock() {
    return float_value(vb::call_method(vb::global(VB_STR("time")), VB_STR("monotonic")));
}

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

} // namespace korvane
