// CommonMasterDriver: port activation.
//
// Port activation brings the ports of a freshly connected master into the
// configured mode, polls which ports really hold a device, switches the
// empty ones off and sets each found device's process-data output length.
// It runs on the caller's thread and takes no lock; noLock is handed to
// every master operation and hook it calls. Its memory between runs is
// _portsActivated: written by the mode read of "auto", by every pin 4
// configuration write (_updatePortCfg, common_master_port_config.cpp) and by
// the switch-off of empty ports. Sleeps and the clock are time.sleep and
// time.time, looked up at each use.
#include "master_framework/common_master.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

using korvanebase::int_value;
using namespace korvanebase::common_master;

VB_EXTEND(CommonMasterDriver, "CommonMasterDriver");

// The default of _checkAndReactivateIolinkMode names the abstract master's
// data-storage enumeration.
VB_SCOPE(CommonMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

nb::object now() { return vb::call_method(vb::global(VB_STR("time")), VB_STR("time")); }

// Whether a cached port mode counts as activated; an entry not read yet
// (None) does not.
bool mode_active(nb::handle mode) {
    if (mode.is_none()) return false;
    return vb::truthy(vb::call_method(mode, VB_STR("activated")));
}

std::vector<nb::object> items_of(nb::handle iterable) {
    std::vector<nb::object> out;
    vb::for_each(iterable, [&](nb::handle h) { out.push_back(nb::borrow(h)); });
    return out;
}

nb::object num_ports(nb::handle self) { return vb::getattr(self, VB_STR("numPorts")); }

// (isactive, deviceId, status) = result, with Python's unpacking errors.
std::vector<nb::object> unpack3(nb::handle result) {
    PyObject *seq = PySequence_Fast(result.ptr(), "");
    if (!seq) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vb::fail(PyExc_TypeError, "cannot unpack non-iterable %s object",
                 Py_TYPE(result.ptr())->tp_name);
    }
    nb::object held = nb::steal(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n < 3) vb::fail(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    if (n > 3) vb::fail(PyExc_ValueError, "too many values to unpack (expected 3)");
    PyObject **items = PySequence_Fast_ITEMS(seq);
    return {nb::borrow(items[0]), nb::borrow(items[1]), nb::borrow(items[2])};
}

// Overridable steps and vendor hooks of the activation.
VB_METHOD(CommonMasterDriver, _activateReadPortModes, "self, noLock",
          (self, (common::Flag<"noLock">) noLock),
R"(Read the mode of every port into the port-mode cache.)") {
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    long n = int_value(num_ports(self));
    for (long port = 0; port < n; ++port) {
        nb::object p = nb::int_(port);
        nb::object mode = vb::call_method(self, VB_STR("getPortMode"), p, noLock);
        // A cache the master has not sized yet grows to the port count.
        if (port < vb::len(modes))
            vb::setitem(modes, p, mode);
        else
            vb::checked(PyList_Append(modes.ptr(), mode.ptr()));
    }
    return nb::none();
}

VB_METHOD(CommonMasterDriver, _activateSetPortConfigs,
          "self, ports, portMode, dscfg, logger, noLock",
          (self, ports, portMode, dscfg, logger, noLock),
R"(Set ports to portMode with data storage dscfg, checking each by reading its mode back (one repeat), then let them settle.)") {
    nb::object address = vb::getattr(self, VB_STR("address"));
    bool any = false;
    for (const nb::object &port : items_of(ports)) {
        any = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            vb::call_method(self, VB_STR("setPortConfig"), port, portMode, vb::kw<"dsCfg">(dscfg),
                            vb::kw<"lastPort">(Py_False), vb::kw<"noLock">(noLock));
            if (vb::equal(vb::call_method(self, VB_STR("getPortMode"), port, noLock), portMode))
                break;
            if (attempt == 0)
                log_at(logger, VB_STR("debug"), "%s, port %s: repeat port mode setting",
                       address, port);
            else
                log_at(logger, VB_STR("warning"), "%s, port %s: failed setting port mode",
                       address, port);
        }
    }
    if (any) common::pause(0.7);
    return nb::none();
}

