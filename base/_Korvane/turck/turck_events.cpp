// TurckIpMasterDriver: events, diagnosis and statistics. A Turck master
// pushes no events: it keeps a history ring of its ports' events (see
// engine/events.hpp), which the driver reads whole and compares with the
// newest entry it reported per port (_lastEvent). One read reports one
// event; the port's further new entries wait in _statusEvents (newest at
// the front) and are delivered first by the following reads. Each entry is
// decoded when it is delivered, through the base driver's event processing
// with the Turck master-event rule.
#include "turck/engine/events.hpp"
#include "turck/turck_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

// Turns the master's history ring into single events and answers the status queries of a port. A
// read goes from readEvent to _readEventFromHistory, which serves waiting entries or fetches the
// ring through _readEventHist, and each entry is decoded by _parseRawEvent only on delivery. Two
// dictionaries by port carry the state between reads: _lastEvent marks how far the history has
// been taken over, _statusEvents holds what was taken over but not yet delivered. Both must change
// together, or events are lost or reported twice. The status queries fill the same queues without
// delivering.
VB_EXTEND(TurckIpMasterDriver, "TurckIpMasterDriver");

// The clock, the history and the active events are read for the whole master; the statistics and
// the diagnosis are read with a port, through port_object.
constexpr Object kClockObject{0x05, 0x00, 0x1C};
constexpr Object kHistoryObject{0x18, 0x00, 0x3C};
constexpr Object kActiveObject{0x1D, 0x00, 0x3C};
constexpr Object kStatisticsObject{0x0D, 0x00, 0x3C};
constexpr Object kDiagnosisObject{0x13, 0x00, 0x3C};

// ---------------------------------------------------------------------------
// Master events.
// ---------------------------------------------------------------------------
PyObject *master_events_own() {
    static constexpr std::pair<long, const char *> codes[] = {
        {0xFFE1, "Address increment error"},
        {0xFFE2, "Access outside PD length"},
        {0xFFE3, "Incomplete PD length"},
        {0xFFE4, "Read at input length 0"},
        {0xFFE5, "Write at output length 0"},
        {0xFF21, "Device (re-)connected, perhaps port configuration changed"},
        {0xFF22, "Device communication lost - connect device"},
        {0xFF23, "Data storage identification mismatch - Device exchange"},
        {0xFF24, "Data storage buffer overflow - Device exchange"},
        {0xFF25, "Data storage parameter access denied - Unlock Data storage lock"},
        {0xFF31, "Incorrect event signalling"},
        {0xFF91, "Data storage upload request"},
    };
    nb::dict table;
    for (const auto &[code, text] : codes) vb::dict_set(table, nb::int_(code), nb::str(text));
    nb::dict ranges;
    // The two numbers of each key are the ones isMasterEventCode compares with: 0xC012 & 0xF000 is
    // 0xC000. That method has them written out, so a range added here has to be added there too.
    vb::dict_set(ranges, vb::tuple_of({nb::int_(0xC000), nb::int_(0xF000)}),
                 nb::str("ISDU write error with index %s"));
    vb::dict_set(ranges, vb::tuple_of({nb::int_(0xD000), nb::int_(0xF000)}),
                 nb::str("ISDU read error with index %s"));
    // Gives up the reference, which nb::steal takes over for the class attribute below.
    return vb::tuple_of({table, ranges}).release().ptr();
}

VB_ATTR(TurckIpMasterDriver, _masterEventsOwn, nb::steal(master_events_own()));

nb::object own_codes() {
    // Looked up on the class at each call, and handed out as the table itself, not a copy: a
    // caller that changes the dictionary changes it for all users.
    return vb::item(vb::getattr(vb::global(VB_STR("TurckIpMasterDriver")),
                                VB_STR("_masterEventsOwn")),
                    0);
}

VB_STATIC(TurckIpMasterDriver, getMasterEventDef, "", (),
R"(The master event codes of Turck masters and their texts (the code table of _masterEventsOwn).)") {
    return own_codes();
}

