// SimMasterDriver: multi-data collections. A collection is a list of read or
// write requests (process data, digital input or output, device parameters)
// handed over in one call; the simulated master runs them one after the
// other against its own port operations, or against the front end's device
// object a request names (the DEVICE flag), and gathers the answers in one
// result dict:
//   "processData", "digitalInput", "digitalOutput": the answers in request
//   order (the answer itself when there is one);
//   "variable": parameter key (the index, or (index, subindex) for a
//   subindex) to answer; for a collection whose parameter requests address
//   several ports, first keyed by the port text ("port 2", "device").
// A parameter request refused by the device answers its IOLinkException.
//
// Each request is (kind flags, prepared object, arguments...): the port (or
// the device object), and for parameters the index and subindex. The
// simulated master needs no preparation.
#include "pellune.hpp"

#include "multidata.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

VB_EXTEND(SimMasterDriver, "SimMasterDriver");

nb::object func_flag(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("MultiDataFunc")), name);
}

// One request, split: kind flags, the request's kind (flags masked with
// RW_MASK) and its arguments.
struct Request : common::MultiDataEntry {
    bool is(PyObject *name) const { return vb::equal(kind, func_flag(name)); }
    nb::object arg(Py_ssize_t i) const {
        if (i >= PyTuple_GET_SIZE(args.ptr())) vb::fail(PyExc_IndexError, "tuple index out of range");
        return nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
    }
    // The arguments from position i on.
    nb::tuple args_from(Py_ssize_t i) const {
        return nb::steal<nb::tuple>(
            vb::checked(PyTuple_GetSlice(args.ptr(), i, PyTuple_GET_SIZE(args.ptr()))).release());
    }
};

Request split(nb::handle entry) { return {common::split_multidata(entry, func_flag)}; }

// The requests of a collection, each split (its flags converted once) before
// any runs, and whether their parameters address several ports: the
// collection as split (common::converted_entry) handed to _isMultiPortVar,
// which reads no flags of the caller's again.
struct Requests {
    std::vector<Request> all;
    bool multi = false;
};

Requests split_all(nb::handle self, nb::handle coll) {
    Requests r;
    nb::list entries;
    vb::for_each(coll, [&](nb::handle entry) {
        r.all.push_back(split(entry));
        entries.append(r.all.back().entry);
    });
    r.multi = vb::truthy(vb::call_method(self, VB_STR("_isMultiPortVar"), entries));
    return r;
}

// The key of a parameter: the index, or (index, subindex) for a subindex.
nb::object param_key(const Request &r) {
    nb::object index = r.arg(1), subIdx = r.arg(2);
    if (vb::equal(subIdx, nb::int_(0))) return index;
    return vb::tuple_of({index, subIdx});
}

// The text key a parameter's value may be given under instead.
nb::object text_key(const Request &r) {
    nb::object index = r.arg(1), subIdx = r.arg(2);
    if (vb::equal(subIdx, nb::int_(0))) return vb::percent(nb::str("index_%d"), vb::items(index));
    return vb::percent(nb::str("index_%d_%d"), vb::items(index, subIdx));
}

nb::object port_text(const Request &r) {
    if (r.device) return nb::str("device");
    return vb::percent(nb::str("port %d"), vb::items(r.arg(0)));
}

// The dict under `key` of `parent`, made when missing.
nb::object sub_map(nb::handle parent, nb::handle key) {
    nb::handle held = vb::dict_get(parent, key);
    if (held.is_valid()) return nb::borrow(held);
    nb::dict map;
    vb::setitem(parent, key, map);
    return map;
}

// The answer of a parameter access: what the call returns, or the IO-Link
// refusal it raises.
template <typename F>
nb::object parameter_answer(F &&call) {
    nb::object answer;
    if (vb::Caught e = vb::attempt([&] { answer = call(); })) {
        if (!vb::matches(e, "IOLinkException")) e.rethrow();
        return nb::borrow(e.value());
    }
    return answer;

}

// A list holding one answer is replaced by that answer.
void collapse(nb::handle result) {
    for (const char *name : {"processData", "digitalInput", "digitalOutput"}) {
        nb::handle held = vb::dict_get(result, nb::str(name));
        if (held.is_valid() && PyList_Check(held.ptr()) && PyList_GET_SIZE(held.ptr()) == 1)
            vb::setitem(result, nb::str(name), nb::borrow(PyList_GET_ITEM(held.ptr(), 0)));
    }
}

