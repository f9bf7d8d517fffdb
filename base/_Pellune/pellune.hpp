// Shared by the class files of the _Pellune module.
#pragma once

#include "accessors.hpp"
#include "arguments.hpp"
#include "byte_view.hpp"
#include "converters.hpp"
#include "front_end.hpp"
#include "link_gate.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "own_step.hpp"
#include "port_config_args.hpp"
#include "ports.hpp"
#include "vb/vb.hpp"
#include "waits.hpp"

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace nb = nanobind;

// The signature and parameter names of the simulated master's setPortConfig,
// shared by its core and its driver (the defaults name the framework's
// enumerations, so a class using it declares the IoddMasterDriver scope).
#define SIM_SET_PORT_CONFIG_SIGNATURE                                                          \
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "                           \
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "                                         \
    "iolVer=IoddMasterDriver.IolVersion.IOL_11, "                                              \
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "       \
    "noLock=False"
#define SIM_SET_PORT_CONFIG_PARAMS                                                             \
    (self, (common::PortInt) port,                                                             \
     (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,                            \
     (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,                       \
     (common::PortConfigSetting<"inBytes">) inBytes,                                           \
     (common::PortConfigSetting<"outBytes">) outBytes,                                         \
     (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,                  \
     (common::PortConfigSetting<"iolVer">) iolVer,                                             \
     (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,         \
     (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,           \
     (vb::AsGiven<"not used by a simulated master">) lastPort,                                 \
     (vb::AsGiven<"not used by a simulated master">) noLock)

namespace pellune {

// An integer argument (an int, a bool or an integer enumeration member) as
// a C++ integer; anything else raises Python's TypeError, a value beyond 64
// bits its OverflowError.
inline long long as_int64(nb::handle v) { return vb::index_value(v); }

// A BLOB ID given by the application (its sign tells upload from download,
// and does not count for the content): an integer from -32768 to 32767, as
// the channel carries it in two octets. TypeError "bid <value> is not an
// integer", ValueError "bid <value> is not a BLOB ID (-32768 to 32767)".
inline long long blob_id(nb::handle bid) {
    common::require_integer(bid, "bid");
    bool overflow = false;
    const long long v = vb::index_value_or_overflow(bid, overflow);
    if (overflow || v < -32768 || v > 32767)
        vb::fail(PyExc_ValueError, "bid %R is not a BLOB ID (-32768 to 32767)", bid.ptr());
    return v;
}

// The content the application offers for a BLOB upload: a bytes-like object
// (read through its buffer when a transfer sends it). TypeError "data
// <value> is not bytes-like" for anything else, before it is stored.
inline void require_blob_data(nb::handle data) {
    if (!PyObject_CheckBuffer(data.ptr()))
        vb::fail(PyExc_TypeError, "data %R is not bytes-like", data.ptr());
}

// An integer parameter as an exact int, its range left to the operation
// (a subindex a simulated device answers with its own IO-Link error).
using common::Integer;

// A port, or None where the operation answers for every port: as
// common::PortInt converts it.
struct PortIntOrNone : vb::Converted {
    PortIntOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none()) : common::port_int(h, "port")) {}
    static nb::object describe() {
        return vb::text("port as int() or None: port, an integer as int() converts it, or "
                        "None for every port");
    }
};

using common::FlagOrNone;
using TimedSampling = FlagOrNone<"timedSampling">;

// The identification indexes asked of a device: one index or an iterable
// of them, each 0 to 0xFFFF (common::index_list and its refusals: what
// common::IndexList takes). What cannot change (an exact int, a range, an
// exact tuple of exact ints, the default range among them) is handed on as
// it is, anything else as the new list of exact ints it was read into where
// it entered. The simulator's own kind: its layers hand the value to the
// master core's and the device model's getDeviceInfo, hooks, and the default
// range, made once with the class and shared by all calls, reaches them as
// that one object, where common::IndexList would hand a new list.
inline nb::object ident_indexes(nb::handle h) {
    nb::list read = common::index_list(h, "identIndexes");
    PyObject *p = h.ptr();
    bool fixed = PyLong_CheckExact(p) || PyRange_Check(p);
    if (PyTuple_CheckExact(p)) {
        fixed = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i)
            fixed = fixed && PyLong_CheckExact(PyTuple_GET_ITEM(p, i));
    }
    return fixed ? nb::borrow(h) : nb::object(read);
}

struct IdentIndexes : vb::Converted {
    IdentIndexes(nb::handle h) : vb::Converted(ident_indexes(h)) {}
    static nb::object describe() {
        return vb::text("indexes: identIndexes, an index or a list of indexes, each 0 to "
                        "65535 (a range or another value that cannot change handed on as it is)");
    }
};

// A port, or None where the operation then takes another: the device's own
// port, any port (common::PortOrNoneAs: None, or an integer as an exact
// int; TypeError "port <value> is not an integer").
using PortNumberOrNone = common::PortOrNoneAs<"port", "the device's own">;
using PortNumberOrAny = common::PortOrNoneAs<"port", "any port">;

// A BLOB ID parameter (blob_id's checks) as an exact int, `value` the ID;
// an exact int (one a layer above converted and hands on) is kept as it
// is.
struct BlobId : vb::Converted {
    long long value;
    BlobId(nb::handle h) : vb::Converted(), value(blob_id(h)) {
        held = PyLong_CheckExact(h.ptr()) ? nb::borrow(h) : nb::object(nb::int_(value));
        m_ptr = held.ptr();
    }
    static nb::object describe() {
        return vb::text("integer in range: bid, -32768 to 32767 (its sign tells upload from "
                        "download)");
    }
};

// The content offered for a BLOB upload: a bytes-like object, checked where
// it enters and stored as given (read through its buffer when an upload
// sends it, so the application may change it until then).
struct BlobData : nb::handle {
    BlobData(nb::handle h) : nb::handle(h) { require_blob_data(h); }
    static nb::object describe() {
        return vb::text("octets: data, bytes-like, stored as given and read when an upload "
                        "sends it");
    }
};

// The number of ports asked of a simulated master: an integer from 0 to
// 1024. TypeError "numPorts <value> is not an integer"; ValueError "Number of
// ports must not be negative: <n>"; QuenlixException "Max. number of ports
// exceeded (max. 1024)" for more.
inline long long port_count(nb::handle numPorts) {
    common::require_integer(numPorts, "numPorts");
    bool overflow = false;
    const long long n = vb::index_value_or_overflow(numPorts, overflow);
    const bool negative = overflow ? vb::compare(numPorts, nb::int_(0), Py_LT) : n < 0;
    if (negative)
        vb::fail(PyExc_ValueError, "Number of ports must not be negative: %S", numPorts.ptr());
    if (overflow || n > 1024)
        vb::raise("QuenlixException", nb::str("Max. number of ports exceeded (max. 1024)"));
    return n;
}

// A port of the simulated master `master` (core or driver) as its per-port
// lists take it, converted where it entered (common::PortInt, or
// PortNumber): -numPorts to -1 counted from the end, answered as the port
// from 0; IndexError naming a port outside.
inline nb::object sim_port(nb::handle master, const vb::Converted &port) {
    return nb::int_(common::master_port(master, port, true));
}

// SimMasterCore.setPortConfig's step on settings converted as
// SIM_SET_PORT_CONFIG_PARAMS converts them (sim_master_core_ports.cpp): the
// (event code, port, inspection level, vendor ID, device ID) the operation
// answers.
nb::object core_set_port_config(nb::handle self, const vb::Converted &port, nb::handle pinCQ,
                                nb::handle pinDIO, nb::handle inBytes, nb::handle outBytes,
                                nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel,
                                nb::handle vid, nb::handle did);

// The steps of the simulator's operations that its own layers hand
// converted values to (common::own_or_call runs them in place of a call of
// the declared method, whose converters would make the values again): a
// forwarder converts at its door and its callee's step works on what it
// made, however many layers the call crosses.
//
// SimCore.getDeviceInfo (identification.cpp) on indexes as IdentIndexes
// made them.
nb::object device_info(nb::handle core, nb::handle identIndexes, nb::handle data);
// SimCore.matchIdentifier (identification.cpp) on a text as common::Text
// made it and indexes as IdentIndexes made them.
nb::object device_match_identifier(nb::handle core, nb::handle text, nb::handle identIndexes);
// SimCore.read (isdu.cpp) on an index and a subindex as exact ints, the
// access check True or False and data as given.
nb::object device_read(nb::handle core, nb::handle index, nb::handle subIdx,
                       nb::handle accessCheck, nb::handle data);
// SimCore.write (isdu.cpp) on an index and a subindex as exact ints, data
// None or exact bytes and the checks True or False.
nb::object device_write(nb::handle core, nb::handle index, nb::handle subIdx, nb::handle data,
                        nb::handle accessCheck, nb::handle valueCheck);
// SimMasterCore.getDeviceInfo (sim_master_core_devices.cpp) on ports and
// indexes as their converters made them; `list`: the ports were given as a
// list (the answer is a list even for one port).
nb::object master_device_info(nb::handle core, const vb::Converted &ports,
                              nb::handle identIndexes, bool list);

// SimCore.<name> run as its step (`step()`) on `core`, a device model,
// where the model's operation is the package's own, else called with
// `args` (an override). The steps above are reached so.
template <typename Step, typename... A>
nb::object device_step(nb::handle core, PyObject *name, Step &&step, A &&...args) {
    return common::own_or_call(core, vb::global(VB_STR("SimCore")), name,
                               std::forward<Step>(step), std::forward<A>(args)...);
}

// The same for SimMasterCore.<name> on a master core.
template <typename Step, typename... A>
nb::object master_step(nb::handle core, PyObject *name, Step &&step, A &&...args) {
    return common::own_or_call(core, vb::global(VB_STR("SimMasterCore")), name,
                               std::forward<Step>(step), std::forward<A>(args)...);
}

// The steps of the core's operations a port goes through on its way to a
// device, on values already converted, `p` a port of the core as its
// per-port lists take it (sim_port made it): taken by the core's own
// operations and, through the calls below, in place of a call by the
// layers that hand them what they converted.
//   core_read            SimMasterCore.read (the port as its converter made it):
//                        the device model's read (device_read) on the index
//                        and subindex as they came
//   core_write           SimMasterCore.write, the same for a write (data as
//                        exact bytes)
//   core_port_config     SimMasterCore.getPortConfig (the same)
//   core_has_iolink      SimMasterCore.hasIolink
//   core_port_mode       SimMasterCore.getPortMode
//   core_sim_device      SimMasterCore.getSimDevices for one port, without
//                        selection: the front-end object (DriverException
//                        "No simulation device available at port <port>")
nb::object core_read(nb::handle self, const vb::Converted &port, nb::handle index,
                     nb::handle subIdx, nb::handle iodd);
nb::object core_write(nb::handle self, const vb::Converted &port, nb::handle index,
                      nb::handle subIdx, nb::handle data, nb::handle iodd);
nb::object core_port_config(nb::handle self, const vb::Converted &port);
nb::object core_has_iolink(nb::handle self, nb::handle p);
nb::object core_port_mode(nb::handle self, nb::handle p);
nb::object core_sim_device(nb::handle self, nb::handle p);

// The core's class, read at each use.
inline nb::object core_class() { return vb::global(VB_STR("SimMasterCore")); }

// self.hasIolink(p), self.getPortMode(p), self.getSimDevices(p) and
// self._getSimDev(p) of a core: the step itself unless the operation is
// overridden (common::own_or_call).
inline nb::object has_iolink(nb::handle self, nb::handle p) {
    return common::own_or_call(self, core_class(), VB_STR("hasIolink"),
                               [&] { return core_has_iolink(self, p); }, p);
}
inline nb::object port_mode(nb::handle self, nb::handle p) {
    return common::own_or_call(self, core_class(), VB_STR("getPortMode"),
                               [&] { return core_port_mode(self, p); }, p);
}
inline nb::object sim_device(nb::handle self, nb::handle p) {
    return common::own_or_call(self, core_class(), VB_STR("getSimDevices"),
                               [&] { return core_sim_device(self, p); }, p);
}
inline nb::object sim_dev(nb::handle self, nb::handle p) {
    return common::own_or_call(
        self, core_class(), VB_STR("_getSimDev"),
        [&] { return vb::getattr(sim_device(self, p), VB_STR("_dev")); }, p);
}

// TypeError "<what> <value> is not a simulated device driver" for a value
// that offers nothing of one (None, a text, a port number): the master and
// the base driver read its port, its model (core) and its front-end object.
inline void require_sim_driver(nb::handle value, const char *what = "simdrv") {
    for (PyObject *name : {VB_STR("port"), VB_STR("core"), VB_STR("iodd")})
        if (!vb::hasattr(value, name))
            vb::fail(PyExc_TypeError, "%s %R is not a simulated device driver", what,
                     value.ptr());
}

// The number of ports of a simulated master (port_count's checks), as an
// exact int; `value` the number.
struct PortCount : vb::Converted {
    long long value;
    PortCount(nb::handle h) : vb::Converted(), value(port_count(h)) {
        held = nb::int_(value);
        m_ptr = held.ptr();
    }
    static nb::object describe() { return vb::text("integer in range: numPorts, 0 to 1024"); }
};

// A master event convention as given, an exact str (ValueError "Invalid
// simulation master event mode: <mode>" for one that is no text; the
// operation checks the text itself, "STD", "TMG" or "IFM" in any letter
// case); None where `none` allows it (the default convention).
inline nb::object event_mode_text(nb::handle mode, bool none) {
    if (none && mode.is_none()) return nb::none();
    if (!PyUnicode_Check(mode.ptr()))
        vb::fail(PyExc_ValueError, "Invalid simulation master event mode: %R", mode.ptr());
    return common::text_arg(mode, "masterEventMode");
}

struct EventMode : vb::Converted {
    EventMode(nb::handle h) : vb::Converted(event_mode_text(h, false)) {}
    static nb::object describe() {
        return vb::text("choice: masterEventMode, \"STD\", \"TMG\" or \"IFM\" in any letter case");
    }
};

struct EventModeOrNone : vb::Converted {
    EventModeOrNone(nb::handle h) : vb::Converted(event_mode_text(h, true)) {}
    static nb::object describe() {
        return vb::text("choice or None: masterEventMode, \"STD\", \"TMG\" or \"IFM\" in any "
                        "letter case, None for \"TMG\"");
    }
};

// The address of a simulated master given to its constructor: an exact
// str, or for any other value what its refusal will be, asked where it
// enters (its truth) and raised by `check()` where the constructor refuses
// it, after the event mode and the base driver: QuenlixException "Missing
// simulation master address." for a false one (None, an empty text),
// "Simulation master address has to be a string." for one that is no text.
struct SimMasterAddress : vb::Converted {
    bool missing, text;
    SimMasterAddress(nb::handle h)
        : vb::Converted(), missing(!vb::truthy(h)), text(PyUnicode_Check(h.ptr())) {
        held = text ? common::text_arg(h, "address") : nb::object(nb::none());
        m_ptr = held.ptr();
    }
    void check() const {
        if (missing) vb::raise("QuenlixException", nb::str("Missing simulation master address."));
        if (!text)
            vb::raise("QuenlixException",
                      nb::str("Simulation master address has to be a string."));
    }
    static nb::object describe() {
        return vb::text("text: address, the simulated master's address, not empty");
    }
};

// A simulated device driver given to an operation of the simulator (the
// driver itself, which the operation lists, attaches or releases): TypeError
// "<what> <value> is not a simulated device driver" for a value that offers
// nothing of one.
template <vb::Name What>
struct SimDriverAs : nb::handle {
    SimDriverAs(nb::handle h) : nb::handle(h) { require_sim_driver(h, What.text); }
    static nb::object describe() {
        return vb::text("driver: %s, a simulated device driver (Sim)", What.text);
    }
};
using SimDriver = SimDriverAs<"simdrv">;

// A member of an event enumeration of Korvane (EventType, EventMode,
// EventSource), as the enumeration takes a value (a member, or the value of
// one): ValueError "<value> is not a valid Korvane.<Enum>" otherwise.
template <vb::Name Enum>
struct EventMember : vb::Converted {
    EventMember(nb::handle h)
        : vb::Converted(vb::call(nb::getattr(vb::global(VB_STR("Korvane")), Enum.text), h)) {}
    static nb::object describe() { return vb::text("member: of Korvane.%s", Enum.text); }
};

// The master given to a simulated device (its driver or its model): a
// simulated master driver, whose base driver is the simulator's, or None
// where the device is made without a master (its baseDrv names the base
// driver). TypeError "master <value> is not a simulated master driver" for
// any other (a master driver of another family: its base driver keeps no
// simulated devices).
inline void require_sim_master(nb::handle master) {
    if (master.is_none()) return;
    common::require_master_driver(master);
    nb::object base = vb::getattr_opt(master, VB_STR("baseDrv"));
    if (!vb::hasattr(master, VB_STR("core")) || !base.is_valid() ||
        !vb::hasattr(base, VB_STR("addUnpluggedSimDevice")))
        vb::fail(PyExc_TypeError, "master %R is not a simulated master driver", master.ptr());
}

struct SimMasterArg : nb::handle {
    SimMasterArg(nb::handle h) : nb::handle(h) { require_sim_master(h); }
    static nb::object describe() {
        return vb::text("driver or None: master, a simulated master driver (None with baseDrv)");
    }
};


// Process data out given to a simulated device: bytes (an exact copy of a
// subclass), a bytearray or a memoryview copied into bytes where it enters;
// DriverException "Process data out requires bytes data" for anything else.
inline nb::object device_pd_out(nb::handle pdOut) {
    PyObject *p = pdOut.ptr();
    if (PyBytes_CheckExact(p)) return nb::borrow(pdOut);
    if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p))
        return vb::checked(PyBytes_FromObject(p));
    vb::raise("DriverException", nb::str("Process data out requires bytes data"));
}

struct DevicePdOut : vb::Converted {
    DevicePdOut(nb::handle h) : vb::Converted(device_pd_out(h)) {}
    static nb::object describe() {
        return vb::text("octets: pdOut, bytes, a bytearray or a memoryview");
    }
};

// The data of an ISDU write to a simulated device: None (an empty entry),
// octets of a buffer or a bitstring.Bits value, copied into exact bytes
// where they enter; TypeError "data must be bytes-like or None, not
// <type>" for anything else.
inline nb::object write_data(nb::handle data) {
    PyObject *d = data.ptr();
    if (data.is_none() || PyBytes_CheckExact(d)) return nb::borrow(data);
    if (PyObject_CheckBuffer(d)) return common::octets_copy(data, "data");
    nb::object bits = vb::getattr(vb::global(VB_STR("bitstring")), VB_STR("Bits"));
    const int isBits = PyObject_IsInstance(d, bits.ptr());
    if (isBits < 0) throw nb::python_error();
    if (isBits) return common::octets_copy(vb::call_method(data, VB_STR("tobytes")), "data");
    vb::fail(PyExc_TypeError, "data must be bytes-like or None, not %s", Py_TYPE(d)->tp_name);
}

struct WriteData : vb::Converted {
    WriteData(nb::handle h) : vb::Converted(write_data(h)) {}
    static nb::object describe() {
        return vb::text("octets or None: data, bytes-like or a bitstring value");
    }
};

// A call-back that a false value removes: the callable as given, or a false
// value (no call-back); TypeError "<what> <value> is not callable" (the
// package's text) for a true value that cannot be called.
template <vb::Name What>
struct CallbackOrFalse : nb::handle {
    CallbackOrFalse(nb::handle h) : nb::handle(h) {
        if (vb::truthy(h)) common::require_callable(h, What.text);
    }
    static nb::object describe() {
        return vb::text("call-back: %s, a callable, or a false value for none", What.text);
    }
};

// The index of a write call-back: 0 to 65535, or -1 for every write; as an
// exact int. TypeError "index <value> is not an integer", ValueError "index
// <value> out of range (0 to 65535, or -1 for every write)".
inline nb::object callback_index(nb::handle index) {
    common::require_integer(index, "index");
    bool overflow = false;
    const long long i = vb::index_value_or_overflow(index, overflow);
    if (overflow || i < -1 || i > 0xFFFF)
        vb::fail(PyExc_ValueError, "index %R out of range (0 to 65535, or -1 for every write)",
                 index.ptr());
    return nb::int_(i);
}

struct CallbackIndex : vb::Converted {
    CallbackIndex(nb::handle h) : vb::Converted(callback_index(h)) {}
    static nb::object describe() {
        return vb::text("integer in range: index, -1 to 65535 (-1: every write)");
    }
};

// The pause per BLOB segment in seconds, as float() reads it (a number or
// numeric text): not negative, finite, at most 1e9 (ValueError "BLOB chunk
// duration <value> ..."), as a float. A value float() refuses is refused
// naming it, before anything changes: TypeError "BLOB chunk duration <value>
// is not a number" where float() raises TypeError (None, a list),
// ValueError with the same text where it raises ValueError or
// OverflowError (text that is no number, an integer too large).
inline nb::object chunk_duration(nb::handle duration) {
    const char *what = "BLOB chunk duration";
    PyObject *f = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), duration.ptr());
    if (!f) vb::fail(common::failed_conversion_kind(), "%s %R is not a number", what, duration.ptr());
    nb::object d = nb::steal(f);
    common::real_value(d, what, common::Negative::refused, common::kMaxSeconds);
    return d;
}

