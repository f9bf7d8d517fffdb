// RestMasterDriver: block parametrization, the master's multi-data
// collections. A collection reads or writes several parameters of the
// device on one port in one request to the device's "blockparametrization"
// resource. The global collection the caller keeps is [entries, block
// request]: the entries (function flags, arguments) in preparation order and
// the request body {"direction": "read" | "write", "parameters": [...]},
// one parameter entry per collection entry.
//
// An answer is read as a list of items or as {"value": [...]}; a failed
// item's text as "text" or "message". A write entry prepared by an IODD
// variable name is checked against the index resolved at preparation.
#include "rest/rest.hpp"
#include "shared/multidata_run.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;
using shared::func_flag;
using shared::has_flag;

VB_EXTEND(RestMasterDriver, "RestMasterDriver");

[[noreturn]] void refuse(const char *text) { vb::raise("DriverException", nb::str(text)); }

// The ports an entry's port selection stands for, the selection converted
// once where it is read (common::multidata_ports) before the master checks
// it, and the entry's device object (None for none).
std::pair<nb::object, nb::object> selected_ports(nb::handle self, nb::handle func,
                                                 nb::handle args) {
    common::MultiDataTarget target = common::multidata_ports(func, args, func_flag);
    const vb::Converted selection(target.selection);
    return {common::master_ports(self, selection), target.device};
}

// The one port of an entry (function flags, arguments) of the collection.
nb::object entry_port(nb::handle self, nb::handle func, nb::handle args) {
    return vb::item(selected_ports(self, func, args).first, 0);
}

