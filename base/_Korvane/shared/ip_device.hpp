// The steps of a device driver on a port of a master reached over IP
// (TmgIp now; the device drivers of further IP families the same way):
// everything goes through the master driver (`self.master`), the device's
// port is `self.port`, its statistics `self.stat`.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "link_gate.hpp"
#include "ports.hpp"
#include "shared/master_text.hpp"

namespace korvane::shared {

using common::port_of;
using common::registry;

inline nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("master")); }

// MasterNotConnectedException unless the master is connected.
inline void require_master_connected(nb::handle master) {
    if (!vb::truthy(vb::call_method(master, VB_STR("connected"))))
        vb::raise("MasterNotConnectedException");
}

// NotConnectedException unless the device driver is connected.
inline void require_device_connected(nb::handle self) {
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) vb::raise("NotConnectedException");
}

// A connect of a port that the registry holds for another device driver is
// refused before anything of the port is touched, with the registry's
// DriverException text of a port registered twice.
inline void refuse_port_of_another(nb::handle self, nb::handle master) {
    nb::object address = vb::getattr(master, VB_STR("address"));
    nb::object holder = vb::call_method(vb::call_method(registry(), VB_STR("getPorts"), address),
                                        VB_STR("get"), port_of(self));
    if (!holder.is_none() && !holder.is(self))
        vb::raise("DriverException",
                  vb::percent(nb::str("Master %s has already active port %s."),
                              vb::items(address, port_of(self))));
}

// A disconnect of a driver that is not connected, or whose port the registry
// does not hold for it, is refused before anything of the port is touched,
// with the registry's DriverException texts of a port it has no entry for:
// "Cannot access port for inactive <address>." when the master has no ports
// registered, else "Port <port> not available for <address>." (the port of
// this driver is not registered; another driver's registration is left).
inline void refuse_port_not_held(nb::handle self, nb::handle master) {
    nb::object address = vb::getattr(master, VB_STR("address"));
    // The registry's own refusal when it has no entry for the port.
    nb::object holder =
        vb::call_method(registry(), VB_STR("getPortDriver"), address, port_of(self));
    if (holder.is(self) && vb::truthy(vb::getattr(self, VB_STR("_connected")))) return;
    vb::raise("DriverException", vb::percent(nb::str("Port %s not available for %s."),
                                             vb::items(port_of(self), address)));
}

// The constructor: a master driver and an integer port (TypeError naming the
// argument otherwise), the master connected; no identification read yet;
// then Korvane.__init__(self, master, port, iodd). `port` is the port as the
// family's constructor converted it where it entered (common::PortNumber).
template <typename Port>
void ip_device_init(nb::handle self, nb::handle master, const Port &port, nb::handle iodd) {
    common::device_driver_args(master, port);
    require_master_connected(master);
    vb::setattr(self, VB_STR("_devIdent"), nb::none());
    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("__init__"), self, master, port, iodd);
}

// The first step of a connect: the master must be connected and the port
// not held by another driver; the start time of the connect.
inline double ip_device_connect_begin(nb::handle self) {
    nb::object m = master_of(self);
    require_master_connected(m);
    refuse_port_of_another(self, m);
    return wall_clock();
}

// The last steps of a connect, once page 1 is read: the port registered,
// then the family's own steps (`registered`), the connect time (since
// `start`) counted under the master's lock. True. When a step after the
// registration fails, the registration is dropped again before the error
// passes on.
template <typename Registered>
nb::object ip_device_connect_end(nb::handle self, nb::handle iodd, double start,
                                 Registered &&registered) {
    nb::object m = master_of(self);
    nb::object address = vb::getattr(m, VB_STR("address"));
    vb::call_method(registry(), VB_STR("addPort"), address, port_of(self), self);
    if (vb::Caught e = vb::attempt([&] {
        vb::setattr(self, VB_STR("_connectediodd"), iodd);
        registered();
        common::with_own_lock(m, [&] {
            nb::object stat = vb::getattr(self, VB_STR("stat"));
            vb::call_method(vb::getattr(stat, VB_STR("drvConnectDuration")), VB_STR("add"),
                            nb::float_(wall_clock() - start));
            return nb::none();
        });
    })) {
        // The step's error is the one the caller sees.
        vb::setattr(self, VB_STR("_connectediodd"), Py_None);
        if (vb::attempt([&] {
            vb::call_method(registry(), VB_STR("removePort"), address, port_of(self),
                            vb::kw<"force">(nb::none()));
        })) {
        }
        e.rethrow();
    }
    vb::setattr(self, VB_STR("_connected"), Py_True);
    return vb::getattr(self, VB_STR("_connected"));
}

inline nb::object ip_device_connect_end(nb::handle self, nb::handle iodd, double start) {
    return ip_device_connect_end(self, iodd, start, [] {});
}

// connect: the master must be connected; the Direct Parameter page 1 read
// (self._connectReadPage1), then the last steps (ip_device_connect_end).
template <typename Registered>
nb::object ip_device_connect(nb::handle self, nb::handle iodd, Registered &&registered) {
    const double start = ip_device_connect_begin(self);
    vb::call_method(self, VB_STR("_connectReadPage1"));
    return ip_device_connect_end(self, iodd, start, std::forward<Registered>(registered));
}

