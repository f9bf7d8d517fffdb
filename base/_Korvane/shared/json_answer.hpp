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

// json.loads(text, **kw) (kw: a dict of keyword arguments, or none).
inline nb::object json_loads(nb::handle text, nb::handle kw = nb::handle()) {
    nb::object loads = vb::getattr(vb::global(VB_STR("json")), VB_STR("loads"));
    try {
        if (kw.is_valid()) return vb::call_kw(loads, kw, text);
        return vb::call(loads, text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RecursionError)) throw;
    }
    raise_json_error(text, "Nesting too deep");
}

} // namespace korvane::shared
