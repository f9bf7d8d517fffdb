// A master's connect and registration against its base driver's close: a
// connect that a close meets ends with the refusal of a closed driver and
// leaves nothing registered, and the close finds the master as the connect
// left it (connected and registered, or neither).
//
// - A connect (a master's connect, or a constructor's first contact with its
//   registration) runs "in flight" (connecting): its base driver counts it
//   from its start to its end. A connect that starts while a close runs in
//   another thread, or once the driver is closed, is refused at once.
// - Its registrations (register_master) are made under the driver's close
//   lock, taken without waiting: while a close runs in another thread, or
//   once the driver is closed, they are refused, so no close can come
//   between the check and the registration (the registry's class entries,
//   which the close takes away, are there).
// - A close first waits for the connects in flight of other threads
//   (wait_for_connects), within its bound; they end at their next
//   registration, refused, having undone what they had done. Past the bound
//   the close fails as a close whose lock did not come does. A connect that
//   is a coroutine on the shared loop counts as another thread's.
#pragma once

#include "accessors.hpp"
#include "base_close.hpp"
#include "clock.hpp"
#include "link_gate.hpp"
#include "with_lock.hpp"

#include <memory>

namespace common {

namespace nb = nanobind;

// A fresh record of the connects in flight of a base driver: a
// threading.Condition (its lock guards the list) and the list of their
// entries, one per connect (the connecting thread's identity, or a
// coroutine's own object, see ConnectInFlight). The framework's
// constructor gives each base driver its own (_connectsInFlight).
inline nb::object new_connects_in_flight() {
    return vb::tuple_of(
        {vb::call(vb::getattr(vb::import("threading"), VB_STR("Condition"))), nb::list()});
}

namespace detail {

// The connects in flight of the base driver `base`: the record its
// construction made, read as an attribute (its dictionary is never made
// for it, see close_lock); for a driver made without the framework's
// constructor, made at first use and kept in its dictionary.
inline nb::object connects_in_flight(nb::handle base) {
    nb::object kept = vb::getattr_opt(base, VB_STR("_connectsInFlight"));
    if (kept.is_valid()) return kept;
    nb::object state = vb::getattr(base, VB_STR("__dict__"));
    nb::object fresh = new_connects_in_flight();
    // Of two first connects at once, both take the pair stored first.
    return vb::call_method(state, VB_STR("setdefault"), nb::handle(VB_STR("_connectsInFlight")),
                           fresh);
}

inline nb::object this_thread() {
    return vb::call_method(vb::import("threading"), VB_STR("get_ident"));
}

// Runs body() holding the close lock of `base`, taken without waiting; the
// refusal of a closed driver when another thread holds it (a close under
// way) or the driver is closed.
template <typename F>
void while_no_close(nb::handle base, F &&body) {
    nb::object lock = close_lock(base);
    if (!vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_False))))
        refuse_unregistered(vb::call_method(base, VB_STR("driverName")));
    releasing(lock, [&] {
        refuse_closed_base(base);
        body();
        return nb::object();
    });
}

} // namespace detail

// A connect of a master in flight on its base driver (see above), counted
// from begin() to end(): an entry `token` in the driver's list of connects,
// which a close waits for. connecting() makes one for a connect that is a
// call on one thread (the thread's identity its entry); a connect that is a
// coroutine, whose steps run on the shared loop, keeps one in its step
// function from its making to its end, with an entry of its own.
class ConnectInFlight {
public:
    ConnectInFlight() = default;
    ConnectInFlight(const ConnectInFlight &) = delete;
    ConnectInFlight &operator=(const ConnectInFlight &) = delete;

    // Counts a connect of a master of the base driver `base` under `token`:
    // refused first, with nothing counted, while a close of the driver runs
    // in another thread or once it is closed.
    void begin(nb::handle base, nb::handle token) {
        nb::object pair = detail::connects_in_flight(base);
        nb::object cond = vb::item(pair, 0), entries = vb::item(pair, 1);
        detail::while_no_close(base, [&] {
            with_lock(cond, [&] {
                vb::call_method(entries, VB_STR("append"), token);
                return nb::none();
            });
        });
        cond_ = std::move(cond);
        entries_ = std::move(entries);
        token_ = nb::borrow(token);
    }

    // The connect has ended: its entry goes and the close waiting for it
    // is told. Once; an error of this (an interruption) goes on.
    void end() {
        if (!token_.is_valid()) return;
        nb::object cond = std::move(cond_), entries = std::move(entries_), token = std::move(token_);
        with_lock(cond, [&] {
            vb::call_method(entries, VB_STR("remove"), token);
            vb::call_method(cond, VB_STR("notify_all"));
            return nb::none();
        });
    }

