// Shared by the files of TmgMasterDriver: one exchange through the master's
// link and the checks of its answer.
#pragma once

#include "tmg/tmg.hpp"

namespace korvane::tmg {

// self._processTMG(frame, stat, confCode=confCode, raiseErr=False,
// retPort=True, noLock=noLock): the link's triple. The port is always asked
// for, so that the payload starts at the same octet on every link.
inline nb::object exchange(nb::handle self, nb::handle frame, nb::handle stat,
                           nb::handle confCode, nb::handle noLock) {
    return vb::call_method_kw(self, VB_STR("_processTMG"),
                              VB_CONST(vb::kwnames({"confCode", "raiseErr", "retPort", "noLock"})),
                              frame, stat, confCode, nb::handle(Py_False), nb::handle(Py_True),
                              noLock);
}

// The payload of an exchange's triple; for an answer with another code (no
// payload) the link's DriverException for it, naming the master's address.
inline nb::object payload_of(nb::handle self, nb::handle ret, nb::handle frame) {
    nb::object payload = vb::item(ret, 0);
    if (!payload.is_none()) return payload;
    ByteView rest(vb::item(ret, 1));
    ByteView request(frame);
    raise_unexpected(vb::getattr(self, VB_STR("address")), rest.bytes(),
                     requested_port(request.bytes()));
}

// The first octet of an exchange's payload (the confirmation's octet 5). A
// confirmation without payload is an unexpected response.
inline nb::object first_octet(nb::handle self, nb::handle ret, nb::handle frame) {
    nb::object payload = payload_of(self, ret, frame);
    ByteView view(payload);
    if (view.size() == 0) {
        // Octets 3 and 4 of the answer: its code and port.
        std::uint8_t head[2] = {0, 0};
        head[0] = static_cast<std::uint8_t>(int_value(vb::item(ret, 1)));
        nb::object port = vb::item(ret, 2);
        ByteSpan rest(head, port.is_none() ? 1 : 2);
        if (!port.is_none()) head[1] = static_cast<std::uint8_t>(int_value(port));
        vb::raise("DriverException",
                  vb::percent(nb::str("Unexpected response %s: %s"),
                              vb::items(vb::getattr(self, VB_STR("address")),
                                        str_of(hex_delim(rest, '.')))));
    }
    return nb::int_(view.bytes()[0]);
}

} // namespace korvane::tmg
