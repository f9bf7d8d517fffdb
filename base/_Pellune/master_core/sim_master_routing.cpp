// SimMasterCore: routing of the acyclic requests of a port. ISDU reads and
// writes go to the device core of the simulated device attached at the port,
// only while the port runs IO-Link; the status queries are answered from the
// master's per-port status or from the device; BLOB test data goes to and
// comes from the port's front-end object. Events are not read here: the
// master driver keeps the event queues.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimMasterCore, "SimMasterCore");

using pellune::sim_port;

// The device core at port, after checking that the port runs IO-Link with a
// device attached: otherwise the IO-Link error 1, its text from iodd.
nb::object iolink_device(nb::handle self, nb::handle port, nb::handle iodd) {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object state = pellune::has_iolink(self, port);
    if (!vb::compare(state, nb::int_(0), Py_GT)) vb::raise("IOLinkException", nb::int_(1), iodd);
    return pellune::sim_dev(self, port);
}

VB_METHOD(SimMasterCore, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::PortInt) port, (common::Index) index, (pellune::Integer<"subindex">) subIdx,
           (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, which gives the text of an IO-Link error">) iodd,
           (vb::AsGiven<"not used by a simulated master">) noLock),
R"(ISDU read of (index, subIdx) from the simulated device at port. IOLinkException (error code 1) when the port has no device or does not run IO-Link. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for a port outside, OverflowError (also a ValueError) for an index that does not fit its field, TypeError for an index or subindex that is no integer, before the device is asked. stat and noLock are not used.)") {
    return pellune::core_read(self, port, index, subIdx, iodd);
}

VB_METHOD(SimMasterCore, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::PortInt) port, (common::Index) index, (pellune::Integer<"subindex">) subIdx,
           (common::Octets) data, (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, which gives the text of an IO-Link error">) iodd),
R"(ISDU write of data to (index, subIdx) of the simulated device at port. IOLinkException (error code 1) when the port has no device or does not run IO-Link. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for a port outside, OverflowError (also a ValueError) for an index that does not fit its field, TypeError for an index or subindex that is no integer, TypeError or ValueError for data that is no octets, before the device is asked. stat is not used.)") {
    return pellune::core_write(self, port, index, subIdx, data, iodd);
}

VB_METHOD(SimMasterCore, getStatusEventAvailable, "self, port=None",
          (self, (pellune::PortIntOrNone) port),
R"(Whether events wait at port; without a port, the flags of all ports in port order. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for one outside.)") {
    nb::object status = vb::getattr(self, VB_STR("evPdOutStatus"));
    if (!port.is_none()) return vb::item(vb::getitem(status, sim_port(self, port)), 0);
    nb::list flags;
    Py_ssize_t n = PyLong_AsSsize_t(vb::getattr(self, VB_STR("numPorts")).ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // Each port's flag is asked of the operation of one port, an override
    // of it included; while it is the class's own, the flag is read here, as
    // that operation reads it for a port in range.
    const bool own =
        common::own_method(self, pellune::core_class(), VB_STR("getStatusEventAvailable"));
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object at = nb::int_(p);
        flags.append(own ? vb::item(vb::getitem(status, at), 0)
                         : vb::call_method(self, VB_STR("getStatusEventAvailable"), at));
    }
    return flags;
}

VB_METHOD(SimMasterCore, getStatusPdInvalid, "self, port", (self, (common::PortInt) port),
R"(Whether the process data of port is invalid: always for a port without a simulated device, else as the device says. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for one outside.)") {
    nb::object p = sim_port(self, port);
    if (!vb::contains(vb::call_method(self, VB_STR("getSimDevicePorts")), p))
        return nb::bool_(true);
    return vb::call_method(vb::call_method(self, VB_STR("_getSimDev"), p),
                           VB_STR("getStatusPdInvalid"));
}

VB_METHOD(SimMasterCore, readEvent, "self, port=None, timeout=0",
          (self, (vb::AsGiven<"refused whatever it is">) port,
           (vb::AsGiven<"refused whatever it is">) timeout),
R"(Refused: the events of a simulated master are read from its master driver.)") {
    vb::raise("NotSupportedBySimDeviceException");
}

VB_METHOD(SimMasterCore, setBlobRead, "self, port, bid, data",
          (self, (common::PortInt) port, (pellune::BlobId) bid, (pellune::BlobData) data),
R"(Give the simulated device at port data to answer BLOB reads of channel bid with. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for one outside. TypeError for a bid that is no integer or data that is not bytes-like, ValueError for a bid outside -32768 to 32767.)") {
    vb::call_method(self, VB_STR("checkValid"));
    vb::call_method(vb::call_method(self, VB_STR("getSimDevices"), sim_port(self, port)),
                    VB_STR("setBlobRead"), bid, data);
    return nb::none();
}

VB_METHOD(SimMasterCore, getBlobWritten, "self, port, bid",
          (self, (common::PortInt) port, (pellune::BlobId) bid),
R"(The data last written to BLOB channel bid of the simulated device at port. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for one outside. TypeError for a bid that is no integer, ValueError for one outside -32768 to 32767.)") {
    vb::call_method(self, VB_STR("checkValid"));
    return vb::call_method(vb::call_method(self, VB_STR("getSimDevices"), sim_port(self, port)),
                           VB_STR("getBlobWritten"), bid);
}

} // namespace VB_UNIT
} // namespace

nb::object pellune::core_read(nb::handle self, const vb::Converted &port, nb::handle index,
                              nb::handle subIdx, nb::handle iodd) {
    using namespace VB_UNIT;
    nb::object dev = iolink_device(self, sim_port(self, port), iodd);
    return pellune::device_step(
        dev, VB_STR("read"),
        [&] { return pellune::device_read(dev, index, subIdx, nb::handle(Py_True), nb::none()); },
        index, subIdx);
}

nb::object pellune::core_write(nb::handle self, const vb::Converted &port, nb::handle index,
                               nb::handle subIdx, nb::handle data, nb::handle iodd) {
    using namespace VB_UNIT;
    nb::object dev = iolink_device(self, sim_port(self, port), iodd);
    return pellune::device_step(
        dev, VB_STR("write"),
        [&] {
            return pellune::device_write(dev, index, subIdx, data, nb::handle(Py_True),
                                         nb::handle(Py_True));
        },
        index, subIdx, data);
}
