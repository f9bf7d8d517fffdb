// Shared by the Bluetooth LE base and master drivers: the classes the
// module set-up bound from the BLE library, the shared event loop's owner
// and the pieces of the coroutine step functions (the state dictionary,
// cancellations passed on).
#pragma once

#include "korvanebase.hpp"

namespace korvanebase::ble {

inline nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }

inline nb::object asyncio() { return vb::global(VB_STR("asyncio")); }

// A class of the BLE library as the module set-up bound it; a
// DriverException when the library is not installed.
inline nb::object bleak(PyObject *name) {
    PyObject *d = PyModule_GetDict(vb::this_module().ptr());
    PyObject *cls = PyDict_GetItemWithError(d, name);
    if (!cls && PyErr_Occurred()) throw nb::python_error();
    if (!cls || cls == Py_None || vb::global(VB_STR("BleakScanner")).is_none())
        vb::raise("DriverException", nb::str("Bleak not installed"));
    return nb::borrow(cls);
}

inline bool is_exception(nb::handle error) {
    return PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
}

// An awaited error that is not of the Exception family (a cancellation) is
// raised again; others are for the caller to judge.
inline void pass_cancellation(const vb::Resume &r) {
    if (r.failed() && !is_exception(r.error)) r.get();
}

// An entry of a coroutine's state dictionary, read and written.
inline nb::object st(nb::handle state, const char *key) {
    return vb::getitem(state, nb::str(key));
}
inline void put(nb::handle state, const char *key, nb::handle value) {
    vb::setitem(state, nb::str(key), value);
}

} // namespace korvanebase::ble
