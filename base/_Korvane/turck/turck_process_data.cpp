// TurckIpMasterDriver: process data, digital I/O, multi-port data and the
// streaming and data-storage answers. The inputs of all ports are one
// object (37 10 44), their outputs another (38 10 44; see
// engine/process_data.hpp); a port's process data alone is the object
// 07 00 3C (inputs) or 08 00 3C (outputs as written) at that port.
//
// Every output write merges into the master's output image, _outputCache
// (read from the master the first time), and writes the whole object; the
// read-merge-write holds _commThreadLock, so that two threads writing
// outputs of different ports lose neither write.
#include "shared/multidata_run.hpp"
#include "shared/software_stream.hpp"
#include "turck/engine/process_data.hpp"
#include "turck/turck_master.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_EXTEND(TurckIpMasterDriver, "TurckIpMasterDriver");

// The same three octets that _readAllPdData builds for idx 0x38, so writeAllPDout writes the
// object from which the output image was read.
constexpr Object kOutputsObject{0x38, 0x10, 0x44};
// idx is compared with these to choose behaviour: 0x37 selects the input layout in readAllPDin,
// 0x38 makes _readAllPdData keep the payload as the output image, and 0x07 lets readProcessData
// combine several ports into one read.
constexpr std::uint8_t kInputsIdx = 0x37, kOutputsIdx = 0x38, kPdInIdx = 0x07;

// Callers pass idx as a bytes-like object, not as a number: the default b'7' of readAllPDin is the
// one octet 0x37, the character code of 7.
std::uint8_t idx_octet(nb::handle idx) {
    ByteView view(idx);
    // An empty idx has no first octet to return, and a longer one would be cut to its first octet
    // unnoticed; both are a ValueError instead.
    if (view.size() != 1)
        vb::fail(PyExc_ValueError, "object octet of %zu octets (1 expected)", view.size());
    return view.bytes()[0];
}

// self._parsePorts(ports, data), each port checked to be one of the
// master's (common::checked_ports). A list of port numbers none of which is
// negative is what the framework's own parse answers a copy of: then the
// copy is made here.
nb::object parse_ports(nb::handle self, const vb::Converted &ports, nb::handle data = nb::none()) {
    // The check is for an exact list because the loop uses the unchecked list macros, and a
    // subclass could present other items through its own methods.
    if (PyList_CheckExact(ports.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(ports.ptr());
        bool plain = true;
        for (Py_ssize_t k = 0; k < n && plain; ++k) {
            PyObject *p = PyList_GET_ITEM(ports.ptr(), k);
            int overflow = 0;
            // The conversion answers -1 both for the number -1 and for one out of range; the sign
            // of overflow tells them apart. A huge positive number therefore still counts as not
            // negative and is left for checked_ports to judge, while -1 or a huge negative number
            // goes to _parsePorts.
            plain = PyLong_CheckExact(p) && (PyLong_AsLongLongAndOverflow(p, &overflow) >= 0 ||
                                             overflow > 0);
        }
        // _parsePorts is looked up on the instance, so an override in a Python subclass is found
        // here. The next test then allows the shortcut only when the method found is the
        // framework's own; an override is called with ports and data.
        nb::object parse = vb::getattr(self, VB_STR("_parsePorts"));
        if (plain && framework_own(self, parse, VB_STR("_parsePorts")))
            return common::checked_ports(self, vb::checked(PyList_GetSlice(ports.ptr(), 0, n)));
        return common::checked_ports(self, vb::call(parse, ports, data));
    }
    return common::master_ports(self, ports, data);
}

// pdPorts of readAllPDin: None, or a collection (a list, tuple, set or
// other iterable) of numbers that the ports are tested against; a number
// that no port equals selects none. Taken once as a new list of exact ints
// and floats. TypeError "pdPorts <value> is not a collection of port
// numbers" for a text, a number or a collection holding anything else
// (whose comparison or hash would fail, or run the caller's code, in the
// middle of the read).
nb::object port_numbers(nb::handle pdPorts) {
    // None stays None and is not turned into an empty list; readAllPDin treats it as process data
    // wanted for no port.
    if (pdPorts.is_none()) return nb::none();
    PyObject *o = pdPorts.ptr();
    auto refuse = [&] {
        vb::fail(PyExc_TypeError, "pdPorts %R is not a collection of port numbers", o);
    };
    // Texts and byte strings are iterable, so they need a refusal of their own: iterating b'12'
    // would give the numbers 49 and 50 as ports. The last condition lets through objects that have
    // either an iterator or the sequence protocol.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyNumber_Check(o) ||
        (!Py_TYPE(o)->tp_iter && !PySequence_Check(o)))
        refuse();
    nb::list numbers;
    // The items are first gathered in a tuple, so the collection is iterated once and a generator
    // works as well as a list.
    vb::for_each(vb::tuple_from(pdPorts), [&](nb::handle p) {
        // A bool is an int to this test, so True selects port 1. A float is kept as a float: 2.0
        // equals port 2 and selects it, 2.5 equals no port.
        if (PyLong_Check(p.ptr()))
            numbers.append(vb::checked(PyNumber_Index(p.ptr())));
        else if (PyFloat_Check(p.ptr()))
            numbers.append(vb::checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(p.ptr()))));
        else
            refuse();
    });
    return numbers;
}

