// Iq2MasterDriver: the IQ2 protocol core, every master operation in IQI
// telegrams, whatever the link. The TCP and USB masters add the exchange of
// one telegram (_iq2sendRcvNoLock) and the event hand-over.
//
// Here: the class, its ISDU error table, construction, the master
// information, the one port, the wrong-device test and the text form. The
// telegrams, parameters and status octet are in iq2_telegrams.cpp, the
// command set in iq2_commands.cpp.
#include "iq2/iq2.hpp"
#include "shared/master_text.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

VB_CLASS(Iq2MasterDriver, "Iq2MasterDriver", "CommonMasterDriver",
         R"(IQ2 master communication driver.)");

// The defaults of the port operations name the framework's enumerations.
VB_SCOPE(Iq2MasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

// The ISDU errors of the family: the standard table, then the IQ2 codes, in
// a dictionary of the class's own.
VB_CLASS_STEP(Iq2MasterDriver) { cls.attr("isduErrorsDef", shared::isdu_error_table({"STD", "IQ2"})); }

VB_METHOD(Iq2MasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (MasterBaseDrv) baseDrv, (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (MasterConnect) connect,
           (MasterNumPorts) numPorts),
R"(Set up the common master for numPorts ports (the transports pass 0: the one port is set up at connect). Nothing is sent to the master.)") {
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, numPorts);
    return nb::none();
}

VB_METHOD(Iq2MasterDriver, getMasterInfo, "self, noLock=False",
          (self, (common::Flag<"noLock">) noLock),
R"(Read the master information (serial number: parameter 5, stack version: parameter 16) into _masterInfo and return it; None while the master is not connected.

noLock: the caller holds the master's lock. A stack version of fewer than two octets raises DriverException; _masterInfo keeps its value when a read fails.)") {
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object stat = master_stat(self);
    nb::object serial = vb::call_method(self, VB_STR("_readParam"), nb::int_(5), stat, noLock);
    ByteView sv(serial);
    nb::object serialText = vb::checked(PyUnicode_DecodeUTF8(
        reinterpret_cast<const char *>(sv.bytes().data()), static_cast<Py_ssize_t>(sv.size()),
        "strict"));
    nb::object stack = vb::call_method(self, VB_STR("_readParam"), nb::int_(16), stat, noLock);
    ByteView st(stack);
    if (st.size() < 2)
        vb::raise("DriverException",
                  vb::percent(nb::str("%s %s: stack version of %s octets (2 expected)"),
                              vb::items(driver_name(self), vb::getattr(self, VB_STR("address")),
                                        nb::int_(st.size()))));
    nb::dict info;
    vb::dict_set(info, "Address", vb::getattr(self, VB_STR("address")));
    vb::dict_set(info, "Vendor ID", nb::none());
    vb::dict_set(info, "Device ID", nb::none());
    vb::dict_set(info, "Vendor Name", nb::str("unknown"));
    vb::dict_set(info, "Product Name", nb::none());
    vb::dict_set(info, "Product Code", nb::none());
    vb::dict_set(info, "Firmware Version", nb::none());
    vb::dict_set(info, "Serial Number", serialText);
    vb::dict_set(info, "Stack Version",
                 str_of(std::to_string(st.bytes()[0]) + "." + std::to_string(st.bytes()[1])));
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

VB_METHOD(Iq2MasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked for its "
                              "inspection-level and lost-device tests">) iodd),
R"(Whether the device on the port is the wrong one: its inspection-level test reports a mismatch and the device is not reported lost.)") {
    (void)self;
    nb::object mismatch = vb::call_method(iodd, VB_STR("_checkInspectionLevelWrongDev"));
    if (!vb::truthy(mismatch)) return mismatch;
    return nb::bool_(!vb::truthy(vb::call_method(iodd, VB_STR("_checkLostDev"))));
}

VB_METHOD(Iq2MasterDriver, _readPortModes, "self", (self),
R"(Nothing to read: the port mode is read from the status octet when asked for.)") {
    (void)self;
    return nb::none();
}

nb::list list_of_values(std::initializer_list<nb::handle> values) {
    nb::list l;
    for (nb::handle v : values) l.append(v);
    return l;
}

VB_METHOD(Iq2MasterDriver, _getNumPorts, "self, options=None",
          (self, (vb::AsGiven<"not used">) options),
R"(The master's one port: numPorts 1 and the per-port lists for it (again from the start when called again).)") {
    (void)options;
    vb::setattr(self, VB_STR("numPorts"), nb::int_(1));
    vb::setattr(self, VB_STR("_portsActivated"), list_of_values({nb::bool_(false)}));
    vb::setattr(self, VB_STR("_portModes"), list_of_values({nb::none()}));
    vb::setattr(self, VB_STR("_dioModes"), list_of_values({nb::none()}));
    vb::setattr(self, VB_STR("_status"), list_of_values({nb::int_(0), nb::int_(0)}));
    vb::setattr(self, VB_STR("_inspLevels"), list_of_values({nb::none()}));
    return nb::none();
}

VB_METHOD(Iq2MasterDriver, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::master_text_reading_info(self);
}

} // namespace VB_UNIT
} // namespace