VB_METHOD(TurckIpMasterDriver, isMasterEventCode, "self, code", (self, (common::EventCodeOrNone) code),
R"(Whether code is a master event code: one of the code table, or of the ISDU error ranges 0xCxxx and 0xDxxx; False for a value that is no event code (no integer from 0 to 0xFFFF).)") {
    if (code.is_none()) return nb::bool_(false);
    (void)self;
    const long long c = int_value(code);
    // The ranges are tested by their top four bits: 0xD123 gives 0xD000 and is accepted, while
    // 0xFF21 gives 0xF000 and is left to the table.
    if ((c & 0xF000) == 0xC000 || (c & 0xF000) == 0xD000) return nb::bool_(true);
    return nb::bool_(vb::contains(own_codes(), code));
}

VB_METHOD(TurckIpMasterDriver, getMasterEventName, "self, code, mode=None",
          (self, (common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The text of a master event code from the code table ("" for a code not in it).)") {
    // The table is fetched through self, so a derived class with its own getMasterEventDef is
    // honoured. Only the code table is passed, without the ISDU ranges.
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           vb::call_method(self, VB_STR("getMasterEventDef")), code, mode);
}

VB_STATIC(TurckIpMasterDriver, _processMasterEventsState,
          "mode, code, instance, address, port, wrongDevice, lostDevice",
          (mode, code, instance, address, port, wrongDevice, lostDevice),
R"(The Turck rule for a master event of port: 0xFF22 (communication lost) sets lostDevice[port], 0xFF21 (device connected again) clears it; other codes change nothing.)") {
    (void)mode;
    (void)instance;
    (void)address;
    (void)wrongDevice;
    const long long c = int_value(code);
    // lostDevice belongs to the caller and is changed in place; the method itself returns None
    // either way.
    if (c == 0xFF22) vb::setitem(lostDevice, port, nb::handle(Py_True));
    if (c == 0xFF21) vb::setitem(lostDevice, port, nb::handle(Py_False));
    return nb::none();
}

// ---------------------------------------------------------------------------
// The history.
// ---------------------------------------------------------------------------
VB_STATIC(TurckIpMasterDriver, _parseEventHist, "now, t, r",
          ((vb::AsGiven<"a date-time value of the host, asked once for its timestamp">) now,
           (common::OctetsAs<"t">) t, (common::OctetsAs<"r">) r),
R"(The history r (object 18 00 3C) read at the host time now (a datetime) with the master clock t (05 00 1C): (offset, entries by port), offset the host's milliseconds since the epoch minus the master's, each port's entries (valid, 7-octet record without the port octet) oldest first. A record naming no port (port nibble 0) is left out.)") {
    nb::object ts = vb::call_method(now, VB_STR("timestamp"));
    // timestamp() gives seconds with a fraction; the cast cuts off what is below a millisecond.
    const long long nowMs = static_cast<long long>(float_value(ts) * 1000.0);
    // The clock is an unsigned number of up to eight octets: the offset is
    // taken as a Python int, exact for every clock a master may send.
    nb::object masterMs = vb::checked(PyLong_FromUnsignedLongLong(little_endian(t.bytes())));
    // Adding the offset to a record's time stamp moves it from the master's clock to the host's.
    // With the host at 1700000000500 and the master at 500000 the offset is 1699999500500, so a
    // record stamped 499000 happened at 1699999999500, one second before the read.
    nb::object offset = vb::checked(PyNumber_Subtract(nb::int_(nowMs).ptr(), masterMs.ptr()));
    std::vector<HistoryEntry> entries = parse_history(r.bytes());
    nb::dict byPort;
    // The ports in the order of their newest entries, as a walk from the
    // newest record files them.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        nb::object port = nb::int_(it->port);
        // This pass only creates the empty lists and so fixes the order of the keys; the next loop
        // fills them in age order. For entries of ports 1, 0, 1 (oldest first) the keys come out
        // as 1, 0, and the list of port 1 gets the first and third entry.
        if (!vb::dict_get(byPort, port).is_valid()) vb::dict_set(byPort, port, nb::list());
    }
    // The pair of flag and record is also what _lastEvent keeps and compares. The record contains
    // the time stamp, so the same event at another time counts as a different entry.
    for (const HistoryEntry &e : entries)
        vb::call_method(vb::dict_get(byPort, nb::int_(e.port)), VB_STR("append"),
                        vb::tuple_of({nb::bool_(e.valid),
                                      bytes_of(ByteSpan(e.data.data(), e.data.size()))}));
    return vb::tuple_of({offset, byPort});
}

