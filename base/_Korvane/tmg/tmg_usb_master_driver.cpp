// TmgUsbSerialMasterDriver: the master driver of one TMG master on a USB
// serial line, the USB serial master mixin (which owns the line: connect,
// disconnect, reconnect, options, the event buffers and the switch of the
// event polling) joined with the TMG USB communication mixin and the TMG
// protocol. Here: the command set, the sensor status, construction, the
// limits of the port configuration, events, the master information, the
// data-storage transfer, the stop of a stream, port activation and the text
// form. The link (sending, the frame reader, the exchange, the event poll)
// is in tmg_usb_link.cpp.
//
// The master's firmware sets the limits of the port configuration: the
// fallback modes are never accepted, and which data-storage settings are
// depends on the firmware version (from 3.2.0 on: no ENABLED and no
// UPLOAD; before: DISABLED and ENABLED only). A refused setting sends
// nothing. A data-storage image is read and written in the V3 form when the
// firmware version begins with "3.".
#include "tmg/tmg_data_storage.hpp"
#include "data_storage_args.hpp"
#include "port_config_args.hpp"
#include "tmg/tmg_master.hpp"
#include "tmg/tmg_usb.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_CLASS(TmgUsbSerialMasterDriver, "TmgUsbSerialMasterDriver",
         "UsbSerialMasterDriver, TmgUsbCommDriver, TmgMasterDriver", R"(TMG USB master driver.)");

// ---------------------------------------------------------------------------
// Command set and sensor status.
// ---------------------------------------------------------------------------
VB_CLASS(TmgUsbMasterCommands, "TmgUsbSerialMasterDriver.TmgUsbMasterCommands",
         "Brandolt.MasterCommands", R"(TMG-USB master commands.)");

VB_METHOD(TmgUsbMasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master. TypeError for a master that is no master driver.)") {
    vb::call_method(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("MasterCommands")),
                    VB_STR("__init__"), self, master);
    return nb::none();
}

// What setTransparentMode takes of each of its settings: anything, since it
// refuses the mode whatever is given.
#define TRANSPARENT_MODE_ARG vb::AsGiven<"accepted: the transparent mode is refused whatever is given">

VB_METHOD(TmgUsbMasterCommands, setTransparentMode,
          "self, tPowerDown1=0, tRecover1=0, initiateWakeup=False, tWakeup=0, "
          "transmissionFlags=1, baudrate=38400, tMinWait=1000, tWaitReturn=0, tPowerDown2=0, "
          "startPattern='', returnPattern=''",
          (self, (TRANSPARENT_MODE_ARG) tPowerDown1, (TRANSPARENT_MODE_ARG) tRecover1,
           (TRANSPARENT_MODE_ARG) initiateWakeup, (TRANSPARENT_MODE_ARG) tWakeup,
           (TRANSPARENT_MODE_ARG) transmissionFlags, (TRANSPARENT_MODE_ARG) baudrate,
           (TRANSPARENT_MODE_ARG) tMinWait, (TRANSPARENT_MODE_ARG) tWaitReturn,
           (TRANSPARENT_MODE_ARG) tPowerDown2, (TRANSPARENT_MODE_ARG) startPattern,
           (TRANSPARENT_MODE_ARG) returnPattern),
R"(Switch the master into transparent mode, handing its virtual serial port to another program (the master and its devices are disconnected then). Not supported yet: always DriverException "Transparent-Mode yet not supported"; nothing is sent.)") {
    vb::raise("DriverException", nb::str("Transparent-Mode yet not supported"));
}
#undef TRANSPARENT_MODE_ARG

VB_CLASS(SensorStatus, "TmgUsbSerialMasterDriver.SensorStatus", "IntEnum", "Sensor Status");
VB_ATTR(SensorStatus, SS_LOST, 0);
VB_ATTR(SensorStatus, SS_CONNECTED, 1);
VB_ATTR(SensorStatus, SS_PREOPERATE, 2);
VB_ATTR(SensorStatus, SS_WRONGSENSOR, 16);
VB_ATTR(SensorStatus, SS_MASK, 19);
VB_ATTR(SensorStatus, SS_EVENTAVAILABLE, 4);
VB_ATTR(SensorStatus, SS_PDVALID, 8);