struct PortNumbers : vb::Converted {
    // The check runs while the argument is converted, so a bad pdPorts is refused before the body
    // of readAllPDin starts.
    PortNumbers(nb::handle h) : vb::Converted(port_numbers(h)) {}
    static nb::object describe() {
        return vb::text("port numbers: pdPorts, None or a collection of port numbers");
    }
};

using ObjectOctet = common::OctetsAs<"idx">;

// The output levels of writeDigitalOutput and writeSioOutput: one level for
// every port, or a list or tuple of them, one a port; each an integer 0 to
// 255 (the level is set when it is not 0), asked once. An exact int, or a
// new list or tuple (the kind given) of exact ints. TypeError "value
// <level> is not an integer" for one that is no integer, the octet's
// overflow error beyond 0 to 255; nothing is read or sent then.
nb::object output_levels(nb::handle value) {
    // Conversion through vb::Octet gives the range and type errors their argument name, value, for
    // a bare level and for an item of a list alike.
    auto level = [](nb::handle v) { return vb::Octet<"value">(v).held; };
    // Anything that is neither list nor tuple, subclasses of both included, is taken as one level;
    // another iterable, such as a set, is not unpacked.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return level(value);
    nb::list out;
    // The loop runs over a tuple made beforehand, so code run by an item's conversion cannot
    // change the sequence being walked.
    vb::for_each(vb::tuple_from(value), [&](nb::handle v) { out.append(level(v)); });
    return PyList_Check(value.ptr()) ? nb::object(out) : nb::object(vb::tuple_from(out));
}

struct OutputLevels : vb::Converted {
    // Both level writers take their value argument through this type, so writeAllPDout receives
    // levels that are already exact ints and asks the caller's objects nothing more.
    OutputLevels(nb::handle h) : vb::Converted(output_levels(h)) {}
    static nb::object describe() {
        return vb::text("levels: value, an output level 0 to 255 for every port or a list or "
                        "tuple of them, one a port");
    }
};

// Tells whether the caller asked for one port by number and so gets a bare value, not a list.
// Callers pass the ports argument as they received it, since the parsed list no longer shows
// whether it came from a number or a list of one.
bool single_port(nb::handle entries, nb::handle ports) {
    return vb::truthy(vb::call_method(vb::global(VB_STR("IoddMasterDriver")),
                                      VB_STR("isSinglePortRet"), entries, ports));
}

// stat: a converted statistics argument (the record or None).
void add_duration(nb::handle stat, double start) {
    // start must come from wall_clock, as the difference is taken against the same clock. Without
    // a statistics record nothing is computed.
    if (!stat.is_none())
        vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));
}

// Flags of the ports 0 to n - 1 that `items` (a list or tuple) names, when
// every item is an int (others than those ports are left out, as a set of
// them would leave them out); none for any other selection.
std::optional<std::vector<char>> port_flags(nb::handle items, long long n) {
    // The items are read straight from the list's or tuple's storage, which is sound because the
    // loop runs no Python code that could resize it. For n = 8, the items 2, 9, -1 and 2 set the
    // flag of port 2 alone.
    PyObject *o = items.ptr();
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return std::nullopt;
    // A negative port count is raised to 0 first; cast to size_t as it is, it would ask for an
    // enormous vector.
    std::vector<char> flags(static_cast<std::size_t>(std::max(0LL, n)), 0);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    PyObject **item = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t k = 0; k < size; ++k) {
        // The test is exact, so one float or bool among the items gives up the flags for the whole
        // selection, and readAllPDin falls back to a set, where 2.0 and True compare equal to
        // ports 2 and 1.
        if (!PyLong_CheckExact(item[k])) return std::nullopt;
        int overflow = 0;
        const long long p = PyLong_AsLongLongAndOverflow(item[k], &overflow);
        if (!overflow && p >= 0 && p < n) flags[static_cast<std::size_t>(p)] = 1;
    }
    return flags;
}

nb::object bytearray_from(Bytes b) { return bytearray_of(ByteSpan(b.data(), b.size())); }

// ---------------------------------------------------------------------------
// Inputs.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, _readAllPdData, "self, idx", (self, (ObjectOctet) idx),
R"(Read the all-ports object whose address is the one octet idx followed by 10 44 (0x37: the inputs, 0x38: the outputs): its payload. The outputs are kept as the output image, _outputCache.)") {
    // Both input and output reads of the all-ports objects pass through here, which keeps the
    // output image current: reading the output levels refreshes it as a side effect, and
    // writeAllPDout calls this when it has no image yet.
    const std::uint8_t i = idx_octet(idx);
    const Object gom{i, 0x10, 0x44};
    nb::object data = vb::call_method(self, VB_STR("_readGom"), object_bytes(gom));
    // The image is replaced after the read has returned, so a read that raises leaves the earlier
    // image in place. Other objects must not be stored here, as the next output write would merge
    // into them.
    if (i == kOutputsIdx) vb::setattr(self, VB_STR("_outputCache"), data);
    return data;
}

