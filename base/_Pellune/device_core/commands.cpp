// SimCore: the commands an IO-Link master sends by parameter write, carried
// out once the ISDU write has stored the command byte: the system commands
// (index 2: device reset, data-storage upload request, block
// parameterisation) and the data-storage commands (index 3, subindex 1).
//
// Between a block download start and its end the ISDU write holds parameter
// writes back (_blockWriteData); the end commits them to the parameter
// memory, after the application's check call-back has accepted them when
// one is set, and a break discards them. The call-back reads the device's
// variables through a SimData, which sees the held-back writes as data.
//
// SimData: the reader handed to that call-back.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimCore, "SimCore");

// Read from self at each use rather than kept, so errors and commands go to the device object that
// self holds at that moment.
nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

// Takes the name of a ParamState member, such as "INACTIVE", and looks it up through self. Both
// the block state and the data-storage state are stored and compared as these members, not as
// strings.
nb::object param_state(nb::handle self, PyObject *name) {
    return vb::getattr(vb::getattr(self, VB_STR("ParamState")), name);
}

// Does not return, so callers need no return or else after it: whatever follows the call runs only
// when the command was not refused.
[[noreturn]] void isdu_error(nb::handle self, const char *text) {
    vb::raise("IOLinkException", nb::str(text), iodd_of(self));
}

// Refused with "Function not available" unless the description lists cmd
// among the values of `allowed`.
void check_listed(nb::handle self, nb::handle cmd, nb::handle allowed) {
    if (!vb::contains(allowed, cmd)) isdu_error(self, "Function not available");
}

// Changes the state alone. Each caller decides what becomes of the held-back writes.
void set_block_state(nb::handle self, PyObject *state) {
    vb::setattr(self, VB_STR("_blockparamState"), param_state(self, state));
}

// Empties the container in place instead of assigning a new one, so whoever holds a reference to
// it sees it empty too.
void clear_held_back(nb::handle self) {
    vb::call_method(vb::getattr(self, VB_STR("_blockWriteData")), VB_STR("clear"));
}

// Compares as Python objects, so cmd is never narrowed to a C++ integer and a huge value simply
// matches no code.
bool is_code(nb::handle cmd, long code) { return vb::equal(cmd, nb::int_(code)); }

VB_METHOD(SimCore, setBlockParamWriteCheckDataCallback, "self, callback",
          (self, (pellune::CallbackOrFalse<"callback">) callback),
R"(Set the check of the parameters written during a block download: at the end of the download callback(reader) is called with a SimData that reads the device's variables with the held-back writes as data; a true answer commits them, a false one discards them. None (or any false value) commits without a check. TypeError for a true callback that cannot be called.)") {
    // Stored without being called. The end of a download reads it afresh, so a callback set or
    // cleared during a transfer already counts for that transfer.
    vb::setattr(self, VB_STR("_blockParamWriteCheckDataCallback"), callback);
    return nb::none();
}

VB_METHOD(SimCore, _execSysCmd, "self, cmd", (self, (pellune::Integer<"cmd">) cmd),
R"(Carry out the system command cmd written to index 2: 128 device reset, 129 data-storage upload request, block parameterisation 1 upload start, 2 upload end, 3 download start, 4 download end, 5 download store, 6 break. A code the description lists without a meaning here does nothing.

IOLinkException "Function not available" for a code the description does not list, "Function temporarily unavailable" for 2, 4 and 6 while no block transfer is open (nothing changes then).)") {
    // Comes before every branch, so an unlisted code is refused with no state changed and no
    // held-back write lost.
    check_listed(self, cmd, vb::call_method(iodd_of(self), VB_STR("_getValues"), nb::int_(2)));
    if (is_code(cmd, 128)) {
        vb::call_method(self, VB_STR("_reset"));
    } else if (is_code(cmd, 129)) {
        vb::call_method(self, VB_STR("_uploadRequest"));
    } else if (is_code(cmd, 6) || is_code(cmd, 2)) {
        // Must precede the two changes below, since it raises when the state is INACTIVE. Upload
        // end and break share this branch because neither commits anything: held-back writes are
        // dropped without asking the check callback.
        vb::call_method(self, VB_STR("_blockParamWriteCheckInactive"));
        set_block_state(self, VB_STR("INACTIVE"));
        clear_held_back(self);
    } else if (is_code(cmd, 1)) {
        set_block_state(self, VB_STR("UPLOAD"));
        // A start does not test the current state. One that arrives during an open transfer
        // restarts it, and the writes held so far are dropped so that they cannot mix with the new
        // transfer.
        clear_held_back(self);
    } else if (is_code(cmd, 3)) {
        set_block_state(self, VB_STR("DOWNLOAD"));
        clear_held_back(self);
    } else if (is_code(cmd, 4)) {
        // Download end needs an open transfer. Example: 3 sets DOWNLOAD, 4 passes here and
        // commits, and a second 4 finds INACTIVE and raises before anything is touched.
        vb::call_method(self, VB_STR("_blockParamWriteCheckInactive"));
        vb::call_method(self, VB_STR("_blockParamWriteCheckData"));
    } else if (is_code(cmd, 5)) {
        // Unlike code 4, this runs without the test for an open transfer. The commit comes first
        // so that the upload is requested once the parameter memory holds the new values; an error
        // raised by the check callback leaves this branch before the request.
        vb::call_method(self, VB_STR("_blockParamWriteCheckData"));
        vb::call_method(self, VB_STR("_uploadRequest"));
    }
    return nb::none();
}

