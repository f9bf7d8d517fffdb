// SimMasterDriver: data storage. The master keeps a copy of a device's
// parameter set per port (core._dataStorage[port], a record of vendor ID,
// device ID, checksum, index list, data and ds0), fills it from the device
// (upload), writes it back into the device (download) and forgets it
// (clear). The device side is reached through the front end's object of
// the device attached at the port, whose data-storage object reads and
// writes the device's parameters; the front end's master object builds the
// image a download writes.
//
// A port configured for up- or download that holds no record is filled
// first: a download asked for there becomes an upload. Each outcome is
// announced by the master event of the master's event convention.
#include "accessors.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimMasterDriver, "SimMasterDriver");

using common::core_of;

nb::object ds_command(PyObject *name) {
    return vb::getattr(
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("DataStorageCmd")), name);
}

nb::object korvane_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), member);
}

// The event code of an outcome under the master's event convention, or an
// invalid object when the convention announces none.
nb::object event_code(nb::handle core, int tmg, int std_) {
    nb::object mode = vb::getattr(core, VB_STR("_masterEventMode"));
    if (vb::equal(mode, nb::str("TMG"))) return nb::int_(tmg);
    if (std_ && vb::equal(mode, nb::str("STD"))) return nb::int_(std_);
    return nb::object();
}

// The fields of a stored record, exactly six.
std::vector<nb::object> record_fields(nb::handle record) {
    nb::object seq =
        vb::checked(PySequence_Fast(record.ptr(), "data storage record must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 6)
        vb::raise("DriverException",
                  vb::percent(nb::str("Invalid data storage record: %s fields instead of 6"),
                              vb::items(nb::int_(n))));
    std::vector<nb::object> fields;
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) fields.push_back(nb::borrow(items[i]));
    return fields;
}

VB_METHOD(SimMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          (self, (common::MasterPort) port,
           (common::MemberOf<"IoddMasterDriver.DataStorageCmd", "cmd">) cmd,
           (vb::AsGiven<"the front end's object of the device, handed to the image of a download">) iodd),
R"(Carry out the data-storage command cmd (a DataStorageCmd or its value) for the device at port: UPLOAD reads the device's data-storage set into the master's record of the port, DOWNLOAD writes the record into the device unless the checksums agree, CLEAR forgets the record. Up- and download need data storage enabled for the port and a device attached; on a port configured for up- or download without a record, a download becomes an upload. iodd goes to the image of a download.

The outcome raises the master's data-storage event (TMG: 40 no action or clear, 50 download, 51 upload; STD: 0xFF27 upload) when a device is attached. Works without a connection; DriverException when the master is no longer valid. Refused before anything changes: a port the master does not have (IndexError; a negative port does not count from the end here), one that is no integer (TypeError), a cmd that is no DataStorageCmd nor the value of one (ValueError). Must not be called while holding the master's lock.)") {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object at = nb::int_(port.at);
    nb::object asked = cmd.held;
    nb::object core = core_of(self);
    nb::object dev = vb::call_method(vb::getattr(core, VB_STR("_simDevices")), VB_STR("get"), at);
    nb::object dsCfg = vb::call_method(core, VB_STR("_getDsConfig"), at);
    const bool invalid = vb::truthy(vb::call_method(core, VB_STR("_isDsInvalid"), dsCfg, at));
    nb::object upload = ds_command(VB_STR("UPLOAD"));
    nb::object download = ds_command(VB_STR("DOWNLOAD"));
    nb::object command = asked;
    // A port that should hold a record but has none is filled first.
    if (invalid && vb::equal(command, download)) command = upload;

    nb::object code;
    nb::object storage = vb::getattr(core, VB_STR("_dataStorage"));
    if (vb::equal(command, ds_command(VB_STR("CLEAR")))) {
        vb::setitem(storage, at, nb::none());
        code = event_code(core, 40, 0);
    } else if (!dev.is_none() && (vb::equal(command, upload) || vb::equal(command, download)) &&
               vb::truthy(vb::call_method(core, VB_STR("_isDsEnabled"), at))) {
        nb::object devStorage = vb::getattr(dev, VB_STR("dataStorage"));
        if (vb::equal(command, upload)) {
            nb::object ds = vb::call_method(devStorage, VB_STR("readDevice"));
            auto field = [&](PyObject *name) { return vb::getattr(ds, name); };
            nb::object record = vb::tuple_of(
                {field(VB_STR("vendorId")), field(VB_STR("deviceId")), field(VB_STR("checksum")),
                 field(VB_STR("indexList")), field(VB_STR("_data")), field(VB_STR("_ds0"))});
            vb::setitem(storage, at, record);
            code = event_code(core, 51, 0xFF27);
        } else {
            nb::object checksum = vb::getattr(devStorage, VB_STR("checksum"));
            nb::object record = vb::getitem(storage, at);
            if (vb::truthy(record)) {
                std::vector<nb::object> f = record_fields(record);
                // f: vendor ID, device ID, checksum, index list, data, ds0
                if (vb::equal(f[2], checksum)) {
                    code = event_code(core, 40, 0);
                } else {
                    nb::object image = vb::call_method(
                        vb::getattr(vb::getattr(dev, VB_STR("master")), VB_STR("dataStorage")),
                        VB_STR("_genDs"), f[4], iodd, f[3], f[2], f[0], f[1], at, nb::none(),
                        f[5]);
                    vb::call_method(devStorage, VB_STR("writeDevice"), image);
                    code = event_code(core, 50, 0);
                }
            }
        }
    }
    if (!dev.is_none() && code.is_valid())
        vb::call_method(self, VB_STR("triggerEvent"), at, code,
                        korvane_member(VB_STR("EventType"), VB_STR("NOTIFICATION")),
                        korvane_member(VB_STR("EventMode"), VB_STR("SINGLE_SHOT")));
    return nb::none();
}

VB_METHOD(SimMasterDriver, getDataStorage, "self, port, iodd=None",
          (self, (common::PortInt) port,
           (vb::AsGiven<"handed on to the core, which does not use it">) iodd),
R"(The master's data-storage record of port: (vendor ID, device ID, checksum, index list, data, ds0), or (0, 0, 0, [], {}, 0) when none is stored. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    vb::call_method(self, VB_STR("_checkComm"));
    return vb::call_method(core_of(self), VB_STR("getDataStorage"), port, iodd);
}

#define SIM_RECORD_FIELD(name)                                                                 \
    (vb::AsGiven<"stored in the record as given, for the caller to read back">) name

VB_METHOD(SimMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (common::PortInt) port, SIM_RECORD_FIELD(vid), SIM_RECORD_FIELD(did),
           SIM_RECORD_FIELD(chksum), SIM_RECORD_FIELD(indexList), SIM_RECORD_FIELD(dsdata),
           SIM_RECORD_FIELD(ds0), (vb::AsGiven<"handed on to the core, which does not use it">) iodd),
R"(Replace the master's data-storage record of port by (vid, did, chksum, indexList, dsdata, ds0), the objects as given, in the front end's own format. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    vb::call_method(self, VB_STR("_checkComm"));
    vb::call_method(core_of(self), VB_STR("setDataStorage"), port, vid, did, chksum, indexList,
                    dsdata, ds0, iodd);
    return nb::none();
}

#undef SIM_RECORD_FIELD

} // namespace VB_UNIT
} // namespace
