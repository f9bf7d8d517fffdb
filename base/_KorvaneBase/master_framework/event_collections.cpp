// IoddMasterDriver: the event collections, the in-memory history of the
// events the polling step reads.
//
// Per port, the newest events up to the port's collection size are kept,
// oldest first, as pairs (driver event tuple, DIO-pin marker):
//
// - _eventCollectionSizes: one integer for every port, or a list of sizes
//   indexed by port (it becomes one as soon as one port is given a size of
//   its own; a size for all ports makes it one integer again). 0 or less:
//   the port collects nothing.
// - _eventCollections: None until the first event is collected, then one
//   slot per port: None until the port collects, else its list of entries.
// - eventCollectionOrder: one port number per kept entry, in arrival order;
//   the k-th element equal to p stands for the k-th entry of p.
// - eventCollectionFifo: None until the first event is collected, then the
//   read position of each port: how many of its entries popEventFifo has
//   handed out, which is the index of its next unread entry.
//
// Every operation keeps these three rules, under the master's lock: each
// port has as many elements in the order as it has entries; a port never
// holds more entries than its size after an insertion or a size change;
// a read position lies between 0 and the port's number of entries.
//
// A port is a list position: it must be an integer from 0 up to the number
// of slots. A negative port is refused (IndexError; for a polled event the
// "Event out of range" error) rather than counted from the end, which
// would file or read the event under another port.
#include "master_framework/events.hpp"

#include <climits>
#include <vector>