VB_METHOD(SensorStatus, __repr__, "self", (self), R"(The sensor status as text.)") {
    switch (int_value(self)) {
    case 0: return nb::str("connection lost");
    case 1: return nb::str("connected");
    case 2: return nb::str("preoperate");
    case 16: return nb::str("wrong sensor");
    default: return nb::str("unknown");
    }
}

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the TMG master on the serial port address (a device path or a discovered-master record), found by the TMG USB base driver baseDrv; registered with the driver registry.

The master is always contacted: with connect true the connection stays open (ports counted, port modes read, ports activated, event timer started), otherwise the port is opened, the master information read and the port closed again. A second driver for a registered address is refused (DriverException) before its port is opened; a master that cannot be opened or does not answer raises, and no driver is registered.)") {
    vb::setattr(self, VB_STR("nextdata"), nb::bytes("", 0));
    vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("__init__"), self);
    // Refuses an address that has a driver already: nothing is opened then.
    vb::call_method(vb::global(VB_STR("TmgMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("UsbSerialMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    vb::setattr(self, VB_STR("commands"),
                vb::call(vb::getattr(VB_THIS_CLASS(TmgUsbSerialMasterDriver),
                                     VB_STR("TmgUsbMasterCommands")),
                         self));
    const bool stay = connect.value;
    // One connect in flight with its registration: a close of the base
    // driver meanwhile waits for it, and refuses the registration.
    shared::contact_and_register(self, options, stay, [&] {
        vb::call_method(self, VB_STR("connect"), options, nb::bool_(!stay));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Port configuration within the firmware's limits.
// ---------------------------------------------------------------------------
// Whether the master's firmware is 3.2.0 or later: the pieces of its
// "Firmware Version" read as hexadecimal numbers (3.A.0 is 3.10.0). A
// version that is missing or cannot be read counts as older.
bool new_firmware(nb::handle self) {
    bool recent = false;
    if (vb::Caught e = vb::attempt([&] {
        nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
        if (!vb::truthy(info)) return;
        nb::object version = vb::getitem(info, nb::str("Firmware Version"));
        if (!vb::truthy(version)) return;
        nb::list pieces;
        nb::object hexBase = nb::int_(16);
        nb::handle intType(reinterpret_cast<PyObject *>(&PyLong_Type));
        vb::for_each(vb::call_method(version, VB_STR("split"), nb::str(".")), [&](nb::handle p) {
            pieces.append(vb::str(vb::call(intType, p, hexBase)));
        });
        nb::object text = vb::call_method(nb::str("."), VB_STR("join"), pieces);
        nb::object Version = vb::getattr(vb::import("packaging.version"), VB_STR("Version"));
        recent = vb::compare(vb::call(Version, text), vb::call(Version, nb::str("3.2.0")), Py_GE);
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return false;
    }
    return recent;
}

[[noreturn]] void refuse_setting(nb::handle self, const char *what, nb::handle name) {
    vb::raise("NotSupportedError",
              vb::percent(nb::str("Setting %s \"%s\" not supported by this master: %s"),
                          vb::items(nb::str(what), name, address_of(self))));
}

// The defaults of setPortConfig name the framework's enumerations.
VB_SCOPE(TmgUsbSerialMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

VB_METHOD(TmgUsbSerialMasterDriver, setPortConfig,
          TMG_SET_PORT_CONFIG_SIGNATURE, TMG_SET_PORT_CONFIG_PARAMS,
R"(Configure the port as TmgMasterDriver.setPortConfig does, within the limits of the master: the fallback modes are refused, and so are data-storage settings its firmware does not take (from 3.2.0: ENABLED and UPLOAD; before, or unknown: all but DISABLED and ENABLED), with NotSupportedError before anything is sent. Then a pause of 0.25 s and, when pinCQ is given, the mode read back: DriverException "Could not set mode <read> to <wanted>" when it differs.

A dsCfg that is no data-storage configuration raises ValueError.)") {
    const common::Gate gate(self);
    nb::object Mode = master_enum(VB_STR("Mode"));
    if (!pinCQ.is_none()) {
        for (const char *name : {"OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"})
            if (vb::equal(pinCQ, vb::getattr(Mode, vb::intern(name))))
                refuse_setting(self, "mode", nb::str(name));
    }
    const bool newer = new_firmware(self);
    if (!dsCfg.is_none()) {
        nb::object Cfg = master_enum(VB_STR("DataStorageCfg"));
        nb::handle cfg = dsCfg;
        auto is = [&](const char *name) { return vb::equal(cfg, vb::getattr(Cfg, vb::intern(name))); };
        const bool refused = newer ? (is("ENABLED") || is("UPLOAD"))
                                   : !(is("DISABLED") || is("ENABLED"));
        if (refused) refuse_setting(self, "data storage config", vb::getattr(cfg, VB_STR("name")));
    }
    vb::call_method(vb::super(VB_THIS_CLASS(TmgUsbSerialMasterDriver), self),
                    VB_STR("setPortConfig"), port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer,
                    inspLevel, vid, did, lastPort, noLock, check);
    common::pause(VB_CONST(PyFloat_FromDouble(0.25)));
    if (!pinCQ.is_none()) {
        nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port, noLock);
        if (!vb::equal(mode, pinCQ))
            vb::raise("DriverException",
                      vb::percent(nb::str("Could not set mode %s to %s"), vb::items(mode, pinCQ)));
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Events.
// ---------------------------------------------------------------------------
// The next buffered event of the master (of the port, when given; the DIO
// pin of port p is numPorts + p) as (port, event, dioEvent), dioEvent True
// for an event of the port's DIO pin; (None, None, False) when none is
// buffered. A poll of the master comes first when it is due; timeout is not
// used: the call never waits for an event.
VB_METHOD(TmgUsbSerialMasterDriver, readEvent, "self, port=None, timeout=0",
          (self, (common::MasterPortAs<"port", common::PortRange::pins, true>) port,
           (vb::AsGiven<"accepted and not used: the call never waits">) timeout),
R"(Read event.)") {
    const common::Gate gate(self);
    (void)timeout;
    nb::object pair = vb::call_method(self, VB_STR("_readEventBuffer"), port);
    return vb::call_method(self, VB_STR("_processDioEvent"), vb::item(pair, 0), vb::item(pair, 1));
}

VB_METHOD(TmgUsbSerialMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrNone) port),
R"(Whether events of the port are buffered; without a port one flag per port. A poll of the master comes first when it is due.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_getStatusEventAvailableFromBuffer"), port);
}

// ---------------------------------------------------------------------------
// Master information.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, getMasterInfo, "self, noLock=False",
          (self, (common::Flag<"noLock">) noLock),
R"(The master information read from the master ("Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code", "Firmware Version", "Stack Version"); None while the master is not connected (its serial line closed). noLock: the caller holds the master's lock.)") {
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object request = frame_object(build_frame(kMasterInfo, 0, {}));
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), request,
                                     vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)),
                                     vb::kw<"retPort">(nb::handle(Py_True)),
                                     vb::kw<"noLock">(noLock));
    return vb::call_method(vb::global(VB_STR("TmgIpBaseDriver")), VB_STR("_getMasterInfo"),
                           vb::item(ret, 0), address_of(self));
}

