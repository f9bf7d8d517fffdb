// IoFlyMasterDriver: the port model. An ioFly master has one IO-Link port,
// always in operate mode with one fixed configuration; nothing here talks to
// the master. A configuration other than the fixed one, and the status
// queries the master cannot answer, are refused with NotSupportedError.
#include "iofly/iofly.hpp"
#include "shared/port_config.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_EXTEND(IoFlyMasterDriver, "IoFlyMasterDriver");

VB_RAISES(IoFlyMasterDriver, getStatusEventAvailable, "self, port=None", "NotSupportedError",
R"(Not supported by an ioFly master.)");
VB_RAISES(IoFlyMasterDriver, getStatusPdInvalid, "self, port", "NotSupportedError",
R"(Not supported by an ioFly master.)");
VB_RAISES(IoFlyMasterDriver, isWrongDevice, "self, iodd", "NotSupportedError",
R"(Not supported by an ioFly master.)");

// The port operations send, store and configure nothing. The queries of a
// port's mode and configuration answer for the master's one port, port 0: a
// port the master does not have is refused where it enters (IndexError, or
// TypeError for one that is no integer), as every master refuses it. The
// setting and the port hooks below take their port for the framework's
// calling convention and do not examine it.
using NotExamined = vb::AsGiven<"not examined: the master's one port is always in operate mode">;
using NotUsed = vb::AsGiven<"not used">;

VB_METHOD(IoFlyMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::MasterPort) port, (NotUsed) noLock),
R"(The port mode of the master's one port (port 0): always IoddMasterDriver.Mode.OPERATE. IndexError for another port, TypeError for a port that is no integer. noLock is not used.)") {
    (void)port;
    return enum_member(VB_STR("Mode"), VB_STR("OPERATE"));
}

VB_METHOD(IoFlyMasterDriver, getPortConfig, "self, port, noLock=False",
          (self, (common::MasterPort) port, (NotUsed) noLock),
R"(The fixed configuration of the master's one port (port 0), a new dictionary: modeCQ (getPortMode(port)), modeDIO, iolRev "1.1", DS, inspLevel, vid, did, inBytes, outBytes, status. IndexError for another port, TypeError for a port that is no integer. noLock is not used.)") {
    nb::handle none = Py_None;
    nb::object zero = nb::int_(0);
    return shared::port_config_record(
        {vb::call_method(self, VB_STR("getPortMode"), port),
         enum_member(VB_STR("DioMode"), VB_STR("DISABLED")), nb::str("1.1"),
         enum_member(VB_STR("DataStorageCfg"), VB_STR("DISABLED")),
         enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK")), zero, zero, none, none,
         nb::str("ok")});
}

// Each setting compared with the fixed configuration where it enters.
VB_METHOD(IoFlyMasterDriver, setPortConfig, KV_SET_PORT_CONFIG_SIG,
          (self, (NotExamined) port,
           (common::FixedSetting<"IoddMasterDriver.Mode.OPERATE", "pinCQ">) pinCQ,
           (common::FixedSetting<"IoddMasterDriver.DioMode.DISABLED", "pinDIO">) pinDIO,
           (NotUsed) inBytes, (NotUsed) outBytes,
           (common::FixedSetting<"IoddMasterDriver.DataStorageCfg.DISABLED", "dsCfg">) dsCfg,
           (common::FixedSetting<"IoddMasterDriver.IolVersion.IOL_11", "iolVer">) iolVer,
           (common::FixedSetting<"IoddMasterDriver.InspectionLevel.NO_CHECK", "inspLevel">)
               inspLevel,
           (common::FixedSetting<"0", "vid">) vid, (common::FixedSetting<"0", "did">) did,
           (NotUsed) lastPort, (NotUsed) noLock, (NotUsed) check),
R"(Accept the fixed configuration (OPERATE, DIO disabled, data storage disabled, IO-Link 1.1, no validation, vid and did 0; None leaves an item out), each item compared by value; anything else raises NotSupportedError. Nothing is sent or stored. port, inBytes, outBytes, lastPort, noLock and check are accepted and not used.)") {
    for (bool differs : {pinCQ.differs, pinDIO.differs, dsCfg.differs, iolVer.differs,
                         inspLevel.differs, vid.differs, did.differs})
        if (differs) vb::raise("NotSupportedError");
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, _getWrongDeviceInfo, "self, port", (self, (NotExamined) port),
R"(The wrong-device state: never set for an ioFly master.)") {
    return nb::borrow(Py_False);
}

VB_METHOD(IoFlyMasterDriver, getLostDeviceInfo, "self, port", (self, (common::PortKey) port),
R"(Whether the master reported the port's device lost: the flag stored for port, False until one is stored (also for a port the master does not have).)") {
    nb::object lost = vb::getattr_opt(self, VB_STR("_lostDevice"));
    if (!lost.is_valid() || lost.is_none()) return nb::borrow(Py_False);
    return vb::call_method(lost, VB_STR("get"), port, nb::borrow(Py_False));
}

VB_METHOD(IoFlyMasterDriver, _readPortModes, "self", (self),
R"(Nothing to read: the port mode is fixed.)") {
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, _getNumPorts, "self, options=None", (self, (NotUsed) options),
R"(Set up the master's one port: OPERATE, DIO disabled, no validation, activated.)") {
    auto one = [](nb::handle v) {
        nb::list l;
        l.append(v);
        return l;
    };
    vb::setattr(self, VB_STR("numPorts"), nb::int_(1));
    vb::setattr(self, VB_STR("_portsActivated"), one(Py_True));
    vb::setattr(self, VB_STR("_portModes"), one(enum_member(VB_STR("Mode"), VB_STR("OPERATE"))));
    vb::setattr(self, VB_STR("_dioModes"), one(enum_member(VB_STR("DioMode"), VB_STR("DISABLED"))));
    nb::list status;
    status.append(nb::int_(0));
    status.append(nb::int_(0));
    vb::setattr(self, VB_STR("_status"), status);
    vb::setattr(self, VB_STR("_inspLevels"),
                one(enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK"))));
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (NotUsed) ports, (NotUsed) options, (NotUsed) noLock),
R"(The active ports: always [0], the one port needs no activation.)") {
    nb::list active;
    active.append(nb::int_(0));
    return active;
}

VB_METHOD(IoFlyMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, (NotUsed) port, (NotUsed) portMode, (NotUsed) dsCfg, (NotUsed) outBytes,
           (NotUsed) checkConn, (NotUsed) noLock),
R"(Nothing to re-activate: 0.)") {
    return nb::int_(0);
}

} // namespace VB_UNIT
} // namespace
