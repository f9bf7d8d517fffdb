// RestIpBaseDriver: the poll of a gateway's event list. A gateway keeps its
// events in a list, newest first; a poll fetches its newest entries
// ("?bottom=<count>"), passes over those handled before, decodes the new
// ones oldest first, returns one event of the asked ports and keeps the
// others in per-port buffers for later polls.
//
// The poll state is kept per gateway address: _lastEvent maps an address to
// the newest event handled there (recognised again by equality of the whole
// object), or to None when the gateway's list was empty when it was first
// looked at (every entry it shows later is new), _statusEvents an address to
// {port: decoded events, newest first}.
// The noted event advances with each handled entry, so an entry is handled
// once even when a later one fails. When the noted event is not among the
// entries fetched, earlier ones are fetched (a larger count) until it shows;
// when the gateway's list ends first, a warning tells that events were lost.
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_EXTEND(RestIpBaseDriver, "RestIpBaseDriver");

// The largest count asked for when the noted event is searched for.
constexpr long kMaxEventCount = 320;

// The poll state of one gateway in the mapping `name` of the base driver.
nb::object state_of(nb::handle self, PyObject *name, nb::handle address) {
    nb::object all = vb::getattr(self, name);
    nb::object mine = vb::call_method(all, VB_STR("get"), address);
    if (mine.is_none()) {
        mine = nb::dict();
        vb::setitem(all, address, mine);
    }
    return mine;
}

nb::object result(nb::handle port, nb::handle event) {
    return vb::tuple_of({nb::borrow(port), nb::borrow(event), nb::bool_(false)});
}

nb::object no_event() { return result(Py_None, Py_None); }

// The REST decoder with the port it reports counted from 0, as the master
// state (lost and wrong devices) counts ports; the gateway counts from 1.
nb::object rest_event_decoder() {
    // (ret, port, address, eventCounters), None among them.
    return nb::cpp_function([](nb::args args) -> nb::object {
        nb::object r = vb::call_object(
            vb::getattr(vb::global(VB_STR("CommDriver")), VB_STR("_parseRestEvent")), args);
        nb::object key = vb::item(r, 3);
        if (PyLong_Check(key.ptr()))
            key = vb::checked(PyNumber_Subtract(key.ptr(), nb::int_(1).ptr()));
        return vb::tuple_of({vb::item(r, 0), vb::item(r, 1), vb::item(r, 2), key});
    });
}

nb::object fetch(nb::handle address, nb::handle sendRcvFnc, nb::handle stat, nb::handle timeout,
                 long count) {
    nb::object path = vb::add(vb::call_method(master_cls(), VB_STR("_getGatewayEventAdr")),
                              vb::percent(nb::str("?bottom=%s"), vb::items(nb::int_(count))));
    return vb::call_method(comm_cls(), VB_STR("_getTlg"), address, sendRcvFnc, path, stat,
                           vb::kw<"timeout">(timeout));
}

// The position of `event` in the list `entries`, -1 when it is not there.
Py_ssize_t position(nb::handle entries, nb::handle event) {
    Py_ssize_t n = vb::len(entries);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (vb::equal(vb::item(entries, i), event)) return i;
    return -1;
}