VB_METHOD(SimCore, _execDsCmd, "self, cmd", (self, (pellune::Integer<"cmd">) cmd),
R"(Carry out the data-storage command cmd written to index 3, subindex 1: 1 upload start, 2 upload end, 3 download start, 4 download end, 5 break. A code the description lists without a meaning here does nothing.

IOLinkException "Function not available" for a code the description does not list, "Function temporarily unavailable" for 2 and 4 while no transfer is open.)") {
    check_listed(self, cmd,
                 vb::call_method(iodd_of(self), VB_STR("_getValues"), nb::int_(3), nb::int_(1)));
    // Stays null for a listed code that no branch handles, and _dsState is then left as it is.
    PyObject *state = nullptr;
    if (is_code(cmd, 5)) {
        state = VB_STR("INACTIVE");
    } else if (is_code(cmd, 1)) {
        state = VB_STR("UPLOAD");
    } else if (is_code(cmd, 3)) {
        state = VB_STR("DOWNLOAD");
    } else if (is_code(cmd, 2) || is_code(cmd, 4)) {
        // Only the two end commands need an open transfer; a break (5) is accepted in any state.
        // Example: after 3 the state is DOWNLOAD, so 4 passes and sets INACTIVE, and another 4
        // raises here.
        if (vb::equal(vb::getattr(self, VB_STR("_dsState")), param_state(self, VB_STR("INACTIVE"))))
            isdu_error(self, "Function temporarily unavailable");
        state = VB_STR("INACTIVE");
    }
    // _dsState is separate from _blockparamState: data-storage commands neither open a block
    // transfer nor touch the held-back writes.
    if (state) vb::setattr(self, VB_STR("_dsState"), param_state(self, state));
    return nb::none();
}

VB_METHOD(SimCore, _blockParamWriteCheckInactive, "self", (self),
R"(IOLinkException "Function temporarily unavailable" while no block transfer is open.)") {
    // Refuses INACTIVE alone, so an open upload passes just as an open download does.
    if (vb::equal(vb::getattr(self, VB_STR("_blockparamState")),
                  param_state(self, VB_STR("INACTIVE"))))
        isdu_error(self, "Function temporarily unavailable");
    return nb::none();
}

VB_METHOD(SimCore, _blockParamWriteCheckData, "self", (self),
R"(End a block download: the held-back writes replace their entries of the parameter memory, unless the check call-back rejects them (a false answer). They are discarded in every case, also when the call-back raises (its error then passes, the memory unchanged).)") {
    // Set before the callback runs, so the transfer counts as closed even if the callback raises.
    set_block_state(self, VB_STR("INACTIVE"));
    // Fetched once: the reader, the update and both clears work on this same object.
    nb::object held = vb::getattr(self, VB_STR("_blockWriteData"));
    // The second function runs only when the first one throws, and the error then goes on to the
    // caller. The clear after this call serves the normal path, whether the writes were accepted
    // or rejected.
    vb::on_error([&] {
        nb::object check = vb::getattr(self, VB_STR("_blockParamWriteCheckDataCallback"));
        bool accepted = true;
        // Without a callback, accepted stays true and no SimData is made. The reader shares the
        // held-back container, so one that the callback keeps for later finds it emptied.
        if (vb::truthy(check))
            accepted = vb::truthy(vb::call(check, vb::call(vb::global(VB_STR("SimData")), self, held)));
        if (accepted) vb::call_method(vb::getattr(self, VB_STR("data")), VB_STR("update"), held);
    }, [&] {
        vb::call_method(held, VB_STR("clear"));
    });
    vb::call_method(held, VB_STR("clear"));
    return nb::none();
}

