// The master drivers that a base driver's getMaster hands out where the
// base driver itself makes master drivers to ask its masters through (the
// discovery of the USB serial base drivers, of the ioFly-BLE base driver
// and of the Turck-IP base driver, the master information of the Turck-IP
// and IQ2-IP base drivers): the driver left so for a master is set up by
// the one getMaster (or ioFly-BLE create) that takes it, never again under
// a caller who holds it, and a master address is set up by one getMaster at
// a time.
//
// - A discovery or a master information that makes a master driver and
//   leaves it registered for its master marks it as nobody's yet
//   (leave_idle). The first getMaster of that master takes the mark with the
//   driver (take_idle_master) and sets the driver up as a new one; the mark
//   is taken with no Python code between the look and the taking, so of two
//   getMaster at once one takes it. A driver handed out is the caller's: a
//   later getMaster of its master makes a new driver, which the framework's
//   constructor refuses for the registered address before anything is
//   opened.
// - The set-up of a master address (the driver taken, or a new one made, its
//   first contact and registration) is claimed on the base driver for its
//   whole time (SetUpClaim): a getMaster of the same address meanwhile is
//   refused at once, before it opens anything, as the framework's
//   constructor refuses an address already registered.
// - A driver taken whose set-up fails is registered and marked again
//   (put_back_idle), so that a refused getMaster leaves the registry as it
//   was.
//
// set_up_master is the whole of it for a getMaster that is a call; the
// ioFly-BLE create, a coroutine, holds the claim and a taken driver across
// its steps and uses the parts (idle_or_new_master).
#pragma once

#include "accessors.hpp"
#include "master_registration.hpp"

namespace common {

namespace nb = nanobind;

namespace detail {

// The mark of a master driver that a discovery left and nobody took yet:
// an entry of its instance dictionary.
inline PyObject *idle_mark() { return VB_STR("_leftByDiscovery"); }

// The addresses whose masters are being set up by a getMaster of the base
// driver `base`: a set, made at first use and kept in the driver's
// dictionary.
inline nb::object addresses_in_set_up(nb::handle base) {
    nb::object state = vb::getattr(base, VB_STR("__dict__"));
    nb::object kept = nb::borrow(vb::dict_get(state, VB_STR("_mastersInSetUp")));
    if (kept.is_valid()) return kept;
    nb::object fresh = vb::checked(PySet_New(nullptr));
    // Of two first set-ups at once, both take the set stored first.
    return vb::call_method(state, VB_STR("setdefault"), nb::handle(VB_STR("_mastersInSetUp")),
                           fresh);
}

// DriverException "<driver> master already active for "<address>"", the
// framework constructor's refusal of an address that has a master driver.
[[noreturn]] inline void refuse_taken_address(nb::handle base, nb::handle address) {
    nb::object name = vb::call_method(base, VB_STR("driverName"));
    vb::raise("DriverException", vb::percent(nb::str("%s master already active for \"%s\""),
                                             vb::items(name, address)));
}

} // namespace detail

// Marks `drv`, a master driver that a discovery just made and left
// registered for its master, as nobody's yet: the first getMaster of its
// master takes it (take_idle_master).
inline void leave_idle(nb::handle drv) {
    vb::dict_set(vb::getattr(drv, VB_STR("__dict__")), detail::idle_mark(), Py_True);
}

// The master driver that a discovery of `baseDrv` left registered for
// `address` (leave_idle) and nobody took yet, taken with its mark and out of
// the registry, to be set up by a getMaster as a new driver would be (whose
// constructor registers it again); an invalid object when there is none. A
// driver that is connected, registered as an active master (a master whose
// link was lost reads as not connected while it is still registered as
// connected) or reconnecting is in use: it loses its mark and stays. Any
// other registered driver is left for the constructor's refusal.
inline nb::object take_idle_master(nb::handle baseDrv, nb::handle address) {
    if (!PyUnicode_Check(address.ptr())) return {};
    nb::object reg = registry();
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) return {};
    nb::object drv = vb::call_method(reg, VB_STR("getMasterDriver"), address);
    if (!vb::getattr(drv, VB_STR("baseDrv")).is(baseDrv)) return {};
    // The mark is looked at and taken with no Python code in between (an
    // exact text key of a dict): one getMaster takes it.
    nb::object state = vb::getattr_opt(drv, VB_STR("__dict__"));
    if (!state.is_valid() || !PyDict_Check(state.ptr())) return {};
    PyObject *mark = PyDict_GetItemWithError(state.ptr(), detail::idle_mark());
    if (!mark) {
        if (PyErr_Occurred()) throw nb::python_error();
        return {};
    }
    if (PyDict_DelItem(state.ptr(), detail::idle_mark()) < 0) throw nb::python_error();
    if (vb::truthy(vb::getattr(drv, VB_STR("_connected"), Py_False)) ||
        vb::truthy(vb::getattr(drv, VB_STR("_reconnectRunning"), Py_False)) ||
        vb::truthy(vb::call_method(reg, VB_STR("checkActiveMasterDriver"), address)))
        return {};
    vb::call_method(reg, VB_STR("removeMasterDriver"), address);
    return drv;
}

