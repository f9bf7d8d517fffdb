// TmgMasterDriver: the wire-independent half of every master driver that
// speaks the TMG frame protocol. It expresses the master operations as TMG
// request frames and their confirmations and never touches a socket or a
// serial line: every exchange goes through the transport hooks
// (_processTMG, _processTMGmsg, _sendTMGdata, _recvTMG) that the concrete
// master drivers supply.
//
// Here: the port-state command enumeration, the construction, the check of
// the answering port, the port command, the port detection that runs at
// connect, and the wrong-device test. The process data and digital I/O are
// in tmg_process_data.cpp.
//
// Exchanges that ask the link not to raise on another confirmation code get
// no payload back for such an answer; the operations here then raise the
// DriverException that the link raises for it ("Unexpected response ..."),
// never index the missing payload.
#include "shared/device_ident.hpp"
#include "tmg/tmg_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_CLASS(TmgMasterDriver, "TmgMasterDriver", "CommonMasterDriver",
         R"(TMG master communication driver.)");

VB_CLASS(PortCommand, "TmgMasterDriver.PortCommand", "IntEnum",
         "Commands which are used to switch the actual state of a port via the\n"
         "        function SM_SetCommand.\n"
         "        Note that not all state changes are allowed at any time");
VB_ATTR(PortCommand, INACTIVE, 0);
VB_ATTR(PortCommand, IO_LINK, 1);
VB_ATTR(PortCommand, SIO_INPUT, 3);
VB_ATTR(PortCommand, SIO_OUTPUT, 4);
VB_ATTR(PortCommand, FALLBACK, 5);
VB_ATTR(PortCommand, PD_OUT_VALID, 6);
VB_ATTR(PortCommand, PD_OUT_INVALID, 7);
VB_ATTR(PortCommand, OPERATE, 8);
VB_ATTR(PortCommand, RESTART, 9);

// [value] * n
nb::object repeated(nb::handle value, long long n) {
    nb::list one;
    one.append(value);
    return vb::checked(PyNumber_Multiply(one.ptr(), nb::int_(n).ptr()));
}

VB_METHOD(TmgMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (vb::AsGiven<"the base driver, checked by the common master's initialisation">) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect,
           (common::Count<"numPorts">) numPorts),
R"(Set up the TMG protocol state on top of the common master (numPorts 0: not known yet; port detection finds it at connect).

options: "connectRetries" (default 5; int() of the value, raised to 1 when below it: -5, 0 and 1.5 give 1).)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::setattr(self, VB_STR("_retries"),
                common::option_count(vb::call_method(opts, VB_STR("get"),
                                                     nb::handle(VB_STR("connectRetries")), 5),
                                     "connectRetries", 1));
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, opts, connect, numPorts);
    vb::setattr(self, VB_STR("_pdByteLenSupport"), Py_True);
    return nb::none();
}

VB_METHOD(TmgMasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked for its verdicts">) iodd),
R"(Whether the device of the front end's object iodd is a wrong device: its inspection-level check, and then that the device is not lost.)") {
    return shared::wrong_device(iodd);
}

VB_METHOD(TmgMasterDriver, _checkPortRet, "self, port, rport",
          (self, (common::PortNumber) port,
           (vb::AsGiven<"the answering port of a confirmation: an integer, or None when the answer names none">) rport),
R"(Raise DriverException unless the answering port rport is the requested port.)") {
    // Compared as integers: the requested port as it was converted, the
    // answering one as the confirmation names it (None, or anything that is
    // no integer, answers for no port).
    bool same = false;
    if (PyIndex_Check(rport.ptr())) {
        bool overflow = false;
        const long long r = vb::index_value_or_overflow(rport, overflow);
        const long long p = int_value(port);
        same = !overflow && r == p;
    }
    if (!same) vb::raise("DriverException", nb::str("Invalid port data. Please send report!"));
    return nb::none();
}

