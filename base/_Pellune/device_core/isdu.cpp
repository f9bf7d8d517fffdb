// SimCore: acyclic parameter access (ISDU read and write) of a simulated
// device, answered the way a real IO-Link device answers it.
//
// The layout of an index (record, array, bit positions, access rights,
// defaults) comes from the device description held by the front end's
// object (iodd), read as a pellune::Description (device_object.cpp: a
// missing or malformed answer names the call of the device object); values
// live in the parameter memory `data` (index -> bytes of the whole index).
// The bit windows of record items and array elements are cut out of and
// merged into stored values by the device-memory engine. Everything an
// access needs of the description (the subindex, the length, the item's
// window) is checked before a value is looked for or the front end is asked
// for a default, so an index never written is refused as a written one is.
// Refusals are IO-Link error answers: IOLinkException(text, iodd), whose
// code the front end's object gives for the text.
//
// After storing, a write acts on the indexes with a meaning of their own
// (system command, data-storage command, process-data selection), records
// its duration and calls the application's write call-backs.
#include "byte_view.hpp"
#include "clock.hpp"
#include "device_core/device_object.hpp"
#include "pellune.hpp"

#include "engine/device_memory.hpp"

#include <optional>
#include <vector>

namespace {
namespace VB_UNIT {

namespace engine = pellune::engine;
using pellune::as_int64;
using pellune::asking;
using pellune::Description;

VB_EXTEND(SimCore, "SimCore");

// ---------------------------------------------------------------------------
// Helpers.
// ---------------------------------------------------------------------------

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

// The host's wall clock: time.time() of the interpreter's time module (not
// the module's `time`, which a test may replace by a sleep alone), looked
// up at each call.
nb::object wall_time() {
    return common::wall_time_of(VB_CONST(vb::import("time").release().ptr()));
}

// An IO-Link error answer: the text, its code from the device's object.
[[noreturn]] void isdu_error(nb::handle iodd, const char *text) {
    vb::raise("IOLinkException", nb::str(text), iodd);
}

bool is_text(nb::handle v, const char *text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}


// mapping.get(name): None for a missing key or a mapping that is None.
nb::object opt_key(nb::handle mapping, PyObject *name) {
    if (mapping.is_none()) return nb::none();
    if (PyDict_Check(mapping.ptr())) {
        nb::handle v = vb::dict_get(mapping, name);
        return v.is_valid() ? nb::borrow(v) : nb::none();
    }
    return vb::call_method(mapping, VB_STR("get"), name);
}

// container.get(k) for the parameter memory and the held-back writes.
nb::object entry_of(nb::handle container, nb::handle k) {
    if (PyDict_Check(container.ptr())) {
        nb::handle v = vb::dict_get(container, k);
        return v.is_valid() ? nb::borrow(v) : nb::none();
    }
    return vb::call_method(container, VB_STR("get"), k);
}

nb::object to_bytes(std::span<const std::uint8_t> b) {
    return vb::checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                  static_cast<Py_ssize_t>(b.size())));
}

using common::ByteView;

// Opens `view` on the bytes of a value: an object with the buffer protocol
// (bytes, bytearray, memoryview ...) or a bit array of the bitstring
// library (its bits, the last byte filled up with zero bits). False when
// obj is neither kind of value. The view is held only while no Python code
// runs.
bool view_bytes(ByteView &view, nb::handle obj) {
    if (PyObject_CheckBuffer(obj.ptr())) {
        view.open(obj);
        return true;
    }
    nb::object bits = vb::getattr(vb::global(VB_STR("bitstring")), VB_STR("Bits"));
    int isBits = PyObject_IsInstance(obj.ptr(), bits.ptr());
    if (isBits < 0) throw nb::python_error();
    if (!isBits) return false;
    view.open(vb::call_method(obj, VB_STR("tobytes")));
    return true;
}

// An ISDU index: 0 to 65535 (ValueError otherwise, TypeError for no
// integer), as the toolkit checks an index field.
long long index_of(nb::handle index) { return vb::field_value(index, 0xFFFF, "index"); }

