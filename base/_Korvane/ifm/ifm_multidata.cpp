// IfmMasterDriver: multi-port reads. Preparing an entry makes the list of
// its data points ("pdin" of the device, "pin2in" of the port, one a port);
// a collection, whatever it holds, is read with one "getdatamulti" request
// and the answer is looked up by data point afterwards.
#include "ifm/ifm_master.hpp"

#include "multidata.hpp"
#include "shared/multidata_run.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Works in two steps that share one entry format. prepareMultiData turns function flags and a port
// selection into a list of data-point addresses, and the framework's entries built around such
// lists come back to readMultiData as a collection. That method joins the addresses of all entries
// into one list, reads them through self._getTlgMulti, and walks the collection a second time to
// sort the values by kind. multiDataCapabilities reports what can be combined in this way.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

using shared::func_flag;

// The kind of an entry: its flags masked with RW_MASK.
nb::object kind_of(nb::handle func) {
    // Masking drops modifiers such as DEVICE and RAW, so the result can be compared directly with
    // a bare READ_ flag.
    return vb::checked(PyNumber_And(func.ptr(), func_flag(VB_STR("RW_MASK")).ptr()));
}

VB_METHOD(IfmMasterDriver, prepareMultiData, "self, func, globalColl, *args",
          (self, (vb::Octet<"func">) func,
           (vb::AsGiven<"the caller's collection, handed back unchanged">) globalColl,
           (vb::AsGiven<"the port selection or device object, taken apart as the framework's _getMultiDataPort does">) args),
R"(Prepare a multi-data entry of kind func (READ_PROCESS_DATA or READ_DIGITAL_INPUT, with DEVICE or RAW) for the port selection (or the device object) in args: (the data points, one a port, globalColl).

Another kind raises DriverException "Function not supported for multi data by this master".)") {
    nb::object kind = kind_of(func);
    const bool pd = vb::equal(kind, func_flag(VB_STR("READ_PROCESS_DATA")));
    const bool di = vb::equal(kind, func_flag(VB_STR("READ_DIGITAL_INPUT")));
    // The selection the arguments name, converted once where it is read (a
    // DEVICE entry of another kind refused before its device is asked).
    const vb::Converted selection = shared::prepared_selection(func, args, pd || di);
    nb::list prepared;
    vb::for_each(common::master_ports(self, selection),
                 [&](nb::handle port) {
        // Process data lies below the device address of the port and the digital input below the
        // port address itself, hence the two address helpers.
        if (pd)
            prepared.append(vb::add(master_adr(VB_STR("_getDevAdr"), port), nb::str("pdin")));
        else if (di)
            prepared.append(vb::add(master_adr(VB_STR("_getPortAdr"), port), nb::str("pin2in")));
        else
            shared::refuse_multidata_function();
    });
    return vb::tuple_of({prepared, globalColl});
}

VB_METHOD(IfmMasterDriver, readMultiData, "self, coll, globalColl",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"not used">) globalColl),
R"(Read a prepared collection with one "getdatamulti" request: {"processData": [...], "digitalInput": [...]} in collection order (a bytearray a process-data port, or what a DEVICE entry's object makes of it; the master's value a digital input), a list of one value replaced by the value. TypeError for a coll that is no list of entries, before the request.)") {
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    std::vector<common::MultiDataEntry> entries;
    nb::list adrs;
    vb::for_each(coll, [&](nb::handle entry) {
        // First walk: the entries are taken apart before the request, so a malformed one fails
        // with nothing sent. entries keeps the order of coll, which the second walk relies on.
        entries.push_back(common::split_multidata(entry, func_flag));
        vb::for_each(vb::item(entry, 1), [&](nb::handle adr) { adrs.append(adr); });
    });
    nb::object values = vb::call_method(self, VB_STR("_getTlgMulti"), adrs, stat);
    nb::dict result;
    std::size_t k = 0;
    vb::for_each(coll, [&](nb::handle entry) {
        // k runs in step with coll, pairing each entry with the parts split off for it in the
        // first walk.
        const common::MultiDataEntry &e = entries[k++];
        const bool pd = vb::equal(e.kind, func_flag(VB_STR("READ_PROCESS_DATA")));
        const bool di = vb::equal(e.kind, func_flag(VB_STR("READ_DIGITAL_INPUT")));
        // An entry that did not come from prepareMultiData may carry another kind. It is noticed
        // here, when the reply has already arrived.
        if (!pd && !di) vb::raise("NotImplementedYet");
        vb::for_each(vb::item(entry, 1), [&](nb::handle adr) {
            // The lookup is by address and not by position. No strip was given and the prepared
            // addresses have no "/getdata" ending, so the keys of the reply are the addresses as
            // sent.
            nb::object value = vb::getitem(values, adr);
            if (pd) {
                // The master sends process data as hexadecimal text: "0A1B" becomes a bytearray of
                // the two bytes 0x0A and 0x1B.
                value = vb::call_method(reinterpret_cast<PyObject *>(&PyByteArray_Type),
                                        VB_STR("fromhex"), value);
                // For a DEVICE entry the first argument is the device object, which interprets the
                // bytes itself. With RAW the bytearray is kept.
                if (e.device && !e.raw)
                    value = vb::call_method(vb::item(e.args, 0), VB_STR("_readProcessData"),
                                            vb::kw<"data">(value));
            }
            vb::call_method(common::result_list(result, pd ? "processData" : "digitalInput"),
                            VB_STR("append"), value);
        });
    });
    // A list of one is unwrapped, so callers meet two shapes: one process-data port gives
    // {"processData": bytearray}, two ports give a list. A kind that was not read has no key,
    // hence the validity test.
    for (const char *key : {"processData", "digitalInput"}) {
        nb::handle list = vb::dict_get(result, nb::str(key));
        if (list.is_valid() && vb::len(list) == 1) vb::dict_set(result, key, vb::item(list, 0));
    }
    return result;
}

VB_STATIC(IfmMasterDriver, multiDataCapabilities, "", (),
R"(The multi-data capabilities of ifm masters: (READ_PROCESSDATA, READ_DIGITAL_INPUT, MULTI_PORT).)") {
    // These names belong to MultiDataCapabilities and are spelt differently from the function
    // flags: READ_PROCESSDATA here, READ_PROCESS_DATA there.
    nb::object caps =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("MultiDataCapabilities"));
    return vb::tuple_of({vb::class_attr(caps, VB_STR("READ_PROCESSDATA")),
                         vb::class_attr(caps, VB_STR("READ_DIGITAL_INPUT")),
                         vb::class_attr(caps, VB_STR("MULTI_PORT"))});
}

} // namespace VB_UNIT
} // namespace
