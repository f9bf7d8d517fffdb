// SimMasterCore: process data and digital I/O. Per port the core keeps what
// the user side wrote: process data out (pdOut, also the SIO output of pin
// 4) and the digital output of pin 2 (_digitalOutput). The inputs are read
// from the simulated device attached at a port, and the simulated input
// values are handed to that device's core, which keeps them.
//
// Port selection: one port, a sequence of ports, or None for all (the
// framework's _parsePorts, a negative port counted from the end). The stores
// and the reads of what was stored refuse a port the master does not have
// before anything is read or stored; the reads of the device inputs answer
// the value of a port without a device for it, and the set-read operations
// pass it over, as they do a port without a device. A value
// may be one value for every selected port or a list with one entry per
// selected port, a short list repeating its last entry; the answers are a
// list in selection order, or the single answer for one port given as a
// number.
#include "pellune.hpp"
#include "ports.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

using pellune::as_int64;

VB_EXTEND(SimMasterCore, "SimMasterCore");

nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

void check_valid(nb::handle self) { vb::call_method(self, VB_STR("checkValid")); }

using Ports = common::PortSelectionKept;

// The ports selected (the converted selection, expanded by the master's
// _parsePorts with `data`, which a list of values limits when no ports are
// given).
nb::object selected_ports(nb::handle self, const Ports &ports, nb::handle data = nb::none()) {
    return vb::call_method(self, VB_STR("_parsePorts"), ports, data);
}

// The same, each checked to be one of the master's before any is read or
// written (IndexError naming the first that is not).
nb::object checked_ports(nb::handle self, const Ports &ports, nb::handle data = nb::none()) {
    nb::object selected = selected_ports(self, ports, data);
    const Py_ssize_t count = common::num_ports(self);
    vb::for_each(selected, [&](nb::handle port) { common::port_position(port, count, false); });
    return selected;
}

bool is_int_list(nb::handle v) { return pellune::brandolt_test(VB_STR("is_int_list"), v); }

// The value for the port at position i of the selection (extractData).
nb::object extract(nb::handle data, Py_ssize_t i, bool islist, Py_ssize_t n) {
    return vb::call_method(master_cls(), VB_STR("extractData"), data, nb::int_(i),
                           nb::bool_(islist), nb::int_(n));
}

// The answers in selection order, or the only one for one port given as a
// number (the framework's isSinglePortRet, asked of how the ports were
// given).
nb::object result_form(nb::handle ret, const Ports &ports) {
    if (ports.number && vb::len(ret) == 1) return vb::item(ret, 0);
    return nb::borrow(ret);
}

nb::object one_zero_byte() { return vb::checked(PyByteArray_FromStringAndSize("\0", 1)); }

// The device core at port when a simulated device is attached there, else
// an invalid object.
nb::object device_at(nb::handle self, nb::handle port) {
    if (!vb::contains(vb::call_method(self, VB_STR("getSimDevicePorts")), port))
        return nb::object();
    return vb::call_method(self, VB_STR("_getSimDev"), port);
}

// The front end's object of the device at port, or an invalid object.
nb::object front_end_at(nb::handle self, nb::handle port) {
    nb::object found = vb::call_method(self, VB_STR("getSimDevices"), port,
                                       vb::kw<"raiseException">(Py_False));
    if (!vb::truthy(found)) return nb::object();
    return found;
}

// The reads of the device inputs: per selected port the device's answer to
// `operation`, `absent()` where no device is attached (a port the master
// does not have included).
template <typename Absent>
nb::object read_inputs(nb::handle self, const Ports &ports, PyObject *operation, Absent absent) {
    check_valid(self);
    nb::list ret;
    vb::for_each(selected_ports(self, ports), [&](nb::handle port) {
        nb::object dev = device_at(self, port);
        ret.append(dev.is_valid() ? vb::call_method(dev, operation) : absent());
    });
    return result_form(ret, ports);
}

// The process data out given to writeProcessData and transferProcessData:
// a list or a tuple holds one entry per port; anything else is one value.
struct PdOut {
    bool islist;
    Py_ssize_t n;
};

PdOut pd_out_of(nb::handle pdOut) {
    bool islist = PyList_Check(pdOut.ptr()) || PyTuple_Check(pdOut.ptr());
    return {islist, islist ? vb::len(pdOut) : 0};
}

// ---------------------------------------------------------------------------
// Process data.
// ---------------------------------------------------------------------------