// A subindex as a number; one beyond 64 bits stands for any subindex out of
// range (-1), which the device refuses as it refuses 256. TypeError
// "subIdx <value> is not an integer" for one that is no integer.
long long subindex_of(nb::handle subIdx) {
    common::require_integer(subIdx, "subIdx");
    bool overflow = false;
    const long long v = vb::index_value_or_overflow(subIdx, overflow);
    return overflow ? -1 : v;
}

// Whether a subindex of the variable can be addressed: only one of a
// record or an array, since only their items have a position.
bool has_items(const Description &d) {
    nb::object type = d.key(d.var, VB_STR("type"));
    return is_text(type, "RecordT") || is_text(type, "ArrayT");
}

// The description of (index, subIdx): "Index not available" unless the
// description has the index, "Subindex not available" for a subindex that
// is no octet.
Description describe(nb::handle iodd, nb::handle index, nb::handle subIdx) {
    if (!vb::truthy(vb::call_method(iodd, VB_STR("_getIndexVar"), index)))
        isdu_error(iodd, "Index not available");
    // A subindex is one octet; the front end is not asked about another one
    // (it would take a negative one from the end of a record).
    const long long sub = subindex_of(subIdx);
    if (sub < 0 || sub > 0xFF) isdu_error(iodd, "Subindex not available");
    return Description::of(iodd, index, subIdx);
}

[[noreturn]] void item_outside(nb::handle index, const engine::ItemOutsideVariable &e) {
    vb::raise("DriverException",
              vb::percent(nb::str("Index %s: item at bit offset %s with %s bits lies outside "
                                  "its variable of %s bits"),
                          vb::items(index, nb::int_(e.item.bitOffs), nb::int_(e.item.bitLen),
                                    nb::int_(e.totalBits))));
}

// The window of array element `sub`; "Subindex not available" above the
// element count.
constexpr const char *kArray = "the array (its \"array\" entry)";
engine::ItemBits array_item(nb::handle iodd, const Description &d, nb::handle array,
                            long long sub) {
    std::optional<engine::ItemBits> w =
        engine::array_element(d.int_key(array, VB_STR("count"), kArray),
                              d.int_key(array, VB_STR("bitLen"), kArray), sub);
    if (!w) isdu_error(iodd, "Subindex not available");
    return *w;
}

// The window of a record item from its description; a record without that
// item has no subindex to give.
engine::ItemBits record_item(nb::handle iodd, const Description &d, nb::handle item) {
    if (!vb::truthy(item)) isdu_error(iodd, "Subindex not available");
    return {d.int_key(item, VB_STR("bitOffs"), "a record item"),
            d.int_key(item, VB_STR("bitLen"), "a record item")};
}

// A subindex can be addressed only where the description allows it
// ("subIdxSupport"), the front end knows the item or element (the presence
// _getVariableEx gives) and the variable is a record or an array.
void check_subindex(nb::handle iodd, const Description &d, long long sub) {
    if (sub > 0 && !(vb::truthy(d.key(d.var, VB_STR("subIdxSupport"))) &&
                     vb::truthy(d.present) && has_items(d)))
        isdu_error(iodd, "Subindex not available");
}

// The bit window of subindex `sub` (> 0): an array element or a record item.
engine::ItemBits item_window(nb::handle iodd, const Description &d, long long sub) {
    nb::object type = d.key(d.var, VB_STR("type"));
    if (is_text(type, "ArrayT")) return array_item(iodd, d, d.key(d.var, VB_STR("array")), sub);
    if (is_text(type, "RecordT")) return record_item(iodd, d, d.sub);
    isdu_error(iodd, "Subindex not available");
}

// What an access needs of the description, taken before any value is looked
// for or asked of the front end, so that an entry never written (answered
// with a default the front end encodes) is refused as a written one is: the
// variable's length in bits and, for a subindex, the window of its item.
struct Layout {
    long long totalBits = 0;
    engine::ItemBits item{};
};