struct ChunkDuration : vb::Converted {
    ChunkDuration(nb::handle h) : vb::Converted(chunk_duration(h)) {}
    static nb::object describe() {
        return vb::text("seconds as float(): duration, 0 to 1e9");
    }
};

// Where a simulated device is plugged in: None (its own master, ...), a
// simulated master driver as given, or the address of one as an exact str;
// TypeError "address <value> is neither a simulated master driver nor its
// address" for anything else.
inline nb::object plugin_address(nb::handle address) {
    if (address.is_none()) return nb::none();
    if (PyUnicode_Check(address.ptr())) return common::text_arg(address, "address");
    if (!vb::hasattr(address, VB_STR("baseDrv")))
        vb::fail(PyExc_TypeError,
                 "address %R is neither a simulated master driver nor its address",
                 address.ptr());
    return nb::borrow(address);
}

struct PluginAddress : vb::Converted {
    PluginAddress(nb::handle h) : vb::Converted(plugin_address(h)) {}
    static nb::object describe() {
        return vb::text("target or None: address, a simulated master driver or its address");
    }
};

// The text "undefined" for None, else the value itself.
inline nb::object undef_if_none(nb::handle v) {
    if (v.is_none()) return nb::str("undefined");
    return nb::borrow(v);
}

// Whether a caught Python error is an ordinary error: anything short of a
// request to interrupt or end the interpreter (KeyboardInterrupt,
// SystemExit, GeneratorExit).
inline bool is_error(const vb::Caught &e) { return e.matches(PyExc_Exception); }

