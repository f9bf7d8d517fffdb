// Shared by the files of TmgMasterDriver and of its IP and USB masters: one
// exchange through the master's link and the checks of its answer; the
// first contact of a new master and the master's text form are the shared
// ones of every family.
#pragma once

#include "shared/master_contact.hpp"
#include "shared/master_text.hpp"
#include "shared/port_activation.hpp"
#include "tmg/tmg.hpp"

// The signature and parameter names of setPortConfig, shared by the TMG
// master and the USB master's override (its defaults name the framework's
// enumerations, so a class using it declares the IoddMasterDriver scope).
#define TMG_SET_PORT_CONFIG_SIGNATURE                                                          \
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "                           \
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, " \
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "       \
    "noLock=False, check=True"
#define TMG_SET_PORT_CONFIG_PARAMS                                                             \
    (self, (common::MasterPort) port, (common::PortConfigSetting<"pinCQ">) pinCQ,               \
     (common::PortConfigSetting<"pinDIO">) pinDIO, (common::PortConfigSetting<"inBytes">) inBytes, \
     (common::PortConfigSetting<"outBytes">) outBytes, (common::PortConfigSetting<"dsCfg">) dsCfg, \
     (common::PortConfigSetting<"iolVer">) iolVer,                                              \
     (common::PortConfigSetting<"inspLevel">) inspLevel, (common::PortConfigSetting<"vid">) vid, \
     (common::PortConfigSetting<"did">) did, (common::Flag<"lastPort">) lastPort,              \
     (common::Flag<"noLock">) noLock, (common::Flag<"check">) check)

namespace korvane::tmg {

// self._processTMG(frame, stat, confCode=confCode, raiseErr=False,
// retPort=True, noLock=noLock): the link's triple. The port is always asked
// for, so that the payload starts at the same octet on every link.
inline nb::object exchange(nb::handle self, nb::handle frame, nb::handle stat,
                           nb::handle confCode, nb::handle noLock) {
    return vb::call_method(self, VB_STR("_processTMG"), frame, stat, vb::kw<"confCode">(confCode),
                           vb::kw<"raiseErr">(nb::handle(Py_False)),
                           vb::kw<"retPort">(nb::handle(Py_True)), vb::kw<"noLock">(noLock));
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

using shared::activate_ports_auto;
using shared::master_text;
using shared::undef_if_none;

} // namespace korvane::tmg