VB_METHOD(TmgMasterDriver, _setCommand, "self, port, cmd, noLock=False",
          (self, (vb::Port) port, (vb::Octet<"command">) cmd, (common::Flag<"noLock">) noLock),
R"(Send the port command cmd (a PortCommand) to the port; the first octet of the confirmation's payload.)") {
    const std::uint8_t payload[] = {0x00, cmd.value};
    nb::object frame = frame_object(build_frame(0x01, port.value, payload));
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
    nb::object ret = exchange(self, frame, stat, nb::none(), noLock);
    return first_octet(self, ret, frame);
}

VB_METHOD(TmgMasterDriver, _getNumPorts, "self, options=None",
          (self, (common::Options<"options">) options),
R"(Detect the number of ports from the all-ports input answer (two entries per port).

No entries: MasterMalfunctionException when the option "portDetectionFailure" is "exception", else a warning and 16 ports. The per-port lists are made anew only when the number changes.)") {
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    nb::object blocks = vb::call_method(self, VB_STR("_readProcessData"), nb::none(), stat,
                                        nb::int_(0x0A), nb::int_(0));
    long long n = vb::len(blocks) / 2;
    nb::object logger = front_end_logger();
    if (n == 0) {
        if (vb::truthy(options) &&
            vb::equal(vb::call_method(options, VB_STR("get"),
                                      nb::handle(VB_STR("portDetectionFailure")),
                                      nb::handle(VB_STR("warning"))),
                      nb::str("exception")))
            vb::raise("MasterMalfunctionException", self);
        nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
        nb::object text = nb::str("");
        if (vb::truthy(info)) {
            auto field = [&](const char *key) {
                return vb::str(vb::call_method(info, VB_STR("get"), nb::str(key)));
            };
            text = vb::percent(nb::str("%s, fw %s"),
                               vb::items(field("Product Name"), field("Firmware Version")));
        }
        n = 16;
        log(logger, VB_STR("warning"),
            "Failed to detect number of ports. Either a master firmware not supporting port "
            "number detection or master is malfunctioning. In case of a malfunction (function "
            "failure), please restart the master. Otherwise please report Master: %s. Setting "
            "ports to default number: %s.",
            text, nb::int_(16));
    }
    log(logger, VB_STR("debug"), "%s: %s ports detected", vb::getattr(self, VB_STR("address")),
        nb::int_(n));
    if (!vb::equal(vb::getattr(self, VB_STR("numPorts")), nb::int_(n))) {
        vb::setattr(self, VB_STR("numPorts"), nb::int_(n));
        vb::setattr(self, VB_STR("_portsActivated"), repeated(Py_False, n));
        vb::setattr(self, VB_STR("_portModes"), repeated(Py_None, n));
        vb::setattr(self, VB_STR("_dioModes"), repeated(Py_None, n));
        vb::setattr(self, VB_STR("_status"), repeated(nb::int_(0), 2 * n));
        vb::setattr(self, VB_STR("_inspLevels"), repeated(Py_None, n));
    }
    return nb::none();
}

// The transport hooks the concrete master drivers supply.
VB_ABSTRACT(TmgMasterDriver, getDataStorage, "self, port, iodd=None",
R"(Upload the data-storage image of the port.)");
VB_ABSTRACT(TmgMasterDriver, setDataStorage,
            "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
R"(Download a data-storage image to the port.)");
VB_ABSTRACT(TmgMasterDriver, _setDataStorageChunk, "self, port, cnt, data, stat, iodd=None",
R"(Send one data-storage chunk.)");
VB_ABSTRACT(TmgMasterDriver, _processTMGmsg, "self, ret, confCode, retPort=None",
R"(Process received telegram)");
VB_ABSTRACT(TmgMasterDriver, _processTMG,
            "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
            "retPort=None, noLock=False",
R"(Send, receive and process telegram)");
VB_ABSTRACT(TmgMasterDriver, _sendTMGdata, "self, data, wait=0", R"(Send telegram)");
VB_ABSTRACT(TmgMasterDriver, _recvTMG, "self, stat, readStream=False",
R"(Receive next telegram)");

} // namespace VB_UNIT
} // namespace