// The result of call(), or the text of the ordinary error it raises.
template <typename F>
nb::object result_or_error_text(F &&call) {
    nb::object result;
    if (vb::Caught e = vb::attempt([&] { result = call(); })) {
        if (!is_error(e)) e.rethrow();
        return vb::str(e.value());
    }
    return result;

}

} // namespace pellune

namespace pellune {

// The front end's logger, or an invalid object while no front end is
// installed: the simulator then logs nothing.
using common::front_end_logger;

// The process-wide driver registry, read at each use.
using common::registry;

// How long the simulator waits for a driver's lock before it gives up: a
// lock held by a stuck thread ends in an error, never in a hang.
inline constexpr double kLockTimeout = 5.0;

// Runs body() holding the own lock (_threadLock) of `owner`, a simulated
// master (`master`) or base driver, taken through the one take within
// kLockTimeout and given back however body ends; when it does not come, a
// DriverException "<who>: time-out waiting for the lock", who() naming the
// driver (and master). A master's lock this thread holds already is refused
// at once (common::take_own_lock: code run inside such a hold, a front
// end's _setupEventTimer during a connect asking the event collection,
// waited for its own thread); a base driver's goes on as its holder.
template <typename Who, typename F>
void with_lock(nb::handle owner, bool master, Who &&who, F &&body) {
    nb::object lock = vb::getattr(owner, VB_STR("_threadLock"));
    auto wait = [] { return kLockTimeout; };
    auto refusal = [&] {
        return vb::percent(nb::str("%s: time-out waiting for the lock"), vb::items(who()));
    };
    common::Take held = master ? common::take_own_lock(owner, lock, wait, refusal)
                               : common::take_lock(lock, nb::handle(), false, wait);
    if (!held) vb::raise("DriverException", refusal());
    held.run(std::forward<F>(body));
}

// The list tests of the utility module (Brandolt.is_list, is_list_none,
// is_int_list), looked up at each use.
inline bool brandolt_test(PyObject *name, nb::handle v) {
    return vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), name), v));
}
inline bool is_list(nb::handle v) { return brandolt_test(VB_STR("is_list"), v); }