#define SIM_NOT_USED(name) (vb::AsGiven<"not used by a simulated master">) name

VB_METHOD(SimMasterCore, readProcessData, "self, ports, stat, noLock=False",
          (self, (Ports) ports, (common::Stat) stat, SIM_NOT_USED(noLock)),
R"(Process data in of ports: per port the next sample of the attached simulated device (a bytearray), one zero byte where no device is (a port the master does not have too). stat and noLock are not used.)") {
    return read_inputs(self, ports, VB_STR("readProcessData"), one_zero_byte);
}

VB_METHOD(SimMasterCore, writeProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (common::PdOutPerPortAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Store process data out of ports as given: pdOut is one value for every port (octets), or a list (or tuple) of one value per port, the last repeated for further ports; with ports None a list selects its first ports. 0 per port. stat is not used. A value that is no octets is refused (TypeError or ValueError naming pdOut) before anything is stored.)") {
    check_valid(self);
    PdOut given = pd_out_of(pdOut);
    nb::object memory = vb::getattr(self, VB_STR("pdOut"));
    nb::list ret;
    Py_ssize_t i = 0;
    vb::for_each(checked_ports(self, ports, pdOut), [&](nb::handle port) {
        vb::setitem(memory, port, extract(pdOut, i++, given.islist, given.n));
        ret.append(nb::int_(0));
    });
    return result_form(ret, ports);
}

VB_METHOD(SimMasterCore, transferProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (common::PdOutPerPortAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Write process data out to the simulated devices of ports and read their process data in, as the devices' transferProcessData does; pdOut as for writeProcessData (a short list repeats its last entry). One zero byte, and nothing stored, where no device is. stat is not used. A value that is no octets is refused before any device is asked.)") {
    check_valid(self);
    PdOut given = pd_out_of(pdOut);
    nb::list ret;
    Py_ssize_t i = 0;
    vb::for_each(checked_ports(self, ports, pdOut), [&](nb::handle port) {
        nb::object data = extract(pdOut, i++, given.islist, given.n);
        nb::object dev = device_at(self, port);
        ret.append(dev.is_valid() ? vb::call_method(dev, VB_STR("transferProcessData"), data)
                                  : one_zero_byte());
    });
    return result_form(ret, ports);
}

VB_METHOD(SimMasterCore, getWriteProcessData, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Process data out last written to ports, cut to what the port mode sends: nothing (one zero byte) in SIO_INPUT mode, the first byte in SIO_OUTPUT mode, else the configured output length. stat is not used.)") {
    check_valid(self);
    nb::object memory = vb::getattr(self, VB_STR("pdOut"));
    nb::object modes = vb::getattr(self, VB_STR("_cfgPortMode"));
    nb::object lengths = vb::getattr(self, VB_STR("_cfgPdOutBytes"));
    nb::object mode_cls = vb::getattr(master_cls(), VB_STR("Mode"));
    nb::object sioIn = vb::getattr(mode_cls, VB_STR("SIO_INPUT"));
    nb::object sioOut = vb::getattr(mode_cls, VB_STR("SIO_OUTPUT"));
    nb::list ret;
    vb::for_each(checked_ports(self, ports), [&](nb::handle port) {
        nb::object stored = vb::getitem(memory, port);
        nb::object mode = vb::getitem(modes, port);
        nb::object nout = vb::equal(mode, sioIn)    ? nb::int_(0)
                          : vb::equal(mode, sioOut) ? nb::int_(1)
                                                    : vb::getitem(lengths, port);
        if (!vb::truthy(nout)) {
            ret.append(nb::bytes("\0", 1));
            return;
        }
        nb::object cut = vb::checked(PySlice_New(nullptr, nout.ptr(), nullptr));
        ret.append(vb::getitem(stored, cut));
    });
    return result_form(ret, ports);
}