// One exchange fetches the payload; then the master's ports are walked in ascending order and
// three parallel lists are filled, one entry for each selected port. The other input and
// output-level readers in this unit call this method and pick the item of the tuple they need.
VB_METHOD(TurckIpMasterDriver, readAllPDin, "self, ports, stat, pdPorts=None, idx=b'7'",
          (self, (common::PortSelection) ports, (common::Stat) stat, (PortNumbers) pdPorts,
           (ObjectOctet) idx),
R"(Read an all-ports object once (idx 0x37 the inputs, 0x38 the outputs): (process data, pin-4 levels, pin-2 levels) of the ports (None: all) in ascending order, single values for a single port number; a port the master does not have is refused (IndexError) before anything is read, and so is a pdPorts that is no collection of numbers (TypeError). Process data only for the ports of pdPorts (a port's first pdInLen octets, page 1 read when its length is unknown; the whole field without one), empty byte arrays for the others; levels 0 or 1.)") {
    // The gate lives until the method returns. Methods here call one another through self,
    // readSioInput calling this one for example, and both make a gate, so gates must be able to
    // nest on one thread.
    const common::Gate gate(self);
    const std::uint8_t i = idx_octet(idx);
    // The ports are checked before the object is read.
    nb::object parsed = parse_ports(self, ports);
    // The clock is read only when there is a record to add to. The time covers the exchange of the
    // object itself, not the parsing of ports before it or any page 1 read after it.
    const bool timed = !stat.is_none();
    const double start = timed ? wall_clock() : 0.0;
    nb::object data = vb::call_method(self, VB_STR("_readAllPdData"), idx);
    if (timed) add_duration(stat, start);
    const Py_ssize_t n = vb::len(parsed);
    const long long ports_n = int_value(vb::getattr(self, VB_STR("numPorts")));
    // Two selections are kept apart: requested decides which ports get an entry, wanted decides
    // which of those entries carry process data. With pdPorts None, wanted is all zeros, so no
    // length is looked up and no page 1 is read.
    const std::optional<std::vector<char>> requested = port_flags(parsed, ports_n);
    const std::optional<std::vector<char>> wanted =
        pdPorts.is_none() ? std::optional<std::vector<char>>(std::vector<char>(
                                static_cast<std::size_t>(std::max(0LL, ports_n)), 0))
                          : port_flags(pdPorts, ports_n);
    // Other selections than lists of ints: the ports found as a set finds them.
    nb::object requested_set, wanted_set;
    // A set is made only for a selection that port_flags could not express; the loop below then
    // asks the set in place of the flags.
    if (!requested) requested_set = vb::checked(PySet_New(parsed.ptr()));
    if (!wanted) wanted_set = vb::checked(PySet_New(pdPorts.ptr()));
    // PyList_New leaves the n slots empty, so the three lists may not be returned until each slot
    // is filled. The main loop fills the entries of ports found and the loop after it fills the
    // remainder.
    nb::object pd = vb::checked(PyList_New(n)), pin4 = vb::checked(PyList_New(n)),
               pin2 = vb::checked(PyList_New(n));
    // Any idx other than 0x37 is read with the output layout, so the field of a port starts at a
    // different place in the two objects.
    const std::size_t start_at = i == kInputsIdx ? kInputsStart : kOutputsStart;
    // The view refers to the payload's memory, so data has to stay alive for as long as view is
    // used.
    ByteView view(data);
    // The first octet of the payload holds the levels of both pins. An empty payload counts as all
    // levels 0 and does not fail.
    const std::uint8_t bits = view.size() ? view.bytes()[0] : 0;
    nb::object lengths;  // pdInLen, read when a port's data is wanted
    Py_ssize_t entry = 0;
    // PyList_SET_ITEM takes over the reference, hence the release, and does not drop what a slot
    // held before; each slot may therefore be filled just once.
    auto put = [](nb::handle list, Py_ssize_t k, nb::object value) {
        PyList_SET_ITEM(list.ptr(), k, value.release().ptr());
    };
    // The walk stops as soon as n entries are filled. Because it goes by port number, the ports
    // [3, 1] give port 1 in entry 0 and port 3 in entry 1, whatever order the caller used.
    for (long long p = 0; p < ports_n && entry < n; ++p) {
        const std::size_t at = static_cast<std::size_t>(p);
        nb::object port = nb::int_(p);
        if (requested ? !(*requested)[at] : !vb::contains(requested_set, port)) continue;
        nb::object field;
        if (wanted ? (*wanted)[at] : vb::contains(wanted_set, port)) {
            // pdInLen is fetched at the first port whose data is wanted, so a call for levels
            // alone does not touch it.
            if (!lengths.is_valid()) lengths = vb::getattr(self, VB_STR("pdInLen"));
            nb::object len = vb::getitem(lengths, port);
            // The length is taken from item 1 of what readPage1 returns and not from lengths,
            // which was fetched before that read. The last argument asks for no error on a port
            // without a device; the length may then still be None.
            if (len.is_none())
                len = vb::item(vb::call_method(self, VB_STR("readPage1"), port, nb::none(),
                                               nb::handle(Py_True)),
                               1);
            std::optional<std::size_t> length;
            // With length left empty, input_field gives the whole field; a negative number is
            // treated as 0 octets, as the cast would otherwise turn it into a huge size.
            if (!len.is_none()) length = static_cast<std::size_t>(std::max(0LL, int_value(len)));
            field = bytearray_from(input_field(view.bytes(), start_at, at, length));
        } else {
            field = vb::checked(PyByteArray_FromStringAndSize(nullptr, 0));
        }
        put(pd, entry, std::move(field));
        put(pin4, entry, nb::int_(pin4_level(bits, p) ? 1 : 0));
        put(pin2, entry, nb::int_(pin2_level(bits, p) ? 1 : 0));
        ++entry;
    }
    // Entries no port of the master filled: empty data, levels 0.
    for (; entry < n; ++entry) {
        // This happens when the list holds a port twice: for [1, 1], n is 2 but the walk meets
        // port 1 once, so entry 1 is filled here. readProcessData counts on such surplus entries
        // being at the end.
        put(pd, entry, vb::checked(PyByteArray_FromStringAndSize(nullptr, 0)));
        put(pin4, entry, nb::int_(0));
        put(pin2, entry, nb::int_(0));
    }
    // The lists always have their slots filled by now. For a single port number the tuple holds
    // the bare entries, which lets readSioInput and readDigitalInput return a plain level just by
    // picking an item.
    if (single_port(pd, ports))
        return vb::tuple_of({vb::item(pd, 0), vb::item(pin4, 0), vb::item(pin2, 0)});
    return vb::tuple_of({pd, pin4, pin2});
}