// A source of readings given as a list (as is_list sees one) must hold at
// least one: reads play its entries and hold on the last. IndexError "<what>
// <value> holds no entry" for an empty one, before anything is set (a read
// would otherwise fail later on the missing entry).
inline void require_entries(nb::handle value, const char *what) {
    if (is_list(value) && vb::len(value) == 0)
        vb::fail(PyExc_IndexError, "%s %R holds no entry", what, value.ptr());
}

// A source of process-data-in readings, read where it enters: a callable as
// given (asked with the read count at each read), None (the power-on source)
// as it is, any other value the new list of entries the receiver's
// convertPdInRaw makes of it (IndexError for an empty list, ValueError
// "Invalid raw data type: <type>" for an entry of another kind), so that the
// caller's sequence is read once, before the device's state is checked.
struct PdInSource : vb::Converted {
    PdInSource(vb::Receiver self, nb::handle h) : vb::Converted(made(self.self, h)) {}
    static nb::object made(nb::handle self, nb::handle h) {
        if (h.is_none() || PyCallable_Check(h.ptr())) return nb::borrow(h);
        return vb::call_method(self, VB_STR("convertPdInRaw"), h);
    }
    static nb::object describe() {
        return vb::text("source or None: pdIn, a callable, or process data in (octets or a "
                        "list of them), read into entries");
    }
};