VB_METHOD(TurckIpMasterDriver, _readEventHist, "self", (self),
R"(Read the master clock, then the history, and parse them (_parseEventHist) with the host time taken before.)") {
    // Taken right before the clock is read, because the offset treats both as the same moment. If
    // the master reads its clock 20 ms later, every date from this history comes out 20 ms early,
    // so nothing slow should go between the two.
    nb::object now = vb::call_method(vb::getattr(vb::import("datetime"), VB_STR("datetime")),
                                     VB_STR("now"));
    nb::object stat = master_stat(self);
    nb::object t = vb::call_method(self, VB_STR("_readGom"), object_bytes(kClockObject), stat);
    // Read after the clock, with the same stat object as the clock.
    nb::object r = vb::call_method(self, VB_STR("_readGom"), object_bytes(kHistoryObject), stat);
    return vb::call_method(vb::global(VB_STR("TurckIpMasterDriver")), VB_STR("_parseEventHist"),
                           now, t, r);
}

VB_METHOD(TurckIpMasterDriver, _readEventsActive, "self", (self),
R"(The active events (object 1D 00 3C): six integers an event, port (as the master counts), instance, source, type, mode, code. A partial entry at the end is ignored.)") {
    nb::object r = vb::call_method(self, VB_STR("_readGom"), object_bytes(kActiveObject),
                                   master_stat(self));
    ByteView view(r);
    // The list is flat: event k starts at index 6 * k, and two events give twelve integers.
    nb::list out;
    for (const auto &e : parse_active_events(view.bytes()))
        for (unsigned v : e) out.append(nb::int_(v));
    return out;
}

// The local date of (offset + ms) milliseconds since the epoch. A sum that
// is no date the host can hold (a master clock of eight octets may say
// anything) gives the host's time now, with a debug line.
nb::object event_date(nb::handle datetime, nb::handle offset, long long ms, nb::handle address,
                      nb::handle port) {
    nb::object date;
    vb::Caught e = vb::attempt([&] {
        // Added as Python integers, so a huge offset cannot overflow here; the division then gives
        // the seconds as a float, with the milliseconds as its fraction.
        nb::object seconds = vb::checked(PyNumber_TrueDivide(
            vb::add(offset, nb::int_(ms)).ptr(), VB_CONST(PyLong_FromLong(1000)).ptr()));
        date = vb::call_method(datetime, VB_STR("fromtimestamp"), seconds);
    });
    if (!e) return date;
    // These three are what fromtimestamp raises for a number outside the range of dates or of the
    // platform's time functions. Any other exception is passed on.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) &&
        !e.matches(PyExc_OSError))
        e.rethrow();
    // A date that cannot be formed must not cost the event itself, so the failure is only logged.
    log(front_end_logger(), VB_STR("debug"),
        "Turck-IP %s, port %s: the master's clock gives no date for an event (%s); the "
        "host's time is taken",
        address, port, e.value());
    return
 vb::call_method(datetime, VB_STR("now"));
}