Layout layout_of(nb::handle iodd, const Description &d, long long sub) {
    Layout l;
    l.totalBits = d.int_key(d.var, VB_STR("bitLen"));
    if (sub > 0) l.item = item_window(iodd, d, sub);
    return l;
}

// Records the duration of a completed access in the device's receive
// statistics, holding the base driver's lock.
void record_duration(nb::handle self, nb::handle start) {
    nb::object duration = vb::checked(PyNumber_Subtract(wall_time().ptr(), start.ptr()));
    nb::object figure =
        vb::getattr(vb::getattr(self, VB_STR("stat")), VB_STR("receiveDuration"));
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    pellune::with_lock(
        base, false, [&] { return vb::call_method(base, VB_STR("driverName")); },
        [&] { vb::call_method(figure, VB_STR("add"), duration); });
}

// ---------------------------------------------------------------------------
// ISDU read.
// ---------------------------------------------------------------------------

// The bytes of the current BLOB ID, big-endian two's complement.
nb::object blob_id_bytes(nb::handle self) {
    long long bid = as_int64(vb::getattr(self, VB_STR("_blobId")));
    if (bid < 0) bid += 65536;
    if (bid < 0 || bid > 0xFFFF) vb::fail_overflow("BLOB ID out of range: %lld", bid);
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(bid >> 8),
                               static_cast<std::uint8_t>(bid & 0xFF)};
    return to_bytes(b);
}

// The item of `layout` cut out of the stored value of the index.
nb::object extract(nb::handle index, const Layout &layout, nb::handle entry) {
    ByteView view;
    if (!view_bytes(view, entry))
        vb::raise("DriverException",
                  vb::percent(nb::str("Index %s: the stored value is no byte string (%s)"),
                              vb::items(index, nb::str(Py_TYPE(entry.ptr())->tp_name))));
    std::vector<std::uint8_t> out;
    if (auto e = vb::attempt_as<engine::ItemOutsideVariable>([&] {
        out = engine::extract_item(view.bytes(), layout.totalBits, layout.item);
    })) {
        item_outside(index, *e);
    }
    return to_bytes(out);
}

// The encoded default of an entry that holds nothing.
nb::object default_value(nb::handle self, nb::handle iodd, nb::handle index, nb::handle subIdx,
                         long long idx, long long sub) {
    nb::object value = vb::call_method(iodd, VB_STR("_getDefaultValue"), index, subIdx,
                                       vb::getattr(self, VB_STR("readZeroIfEmpty")));
    // Without a default the product name and ID come from the device variant.
    if (!vb::truthy(value) && sub == 0 && (idx == 18 || idx == 19)) {
        nb::object variants = vb::getattr(iodd, VB_STR("ioddVariants"));
        if (vb::truthy(variants)) {
            nb::object it = vb::checked(PyObject_GetIter(variants.ptr()));
            nb::object first = nb::steal(PyIter_Next(it.ptr()));
            if (!first.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
            } else {
                PyObject *name = idx == 19 ? VB_STR("productId") : VB_STR("name");
                value = asking(
                    [] { return nb::str("ioddVariants"); },
                    [&] {
                        return vb::percent(
                            nb::str("the %r of its first variant: the product %s of a device "
                                    "whose IODD gives no default"),
                            vb::items(name, nb::str(idx == 19 ? "ID" : "name")));
                    },
                    [&] { return vb::getitem(vb::getitem(variants, first), name); });
            }
        }
    }
    nb::object written = vb::call_method(iodd, VB_STR("_getWriteData"), index, subIdx, value,
                                         nb::handle(Py_True), vb::kw<"doLog">(Py_False));
    return vb::getattr(vb::item(written, 0), VB_STR("bytes"));
}

// SimCore._isBlobCh on the index and subindex as exact ints (`idx`,
// `sub` their values): its step, or an override called with them.
bool blob_channel(nb::handle self, nb::handle index, nb::handle subIdx, long long idx,
                  long long sub) {
    return vb::truthy(pellune::device_step(
        self, VB_STR("_isBlobCh"),
        [&] {
            return nb::bool_(idx == 50 && sub == 0 &&
                             vb::truthy(vb::call_method(self, VB_STR("_hasBlobCh"))));
        },
        index, subIdx));
}