// The two items of a global collection, with Python's unpacking errors.
std::pair<nb::object, nb::object> unpack2(nb::handle coll) {
    nb::tuple all = vb::tuple_from(coll);
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    if (n != 2)
        vb::fail(PyExc_ValueError,
                 n < 2 ? "not enough values to unpack (expected 2, got %zd)"
                       : "too many values to unpack (expected 2)",
                 n);
    return {nb::borrow(PyTuple_GET_ITEM(all.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(all.ptr(), 1))};
}

nb::object kind_of(nb::handle func) {
    return vb::checked(PyNumber_And(func.ptr(), func_flag(VB_STR("RW_MASK")).ptr()));
}

bool is_kind(nb::handle func, PyObject *name) { return vb::equal(kind_of(func), func_flag(name)); }

// (index, subindex) of an identifier; a missing subindex counts as 0.
std::pair<nb::object, nb::object> ident_of(nb::handle identifier) {
    nb::object sub = vb::call_method(identifier, VB_STR("get"), nb::str("subIndex"), nb::int_(0));
    return {member(identifier, "index"), sub};
}

// (index, subindex) of an identifier as one key.
nb::object ident_key(nb::handle identifier) {
    auto [index, sub] = ident_of(identifier);
    return vb::tuple_of({index, sub});
}

// The key of an entry's result: argument 1, or (argument 1, argument 2).
nb::object result_key(nb::handle args) {
    nb::object index = vb::item(args, 1), sub = vb::item(args, 2);
    if (vb::equal(sub, nb::int_(0))) return index;
    return vb::tuple_of({index, sub});
}

// An answer's items: a list, or the list under "value".
nb::object answer_items(nb::handle answer) {
    if (PyDict_Check(answer.ptr())) return member(answer, "value");
    return nb::borrow(answer);
}

// The text of a failed item: "text", else "message"; its code in decimal
// when empty.
nb::object failure(nb::handle error) {
    nb::object code = member(error, "code");
    nb::object text = vb::call_method(error, VB_STR("get"), nb::str("text"));
    if (text.is_none()) text = vb::call_method(error, VB_STR("get"), nb::str("message"));
    if (!vb::truthy(text)) text = vb::str(code);
    return vb::call(vb::exc_class("IOLinkException"), text, code);
}

nb::object block_resource(nb::handle self, nb::handle entries) {
    nb::object first = vb::item(entries, 0);
    nb::object port = entry_port(self, vb::item(first, 0), vb::item(first, 1));
    return join({dev_adr(port), nb::str("blockparametrization"),
                 vb::getattr(comm_cls(), VB_STR("FORMAT"))});
}

VB_STATIC(RestMasterDriver, multiDataCapabilities, "", (),
R"((MultiDataCapabilities.READ, MultiDataCapabilities.WRITE): parameter reads and writes, one direction and one port per collection.)") {
    return vb::tuple_of({master_enum(VB_STR("MultiDataCapabilities"), VB_STR("READ")),
                         master_enum(VB_STR("MultiDataCapabilities"), VB_STR("WRITE"))});
}

VB_METHOD(RestMasterDriver, prepareMultiData, "self, func, globalColl, *args",
          (self, (vb::Octet<"func">) func,
           (vb::AsGiven<"the caller's global collection, extended in place">) globalColl,
           (vb::AsGiven<"the entry's arguments, kept in the collection">) args),
R"(Add one parameter read or write (args: port or device object, index or IODD variable name, subindex) to the collection globalColl (made when false): ([], the global collection). Nothing is sent.

DriverException "Multi port access not supported", "Function not supported for multi data by this master" or "Mixing methods not allowed"; a refused entry leaves the collection unchanged.)") {
    auto [ports, device] = selected_ports(self, func, args);
    if (vb::len(ports) > 1) refuse("Multi port access not supported");
    nb::object coll = nb::borrow(globalColl);
    if (vb::len(ports) == 1) {
        nb::object port = vb::item(ports, 0);
        const bool read = is_kind(func, VB_STR("READ"));
        if (!read && !is_kind(func, VB_STR("WRITE")))
            refuse("Function not supported for multi data by this master");
        nb::tuple pair = vb::tuple_from(vb::checked(PySequence_GetSlice(args.ptr(), 1, 3)));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            vb::fail(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                     PyTuple_GET_SIZE(pair.ptr()));
        nb::object index = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        nb::object sub = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        nb::str direction(read ? "read" : "write");
        nb::object entries, block;
        if (!vb::truthy(coll)) {
            entries = nb::list();
            block = nb::dict();
            vb::dict_set(block, "direction", direction);
            vb::dict_set(block, "parameters", nb::list());
            coll = vb::list_of(vb::tuple_of({entries, block}));
        } else {
            std::tie(entries, block) = unpack2(coll);
            if (!vb::equal(member(block, "direction"), direction))
                refuse("Mixing methods not allowed");
            vb::for_each(entries, [&](nb::handle e) {
                if (!vb::equal(entry_port(self, vb::item(e, 0), vb::item(e, 1)), port))
                    refuse("Multi port access not supported");
            });
        }
        if (!device.is_none() && PyUnicode_Check(index.ptr())) {
            nb::object var = vb::call_method(device, VB_STR("_getVarEx"), index, sub);
            index = vb::getitem(vb::item(var, 0), nb::str("index"));
            sub = vb::item(var, 1);
        }
        nb::dict identifier;
        vb::dict_set(identifier, "index", index);
        if (vb::truthy(sub)) vb::dict_set(identifier, "subIndex", sub);
        nb::dict parameter;
        vb::dict_set(parameter, "identifier", identifier);
        if (!read) {
            nb::dict content;
            vb::dict_set(content, "value", nb::none());
            vb::dict_set(parameter, "content", content);
        }
        vb::call_method(member(block, "parameters"), VB_STR("append"), parameter);
        vb::call_method(entries, VB_STR("append"), vb::tuple_of({nb::borrow(func), nb::borrow(args)}));
    }
    return vb::tuple_of({nb::list(), coll});
}