VB_METHOD(RestIpBaseDriver, readGatewayEvent,
          "self, address, sendRcvFnc, port=None, stat=None, timeout=0, store=False, "
          "evtTmr=False, parsePorts=None",
          (self, (common::Text<"address">) address, (SendFunction) sendRcvFnc,
           (common::PortOrList) port, (common::Stat) stat, (common::Seconds<"timeout">) timeout,
           (common::Flag<"store">) store, (common::Flag<"evtTmr">) evtTmr,
           (common::Callback<"parsePorts">) parsePorts),
R"(The next event of the ports port (None: any) of the gateway at address: (port, event, False), or (None, None, False).

With evtTmr the master's event buffer is asked first, then the port buffers of the gateway; otherwise the gateway's event list is fetched: its newest entry only noted by the first poll (unless "eventReadLatest" asks for that many; an empty list is noted as such, so that every later entry is new), later the five newest, and more when the noted event is not among them. The oldest new event of the asked ports is returned; the others (all, with store) are kept in the port buffers. An entry that cannot be decoded, or a device event without a port number, is logged and passed over. IndexError for a port the registered master at address does not have; a closed driver asks nothing (DriverException "No driver registered for REST-IP.").)") {
    common::address_port(address, port, true);
    // A closed base driver sends nothing: the registry's refusal naming it.
    common::refuse_closed_base(self);
    if (evtTmr.value) {
        nb::object got = vb::call_method(self, VB_STR("_readEventBuffer"), address, port);
        nb::object event = vb::item(got, vb::len(got) - 1);
        if (vb::truthy(event)) return result(vb::item(got, 0), event);
    }
    nb::object buffers = state_of(self, VB_STR("_statusEvents"), address);
    nb::object lasts = vb::getattr(self, VB_STR("_lastEvent"));
    nb::object ports;
    if (port.is_none() && vb::truthy(buffers)) {
        // The port whose buffer was made first.
        ports = vb::list_of(vb::tuple_of({vb::item(vb::list_of(buffers), 0)}));
    } else if (!parsePorts.is_none()) {
        ports = vb::call(parsePorts, port);
    } else if (port.is_none()) {
        ports = nb::none(); // every port is asked for
    } else {
        ports = PyList_Check(port.ptr()) ? nb::borrow(port) : vb::list_of(vb::tuple_of({port}));
    }
    if (!ports.is_none() && vb::len(ports) == 1) {
        nb::object p = vb::item(ports, 0);
        nb::object kept = vb::call_method(buffers, VB_STR("get"), p);
        if (!kept.is_none() && vb::truthy(kept)) {
            nb::object event = vb::call_method(kept, VB_STR("pop"));
            if (!vb::truthy(kept)) vb::call_method(buffers, VB_STR("pop"), p);
            return result(p, event);
        }
    }

    // Noted: an entry for the address (None: the list was empty then).
    nb::handle noting = vb::dict_get(lasts, address);
    const bool noted = noting.is_valid();
    nb::object last = noted ? nb::borrow(noting) : nb::none();
    const long latest = int_value(vb::getattr(self, VB_STR("_eventReadLastest")));
    long count = noted ? 5 : (latest ? latest : 1);
    nb::object entries = fetch(address, sendRcvFnc, stat, timeout, count);
    if (!vb::truthy(entries)) {
        // Nothing to skip on this gateway: whatever it shows later is new.
        if (latest == 0 && !noted) vb::setitem(lasts, address, nb::none());
        return no_event();
    }
    const bool firstNote = latest == 0 && !noted;
    if (firstNote) {
        last = vb::item(entries, 0);
        vb::setitem(lasts, address, last);
    }
    Py_ssize_t n = vb::len(entries);
    if (noted || firstNote) {
        // None noted: every entry is new, however many there are.
        auto find = [&] { return last.is_none() ? Py_ssize_t(-1) : position(entries, last); };
        Py_ssize_t at = find();
        // Earlier entries while the gateway has more of them.
        while (at < 0 && vb::len(entries) >= count && count < kMaxEventCount) {
            count = std::min(count * 4, kMaxEventCount);
            entries = fetch(address, sendRcvFnc, stat, timeout, count);
            at = find();
        }
        n = vb::len(entries);
        if (at >= 0)
            n = at;
        else if (!last.is_none())
            log(front_end_logger(), VB_STR("warning"),
                "REST-IP %s: the last gateway event handled is not among the newest %s; events "
                "before them are lost",
                address, nb::int_(n));
    }

    nb::object logger = front_end_logger();
    nb::object decoder = rest_event_decoder();
    nb::object chosenPort = nb::none(), chosen = nb::none();
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        nb::object entry = vb::item(entries, i);
        // The entry counts as handled whatever comes of it.
        vb::setitem(lasts, address, entry);
        nb::object event;
        if (vb::Caught e = vb::attempt([&] {
            event = vb::call_method(
                self, VB_STR("_processEvent"), nb::none(), entry, address, decoder,
                vb::getattr(self, VB_STR("_processIpMasterStdEventsState")),
                vb::kw<"store">(nb::handle(Py_False)));
        })) {
            if (!e.matches(PyExc_Exception)) e.rethrow();
            log(logger, VB_STR("warning"), "REST-IP %s: gateway event passed over (%s): %s",
                address, vb::str(e.value()), vb::str(entry));
            continue;
        }
        nb::object source = vb::item(event, 3);
        if (source.is_none() || !vb::truthy(vb::call_method(source, VB_STR("hasPort")))) continue;
        nb::object number = vb::call_method(vb::getitem(entry, nb::str("origin")), VB_STR("get"),
                                            nb::str("portNumber"));
        if (!PyLong_Check(number.ptr())) {
            log(logger, VB_STR("warning"),
                "REST-IP %s: device event without a port number passed over: %s", address,
                vb::str(entry));
            continue;
        }
        nb::object p = vb::checked(PyNumber_Subtract(number.ptr(), nb::int_(1).ptr()));
        const bool wanted = chosen.is_none() && (ports.is_none() || vb::contains(ports, p));
        if (wanted) {
            chosenPort = p;
            chosen = event;
        }
        if (!wanted || store.value) {
            nb::object kept = vb::call_method(buffers, VB_STR("get"), p);
            if (kept.is_none()) {
                kept = nb::list();
                vb::setitem(buffers, p, kept);
            }
            vb::call_method(kept, VB_STR("insert"), nb::int_(0), event);
        }
    }
    if (chosen.is_none()) return no_event();
    return result(chosenPort, chosen);
}

} // namespace VB_UNIT
} // namespace