// SimCore.read's step: `index` and `subIdx` exact ints, the access check
// True or False, as the operation's converters make them (the layers above
// hand theirs: pellune::device_read).
nb::object read_step(nb::handle self, nb::handle index, nb::handle subIdx,
                     nb::handle simAccessRightsCheck, nb::handle data) {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object start = wall_time();
    const long long idx = index_of(index), sub = subindex_of(subIdx);
    if (blob_channel(self, index, subIdx, idx, sub))
        return vb::call_method(self, VB_STR("_readBlobCh"));

    nb::object iodd = iodd_of(self);
    Description d = describe(iodd, index, subIdx);
    check_subindex(iodd, d, sub);
    if (vb::truthy(simAccessRightsCheck)) {
        nb::object rw = d.key(d.var, VB_STR("rw"));
        if (is_text(rw, "wo") ||
            (sub > 0 && is_text(rw, "rw") && is_text(opt_key(d.sub, VB_STR("rw")), "wo")))
            isdu_error(iodd, "Access denied");
    }
    const Layout layout = layout_of(iodd, d, sub);
    // The Parameter Checksum is brought up to date before it is read.
    if (idx == 3 && (sub == 0 || sub == 4)) vb::call_method(self, VB_STR("_updateDSchecksum"));

    nb::object source = nb::borrow(data);
    if (idx == 49 && sub == 0 && vb::truthy(vb::call_method(self, VB_STR("_hasBlobCh"))))
        source = blob_id_bytes(self);
    nb::object entry;
    if (source.is_none())
        entry = entry_of(vb::getattr(self, VB_STR("data")), index);
    else if (PyDict_Check(source.ptr()))
        entry = entry_of(source, index);
    else
        entry = source;

    nb::object answer;
    if (PyDict_Check(entry.ptr())) {
        // A value per subindex; one holding only subindex 1 answers for 0.
        nb::object s = nb::borrow(subIdx);
        if (sub == 0 && PyDict_GET_SIZE(entry.ptr()) == 1 && vb::contains(entry, nb::int_(1)))
            s = nb::int_(1);
        answer = entry_of(entry, s);
    } else if (sub > 0 && !entry.is_none()) {
        answer = extract(index, layout, entry);
    } else {
        answer = entry;
    }
    if (answer.is_none() && (vb::truthy(vb::getattr(self, VB_STR("readDefaultIfEmpty"))) ||
                             vb::truthy(vb::getattr(self, VB_STR("readZeroIfEmpty")))))
        answer = default_value(self, iodd, index, subIdx, idx, sub);

    record_duration(self, start);
    return answer;
}

VB_METHOD(SimCore, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (pellune::Integer<"subIdx">) subIdx,
           (common::Flag<"simAccessRightsCheck">) simAccessRightsCheck,
           (vb::AsGiven<"values read instead of the parameter memory, as the front end gives them">) data),
R"(ISDU read of (index, subIdx): the bytes the device answers.

The value comes from the parameter memory, or from data: a dict of index -> value, or the value of the index itself. A value is the bytes of the whole index (or a dict of subindex -> bytes); a subindex of a record or array is cut out of it, right-aligned in whole bytes. An entry holding nothing answers the encoded default while readDefaultIfEmpty or readZeroIfEmpty is set, else None. IOLinkException for "Index not available", "Subindex not available" and, with simAccessRightsCheck, "Access denied" (write-only).)") {
    return read_step(self, index, subIdx, simAccessRightsCheck, data);
}

// ---------------------------------------------------------------------------
// ISDU write.
// ---------------------------------------------------------------------------

