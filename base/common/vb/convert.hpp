// Parameters converted where they are declared. A body parameter written
// with a converter in parentheses before its name,
//
//   VB_METHOD(TmgMasterDriver, _setCommand, "self, port, cmd, noLock=False",
//             (self, (vb::Port) port, (vb::Octet<"command">) cmd, noLock), doc) {
//       const std::uint8_t payload[] = {0x00, cmd.value};
//       ... build_frame(0x01, port.value, payload) ...
//       vb::call_method(self, VB_STR("_getStat"), port);   // the converted int
//
// is converted once, before the body runs (left to right, as the signature
// lists the parameters), and arrives as the converter: the handle of the
// converted value, which the converter holds (an exact int here, never the
// caller's object, whose __index__ or __eq__ would run again wherever the
// body handed it on), with the checked number in `value`. The checks:
//   vb::Octet<"what">        0 to 255, else
//                            "<what> <n> does not fit in one octet (0 to 255)"
//   vb::Field<max, "what">   0 to max, else
//                            "<what> <n> does not fit its field (0 to <max>)"
//   vb::U16<"what">          Field<0xFFFF, what>
//   vb::Port                 Octet<"port">
// A number outside its range, however large, raises the package's overflow
// error (fail_overflow: an OverflowError that is also a ValueError) with that
// text; a value that is no integer (without __index__: None, a text, a
// float) raises TypeError "<what> <value> is not an integer". octet_value
// and field_value are the same checks for a value that is not a parameter.
//
// Every converter says what it takes (`describe()`); a function made from
// a declaration with converters lists them in its `__converters__`
// (parameter name -> that text), which the API reference prints and the
// tests read. vb::AsGiven<"reason"> declares a parameter handed on as the
// caller gave it, with the reason. The converters of the package's own
// kinds (ports, octets, seconds, texts ...) are in common/converters.hpp.
//
// A converter whose range depends on the receiver (a port of this master:
// its numPorts) takes it as well: it declares the constructor
// `H(vb::Receiver self, nb::handle value)`, and a method's body is handed
// it made from (self, the argument), in its place among the others (left to
// right). Only a method has a receiver: a static method, a class method or
// a module function declaring such a converter fails to compile.
#pragma once

#include "errors.hpp"
#include "ops.hpp"

#include <cstdint>
#include <type_traits>