VB_METHOD(SimMasterCore, setReadProcessData, "self, ports, pdIn, invalid=False",
          (self, (Ports) ports, (common::PerPortAs<"pdIn">) pdIn,
           (common::PerPortAs<"invalid">) invalid),
R"(Give the simulated devices of ports the process data in they answer (see the device's setReadProcessData). With ports None or a list, a list of anything but numbers holds one value per port (a list of numbers is one value for all), and a list of invalid flags one flag per port. Ports without a device are skipped, as are ports the master does not have. IndexError for an empty list, before any device changes.)") {
    check_valid(self);
    pellune::require_entries(pdIn, "pdIn");
    bool plist = ports.listed;
    bool islist = plist && pellune::is_list(pdIn) && !is_int_list(pdIn);
    bool islist2 = plist && pellune::is_list(invalid);
    Py_ssize_t n = islist ? vb::len(pdIn) : 0;
    Py_ssize_t n2 = islist2 ? vb::len(invalid) : 0;
    Py_ssize_t i = 0;
    vb::for_each(selected_ports(self, ports), [&](nb::handle port) {
        Py_ssize_t k = i++;
        nb::object dev = front_end_at(self, port);
        if (!dev.is_valid()) return;
        nb::object data = extract(pdIn, k, islist, n);
        nb::object datainv = extract(invalid, k, islist2, n2);
        vb::call_method(vb::getattr(dev, VB_STR("_dev")), VB_STR("setReadProcessData"), data,
                        datainv);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Digital and SIO input and output.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterCore, readDigitalInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Digital input of pin 2 of ports: per port the attached simulated device's next sample, 0 where no device is (a port the master does not have too). stat is not used.)") {
    return read_inputs(self, ports, VB_STR("readDigitalInput"), [] { return nb::int_(0); });
}

VB_METHOD(SimMasterCore, readSioInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(SIO input of pin 4 of ports: per port the attached simulated device's next sample (an int), 0 where no device is (a port the master does not have too). stat is not used.)") {
    return read_inputs(self, ports, VB_STR("readSioInput"), [] { return nb::int_(0); });
}

VB_METHOD(SimMasterCore, writeDigitalOutput, "self, ports, value, stat",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Stat) stat),
R"(Set the digital output of pin 2 of ports to value as an int (one value, or a list of one per port, the last repeated); returns 0.)") {
    return vb::call_method(self, VB_STR("_writeDigitalOutput"), ports, value, stat);
}

VB_METHOD(SimMasterCore, getWriteDigitalOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(The digital output of pin 2 of ports last set.)") {
    return vb::call_method(self, VB_STR("_getWriteDigitalOutput"), ports, stat);
}

VB_METHOD(SimMasterCore, writeSioOutput, "self, ports, value, stat",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Stat) stat),
R"(Set the SIO output of pin 4 of ports to value, one byte (0..255, else OverflowError) stored as the port's process data out; one value, or a list of one per port, the last repeated. Returns 0.)") {
    return vb::call_method(self, VB_STR("_writeDigitalOutput"), ports, value, stat,
                           nb::handle(Py_True));
}

VB_METHOD(SimMasterCore, getWriteSioOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(The SIO output of pin 4 of ports last set: the port's process data out read as one unsigned big-endian number.)") {
    return vb::call_method(self, VB_STR("_getWriteDigitalOutput"), ports, stat,
                           nb::handle(Py_True));
}

VB_METHOD(SimMasterCore, setReadDigitalInput, "self, ports, value",
          (self, (Ports) ports, (common::PerPortAs<"value">) value),
R"(Give the simulated devices of ports the digital input they answer (see the device's setReadDigitalInput); with ports None or a list, a list holds one value per port. Ports without a device are skipped. IndexError for an empty list.)") {
    vb::call_method(self, VB_STR("_setReadDigitalInput"), ports, value, nb::handle(Py_False));
    return nb::none();
}

VB_METHOD(SimMasterCore, setReadSioInput, "self, ports, value",
          (self, (Ports) ports, (common::PerPortAs<"value">) value),
R"(Give the simulated devices of ports the SIO input they answer (see the device's setReadSioInput); with ports None or a list, a list holds one value per port. Ports without a device are skipped. IndexError for an empty list.)") {
    vb::call_method(self, VB_STR("_setReadDigitalInput"), ports, value, nb::handle(Py_True));
    return nb::none();
}

VB_METHOD(SimMasterCore, _writeDigitalOutput, "self, ports, value, stat, sio=False",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Stat) stat,
           (common::Flag<"sio">) sio),
