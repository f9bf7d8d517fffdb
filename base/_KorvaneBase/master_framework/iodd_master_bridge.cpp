// IoddMasterBridge: the record of one discovered master. It keeps every
// value exactly as the discovery handed it over; the base driver and the
// bound master driver are plain attributes, the identity is read through
// read-only properties and shown in the JSON text form.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(IoddMasterBridge, "IoddMasterBridge", "", R"(IODD master bridge class.)");

VB_INIT_STORE(IoddMasterBridge,
              "self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, "
              "productCode, fwVersion, serialNumber, special=None, masterDrv=None",
              R"(Record one master found by the base driver baseDrv, optionally bound to its master driver masterDrv.)",
              "_base", "_address", "_mac", "_vendorId", "_deviceId", "_name", "_vendor",
              "_productName", "_productCode", "_fwVersion", "_serialNumber", "_special",
              "_master");

VB_ALIAS(IoddMasterBridge, address, "_address", R"(Address of the master.)");
VB_ALIAS(IoddMasterBridge, mac, "_mac", R"(MAC address of the master.)");
VB_ALIAS(IoddMasterBridge, vendorId, "_vendorId", R"(Vendor ID of the master.)");
VB_ALIAS(IoddMasterBridge, deviceId, "_deviceId", R"(Device ID of the master.)");
VB_ALIAS(IoddMasterBridge, name, "_name", R"(Station name of the master.)");
VB_ALIAS(IoddMasterBridge, vendor, "_vendor", R"(Vendor name.)");
VB_ALIAS(IoddMasterBridge, productName, "_productName", R"(Product name.)");
VB_ALIAS(IoddMasterBridge, productCode, "_productCode", R"(Product code.)");
VB_ALIAS(IoddMasterBridge, fwVersion, "_fwVersion", R"(Firmware version.)");
VB_ALIAS(IoddMasterBridge, serial, "_serialNumber", R"(Serial number.)");
VB_ALIAS(IoddMasterBridge, special, "_special", R"(Special information of the master.)");

// The keys of the text form and the attributes they show, in order.
struct Shown {
    const char *key;
    PyObject *(*attr)();
};

VB_METHOD(IoddMasterBridge, __repr__, "self", (self),
R"(The record as JSON text: the identity of the master under the key "IoddMasterBridge".)") {
    static const Shown shown[] = {
        {"address", [] { return VB_STR("_address"); }},
        {"MAC address", [] { return VB_STR("_mac"); }},
        {"vendor ID", [] { return VB_STR("_vendorId"); }},
        {"device ID", [] { return VB_STR("_deviceId"); }},
        {"name", [] { return VB_STR("_name"); }},
        {"vendor", [] { return VB_STR("_vendor"); }},
        {"product name", [] { return VB_STR("_productName"); }},
        {"product code", [] { return VB_STR("_productCode"); }},
        {"firmware version", [] { return VB_STR("_fwVersion"); }},
        {"serial number", [] { return VB_STR("_serialNumber"); }},
        {"special", [] { return VB_STR("_special"); }},
    };
    nb::dict inner;
    for (const Shown &s : shown) vb::dict_set(inner, s.key, vb::getattr(self, s.attr()));
    nb::dict outer;
    vb::dict_set(outer, "IoddMasterBridge", inner);
    return vb::json_dumps(outer);
}

} // namespace VB_UNIT
} // namespace
