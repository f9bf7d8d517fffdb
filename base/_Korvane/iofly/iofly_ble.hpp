// What the files of the ioFly Bluetooth LE transport share: the BLE
// library's names (looked up at each use), the pieces of the coroutine step
// functions (the state dictionary, an error kept and raised again) and the
// characteristics of an ioFly master.
#pragma once

#include "accessors.hpp"
#include "link_args.hpp"
#include "shared_loop.hpp"
#include "iofly/iofly.hpp"
#include "vb/coro.hpp"

namespace korvane::iofly::ble {

using common::address_of;
using common::registry;

inline nb::object asyncio() { return vb::global(VB_STR("asyncio")); }

// BleakClient as the _KorvaneBase set-up bound it (a test replaces it
// there); DriverException without the BLE library.
inline nb::object bleak_client() {
    nb::object cls = vb::getattr(vb::global(VB_STR("_KorvaneBase")), VB_STR("BleakClient"));
    if (cls.is_none()) vb::raise("DriverException", nb::str("Bleak not installed"));
    return cls;
}

// The master's BLE client; MasterNotConnectedException without one (never
// connected, or disconnected meanwhile: an argument's conversion may have
// disconnected it).
inline nb::object client_of(nb::handle self) {
    nb::object client = vb::getattr(self, VB_STR("_client"));
    if (client.is_none()) vb::raise("MasterNotConnectedException");
    return client;
}

inline nb::object base_class() { return vb::global(VB_STR("IoFlyBleBaseDriver")); }
inline nb::object rw_uuid() { return vb::getattr(base_class(), VB_STR("RW_UUID")); }
inline nb::object pd_uuid() { return vb::getattr(base_class(), VB_STR("R_PD_IN_UUID")); }

// An entry of a coroutine's state dictionary.
inline nb::object st(nb::handle state, const char *key) { return vb::getitem(state, nb::str(key)); }
inline void put(nb::handle state, const char *key, nb::handle value) {
    vb::setitem(state, nb::str(key), value);
}

// The state dictionary of a coroutine: its entries by name.
inline nb::dict state_of(std::initializer_list<std::pair<const char *, nb::handle>> entries) {
    nb::dict state;
    for (const auto &[key, value] : entries) vb::dict_set(state, key, value);
    return state;
}

// Raise the exception instance `error` again.
[[noreturn]] inline void raise_again(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// Whether an awaited step failed with an error of the Exception family (a
// cancellation is raised again at once).
inline bool failed_with_exception(const vb::Resume &r) {
    if (!r.failed()) return false;
    if (PyObject_IsInstance(r.error.ptr(), PyExc_Exception) != 1) r.get();
    return true;
}

// A coroutine awaiting `awaitable`, then answering f(its result, extra);
// f is a function without captures (the coroutine keeps its Python objects
// in its state).
template <typename F>
nb::object then(const char *qualname, nb::handle awaitable, nb::handle extra, F f) {
    return vb::make_coroutine(
        qualname,
        [stage = 0, f](vb::Resume &r) mutable {
            if (stage++ == 0) return vb::Step::await(vb::item(r.state, 0));
            return vb::Step::done(f(r.get(), vb::item(r.state, 1)));
        },
        vb::tuple_of({awaitable, extra}));
}

// A coroutine calling obj.name(*args) on the loop (a bridged operation
// started there gives its coroutine) and answering what that gives.
inline nb::object call_on_loop(const char *qualname, nb::handle obj, PyObject *name,
                               nb::handle args) {
    return vb::make_coroutine(
        qualname,
        [stage = 0](vb::Resume &r) mutable {
            if (stage++ == 0) {
                nb::object call = vb::getattr(vb::item(r.state, 0), vb::item(r.state, 1).ptr());
                return vb::Step::await(vb::call_object(call, vb::item(r.state, 2)));
            }
            return vb::Step::done(r.get());
        },
        vb::tuple_of({obj, nb::handle(name), args}));
}

// max(baseDrv._discoverTimeout, BleMasterDriver._minConnectTimeout): the
// connect time-out, read at each use.
inline nb::object connect_timeout(nb::handle master) {
    nb::object discover = vb::getattr(vb::getattr(master, VB_STR("baseDrv")),
                                      VB_STR("_discoverTimeout"));
    nb::object minimum =
        vb::getattr(vb::global(VB_STR("BleMasterDriver")), VB_STR("_minConnectTimeout"));
    return vb::compare(discover, minimum, Py_GT) ? discover : minimum;
}

} // namespace korvane::iofly::ble
