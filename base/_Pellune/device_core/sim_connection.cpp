// Sim: the device-driver connection of a simulated device, the checks that
// guard its operations and the operations it passes on to its device model.
//
// The simulator has no transport: "connected" is a flag of the model
// (core._connected), registered with the driver registry like the port of a
// real master. Connecting needs a plugged-in device; a device unplugged by
// force stays connected without a master until it disconnects, and then
// releases its registration through the master it was unplugged from.
#include "accessors.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

using pellune::as_int64;

// The methods of Sim share state kept in two places: the core holds _connected, _pluggedin and
// _masterBak, while _connectediodd and _devIdent are attributes of the driver itself. An operation
// typically runs a check on the connection first and then hands its arguments to the core or to
// the master.
VB_EXTEND(Sim, "Sim");

using common::core_of;

// Read afresh at each use, because a forced unplug takes the master away while the driver stays
// connected. Callers that allow for this test the result for truth before calling anything on it.
nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("master")); }

using common::port_of;

nb::object time_now() {
    // release() gives up the temporary's reference without dropping it, so the module object stays
    // alive behind the plain handle. The time function itself is looked up on the module at each
    // call.
    nb::handle time = VB_CONST(vb::import("time").release().ptr());
    return vb::call_method(time, VB_STR("time"));
}

// Calls the named method of the core and returns its answer. It makes no check of its own, so an
// operation that needs a connection or a plugged-in device must run its check before it comes
// here.
template <typename... A>
nb::object to_core(nb::handle self, PyObject *name, A &&...args) {
    return vb::call_method(core_of(self), name, std::forward<A>(args)...);
}

// The master check: connected, and the master (when the device has one)
// plugged in; a device without master only when unpluggedDevOk. Returns the
// master, or None for an unplugged device.
nb::object check_master(nb::handle self, bool unpluggedDevOk) {
    // The check raises on refusal, so the master is read only once it has passed. With
    // unpluggedDevOk true the result can still be None, and a caller that passes true must handle
    // that case.
    vb::call_method(self, VB_STR("_checkMasterComm"), nb::bool_(unpluggedDevOk));
    return master_of(self);
}

// ---------------------------------------------------------------------------
// Connection.
// ---------------------------------------------------------------------------

