// TmgMasterDriver: multi-port access to process data and digital I/O.
//
// A caller prepares a collection entry by entry (prepareMultiData) and then
// runs the whole collection: a read costs one all-ports input request
// (05 00 02 0A FF), a write one all-ports write (0x0B to port 255),
// whatever the collection holds. ISDU parameters cannot be collected.
//
// An entry is (function flags, prepared object, arguments...): the first
// argument is a port selection (a port, a list of ports, None for every
// port), or, with the DEVICE flag, the front end's device object, whose port
// is the second item of its `port` pair. The global collection, passed back
// and forth by the caller, is three sets of ports: those of process-data
// entries (0), a group no entry fills (1) and those of digital-I/O entries
// (2).
//
// A write takes the values in collection order: the process-data values one
// per port of the process-data entries, the digital outputs one per port of
// the digital-output entries (a single value, or a list shorter than the
// ports, serves the remaining ports with its last value). Each port gets the
// value that its place in the collection names; a port named twice gets the
// later value.
#include "shared/multidata_run.hpp"
#include "tmg/tmg_master.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

constexpr long kPdRead = 0x0A;

using shared::collapse;
using shared::device_port;
using shared::Entry;
using shared::func_flag;
using shared::has_flag;
using shared::is_list;
using shared::port_number;
using shared::ports_of;
using shared::split;
using shared::value_for;
using shared::values_list;

VB_STATIC(TmgMasterDriver, multiDataCapabilities, "", (),
R"(Multi-port reads of process data and digital inputs and writes of process data and digital outputs; no parameters.)") {
    return shared::multidata_capabilities();
}

VB_METHOD(TmgMasterDriver, prepareMultiData, "self, func, globalColl, *args",
          (self, (vb::Octet<"func">) func,
           (vb::AsGiven<"the caller's global collection, passed back and forth (None: made here)">) globalColl,
           (vb::AsGiven<"the entry's arguments: a port selection, or the front end's device object">) args),
R"(Prepare one entry of a collection: its ports join the global collection (process data: group 0, digital I/O: group 2), which is made on the first call (globalColl None). Returns ([], globalColl); nothing is sent.

DriverException "Function not supported for multi data by this master" for a function of neither process data nor digital I/O; the global collection is unchanged then.)") {
    return shared::prepare_multidata(self, func, globalColl, args, [](nb::handle) {});
}

// The three groups of ports of a global collection given to readAllPDin
// (a group: a set, list or other iterable of ports), each port checked as
// one of the master's before the request: TypeError "pdPorts <value> is
// not a global collection (three groups of ports)" for a value that is no
// sequence of three such groups, the port's own error ("pdPorts port ...")
// for a port that is no integer or that the master does not have.
std::vector<std::vector<long long>> collection_groups(nb::handle self, nb::handle pdPorts) {
    auto refuse = [&] {
        vb::fail(PyExc_TypeError, "pdPorts %R is not a global collection (three groups of ports)",
                 pdPorts.ptr());
    };
    auto iterable = [](PyObject *o) {
        return o != Py_None && !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyIndex_Check(o) &&
               !PyFloat_Check(o) && (Py_TYPE(o)->tp_iter || PySequence_Check(o));
    };
    if (!iterable(pdPorts.ptr()) || !PySequence_Check(pdPorts.ptr())) refuse();
    nb::object groups = vb::tuple_from(pdPorts);
    if (vb::len(groups) < 3) refuse();
    std::vector<std::vector<long long>> ports(3);
    for (int group = 0; group < 3; ++group) {
        nb::object members = vb::item(groups, group);
        if (!iterable(members.ptr())) refuse();
        vb::for_each(vb::tuple_from(members), [&](nb::handle p) {
            // each port converted once, then checked as the exact int it is
            nb::object n = common::port_number(p, "pdPorts port");
            (void)common::own_port(self, n, false, "pdPorts port");
            ports[static_cast<std::size_t>(group)].push_back(port_number(n));
        });
    }
    return ports;
}

VB_METHOD(TmgMasterDriver, readAllPDin, "self, stat, pdPorts",
          (self, (common::Stat) stat,
           (vb::AsGiven<"a global collection: its three groups are read once and each port checked">) pdPorts),
R"(Read every port's input in one request and sort it into the three groups of the global collection pdPorts: for each group a list indexed by port (slots up to the group's highest port, None where the group has no port): the input process data for group 0, for groups 1 and 2 whether the first octet of the port's input (group 2: of its DIO pin) is set (False for an empty one).

stat, when given, gets the duration of the request ("sendReceiveDuration"). TypeError for a pdPorts that is no sequence of three groups of integer ports; IndexError for a group member the master does not have; both before the request; ValueError for a port the answer does not hold.)") {
    const common::Gate gate(self);
    const std::vector<std::vector<long long>> groups = collection_groups(self, pdPorts);
    const double start = wall_clock();
    nb::object entries = vb::call_method(self, VB_STR("_readProcessData"), nb::none(), stat,
                                         nb::int_(kPdRead), nb::int_(0));
    if (!stat.is_none())
        vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));
    const Py_ssize_t count = vb::len(entries);
    nb::list result;
    for (int group = 0; group < 3; ++group) {
        const std::vector<long long> &ports = groups[static_cast<std::size_t>(group)];
        long long highest = -1;
        for (long long p : ports) {
            if (p < 0) vb::fail(PyExc_ValueError, "Port %lld not available", p);
            if (p > highest) highest = p;
        }
        nb::list slots;
        for (long long k = 0; k <= highest; ++k) slots.append(nb::none());
        for (long long p : ports) {
            const long long at = group == 2
                ? int_value(vb::call_method(self, VB_STR("_getDioPort"), nb::int_(p)))
                : p;
            if (at < 0 || at >= count) vb::fail(PyExc_ValueError, "Port %lld not available", p);
            nb::object entry = vb::item(entries, at);
            if (group == 0) {
                vb::setitem(slots, nb::int_(p), entry);
            } else {
                ByteView view(entry);
                vb::setitem(slots, nb::int_(p),
                            nb::bool_(view.size() > 0 && view.bytes()[0] != 0));
            }
        }
        result.append(slots);
    }
    return result;
}

