// Arguments of a link operation taken before its lock is taken or its
// coroutine is handed to the shared event loop: their conversion runs the
// caller's code (__bool__, __hash__, __eq__, __len__, __str__), which may
// want that lock itself (a disconnect of the master from the same thread)
// or close the driver, and must run on the caller's thread with nothing
// held. What is handed on is the interpreter's own kind of value, whose
// truth, hash and comparison run none of the caller's code.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// A statistics record given to an operation: the record itself, or None for
// a false value (no record kept), its truth asked here. A record is an
// object holding the figures an exchange feeds, as the registry's port view
// (DevStatistics) holds them: receiveDuration or sendReceiveDuration, each
// fed with add(). A true value that holds neither (a number slipped into
// the place of a time-out, a text, a Stat given in place of the view) is
// refused here, TypeError "stat <value> is not a statistics record ...",
// before anything is sent: the exchange would only find out once the
// request went out.
[[gnu::noinline]] inline nb::object stat_arg_other(nb::handle stat) {
    if (!vb::truthy(stat)) return nb::none();
    if (vb::hasattr(stat, VB_STR("receiveDuration")) ||
        vb::hasattr(stat, VB_STR("sendReceiveDuration")))
        return nb::borrow(stat);
    vb::fail(PyExc_TypeError,
             "stat %R is not a statistics record (the port's DevStatistics, or a false value "
             "for none)",
             stat.ptr());
}
[[gnu::always_inline]] inline nb::object stat_arg(nb::handle stat) {
    if (stat.is_none()) [[likely]] return nb::none();
    return stat_arg_other(stat);
}

// The records this thread's calls under way took as their statistics (the
// Stat converters alive on its stack, innermost last), so that a layer
// handed the same record by the layer that took it (an exchange passes it
// down through five of its own operations) takes it as it is instead of
// asking its truth and attributes again. Each entry is held by the
// converter that noted it, so an address here is that record's while it is
// noted (no other object can take its place); deeper nestings than the
// table holds are simply not noted. Plain data of the thread: noting and
// looking up run no Python code and make no object.
struct StatsTaken {
    static constexpr int kDepth = 8;
    PyObject *records[kDepth];
    int count = 0;

    bool holds(PyObject *record) const noexcept {
        for (int i = count; i-- > 0;)
            if (records[i] == record) return true;
        return false;
    }
    bool note(PyObject *record) noexcept {
        if (count == kDepth) return false;
        records[count++] = record;
        return true;
    }
    // Removes the innermost entry of `record` (converters end in the
    // reverse order of their making, but need not).
    void drop(PyObject *record) noexcept {
        for (int i = count; i-- > 0;)
            if (records[i] == record) {
                for (int j = i + 1; j < count; ++j) records[j - 1] = records[j];
                --count;
                return;
            }
    }
};
inline thread_local StatsTaken stats_taken;

// Whether a statistics record handed on by stat_arg keeps figures, asked
// under a lock: None and the interpreter's own values (False, 0) by their
// truth, which runs no code of the caller's; any other object is a record.
inline bool stat_kept(nb::handle stat) {
    PyObject *s = stat.ptr();
    if (s == Py_None) return false;
    if (PyBool_Check(s) || PyLong_CheckExact(s) || PyFloat_CheckExact(s) ||
        PyUnicode_CheckExact(s) || PyBytes_CheckExact(s) || PyTuple_CheckExact(s) ||
        PyList_CheckExact(s) || PyDict_CheckExact(s))
        return vb::truthy(stat);
    return true;
}

// text_arg's whole rule, out of the line of its common case (a text's
// truth is its length, asked without the protocol).
[[gnu::noinline]] inline nb::object text_arg_other(nb::handle value, const char *what,
                                                   bool optional) {
    if (PyUnicode_CheckExact(value.ptr()))
        return optional && !PyUnicode_GET_LENGTH(value.ptr()) ? nb::none() : nb::borrow(value);
    if (optional && !vb::truthy(value)) return nb::none();
    if (!PyUnicode_Check(value.ptr()))
        vb::fail(PyExc_TypeError, "%s %R is not a text", what, value.ptr());
    return vb::checked(PyUnicode_FromObject(value.ptr()));
}

// An address (a master's IP address, serial device path or BLE address), or
// a text a lookup matches against, as an exact str: a str subclass is copied
// (its own __hash__ and __eq__ are not the copy's). `optional`: a false
// value (None, an empty text) stands for none and gives None. Anything else
// is refused with TypeError "<what> <value> is not a text". An exact text
// that stands for itself is taken where the call is written, the rest by
// text_arg_other.
[[gnu::always_inline]] inline nb::object text_arg(nb::handle value, const char *what,
                                                  bool optional = false) {
    if (PyUnicode_CheckExact(value.ptr()) && (!optional || PyUnicode_GET_LENGTH(value.ptr())))
        [[likely]] return nb::borrow(value);
    return text_arg_other(value, what, optional);
}

} // namespace common