VB_METHOD(Sim, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the connection, kept for the caller">) iodd),
R"(Open the device-driver connection: register the port, configure it on the master and read the device's Direct Parameter page 1; returns True.

options: "activatePorts" ("on" (default): the port goes to "portMode", default "operate"; "off": the port stays as it is). iodd: the front end's object of the connection. SimNotPluggedinException for an unplugged device; the registry's DriverException for a port already connected or a master that is not connected. A failing port configuration or page-1 read disconnects again and raises.)") {
    // Validity and plug state are tested before anything is registered or changed, so a refusal
    // here leaves no port in the registry and no flag to take back.
    vb::call_method(self, VB_STR("checkValid"));
    nb::object core = core_of(self);
    if (!vb::truthy(vb::getattr(core, VB_STR("_pluggedin")))) vb::raise("SimNotPluggedinException");
    // Taken after the checks, so the measured duration covers the registration, the port
    // configuration and the page-1 read.
    nb::object start = time_now();
    nb::object master = master_of(self);
    nb::object port = port_of(self);
    // Registration comes before the flag is set. When the registry refuses, for instance because
    // the port is already connected, the exception leaves from here and the state of the existing
    // connection is not touched.
    vb::call_method(pellune::registry(), VB_STR("addPort"),
                    vb::getattr(master, VB_STR("address")), port, self);
    // Must be set before the steps below: disconnect returns at once while this flag is false, so
    // the clean-up after a failed configuration would otherwise leave the port registered.
    vb::setattr(core, VB_STR("_connected"), Py_True);
    vb::setattr(self, VB_STR("_connectediodd"), iodd);
    // Cleared so that nothing from an earlier connection is carried into this one.
    vb::setattr(self, VB_STR("_devIdent"), Py_None);
    // From here on the port is registered, so a failure has to be undone. Reading the options is
    // inside the attempt as well: a bad "activatePorts" value also leads to the disconnect below.
    if (vb::Caught e = vb::attempt([&] {
        // None becomes a new empty dict, so the lookups below fall back to their defaults, "on"
        // and "operate".
        nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
        nb::object activate =
            common::option_text(opts, "activatePorts", nb::str("on"), "\"on\" or \"off\"");
        // The mode is converted even when "activatePorts" is "off", so an unknown "portMode" fails
        // the connect in that case too, although the mode would not be used.
        nb::object mode = vb::call_method(
            vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode")),
            VB_STR("fromStr"),
            vb::call_method(opts, VB_STR("get"), nb::str("portMode"), nb::str("operate")));
        // With {"activatePorts": "off"} the port keeps its present configuration and the connect
        // goes straight on to the page-1 read. With no options the port is set to operate, with
        // the driver's process-data lengths in bytes.
        if (!vb::equal(activate, nb::str("off")))
            vb::call_method(master, VB_STR("setPortConfig"), port, mode, nb::none(),
                            vb::getattr(self, VB_STR("pdInByteLength")),
                            vb::getattr(self, VB_STR("pdOutByteLength")));
        // A device whose page 1 cannot be read is not left connected.
        if (vb::truthy(vb::call_method(master, VB_STR("pluggedin"))))
            vb::call_method(self, VB_STR("_connectReadPage1"));
    })) {
        // Undo the connect with the caller's own options. Inside this block e is the failure of
        // the disconnect and hides the outer e, which is the failure of the connect.
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(self, VB_STR("disconnect"), options);
        })) {
            // An exception that is_error does not count as an error goes out at once, in place of
            // the first failure. Any other is reported as unraisable, so that it does not hide why
            // the connect failed.
            if (!pellune::is_error(e)) e.rethrow();
            e.discard_as_unraisable("Sim.connect");
        }
        // This is the outer e again, the first failure. The caller gets it after the clean-up,
        // whether or not the disconnect succeeded.
        e.rethrow();
    }
    // Reached only by a successful connect, since a failed one has left by the rethrow above.
    // Failed attempts therefore do not enter the duration statistics.
    nb::object elapsed = vb::checked(PyNumber_Subtract(time_now().ptr(), start.ptr()));
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    nb::object figure = vb::getattr(vb::getattr(self, VB_STR("stat")), VB_STR("drvConnectDuration"));
    // The figure is looked up before with_lock is called, which keeps the work under the base
    // driver's lock down to the add.
    pellune::with_lock(
        base, false, [&] { return vb::call_method(base, VB_STR("driverName")); },
        [&] { vb::call_method(figure, VB_STR("add"), elapsed); });
    // There is no false result: a connect that does not succeed raises.
    return nb::bool_(true);
}