// Two paths: several ports with idx 0x07 go through readAllPDin and are put back into the caller's
// order; one port, or any other idx, is read port by port with _readGom.
VB_METHOD(TurckIpMasterDriver, readProcessData, "self, ports, stat, noLock=False, idx=b'\\x07'",
          (self, (common::PortSelection) ports, (common::Stat) stat,
           (vb::AsGiven<"not used">) noLock, (ObjectOctet) idx),
R"(The process data of ports (None: all), in the caller's order: several input reads in one read of the all-ports input object, otherwise the port's object idx 00 3C (0x07 inputs, 0x08 outputs) without its first octet. A port whose cached mode is INACTIVE gives an empty byte array without an exchange. A single value for a single port number.)") {
    const common::Gate gate(self);
    (void)noLock;
    const std::uint8_t i = idx_octet(idx);
    nb::object parsed = parse_ports(self, ports);
    const Py_ssize_t n = vb::len(parsed);
    nb::list entries;
    if (n > 1 && i == kPdInIdx) {
        // The parsed ports are passed twice, as ports and as pdPorts, because without the second
        // readAllPDin would return empty data for all of them.
        nb::object all = vb::item(
            vb::call_method(self, VB_STR("readAllPDin"), parsed, stat, parsed), 0);
        // readAllPDin lists the ports ascending, each once: the caller's
        // order when that is it.
        bool ascending_once = true;
        // Strictly ascending means sorted and free of duplicates at once: [1, 3] is returned as it
        // came, while [3, 1] and [1, 1] need the mapping below.
        for (Py_ssize_t k = 1; k < n && ascending_once; ++k)
            ascending_once = vb::compare(vb::item(parsed, k - 1), vb::item(parsed, k), Py_LT);
        if (ascending_once) return all;
        // This rebuilds the order in which readAllPDin filled its entries. For [3, 1, 3] the set
        // sorts to [1, 3], so all[0] belongs to port 1, all[1] to port 3, and all[2] is an empty
        // surplus entry that is never looked at.
        nb::list ascending = vb::list_of(vb::checked(PySet_New(parsed.ptr())));
        vb::checked(PyList_Sort(ascending.ptr()));
        nb::dict byPort;
        for (Py_ssize_t k = 0; k < vb::len(ascending); ++k)
            vb::setitem(byPort, vb::item(ascending, k), vb::item(all, k));
        vb::for_each(parsed, [&](nb::handle p) {
            // Each entry is a new bytearray, so a port named twice does not put one mutable object
            // into the result two times.
            entries.append(vb::checked(PyByteArray_FromObject(vb::getitem(byPort, p).ptr())));
        });
        return entries;
    }
    nb::object inactive = enum_member(VB_STR("Mode"), VB_STR("INACTIVE"));
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    const Object gom{i, 0x00, 0x3C};
    vb::for_each(parsed, [&](nb::handle port) {
        // The mode is looked up by port number and compared before any request is built, so an
        // inactive port costs no exchange and still keeps its place in the result.
        if (vb::equal(vb::getitem(modes, port), inactive)) {
            entries.append(vb::checked(PyByteArray_FromStringAndSize(nullptr, 0)));
            return;
        }
        // Statistics are asked for port by port, so the time of each exchange goes to the record
        // of the port it belongs to.
        nb::object r = vb::call_method(self, VB_STR("_readGom"), object_bytes(gom),
                                       vb::call_method(self, VB_STR("_getStat"), port), port);
        ByteView view(r);
        // subspan(1) needs at least one octet, hence the size test: an answer of 3 octets gives 2
        // octets of data, an empty answer gives an empty bytearray.
        entries.append(bytearray_from(view.size() ? view.bytes().subspan(1) : Bytes()));
    });
    if (single_port(entries, ports)) return vb::item(entries, 0);
    return entries;
}

VB_METHOD(TurckIpMasterDriver, readSioInput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The pin-4 input levels of ports (0 or 1).)") {
    const common::Gate gate(self);
    // With pdPorts left out, readAllPDin neither cuts out process data nor reads page 1, so this
    // costs one exchange. Item 1 is the pin-4 list, or the level itself for a single port number.
    return vb::item(vb::call_method(self, VB_STR("readAllPDin"), ports, stat), 1);
}

VB_METHOD(TurckIpMasterDriver, readDigitalInput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The pin-2 input levels of ports (0 or 1).)") {
    const common::Gate gate(self);
    // The same read as in readSioInput; item 2 holds the pin-2 levels.
    return vb::item(vb::call_method(self, VB_STR("readAllPDin"), ports, stat), 2);
}