    // A connect dropped without its end (a coroutine closed or lost before
    // it ended) ends here; an error of that is reported, never raised.
    ~ConnectInFlight() {
        if (!token_.is_valid()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (vb::Caught e = vb::attempt([&] {
            end();
        }))
            e.discard_as_unraisable("ending a connect in flight");
        PyErr_Restore(t, v, tb);
    }

private:
    nb::object cond_, entries_, token_;
};

// Runs body(), a connect of `master` (the master's connect, or a
// constructor's first contact and registration), as a connect in flight on
// its base driver (see above): refused first, with nothing done, while a
// close of the driver runs in another thread or once it is closed. The
// master's operations that body() makes pass the gate of the link
// (link_gate.hpp) before the master counts as connected.
template <typename F>
void connecting(nb::handle master, F &&body) {
    ConnectInFlight flight;
    flight.begin(vb::getattr(master, VB_STR("baseDrv")), detail::this_thread());
    vb::on_error([&] {
        // The master's operations the connect makes pass the gate.
        const ConnectingHere here(master);
        body();
    }, [&] { flight.end(); });
    flight.end();
}

// A connect in flight that is a coroutine (ConnectInFlight), begun on the
// base driver `base` on the caller's thread when the coroutine is made: its
// entry is an object of its own, since its steps run on the shared loop's
// thread.
inline std::shared_ptr<ConnectInFlight> connect_coroutine_in_flight(nb::handle base) {
    auto flight = std::make_shared<ConnectInFlight>();
    flight->begin(base, vb::checked(PyObject_CallNoArgs(
                              reinterpret_cast<PyObject *>(&PyBaseObject_Type))));
    return flight;
}

// Registers `master` with the registry's `method` (addMasterDriver or
// addActiveMasterDriver) under `address`, while its base driver is open and
// no close of it runs in another thread; otherwise DriverException "No
// driver registered for <driver>." and nothing is registered.
inline void register_master(nb::handle master, PyObject *method, nb::handle address) {
    nb::object base = vb::getattr(master, VB_STR("baseDrv"));
    detail::while_no_close(base, [&] {
        vb::call_method(registry(), method, address, master);
    });
}

// The first step of a close of the base driver `base`: waits for the
// connects in flight of other threads to end (a connect of this thread,
// whose own code closes the driver, is not waited for; a coroutine's runs
// on the shared loop, another thread), at most `seconds`
// (a float object); past it DriverException "<driver>: time-out waiting for
// the connect under way". Called holding the driver's close lock, so that
// the connects end refused at their next registration. A connect enters
// its list holding that lock too (ConnectInFlight::begin), so none joins
// while the close holds it: an empty list (the usual case) needs no wait.
inline void wait_for_connects(nb::handle base, nb::handle seconds) {
    nb::object kept = vb::getattr_opt(base, VB_STR("_connectsInFlight"));
    if (kept.is_valid() && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2) {
        PyObject *listed = PyTuple_GET_ITEM(kept.ptr(), 1);
        if (PyList_CheckExact(listed) && PyList_GET_SIZE(listed) == 0) return;
    }
    nb::object pair = detail::connects_in_flight(base);
    nb::object cond = vb::item(pair, 0), entries = vb::item(pair, 1);
    nb::object me = detail::this_thread();
    const double deadline = monotonic_clock() + float_value(seconds);
    with_lock(cond, [&] {
        for (;;) {
            bool others = false;
            for (nb::handle t : vb::list_of(entries))
                if (!vb::equal(t, me)) others = true;
            if (!others) break;
            const double left = deadline - monotonic_clock();
            if (left <= 0)
                vb::raise("DriverException",
                          vb::percent(nb::str("%s: time-out waiting for the connect under way"),
                                      vb::items(vb::call_method(base, VB_STR("driverName")))));
            // In slices in the main thread: a Ctrl-C that did not wake the
            // wait is heard at the next one (signal_slice).
            vb::call_method(cond, VB_STR("wait"), nb::float_(signal_slice(left)));
        }
        return nb::none();
    });
}

// The port steps of a full connect: the port count, read when the master
// has none yet, then the ports activated when the connect's options ask so.
inline void connect_ports(nb::handle master, nb::handle options, bool activate) {
    if (!vb::truthy(vb::getattr(master, VB_STR("numPorts"))))
        vb::call_method(master, VB_STR("_getNumPorts"), options);
    if (activate) vb::call_method(master, VB_STR("_activatePorts"), nb::none(), options);
}

} // namespace common