VB_STATIC(TurckIpMasterDriver, _parseRawEvent, "data, port, address, eventCounters",
          (data, port, address, eventCounters),
R"(Decode a history entry data = (offset, valid, 7-octet record): ((code, type, mode, source, counter, time, None), instance, isMasterEvent, port); time a local datetime of (offset + time stamp) ms when valid, else a timedelta of the time stamp. eventCounters[port] counts the port's events.

A master clock so far off that (offset + time stamp) ms is no date the host can hold gives the host's time of the decoding instead: the event is delivered, stamped with the nearest sound reading (the history was read at most a moment before).)") {
    // The triple is built in _readEventFromHistory. Its offset comes from the read that found the
    // entry, so an entry that waited in the queue still gets the date that belongs to that read.
    nb::object offset = vb::item(data, 0);
    const bool valid = vb::truthy(vb::item(data, 1));
    nb::object record = vb::item(data, 2);
    ByteView view(record);
    Bytes b = view.bytes();
    // Guards the fixed indices up to b[6] below.
    if (b.size() < kEventDataSize)
        vb::fail(PyExc_ValueError, "event record of %zu octets (7 expected)", b.size());
    // The time stamp has its lowest octet first (E8 03 00 00 is 1000 ms), whereas the code two
    // lines down has its highest first: FF 22 is 0xFF22.
    const long long ms = static_cast<long long>(little_endian(b.first(4)));
    // One octet packs four values: instance in the lowest three bits, source in 0x08, type in
    // 0x30, mode in 0xC0. For 0xDC that is instance 4, source bit set, type 0x10, mode 0xC0; the
    // type and mode are passed on masked but not shifted.
    const unsigned q = b[4];
    const long code = (b[5] << 8) | b[6];
    nb::object dt = vb::import("datetime");
    nb::object time;
    // Without the valid flag the time stamp is not tied to the master's clock reading, so it is
    // given as a duration and the offset is not used.
    if (valid)
        time = event_date(vb::getattr(dt, VB_STR("datetime")), offset, ms, address, port);
    else
        time = vb::call(vb::getattr(dt, VB_STR("timedelta")), vb::kw<"milliseconds">(nb::int_(ms)));
    nb::object common = vb::global(VB_STR("CommonMasterDriver"));
    nb::object type = vb::call_method(common, VB_STR("_evTypeFromRaw"), nb::int_(q & 0x30));
    nb::object mode = vb::call_method(common, VB_STR("_evModeFromRaw"), nb::int_(q & 0xC0));
    nb::object source = vb::call_method(
        vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource")), VB_STR("fromSimple"),
        nb::int_(q & 0x08));
    // The first event of a port gets the number 1. Counting happens at each decoding, so an entry
    // must be decoded exactly once; a record that fails in the steps above is not counted.
    nb::object count = vb::call_method(eventCounters, VB_STR("get"), port, nb::int_(0));
    count = vb::add(count, nb::int_(1));
    vb::setitem(eventCounters, port, count);
    nb::object event = vb::tuple_of({nb::int_(code), type, mode, source, count, time, nb::none()});
    // The bit 0x08 that selected the source also serves as the isMasterEvent flag.
    return vb::tuple_of({event, nb::int_(q & 7), nb::bool_(q & 0x08), nb::borrow(port)});
}

// The base driver's processing of one entry (decoded, the Turck master-event
// rule applied, not buffered): the event tuple or None.
nb::object process(nb::handle self, nb::handle port, nb::handle entry) {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    // With store false the base driver returns the event instead of buffering it; waiting entries
    // are kept in _statusEvents, still undecoded.
    return vb::call_method(base, VB_STR("_processEvent"), port, entry, address_of(self),
                           vb::getattr(vb::global(VB_STR("TurckIpMasterDriver")),
                                       VB_STR("_parseRawEvent")),
                           vb::getattr(base, VB_STR("_processMasterEventsState")),
                           vb::kw<"store">(nb::handle(Py_False)));
}

// Readers tell "no event" by the None in second place, so the answer keeps the same three-part
// shape as a delivery.
nb::object no_event() { return vb::tuple_of({nb::none(), nb::none(), nb::bool_(false)}); }

nb::object delivered(nb::handle self, nb::handle port, nb::handle entry) {
    nb::object event = process(self, port, entry);
    // An entry the base driver turns into None is answered like an empty history. It has been
    // taken from its queue or marked in _lastEvent by then, so it does not come back.
    if (event.is_none()) return no_event();
    return vb::tuple_of({nb::borrow(port), event, nb::bool_(false)});
}

// Takes the oldest pending entry of port (the end of its list) and
// delivers it; the port leaves _statusEvents when nothing is left.
nb::object deliver_pending(nb::handle self, nb::handle pending, nb::handle port) {
    nb::object list = vb::getitem(pending, port);
    // New entries are inserted at the front, so the end holds the oldest. The entry leaves the
    // queue before it is decoded: if decoding raises, the next read goes on with the following
    // entry.
    nb::object entry = vb::call_method(list, VB_STR("pop"));
    if (vb::len(list) == 0) vb::delitem(pending, port);
    return delivered(self, port, entry);
}