// ---------------------------------------------------------------------------
// Data storage: the master's own lock, the V3 image with firmware 3, only
// the last chunk confirmed.
// ---------------------------------------------------------------------------
// Whether the master's firmware (asked anew) uses the V3 image.
// MasterNotConnectedException while the line is closed.
bool uses_v3_image(nb::handle self) {
    nb::object info = vb::call_method(self, VB_STR("getMasterInfo"));
    if (info.is_none()) vb::raise("MasterNotConnectedException");
    nb::object version = vb::call_method(info, VB_STR("get"), nb::str("Firmware Version"));
    return vb::truthy(vb::call_method(vb::str(version), VB_STR("startswith"), nb::str("3.")));
}

VB_METHOD(TmgUsbSerialMasterDriver, getDataStorage, "self, port, iodd=None",
          (self, (common::MasterPort) port,
           (vb::AsGiven<"the front end's object of the device, handed to the upload">) iodd),
R"(Upload the data-storage image of port: the record (vid, did, chksum, indexList, dsdata, ds0); (0, 0, 0, [], {}, 0) when nothing is stored. The image is read in the V3 form when the master's firmware version begins with "3.".

The upload holds the master's lock with event checking suspended; both are restored whatever happens. The image is read after the lock is released.)") {
    const common::Gate gate(self);
    const bool v3 = uses_v3_image(self);
    return upload_data_storage(self, vb::getattr(self, VB_STR("_threadLock")), port, iodd, v3);
}

