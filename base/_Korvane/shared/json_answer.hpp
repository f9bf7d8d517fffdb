// A peer's JSON text read by the host's reader (json.loads of the module,
// looked up at each call). The host's reader follows nested arrays and
// objects by recursion, so a text nested deeper than the interpreter's
// recursion limit (an answer of 100,000 "[") makes it raise RecursionError;
// here such a text raises json.JSONDecodeError "Nesting too deep" instead,
// the error of any other text that is not JSON, which the families already
// turn into their documented bad-answer error.
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

[[noreturn]] inline void raise_json_error(nb::handle text, const char *message) {
    // The error's document must be a str (its line and column are counted
    // in it); an answer of octets is shown decoded.
    nb::object doc = nb::borrow(text);
    if (!PyUnicode_Check(doc.ptr()))
        doc = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                       vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)), text),
                       nb::str("utf-8"), nb::str("replace"));
    nb::object cls = vb::getattr(vb::global(VB_STR("json")), VB_STR("JSONDecodeError"));
    vb::raise_cls(cls, nb::str(message), doc, nb::int_(0));
}

// Valid JSON of another shape than the reader expects (`doc`, the document
// as read) is as bad an answer as a text that is not JSON: the same
// json.JSONDecodeError, `message` saying what was expected ("Expecting an
// object"), its document the JSON text of what was read.
[[noreturn]] inline void raise_json_shape_error(nb::handle doc, const char *message) {
    nb::object text;
    if (vb::Caught e = vb::attempt([&] {
        text = vb::call(vb::getattr(vb::global(VB_STR("json")), VB_STR("dumps")), doc);
    })) {
        // A document no reader could have given (one made by a substitute
        // page reader) is shown as the host prints it.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        text = vb::checked(PyObject_Repr(doc.ptr()));
    }
    raise_json_error(text, message);
}

// json.loads(text, **kw) (kw: a dict of keyword arguments, or none).
inline nb::object json_loads(nb::handle text, nb::handle kw = nb::handle()) {
    nb::object loads = vb::getattr(vb::global(VB_STR("json")), VB_STR("loads"));
    nb::object tree;
    vb::Caught e = vb::attempt(
        [&] { tree = kw.is_valid() ? vb::call_kw(loads, kw, text) : vb::call(loads, text); });
    if (!e) return tree;
    if (!e.matches(PyExc_RecursionError)) e.rethrow();

    raise_json_error(text, "Nesting too deep");
}

} // namespace korvane::shared