[[noreturn]] void no_value(nb::handle what) {
    vb::raise("DriverException",
              vb::add(nb::str("Multi-data write: no value given for "), what));
}

// mapping.get(key): an invalid object for a missing key or a None value.
nb::object value_of(nb::handle mapping, nb::handle key) {
    if (mapping.is_none()) return nb::object();
    nb::object v;
    if (PyDict_Check(mapping.ptr())) {
        nb::handle held = vb::dict_get(mapping, key);
        if (!held.is_valid()) return nb::object();
        v = nb::borrow(held);
    } else {
        v = vb::call_method(mapping, VB_STR("get"), key);
    }
    if (v.is_none()) return nb::object();
    return v;
}

// The value of the next process-data or digital-output request: the entry
// `name` of values itself, or its element at `counter` (moving the counter
// on) when it is a list.
nb::object next_value(nb::handle values, const char *name, Py_ssize_t &counter) {
    nb::str key(name);
    nb::object v = value_of(values, key);
    if (!v.is_valid()) no_value(vb::repr(key));
    if (!pellune::is_list(v)) return v;
    const Py_ssize_t i = counter++;
    if (i >= vb::len(v))
        no_value(vb::percent(nb::str("%r entry %d"), vb::items(key, nb::int_(i))));
    nb::object element = vb::item(v, i);
    if (element.is_none()) no_value(vb::percent(nb::str("%r entry %d"), vb::items(key, nb::int_(i))));
    return element;
}

// A written value as text: a byte string in hexadecimal, anything else in
// its text form.
nb::object value_text(nb::handle value) {
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("toHexDelim")), value,
                        nb::str(" "));
    return vb::str(value);
}

VB_METHOD(SimMasterDriver, prepareMultiData, "self, func, globalColl, *args",
          (self, (vb::AsGiven<"not used by a simulated master">) func,
           (vb::AsGiven<"handed back as given">) globalColl,
           (vb::AsGiven<"not used by a simulated master">) args),
R"(Nothing to prepare for a simulated master: (a new empty list, globalColl). func and args are not used.)") {
    return vb::tuple_of({nb::list(), globalColl});
}

VB_METHOD(SimMasterDriver, readMultiData, "self, coll, globalColl",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"not used by a simulated master">) globalColl),
R"(Run the read requests of the collection coll in order: process data in, digital input, parameters. Returns the result dict (see the module's text); a refused parameter read answers its IOLinkException. NotImplementedError for a request of another kind; TypeError for a coll that is no list of requests, before any runs. globalColl is not used.)") {
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    const Requests requests = split_all(self, coll);
    const bool multi = requests.multi;
    nb::dict result;
    for (const Request &r : requests.all) {
        if (r.is(VB_STR("READ_PROCESS_DATA"))) {
            nb::object answer =
                r.device ? vb::call_method(r.arg(0), r.raw ? VB_STR("readProcessDataRaw")
                                                           : VB_STR("readProcessData"))
                         : vb::call_method(self, VB_STR("readProcessData"), r.arg(0), stat);
            vb::call_method(common::result_list(result, "processData"), VB_STR("append"), answer);
        } else if (r.is(VB_STR("READ_DIGITAL_INPUT"))) {
            nb::object answer =
                r.device ? vb::call_method(r.arg(0), VB_STR("readDigitalInput"))
                         : vb::call_method(self, VB_STR("readDigitalInput"), r.arg(0), stat);
            vb::call_method(common::result_list(result, "digitalInput"), VB_STR("append"), answer);
        } else if (r.is(VB_STR("READ"))) {
            nb::object key = param_key(r);
            nb::object variable = sub_map(result, nb::str("variable"));
            nb::object answer = parameter_answer([&] {
                if (r.device)
                    return vb::call_object(vb::getattr(r.arg(0), VB_STR("read")), r.args_from(1));
                nb::dict kw;
                kw["stat"] = stat;
                return vb::call_object(vb::getattr(self, VB_STR("read")), r.args, kw);
            });
            if (multi) variable = sub_map(variable, port_text(r));
            vb::setitem(variable, key, answer);
        } else {
            vb::fail(PyExc_NotImplementedError, nb::none());
        }
    }
    collapse(result);
    return result;
}