VB_METHOD(TmgUsbSerialMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (common::MasterPort) port, (vb::U16<"vid">) vid, (vb::Field<0xFFFFFF, "did">) did,
           (vb::Field<0xFFFFFFFF, "chksum">) chksum,
           (common::DsIndexPairs) indexList, (common::DsValues) dsdata, (tmg::DsNotInImage) ds0,
           (tmg::DsDevice) iodd),
R"(Download the data-storage record to port, as a V3 image when the master's firmware version begins with "3.", else as a standard image (built before the lock is taken).

The download holds the master's lock with event checking suspended; both are restored whatever happens. The record is checked first: vid, did and chksum integers of 16, 24 and 32 bits, indexList (index, subindex) pairs, dsdata a dictionary (TypeError, or the overflow error naming the field), each pair with its octets in dsdata (ValueError naming the pair otherwise); nothing is sent then.)") {
    common::check_ds_values(indexList, dsdata);
    const common::Gate gate(self);
    const bool v3 = uses_v3_image(self);
    download_data_storage(self, vb::getattr(self, VB_STR("_threadLock")), port, vid, did, chksum,
                          indexList, dsdata, ds0, iodd, v3);
    return nb::none();
}

VB_METHOD(TmgUsbSerialMasterDriver, _setDataStorageChunk, "self, port, cnt, data, stat, iodd=None",
          (self, (vb::Port) port, (vb::Octet<"chunk number">) cnt, (common::Octets) data,
           (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(Send one download chunk (cnt: its number, 0x80 added on the last). Only the last chunk is confirmed: its confirmation's payload is returned; the others are written without waiting (None). The caller holds the master's lock.)") {
    nb::object frame = vb::call_method(self, VB_STR("_genDataStorageChunk"), port, cnt, data);
    if (!(cnt.value & 0x80)) {
        vb::call_method(self, VB_STR("_sendTMGdata"), frame);
        return nb::none();
    }
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), frame, stat, vb::kw<"iodd">(iodd),
                                     vb::kw<"retPort">(nb::handle(Py_True)),
                                     vb::kw<"noLock">(nb::handle(Py_True)));
    return vb::item(ret, 0);
}

// ---------------------------------------------------------------------------
// Streaming, lost devices, port activation.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(Tell the master to stop streaming the streamed port (05 00 02 1F port); its confirmation is not waited for: it comes among the stream frames.)") {
    const common::Gate gate(self);
    nb::object frame =
        empty_frame(kStreamStopUsb, vb::octet_value(vb::getattr(self, VB_STR("_pdPort")), "port"));
    vb::call_method(self, VB_STR("_sendTMGdata"), frame);
    return nb::none();
}

VB_METHOD(TmgUsbSerialMasterDriver, getLostDeviceInfo, "self, port",
          (self, (common::MasterPort) port),
R"(Whether the master reported the device of the port as lost (False for a port it reported nothing of).)") {
    return vb::call_method(vb::getattr(self, VB_STR("_lostDevice")), VB_STR("get"), port,
                           nb::handle(Py_False));
}

VB_METHOD(TmgUsbSerialMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"noLock">) noLock),
R"(Activate the ports with the default policy "auto".)") {
    return activate_ports_auto(self, ports, options, noLock);
}

// ---------------------------------------------------------------------------
// Text form, name and types.
// ---------------------------------------------------------------------------
// While the master's lock is held nothing is asked of the master
// ("masterInfo" is "undefined"); a master that fails to answer shows the
// error's text.
VB_METHOD(TmgUsbSerialMasterDriver, __repr__, "self", (self),
R"(Returns the object data in JSON format)") {
    return master_text(
        self,
        [&](bool locked) -> nb::object {
            if (locked) return nb::none();
            nb::object info;
            if (vb::Caught e =
                    vb::attempt([&] { info = vb::call_method(self, VB_STR("getMasterInfo")); })) {
                if (!e.matches(PyExc_Exception)) e.rethrow();
                return vb::str(nb::borrow(e.value()));
            }
            return info;

        },
        [&] { return undef_if_none(address_of(self)); },
        [&] { return nb::bool_(vb::truthy(vb::call_method(self, VB_STR("connected")))); });
}

VB_STATIC_FORWARD(TmgUsbSerialMasterDriver, driverName, "TmgUsbSerialBaseDriver",
R"(Name of the driver type.)");

VB_STATIC_GLOBAL(TmgUsbSerialMasterDriver, getBaseDriverType, "TmgUsbSerialBaseDriver",
R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TmgUsbSerialMasterDriver, getDriverType, "TmgUsbSerial",
R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
