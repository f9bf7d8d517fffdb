// BaseMaster: the null master, a master driver without a base driver. It
// talks to no hardware and has no ports: it refuses connecting and the event
// services with NotSupportedError ("Not supported by this master"), after
// the usual argument check of each operation, and changes nothing. Every
// other operation is the abstract master driver's.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

// Stands in where a master driver object is expected but no link exists. Construction runs the
// abstract driver's initialiser with nothing to connect to, then replaces the command set. After
// that, the connection and event operations declared here all end in the same error, and the
// remaining members answer with fixed values that read nothing from the instance, so they work in
// any state.
VB_CLASS(BaseMaster, "BaseMaster", "IoddMasterDriver", R"(Base master driver.)");

VB_METHOD(BaseMaster, __init__, "self", (self),
R"(Create the null master: no base driver, no address, no options, not connected; its command set is the shared empty one.)") {
    nb::object master = vb::global(VB_STR("IoddMasterDriver"));
    // Called on the class, so self is passed explicitly. The three None values and False fill the
    // places of baseDrv, address, options and connect, as in CommonMasterDriver.
    vb::call_method(master, VB_STR("__init__"), self, nb::none(), nb::none(), nb::none(), false);
    // Set after the base initialiser, so this value is the one that stays. The object belongs to
    // the class and is shared by the null masters, so it must not be filled through one of them.
    vb::setattr(self, VB_STR("commands"), vb::getattr(master, VB_STR("_emptyCommands")));
    return nb::none();
}

// Refused operations: NotSupportedError made without arguments.
#define REFUSED(NAME, SIG, DOC) VB_RAISES(BaseMaster, NAME, SIG, "NotSupportedError", DOC)

REFUSED(connect, "self, options=None, check=False, activatePorts=True",
        R"(Refused: the null master cannot connect.)");
REFUSED(disconnect, "self, options=None, force=False, removeDriverOrigin=False, check=False",
        R"(Refused: the null master is never connected.)");
REFUSED(getEventCallback, "self, port=None", R"(Refused: the null master has no events.)");
REFUSED(setEventCallback, "self, port=None, callback=None, iodd=None",
        R"(Refused: the null master has no events.)");
REFUSED(getEventCollectionSize, "self, port=None", R"(Refused: the null master has no events.)");
REFUSED(setEventCollectionSize, "self, port, size", R"(Refused: the null master has no events.)");
REFUSED(getEventCollection, "self, port=None", R"(Refused: the null master has no events.)");
REFUSED(clearEventCollection, "self, port=None", R"(Refused: the null master has no events.)");
REFUSED(registerWaitEvent,
        "self, port, eventcode=None, drvmode=None, drvsource=None, iodd=None, command=None, "
        "args=None, kwargs=None",
        R"(Refused: the null master has no events.)");
REFUSED(getWaitEvent, "self, ports", R"(Refused: the null master has no events.)");
REFUSED(popWaitEvent, "self, ports", R"(Refused: the null master has no events.)");
REFUSED(getWaitEventRet, "self, ports", R"(Refused: the null master has no events.)");
REFUSED(execWaitEventCommand, "self, ports", R"(Refused: the null master has no events.)");

#undef REFUSED

VB_GETTER(BaseMaster, eventCheckPeriod,
          R"(Refused, reading and assigning alike: the null master has no events.)") {
    vb::raise("NotSupportedError");
}
// The assigned value is never looked at, so even a valid period raises.
VB_SETTER(BaseMaster, eventCheckPeriod) { vb::raise("NotSupportedError"); }

VB_STATIC_VALUE(BaseMaster, multiDataCapabilities, nb::tuple(),
R"(No multi-data function: an empty tuple.)");

VB_STATIC_VALUE(BaseMaster, driverName, nb::str("Base"), R"(The driver name: "Base".)");

VB_METHOD(BaseMaster, getIoddMasterBridge, "self", (self),
R"(A new discovered-master record with every value None.)") {
    nb::handle none = Py_None;
    // Thirteen positional None values, one for each value of the record; the number here has to
    // follow the record's constructor if that changes.
    return vb::call(vb::global(VB_STR("IoddMasterBridge")), none, none, none, none, none, none,
                    none, none, none, none, none, none, none);
}

VB_METHOD(BaseMaster, __repr__, "self", (self), R"(The null master as JSON text.)") {
    nb::dict shown;
    // The key is BaseMasterDriver, not the class name BaseMaster; code that parses this text has
    // to look for that spelling.
    vb::dict_set(shown, "BaseMasterDriver", nb::str("base master without function"));
    return vb::json_dumps(shown);
}

} // namespace VB_UNIT
} // namespace