// The code of a command written as data: one byte whose value the
// description lists among `allowed`; otherwise the IO-Link answer refusing it.
int command_code(nb::handle iodd, nb::handle data, nb::handle allowed) {
    Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    if (n < 1) isdu_error(iodd, "Parameter length underrun");
    if (n > 1) isdu_error(iodd, "Parameter length overrun");
    int code = static_cast<std::uint8_t>(PyBytes_AS_STRING(data.ptr())[0]);
    if (!vb::contains(allowed, nb::int_(code))) isdu_error(iodd, "Function not available");
    return code;
}

// Runs a command that the write carried, after its value was stored under
// `index` of `memory`: when the command is refused (or fails), the stored
// entry is put back as it was before the write, unless the command itself
// replaced it.
void run_command(nb::handle self, PyObject *operation, int code, nb::handle memory,
                 nb::handle index, nb::handle previous, nb::handle stored) {
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, operation, nb::int_(code));
    })) {
        nb::object now = entry_of(memory, index);
        if (now.is(stored)) {
            if (previous.is_valid())
                vb::setitem(memory, index, previous);
            else
                vb::delitem(memory, index);
        }
        e.rethrow();
    }
}

// The process-data selection variable was written: switch the process-data
// layout when the value selects one.
void select_process_data(nb::handle iodd, nb::handle index, nb::handle subIdx, long long sub,
                         nb::handle value) {
    nb::object selIndex = vb::getattr(iodd, VB_STR("_pdSelIndex"));
    if (!vb::equal(index, selIndex)) return;
    nb::object selSub = vb::getattr(iodd, VB_STR("_pdSelSubIndex"));
    if (sub != 0 && !vb::equal(subIdx, selSub)) return;
    nb::object modes = vb::global(VB_STR("SubAccMode"));
    nb::object mode = vb::getattr(
        modes, vb::equal(selSub, nb::int_(0)) ? VB_STR("NONE") : VB_STR("INDIRECT_RECORD"));
    nb::object bits = vb::call(
        vb::getattr(vb::global(VB_STR("bitstring")), VB_STR("BitArray")), value);
    nb::object selection = vb::call_method(
        iodd, VB_STR("_parseIoddData"), bits, vb::call_method(iodd, VB_STR("_getVar"), index),
        mode, selSub, nb::none(), nb::handle(Py_False), nb::handle(Py_False));
    if (vb::contains(vb::getattr(iodd, VB_STR("_pdCondValues")), selection))
        vb::call_method(iodd, VB_STR("selectProcessData"));
    else
        vb::call_method(vb::getattr(iodd, VB_STR("_logger")), VB_STR("warning"),
                        nb::str("Simulator process data selection variable set to invalid "
                                "value: %s"),
                        selection);
}

// Calls the write call-backs registered for (index, subIdx), for (index, 0)
// on a subindex write, and for every write (-1, 0), in this order. A
// call-back that fails is logged and ends the calls; the write stands.
void call_back(nb::handle self, nb::handle iodd, nb::handle index, nb::handle subIdx, long long sub,
               nb::handle value) {
    nb::object callbacks = vb::getattr(self, VB_STR("_writeCallback"));
    if (!vb::truthy(callbacks)) return;
    if (vb::Caught e = vb::attempt([&] {
        nb::object keys[3] = {vb::tuple_of({index, subIdx}), nb::object(),
                              vb::tuple_of({nb::int_(-1), nb::int_(0)})};
        if (sub > 0) keys[1] = vb::tuple_of({index, nb::int_(0)});
        for (const nb::object &k : keys) {
            if (!k.is_valid() || !vb::contains(callbacks, k)) continue;
            nb::object callback = vb::getitem(callbacks, k);
            // A device without a master (unplugged) names no address.
            nb::object master = vb::getattr(self, VB_STR("master"));
            nb::object address =
                vb::truthy(master) ? vb::getattr(master, VB_STR("address")) : nb::none();
            vb::call(callback, address, vb::getattr(self, VB_STR("port")), index, subIdx, value);
        }
    })) {
        if (!pellune::is_error(e)) e.rethrow();
        vb::call_method(vb::getattr(iodd, VB_STR("_logger")), VB_STR("error"),
                        nb::str("Simulator write callback error: %s"), e.value());
    }
}