VB_METHOD(Sim, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the connection, handed to the master's release of the port">) iodd),
R"(Close the device-driver connection: release the port on the master (options: "disconnectPortMode") and unregister it; nothing when not connected.)") {
    nb::object core = core_of(self);
    // Makes a repeated disconnect harmless: the second call finds the flag false and returns
    // before it touches the master or the registry.
    if (!vb::truthy(vb::getattr(core, VB_STR("_connected")))) return nb::none();
    nb::object master = master_of(self);
    nb::object port = port_of(self);
    // Done while the device still counts as connected. If the master's release raises, the flag
    // and the registration are left as they were, and disconnect can be called again. Without a
    // master there is no port to release, and only the registration is taken back.
    if (vb::truthy(master))
        vb::call_method(master, VB_STR("_disconnectDefault"), port, options, nb::handle(Py_False),
                        iodd);
    // Cleared before the port leaves the registry, so the device no longer counts as connected
    // even if removePort raises.
    vb::setattr(core, VB_STR("_connected"), Py_False);
    // A device unplugged by force is registered at the master it left.
    nb::object owner = vb::truthy(master) ? master : vb::getattr(core, VB_STR("_masterBak"));
    // The registry entry is found by address and port, the pair that connect passed to addPort.
    // Say the device was connected on master A and pulled out: master is now empty, _masterBak is
    // A, and the entry is removed under A's address. With neither of them there is no address to
    // remove it under.
    if (vb::truthy(owner))
        vb::call_method(pellune::registry(), VB_STR("removePort"),
                        vb::getattr(owner, VB_STR("address")), port);
    // Drops the front end's object that connect stored, so the driver does not hold on to it after
    // the connection ends.
    vb::setattr(self, VB_STR("_connectediodd"), Py_None);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Checks.
// ---------------------------------------------------------------------------

VB_METHOD(Sim, _checkMasterComm, "self, unpluggedDevOk=False",
          (self, (common::Flag<"unpluggedDevOk">) unpluggedDevOk),
R"(Refuse unless the device driver is connected (NotConnectedException) and its master is plugged in (CommunicationFailedError); a device without master (unplugged by force) passes only with unpluggedDevOk.)") {
    // The connection is tested first, so a driver that is not connected gets NotConnectedException
    // whatever the state of its master.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected")))) vb::raise("NotConnectedException");
    nb::object master = master_of(self);
    // A master that is present must itself be plugged in, and unpluggedDevOk does not relax that.
    // The flag counts only in the other branch, for a device with no master at all.
    if (vb::truthy(master)) {
        if (!vb::truthy(vb::call_method(master, VB_STR("pluggedin"))))
            vb::raise("CommunicationFailedError");
    } else if (!vb::truthy(unpluggedDevOk)) {
        // For a device without master: with unpluggedDevOk false it ends here, with true it falls
        // through and passes, and the caller then finds no master.
        vb::raise("CommunicationFailedError");
    }
    return nb::none();
}

VB_METHOD(Sim, _checkComm, "self, checkIol=False", (self, (common::Flag<"checkIol">) checkIol),
R"(The master check, then CommunicationFailedError unless the device is plugged in; with checkIol, IOLinkException (error code 1) unless its port runs IO-Link.)") {
    // Called without unpluggedDevOk, which is then false. A device unplugged by force is therefore
    // refused here, before its own plug state is asked.
    vb::call_method(self, VB_STR("_checkMasterComm"));
    if (!vb::truthy(vb::call_method(self, VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    // The state must be above 0: preoperate (1) and operate (2) pass, while 0 and -1 are refused.
    // hasIolink is called only when checkIol asks for it, and it repeats the master check before
    // it reads the port's state.
    if (vb::truthy(checkIol) &&
        !vb::compare(vb::call_method(self, VB_STR("hasIolink")), nb::int_(0), Py_GT))
        vb::raise("IOLinkException", nb::int_(1), vb::getattr(self, VB_STR("iodd")));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Operations passed on to the device model, in the class's order.
// ---------------------------------------------------------------------------

VB_FORWARD(Sim, isValid, "self", "core",
R"(Whether the device and the simulator's base driver are valid.)");

// Answers from the core's _pluggedin flag, which says nothing about whether the master itself is
// plugged in. The checks above ask the master separately for that reason.
VB_FORWARD(Sim, pluggedin, "self", "core",
R"(Whether the device is plugged into a master.)");

// Reads the same core flag that connect sets and disconnect clears, so it stays true after a
// forced unplug until disconnect is called.
VB_FORWARD(Sim, connected, "self", "core",
R"(Whether the device driver is connected.)");

VB_METHOD(Sim, setBlockParamWriteCheckDataCallback, "self, callback",
          (self, (pellune::CallbackOrFalse<"callback">) callback),
R"(Set the check of block-parameter data (see the device model).)") {
    // No connection check here or in the other setters that follow: a simulation can be prepared
    // before the driver is connected.
    return to_core(self, VB_STR("setBlockParamWriteCheckDataCallback"), callback);
}

VB_METHOD(Sim, setWriteCallback, "self, index, subIdx, callback",
          (self, (pellune::CallbackIndex) index, (vb::Field<0xFF, "subIdx">) subIdx,
           (pellune::CallbackOrFalse<"callback">) callback),
R"(Call callback after writes of (index, subIdx) (see the device model).)") {
    return to_core(self, VB_STR("setWriteCallback"), index, subIdx, callback);
}

VB_METHOD(Sim, setReadProcessData, "self, pdIn, invalid=False",
          (self,
           (vb::AsGiven<"handed to the device model's setReadProcessData, which reads it into "
                        "entries where it enters (a second reading would change them)">) pdIn,
           (vb::AsGiven<"the invalid flags, kept by the device model">) invalid),
R"(Set what process-data-in reads answer (see the device model).)") {
    return to_core(self, VB_STR("setReadProcessData"), pdIn, invalid);
}

VB_METHOD(Sim, setReadDigitalInput, "self, value", (self, (pellune::Readings) value),
R"(Set what digital-input reads answer (see the device model).)") {
    return to_core(self, VB_STR("setReadDigitalInput"), value);
}

VB_METHOD(Sim, setReadSioInput, "self, value", (self, (pellune::Readings) value),
R"(Set what SIO-input reads answer (see the device model).)") {
    return to_core(self, VB_STR("setReadSioInput"), value);
}

VB_METHOD(Sim, setBlobRead, "self, bid, data",
          (self, (pellune::BlobId) bid, (pellune::BlobData) data),
R"(Offer data for reading on BLOB channel bid.)") {
    return to_core(self, VB_STR("setBlobRead"), bid, data);
}

VB_METHOD(Sim, setChunkDuration, "self, duration", (self, (pellune::ChunkDuration) duration),
R"(Set the pause per BLOB segment, in seconds.)") {
    // The core's answer is dropped, and the caller gets None.
    to_core(self, VB_STR("setChunkDuration"), duration);
    return nb::none();
}

VB_METHOD(Sim, getBlobWritten, "self, bid", (self, (pellune::BlobId) bid),
R"(The data last written to BLOB channel bid.)") {
    return to_core(self, VB_STR("getBlobWritten"), bid);
}

VB_METHOD(Sim, triggerEvent, "self, event, evtype, mode, source, delay=0",
          (self, (vb::U16<"event code">) event, (pellune::EventMember<"EventType">) evtype,
           (pellune::EventMember<"EventMode">) mode,
           (pellune::EventMember<"EventSource">) source, (common::Seconds<"delay">) delay),
R"(Raise the event code event of the device (see the device model).)") {
    return to_core(self, VB_STR("triggerEvent"), event, evtype, mode, source, delay);
}

VB_FORWARD(Sim, isSimDevice, "self", "core",
R"(Driver belongs to sim device ?)");

VB_METHOD(Sim, matchIdentifier, "self, text, identIndexes=range(16, 25)",
          (self, (common::Text<"text">) text, (pellune::IdentIndexes) identIndexes),
R"(Whether text matches the device's identification (see the device model).)") {
    nb::object core = core_of(self);
    // device_step is given the step in two forms: the method's name with its arguments, and a
    // lambda that calls the C++ function directly. Both must carry the same arguments in the same
    // order, so a new parameter has to be added in both places.
    return pellune::device_step(
        core, VB_STR("matchIdentifier"),
        [&] { return pellune::device_match_identifier(core, text, identIndexes); }, text,
        identIndexes);
}

VB_FORWARD(Sim, checkValid, "self", vb::to("core").returning_none(),
R"(Refuse when the device or the simulator's base driver is no longer valid.)");

VB_METHOD(Sim, getDeviceInfo, "self, identIndexes=range(16, 25), data=None",
          (self, (pellune::IdentIndexes) identIndexes,
           (vb::AsGiven<"handed to the reads of the identification">) data),
R"(The identification of the device; None while not connected or not plugged in, CommunicationFailedError while its master is unplugged.)") {
    // No connection or no plugged-in device is an ordinary answer here, None, where read and write
    // raise for the same states.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))) ||
        !vb::truthy(vb::call_method(self, VB_STR("pluggedin"))))
        return nb::none();
    // The master is asked only after pluggedin has held, because a device that was pulled out has
    // no master to ask.
    if (!vb::truthy(vb::call_method(master_of(self), VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    nb::object core = core_of(self);
    return pellune::device_step(
        core, VB_STR("getDeviceInfo"),
        [&] { return pellune::device_info(core, identIndexes, data); }, identIndexes, data);
}

VB_METHOD(Sim, getMasterInfo, "self", (self),
R"(The information of the device's master; None while not connected, CommunicationFailedError while the master cannot be reached (unplugged, or the device unplugged by force).)") {
    // Not being connected gives None, but a connected driver whose master cannot be reached raises
    // below. A caller can thus tell the two cases apart.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected")))) return nb::none();
    nb::object master = master_of(self);
    // The truth test comes first, so that pluggedin is not called on a missing master after a
    // forced unplug.
    if (!vb::truthy(master) || !vb::truthy(vb::call_method(master, VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    return to_core(self, VB_STR("getMasterInfo"));
}

VB_METHOD(Sim, hasIolink, "self, diag=False",
          (self, (vb::AsGiven<"not used by a simulated device">) diag),
R"(IO-Link state of the port as its master has configured it: -1 not determined, 0 no IO-Link, 1 preoperate, 2 operate. NotConnectedException when the driver is not connected (where other device drivers answer -1); CommunicationFailedError when the device or its master is unplugged.)") {
    // Refuses a device without master, since unpluggedDevOk stays false. _hasIolink relies on
    // this, as it reads the state from the master without a test of its own.
    vb::call_method(self, VB_STR("_checkMasterComm"));
    return vb::call_method(self, VB_STR("_hasIolink"), diag);
}

VB_METHOD(Sim, _hasIolink, "self, diag=False",
          (self, (vb::AsGiven<"not used by a simulated device">) diag),
R"(IO-Link state of the port as the master has configured it. diag is not used.)") {
    // Needs a master, which the caller must have made sure of. The value comes from the master's
    // core, in the entry of this port, and not from the device's own core, whose hasIolink answers
    // a fixed 2.
    nb::object masterCore = vb::getattr(master_of(self), VB_STR("core"));
    return vb::getitem(vb::getattr(masterCore, VB_STR("_iolMode")), port_of(self));
}

VB_METHOD(Sim, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (pellune::Integer<"subIdx">) subIdx,
           (common::Flag<"simAccessRightsCheck">) simAccessRightsCheck,
           (vb::AsGiven<"values read instead of the parameter memory, as the front end gives them">) data),
R"(ISDU read of (index, subIdx) from the device (see the device model), once connected with its port in IO-Link mode.)") {
    // True adds the IO-Link test. On a port whose state is 0, for example, the read ends in
    // IOLinkException before the device model is reached.
    vb::call_method(self, VB_STR("_checkComm"), nb::handle(Py_True));
    nb::object core = core_of(self);
    return pellune::device_step(
        core, VB_STR("read"),
        [&] { return pellune::device_read(core, index, subIdx, simAccessRightsCheck, data); },
        index, subIdx, simAccessRightsCheck, data);
}

VB_METHOD(Sim, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (pellune::Integer<"subIdx">) subIdx,
           (pellune::WriteData) data,
           (common::Flag<"simAccessRightsCheck">) simAccessRightsCheck,
           (common::Flag<"simWriteValueCheck">) simWriteValueCheck),
R"(ISDU write of data to (index, subIdx) of the device (see the device model), once connected with its port in IO-Link mode.)") {
    // The same gate as for read, run before the data reaches the device model, so a refused write
    // changes nothing in the parameter memory.
    vb::call_method(self, VB_STR("_checkComm"), nb::handle(Py_True));
    nb::object core = core_of(self);
    return pellune::device_step(
        core, VB_STR("write"),
        [&] {
            // The two flags go on unchanged, and so does the data. The access-rights and value
            // checks they control are made by the device model and not here.
            return pellune::device_write(core, index, subIdx, data, simAccessRightsCheck,
                                         simWriteValueCheck);
        },
        index, subIdx, data, simAccessRightsCheck, simWriteValueCheck);
}

VB_METHOD(Sim, readProcessData, "self", (self),
R"(The next process-data-in sample; one zero byte for a device unplugged by force.)") {
    // True lets a device without master through the check, and the empty result then leads to the
    // substitute answer. The length 1 is passed explicitly because the byte is a zero, which would
    // otherwise end the C string. Each call makes a new bytearray, so a caller may change the one
    // it got.
    if (!vb::truthy(check_master(self, true)))
        return vb::checked(PyByteArray_FromStringAndSize("\0", 1));
    return to_core(self, VB_STR("readProcessData"));
}

VB_METHOD(Sim, writeProcessData, "self, pdOut", (self, (pellune::DevicePdOut) pdOut),
R"(Write process data out (see the device model); 0, and nothing written, for a device unplugged by force.)") {
    // A device pulled out of its master gets 0 instead of an exception, and the data does not
    // reach the core. A master that is present but unplugged still raises in the check.
    if (!vb::truthy(check_master(self, true))) return nb::int_(0);
    return to_core(self, VB_STR("writeProcessData"), pdOut);
}

VB_METHOD(Sim, transferProcessData, "self, pdOut", (self, (pellune::DevicePdOut) pdOut),
R"(Write process data out and read process data in (see the device model).)") {
    // Stricter than readProcessData and writeProcessData: _checkComm does not let a device without
    // master pass, so after a forced unplug this raises where those two give substitute answers.
    vb::call_method(self, VB_STR("_checkComm"));
    return to_core(self, VB_STR("transferProcessData"), pdOut);
}

VB_METHOD(Sim, getWriteProcessData, "self", (self),
R"(The process data out last written; one zero byte for a device unplugged by force.)") {
    // Follows the rule of readProcessData: after a forced unplug there is no master to ask for the
    // port's output, so the answer is a single zero byte.
    if (!vb::truthy(check_master(self, true)))
        return vb::checked(PyByteArray_FromStringAndSize("\0", 1));
    return to_core(self, VB_STR("getWriteProcessData"));
}

VB_METHOD(Sim, setWriteProcessDataValid, "self, pdValid",
          (self, (vb::AsGiven<"stored as the PD-out valid flag of the port">) pdValid),
R"(Set the PD-out valid flag of the port.)") {
    // The flag belongs to the port on the master, so the device must be plugged in. After a forced
    // unplug this raises.
    vb::call_method(self, VB_STR("_checkComm"));
    to_core(self, VB_STR("setWriteProcessDataValid"), pdValid);
    return nb::none();
}

// The check named in after() runs before the call is passed on, so an unconnected driver or an
// unplugged device raises instead of getting an answer.
VB_FORWARD(Sim, getStatusEventAvailable, "self", vb::to("core").after("_checkComm"),
R"(Whether the master has events waiting for the port.)");

VB_FORWARD(Sim, getStatusPdInvalid, "self", vb::to("core").after("_checkComm"),
R"(The invalid flag of the process-data-in sample last read.)");

// ---------------------------------------------------------------------------
// The stream of the device's port. After a cable pull (unplugged by force)
// the device has no master, while the stream of its port runs on at the
// master it was pulled out of: the driver still asks and stops it there.
// ---------------------------------------------------------------------------

// The master of the device's stream: its master, else the one it was last
// unplugged from; MasterNotConnectedException without either.
nb::object stream_master(nb::handle self) {
    // The present master wins over the remembered one. If the device has been plugged in again
    // elsewhere, the stream calls go to the new master. Neither the connection nor the master's
    // plug state is tested here.
    nb::object master = master_of(self);
    if (vb::truthy(master)) return master;
    // Filled in when the device has left a master. A device that has no master now and has no
    // earlier one recorded has no stream to ask for.
    nb::object left = vb::getattr(core_of(self), VB_STR("_masterBak"));
    if (!vb::truthy(left)) vb::raise("MasterNotConnectedException");
    return left;
}

VB_METHOD(Sim, isStreamingActive, "self", (self),
R"(Whether process data of this port is being streamed; after a cable pull (unplugged by force) on the master the device was pulled out of.)") {
    // The port goes along because the question is about this port, while the stream is run by the
    // master.
    return vb::call_method(stream_master(self), VB_STR("isStreamingActive"), port_of(self));
}

VB_METHOD(Sim, streamProcessDataGetNumErrors, "self", (self),
R"(Number of failed reads of the master's current stream; after a cable pull (unplugged by force) of the master the device was pulled out of.)") {
    // Asked without a port: the count belongs to the master's stream as a whole, so it is not
    // limited to failures of this device.
    return vb::call_method(stream_master(self), VB_STR("streamProcessDataGetNumErrors"));
}

VB_METHOD(Sim, getStreamTable, "self", (self),
R"(The table of the master's current or last stream; after a cable pull (unplugged by force) of the master the device was pulled out of.)") {
    // Also asked without a port, so the table is the one of the master's stream, whichever device
    // asks for it.
    return vb::call_method(stream_master(self), VB_STR("getStreamTable"));
}

VB_METHOD(Sim, streamProcessDataEstimatedTime, "self, maxNumber=0, maxDurationSecs=0",
          (self, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(Seconds until the running stream has recorded maxNumber values or maxDurationSecs; after a cable pull (unplugged by force) the stream on the master the device was pulled out of.)") {
    // Both limits go to the master unchanged, including the default 0.
    return vb::call_method(stream_master(self), VB_STR("streamProcessDataEstimatedTime"),
                           port_of(self), maxNumber, maxDurationSecs);
}

VB_METHOD(Sim, streamProcessDataStop, "self, maxNumber=0, maxDurationSecs=0",
          (self, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(Stop the stream once maxNumber values or maxDurationSecs are recorded (both 0: at once); the stream table. After a cable pull (unplugged by force) the stream on the master the device was pulled out of.)") {
    // Goes through stream_master as well, so a stream that was running when the cable was pulled
    // can still be stopped from this driver.
    return vb::call_method(stream_master(self), VB_STR("streamProcessDataStop"), port_of(self),
                           maxNumber, maxDurationSecs);
}

VB_METHOD(Sim, _updateTimeout, "self, minTimeout",
          (self, (vb::AsGiven<"not used: a simulated device has no link">) minTimeout),
R"(Nothing to do: a simulated device has no link whose time-out could be raised.)") {
    return nb::none();
}

VB_METHOD(Sim, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    // Uses the core's text under the driver's own key. For a removed device the result is
    // {"SimDriver": "invalid"}, where the core itself would print the key "SimCore".
    return to_core(self, VB_STR("_getInfo"), nb::str("SimDriver"));
}

} // namespace VB_UNIT
} // namespace
