// The octets of a Python bytes-like object as a C++ span, and octets back
// as Python bytes or bytearray.
#pragma once

#include "vb/vb.hpp"

#include <cstdint>
#include <span>

namespace common {

namespace nb = nanobind;

using ByteSpan = std::span<const std::uint8_t>;

// The octets of a bytes-like object (anything else is converted with
// bytes(), so a sequence of small integers also serves; an int does not).
// Exact bytes are read in place; other objects through the buffer protocol.
// The view holds the object and its buffer until it ends: a mutable object
// (bytearray, a memoryview of one) stays pinned, so Python code run while
// the view is open (an item's __index__, a comparison) cannot resize it and
// leave the view on freed octets; resizing fails with BufferError. This is
// the one way a caller's octets are read across a call into Python.
class ByteView {
public:
    ByteView() = default;
    explicit ByteView(nb::handle o, const char *what = nullptr) { open(o, what); }
    ~ByteView() { close(); }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;

    // Views `o` (a view open before is closed first). A value that is no
    // octets keeps the class of the conversion's error (TypeError; ValueError
    // for an integer outside 0 to 255), its text naming the value: "<what>
    // <value> is not octets (<the conversion's text>)", `what` the argument
    // where the caller names it.
    void open(nb::handle o, const char *what = nullptr) {
        if (PyBytes_CheckExact(o.ptr()) || PyObject_CheckBuffer(o.ptr())) {
            open_buffer(o);
            return;
        }
        nb::object copy;
        vb::Caught e = vb::attempt([&] { copy = vb::checked(PyBytes_FromObject(o.ptr())); });
        if (e) refuse(std::move(e), o, what);
        open_buffer(copy);
    }

    // Views `o` through the buffer protocol only: an object without it is
    // refused with the protocol's TypeError ("a bytes-like object is
    // required"), nothing is converted.
    void open_buffer(nb::handle o) {
        close();
        if (PyBytes_CheckExact(o.ptr())) {
            owner_ = nb::borrow(o);
            data_ = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(o.ptr()));
            size_ = static_cast<size_t>(PyBytes_GET_SIZE(o.ptr()));
            return;
        }
        vb::checked(PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE));
        held_ = true;
        data_ = static_cast<const std::uint8_t *>(view_.buf);
        size_ = static_cast<size_t>(view_.len);
    }

    ByteSpan bytes() const { return {data_, size_}; }
    size_t size() const { return size_; }

private:
    [[noreturn]] static void refuse(vb::Caught e, nb::handle o, const char *what) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) e.rethrow();
        PyObject *kind = e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
        if (what) vb::fail(kind, "%s %R is not octets (%S)", what, o.ptr(), e.value().ptr());
        vb::fail(kind, "%R is not octets (%S)", o.ptr(), e.value().ptr());
    }

    void close() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
        owner_ = nb::object();
        data_ = nullptr;
        size_ = 0;
    }

    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
    const std::uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// The number of octets of a bytes-like object as ByteView reads them: its
// buffer's own size, never len(), which the object's class may answer
// otherwise (a check of a length that the octets do not have passes, and a
// read bounded by it runs past the buffer).
inline size_t octet_count(nb::handle o) {
    ByteView view(o);
    return view.size();
}

// The kinds of value a master's write takes for a port beside octets.
enum PdOutKinds : unsigned {
    kPdOctets = 0,      // octets only
    kPdNone = 1,        // None: nothing written for that port
    kPdLevels = 2,      // an integer 0 to 255: a level or one octet
    kPdTuples = 4,      // only a list or a tuple is a list of one a port
};

inline nb::object bytes_of(ByteSpan b) {
    return vb::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                                 static_cast<Py_ssize_t>(b.size())));
}

inline nb::object bytearray_of(ByteSpan b) {
    return vb::checked(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                                     static_cast<Py_ssize_t>(b.size())));
}

} // namespace common
