// TmgIp: the device driver of the IO-Link devices on the ports of TMG-IP
// masters (also of the web-server masters, which are TMG-IP masters too).
// Everything it does goes through its master driver; the process-data,
// digital I/O, event and streaming operations come from CommonDrv.
#include "accessors.hpp"
#include "tmg/tmg.hpp"

namespace {

using namespace korvane;
using korvane::tmg::registry;
using korvane::tmg::undef_if_none;

VB_CLASS(TmgIp, "TmgIp", "CommonDrv", R"(TMG IP driver.)");

nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("master")); }
using common::port_of;

void require_master_connected(nb::handle master) {
    if (!vb::truthy(vb::call_method(master, VB_STR("connected"))))
        vb::raise("MasterNotConnectedException");
}

void require_connected(nb::handle self) {
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) vb::raise("NotConnectedException");
}

VB_METHOD(TmgIp, __init__, "self, master, port, iodd", (self, master, port, iodd),
R"(Device driver for the device on port of the connected master driver master; iodd is the front end's object of the device. MasterNotConnectedException while the master is not connected.)") {
    require_master_connected(master);
    vb::setattr(self, VB_STR("_devIdent"), nb::none());
    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("__init__"), self, master, port, iodd);
    return nb::none();
}

VB_METHOD(TmgIp, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TmgIp, disconnect, "self, options=None, iodd=None", (self, options, iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped.)") {
    nb::object m = master_of(self);
    nb::object port = port_of(self);
    vb::call_method(m, VB_STR("_disconnectDefault"), port, options, nb::handle(Py_False), iodd);
    vb::call_method_kw(registry(), VB_STR("removePort"), VB_CONST(vb::kwnames({"force"})),
                       vb::getattr(m, VB_STR("address")), port, nb::none());
    vb::setattr(self, VB_STR("_connected"), Py_False);
    vb::setattr(self, VB_STR("_connectediodd"), Py_None);
    return nb::none();
}

VB_METHOD(TmgIp, connect, "self, options=None, iodd=None", (self, options, iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True. The port mode is left as the master set it.

MasterNotConnectedException while the master is not connected; the registry refuses a port that is connected already.)") {
    (void)options;
    nb::object m = master_of(self);
    require_master_connected(m);
    const double start = wall_clock();
    vb::call_method(self, VB_STR("_connectReadPage1"));
    vb::call_method(registry(), VB_STR("addPort"), vb::getattr(m, VB_STR("address")), port_of(self),
                    self);
    vb::setattr(self, VB_STR("_connectediodd"), iodd);
    with_lock(vb::getattr(m, VB_STR("_threadLock")), [&] {
        nb::object stat = vb::getattr(self, VB_STR("stat"));
        vb::call_method(vb::getattr(stat, VB_STR("drvConnectDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));
        return nb::none();
    });
    vb::setattr(self, VB_STR("_connected"), Py_True);
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TmgIp, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, index, subIdx, simAccessRightsCheck, data),
R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)data;
    require_connected(self);
    return vb::call_method(master_of(self), VB_STR("read"), port_of(self), index, subIdx,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

VB_METHOD(TmgIp, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck),
R"(ISDU write of data to (index, subIdx); returns 0. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)simWriteValueCheck;
    require_connected(self);
    return vb::call_method(master_of(self), VB_STR("write"), port_of(self), index, subIdx, data,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

VB_METHOD(TmgIp, setWriteProcessDataValid, "self, pdValid", (self, pdValid),
R"(Mark the process data output of the port valid or invalid.)") {
    return vb::call_method(master_of(self), VB_STR("setWriteProcessDataValid"), port_of(self),
                           pdValid);
}

VB_METHOD(TmgIp, _updateTimeout, "self, minTimeout", (self, minTimeout),
R"(Raise the receive time-out of the master link to minTimeout seconds when it is shorter; a device never lowers it.

Only the time-out changes: the base driver's other settings (network interfaces among them) stay as they are.)") {
    nb::object base = vb::getattr(master_of(self), VB_STR("baseDrv"));
    if (!vb::compare(minTimeout, vb::getattr(base, VB_STR("_udpTimeout")), Py_GT))
        return nb::none();
    vb::setattr(base, VB_STR("_udpTimeout"), minTimeout);
    with_lock(vb::getattr(base, VB_STR("_threadLock")), [&] {
        nb::object sock = vb::getattr(base, VB_STR("_udp"));
        if (!sock.is_none()) vb::call_method(sock, VB_STR("settimeout"), minTimeout);
        return nb::none();
    });
    return nb::none();
}

VB_METHOD(TmgIp, __repr__, "self", (self),
R"(The device as JSON text. While the master's lock is held, the master is not asked for its master and device information (what is cached is shown).)") {
    nb::object m = master_of(self);
    const bool locked =
        vb::truthy(vb::call_method(vb::getattr(m, VB_STR("_threadLock")), VB_STR("locked")));
    nb::dict body;
    if (!vb::truthy(vb::call_method(self, VB_STR("isValid")))) {
        vb::dict_set(body, "IoddDriver", nb::str("invalid"));
        return vb::json_dumps(body);
    }
    nb::object port = port_of(self);
    if (!locked) {
        if (!vb::truthy(vb::getattr(m, VB_STR("_masterInfo"))))
            vb::call_method(m, VB_STR("getMasterInfo"));
        if (!vb::truthy(vb::getattr(self, VB_STR("_devIdent"))))
            vb::setattr(self, VB_STR("_devIdent"), vb::call_method(m, VB_STR("getDeviceInfo"), port));
    }
    nb::dict record;
    vb::dict_set(record, "address", vb::getattr(m, VB_STR("address")));
    vb::dict_set(record, "port", port);
    vb::dict_set(record, "driverInfo",
                 undef_if_none(vb::call_method(vb::getattr(m, VB_STR("baseDrv")),
                                               VB_STR("getDriverInfo"))));
    vb::dict_set(record, "masterInfo", undef_if_none(vb::getattr(m, VB_STR("_masterInfo"))));
    vb::dict_set(record, "mode", vb::str(vb::getitem(vb::getattr(m, VB_STR("_portModes")), port)));
    vb::dict_set(record, "connected", vb::call_method(self, VB_STR("connected")));
    vb::dict_set(record, "deviceInfo", undef_if_none(vb::getattr(self, VB_STR("_devIdent"))));
    vb::dict_set(body, "IoddDriver", record);
    return vb::json_dumps(body);
}

VB_STATIC(TmgIp, getBaseDriverType, "", (), R"(Class of the base driver.)") {
    return vb::global(VB_STR("TmgIpBaseDriver"));
}

VB_STATIC(TmgIp, getMasterDriverType, "", (), R"(Class of the master driver.)") {
    return vb::global(VB_STR("TmgIpMasterDriver"));
}

} // namespace
