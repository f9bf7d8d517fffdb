// The first contact of a new master driver, as every family's constructor
// makes it.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "master_registration.hpp"

namespace korvane::shared {

// The first contact of a new master driver: connect() (the caller's
// connect call), then, unless `stay`, self.disconnect(options, check=True)
// when it is connected. When the connect fails the connection is closed as
// well (an error of that is dropped) and the connect's error passes on.
template <typename Connect>
void contact_master(nb::handle self, nb::handle options, bool stay, Connect &&connect) {
    auto close_again = [&] {
        if (!stay && vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::call_method(self, VB_STR("disconnect"), options,
                            vb::kw<"check">(nb::handle(Py_True)));
    };
    if (vb::Caught e = vb::attempt([&] {
        connect();
    })) {
        // The connect's error is the one the caller sees.
        if (vb::attempt([&] {
            close_again();
        })) {
        }
        e.rethrow();
    }
    close_again();
}

// The first contact of a new master driver (contact_master), then
// `between()`, then its registration as master driver, as one connect in
// flight on its base driver (common::connecting): a close of the driver
// that comes meanwhile waits for it, and it ends with the refusal of a
// closed driver, registered nowhere. When the registration is refused the
// master, if the contact left it connected, is disconnected again, its
// registration as connected master taken back with it (an error of that is
// dropped), and the refusal passes on.
template <typename Connect, typename Between>
void contact_and_register(nb::handle self, nb::handle options, bool stay, Connect &&connect,
                          Between &&between) {
    common::connecting(self, [&] {
        contact_master(self, options, stay, connect);
        between();
        if (vb::Caught e = vb::attempt([&] {
            common::register_master(self, VB_STR("addMasterDriver"), common::address_of(self));
        })) {
            if (vb::attempt([&] {
                if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
                    vb::call_method(self, VB_STR("disconnect"), options,
                                    vb::kw<"force">(nb::handle(Py_True)));
            })) {
            }
            e.rethrow();
        }
    });
}

template <typename Connect>
void contact_and_register(nb::handle self, nb::handle options, bool stay, Connect &&connect) {
    contact_and_register(self, options, stay, connect, [] {});
}

// The last steps of a transport master's constructor: its command set
// (`commands`, the nested class `commandsClass` of the family's master class
// `family`, made for self), the first contact (connect; unless `connect`,
// disconnected again) and its registration as master driver
// (contact_and_register).
inline void finish_master(nb::handle self, nb::handle options, nb::handle connect,
                          PyObject *family, PyObject *commandsClass) {
    vb::setattr(self, VB_STR("commands"),
                vb::call(vb::getattr(vb::global(family), commandsClass), self));
    const bool stay = vb::truthy(connect);
    contact_and_register(self, options, stay, [&] {
        vb::call_method(self, VB_STR("connect"), options, nb::bool_(!stay));
    });
}

} // namespace korvane::shared