// Shared by the two getWrite level readers; item is the place in readAllPDin's tuple, 1 for pin 4
// and 2 for pin 2. Since idx is 0x38, the read goes to the master and also renews _outputCache.
nb::object output_levels(nb::handle self, nb::handle ports, nb::handle stat, Py_ssize_t item) {
    const std::uint8_t o[] = {kOutputsIdx};
    return vb::item(vb::call_method(self, VB_STR("readAllPDin"), ports, stat, nb::none(),
                                    bytes_of(ByteSpan(o, 1))),
                    item);
}

VB_METHOD(TurckIpMasterDriver, getWriteSioOutput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The pin-4 output levels of ports as the master holds them (read from the output object).)") {
    const common::Gate gate(self);
    return output_levels(self, ports, stat, 1);
}

VB_METHOD(TurckIpMasterDriver, getWriteDigitalOutput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The pin-2 output levels of ports as the master holds them (read from the output object).)") {
    const common::Gate gate(self);
    return output_levels(self, ports, stat, 2);
}

VB_METHOD(TurckIpMasterDriver, getWriteProcessData, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The output process data of ports as the master holds them, read port by port (object 08 00 3C).)") {
    const common::Gate gate(self);
    // 0x08 is not the idx that readProcessData combines, so even several ports are read one by
    // one, and the ports in mode INACTIVE come back empty.
    const std::uint8_t o[] = {0x08};
    return vb::call_method(self, VB_STR("readProcessData"), ports, stat, nb::handle(Py_False),
                           bytes_of(ByteSpan(o, 1)));
}

VB_METHOD(TurckIpMasterDriver, _checkPdInLen, "self, ports", (self, ports),
R"(Read page 1 of each port of ports whose process-data input length is not known yet (no error for a port without a device).)") {
    vb::for_each(ports, [&](nb::handle port) {
        // The attribute is fetched anew for each port, so lengths that a readPage1 call stores are
        // seen by the next test, and a port named twice need not be read twice.
        if (vb::getitem(vb::getattr(self, VB_STR("pdInLen")), port).is_none())
            vb::call_method(self, VB_STR("readPage1"), port, nb::none(), nb::handle(Py_True));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Outputs.
// ---------------------------------------------------------------------------
struct Values {
    // Wraps one argument of writeAllPDout that is either a single value for all ports or a list
    // with one item a port. None stays None, and callers test for it before they call at.
    nb::object values;
    bool list;
    nb::object length;
    Values(nb::handle v) : values(nb::borrow(v)), list(!v.is_none() && shared::is_list(v)) {
        // The length is taken once, at construction; for a single value it is None, as there is
        // nothing to count.
        length = list ? nb::object(nb::int_(vb::len(v))) : nb::none();
    }
    // k counts the selected ports and is not a port number: for the ports 1 and 3, port 3 takes
    // item 1.
    nb::object at(Py_ssize_t k) const {
        return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("extractData"),
                               values, nb::int_(k), nb::bool_(list), length);
    }
};

// All output writers in this unit end here. The arguments become one PortOutput per port, these
// are checked, and then the image is read if need be, merged and written under the communication
// lock. What an argument leaves unset keeps its value from the image.
VB_METHOD(TurckIpMasterDriver, writeAllPDout, "self, portsPd, pdOut, portsDo, sout, dout, stat",
          (self, (common::PortSelectionAs<"portsPd">) portsPd,
           (common::PdOutAs<"pdOut", common::kPdNone>) pdOut,
           (common::PortSelectionAs<"portsDo">) portsDo, (common::FlagsOrNoneAs<"sout">) sout,
           (common::FlagsOrNoneAs<"dout">) dout, (common::Stat) stat),
R"(Write the process data pdOut of the ports portsPd and the pin-4 (sout) and pin-2 (dout) output levels of the ports portsDo in one write of the output object, merged into the output image (read from the master the first time); None values are not written. A value for several ports is one value for all or a list, one item a port. Returns 1 when the master's answer carries data, else 0.

DriverException for output data longer than 32 octets or a level set on a port without one (ports 0 to 3 have them), TypeError or ValueError naming pdOut for data that are no octets; nothing is sent then.)") {
    const common::Gate gate(self);
    // Taken before the lock is asked for, so the duration recorded at the end includes the wait
    // for another thread's exchange as well as a first read of the image.
    const double start = wall_clock();
    const Values pd(pdOut), so(sout), dO(dout);
    nb::object pdPorts = parse_ports(self, portsPd, pdOut);
    nb::object doPorts = parse_ports(self, portsDo, dout);
    const long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    // Indexed by port number and covering all the master's ports; an element that no argument
    // touches asks for no change.
    std::vector<PortOutput> outs(static_cast<std::size_t>(std::max(0LL, n)));
    // PyBytes_FromObject gives immutable bytes, so the caller cannot change the data between the
    // check and the merge. The objects must stay in this vector until merge_outputs is done, since
    // the outputs only refer to their memory.
    std::vector<nb::object> keep;  // the data the outputs' spans point into
    keep.reserve(outs.size());
    // Both counters advance when the walk meets a selected port, so list items are handed out in
    // ascending port order. With doPorts [1, 3] and dout [0, 1], port 1 gets 0 and port 3 gets 1.
    // A caller passing lists must arrange them that way, as writeMultiData does.
    Py_ssize_t iDo = 0, iPd = 0;
    for (long long p = 0; p < n; ++p) {
        nb::object port = nb::int_(p);
        PortOutput &o = outs[static_cast<std::size_t>(p)];
        if (vb::contains(doPorts, port)) {
            // dout and sout share the index iDo, so when both are lists they run in parallel over
            // the same ports. The counter advances even when one or both are None.
            if (!dO.values.is_none()) o.pin2 = vb::truthy(dO.at(iDo));
            if (!so.values.is_none()) o.pin4 = vb::truthy(so.at(iDo));
            ++iDo;
        }
        if (vb::contains(pdPorts, port)) {
            if (!pd.values.is_none()) {
                keep.push_back(vb::checked(PyBytes_FromObject(pd.at(iPd).ptr())));
                ByteView v(keep.back());
                o.data = v.bytes();
            }
            ++iPd;
        }
    }
    // Turns the engine's error into the DriverException callers expect, naming the master and the
    // port. It is used for the check before the lock and again for the merge inside it.
    auto refuse = [&](const OutputError &e) {
        if (e.fault == OutputFault::data_too_long)
            vb::raise("DriverException",
                      vb::percent(nb::str("Turck-IP %s: output data of port %s: %s octets (at "
                                          "most 32)"),
                                  vb::items(address_of(self), nb::int_(e.port),
                                            nb::int_(e.size))));
        vb::raise("DriverException",
                  vb::percent(nb::str("Turck-IP %s: port %s has no output levels"),
                              vb::items(address_of(self), nb::int_(e.port))));
    };
    // Checked before the communication link is taken, so that unusable data or levels are refused
    // without any exchange, even when the image has yet to be read.
    if (auto e = vb::attempt_as<OutputError>([&] {
        check_outputs(outs);
    })) {
        refuse(*e);
    }
    // Reading the image, merging, writing and storing it must stay in this one block. If another
    // thread could write between the merge and the store, its ports would be set back to their old
    // values by the next write.
    nb::object answer = on_comm_link(self, [&] {
        nb::object cached = vb::getattr(self, VB_STR("_outputCache"));
        // No image yet, None or empty, leads to a read of the output object; _readAllPdData stores
        // it too, so it is kept even if the write below fails.
        if (!vb::truthy(cached)) {
            const std::uint8_t o[] = {kOutputsIdx};
            cached = vb::call_method(self, VB_STR("_readAllPdData"), bytes_of(ByteSpan(o, 1)));
        }
        ByteView view(cached);
        Frame merged;
        // The merge works on the image as it really came from the master and can refuse as well;
        // the exception then leaves the block before anything is written.
        if (auto e = vb::attempt_as<OutputError>([&] {
            merged = merge_outputs(view.bytes(), outs);
        })) {
            refuse(*e);
        }
        nb::object object = frame_object(merged);
        // The whole object goes out, including the ports this call did not name, whose octets come
        // from the image.
        nb::object got = vb::call_method(self, VB_STR("_writeGom"), object_bytes(kOutputsObject),
                                         object);
        // Stored after the write has returned. If _writeGom raises, the image stays as it was, so
        // outputs that were not confirmed do not slip into the next merge.
        vb::setattr(self, VB_STR("_outputCache"), object);
        return got;
    });
    // Added before the pause that follows, so the pause is not counted as exchange time.
    add_duration(stat, start);
    common::pause(0.01);
    return nb::int_(vb::len(answer) ? 1 : 0);
}

VB_METHOD(TurckIpMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"pdOut">) pdOut,
           (common::Stat) stat),