bool has_pending(nb::handle pending, nb::handle port) {
    // A port without a key and a port with an empty list both count as having nothing.
    nb::handle list = vb::dict_get(pending, port);
    return list.is_valid() && vb::truthy(list);
}

VB_METHOD(TurckIpMasterDriver, _readEventFromHistory, "self, port, stat, store=False",
          (self, (common::PortSelection) port, (common::Stat) stat,
           (common::Flag<"store">) store),
R"(The next event of port (one, a list, or None for all): (port, event, False), or (None, None, False) when there is none.

While the event timer runs, the base driver's buffer first. Then pending entries: for None the oldest of the first port with any, else of the one port named. Otherwise the history is read and, port by port, the entries after the one reported last are new: the oldest is delivered, the others wait. With store every new entry waits (it is decoded once, when delivered) and the answer is (port, None, False) for the first port with new entries. stat is not used.)") {
    (void)stat;
    nb::object address = address_of(self);
    // While the timer runs, events may already be in the base driver's buffer, which goes first,
    // whatever store says. An empty buffer (None in second place) falls through to the history.
    if (vb::truthy(vb::getattr(self, VB_STR("_eventTimer")))) {
        nb::object got = vb::call_method(vb::getattr(self, VB_STR("baseDrv")),
                                         VB_STR("_readEventBuffer"), address, port);
        if (!vb::item(got, 1).is_none())
            return vb::tuple_of({vb::item(got, 0), vb::item(got, 1), nb::bool_(false)});
    }
    nb::object pending = vb::getattr(self, VB_STR("_statusEvents"));
    const bool keep = store.value;
    if (port.is_none() && !keep) {
        nb::object first;
        // Returning false ends the walk at the first port that has something. The key is kept and
        // used only after the loop, because deliver_pending may delete it and a dictionary must
        // not change size while it is walked.
        vb::for_each(pending, [&](nb::handle p) {
            if (!has_pending(pending, p)) return true;
            first = nb::borrow(p);
            return false;
        });
        if (first.is_valid()) return deliver_pending(self, pending, first);
    }
    nb::object ports = common::master_ports(self, port);
    // Applies to a selection of exactly one port; with several named ports the history is read
    // straight away.
    if (!keep && vb::len(ports) == 1 && has_pending(pending, vb::item(ports, 0)))
        return deliver_pending(self, pending, vb::item(ports, 0));

    nb::object hist = vb::call_method(self, VB_STR("_readEventHist"));
    nb::object offset = vb::item(hist, 0), byPort = vb::item(hist, 1);
    nb::object last = vb::getattr(self, VB_STR("_lastEvent"));
    nb::object result = no_event();
    // The walk stops at the first port with new entries. The ports after it keep their old
    // _lastEvent, so their entries are found again by a later read.
    vb::for_each(ports, [&](nb::handle p) {
        nb::handle entries = vb::dict_get(byPort, p);
        if (!entries.is_valid() || !vb::truthy(entries)) return true;
        const Py_ssize_t n = vb::len(entries);
        Py_ssize_t start = 0;
        nb::handle seen = vb::dict_get(last, p);
        if (seen.is_valid()) {
            // Looks for the entry reported last; what follows it is new. With A, B, C, D in the
            // ring and B reported, start is 2. If the entry is no longer there, because the ring
            // has overwritten it, or the port has none recorded, start stays 0 and the whole list
            // counts as new.
            for (Py_ssize_t k = 0; k < n; ++k)
                if (vb::equal(vb::item(entries, k), seen)) {
                    start = k + 1;
                    break;
                }
        }
        if (start >= n) return true;
        if (!has_pending(pending, p)) vb::setitem(pending, p, nb::list());
        nb::object queue = vb::getitem(pending, p);
        nb::object firstEntry;
        // Runs from old to new and inserts at the front, so that pop() at the end yields the
        // oldest. For new entries C, D, E and an empty queue, a plain read delivers C and leaves
        // [E, D]; with store all three wait as [E, D, C].
        for (Py_ssize_t k = start; k < n; ++k) {
            nb::object e = vb::item(entries, k);
            nb::object triple = vb::tuple_of({offset, vb::item(e, 0), vb::item(e, 1)});
            if (firstEntry.is_valid() || keep)
                vb::checked(PyList_Insert(queue.ptr(), 0, triple.ptr()));
            if (!firstEntry.is_valid()) firstEntry = triple;
        }
        // A single new entry without store leaves the list created above empty; it is removed so
        // that no key stays without entries.
        if (vb::len(queue) == 0) vb::delitem(pending, p);
        // Set to the newest entry, although older ones may still wait: from here on the queue
        // answers for them. It is done before the delivery, so an entry whose decoding raises is
        // not found as new again.
        vb::setitem(last, p, vb::item(entries, n - 1));
        result = keep ? vb::tuple_of({nb::borrow(p), nb::none(), nb::bool_(false)})
                      : delivered(self, p, firstEntry);
        return false;
    });
    return result;
}

