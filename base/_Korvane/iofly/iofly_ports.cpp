// IoFlyMasterDriver: the port model. An ioFly master has one IO-Link port,
// always in operate mode with one fixed configuration; nothing here talks to
// the master. A configuration other than the fixed one, and the status
// queries the master cannot answer, are refused with NotSupportedError.
#include "iofly/iofly.hpp"
#include "port_config_args.hpp"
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

VB_METHOD(IoFlyMasterDriver, getPortMode, "self, port, noLock=False", (self, port, noLock),
R"(The port mode: always IoddMasterDriver.Mode.OPERATE.)") {
    common::master_port(self, port, false);
    return enum_member(VB_STR("Mode"), VB_STR("OPERATE"));
}

VB_METHOD(IoFlyMasterDriver, getPortConfig, "self, port, noLock=False", (self, port, noLock),
R"(The fixed port configuration, a new dictionary: modeCQ, modeDIO, iolRev "1.1", DS, inspLevel, vid, did, inBytes, outBytes, status.)") {
    common::master_port(self, port, false);
    nb::handle none = Py_None;
    nb::object zero = nb::int_(0);
    return shared::port_config_record(
        {vb::call_method(self, VB_STR("getPortMode"), port),
         enum_member(VB_STR("DioMode"), VB_STR("DISABLED")), nb::str("1.1"),
         enum_member(VB_STR("DataStorageCfg"), VB_STR("DISABLED")),
         enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK")), zero, zero, none, none,
         nb::str("ok")});
}

VB_METHOD(IoFlyMasterDriver, setPortConfig,
          KV_SET_PORT_CONFIG_SIG, KV_SET_PORT_CONFIG_PARAMS,
R"(Accept the fixed configuration (OPERATE, DIO disabled, data storage disabled, IO-Link 1.1, no validation, vid and did 0; None leaves an item out); anything else raises NotSupportedError. Nothing is sent or stored.)") {
    common::master_port(self, port, false);
    common::port_config_args(pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did);
    const std::pair<nb::handle, nb::object> pairs[] = {
        {pinCQ, enum_member(VB_STR("Mode"), VB_STR("OPERATE"))},
        {pinDIO, enum_member(VB_STR("DioMode"), VB_STR("DISABLED"))},
        {dsCfg, enum_member(VB_STR("DataStorageCfg"), VB_STR("DISABLED"))},
        {iolVer, enum_member(VB_STR("IolVersion"), VB_STR("IOL_11"))},
        {inspLevel, enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK"))},
        {vid, nb::int_(0)},
        {did, nb::int_(0)},
    };
    for (const auto &[requested, fixed] : pairs)
        if (!requested.is_none() && !vb::equal(requested, fixed)) vb::raise("NotSupportedError");
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, _getWrongDeviceInfo, "self, port", (self, port),
R"(The wrong-device state: never set for an ioFly master.)") {
    return nb::borrow(Py_False);
}

VB_METHOD(IoFlyMasterDriver, getLostDeviceInfo, "self, port", (self, port),
R"(Whether the master reported the port's device lost (False until it does).)") {
    common::master_port(self, port, false);
    nb::object lost = vb::getattr_opt(self, VB_STR("_lostDevice"));
    if (!lost.is_valid() || lost.is_none()) return nb::borrow(Py_False);
    return vb::call_method(lost, VB_STR("get"), port, nb::borrow(Py_False));
}

VB_METHOD(IoFlyMasterDriver, _readPortModes, "self", (self),
R"(Nothing to read: the port mode is fixed.)") {
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, _getNumPorts, "self, options=None", (self, options),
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
          (self, ports, options, noLock),
R"(The active ports: always [0], the one port needs no activation.)") {
    nb::list active;
    active.append(nb::int_(0));
    return active;
}

VB_METHOD(IoFlyMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, port, portMode, dsCfg, outBytes, checkConn, noLock),
R"(Nothing to re-activate: 0.)") {
    return nb::int_(0);
}

} // namespace VB_UNIT
} // namespace