// SimCore.write's step: `index` and `subIdx` exact ints, `data` None or
// exact bytes, the checks True or False, as the operation's converters make
// them (the layers above hand theirs: pellune::device_write).
nb::object write_step(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle simAccessRightsCheck, nb::handle simWriteValueCheck) {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object start = wall_time();
    const long long idx = index_of(index), sub = subindex_of(subIdx);
    if (blob_channel(self, index, subIdx, idx, sub))
        return vb::call_method(self, VB_STR("_writeBlobCh"), data);

    nb::object iodd = iodd_of(self);
    Description d = describe(iodd, index, subIdx);
    check_subindex(iodd, d, sub);
    if (vb::truthy(simAccessRightsCheck)) {
        nb::object rw = d.key(d.var, VB_STR("rw"));
        if (is_text(rw, "ro") ||
            (sub > 0 && is_text(rw, "rw") && is_text(opt_key(d.sub, VB_STR("rw")), "ro")))
            isdu_error(iodd, "Access denied");
    }
    const Layout layout = layout_of(iodd, d, sub);

    nb::object value = nb::none(); // what the index will hold
    std::optional<int> sysCmd, dsCmd;
    if (!data.is_none()) {
        // The caller's bytes, kept as an immutable copy.
        nb::object given;
        {
            ByteView view;
            if (!view_bytes(view, data))
                vb::fail(PyExc_TypeError, "data must be bytes-like or None, not %s",
                         Py_TYPE(data.ptr())->tp_name);
            given = PyBytes_CheckExact(data.ptr()) ? nb::borrow(data) : to_bytes(view.bytes());
        }
        const auto *raw = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(given.ptr()));
        std::vector<std::uint8_t> bytes(raw, raw + PyBytes_GET_SIZE(given.ptr()));
        bool filled = false;
        // A string shorter than its variable (or item) ends in zero bytes.
        auto fill = [&](long long length, nb::handle type) {
            if (static_cast<long long>(bytes.size()) < length && is_text(type, "StringT")) {
                bytes.resize(static_cast<std::size_t>(length), 0);
                filled = true;
            }
        };
        const long long totalBits = layout.totalBits;
        const long long whole = engine::pd_byte_length(totalBits);
        nb::object type = d.key(d.var, VB_STR("type"));
        fill(whole, type);

        // A whole read-write record takes the bits of its writable items
        // only; the others keep what is stored.
        std::vector<nb::object> subs;
        bool mergeMode = false;
        if (sub == 0 && is_text(type, "RecordT") && is_text(d.key(d.var, VB_STR("rw")), "rw")) {
            vb::for_each(vb::call_method(d.key(d.var, VB_STR("record")), VB_STR("values")),
                         [&](nb::handle item) {
                             nb::object rw = opt_key(item, VB_STR("rw"));
                             if (vb::truthy(rw) && !is_text(rw, "ro"))
                                 subs.push_back(d.key(item, VB_STR("subIdx"), "a record item"));
                         });
            mergeMode = !subs.empty();
        }

        long long expected = whole;
        nb::object itemName = nb::none();
        std::vector<std::uint8_t> merged;
        const bool merging = sub > 0 || mergeMode;
        if (merging) {
            if (!mergeMode) subs.push_back(nb::borrow(subIdx));
            // The items before the stored value: a subindex the variable
            // lacks is refused whether or not the index holds a value.
            std::vector<engine::ItemBits> items;
            for (const nb::object &s : subs) {
                // A subindex written has its window in the layout; the
                // writable items of a whole record are found by name.
                engine::ItemBits item = layout.item;
                nb::object itemType;
                if (is_text(type, "ArrayT")) {
                    itemType = d.key(d.key(d.var, VB_STR("array")), VB_STR("type"), kArray);
                } else { // a record: the only other variable with items
                    nb::object name = vb::call_method(iodd, VB_STR("_getRecSubName"), d.var, s);
                    nb::object desc = mergeMode ? d.record_entry(name, s) : d.sub;
                    if (mergeMode) item = record_item(iodd, d, desc);
                    itemType = d.key(desc, VB_STR("type"), "a record item");
                    if (!mergeMode) itemName = name;
                }
                const long long itemBytes = engine::pd_byte_length(item.bitLen);
                fill(itemBytes, itemType);
                if (sub > 0) expected = itemBytes;
                items.push_back(item);
            }

            nb::object stored = entry_of(vb::getattr(self, VB_STR("_blockWriteData")), index);
            if (stored.is_none()) stored = entry_of(vb::getattr(self, VB_STR("data")), index);
            std::vector<std::uint8_t> base;
            if (stored.is_none()) {
                if (!vb::truthy(vb::getattr(self, VB_STR("readZeroIfEmpty"))))
                    vb::raise("DriverException",
                              nb::str("Cannot write sub index of empty record or array"));
                base.assign(static_cast<std::size_t>(std::max(whole, 0LL)), 0);
            } else {
                ByteView view;
                if (!view_bytes(view, stored))
                    vb::raise("DriverException",
                              vb::percent(nb::str("Cannot write sub index of index %s: the "
                                                  "stored value is no byte string (%s)"),
                                          vb::items(index,
                                                    nb::str(Py_TYPE(stored.ptr())->tp_name))));
                base.assign(view.bytes().begin(), view.bytes().end());
            }
            if (auto e = vb::attempt_as<engine::ItemOutsideVariable>([&] {
                merged = mergeMode ? engine::merge_items(base, totalBits, items, bytes)
                                   : engine::merge_item(base, totalBits, items.front(), bytes);
            })) {
                item_outside(index, *e);
            }
        }

        const auto n = static_cast<long long>(bytes.size());
        if (n < expected) isdu_error(iodd, "Parameter length underrun");
        if (n > expected) isdu_error(iodd, "Parameter length overrun");

        if (vb::truthy(simWriteValueCheck)) {
            nb::object bits =
                vb::call(vb::getattr(vb::global(VB_STR("bitstring")), VB_STR("BitArray")), given);
            nb::object decoded = vb::call_method(iodd, VB_STR("_parseIoddData"), bits, d.var,
                                                 nb::none(), subIdx, itemName,
                                                 nb::handle(Py_False), nb::handle(Py_False));
            vb::call_method(iodd, VB_STR("_getWriteData"), index, subIdx, decoded,
                            vb::kw<"allowUndefinedValues">(Py_False),
                            vb::kw<"doLog">(Py_False));
        }

        value = merging ? to_bytes(merged) : filled ? to_bytes(bytes) : given;

        // A command is checked before anything is stored.
        if (idx == 2)
            sysCmd = command_code(iodd, value, vb::call_method(iodd, VB_STR("_getValues"), 2));
        if (idx == 3 && sub == 1 && vb::truthy(vb::getattr(iodd, VB_STR("_dsIndexes"))))
            dsCmd = command_code(iodd, given, vb::call_method(iodd, VB_STR("_getValues"), 3, 1));
    }

    // Store: held back during a block-parameter download (but never the
    // system and data-storage commands), else into the parameter memory.
    nb::object download =
        vb::getattr(vb::getattr(self, VB_STR("ParamState")), VB_STR("DOWNLOAD"));
    const bool holdBack = idx != 2 && idx != 3 &&
                          vb::equal(vb::getattr(self, VB_STR("_blockparamState")), download);
    nb::object memory = vb::getattr(self, holdBack ? VB_STR("_blockWriteData") : VB_STR("data"));
    nb::object previous; // the entry a refused command puts back (none: absent)
    if ((sysCmd || dsCmd) && vb::contains(memory, index)) previous = vb::getitem(memory, index);
    vb::setitem(memory, index, value);

    if (!value.is_none()) {
        if (sysCmd) run_command(self, VB_STR("_execSysCmd"), *sysCmd, memory, index, previous, value);
        select_process_data(iodd, index, subIdx, sub, value);
        if (dsCmd) run_command(self, VB_STR("_execDsCmd"), *dsCmd, memory, index, previous, value);
    }

    record_duration(self, start);
    call_back(self, iodd, index, subIdx, sub, value);
    return nb::int_(0);
}