R"(Store value (one, or a list of one per port) as the digital output of ports, or with sio as their SIO output: one byte in the process data out. Returns 0. Every value is converted first (int(); TypeError or ValueError naming value for one that is no number, OverflowError for an SIO output outside 0..255); nothing is stored then.)") {
    check_valid(self);
    bool isSio = sio.value;
    bool islist = pellune::is_list(value);
    Py_ssize_t n = islist ? vb::len(value) : 0;
    nb::object buf = vb::getattr(self, isSio ? VB_STR("pdOut") : VB_STR("_digitalOutput"));
    nb::object conv =
        vb::getattr(self, isSio ? VB_STR("_intBytesVal") : VB_STR("_intVal"));
    nb::list plist = vb::list_of(checked_ports(self, ports));
    nb::list stored;
    Py_ssize_t k = 0;
    // Each value is asked once, however many ports it is written to (one
    // for every port, a list's last entry repeated): the integer made of it
    // is kept by its place in the list (0 for one value), and conv is handed
    // that integer.
    // (An empty list has no entry: extractData raises the host's index
    // error for it.)
    std::vector<nb::object> made(islist && n > 0 ? static_cast<size_t>(n) : 1);
    vb::for_each(plist, [&](nb::handle) {
        const Py_ssize_t at = k++;
        const size_t place = islist && n > 0 ? static_cast<size_t>(at < n ? at : n - 1) : 0;
        if (!made[place].is_valid()) {
            nb::object v = extract(value, at, islist, n);
            made[place] = isSio ? common::count_value(v, "value", common::Negative::allowed)
                                : common::int_converted(v, "value", "an integer");
            if (isSio) vb::octet_value(made[place], "value");
        }
        stored.append(vb::call(conv, made[place]));
    });
    for (Py_ssize_t i = 0; i < vb::len(plist); ++i)
        vb::setitem(buf, vb::item(plist, i), vb::item(stored, i));
    return nb::int_(0);
}

VB_METHOD(SimMasterCore, _getWriteDigitalOutput, "self, ports, stat, sio=False",
          (self, (Ports) ports, (common::Stat) stat, (common::Flag<"sio">) sio),
R"(The digital output of ports last set, or with sio their SIO output (the process data out read as one unsigned big-endian number).)") {
    check_valid(self);
    bool isSio = sio.value;
    nb::object buf = vb::getattr(self, isSio ? VB_STR("pdOut") : VB_STR("_digitalOutput"));
    nb::list ret;
    vb::for_each(checked_ports(self, ports), [&](nb::handle port) {
        nb::object data = vb::getitem(buf, port);
        if (isSio)
            data = vb::call_method(reinterpret_cast<PyObject *>(&PyLong_Type),
                                   VB_STR("from_bytes"), data, nb::str("big"));
        ret.append(data);
    });
    return result_form(ret, ports);
}

VB_METHOD(SimMasterCore, _setReadDigitalInput, "self, ports, value, sio",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Flag<"sio">) sio),
R"(Hand value to the simulated devices of ports as their digital input, or with sio as their SIO input. With ports None or a list, a list holds one value per port; otherwise a list goes whole to the port (a series of readings). IndexError for an empty list, before any device changes.)") {
    check_valid(self);
    pellune::require_entries(value, "value");
    bool islist = ports.listed && pellune::is_list(value);
    Py_ssize_t n = islist ? vb::len(value) : 0;
    PyObject *operation = sio.value ? VB_STR("setReadSioInput") : VB_STR("setReadDigitalInput");
    Py_ssize_t i = 0;
    vb::for_each(selected_ports(self, ports), [&](nb::handle port) {
        Py_ssize_t k = i++;
        nb::object dev = front_end_at(self, port);
        if (!dev.is_valid()) return;
        vb::call_method(vb::getattr(dev, VB_STR("_dev")), operation, extract(value, k, islist, n));
    });
    return nb::none();
}

VB_STATIC(SimMasterCore, _intVal, "val",
          ((vb::AsGiven<"converted here as int() converts it">) val),
          R"(val as an int (an int as it is).)") {
    if (PyLong_CheckExact(val.ptr())) return nb::borrow(val);
    return vb::checked(PyNumber_Long(val.ptr()));
}

VB_STATIC(SimMasterCore, _intBytesVal, "val",
          ((vb::AsGiven<"converted here as int() converts it">) val),
R"(val as an int in one byte (bytes); OverflowError outside 0..255.)") {
    nb::object v = vb::checked(PyNumber_Long(val.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || x < 0 || x > 255) {
        if (!overflow && x < 0)
            vb::fail_overflow("can't convert negative int to unsigned");
        vb::fail_overflow("int too big to convert");
    }
    const char b = static_cast<char>(static_cast<unsigned char>(x));
    return vb::checked(PyBytes_FromStringAndSize(&b, 1));
}

#undef SIM_NOT_USED

} // namespace VB_UNIT
} // namespace