inline nb::object ip_device_connect(nb::handle self, nb::handle iodd) {
    return ip_device_connect(self, iodd, [] {});
}

// disconnect: the master releases the port (its _disconnectDefault with the
// option "disconnectPortMode"), then the port's registration is dropped. A
// driver that is not connected, or whose port the registry does not hold for
// it, is refused before the port is touched (refuse_port_not_held).
inline void ip_device_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object m = master_of(self);
    refuse_port_not_held(self, m);
    nb::object port = port_of(self);
    vb::call_method(m, VB_STR("_disconnectDefault"), port, options, nb::handle(Py_False), iodd);
    vb::call_method(registry(), VB_STR("removePort"), vb::getattr(m, VB_STR("address")), port,
                    vb::kw<"force">(nb::none()));
    vb::setattr(self, VB_STR("_connected"), Py_False);
    vb::setattr(self, VB_STR("_connectediodd"), Py_None);
}

// disconnect of a device driver whose master serves it alone: the device's
// disconnect, then the master's (unless it is no longer connected: its own
// forced disconnect disconnects its devices). The driver counts as
// disconnected also when the master's disconnect fails. A master whose
// disconnect is a coroutine operation hands its coroutine back when called
// on the event loop's own thread: it is scheduled there as a task.
inline void ip_device_disconnect_with_master(nb::handle self, nb::handle options,
                                             nb::handle iodd) {
    ip_device_disconnect(self, options, iodd);
    nb::object m = master_of(self);
    if (!vb::truthy(vb::call_method(m, VB_STR("connected")))) return;
    nb::object result = vb::call_method(m, VB_STR("disconnect"));
    if (!result.is_none() && vb::getattr_opt(result, VB_STR("__await__")).is_valid())
        vb::call_method(vb::import("asyncio"), VB_STR("ensure_future"), result);
}

// _updateTimeout: the base driver's UDP receive time-out raised to
// minTimeout seconds when it is shorter (at once on an open socket, under
// the base driver's lock); a device never lowers it, and the base driver's
// other settings stay as they are.
inline void raise_udp_timeout(nb::handle self, nb::handle minTimeout) {
    nb::object base = vb::getattr(master_of(self), VB_STR("baseDrv"));
    if (!vb::compare(minTimeout, vb::getattr(base, VB_STR("_udpTimeout")), Py_GT)) return;
    vb::setattr(base, VB_STR("_udpTimeout"), minTimeout);
    common::hold_base_link(base, [&] {
        nb::object sock = vb::getattr(base, VB_STR("_udp"));
        if (!sock.is_none()) vb::call_method(sock, VB_STR("settimeout"), minTimeout);
        return nb::none();
    });
}