VB_METHOD(SimCore, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (pellune::Integer<"subIdx">) subIdx,
           (pellune::WriteData) data, (common::Flag<"simAccessRightsCheck">) simAccessRightsCheck,
           (common::Flag<"simWriteValueCheck">) simWriteValueCheck),
R"(ISDU write of data (bytes, or None for an empty entry) to (index, subIdx); returns 0.

The parameter memory keeps the bytes of the whole index: a subindex of a record or array is merged into the stored value at its bit position (into zeros when nothing is stored and readZeroIfEmpty is set), and a whole read-write record takes only the bits of its writable items. A string shorter than its variable is filled up with zero bytes. During a block-parameter download the value is held back (not for indexes 2 and 3). A system command (index 2) or data-storage command (index 3, subindex 1) is carried out once stored; a refused command leaves the memory as it was. Writing the process-data selection variable switches the process-data layout. Then the write call-backs run.

IOLinkException for "Index not available", "Subindex not available", "Access denied" (read-only, with simAccessRightsCheck), "Parameter length underrun" and "Parameter length overrun"; with simWriteValueCheck the front end decodes and encodes the value and its error passes.)") {
    return write_step(self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck);
}

VB_METHOD(SimCore, setWriteCallback, "self, index, subIdx, callback",
          (self, (pellune::CallbackIndex) index, (vb::Field<0xFF, "subIdx">) subIdx,
           (pellune::CallbackOrFalse<"callback">) callback),
R"(Call callback(address, port, index, subIdx, data) after every write of (index, subIdx), with data the value stored for the whole index; (index, 0) also serves the writes of its subindexes, (-1, 0) every write. A false callback removes the one registered. TypeError for an index or subIdx that is no integer or a true callback that cannot be called, ValueError for an index outside -1 to 65535 or a subIdx outside 0 to 255.)") {
    nb::object callbacks = vb::getattr(self, VB_STR("_writeCallback"));
    nb::object k = vb::tuple_of({index, subIdx});
    if (vb::truthy(callback))
        vb::setitem(callbacks, k, callback);
    else
        vb::call_method(callbacks, VB_STR("pop"), k, nb::none());
    return nb::none();
}