R"(Write the output process data pdOut of ports (one write of the output object); returns 0. TypeError or ValueError naming pdOut for data that are no octets (None included), before anything is sent.)") {
    const common::Gate gate(self);
    // The empty port list and the two None values leave the level bits as the image has them. The
    // 1 or 0 that writeAllPDout answers is dropped here.
    vb::call_method(self, VB_STR("writeAllPDout"), ports, pdOut, nb::list(), nb::none(), nb::none(),
                    stat);
    return nb::int_(0);
}

VB_METHOD(TurckIpMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, (common::PortSelection) ports, (OutputLevels) value, (common::Stat) stat),
R"(Write the pin-2 output levels of ports (value: one for all or a list, one a port; an octet, the level set when it is not 0); 1 when the master's answer carries data. TypeError or the overflow error naming value for a level that is no integer from 0 to 255, before anything is sent.)") {
    const common::Gate gate(self);
    // An empty portsPd and None for pdOut leave the process data untouched, and None for sout
    // leaves pin 4 alone; value goes in the place of dout.
    return vb::call_method(self, VB_STR("writeAllPDout"), nb::list(), nb::none(), ports,
                           nb::none(), value, stat);
}

VB_METHOD(TurckIpMasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (common::PortSelection) ports, (OutputLevels) value, (common::Stat) stat),
R"(Write the pin-4 output levels of ports (value: one for all or a list, one a port; an octet, the level set when it is not 0); 1 when the master's answer carries data. TypeError or the overflow error naming value for a level that is no integer from 0 to 255, before anything is sent.)") {
    const common::Gate gate(self);
    // The mirror of writeDigitalOutput: value takes the place of sout, and None for dout keeps the
    // pin-2 levels.
    return vb::call_method(self, VB_STR("writeAllPDout"), nb::list(), nb::none(), ports, value,
                           nb::none(), stat);
}

VB_METHOD(TurckIpMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"pdOut">) pdOut,
           (common::Stat) stat),