VB_METHOD(TurckIpMasterDriver, readEvent, "self, port=None, stat=None, timeout=0, store=False",
          (self, (common::MasterPortOrNone) port, (common::Stat) stat,
           (vb::AsGiven<"not used">) timeout, (common::Flag<"store">) store),
R"(The next event of port (None: any): (port, event, False), or (None, None, False). timeout is not used; store: see _readEventFromHistory.)") {
    (void)timeout;
    return vb::call_method(self, VB_STR("_readEventFromHistory"), port, stat, store);
}

VB_METHOD(TurckIpMasterDriver, _getStatusEventAvailableDirect, "self, port=None",
          (self, (common::PortSelection) port),
R"(Whether events wait, asked of the master: a list for None (all ports) or a list of ports, else a boolean. A port not in OPERATE or PREOPERATE reports False without a read; another reports True when entries wait for it, else after reading its new history entries (they wait, undecoded, for the reads that deliver them).)") {
    nb::object ports;
    // Every selection becomes something to walk, and the last lines turn it back: a list for None
    // or a list, a single boolean otherwise.
    if (port.is_none())
        ports = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type)),
                         vb::getattr(self, VB_STR("numPorts")));
    else if (PyList_Check(port.ptr()))
        ports = nb::borrow(port);
    else
        ports = vb::list_of(vb::tuple_of({nb::borrow(port)}));
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    nb::object pending = vb::getattr(self, VB_STR("_statusEvents"));
    nb::list result;
    vb::for_each(ports, [&](nb::handle p) {
        bool has = false;
        // A port without a mode (None) is treated like an inactive one, which saves the read of
        // the master.
        nb::object mode = vb::getitem(modes, p);
        if (!mode.is_none() && vb::truthy(vb::call_method(mode, VB_STR("activated")))) {
            // The history is read only when nothing waits yet. The returned triple is ignored;
            // what matters is that store fills the queue, which the next line looks at.
            if (!has_pending(pending, p))
                vb::call_method(self, VB_STR("readEvent"), p, vb::kw<"store">(nb::handle(Py_True)));
            has = has_pending(pending, p);
        }
        result.append(nb::bool_(has));
    });
    if (port.is_none() || PyList_Check(port.ptr())) return result;
    return vb::item(result, 0);
}

VB_METHOD(TurckIpMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrNone) port),
R"(Whether events wait for port (None: a list for all ports). While the event timer runs: the base driver's buffer, and the entries waiting from the history; otherwise asked of the master (_getStatusEventAvailableDirect). A master that is not connected refuses (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    // The direct way goes through readEvent, which would ask the base driver's buffer first if the
    // timer ran, so it is taken only without a timer.
    if (!vb::truthy(vb::getattr(self, VB_STR("_eventTimer"))))
        return vb::call_method(self, VB_STR("_getStatusEventAvailableDirect"), port);
    nb::object buffered = vb::call_method(vb::getattr(self, VB_STR("baseDrv")),
                                          VB_STR("_getStatusEventAvailableFromBuffer"),
                                          address_of(self), port,
                                          vb::getattr(self, VB_STR("numPorts")));
    nb::object pending = vb::getattr(self, VB_STR("_statusEvents"));
    // Either place is enough: the buffer holds decoded events of the timer, the queue holds
    // entries a history read has left over.
    if (!port.is_none()) return nb::bool_(vb::truthy(buffered) || has_pending(pending, port));
    nb::list result;
    Py_ssize_t k = 0;
    // Relies on the buffer's answer listing the ports from 0 upwards, as k is the port asked for
    // in the queue. [False, True] with an entry waiting for port 0 becomes [True, True].
    vb::for_each(buffered, [&](nb::handle b) {
        result.append(nb::bool_(vb::truthy(b) || has_pending(pending, nb::int_(k))));
        ++k;
    });
    return result;
}

