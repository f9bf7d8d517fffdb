// The first contact of a new master driver, as every family's constructor
// makes it.
#pragma once

#include "korvane.hpp"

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
    try {
        connect();
    } catch (nb::python_error &) {
        // The connect's error is the one the caller sees.
        try {
            close_again();
        } catch (nb::python_error &) {
        }
        throw;
    }
    close_again();
}

} // namespace korvane::shared