// A source of digital or SIO input readings, read where it enters: a
// callable as given (asked with the read count at each read), a list (as
// is_list sees one) as a new tuple of its readings, or one reading; each
// reading an integer as int() takes it (numeric text too), as an exact int.
// IndexError "value <value> holds no entry" for an empty list, TypeError or
// ValueError "value <reading> is not an integer" for a reading int()
// refuses; the reading's own range is the operation's (an SIO input is one
// octet).
struct Readings : vb::Converted {
    Readings(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object reading(nb::handle v) {
        return common::int_converted(v, "value", "an integer");
    }
    static nb::object made(nb::handle h) {
        if (PyCallable_Check(h.ptr())) return nb::borrow(h);
        if (!is_list(h)) return reading(h);
        require_entries(h, "value");
        nb::list items;
        vb::for_each(h, [&](nb::handle v) { items.append(reading(v)); });
        return vb::tuple_from(items);
    }
    static nb::object describe() {
        return vb::text("source: value, a callable, or a reading (an integer as int() takes "
                        "it) or a list of them");
    }
};

// A new bytearray of n zero bytes.
inline nb::object zero_bytearray(Py_ssize_t n) {
    nb::object b = vb::checked(PyByteArray_FromStringAndSize(nullptr, n));
    if (n > 0) std::memset(PyByteArray_AS_STRING(b.ptr()), 0, static_cast<std::size_t>(n));
    return b;
}

// Sets several attributes of obj one after the other without running Python
// code in between: the values they replace are released only after the
// last store (a released object may run Python code, and another thread
// could then see some attributes new and others old).
inline void set_together(nb::handle obj,
                         std::initializer_list<std::pair<PyObject *, nb::handle>> values) {
    std::vector<nb::object> displaced;
    displaced.reserve(values.size());
    for (const auto &[name, value] : values) {
        displaced.push_back(vb::getattr_opt(obj, name));
        vb::setattr(obj, name, value);
    }
}

// "<driver name> <address>": how log lines and errors name a master.
inline nb::object master_text(nb::handle master) {
    return vb::percent(nb::str("%s %s"),
                       vb::items(vb::call_method(master, VB_STR("driverName")),
                                 vb::getattr(master, VB_STR("address"))));
}

} // namespace pellune
