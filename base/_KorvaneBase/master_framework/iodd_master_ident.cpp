// IoddMasterDriver: identifying the device on a port. readPage1 reads Direct
// Parameter page 1 (ISDU index 0, subindex 0) through the master's own read
// and hands back what the page decoder makes of it; getIdentName names the
// identification parameters by ISDU index.
#include "converters.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

// The IO-Link identification parameters at ISDU indexes 16 to 24.
VB_ATTR(IoddMasterDriver, _identNames,
        vb::tuple_of({nb::str("vendorName"), nb::str("vendorText"), nb::str("productName"),
                      nb::str("productId"), nb::str("productText"), nb::str("serialNumber"),
                      nb::str("hardwareRevision"), nb::str("firmwareRevision"),
                      nb::str("applicationSpecificTag")}));

nb::object no_page() {
    nb::handle none = Py_None;
    return vb::tuple_of({none, none, none, none});
}

VB_METHOD(IoddMasterDriver, readPage1, "self, port, iodd=None, noneIfException=False, noLock=False",
          (self, (common::MasterPort) port,
           (vb::AsGiven<"the front end's object of the device, handed to read">) iodd,
           (common::Flag<"noneIfException">) noneIfException, (common::Flag<"noLock">) noLock),
R"(Read and decode the Direct Parameter page 1 of the device on port.

Returns (page-1 dictionary, process-data input length, output length, master cycle time in ms), or four Nones when the device answers nothing (or, with noneIfException, when the read fails). A failed read raises DriverException "Device not found: ..."; a port the master does not have raises IndexError, one that is no integer TypeError, before anything is read.)") {
    nb::object page;
    if (vb::Caught e = vb::attempt([&] {
        nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
        page = vb::call_method(self, VB_STR("read"), port, nb::int_(0), nb::int_(0), stat, iodd,
                               noLock);
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        if (noneIfException.value) return no_page();
        nb::object error = vb::call(vb::exc_class("DriverException"),
                                    vb::add(nb::str("Device not found: "), vb::str(e.value())));
        // Raised while handling the read's error, as an except clause would.
        PyException_SetContext(error.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    if (page.is_none()) return no_page();
    // The decoder's own errors reach the caller unchanged.
    return vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("parseDirectParameterPage"), page);
}

VB_STATIC(IoddMasterDriver, getIdentName, "index, var=None",
          ((common::Index) index,
           (vb::AsGiven<"the front end's description of the variable, asked for its name">) var),
R"(The name of the identification parameter at ISDU index: the IO-Link name for 16 to 24, else var["name"] when var (its description) is given, else "Index <index>". TypeError for an index that is no integer; the overflow error for one beyond 0 to 65535.)") {
    if (vb::compare(nb::int_(16), index, Py_LE) && vb::compare(index, nb::int_(24), Py_LE)) {
        nb::object names =
            vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_identNames"));
        return vb::getitem(names, vb::checked(PyNumber_Subtract(index.ptr(), nb::int_(16).ptr())));
    }
    if (vb::truthy(var)) return vb::getitem(var, nb::str("name"));
    return vb::percent(nb::str("Index %d"), vb::items(index));
}

} // namespace VB_UNIT
} // namespace