R"(Read the input process data of ports, then write pdOut: the inputs read before the write. Data that are no octets are refused before the read.)") {
    const common::Gate gate(self);
    // If this read raises, nothing is written. Read and write are separate exchanges, so the
    // inputs returned do not yet reflect the new outputs.
    nb::object read = vb::call_method(self, VB_STR("readProcessData"), ports, stat);
    vb::call_method(self, VB_STR("writeProcessData"), ports, pdOut, stat);
    return read;
}

// ---------------------------------------------------------------------------
// Multi-port data.
// ---------------------------------------------------------------------------
using shared::Entry;

VB_STATIC(TurckIpMasterDriver, multiDataCapabilities, "", (),
R"(Multi-port reads of process data and digital inputs and writes of process data and digital outputs.)") {
    return shared::multidata_capabilities();
}

VB_METHOD(TurckIpMasterDriver, prepareMultiData, "self, func, globalColl, *args",
          (self, (vb::Octet<"func">) func,
           (vb::AsGiven<"the global collection, made by the first call">) globalColl,
           (vb::AsGiven<"the entry's further arguments, read by the collection step">) args),
R"(Prepare one entry of a collection: its ports join the global collection (process data: set 0, digital I/O: set 2), made on the first call (globalColl None); a process-data read first learns the ports' input lengths. Returns ([], globalColl).

DriverException "Function not supported for multi data by this master" for a function of neither process data nor digital I/O.)") {
    return shared::prepare_multidata(self, func, globalColl, args, [&](nb::handle ports) {
        // func may carry further flags besides the kind of access, so it is masked before the
        // comparison; without the mask such a function would not compare equal and its ports'
        // lengths would not be looked up in advance.
        nb::object kind = vb::checked(
            PyNumber_And(func.ptr(), shared::func_flag(VB_STR("RW_MASK")).ptr()));
        if (vb::equal(kind, shared::func_flag(VB_STR("READ_PROCESS_DATA"))))
            vb::call_method(self, VB_STR("_checkPdInLen"), ports);
    });
}

VB_METHOD(TurckIpMasterDriver, readMultiData, "self, coll, globalColl",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"the global collection prepareMultiData made">) globalColl),
R"(Run a collection of reads with one read of the all-ports input object: {"processData": ..., "digitalInput": ...}, the entries' results in collection order under their key (a key of one entry holds its result itself); a device entry's process data are decoded by the device object unless RAW.

NotImplementedYet for an entry of another kind; TypeError for a coll that is no list of entries, before the request.)") {
    const common::Gate gate(self);
    nb::object stat = master_stat(self);
    // ports None asks for all the master's ports, which makes the position in the returned lists
    // equal to the port number; the lookups below depend on that. Set 0 of the global collection
    // limits the process data to the ports that entries asked for.
    nb::object all = vb::call_method(self, VB_STR("readAllPDin"), nb::none(), stat,
                                     vb::item(globalColl, 0));
    nb::object pdIn = vb::item(all, 0), dioIn = vb::item(all, 2);
    nb::dict result;
    vb::for_each(coll, [&](nb::handle item) {
        Entry e = shared::split(item);
        const bool pd = e.is(VB_STR("READ_PROCESS_DATA"));
        // The kind is tested entry by entry while results are gathered, which is after the read.
        if (!pd && !e.is(VB_STR("READ_DIGITAL_INPUT"))) vb::raise("NotImplementedYet");
        nb::list data;
        for (nb::handle p : shared::ports_of(self, e, e.func))
            data.append(vb::getitem(pd ? pdIn : dioIn, p));
        nb::object value = data;
        // Decoding needs a device entry, process data and no RAW flag; in other cases the list of
        // port values is the result. Digital inputs are never passed to the device object.
        if (e.device && pd && !e.raw)
            value = vb::call_method(e.first(), VB_STR("_readProcessData"), vb::kw<"data">(data));
        // Results are gathered in a list under the key of their kind. Two process-data entries and
        // one digital-input entry give a list of two and, after collapse, the bare result of the
        // third.
        vb::call_method(common::result_list(result, pd ? "processData" : "digitalInput"),
                        VB_STR("append"), value);
    });
    return shared::collapse(result);
}