namespace {
namespace VB_UNIT {

using korvanebase::events::sizes_arg;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");


nb::handle none3() { return VB_CONST(Py_BuildValue("(OOO)", Py_None, Py_None, Py_None)); }

// Sizes held per port: a list, or a tuple given as the constructor option.
bool per_port(nb::handle sizes) { return PyList_Check(sizes.ptr()) || PyTuple_Check(sizes.ptr()); }

Py_ssize_t ssize_of(nb::handle n) {
    nb::object i = vb::checked(PyNumber_Index(n.ptr()));
    Py_ssize_t v = PyLong_AsSsize_t(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

Py_ssize_t num_ports(nb::handle self) {
    Py_ssize_t n = ssize_of(vb::getattr(self, VB_STR("numPorts")));
    return n < 0 ? 0 : n;
}

// The port as a list position, or -1 for a negative one (and one too large
// to be a position). A value that is no integer raises the TypeError of a
// list index.
Py_ssize_t position_of(nb::handle port) {
    nb::object i = vb::checked(PyNumber_Index(port.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < 0 || v > PY_SSIZE_T_MAX) return -1;
    return static_cast<Py_ssize_t>(v);
}

// None, or one of the master's ports, checked where it enters (before the
// master's lock).
using CollectionPort = common::MasterPortAs<"event collection port", common::PortRange::ports, true>;

[[noreturn]] void out_of_range(nb::handle port) {
    vb::fail(PyExc_IndexError, "event collection port %R out of range", port.ptr());
}

// The position of a collection port as its converter found it: -1 for
// None; a negative port (one a master that does not know its ports yet lets
// through) is refused.
Py_ssize_t collection_position(const CollectionPort &port) {
    if (port.is_none()) return -1;
    if (port.at < 0) out_of_range(port);
    return port.at;
}

// The position of a port given to an operation: refused when negative, and
// when `limit` is not negative, also from `limit` on.
Py_ssize_t checked_position(nb::handle port, Py_ssize_t limit) {
    Py_ssize_t p = position_of(port);
    if (p < 0 || (limit >= 0 && p >= limit)) out_of_range(port);
    return p;
}

// A collection size as a number of entries: int() of it, 0 for a negative
// size, the largest count for a huge one.
Py_ssize_t count_of(nb::handle size) {
    nb::object i = vb::checked(PyNumber_Long(size.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    return overflow < 0 || v < 0 ? 0 : static_cast<Py_ssize_t>(v);
}

// A list of n copies of value.
nb::list repeated(nb::handle value, Py_ssize_t n) {
    nb::list result = nb::steal<nb::list>(vb::checked(PyList_New(n)).release());
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(result.ptr(), k, nb::borrow(value).release().ptr());
    return result;
}

bool is_port(nb::handle element, Py_ssize_t p) {
    long long v;
    if (vb::int64_of(element.ptr(), v)) return v == p;
    return vb::equal(element, nb::int_(p));
}

// The length of a container of the collections, and its element i (from
// 0): a list the master made, read in place; anything else a caller stored
// there through the sequence protocol.
Py_ssize_t size_of_container(nb::handle c) {
    if (PyList_CheckExact(c.ptr())) [[likely]] return PyList_GET_SIZE(c.ptr());
    return vb::len(c);
}

nb::object container_item(nb::handle c, Py_ssize_t i) {
    PyObject *l = c.ptr();
    if (PyList_CheckExact(l) && i < PyList_GET_SIZE(l)) [[likely]]
        return nb::borrow(PyList_GET_ITEM(l, i));
    return vb::item(c, i);
}

// The three containers of the collections, as they stand. The order is
// read where an operation walks or changes it (reading one port's entries
// needs only the slots and the read positions).
struct Store {
    nb::handle self;
    nb::object slots, fifo;

    explicit Store(nb::handle master)
        : self(master), slots(vb::getattr(master, VB_STR("_eventCollections"))),
          fifo(vb::getattr(master, VB_STR("eventCollectionFifo"))) {}

    nb::object order() const { return vb::getattr(self, VB_STR("eventCollectionOrder")); }

    bool collecting() const { return vb::truthy(slots); }
    Py_ssize_t nslots() const { return collecting() ? size_of_container(slots) : 0; }

    // The entries of port p, or an invalid handle when it has none yet.
    nb::object slot(Py_ssize_t p) const {
        nb::object s = container_item(slots, p);
        return s.is_none() ? nb::object() : s;
    }

    Py_ssize_t read_position(Py_ssize_t p) const {
        if (!vb::truthy(fifo) || p >= size_of_container(fifo)) return 0;
        nb::object pos = container_item(fifo, p);
        long long v;
        if (PyLong_CheckExact(pos.ptr()) && vb::int64_of(pos.ptr(), v)) [[likely]]
            return static_cast<Py_ssize_t>(v);
        return ssize_of(pos);
    }

    // The read positions cover every slot (a master that added ports
    // afterwards gave its new ports slots only).
    void cover_slots() const {
        for (Py_ssize_t k = vb::len(fifo), n = nslots(); k < n; ++k)
            vb::call_method(fifo, VB_STR("append"), nb::int_(0));
    }

    void set_read_position(Py_ssize_t p, Py_ssize_t value) const {
        cover_slots();
        vb::setitem(fifo, nb::int_(p), nb::int_(value));
    }

    // Removes the n oldest elements of port p from the order.
    void drop_from_order(Py_ssize_t p, Py_ssize_t n) const {
        nb::object order = this->order();
        nb::list kept;
        vb::for_each(order, [&](nb::handle element) {
            if (n > 0 && is_port(element, p))
                --n;
            else
                kept.append(element);
        });
        vb::call_method(order, VB_STR("clear"));
        vb::call_method(order, VB_STR("extend"), kept);
    }

    // Keeps at most `size` entries of port p, its newest: the dropped ones
    // leave the order, and the read position moves back by their number
    // (not below 0: entries dropped unread are lost to the FIFO reader).
    void trim(Py_ssize_t p, Py_ssize_t size) const {
        nb::object entries = slot(p);
        if (!entries.is_valid()) return;
        Py_ssize_t n = vb::len(entries) - size;
        if (n <= 0) return;
        vb::checked(PySequence_DelSlice(entries.ptr(), 0, n));
        drop_from_order(p, n);
        if (vb::truthy(fifo) && p < vb::len(fifo)) {
            Py_ssize_t pos = read_position(p) - n;
            vb::setitem(fifo, nb::int_(p), nb::int_(pos < 0 ? 0 : pos));
        }
    }

    // Calls f(port, k, entry) for each element of the order, oldest first:
    // entry is the k-th entry of the port. f returning false stops the walk.
    // Elements that stand for no entry (ports a master removed) are skipped.
    template <typename F>
    void walk(F &&f) const {
        Py_ssize_t n = nslots();
        std::vector<Py_ssize_t> taken(static_cast<size_t>(n), 0);
        std::vector<nb::object> lists(static_cast<size_t>(n));
        vb::for_each(order(), [&](nb::handle element) {
            Py_ssize_t p = position_of(element);
            if (p < 0 || p >= n) return true;
            nb::object &entries = lists[static_cast<size_t>(p)];
            if (!entries.is_valid()) {
                entries = slot(p);
                if (!entries.is_valid()) entries = nb::list();
            }
            Py_ssize_t k = taken[static_cast<size_t>(p)]++;
            if (k >= vb::len(entries)) return true;
            return f(p, k, vb::item(entries, k));
        });
    }
};

nb::object triple(Py_ssize_t p, nb::handle entry) {
    return vb::tuple_of({nb::int_(p), vb::item(entry, 0), vb::item(entry, 1)});
}

// (p, None, None), the answer for a port without an unread event: made once
// for each of the first ports (a master has a few, and a reader polls them
// again and again), made anew beyond.
constexpr Py_ssize_t kKeptAnswers = 64;

nb::object make_no_event_answers() {
    nb::object answers = vb::checked(PyTuple_New(kKeptAnswers));
    for (Py_ssize_t p = 0; p < kKeptAnswers; ++p)
        PyTuple_SET_ITEM(answers.ptr(), p,
                         vb::tuple_of({nb::int_(p), nb::none(), nb::none()}).release().ptr());
    return answers;
}

nb::object no_event(Py_ssize_t p) {
    if (p < kKeptAnswers)
        return nb::borrow(PyTuple_GET_ITEM(VB_ONCE(make_no_event_answers()).ptr(), p));
    return vb::tuple_of({nb::int_(p), nb::none(), nb::none()});
}

nb::object size_of(nb::handle self, nb::handle port) {
    nb::object sizes = vb::getattr(self, VB_STR("_eventCollectionSizes"));
    if (port.is_none() || !per_port(sizes)) return sizes;
    return vb::item(sizes, checked_position(port, vb::len(sizes)));
}

// ---------------------------------------------------------------------------
// Sizes.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, getEventCollectionSize, "self, port=None",
          (self, (CollectionPort) port),
R"(The collection size of port: one integer for every port, or the port's own size; without a port, the sizes as stored (a copy of the per-port list).

IndexError for a port the master does not have, one the per-port list does not cover or a negative one, TypeError for a port that is no integer.)") {
    nb::object size;
    common::with_own_lock(self, [&] {
        size = vb::call_method(self, VB_STR("_getEventCollectionSize"), port);
        if (PyList_Check(size.ptr())) size = vb::list_of(size);
    });
    return size;
}

VB_METHOD(IoddMasterDriver, _getEventCollectionSize, "self, port=None", (self, port),
R"(The collection size of port as getEventCollectionSize gives it (without a port, the stored sizes themselves). The caller holds the master's lock.)") {
    return size_of(self, port);
}

VB_METHOD(IoddMasterDriver, setEventCollectionSize, "self, port, size",
          (self, (common::PortOrNoneAs<"event collection port">) port,
           (korvanebase::events::CollectionSizes) size),
R"(Set the collection size of port, or of every port (port None; size may then be a sequence of per-port sizes); then start or stop the event timer as the sizes require.

A size is a whole number of events, or the text of an integer. A port that holds more entries than its new size keeps its newest ones. IndexError for a port beyond the master's ports or a negative one, TypeError for a port that is no integer or a size given as None or, with a port, a list; ValueError for a size given as text that is no integer, a negative, fractional or not finite size, and for a sequence of per-port sizes whose length is not the master's number of ports; nothing changes on an error. Port and size are converted before the master's lock is taken.

The sizes are kept whether the master is connected or not, as the event call-backs are: those of a master connected once serve its next connect. A master that knows no port yet (never connected) has no port for a size to go to: once port and size are converted it refuses as its other operations refuse, MasterNotConnectedException "Master not connected" (DriverException "No driver registered for <driver>." for a connected master of a closed base driver); nothing changes.)") {
    // A list of per-port sizes is for every port at once.
    if (!port.is_none() && PyList_CheckExact(size.ptr()))
        vb::fail(PyExc_TypeError, "event collection size %R is not a number", size.ptr());
    if (!vb::truthy(vb::getattr(self, VB_STR("numPorts")))) const common::Gate gate(self);
    common::with_own_lock(self, [&] {
        vb::call_method(self, VB_STR("_setEventCollectionSize"), port, size);
        vb::call_method(self, VB_STR("_setupEventTimer"));
    });
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _setEventCollectionSize, "self, port, size", (self, port, size),
R"(Set collection sizes as setEventCollectionSize does, without the timer set-up. The caller holds the master's lock.)") {
    nb::object sizes = vb::getattr(self, VB_STR("_eventCollectionSizes"));
    // Every check comes before the first change.
    Py_ssize_t p = -1;
    if (!port.is_none())
        p = checked_position(port, per_port(sizes) ? vb::len(sizes) : num_ports(self));
    nb::object previous = vb::call_method(self, VB_STR("_getEventCollectionSize"), port);
    nb::object value = sizes_arg(port, size);
    const bool listed = port.is_none() && PyList_CheckExact(value.ptr());
    // A list of per-port sizes names every port of a master that knows its
    // ports: a shorter one would leave the others without a size, a longer
    // one sizes ports the master does not have.
    const Py_ssize_t ports = num_ports(self);
    if (listed && ports > 0 && vb::len(value) != ports)
        vb::fail(PyExc_ValueError, "event collection sizes %R: %zd sizes for %zd ports",
                 size.ptr(), vb::len(value), ports);

    if (port.is_none()) {
        vb::setattr(self, VB_STR("_eventCollectionSizes"), value);
    } else if (!vb::equal(value, previous)) {
        nb::list table = PyList_Check(sizes.ptr()) ? nb::borrow<nb::list>(sizes)
                         : per_port(sizes)         ? vb::list_of(sizes)
                                                   : repeated(previous, num_ports(self));
        vb::setitem(table, nb::int_(p), value);
        vb::setattr(self, VB_STR("_eventCollectionSizes"), table);
    }

    Store store(self);
    if (!store.collecting()) return nb::none();
    Py_ssize_t n = store.nslots();
    if (!port.is_none()) {
        if (p < n) store.trim(p, count_of(value));
    } else if (listed) {
        Py_ssize_t covered = vb::len(value);
        for (Py_ssize_t q = 0; q < n && q < covered; ++q)
            store.trim(q, count_of(vb::item(value, q)));
    } else {
        Py_ssize_t count = count_of(value);
        for (Py_ssize_t q = 0; q < n; ++q) store.trim(q, count);
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Reading and clearing.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, popEventFifo, "self, port=None",
          (self, (CollectionPort) port),
R"(The next unread collected event as (port, drvev, dioEvent): of port, or without a port the oldest unread event of all ports. The event stays in its collection; each is handed out once.

With no unread event: (port, None, None), or (None, None, None) without a port and before anything was collected. IndexError for a port the master does not have, one beyond the collections or a negative one, TypeError for a port that is no integer.)") {
    nb::object result = nb::borrow(none3());
    common::with_own_lock(self, [&] {
        Store store(self);
        Py_ssize_t p = collection_position(port);
        if (!vb::truthy(store.fifo)) return;
        if (p >= 0) {
            if (p >= store.nslots()) out_of_range(port);
            Py_ssize_t pos = store.read_position(p);
            nb::object entries = store.slot(p);
            if (entries.is_valid() && pos < vb::len(entries)) {
                result = triple(p, vb::item(entries, pos));
                store.set_read_position(p, pos + 1);
            } else {
                result = no_event(p);
            }
            return;
        }
        // The first element of the order whose entry is unread is the
        // oldest unread event: a port's entries are read oldest first.
        store.walk([&](Py_ssize_t q, Py_ssize_t k, nb::handle entry) {
            if (k < store.read_position(q)) return true;
            result = triple(q, entry);
            store.set_read_position(q, k + 1);
            return false;
        });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, getEventCollection, "self, port=None",
          (self, (CollectionPort) port),
R"(The collected events: of port, the pairs (drvev, dioEvent) oldest first; without a port, the triples (port, drvev, dioEvent) of all ports in arrival order. A new list; an empty one before anything was collected.

IndexError for a port the master does not have, one beyond the collections or a negative one, TypeError for a port that is no integer.)") {
    nb::list result;
    common::with_own_lock(self, [&] {
        Store store(self);
        Py_ssize_t p = collection_position(port);
        if (!store.collecting()) return;
        if (p >= 0) {
            if (p >= store.nslots()) out_of_range(port);
            nb::object entries = store.slot(p);
            if (entries.is_valid()) result = vb::list_of(entries);
            return;
        }
        store.walk([&](Py_ssize_t q, Py_ssize_t, nb::handle entry) {
            result.append(triple(q, entry));
            return true;
        });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, clearEventCollection, "self, port=None",
          (self, (CollectionPort) port),
R"(Empty the collection of port (its read position goes back to 0), or without a port every collection, back to the state before the first event. The sizes stay.

IndexError for a port the master does not have, one beyond the collections or a negative one, TypeError for a port that is no integer.)") {
    common::with_own_lock(self, [&] {
        Store store(self);
        Py_ssize_t p = collection_position(port);
        if (p >= store.nslots() && store.collecting()) out_of_range(port);
        if (vb::truthy(store.fifo)) {
            if (p < 0)
                vb::setattr(self, VB_STR("eventCollectionFifo"), nb::none());
            else if (p < vb::len(store.fifo))
                vb::setitem(store.fifo, nb::int_(p), nb::int_(0));
        }
        if (!store.collecting()) return;
        if (p < 0) {
            vb::setattr(self, VB_STR("_eventCollections"), nb::none());
            vb::call_method(store.order(), VB_STR("clear"));
            return;
        }
        nb::object entries = store.slot(p);
        if (!entries.is_valid()) return;
        Py_ssize_t n = vb::len(entries);
        if (n == 0) return;
        vb::checked(PySequence_DelSlice(entries.ptr(), 0, n));
        store.drop_from_order(p, n);
    });
    return nb::none();
}

} // namespace VB_UNIT
} // namespace

// ---------------------------------------------------------------------------
// The collection step of the event polling.
// ---------------------------------------------------------------------------
void korvanebase::events::collect_event(nb::handle self, nb::handle port, nb::handle drvev,
                                        nb::handle dioEvent, nb::handle record) {
    using namespace VB_UNIT; // this file's helpers
    Py_ssize_t size = count_of(vb::call_method(self, VB_STR("_getEventCollectionSize"), port));
    if (size <= 0) return;
    if (!vb::truthy(vb::getattr(self, VB_STR("_eventCollections"))))
        vb::setattr(self, VB_STR("_eventCollections"), repeated(Py_None, num_ports(self)));
    if (!vb::truthy(vb::getattr(self, VB_STR("eventCollectionFifo"))))
        vb::setattr(self, VB_STR("eventCollectionFifo"),
                    repeated(VB_CONST(PyLong_FromLong(0)), num_ports(self)));
    Store store(self);

    Py_ssize_t p = -1;
    if (vb::Caught e = vb::attempt([&] {
        p = position_of(port);
    })) {
        if (!e.matches(PyExc_TypeError)) e.rethrow();
    }
    if (p < 0 || p >= store.nslots())
        vb::raise("DriverException",
                  vb::percent(nb::str("Event out of range: %s, port %s, event %s"),
                              vb::items(vb::getattr(self, VB_STR("address")), port, record)));

    store.cover_slots();
    nb::object entries = store.slot(p);
    if (!entries.is_valid()) {
        entries = nb::list();
        vb::setitem(store.slots, nb::int_(p), entries);
    }
    vb::call_method(entries, VB_STR("append"), vb::tuple_of({drvev, dioEvent}));
    vb::call_method(store.order(), VB_STR("append"), nb::int_(p));
    store.trim(p, size);
}