// The master driver through which the base driver `base` asks the master
// at `address` for its information (a discovery, a getMasterInfo): the one
// registered for the address, or one that base.getMaster(address) makes,
// left registered and marked for the master's first getMaster.
inline nb::object master_to_ask(nb::handle base, nb::handle address) {
    nb::object reg = registry();
    if (vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address)))
        return vb::call_method(reg, VB_STR("getMasterDriver"), address);
    nb::object drv = vb::call_method(base, VB_STR("getMaster"), address);
    leave_idle(drv);
    return drv;
}

// The driver `drv` that take_idle_master took for `address` and whose set-up
// failed, registered and marked again, so that the registry is as it was
// before the getMaster: while its base driver is open (register_master),
// and while no other driver was registered for the address meanwhile (a
// driver its caller made directly). What refuses it is dropped: a driver
// left out stands for nothing a later getMaster or discovery needs.
inline void put_back_idle(nb::handle drv, nb::handle address) {
    vb::Caught refused = vb::attempt([&] {
        register_master(drv, VB_STR("addMasterDriver"), address);
        leave_idle(drv);
    });
    if (refused && !refused.matches(PyExc_Exception)) refused.rethrow();
}

// The set-up of the master at `address` by a getMaster of the base driver
// `base`, claimed for the object's life: a second claim of the address
// while this one stands is refused at once (the framework constructor's
// DriverException for an address that has a master driver), before anything
// is opened. An address that is no text is not claimed (the constructor
// refuses it).
class SetUpClaim {
public:
    SetUpClaim(nb::handle base, nb::handle address) {
        if (!PyUnicode_Check(address.ptr())) return;
        // An exact text: the set's look-up and insertion run no Python code,
        // so no other claim comes between them.
        nb::object key = PyUnicode_CheckExact(address.ptr())
                             ? nb::borrow(address)
                             : vb::checked(PyUnicode_FromObject(address.ptr()));
        nb::object claims = detail::addresses_in_set_up(base);
        int taken = PySet_Contains(claims.ptr(), key.ptr());
        if (taken < 0) throw nb::python_error();
        if (taken) detail::refuse_taken_address(base, key);
        if (PySet_Add(claims.ptr(), key.ptr()) < 0) throw nb::python_error();
        claims_ = std::move(claims);
        key_ = std::move(key);
    }
    SetUpClaim(const SetUpClaim &) = delete;
    SetUpClaim &operator=(const SetUpClaim &) = delete;

    // Runs no Python code: the key is an exact text.
    ~SetUpClaim() {
        if (!claims_.is_valid()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PySet_Discard(claims_.ptr(), key_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }

private:
    nb::object claims_, key_;
};

// The master driver a set-up starts from: `idle` (what take_idle_master
// took for `address`, or an invalid object) set up anew by its own class's
// constructor with `args`, as a new driver is, and registered and marked
// again when that fails (put_back_idle); when there is none, a new driver
// of `cls` made with `args`.
template <typename... Args>
nb::object idle_or_new_master(nb::handle idle, nb::handle address, nb::handle cls,
                              const Args &...args) {
    if (!idle.is_valid()) return vb::call(cls, args...);
    vb::on_error([&] {
        vb::call_method(nb::handle((PyObject *)Py_TYPE(idle.ptr())), VB_STR("__init__"), idle,
                        args...);
    }, [&] { put_back_idle(idle, address); });
    return nb::borrow(idle);
}

// The master driver that getMaster of the base driver `baseDrv` hands out
// for `target` (an address, or a discovered master's record: its address
// is baseDrv._targetToAddress(target)): with the set-up of the address
// claimed throughout (SetUpClaim), the driver a discovery left for the
// master and nobody took yet, set up by its class's constructor as a new
// one, or a new driver of `cls`; either made with (baseDrv, target,
// options, connect) (idle_or_new_master).
inline nb::object set_up_master(nb::handle baseDrv, nb::handle cls, nb::handle target,
                                nb::handle options, nb::handle connect) {
    nb::object address = vb::call_method(baseDrv, VB_STR("_targetToAddress"), target);
    const SetUpClaim claim(baseDrv, address);
    return idle_or_new_master(take_idle_master(baseDrv, address), address, cls, baseDrv, target,
                              options, connect);
}

} // namespace common