namespace vb {

// An integer argument (an int, a bool, an integer enumeration member or any
// object with __index__) as a C++ integer. An exact int within 64 bits is
// read in place (what PyNumber_Index would hand back is the int itself).
inline long long index_value(nb::handle v) {
    long long r;
    if (PyLong_CheckExact(v.ptr()) && int64_of(v.ptr(), r)) [[likely]] return r;
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// The same for an integer that may lie beyond 64 bits: `overflow` tells
// (the result is then of no use) instead of the interpreter's OverflowError.
inline long long index_value_or_overflow(nb::handle v, bool &overflow) {
    long long r;
    if (PyLong_CheckExact(v.ptr()) && int64_of(v.ptr(), r)) [[likely]] {
        overflow = false;
        return r;
    }
    nb::object i = nb::steal(PyNumber_Index(v.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    int over = 0;
    r = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
    if (r == -1 && !over && PyErr_Occurred()) throw nb::python_error();
    overflow = over != 0;
    return r;
}

namespace detail {
// The integer v in 0 to max, else the overflow error (the octet's text or
// the field's): a number beyond 64 bits is named as any other that does not
// fit.
inline long long ranged_value(nb::handle v, long long max, const char *what, bool octet) {
    if (!PyIndex_Check(v.ptr()))
        fail(PyExc_TypeError, "%s %R is not an integer", what, v.ptr());
    bool overflow = false;
    const long long x = index_value_or_overflow(v, overflow);
    if (overflow || x < 0 || x > max) {
        nb::object n = nb::steal(PyNumber_Index(v.ptr()));
        if (!n.is_valid()) throw nb::python_error();
        if (octet) fail_overflow("%s %S does not fit in one octet (0 to 255)", what, n.ptr());
        fail_overflow("%s %S does not fit its field (0 to %lld)", what, n.ptr(), max);
    }
    return x;
}
} // namespace detail

// The checks themselves, for a value that is no parameter (an element of a
// list, an attribute) or whose name is known only at run time.
inline std::uint8_t octet_value(nb::handle v, const char *what) {
    return static_cast<std::uint8_t>(detail::ranged_value(v, 255, what, true));
}
inline long long field_value(nb::handle v, long long max, const char *what) {
    return detail::ranged_value(v, max, what, false);
}

// The smallest unsigned type holding 0..Max.
template <unsigned long long Max>
using uint_for = std::conditional_t<
    (Max <= 0xFF), std::uint8_t,
    std::conditional_t<(Max <= 0xFFFF), std::uint16_t,
                       std::conditional_t<(Max <= 0xFFFFFFFF), std::uint32_t, std::uint64_t>>>;

// What a converter takes, as a text (PyUnicode_FromFormat's format): made
// once, when the module builds the function declaring it.
template <typename... A>
nb::object text(const char *format, A... a) {
    PyObject *t = PyUnicode_FromFormat(format, a...);
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

// The receiver of a method, as a converter that needs it is handed it (see
// above): explicit, so that no converter taking a handle takes it by
// chance.
struct Receiver {
    nb::handle self;
    explicit Receiver(nb::handle h) : self(h) {}
};

// Whether converter H takes the receiver beside the value.
template <typename H>
constexpr bool takes_receiver = std::is_constructible_v<H, Receiver, nb::handle>;

// The base of a converter: the handle of the value it made, which it
// holds. Copies hold the same value; a move hands the reference on (the
// toolkit hands the body each converter it made by reference).
struct Converted : nb::handle {
    nb::object held;
    Converted() = default;
    explicit Converted(nb::object v) : nb::handle(v), held(std::move(v)) {}
    Converted(const Converted &o) : nb::handle(o), held(o.held) {}
    Converted(Converted &&o) noexcept : nb::handle(o), held(std::move(o.held)) {}
    Converted &operator=(const Converted &o) {
        held = o.held;
        m_ptr = held.ptr();
        return *this;
    }
};

namespace detail {
// An integer as the exact int it stands for (a bool, an enumeration member
// or an object with __index__ becomes a plain int), its __index__ asked
// once: TypeError "<what> <value> is not an integer" for a value without
// one. An exact int is taken where the call is written, anything else by
// exact_int_other.
[[gnu::noinline]] inline nb::object exact_int_other(nb::handle v, const char *what) {
    if (!PyIndex_Check(v.ptr()))
        fail(PyExc_TypeError, "%s %R is not an integer", what, v.ptr());
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    return nb::steal(i);
}
[[gnu::always_inline]] inline nb::object exact_int(nb::handle v, const char *what) {
    if (PyLong_CheckExact(v.ptr())) [[likely]] return nb::borrow(v);
    return exact_int_other(v, what);
}
} // namespace detail

template <Name What>
struct Octet : Converted {
    std::uint8_t value;
    Octet(nb::handle h)
        : Converted(detail::exact_int(h, What.text)), value(octet_value(held, What.text)) {}
    static nb::object describe() { return text("octet: %s, 0 to 255", What.text); }
};

template <long long Max, Name What>
struct Field : Converted {
    static_assert(Max >= 0);
    uint_for<Max> value;
    Field(nb::handle h)
        : Converted(detail::exact_int(h, What.text)),
          value(static_cast<uint_for<Max>>(field_value(held, Max, What.text))) {}
    static nb::object describe() { return text("field: %s, 0 to %lld", What.text, Max); }
};

template <Name What>
using U16 = Field<0xFFFF, What>;

using Port = Octet<"port">;

// A parameter handed on as the caller gave it, by design: the reason says
// why (the front end's own object, a value the operation only stores for
// its caller ...). The body may hand it on; it converts nothing of it.
template <Name Reason>
struct AsGiven : nb::handle {
    AsGiven(nb::handle h) : nb::handle(h) {}
    static nb::object describe() { return text("as given: %s", Reason.text); }
};

} // namespace vb