VB_METHOD(SimMasterDriver, writeMultiData, "self, coll, globalColl, values, mode",
          (self, (common::Items<"coll">) coll,
           (vb::AsGiven<"not used by a simulated master">) globalColl,
           (vb::AsGiven<"the caller's values, looked up for each request as it runs">) values,
           (common::MemberOf<"IoddMasterDriver.MultiDataWriteMode", "mode">) mode),
R"(Run the write requests of the collection coll in order with the values of values: "processData" and "digitalOutput" (one value for all requests of the kind, or a list of one per request), "variable" (parameter key, or "index_<index>[_<subindex>]", to value; first keyed by the port text, or "port_<port>", when the parameters address several ports). Returns the result dict (see the module's text).

mode MDW_ERR_RETURN keeps a refused parameter write's IOLinkException as its answer; MDW_ERR_FAIL raises DriverException "Failed writing <item> at <place>: <value>" at the first answer other than 0. DriverException naming the key for a request without a value; NotImplementedError for a request of another kind; TypeError for a coll that is no list of requests and ValueError for a mode that is no member of MultiDataWriteMode, before any request runs. globalColl is not used.)") {
    nb::object modes =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("MultiDataWriteMode"));
    nb::object member = mode.held;
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    const Requests requests = split_all(self, coll);
    const bool multi = requests.multi;
    const bool failFast = vb::equal(member, vb::getattr(modes, VB_STR("MDW_ERR_FAIL")));
    nb::dict result;
    Py_ssize_t pdCounter = 0, doCounter = 0;
    for (const Request &r : requests.all) {
        nb::object portText = port_text(r);
        nb::object key = nb::str("");
        nb::object value, answer;
        const char *item = "";
        if (r.is(VB_STR("WRITE_PROCESS_DATA"))) {
            item = "processData";
            value = next_value(values, item, pdCounter);
            answer = r.device ? vb::call_method(r.arg(0), r.raw ? VB_STR("writeProcessDataRaw")
                                                                : VB_STR("writeProcessData"),
                                                value)
                              : vb::call_method(self, VB_STR("writeProcessData"), r.arg(0), value,
                                                stat);
            vb::call_method(common::result_list(result, item), VB_STR("append"), answer);
        } else if (r.is(VB_STR("WRITE_DIGITAL_OUTPUT"))) {
            item = "digitalOutput";
            value = next_value(values, item, doCounter);
            answer = r.device ? vb::call_method(r.arg(0), VB_STR("writeDigitalOutput"), value)
                              : vb::call_method(self, VB_STR("writeDigitalOutput"), r.arg(0),
                                                value, stat);
            vb::call_method(common::result_list(result, item), VB_STR("append"), answer);
        } else if (r.is(VB_STR("WRITE"))) {
            item = "variable";
            key = param_key(r);
            nb::object given = value_of(values, nb::str("variable"));
            if (!given.is_valid()) no_value(nb::str("'variable'"));
            if (multi) {
                nb::object at = portText;
                if (!r.device && !value_of(given, portText).is_valid())
                    at = vb::percent(nb::str("port_%d"), vb::items(r.arg(0)));
                nb::object portValues = value_of(given, at);
                if (!portValues.is_valid()) {
                    nb::object what = vb::percent(nb::str("'variable' at %r"), vb::items(portText));
                    if (!r.device)
                        what = vb::add(what, vb::percent(nb::str(" (nor %r)"), vb::items(at)));
                    no_value(what);
                }
                given = portValues;
            }
            value = value_of(given, key);
            if (!value.is_valid()) {
                nb::object text = text_key(r);
                value = value_of(given, text);
                if (!value.is_valid())
                    no_value(vb::percent(nb::str("'variable' %r (nor %r) at %s"),
                                         vb::items(key, text, portText)));
                key = text;
            }
            nb::object variable = sub_map(result, nb::str("variable"));
            answer = parameter_answer([&] {
                if (r.device) {
                    nb::object args = vb::add(r.args_from(1), vb::tuple_of({value}));
                    return vb::call_object(vb::getattr(r.arg(0), VB_STR("write")), args);
                }
                nb::object args = vb::add(r.args, vb::tuple_of({value}));
                nb::dict kw;
                kw["stat"] = stat;
                return vb::call_object(vb::getattr(self, VB_STR("write")), args, kw);
            });
            if (multi) variable = sub_map(variable, portText);
            vb::setitem(variable, key, answer);
        } else {
            vb::fail(PyExc_NotImplementedError, nb::none());
        }
        if (failFast && !vb::equal(answer, nb::int_(0)))
            vb::raise("DriverException",
                      vb::percent(nb::str("Failed writing %s at %s %s: %s"),
                                  vb::items(nb::str(item), portText, vb::str(key),
                                            value_text(value))));
    }
    collapse(result);
    return result;
}

} // namespace VB_UNIT
} // namespace