VB_METHOD(TurckIpMasterDriver, disableEventChecking, "self", (self),
R"(Nothing: event polling of Turck masters goes on while process data streams.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, enableEventChecking, "self", (self),
R"(Nothing: event polling of Turck masters goes on while process data streams.)") {
    (void)self;
    return nb::none();
}

// ---------------------------------------------------------------------------
// Diagnosis and statistics of a port.
// ---------------------------------------------------------------------------
// The object of port, at least `size` octets (CommException otherwise).
nb::object port_object(nb::handle self, const Object &o, nb::handle port, nb::handle stat,
                       std::size_t size, const char *what) {
    nb::object r = vb::call_method(self, VB_STR("_readGom"), object_bytes(o), stat, port);
    const Py_ssize_t n = vb::len(r);
    // Checked in this one place, so that callers can use fixed offsets: octet 68 of the
    // statistics, octet 1 of the diagnosis.
    if (static_cast<std::size_t>(n) < size)
        vb::raise("CommException",
                  vb::percent(nb::str("Turck-IP %s: %s of port %s: %s octets (%s expected)"),
                              vb::items(address_of(self), nb::str(what), port, nb::int_(n),
                                        nb::int_(size))));
    return r;
}

VB_METHOD(TurckIpMasterDriver, _readStatistics, "self, port, stat=None", (self, (vb::Port) port, (common::Stat) stat),
R"(The statistics object of port (0D 00 3C). CommException when shorter than 69 octets.)") {
    return port_object(self, kStatisticsObject, port, stat, kStatisticsSize, "statistics");
}

VB_METHOD(TurckIpMasterDriver, _readStatisticsStatusDataLink, "self, port, stat=None",
          (self, (vb::Port) port, (common::Stat) stat),
R"(The data-link state of port (octet 64 of its statistics): 0 idle, 1 establish, 2 startup, 3 preop, 4 operate.)") {
    ByteView view(vb::call_method(self, VB_STR("_readStatistics"), port, stat));
    return nb::int_(view.bytes()[kDataLinkOffset]);
}

VB_METHOD(TurckIpMasterDriver, _readStatisticsStatusPreop, "self, port, stat=None",
          (self, (vb::Port) port, (common::Stat) stat),
R"(Whether the data link of port is in PREOPERATE (state 3).)") {
    // Each call reads the whole statistics object from the master for this one octet, so polling
    // it costs a full transfer each time.
    return nb::bool_(vb::equal(
        vb::call_method(self, VB_STR("_readStatisticsStatusDataLink"), port, stat), nb::int_(3)));
}

VB_METHOD(TurckIpMasterDriver, _readDiag, "self, port, stat=None", (self, (vb::Port) port, (common::Stat) stat),
R"(The diagnosis object of port (13 00 3C). CommException when shorter than 2 octets.)") {
    return port_object(self, kDiagnosisObject, port, stat, kDiagnosisSize, "diagnosis");
}

VB_METHOD(TurckIpMasterDriver, _readDiagWrongDev, "self, port, stat=None", (self, (vb::Port) port, (common::Stat) stat),
R"(Whether the diagnosis of port reports a wrong device (octet 1, bit 0x40).)") {
    ByteView view(vb::call_method(self, VB_STR("_readDiag"), port, stat));
    // The same bit that getDiagnostics reports as "Wrong device".
    return nb::bool_(view.bytes()[1] & 0x40);
}

VB_METHOD(TurckIpMasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked for its port">) iodd),
R"(Whether the master reports a wrong device on the port of the device object iodd (iodd.port[1]).)") {
    return vb::call_method(self, VB_STR("_readDiagWrongDev"),
                           vb::item(vb::getattr(iodd, VB_STR("port")), 1));
}

} // namespace VB_UNIT
} // namespace