VB_METHOD(RestMasterDriver, readMultiData, "self, coll, globalColl",
          (self, (vb::AsGiven<"not used">) coll,
           (vb::AsGiven<"the caller's global collection, read">) globalColl),
R"(Run a read collection in one request: {"variable": {key: value}}, key the entry's index (or (index, subindex)), value the bytes (a device entry: the device object's decoded value) or, for a failed parameter, an IOLinkException (not raised).)") {
    (void)coll;
    const common::Gate gate(self);
    nb::object stat = stat_of(self, nb::int_(-1));
    nb::object entries, block;  // not a structured binding: the lambda below captures them
    std::tie(entries, block) = unpack2(globalColl);
    if (!vb::equal(member(block, "direction"), nb::str("read")))
        refuse("Is not a read multi data collection");
    nb::object answer = request(self, block_resource(self, entries), stat, block);
    // (index, subindex) of each parameter entry -> its position, the first
    // entry of a pair kept: an answer item is matched by one look-up.
    nb::object params = member(block, "parameters");
    nb::dict position;
    for (Py_ssize_t i = 0, n = vb::len(entries); i < n; ++i) {
        if (!is_kind(vb::item(vb::item(entries, i), 0), VB_STR("READ"))) {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw nb::python_error();
        }
        nb::object key = ident_key(member(vb::item(params, i), "identifier"));
        if (!vb::dict_get(position, key).is_valid()) vb::setitem(position, key, nb::int_(i));
    }
    nb::dict result;
    nb::object variable;
    vb::for_each(answer_items(answer), [&](nb::handle item) {
        nb::object key = ident_key(member(item, "identifier"));
        nb::handle at = vb::dict_get(position, key);
        if (!at.is_valid()) return;  // an item no entry asked for
        nb::object e = vb::item(entries, PyLong_AsSsize_t(at.ptr()));
        nb::object func = vb::item(e, 0), args = vb::item(e, 1);
        nb::object outcome = member(item, "result");
        nb::object value;
        if (vb::equal(member(outcome, "parameterExchangeResult"), nb::str("READ_SUCCESS"))) {
            nb::object content = member(outcome, "content");
            value = PyList_Check(content.ptr()) ? content : member(content, "value");
            if (has_flag(func, VB_STR("DEVICE")) && !has_flag(func, VB_STR("RAW")))
                value = vb::call_method(vb::item(args, 0), VB_STR("_readEx"), vb::item(key, 0),
                                        vb::item(key, 1), vb::kw<"data">(value));
            else
                value = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyByteArray_Type)),
                                 value);
        } else {
            value = failure(member(outcome, "iolinkError"));
        }
        if (!variable.is_valid()) {
            variable = nb::dict();
            vb::dict_set(result, "variable", variable);
        }
        vb::setitem(variable, result_key(args), value);
    });
    return result;
}

VB_METHOD(RestMasterDriver, writeMultiData, "self, coll, globalColl, values, mode",
          (self, (vb::AsGiven<"not used">) coll,
           (vb::AsGiven<"the caller's global collection, its contents filled in place">) globalColl,
           (vb::AsGiven<"the values written, under \"variable\" by each entry's key">) values,
           (vb::AsGiven<"not used: every parameter's outcome is returned">) mode),
R"(Run a write collection in one request with the data in values["variable"] under each entry's key (a device entry: a value the device object encodes): {"variable": {key: 0 or the error code}}. mode is not used: every parameter's outcome is returned.)") {
    (void)coll, (void)mode;
    const common::Gate gate(self);
    nb::object stat = stat_of(self, nb::int_(-1));
    auto [entries, block] = unpack2(globalColl);
    if (!vb::equal(member(block, "direction"), nb::str("write")))
        refuse("Is not a write multi data collection");
    nb::object resource = block_resource(self, entries);
    nb::object given = member(values, "variable");
    nb::object params = member(block, "parameters");
    for (Py_ssize_t i = 0, n = vb::len(entries); i < n; ++i) {
        nb::object e = vb::item(entries, i);
        nb::object func = vb::item(e, 0), args = vb::item(e, 1);
        if (!is_kind(func, VB_STR("WRITE"))) continue;
        nb::object parameter = vb::item(params, i);
        auto [index, sub] = ident_of(member(parameter, "identifier"));
        // An entry by variable name was resolved at preparation: its
        // identifier holds that index.
        nb::object named = vb::item(args, 1);
        if (!PyUnicode_Check(named.ptr()) &&
            (!vb::equal(named, index) || !vb::equal(vb::item(args, 2), sub)))
            refuse("Write index mismatch. Please contact support!");
        nb::object data = vb::getitem(given, result_key(args));
        if (has_flag(func, VB_STR("DEVICE")) && !has_flag(func, VB_STR("RAW")))
            data = vb::item(vb::call_method(vb::item(args, 0), VB_STR("_getWriteData"), index, sub,
                                            data, vb::kw<"doLog">(Py_False)),
                            0);
        nb::object octets = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)), data);
        vb::setitem(member(parameter, "content"), nb::str("value"), vb::list_of(octets));
    }
    nb::object answer = request(self, resource, stat, block);
    nb::dict statuses;
    vb::for_each(answer_items(answer), [&](nb::handle item) {
        auto [index, sub] = ident_of(member(item, "identifier"));
        nb::object key = vb::equal(sub, nb::int_(0)) ? index : vb::tuple_of({index, sub});
        nb::object outcome = member(item, "result");
        nb::object status = nb::int_(0);
        if (!vb::equal(member(outcome, "parameterExchangeResult"), nb::str("WRITE_SUCCESS")))
            status = member(member(outcome, "iolinkError"), "code");
        vb::setitem(statuses, key, status);
    });
    nb::dict result;
    vb::dict_set(result, "variable", statuses);
    return result;
}

} // namespace VB_UNIT
} // namespace