// read: the master's ISDU read of (index, subIdx) on the device's port.
inline nb::object ip_device_read(nb::handle self, nb::handle index, nb::handle subIdx) {
    require_device_connected(self);
    return vb::call_method(master_of(self), VB_STR("read"), port_of(self), index, subIdx,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

// write: the master's ISDU write of data to (index, subIdx).
inline nb::object ip_device_write(nb::handle self, nb::handle index, nb::handle subIdx,
                                  nb::handle data) {
    require_device_connected(self);
    return vb::call_method(master_of(self), VB_STR("write"), port_of(self), index, subIdx, data,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

// The text form (JSON): {"IoddDriver": "invalid"} for a driver that is not
// valid, else the record of the master's address, the port, the base
// driver's and the master's information, the port mode, the connection and
// the device's identification. With lockTest, while the master's lock is
// held nothing is asked of the master (what is cached is shown); a master
// whose exchanges do not take that lock asks anyway.
inline nb::object ip_device_text(nb::handle self, bool lockTest = true) {
    return driver_text(self, "IoddDriver", [&] {
        nb::object m = master_of(self);
        nb::object port = port_of(self);
        if (!lockTest || !lock_held(m)) {
            if (!vb::truthy(vb::getattr(m, VB_STR("_masterInfo"))))
                vb::call_method(m, VB_STR("getMasterInfo"));
            if (!vb::truthy(vb::getattr(self, VB_STR("_devIdent"))))
                vb::setattr(self, VB_STR("_devIdent"),
                            vb::call_method(m, VB_STR("getDeviceInfo"), port));
        }
        nb::dict record;
        vb::dict_set(record, "address", vb::getattr(m, VB_STR("address")));
        vb::dict_set(record, "port", port);
        vb::dict_set(record, "driverInfo",
                     undef_if_none(vb::call_method(vb::getattr(m, VB_STR("baseDrv")),
                                                   VB_STR("getDriverInfo"))));
        vb::dict_set(record, "masterInfo", undef_if_none(vb::getattr(m, VB_STR("_masterInfo"))));
        vb::dict_set(record, "mode",
                     vb::str(vb::getitem(vb::getattr(m, VB_STR("_portModes")), port)));
        vb::dict_set(record, "connected", vb::call_method(self, VB_STR("connected")));
        vb::dict_set(record, "deviceInfo", undef_if_none(vb::getattr(self, VB_STR("_devIdent"))));
        return record;
    });
}

} // namespace korvane::shared

// The ISDU read and write of an IP device driver, through its master driver
// (ip_device_read, ip_device_write); the simulator's check flags are taken
// and not used.
#define KV_IP_DEVICE_ISDU(CLS)                                                             \
    VB_METHOD(CLS, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",    \
              (self, (::common::Index) index, (::common::Subindex) subIdx,                \
               (vb::AsGiven<"accepted for the common device-driver interface and not used">) \
                   simAccessRightsCheck,                                                   \
               (vb::AsGiven<"accepted for the common device-driver interface and not used">) \
                   data),                                                                  \
              "ISDU read of (index, subIdx): the bytes read. NotConnectedException when "  \
              "not connected.") {                                                          \
        (void)simAccessRightsCheck;                                                        \
        (void)data;                                                                        \
        return ::korvane::shared::ip_device_read(self, index, subIdx);                     \
    }                                                                                      \
    VB_METHOD(CLS, write,                                                                  \
              "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", \
              (self, (::common::Index) index, (::common::Subindex) subIdx,                \
               (::common::Octets) data,                                                    \
               (vb::AsGiven<"accepted for the common device-driver interface and not used">) \
                   simAccessRightsCheck,                                                   \
               (vb::AsGiven<"accepted for the common device-driver interface and not used">) \
                   simWriteValueCheck),                                                    \
              "ISDU write of data to (index, subIdx): the master's result. "                \
              "NotConnectedException when not connected.") {                                                     \
        (void)simAccessRightsCheck;                                                        \
        (void)simWriteValueCheck;                                                          \
        return ::korvane::shared::ip_device_write(self, index, subIdx, data);              \
    }

// The constructor of an IP device driver (ip_device_init), with the class's
// help text.
#define KV_IP_DEVICE_INIT(CLS, DOC)                                                        \
    VB_METHOD(CLS, __init__, "self, master, port, iodd",                                   \
              (self, (vb::AsGiven<"the master driver of the device, checked and kept">) master, \
               (::common::PortNumber) port,                                                \
               (vb::AsGiven<"the front end's object of the device, kept">) iodd),          \
              DOC) {                                                                       \
        ::korvane::shared::ip_device_init(self, master, port, iodd);                       \
        return nb::none();                                                                 \
    }

#define KV_IP_DEVICE_CONNECTED(CLS)                                                        \
    VB_METHOD(CLS, connected, "self", (self), "Whether the device driver is connected.") { \
        return vb::getattr(self, VB_STR("_connected"));                                    \
    }

#define KV_IP_DEVICE_DISCONNECT(CLS)                                                       \
    VB_METHOD(CLS, disconnect, "self, options=None, iodd=None",                            \
              (self, (::common::Options<"options">) options,                               \
               (vb::AsGiven<"the front end's object of the device">) iodd),                 \
              "Disconnect the device: the master releases the port (the mode of the "      \
              "option \"disconnectPortMode\"), then the port's registration is dropped. "  \
              "DriverException \"Port <port> not available for <address>.\" (\"Cannot "   \
              "access port for inactive <address>.\" without ports registered) before "   \
              "anything is done when not connected or the port is another driver's.") {   \
        ::korvane::shared::ip_device_disconnect(self, options, iodd);                      \
        return nb::none();                                                                 \
    }

#define KV_IP_DEVICE_CONNECT(CLS)                                                          \
    VB_METHOD(CLS, connect, "self, options=None, iodd=None",                               \
              (self, (::common::Options<"options">) options,                               \
               (vb::AsGiven<"the front end's object of the device">) iodd),                 \
              "Connect the device: read its Direct Parameter page 1 and register its "     \
              "port; returns True. The port mode is left as the master set it.\n\n"        \
              "MasterNotConnectedException while the master is not connected; "            \
              "DriverException \"Master <address> has already active port <port>.\" for a " \
              "port registered already.") {                                                \
        (void)options;                                                                     \
        return ::korvane::shared::ip_device_connect(self, iodd);                           \
    }

#define KV_IP_DEVICE_INIT_DOC                                                              \
    "Device driver for the device on port of the connected master driver master; iodd is " \
    "the front end's object of the device. MasterNotConnectedException while the master "  \
    "is not connected."

// The members every IP device driver class has alike, in their order:
// __init__, connected, disconnect, connect, read, write (each one of the
// steps above). The class declares its other members after it.
#define KV_IP_DEVICE_MEMBERS(CLS)                                                          \
    KV_IP_DEVICE_INIT(CLS, KV_IP_DEVICE_INIT_DOC)                                          \
    KV_IP_DEVICE_CONNECTED(CLS)                                                            \
    KV_IP_DEVICE_DISCONNECT(CLS)                                                           \
    KV_IP_DEVICE_CONNECT(CLS)                                                              \
    KV_IP_DEVICE_ISDU(CLS)