VB_METHOD(SimCore, _uploadRequest, "self", (self),
R"(Ask the master to upload the device's data-storage set: when plugged to a master whose port has upload configured for data storage, or up- or download configured while the master holds no set for the port. Otherwise nothing.)") {
    nb::object master = vb::getattr(self, VB_STR("master"));
    // An unplugged device has no master to ask, so the command ends quietly instead of failing.
    if (!vb::truthy(master)) return nb::none();
    nb::object port = vb::getattr(self, VB_STR("port"));
    nb::object core = vb::getattr(master, VB_STR("core"));
    nb::object dsCfg = vb::call_method(core, VB_STR("_getDsConfig"), port);
    // The second question is put to the master's core only when the configuration has no upload.
    if (vb::truthy(vb::call_method(dsCfg, VB_STR("hasUpload"))) ||
        vb::truthy(vb::call_method(core, VB_STR("_isDsInvalid"), dsCfg, port))) {
        nb::object upload =
            vb::getattr(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("DataStorageCmd")),
                        VB_STR("UPLOAD"));
        vb::call_method(master, VB_STR("dataStorageCommand"), port, upload, iodd_of(self));
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// SimData.
// ---------------------------------------------------------------------------

VB_CLASS(SimData, "SimData", "", R"(Simulation data reader.)");

VB_METHOD(SimData, __init__, "self, simdrv, blockdata",
          (self, (vb::AsGiven<"the device model whose front-end object reads, checked here">) simdrv,
           (vb::AsGiven<"the device model's held-back writes themselves, checked here">) blockdata),
R"(A reader of the variables of the device core simdrv with blockdata (the core's held-back writes themselves, not a copy) as their data. TypeError for a simdrv without the front end's object (iodd) or a blockdata that is no dictionary.)") {
    // A missing attribute gives an invalid object here instead of an AttributeError, which lets
    // the next line raise a TypeError that shows the wrong argument.
    nb::object ioc = vb::getattr_opt(simdrv, VB_STR("iodd"));
    if (!ioc.is_valid())
        vb::fail(PyExc_TypeError, "simdrv %R is not a simulated device", simdrv.ptr());
    if (!PyDict_Check(blockdata.ptr()))
        vb::fail(PyExc_TypeError, "blockdata %R is not a dictionary", blockdata.ptr());
    vb::setattr(self, VB_STR("_ioc"), ioc);
    // Keeps a reference, so writes added to or cleared from the dictionary later show up in
    // subsequent reads.
    vb::setattr(self, VB_STR("_blockdata"), blockdata);
    return nb::none();
}

VB_METHOD(SimData, read, "self, var, subIdx=0",
          (self, (vb::AsGiven<"handed to the front end's read">) var,
           (vb::AsGiven<"handed to the front end's read">) subIdx),
R"(The value of variable var (a name or an index), subindex subIdx, read by the front end with the held-back writes as data.)") {
    // The held-back writes are passed along with each call, so the front-end object itself keeps
    // no trace of the block transfer.
    return vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("_readEx"), var, subIdx,
                           vb::getattr(self, VB_STR("_blockdata")));
}

VB_METHOD(SimData, readRaw, "self, index='?" "?', subIdx=0",
          (self, (vb::AsGiven<"handed to the front end's read">) index,
           (vb::AsGiven<"handed to the front end's read">) subIdx),
R"(The raw value of index, subindex subIdx, read by the front end with the held-back writes as data.)") {
    return vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("_readRawEx"), index, subIdx,
                           vb::getattr(self, VB_STR("_blockdata")));
}

VB_METHOD(SimData, help, "self, name='?', subIdx=0, doPrint=True",
          (self, (vb::AsGiven<"handed to the front end's description">) name,
           (vb::AsGiven<"handed to the front end's description">) subIdx,
           (vb::AsGiven<"handed to the front end's description">) doPrint),
R"(The front end's description of variable name.)") {
    // Passes no held-back writes, unlike the two reads: a description does not depend on the
    // values being checked.
    return vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("help"), name, subIdx,
                           doPrint);
}

} // namespace VB_UNIT
} // namespace
