// The module's names around its classes: the sibling modules, the
// interpreter modules the vendor classes use, and the shared classes taken
// from _KorvaneBase under their own names. The classes find them here by
// name when they run, so a test can substitute one.
#include "korvane.hpp"

namespace {

VB_GLOBAL(_KorvaneBase, vb::import("velmora.base._KorvaneBase"));
VB_GLOBAL(_Pellune, vb::import("velmora.base._Pellune"));
VB_GLOBAL(Brandolt, vb::import("velmora.base.Brandolt"));

VB_GLOBAL(IntEnum, vb::getattr(vb::import("enum"), VB_STR("IntEnum")));
VB_GLOBAL(socket, vb::import("socket"));
VB_GLOBAL(time, vb::import("time"));
VB_GLOBAL(datetime, vb::import("datetime"));
VB_GLOBAL(json, vb::import("json"));
VB_GLOBAL(collections, vb::import("collections"));
// urllib with its parse submodule loaded.
VB_GLOBAL(urllib, (vb::import("urllib.parse"), vb::import("urllib")));
VB_GLOBAL(urllib3, vb::import("urllib3"));
// The serial-port package as _KorvaneBase bound it; nothing when it is not
// installed (the USB serial drivers then cannot open a port).
VB_MODULE_STEP(import_serial) {
    nb::object base = vb::global(VB_STR("_KorvaneBase"));
    PyObject *serial = PyDict_GetItemWithError(PyModule_GetDict(base.ptr()), VB_STR("serial"));
    if (serial) m.attr("serial") = nb::borrow(serial);
    else if (PyErr_Occurred()) throw nb::python_error();
}

nb::object from_korvanebase(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("_KorvaneBase")), name);
}

VB_GLOBAL(IoddBaseDriver, from_korvanebase(VB_STR("IoddBaseDriver")));
VB_GLOBAL(UdpBaseDriver, from_korvanebase(VB_STR("UdpBaseDriver")));
VB_GLOBAL(EthBaseDriver, from_korvanebase(VB_STR("EthBaseDriver")));
VB_GLOBAL(HttpBaseDriver, from_korvanebase(VB_STR("HttpBaseDriver")));
VB_GLOBAL(CommDriver, from_korvanebase(VB_STR("CommDriver")));
VB_GLOBAL(IpCommDriver, from_korvanebase(VB_STR("IpCommDriver")));
VB_GLOBAL(CommonMasterDriver, from_korvanebase(VB_STR("CommonMasterDriver")));
VB_GLOBAL(IoddMasterDriver, from_korvanebase(VB_STR("IoddMasterDriver")));
VB_GLOBAL(IpMasterDriver, from_korvanebase(VB_STR("IpMasterDriver")));
VB_GLOBAL(IoddMasterBridge, from_korvanebase(VB_STR("IoddMasterBridge")));
VB_GLOBAL(Korvane, from_korvanebase(VB_STR("Korvane")));
VB_GLOBAL(CommonDrv, from_korvanebase(VB_STR("CommonDrv")));
VB_GLOBAL(SerialBaseDriver, from_korvanebase(VB_STR("SerialBaseDriver")));
VB_GLOBAL(UsbCommDriver, from_korvanebase(VB_STR("UsbCommDriver")));
VB_GLOBAL(UsbSerialMasterDriver, from_korvanebase(VB_STR("UsbSerialMasterDriver")));
VB_GLOBAL(UsbSerial, from_korvanebase(VB_STR("UsbSerial")));

} // namespace