VB_METHOD(CommonMasterDriver, _activateDeactivatePorts, "self, ports, noLock",
          (self, ports, noLock),
R"(Switch ports off (INACTIVE, 32 octets each way), then let them settle.)") {
    nb::object inactive = enum_member(VB_STR("Mode"), VB_STR("INACTIVE"));
    nb::handle none = Py_None;
    nb::object bytes = nb::int_(32);
    bool any = false;
    for (const nb::object &port : items_of(ports)) {
        any = true;
        vb::call_method(self, VB_STR("setPortConfig"), port, inactive, none, bytes, bytes, none,
                        none, none, none, none, nb::handle(Py_False), noLock);
    }
    if (any) common::pause(0.7);
    return nb::none();
}

VB_ABSTRACT(CommonMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
R"(Activate ports (None: all) as options say; returns the ports in an activated mode.

Masters with port activation call _activatePortsEx with the policy default "auto".)");

VB_ABSTRACT(CommonMasterDriver, _isPortActive, "self, port, noLock=False",
R"(Check port: returns (active connection, vendor ID of the device that answered or a false value, status for the log).)");


// Activation.
VB_METHOD(CommonMasterDriver, _activatePortsEx,
          "self, ports=None, options=None, activatePortsDef='auto', noLock=False",
          (self, (common::PortSelection) ports, (common::ActivationOptions<"options">) options,
           (common::Text<"activatePortsDef">) activatePortsDef, (common::Flag<"noLock">) noLock),
R"(Activate ports (None: all, a list, or one port) and return those of them in OPERATE or PREOPERATE, ascending.

options: "activatePorts" (default activatePortsDef): "off" writes nothing; "auto" configures the ports only when no port is activated yet (by earlier activation or found in an activated mode); "on" configures every port; "once" the ports not activated before. "onlyConnected": handed to _getPorts for ports None. "DSconfig" (default "disabled") and "portMode" (default "operate"): the configuration written.
Configured ports are polled for a device; silent ones are switched off and count as handled. Found devices get their process-data output length set from page 1 when the master supports it. Raises MasterMalfunctionException when no port answers on a master without activated ports whose ports it configured. Any other "activatePorts" text checks, polls and switches off as the policies do, configuring nothing: ports it finds switched off are left so, with no error. A wrong option ("activatePorts" not a text, a "DSconfig" or "portMode" that names no member) is refused before the master is asked anything.)") {
    // The options were converted where they entered; a wrong one is refused
    // here, where the activation reads them.
    options.refuse_where_read();
    nb::object policyText =
        vb::call_method(options.policy_or(activatePortsDef), VB_STR("lower"));
    nb::object onlyConnected = options.onlyConnected;
    nb::object dscfg = options.dsCfg, portMode = options.portMode;
    nb::object logger = common::front_end_logger_required(self);
    nb::object address = vb::getattr(self, VB_STR("address"));

    enum class Policy { off, auto_, on, once, other };
    Policy policy = Policy::other;
    for (auto [text, p] : {std::pair{"off", Policy::off}, std::pair{"auto", Policy::auto_},
                           std::pair{"on", Policy::on}, std::pair{"once", Policy::once}})
        if (vb::equal(policyText, nb::str(text))) policy = p;

    // The selection.
    nb::object selection;
    bool allports = false;
    if (ports.is_none()) {
        selection = vb::call_method(self, VB_STR("_getPorts"), onlyConnected);
        allports = true;
    } else if (PyList_CheckExact(ports.ptr())) {
        // A list-like selection (a tuple, range or set of ports among them)
        // arrives as the list of its ports.
        selection = vb::list_of(ports);
    } else {
        nb::list one;
        one.append(ports);
        selection = one;
    }

    // Working copy of the activation flags; ports in DIO mode when the
    // activation starts are never candidates.
    nb::list activated = vb::list_of(vb::getattr(self, VB_STR("_portsActivated")));
    nb::list dioAtStart = vb::list_of(vb::getattr(self, VB_STR("_dioPorts")));
    auto is_marked = [&](nb::handle port) { return vb::truthy(vb::getitem(activated, port)); };
    auto mark = [&](nb::handle port, bool on) { vb::setitem(activated, port, nb::bool_(on)); };
    bool anyActivated = false;
    for (Py_ssize_t i = 0, n = vb::len(activated); i < n && !anyActivated; ++i)
        anyActivated =
            vb::truthy(vb::item(activated, i)) && !vb::contains(dioAtStart, nb::int_(i));
    std::vector<nb::object> candidates;
    for (const nb::object &port : items_of(selection))
        if (!vb::contains(dioAtStart, port)) candidates.push_back(port);

    if (policy == Policy::auto_ && !anyActivated) {
        vb::call_method(self, VB_STR("_activateReadPortModes"), noLock);
        nb::object modes = vb::getattr(self, VB_STR("_portModes"));
        nb::object flags = vb::getattr(self, VB_STR("_portsActivated"));
        long n = int_value(num_ports(self));
        for (long port = 0; port < n; ++port) {
            nb::object p = nb::int_(port);
            bool on = mode_active(vb::getitem(modes, p));
            vb::setitem(flags, p, nb::bool_(on));
            mark(p, on);
            anyActivated = anyActivated || on;
        }
        if (!anyActivated) {
            // A master with nothing activated gets all its ports configured,
            // whatever was selected.
            policy = Policy::once;
            candidates.clear();
            for (long port = 0; port < n; ++port) {
                nb::object p = nb::int_(port);
                if (!vb::contains(dioAtStart, p)) candidates.push_back(p);
            }
        }
    }

    if (policy != Policy::off && policy != Policy::auto_) {
        log_at(logger, VB_STR("debug"), "%s: activate ports", address);
        nb::list setPorts;
        for (const nb::object &port : candidates)
            if (policy == Policy::on || (policy == Policy::once && !is_marked(port)))
                setPorts.append(port);
        vb::call_method(self, VB_STR("_activateSetPortConfigs"), setPorts, portMode, dscfg, logger,
                        noLock);

        nb::object changed = nb::int_(0);
        Py_ssize_t nDio = vb::len(vb::getattr(self, VB_STR("_dioPorts")));
        log_at(logger, VB_STR("debug"), "%s: check actual mode", address);
        for (const nb::object &port : candidates)
            if (!is_marked(port))
                changed = vb::add(changed,
                                  vb::call_method(self, VB_STR("_checkAndReactivateIolinkMode"),
                                                  port, portMode, vb::kw<"noLock">(noLock)));
        nb::object dioPorts = vb::getattr(self, VB_STR("_dioPorts"));
        if (nDio == 0 && vb::len(dioPorts) > 0)
            log_at(logger, VB_STR("debug"), "DIO ports detected for %s: %s", address, dioPorts);
        bool reactivated = vb::truthy(changed);
        if (reactivated) common::pause(0.7);

        // Poll the candidates until each answered; without a re-activation
        // give up after 7 passes or 2.5 s, with one after 15 passes.
        log_at(logger, VB_STR("debug"), "%s: check ports", address);
        nb::object portsBefore = num_ports(self);
        bool valid = false, polled = false;
        nb::object t0 = now();
        constexpr int passes = 15;
        for (int repeat = 0; repeat < passes; ++repeat) {
            for (const nb::object &port : candidates) {
                if (is_marked(port)) continue;
                polled = true;
                std::vector<nb::object> answer =
                    unpack3(vb::call_method(self, VB_STR("_isPortActive"), port, noLock));
                valid = valid || vb::truthy(answer[0]);
                if (repeat == passes - 1)
                    log_at(logger, VB_STR("debug"),
                           "%s, port %s: activated port check: status = %s", address, port,
                           answer[2]);
                mark(port, vb::truthy(answer[1]));
            }
            nb::object dt = vb::checked(PyNumber_Subtract(now().ptr(), t0.ptr()));
            bool all = true;
            for (const nb::object &port : candidates) all = all && is_marked(port);
            if (all || (!reactivated && (vb::compare(dt, nb::float_(2.5), Py_GT) || repeat == 6)))
                break;
            if (repeat < passes - 1) common::pause(0.333);
        }

        log_at(logger, VB_STR("debug"), "%s: deactivate ports", address);
        nb::list deactPorts;
        for (const nb::object &port : candidates)
            if (!is_marked(port)) deactPorts.append(port);
        if (vb::len(deactPorts) > 0) {
            vb::call_method(self, VB_STR("_activateDeactivatePorts"), deactPorts, noLock);
            // An empty port counts as handled: "once" leaves it alone later.
            nb::object flags = vb::getattr(self, VB_STR("_portsActivated"));
            vb::for_each(deactPorts, [&](nb::handle port) { vb::setitem(flags, port, Py_True); });
        }
        // Only a master that was given a configuration for some port, asked
        // about it and had no answer at all is faulty; one without
        // candidates (every port in DIO mode, an empty selection) is not, nor
        // one whose ports a policy that configures nothing (any other text)
        // found switched off: those are the caller's choice, not the
        // master's fault.
        if (!anyActivated && !valid && polled && vb::len(setPorts) > 0)
            vb::raise("MasterMalfunctionException", self);

        log_at(logger, VB_STR("debug"), "%s: read page1 and setup ports", address);
        nb::list activePorts;
        for (Py_ssize_t i = 0, n = vb::len(activated); i < n; ++i) {
            nb::object p = nb::int_(i);
            if (vb::truthy(vb::item(activated, i)) && vb::contains(selection, p))
                activePorts.append(p);
        }
        bool pdLenSupport = vb::truthy(vb::getattr(self, VB_STR("_pdByteLenSupport")));
        for (const nb::object &port : items_of(activePorts)) {
            nb::object page = nb::none();
            for (int attempt = 1; attempt <= 7; ++attempt) {
                vb::Caught e = vb::attempt([&] {
                    page = vb::call_method(self, VB_STR("read"), port, nb::int_(0),
                                           vb::kw<"noLock">(noLock));
                });
                if (!e) break;
                if (!e.matches(PyExc_Exception)) e.rethrow();
                if (attempt < 7) {
                    common::pause(0.25);
                } else {
                    nb::object error = nb::borrow(e.value());
                    log_at(logger, VB_STR("warning"), "%s: read page 1 of port %s: %s",
                           address, port, error);
                }
            }

            if (!vb::truthy(page) || !pdLenSupport) continue;
            nb::object pdOutByteLen =
                vb::item(vb::call_method(vb::global(VB_STR("Korvane")),
                                         VB_STR("parseDirectParameterPage"), page),
                         2);
            vb::call_method(self, VB_STR("setPortConfig"), port, portMode, vb::kw<"dsCfg">(dscfg),
                            vb::kw<"outBytes">(pdOutByteLen), vb::kw<"lastPort">(Py_False),
                            vb::kw<"noLock">(noLock));
            vb::call_method(self, VB_STR("_checkAndReactivateIolinkMode"), port, portMode, dscfg,
                            pdOutByteLen, vb::kw<"checkConn">(Py_True),
                            vb::kw<"noLock">(noLock));
        }

        // The master may have reported fewer ports meanwhile.
        nb::object portsNow = num_ports(self);
        if (vb::compare(portsNow, portsBefore, Py_LT)) {
            nb::object cut = vb::checked(PySlice_New(nullptr, portsNow.ptr(), nullptr));
            for (PyObject *name : {VB_STR("_portModes"), VB_STR("_dioModes"),
                                   VB_STR("_portsActivated")})
                vb::setattr(self, name, vb::getitem(vb::getattr(self, name), cut));
            if (allports)
                selection = vb::checked(PySequence_List(
                    vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type)), portsNow)
                        .ptr()));
        }
    }

    nb::list result;
    Py_ssize_t i = 0;
    vb::for_each(vb::getattr(self, VB_STR("_portModes")), [&](nb::handle mode) {
        nb::object p = nb::int_(i++);
        if (mode_active(mode) && vb::contains(selection, p)) result.append(p);
    });
    return result;
}

VB_ABSTRACT(CommonMasterDriver, _checkAndReactivateIolinkMode,
            "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
            "checkConn=False, noLock=False",
R"(Put port back into IO-Link mode portMode if the master left it; returns non-zero when it had to.)");

} // namespace VB_UNIT
} // namespace