// The slot of `port` in a group list of readAllPDin.
nb::object slot_of(nb::handle slots, nb::handle port) {
    const long long p = port_number(port);
    if (p < 0 || p >= vb::len(slots))
        vb::fail(PyExc_ValueError, "Port %lld is not in the global collection", p);
    return vb::item(slots, p);
}

VB_METHOD(TmgMasterDriver, readMultiData, "self, coll, globalColl",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"the global collection the collection was prepared with">) globalColl),
R"(Run a collection of reads with one all-ports request: {"processData": ..., "digitalInput": ...}, the results of the entries in collection order under their key (a key of one entry holds its result itself). Each entry's result is the list of its ports' data (process data: byte arrays; digital inputs: True or False); a device entry's process data are decoded by the device object unless RAW.

NotImplementedYet for an entry of another kind (after the request); TypeError for a coll that is no list of entries, before it.)") {
    const common::Gate gate(self);
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    nb::object groups = vb::call_method(self, VB_STR("readAllPDin"), stat, globalColl);
    nb::object pdIn = vb::item(groups, 0), dioIn = vb::item(groups, 2);
    nb::dict result;
    vb::for_each(coll, [&](nb::handle item) {
        Entry e = split(item);
        nb::list ports = ports_of(self, e, e.func);
        const bool pd = e.is(VB_STR("READ_PROCESS_DATA"));
        if (!pd && !e.is(VB_STR("READ_DIGITAL_INPUT"))) vb::raise("NotImplementedYet");
        nb::list data;
        for (nb::handle p : ports) data.append(slot_of(pd ? pdIn : dioIn, p));
        nb::object value = data;
        if (e.device && pd && !e.raw)
            value = vb::call_method(e.first(), VB_STR("_readProcessData"), vb::kw<"data">(data));
        vb::call_method(common::result_list(result, pd ? "processData" : "digitalInput"),
                        VB_STR("append"), value);
    });
    return collapse(result);
}

VB_METHOD(TmgMasterDriver, writeMultiData, "self, coll, globalColl, values, mode",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"accepted and not used: the collection names the ports">) globalColl,
           (common::Options<"values">) values,
           (vb::AsGiven<"accepted and has no effect: everything goes out in one frame">) mode),
R"(Run a collection of writes with one all-ports write: values "processData" (one value, or a list with one value per port of the process-data entries, in collection order) and "digitalOutput" (the same for the digital-output entries); a device entry's value is encoded by the device object unless RAW. Returns {"processData": 0, "digitalOutput": 0}, a list of zeros for a key of several entries.

mode is accepted and has no effect: everything goes out in one frame. NotImplementedYet for an entry of another kind, before anything is sent; TypeError for a coll that is no list of entries and ValueError for a port without a value, both before it too.)") {
    const common::Gate gate(self);
    (void)globalColl;
    (void)mode;
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    auto given = [&](const char *key) -> nb::object {
        if (values.is_none()) return nb::none();
        return vb::call_method(values, VB_STR("get"), nb::str(key));
    };
    nb::object pdOut = values_list(given("processData"));
    nb::object dOut = values_list(given("digitalOutput"));

    nb::dict pdValues, doValues;  // port -> value, in collection order
    Py_ssize_t pdIndex = 0, doIndex = 0;
    nb::dict result;
    vb::for_each(coll, [&](nb::handle item) {
        Entry e = split(item);
        if (e.is(VB_STR("WRITE_PROCESS_DATA"))) {
            nb::list ports = ports_of(self, e, e.func);
            nb::object iodd = e.device ? e.first() : nb::object();
            const bool encode = e.device && !e.raw;
            if (encode &&
                !vb::truthy(vb::call_method(iodd, VB_STR("getProcessDataSelection"))))
                vb::call_method(iodd, VB_STR("selectProcessData"));
            for (nb::handle p : ports) {
                nb::object value = value_for(pdOut, pdIndex++, p, "process data");
                if (encode) value = vb::call_method(iodd, VB_STR("_parseProcessDataOut"), value);
                vb::call_method(pdValues, VB_STR("pop"), p, nb::none());
                vb::setitem(pdValues, p, value);
            }
            vb::call_method(common::result_list(result, "processData"), VB_STR("append"),
                            nb::int_(0));
        } else if (e.is(VB_STR("WRITE_DIGITAL_OUTPUT"))) {
            nb::list ports = ports_of(self, e, e.func);
            for (nb::handle p : ports) {
                nb::object value = value_for(dOut, doIndex++, p, "digital output");
                vb::call_method(doValues, VB_STR("pop"), p, nb::none());
                vb::setitem(doValues, p, value);
            }
            vb::call_method(common::result_list(result, "digitalOutput"), VB_STR("append"),
                            nb::int_(0));
        } else {
            vb::raise("NotImplementedYet");
        }
    });
    vb::call_method(self, VB_STR("_writeProcessDataAll"), vb::list_of(pdValues),
                    vb::list_of(vb::call_method(pdValues, VB_STR("values"))),
                    vb::list_of(doValues),
                    vb::list_of(vb::call_method(doValues, VB_STR("values"))), stat);
    return collapse(result);
}

} // namespace VB_UNIT
} // namespace