VB_METHOD(TurckIpMasterDriver, writeMultiData, "self, coll, globalColl, values, mode",
          (self, (common::Items<"coll">) coll, (vb::AsGiven<"not used">) globalColl,
           (vb::AsGiven<"the front end's values by key, read once per entry">) values,
           (vb::AsGiven<"not consulted">) mode),
R"(Run a collection of writes with one write of the output object: values "processData" (one value, or a list with one value per port of the process-data entries, in collection order) and "digitalOutput" (the same for the digital-output entries); a device entry's value is encoded by the device object unless RAW. Returns {"processData": 0, "digitalOutput": 0}, a list of zeros for a key of several entries.

mode is not consulted. NotImplementedYet for an entry of another kind, TypeError for a coll that is no list of entries, DriverException for a collection naming a port twice, ValueError for a port without a value; nothing is sent then.)") {
    const common::Gate gate(self);
    (void)globalColl;
    (void)mode;
    nb::object stat = master_stat(self);
    // Answers None for a key that is absent, and also when values itself is None, so that
    // values_list sees one form of missing input.
    auto given = [&](const char *key) -> nb::object {
        if (values.is_none()) return nb::none();
        return vb::call_method(values, VB_STR("get"), nb::str(key));
    };
    nb::object pdOut = shared::values_list(given("processData"));
    nb::object doOut = shared::values_list(given("digitalOutput"));
    // port -> value, each port once; the write lists them ascending.
    std::map<long long, nb::object> pdValues, doValues;
    // The counters run on across entries in collection order. If a first entry names port 2 and a
    // second port 0, the values [a, b] give a to port 2 and b to port 0; the map then lists ports
    // [0, 2] with [b, a], the ascending order in which writeAllPDout hands out items.
    Py_ssize_t pdIndex = 0, doIndex = 0;
    nb::dict result;
    // emplace does not replace an existing value, so its answer reveals a port named twice. The
    // two maps are separate: one port may have both process data and a digital output in the same
    // collection.
    auto take = [&](std::map<long long, nb::object> &into, long long port, nb::object value) {
        if (!into.emplace(port, std::move(value)).second)
            vb::raise("DriverException",
                      vb::percent(nb::str("Turck-IP %s: port %s named twice in one collection"),
                                  vb::items(address_of(self), nb::int_(port))));
    };
    vb::for_each(coll, [&](nb::handle item) {
        Entry e = shared::split(item);
        if (e.is(VB_STR("WRITE_PROCESS_DATA"))) {
            nb::object iodd = e.device ? e.first() : nb::object();
            const bool encode = e.device && !e.raw;
            // The device object needs a process-data selection before it can encode; one made
            // earlier is left alone, and the default is selected only when there is none.
            if (encode && !vb::truthy(vb::call_method(iodd, VB_STR("getProcessDataSelection"))))
                vb::call_method(iodd, VB_STR("selectProcessData"));
            for (nb::handle p : shared::ports_of(self, e, e.func)) {
                // The index advances once per port and not once per entry, so an entry of three
                // ports uses up three values of the list.
                nb::object value = shared::value_for(pdOut, pdIndex++, p, "process data");
                if (encode) value = vb::call_method(iodd, VB_STR("_parseProcessDataOut"), value);
                take(pdValues, shared::port_number(p), value);
            }
            // The 0 is noted before anything is sent; it reaches the caller only if the write
            // below does not raise.
            vb::call_method(common::result_list(result, "processData"), VB_STR("append"),
                            nb::int_(0));
        } else if (e.is(VB_STR("WRITE_DIGITAL_OUTPUT"))) {
            for (nb::handle p : shared::ports_of(self, e, e.func))
                take(doValues, shared::port_number(p),
                     shared::value_for(doOut, doIndex++, p, "digital output"));
            vb::call_method(common::result_list(result, "digitalOutput"), VB_STR("append"),
                            nb::int_(0));
        } else {
            vb::raise("NotImplementedYet");
        }
    });
    nb::list pdPorts, pdList, doPorts, doList;
    // A map iterates in ascending key order, so ports and values come out as parallel lists in the
    // order writeAllPDout requires.
    for (auto &[p, v] : pdValues) {
        pdPorts.append(nb::int_(p));
        pdList.append(v);
    }
    for (auto &[p, v] : doValues) {
        doPorts.append(nb::int_(p));
        doList.append(v);
    }
    // All entries have been checked and encoded by now, so an error in the last one still prevents
    // the whole write. A kind without entries passes None, which leaves its part of the output
    // image unchanged.
    vb::call_method(self, VB_STR("writeAllPDout"), pdPorts,
                    pdValues.empty() ? nb::object(nb::none()) : nb::object(pdList), doPorts,
                    nb::none(), doValues.empty() ? nb::object(nb::none()) : nb::object(doList),
                    stat);
    return shared::collapse(result);
}

// ---------------------------------------------------------------------------
// Streaming, data storage, validity.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, getStreamingSpec, "self", (self),
R"(The streaming limits (scale, minDt, maxDt, minDtTimedMs): (1, 2147483647, -1, 1), minDtTimedMs 50 on Windows. Turck masters stream only by software timing.)") {
    (void)self;
    return vb::tuple_of({nb::int_(1), nb::int_(2147483647), nb::int_(-1),
                         nb::int_(on_windows() ? 50 : 1)});
}

VB_METHOD(TurckIpMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Start of a stream: (-1, sample time in ms) for timed software sampling. NotSupportedError "Turck: only SW streaming available" otherwise.)") {
    const common::Gate gate(self);
    // The decision between a software stream and NotSupportedError is made in the shared helper;
    // the last argument is the name that its message starts with.
    return shared::software_stream_start(self, sampleTimeMs, timedSampling, "Turck");
}

VB_RAISES(TurckIpMasterDriver, parseStreamProcessDataCmd, "self, data, finish", "NotSupportedError",
          R"(Not supported: Turck masters do not stream.)");

VB_RAISES(TurckIpMasterDriver, streamProcessDataStopCmd, "self", "NotSupportedError",
          R"(Not supported: Turck masters do not stream.)");

VB_RAISES(TurckIpMasterDriver, getStatusPdInvalid, "self, port", "NotSupportedError",
          R"(Not supported by Turck masters.)");

VB_RAISES(TurckIpMasterDriver, getDataStorage, "self, port, iodd=None", "NotSupportedError",
          R"(Not supported: the driver offers no data-storage access on Turck masters.)");

// The parameters are declared in full although none is used, so a call written for a master with
// data storage meets NotSupportedError and not a complaint about its arguments.
VB_RAISES(TurckIpMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", "NotSupportedError",
          R"(Not supported: the driver offers no data-storage access on Turck masters.)");

VB_RAISES(TurckIpMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          "NotSupportedError",
          R"(Not supported: the driver offers no data-storage access on Turck masters.)");

} // namespace VB_UNIT
} // namespace