// ---------------------------------------------------------------------------
// The BLOB channel as the read and the write find it.
// ---------------------------------------------------------------------------

VB_METHOD(SimCore, _isBlobCh, "self, index, subIdx",
          (self, (pellune::Integer<"index">) index, (pellune::Integer<"subIdx">) subIdx),
R"(Whether (index, subIdx) is the BLOB channel: index 50, subindex 0, on a device with the BLOB profile.)") {
    if (!vb::equal(index, nb::int_(50)) || !vb::equal(subIdx, nb::int_(0)))
        return nb::bool_(false);
    return nb::bool_(vb::truthy(vb::call_method(self, VB_STR("_hasBlobCh"))));
}

VB_METHOD(SimCore, _hasBlobCh, "self", (self),
R"(Whether the device offers the BLOB profile (profile 48 or 49).)") {
    nb::object profiles = vb::getattr(iodd_of(self), VB_STR("profiles"));
    if (vb::truthy(vb::call_method(profiles, VB_STR("has"), 48))) return nb::bool_(true);
    return nb::bool_(vb::truthy(vb::call_method(profiles, VB_STR("has"), 49)));
}

} // namespace VB_UNIT
} // namespace

nb::object pellune::device_read(nb::handle core, nb::handle index, nb::handle subIdx,
                                nb::handle accessCheck, nb::handle data) {
    using namespace VB_UNIT;
    return read_step(core, index, subIdx, accessCheck, data);
}

nb::object pellune::device_write(nb::handle core, nb::handle index, nb::handle subIdx,
                                 nb::handle data, nb::handle accessCheck,
                                 nb::handle valueCheck) {
    using namespace VB_UNIT;
    return write_step(core, index, subIdx, data, accessCheck, valueCheck);
}
